#pragma once

// The status readings one backend has taken, each kept while nothing it rests on has changed. A
// merge reads a member's status at each of its checks (before its action, after it, at each step
// of finalization and before each write of the publication), and a reading of a large work tree
// stats every file; most of those checks find the member as the one before left it. A reading is
// kept only under a watch (Linux inotify) set on every directory it rests on before it was taken:
// the work tree's directories (not those the repository ignores and tracks nothing in, not the
// inside of another repository within it), the Git directory, its `info` and `refs` directories.
// Any entry of a watched directory made, removed, renamed, written or changed in its attributes,
// by the merge itself or anyone else, drops the readings of that repository; so does a change of
// the configuration and exclude files outside it that a status reads, or an overflow of the
// watch's queue. A repository is read afresh every time when it cannot be watched: no inotify, a
// directory the watch cannot be set on, one on a file system whose changes a watch may miss (a
// network or FUSE mount), or a tracked submodule (whose own checkout a status looks at).
//
// What a watch cannot see is a file of the work tree written through a hard link from outside it
// or through a shared memory map; a reading taken while a writer of that kind works on the member
// stands until anything else in its directories changes.

#include <git2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge {

class StatusReadings {
public:
    StatusReadings();
    ~StatusReadings();
    StatusReadings(const StatusReadings&) = delete;
    StatusReadings& operator=(const StatusReadings&) = delete;

    // The status of `repository`'s work tree: a kept reading when nothing it rests on changed
    // since, else `fresh()`, kept when the repository can be watched.
    [[nodiscard]] model::Result<GitStatus> read(git_repository* repository, bool include_ignored,
                                                const std::function<model::Result<GitStatus>()>& fresh);

    struct Counts {
        std::uint64_t fresh = 0;  // readings taken
        std::uint64_t kept = 0;   // readings answered from one taken before
    };
    [[nodiscard]] Counts counts() const;

private:
    struct Kept {
        std::uint64_t generation = 0;
        std::vector<int> watches;
        // The configuration and exclude files outside the repository, as `stat` saw them.
        std::string outside;
        std::optional<GitStatus> status;
    };
    using Key = std::pair<std::string, bool>;

    void drain_locked();
    void drop_locked(const Key& key);
    [[nodiscard]] bool watch_locked(git_repository* repository, const Key& key, Kept& kept);

    mutable std::mutex mutex_;
    int descriptor_ = -1;
    std::uint64_t generation_ = 0;
    std::map<Key, Kept> kept_;
    std::map<int, std::vector<Key>> watched_;
    Counts counts_;
};

}  // namespace qvt::git::merge
