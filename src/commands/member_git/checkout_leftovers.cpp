#include "commands/member_git/checkout_leftovers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "git/lock_failure.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

constexpr std::uint32_t executable_mode = 0100755;
constexpr std::uint32_t regular_mode = 0100644;
constexpr std::uint32_t link_mode = 0120000;

bool untracked_file(const git::GitFileStatus& entry) {
    return entry.worktree_status == "?" && (entry.index_status.empty() || entry.index_status == " " ||
                                            entry.index_status == "?") &&
           !entry.repository && !entry.conflicted && !entry.old_path && !entry.path.empty() &&
           !entry.path.ends_with('/');
}

// Whether the work tree's file at `relative` holds exactly `bytes` with `mode`; links are not
// followed and anything but a regular file or a link (a FIFO, a device) is never opened.
model::Result<bool> holds_blob(const filesystem::FileSystem& fs, const fs::path& checkout, const std::string& relative,
                               const std::string& bytes, std::uint32_t mode) {
    const fs::path path = checkout / relative;
    auto found = fs.metadata(path);
    if (!found) {
        return false;
    }
    if (found->kind == filesystem::FsKind::Symlink) {
        if (mode != link_mode) {
            return false;
        }
        auto pointed = fs.link_target(path);
        return pointed && pointed->string() == bytes;
    }
    if (found->kind != filesystem::FsKind::File || (mode != regular_mode && mode != executable_mode) ||
        found->executable != (mode == executable_mode) || found->len != bytes.size()) {
        return false;
    }
    auto read = fs.read(path);
    if (!read) {
        return std::unexpected(filesystem::io_error(read.error()));
    }
    return std::equal(read->begin(), read->end(), bytes.begin(), bytes.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

model::Result<CheckoutLeftovers> find_checkout_leftovers(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                        const fs::path& checkout, const std::string& head,
                                                        const std::string& target, const git::GitStatus& status) {
    CheckoutLeftovers leftovers;
    leftovers.locks = QVT_TRY(git::lock_files_in(fs, checkout));
    if (!status.dirty) {
        leftovers.only_written = true;
        return leftovers;
    }
    if (head == target || status.staged > 0 || status.conflicted > 0 || status.unstaged > 0) {
        return leftovers;
    }
    // The modes of the files the target adds or changes against HEAD.
    const std::string path = checkout.string();
    git::GitComparisonRequest request;
    request.old_revision = head;
    request.new_revision = target;
    request.kind = git::ComparisonKind::TreeToTree;
    const git::GitResolvedComparison comparison = QVT_TRY(git.resolve_comparison(path, request));
    const git::GitDiffManifest diff = QVT_TRY(git.diff_manifest(path, comparison, git::GitDiffInputs{}));
    std::map<std::string, std::uint32_t> target_modes;
    for (const git::GitDiffEntry& entry : diff.entries) {
        if (entry.new_path && entry.new_mode && entry.status != git::GitDiffStatus::Deleted) {
            target_modes.emplace(entry.new_path_bytes.value_or(*entry.new_path), *entry.new_mode);
        }
    }
    std::size_t others = 0;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.repository) {
            continue;  // a nested repository is no change of this one's
        }
        const auto mode = untracked_file(entry) ? target_modes.find(entry.path) : target_modes.end();
        if (mode == target_modes.end()) {
            ++others;
            continue;
        }
        const std::optional<std::string> bytes = QVT_TRY(git.read_file_at_commit(path, target, entry.path));
        if (bytes && QVT_TRY(holds_blob(fs, checkout, entry.path, *bytes, mode->second))) {
            leftovers.written.push_back(entry.path);
        } else {
            ++others;
        }
    }
    leftovers.only_written = others == 0 && leftovers.written.size() == status.untracked;
    return leftovers;
}

git::GitStatus without_written(git::GitStatus status, const CheckoutLeftovers& leftovers) {
    if (leftovers.written.empty()) {
        return status;
    }
    std::erase_if(status.entries, [&](const git::GitFileStatus& entry) {
        return std::find(leftovers.written.begin(), leftovers.written.end(), entry.path) != leftovers.written.end();
    });
    status.untracked -= std::min(status.untracked, leftovers.written.size());
    status.dirty = status.staged > 0 || status.unstaged > 0 || status.untracked > 0 || status.conflicted > 0;
    return status;
}

model::Result<void> clear_checkout_leftovers(const filesystem::FileSystem& fs, const fs::path& checkout,
                                             std::string_view shown, const CheckoutLeftovers& leftovers,
                                             std::string_view command) {
    if (leftovers.written.empty()) {
        return {};
    }
    if (!leftovers.locks.empty()) {
        std::string files;
        for (const std::string& written : leftovers.written) {
            files += (files.empty() ? "'" : ", '") + written + "'";
        }
        return model::fail(ErrorCode::GitCommandFailed,
                           "a checkout that was stopped left " + files +
                               " of its target written but not checked out; " +
                               git::lock_removal_step(leftovers.locks, shown) + "run " + std::string(command) +
                               " again: it finishes the checkout");
    }
    for (const std::string& written : leftovers.written) {
        if (auto removed = fs.remove_file(checkout / written); !removed) {
            if (removed.error().kind() != filesystem::IoErrorKind::NotFound) {
                return std::unexpected(filesystem::io_error(removed.error()));
            }
        }
    }
    return {};
}

}  // namespace qvt::commands::member_git
