#pragma once

// A sweep of one recovery command (an abort, with or without `preserve`) that begins from a merge
// state costly to reach: a publication under way, or a merge with the user's work on top. The
// state is made once and saved; every attempt puts it back, stops the command in a child process
// right before or right after one mutating call, and the checking process then runs the next
// commands on what the child left. Left states that are identical have the same future, so the
// verdict on one is reused for the others (see `EntrySweep`).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "merge_sweep_support.hpp"
#include "support/ext4_image.hpp"

namespace qvt::test::merge_sweep {

// The merge request of the sweep's operation `op`; an abort asks to preserve the user's work when
// `preserve` says so.
inline protocol::MergeRequest entry_request(const fs::path& root, protocol::MergeOp op, bool preserve = false) {
    protocol::MergeRequest request = sweep_request(root, op);
    if (preserve) request.preserve = true;
    return request;
}

// `request` through the front door over `fs`, with a libgit2 backend counting on the same schedule.
inline model::Result<protocol::MergeResponse> request_over(filesystem::FileSystemPtr fs,
                                                           const FaultFileSystem& schedule,
                                                           const protocol::MergeRequest& request) {
    auto git = std::make_shared<git::test_support::FaultGitRepository>(
        std::make_shared<git::Git2Repository>(git::Git2Repository::create()), schedule);
    git::OperationServices services = services_over(std::move(fs), git);
    services.now_ms = &sweep_clock_ms;
    const fs::path root(request.meta.workspace->root.value_or(""));
    return commands::merge::handle_merge_with_events(services, root, request, sweep_operation_id);
}

// `request` in fresh services of the checking process, nothing counted: the user's next command.
inline model::Result<protocol::MergeResponse> request_fresh(const protocol::MergeRequest& request) {
    git::OperationServices services = native_services();
    services.file_system = filesystem::NativeFileSystem::create();
    services.now_ms = &sweep_clock_ms;
    const fs::path root(request.meta.workspace->root.value_or(""));
    return commands::merge::handle_merge_with_events(services, root, request, sweep_operation_id);
}

// The mutating calls of `request` run undisturbed in this process.
inline std::vector<std::string> counted_calls(const protocol::MergeRequest& request,
                                              std::optional<model::Result<protocol::MergeResponse>>* answer = nullptr) {
    auto counting = FaultFileSystem::create();
    auto answered = request_over(counting, *counting, request);
    if (answer != nullptr) answer->emplace(std::move(answered));
    return counting->mutations();
}

// `request` run in a child process that ends right before (or, `after`, right after) its k-th
// mutating call; the child's process id. A child that ends otherwise fails the test: the command
// never reached its call k, and the sweep's count means nothing.
inline pid_t stopped_run(const protocol::MergeRequest& request, std::size_t k, bool after) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed: errno " << errno;
        return 0;
    }
    if (child == 0) {
        auto faults = FaultFileSystem::create();
        if (after) {
            faults->crash_after_mutation(k);
        } else {
            faults->crash_at_mutation(k);
        }
        (void)request_over(faults, *faults, request);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: errno " << errno;
            return child;
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == FaultFileSystem::crash_exit_status)
        << "the child did not stop at its call " << k << " (status " << status << ")";
    return child;
}

// `state` with each stash commit named by what it holds rather than by its id: the trees of the
// stash commit and of its parents. A stash commit carries the time it was made, so two runs that
// stash the same work make different ids; the ids met are mapped to their names in `renamed`, for
// the files that quote them.
inline WorkspaceSnapshot with_stash_contents(WorkspaceSnapshot state, const fs::path& root,
                                             std::map<std::string, std::string>& renamed) {
    for (auto& [path, repository] : state.repositories) {
        for (std::string& stash : repository.stash) {
            if (!renamed.contains(stash)) {
                renamed[stash] = "stash holding " + replace_all(MergeWorkspace::git(root / path, {"show", "-s", "--format=%T", stash,
                                                                                    stash + "^@"}),
                                                                "\n", " ");
            }
            stash = renamed.at(stash);
        }
        for (auto& [name, target] : repository.refs) {
            if (renamed.contains(target)) target = renamed.at(target);
        }
    }
    return state;
}

