#include "git/libgit2.hpp"

#include <mutex>

#include "base/hex.hpp"

namespace qvt::git {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

BorrowedStrarray::BorrowedStrarray(const std::vector<std::string>& strings) {
    pointers_.reserve(strings.size());
    for (const std::string& text : strings) {
        // libgit2 declares the strings non-const but only reads them.
        pointers_.push_back(const_cast<char*>(text.c_str()));
    }
    array_.strings = pointers_.data();
    array_.count = pointers_.size();
}

std::string oid_hex(const git_oid& oid) {
    return base::hex_lower(std::span<const std::uint8_t>(oid.id, GIT_OID_RAWSZ));
}

}  // namespace qvt::git
