#include "git/libgit2.hpp"

#include <mutex>

#include "base/hex.hpp"

namespace qvt::git {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Commits are read once per walk and never again: cached, every commit a long history
        // passes would stay in memory (about a kilobyte each) until its repository is closed.
        // Walks keep their own graph, so nothing reads slower for it.
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, static_cast<std::size_t>(0));
    });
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