// Everything a left state holds that a later command can see: the workspace as its user sees it,
// every file of the engine's under `.qvt` and beside the workspace on the volume (the catalog),
// and the lock files Git keeps inside the repositories. The stopped process's id, which names its
// temporaries, is written as "<pid>", so that two children's identical states compare equal.
struct LeftState {
    WorkspaceSnapshot workspace;
    std::map<std::string, std::string> engine_files;
    std::vector<std::string> git_locks;
    friend bool operator==(const LeftState&, const LeftState&) = default;

    [[nodiscard]] static LeftState of(const fs::path& base, const fs::path& root, pid_t pid) {
        const std::string id = std::to_string(pid);
        LeftState state;
        std::map<std::string, std::string> stashes;
        state.workspace = with_stash_contents(WorkspaceSnapshot::of(root), root, stashes);
        const auto neutral = [&](std::string text) {
            for (const auto& [stash, name] : stashes) text = replace_all(std::move(text), stash, name);
            return replace_all(std::move(text), id, "<pid>");
        };
        for (auto& [path, repository] : state.workspace.repositories) {
            std::map<std::string, std::string> worktree;
            for (const auto& [name, entry] : repository.worktree) worktree[neutral(name)] = entry;
            repository.worktree = std::move(worktree);
        }
        for (const auto& [name, entry] : files_under(root / ".qvt")) state.engine_files[".qvt/" + neutral(name)] = neutral(entry);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            if (entry.path() == root) continue;
            const std::string top = entry.path().filename().string();
            if (entry.is_directory()) {
                for (const auto& [name, bytes] : files_under(entry.path())) state.engine_files[top + "/" + neutral(name)] = neutral(bytes);
            } else {
                state.engine_files[top] = neutral(read_file(entry.path()));
            }
        }
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& path = it->path();
            if (path.extension() == ".lock" && path.string().find("/.git/") != std::string::npos) {
                state.git_locks.push_back(fs::relative(path, root).generic_string());
            }
        }
        return state;
    }
};

// `state` without the temporaries of root-file writes the stopped process left (see
// `stopped_publication_temporary`; the process id is already written as "<pid>"): a later
// process may clear such a leftover of a dead writer without moving the merge.
inline LeftState without_stopped_writes(LeftState state) {
    const auto root = state.workspace.repositories.find(".");
    if (root != state.workspace.repositories.end()) {
        std::erase_if(root->second.worktree, [](const auto& entry) {
            const std::string& name = entry.first;
            return name.starts_with("qvt.conf/") && name.ends_with(".tmp") && name.find(".<pid>.") != std::string::npos;
        });
    }
    return state;
}

// What differs between two left states, for a failure's message.
inline std::string left_differences(const LeftState& was, const LeftState& now) {
    std::string out = describe_differences(was.workspace, now.workspace);
    for (const auto& [name, entry] : was.engine_files) {
        if (!now.engine_files.contains(name)) out += "\n  gone: " + name;
        else if (now.engine_files.at(name) != entry) out += "\n  changed: " + name;
    }
    for (const auto& [name, entry] : now.engine_files) {
        if (!was.engine_files.contains(name)) out += "\n  new: " + name;
    }
    if (was.git_locks != now.git_locks) out += "\n  git lock files differ";
    return out;
}

// How one sweep went: its N, the stops made, the left states judged and how many of them a
// verdict on an identical state already covered.
struct EntrySweepFigures {
    std::size_t total = 0;
    std::size_t stops = 0;
    std::size_t judged = 0;
    std::size_t reused = 0;
};

