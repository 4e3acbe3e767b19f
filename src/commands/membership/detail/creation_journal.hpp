#pragma once

// The creation journal (`creation_journal`) of a workspace creation (create workspace, init from
// sources) also names what a stopped run of it may have left in the root: the process of each run
// (a durable write's temporary carries its writer's process id), and, where a run made the root
// repository, the probe files of libgit2's ("_git2_" and six characters) that were there before it.
// A creation removes only leftovers these name; a file of the user's named alike stays.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::commands::membership::detail {

struct CreationRuns {
    std::string workspace_id;
    std::set<long> processes;
    // Whether a run recorded the root's probe files before it made the root repository.
    bool made_root = false;
    std::set<std::string, std::less<>> probes_before;

    // Whether `name`, in the root, is the probe of the root repository's making a stopped run left.
    [[nodiscard]] bool left_probe(std::string_view name) const;
    // Whether `entry` is a temporary of the file called `name` that a stopped run (or this one) left;
    // for a run that holds the workspace, where no other run is writing one.
    [[nodiscard]] bool left_temporary(std::string_view entry, std::string_view name) const;
};

// The journal as written, or none when there is none.
[[nodiscard]] model::Result<std::optional<CreationRuns>> read_creation_journal_in(const filesystem::FileSystem& fs,
                                                                                  const std::filesystem::path& root);

// Records this run in the journal (begun for `workspace_id` when there is none) before it writes
// anything else; `making_root`: the run is about to make the root repository, and the probe files
// there now are the user's.
[[nodiscard]] model::Result<void> record_creation_run_in(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& root,
                                                         const std::string& workspace_id, bool making_root);

}  // namespace qvt::commands::membership::detail
