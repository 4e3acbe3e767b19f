#include "commands/membership/clone_support.hpp"

#include <vector>

#include "commands/framework/invocation.hpp"
#include "commands/framework/response.hpp"
#include "git/url/url.hpp"

namespace qvt::commands::membership {

namespace fs = std::filesystem;

model::Result<CheckoutClaim> claim_checkout_in(const filesystem::FileSystem& fs, const fs::path& root,
                                               const records::MemberPath& path) {
    CheckoutClaim claim;
    claim.target = root / path.as_str();
    fs::path walked = root;
    for (const fs::path& component : fs::path(path.as_str())) {
        walked /= component;
        auto found = fs.metadata(walked);
        if (found) {
            continue;
        }
        if (found.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(found.error()));
        }
        claim.created_top = walked;
        return claim;
    }
    claim.created_top = claim.target;
    claim.target_existed = true;
    return claim;
}

void release_checkout_in(const filesystem::FileSystem& fs, const CheckoutClaim& claim) {
    if (!claim.target_existed) {
        static_cast<void>(fs.remove_tree(claim.created_top));
        return;
    }
    // The directory was there, empty, before the clone: only its new contents go.
    auto directory = fs.open_directory(claim.target);
    if (!directory) {
        return;
    }
    auto names = fs.directory_names(*directory);
    if (!names) {
        return;
    }
    std::vector<std::string> entries;
    while (auto name = (*names)->next()) {
        if (!*name) {
            break;
        }
        entries.push_back(std::move(**name));
    }
    for (const std::string& entry : entries) {
        static_cast<void>(fs.remove_tree(claim.target / entry));
    }
}

}  // namespace qvt::commands::membership
