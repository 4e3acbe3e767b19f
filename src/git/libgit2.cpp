#include "git/libgit2.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "base/hex.hpp"
#include "filesystem/shared_modes.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

// The soft limit of open files raised to the hard one, as a process that reads many files at once
// does; a limit that cannot be read or raised is left as it is.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Commits are read once per walk and never again: cached, every commit a long history
        // passes would stay in memory (about a kilobyte each) until its repository is closed.
        // Walks keep their own graph, so nothing reads slower for it.
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, static_cast<std::size_t>(0));
        // libgit2 maps a pack in windows of up to 1 GB, 8 GB in all, and unmaps none before its
        // repository closes: a long walk keeps every page of history it read resident (13 MB
        // more for 40,000 more commits over 20 members). Windows of 1 MB, at most 8 MB mapped
        // at once, the least recently used unmapped first, bound that; a window in use is never
        // unmapped, so a larger read still maps what it needs.
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(1) << 20U);
        // Git reads an object without hashing it again (only fsck and the receiving end of a
        // transfer check ids); libgit2 hashes every object it reads, a full SHA-1 pass over a
        // large blob each time a merge, a checkout or a comparison reads it. The compressed
        // stream's own check and the pack's checksums still catch a damaged object.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(8) << 20U);
        // A pack stays open while its repository is, and libgit2 is left to keep every pack open
        // (its default). Told to keep at most so many, libgit2 1.5 closes the least recently used
        // pack of any repository while reads run on other threads, or one whose lock the closing
        // thread holds itself: a log over a few hundred packed members corrupted the heap or waited
        // for ever. The packs open between calls are bounded by the repositories a backend keeps
        // (`RepositoryHandles`); a read over many members at once needs a descriptor for each of
        // their packs, so the process may open as many files as its hard limit allows.
        raise_open_file_limit();
        // libgit2 1.5 reads `safe.directory` without git's `*` and never from the command line:
        // the owner is checked as git checks it by `open_repository_as_git`, which every opening
        // of the core goes through.
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
        // What the filesystem service makes in a workspace's `.qvt` follows the root repository's
        // `core.sharedRepository`.
        filesystem::set_sharing_rule([](const std::string& path) { return state_sharing(path); });
    });
}

std::size_t open_file_limit() {
    ensure_libgit2();
    constexpr std::size_t unlimited = std::size_t{1} << 20U;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return unlimited;
    }
    return std::min(static_cast<std::size_t>(limit.rlim_cur), unlimited);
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

ConfigName split_config_name(std::string_view name) {
    const std::size_t first = name.find('.');
    if (first == std::string_view::npos) {
        return ConfigName{.section = name, .subsection = std::nullopt, .key = {}};
    }
    const std::size_t last = name.rfind('.');
    ConfigName split{.section = name.substr(0, first), .subsection = std::nullopt, .key = name.substr(last + 1)};
    if (last != first) {
        split.subsection = name.substr(first + 1, last - first - 1);
    }
    return split;
}

int next_config_entry(git_config_entry** entry, git_config_iterator* iterator,
                      bool (*wanted)(const ConfigName& name)) {
    int code = 0;
    while ((code = git_config_next(entry, iterator)) == 0) {
        if ((*entry)->name != nullptr && wanted(split_config_name((*entry)->name))) {
            return 0;
        }
    }
    return code;
}

namespace config_names {

bool include(const ConfigName& name) { return name.section.starts_with("include"); }

bool remote_fetch(const ConfigName& name) {
    return name.section == "remote" && name.subsection && name.key == "fetch";
}

bool credential_helper(const ConfigName& name) { return name.section == "credential" && name.key == "helper"; }

bool filter_command(const ConfigName& name) {
    return name.section == "filter" && name.subsection && (name.key == "clean" || name.key == "process");
}

bool url_insteadof(const ConfigName& name) {
    return name.section == "url" && name.subsection && name.key == "insteadof";
}

}  // namespace config_names

std::string oid_hex(const git_oid& oid) {
    return base::hex_lower(std::span<const std::uint8_t>(oid.id, GIT_OID_RAWSZ));
}

}  // namespace qvt::git