// The sweep of a command from a saved state: for each k of the undisturbed run's N mutating calls
// that `visit` chooses, a stop right before and a stop right after call k, each from the saved
// state put back. After each stop `left` checks what the child left (an open record there must be
// whole and valid), then `judge` runs the user's next commands on it and checks that they converge.
//
// Why a verdict may be reused: the recovery commands start from nothing but what is on the disk,
// in a fresh process. When nothing but reads lies between call k and call k+1, the stop after k
// and the stop before k+1 leave the same disk, and two equal disks give the same next command the
// same road. So a left state equal to one already judged (`LeftState`, the stopped process's id
// aside) takes that verdict: every k is still stopped at, before and after, and every left state
// is still checked by `left`; only the recovery commands of a repeated state are not run again.
struct EntrySweep {
    SweepVolume& volume;
    std::string entry;  // the saved state every attempt starts from
    protocol::MergeRequest command;
    std::function<void(const FaultPoint&)> left;
    std::function<void(const FaultPoint&)> judge;
    std::function<bool(std::size_t k, std::size_t total)> visit;

    EntrySweepFigures run() const {
        EntrySweepFigures figures;
        volume.restore_state(entry);
        const std::vector<std::string> undisturbed = counted_calls(command);
        figures.total = undisturbed.size();
        std::vector<LeftState> judged;
        for (std::size_t k = 1; k <= figures.total; ++k) {
            if (visit && !visit(k, figures.total)) continue;
            for (const bool after : {false, true}) {
                FaultPoint point;
                point.kind = after ? FaultKind::CrashAfter : FaultKind::Crash;
                point.k = k;
                point.total = figures.total;
                point.undisturbed = undisturbed;
                SCOPED_TRACE(describe(point));
                volume.restore_state(entry);
                if (::testing::Test::HasFatalFailure()) return figures;
                point.pid = stopped_run(command, k, after);
                ++figures.stops;
                if (left) left(point);
                LeftState state = LeftState::of(volume.base(), volume.root(), point.pid);
                if (std::ranges::find(judged, state) != judged.end()) {
                    ++figures.reused;
                    continue;
                }
                ++figures.judged;
                if (judge) judge(point);
                judged.push_back(std::move(state));
                if (::testing::Test::HasFatalFailure()) return figures;
            }
        }
        return figures;
    }
};

// Stops of one part of a sweep. Every stop costs a child that runs the command up to its call k
// and, for a state not met before, the recovery commands: a whole sweep of such a command costs
// tens of CPU-minutes, over what the suite can pay. So the calls are visited in pairs, k and k+1
// for every tenth k, and the first and the last call: the stop after k and the stop before k+1
// leave the same disk unless k+1 is the next call of a step, which the pair shows either way.
// Under the sanitizers the part's sanitizer sample narrows that further.
inline std::function<bool(std::size_t, std::size_t)> entry_part(const SweepPart& part) {
    const SweepVisit sampled = sampled_part(part);
    return [sampled](std::size_t k, std::size_t total) {
        const bool paired = k == 1 || k == total || k % 10 == 0 || k % 10 == 1;
        return paired && sampled(FaultKind::Crash, k, total);
    };
}

// The open record left, if any: read by the production store and valid in every pass. Returns
// whether one is open.
inline bool expect_valid_left_record(const fs::path& root) {
    const std::vector<std::string> records = open_record_names(root);
    EXPECT_LE(records.size(), 1u);
    if (records.empty()) return false;
    EXPECT_EQ(records.front(), std::string(sweep_merge_id) + ".yaml");
    expect_valid_open_record(root, sweep_merge_id);
    return true;
}

// Whether the open record shows an abort under way: rolling back or preserving, or a step of either
// journalled.
inline bool abort_begun(const fs::path& root) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, sweep_merge_id);
    if (!loaded) return false;
    const auto& record = loaded->record;
    return record.state == merge_record::v1::OperationState::RollingBack ||
           record.state == merge_record::v1::OperationState::Preserving || record.pending_rollback.has_value() ||
           record.pending_preservation.has_value();
}

}  // namespace qvt::test::merge_sweep
