#pragma once

// The left states of the merge command sweeps as the sweep compares them (`SweepChecks::left_state`),
// so that a state equal to one already judged takes its verdict rather than its recovery again.
//
// Why that is sound here: the recovery (the sweep's re-run and whatever `after_rerun` runs next) is
// a merge command in fresh services of the checking process, on the sweep's fixed clock and
// operation id, and the checks after it compare with states seen before the sweep began; what it
// goes by is the disk the fault left and nothing of the attempt's process. Two attempts that leave
// the same disk, the stopped process's id aside, have the same recovery. A stop before call k+1 and
// before call k leave the same disk whenever call k left no trace (a flush the sweep skips, a lock
// the stopped process held, a directory that was there), and many I/O errors end in the same
// rolled-back state: those repeats are judged once.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "entry_state_sweep.hpp"

namespace qvt::test::merge_sweep {

namespace verdict_detail {

// What each repository's Git directory holds beside what the snapshot reads: MERGE_MSG, ORIG_HEAD,
// the config and whatever else a command may read there. Left out: the objects (a stopped
// process's loose objects are unreachable or reached through a ref the snapshot holds), the
// reflogs and the index file (their entries, as the snapshot reads them, stand in the snapshot;
// their bytes hold times), and the lock files (`LeftState` lists them).
inline std::map<std::string, std::string> git_directories(const fs::path& root, const WorkspaceSnapshot& workspace,
                                                          const std::string& pid) {
    std::map<std::string, std::string> files;
    for (const auto& [path, repository] : workspace.repositories) {
        const fs::path git_dir = root / path / ".git";
        std::error_code ec;
        // Skipped without being read: the objects alone are most of a Git directory's files.
        for (auto it = fs::recursive_directory_iterator(git_dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = fs::relative(it->path(), git_dir).generic_string();
            if (name == "objects" || name == "logs" || name == "hooks") {
                it.disable_recursion_pending();
                continue;
            }
            if (name == "index" || name.ends_with(".lock")) continue;
            files[path + "/.git/" + replace_all(name, pid, "<pid>")] =
                replace_all(snapshot_detail::entry_of(*it), pid, "<pid>");
        }
    }
    return files;
}

}  // namespace verdict_detail

// The text of what the stopped (or failed) process `pid` left on `volume`: everything `LeftState`
// holds and the repositories' Git directories, the process id written as "<pid>".
inline std::string left_state_text(const SweepVolume& volume, pid_t pid) {
    const LeftState state = LeftState::of(volume.base(), volume.root(), pid);
    std::string out = state_text::of(state);
    state_text::put(out, verdict_detail::git_directories(volume.root(), state.workspace, std::to_string(pid)));
    return out;
}

// `SweepChecks::left_state` for a merge command sweep on `volume`.
inline std::function<std::optional<std::string>(const FaultPoint&)> left_state_on(const SweepVolume& volume) {
    return [&volume](const FaultPoint& point) -> std::optional<std::string> {
        return left_state_text(volume, point.pid);
    };
}

}  // namespace qvt::test::merge_sweep
