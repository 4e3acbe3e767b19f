#pragma once

// The status readings one backend has taken, each given again while nothing it rests on has
// changed. A merge reads a member's status at each of its checks (before its action, after it, at
// each step of finalization and before each write of the publication), and a reading of a large
// work tree stats every file, lists every directory and compares HEAD's tree with the index; most
// of those checks find the member as the one before left it. A backend lives for one request, and
// so do its readings: nothing is kept across requests.
//
// From the second reading of a repository on, before a reading is taken, what it rests on is looked at with `lstat`: the index file, the
// exclude and attribute files inside and outside the repository, every directory whose entries a
// status lists (not one the repository ignores and tracks nothing in, not the inside of another
// repository within it) and every file the index tracks; HEAD's commit is noted, and the opening's
// own stamps (its configuration files among them) are kept beside. The reading is given again only
// when all of it is looked at again and found the same: any write, the core's own as anyone
// else's, moves a stamp (a file's change time moves with every change of its bytes or its inode).
// A file or directory whose times had not settled past the kernel clock's tick before the reading
// began could change again within the same tick with its stamp unchanged: its contents (a file's
// blob id, a directory's names, a link's target) are noted too and compared each time.
//
// Never kept: a reading of a repository whose opening is not kept (a configuration that includes
// other files), with a tracked submodule (whose own checkout a status looks at), with a tracked file
// that has other hard links, or whose HEAD names no commit; nor a reading that failed.

#include <git2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/repository_handles.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

class StatusReadings {
public:
    // The status of `repository`'s work tree: a kept reading when nothing it rests on changed
    // since it was taken, else `fresh()`, kept when it may be. `opening` is what the repository's
    // opening rests on (null for one that is not kept).
    [[nodiscard]] model::Result<GitStatus> read(git_repository* repository, const RepositoryStamps* opening,
                                                bool include_ignored,
                                                const std::function<model::Result<GitStatus>()>& fresh);

    struct Counts {
        std::uint64_t fresh = 0;  // readings taken
        std::uint64_t kept = 0;   // readings answered from one taken before
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    [[nodiscard]] Counts counts() const;

    // One file or directory as `lstat` saw it, and for one not settled when it was looked at, what
    // it holds.
    struct Seen {
        bool exists = false;
        filesystem::FileStamp stamp;
        std::uint64_t links = 0;
        std::optional<std::string> contents;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    // A file the index tracks: its name in a directory of `Ground::paths`, the directory's place
    // among those it holds open, and how it was seen.
    struct Tracked {
        std::size_t directory = 0;
        std::size_t open_directory = 0;
        std::string name;
        Seen seen;
    };
    // What one reading rests on: the opening, HEAD's commit, each file and directory looked at by
    // its whole path, the directories of the tracked files (among those) and the tracked files.
    struct Ground {
        RepositoryStamps opening;
        std::string head;
        std::vector<std::string> paths;
        std::vector<Seen> seen;
        std::vector<std::size_t> directories;
        std::vector<Tracked> tracked;
    };

private:
    using Key = std::pair<std::string, bool>;
    struct Kept {
        Ground ground;
        GitStatus status;
    };

    mutable std::mutex mutex_;
    std::map<Key, std::shared_ptr<const Kept>> kept_;
    std::set<Key> read_once_;
    Counts counts_;
};

}  // namespace qvt::git
