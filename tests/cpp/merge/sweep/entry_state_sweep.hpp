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
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Its flushes are skipped as the sweep's are (see `FaultFileSystem::skip_flushes`): no machine
// stops here, and waiting for the disk was most of an entry sweep's time.
inline model::Result<protocol::MergeResponse> request_fresh(const protocol::MergeRequest& request) {
    git::OperationServices services = native_services();
    auto file_system = FaultFileSystem::create();
    file_system->skip_flushes(true);
    services.file_system = std::move(file_system);
    services.now_ms = &sweep_clock_ms;
    const fs::path root(request.meta.workspace->root.value_or(""));
    return following_lock_ways(request, commands::merge::handle_merge_with_events(services, root, request, sweep_operation_id));
}

// The mutating calls of `request` run undisturbed in this process.
inline std::vector<std::string> counted_calls(const protocol::MergeRequest& request,
                                              std::optional<model::Result<protocol::MergeResponse>>* answer = nullptr) {
    auto counting = FaultFileSystem::create();
    counting->skip_flushes(true);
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
        // A sweep stops processes, never the machine: see `is_flush`.
        faults->skip_flushes(true);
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
// temporaries, is written as "<pid>", and the sequence numbers after it by their rank ("#1" for
// the lowest), so that two children's identical states compare equal: a child takes its counter of
// temporaries from the checking process at the fork, where it stands wherever that one's own
// commands left it, and a later process reads a dead writer's temporary by nothing but its
// pattern.
struct LeftState {
    WorkspaceSnapshot workspace;
    std::map<std::string, std::string> engine_files;
    std::vector<std::string> git_locks;
    friend bool operator==(const LeftState&, const LeftState&) = default;

    [[nodiscard]] static LeftState of(const fs::path& base, const fs::path& root, pid_t pid) {
        const std::string id = std::to_string(pid);
        // A record's rewrite temporary carries the pid in eight hex digits between dots.
        const std::string stamp = merge_record::store::temporary_stamp(static_cast<std::uint32_t>(pid), 0);
        const std::string hex_id = stamp.substr(0, 1 + 8 + 1);
        LeftState state;
        std::map<std::string, std::string> stashes;
        state.workspace = with_stash_contents(WorkspaceSnapshot::of(root), root, stashes);
        const auto neutral = [&](std::string text) {
            for (const auto& [stash, name] : stashes) text = replace_all(std::move(text), stash, name);
            text = replace_all(std::move(text), hex_id, ".<pid>.");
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
        state.rank_sequences();
        return state;
    }

private:
    static constexpr std::string_view stopped_id = "<pid>.";

    // Calls `each` with the position and length of every "<pid>.<digits>." sequence in `text`: the
    // decimal count of a staged write, or the fixed-width hex count of a record's rewrite (which
    // ranks by its text as by its value).
    template <typename Each>
    static void for_each_sequence(const std::string& text, Each each) {
        for (std::size_t at = text.find(stopped_id); at != std::string::npos; at = text.find(stopped_id, at + 1)) {
            const std::size_t digits = at + stopped_id.size();
            const std::size_t end = text.find_first_not_of("0123456789abcdef", digits);
            if (end != std::string::npos && end > digits && text[end] == '.') each(digits, end - digits);
        }
    }

    void rank_sequences() {
        std::map<std::pair<std::size_t, std::string>, std::string> ranks;  // by value: length, digits
        const auto collect = [&](const std::string& text) {
            for_each_sequence(text, [&](std::size_t at, std::size_t length) {
                ranks.emplace(std::pair(length, text.substr(at, length)), std::string());
            });
        };
        const auto ranked = [&](std::string text) {
            std::string out;
            std::size_t copied = 0;
            for_each_sequence(text, [&](std::size_t at, std::size_t length) {
                out.append(text, copied, at - copied);
                const auto rank = ranks.find(std::pair(length, text.substr(at, length)));
                out += rank != ranks.end() ? rank->second : text.substr(at, length);
                copied = at + length;
            });
            return out.append(text, copied);
        };
        for (const auto& [path, repository] : workspace.repositories) {
            for (const auto& [name, entry] : repository.worktree) collect(name);
        }
        for (const auto& [name, entry] : engine_files) collect(name);
        if (ranks.empty()) return;
        std::size_t rank = 0;
        for (auto& [value, name] : ranks) name = "#" + std::to_string(++rank);
        for (auto& [path, repository] : workspace.repositories) {
            std::map<std::string, std::string> worktree;
            for (auto& [name, entry] : repository.worktree) worktree[ranked(name)] = ranked(entry);
            repository.worktree = std::move(worktree);
        }
        std::map<std::string, std::string> files;
        for (auto& [name, bytes] : engine_files) files[ranked(name)] = ranked(bytes);
        engine_files = std::move(files);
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

// The first line where two texts part, both ways, for a failure's message.
inline std::string first_changed_line(const std::string& was, const std::string& now) {
    std::size_t start = 0;
    while (start < was.size() && start < now.size()) {
        const std::size_t end_was = was.find('\n', start);
        const std::size_t end_now = now.find('\n', start);
        if (end_was != end_now || was.compare(start, end_was - start, now, start, end_now - start) != 0) break;
        if (end_was == std::string::npos) break;
        start = end_was + 1;
    }
    const auto line = [start](const std::string& text) { return text.substr(start, text.find('\n', start) - start); };
    return "\n    was: " + line(was) + "\n    now: " + line(now);
}

// What differs between two left states, for a failure's message.
inline std::string left_differences(const LeftState& was, const LeftState& now) {
    std::string out = describe_differences(was.workspace, now.workspace);
    for (const auto& [name, entry] : was.engine_files) {
        if (!now.engine_files.contains(name)) out += "\n  gone: " + name;
        else if (now.engine_files.at(name) != entry) out += "\n  changed: " + name + first_changed_line(entry, now.engine_files.at(name));
    }
    for (const auto& [name, entry] : now.engine_files) {
        if (!was.engine_files.contains(name)) out += "\n  new: " + name;
    }
    if (was.git_locks != now.git_locks) out += "\n  git lock files differ";
    return out;
}

// A left state as text, each field prefixed by its length, so that two texts are equal only for
// equal fields.
namespace state_text {

inline void put(std::string& out, const std::string& text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

inline void put(std::string& out, const std::optional<std::string>& text) {
    out += text ? "+" : "-";
    if (text) put(out, *text);
}

inline void put(std::string& out, const std::map<std::string, std::string>& map) {
    out += std::to_string(map.size()) + "{";
    for (const auto& [name, value] : map) {
        put(out, name);
        put(out, value);
    }
    out += "}";
}

inline void put(std::string& out, const std::vector<std::string>& list) {
    out += std::to_string(list.size()) + "[";
    for (const std::string& item : list) put(out, item);
    out += "]";
}

inline std::string of(const LeftState& state) {
    std::string out;
    for (const auto& [path, repository] : state.workspace.repositories) {
        put(out, path);
        put(out, repository.head);
        put(out, repository.refs);
        put(out, repository.index);
        put(out, repository.merge_head);
        put(out, repository.stash);
        put(out, repository.info_exclude);
        put(out, repository.worktree);
    }
    put(out, state.engine_files);
    put(out, state.git_locks);
    return out;
}

}  // namespace state_text

// A hash of a left state, for finding the states judged. Only a hash: equal states are found by
// `LeftState`'s own comparison, which no field escapes.
inline std::size_t left_hash(const LeftState& state) { return std::hash<std::string>{}(state_text::of(state)); }

// How one sweep went: its N; the stops (k, before or after) visited, each followed by the two
// recovery commands; the children run to make them; the distinct left states whose recovery was
// judged; and the stops whose left state equalled one judged already and took its verdict.
struct EntrySweepFigures {
    std::size_t total = 0;
    std::size_t stops = 0;
    std::size_t children = 0;
    std::size_t judged = 0;
    std::size_t reused = 0;
    // A sweep of system calls: the points a disturbed run never reached, those whose recovery followed
    // a way a refusal named, and those whose checks failed.
    std::size_t unreached = 0;
    std::size_t refused_with_way = 0;
    std::size_t failing = 0;
};

// A sweep's figures and the tally of what its judge met (each outcome's name after `prefix`), as
// properties of the running test.
inline void record_figures(const EntrySweepFigures& figures, const std::map<std::string, int>& outcomes,
                           std::string_view prefix = "") {
    ::testing::Test::RecordProperty("mutating_calls", static_cast<int>(figures.total));
    ::testing::Test::RecordProperty("stops", static_cast<int>(figures.stops));
    ::testing::Test::RecordProperty("children", static_cast<int>(figures.children));
    ::testing::Test::RecordProperty("states_judged", static_cast<int>(figures.judged));
    ::testing::Test::RecordProperty("states_reused", static_cast<int>(figures.reused));
    for (const auto& [outcome, count] : outcomes) ::testing::Test::RecordProperty(std::string(prefix) + outcome, count);
}

// The operation of an undisturbed call as `FaultFileSystem::mutations` names it: its first word.
inline std::string_view call_operation(const std::string& call) {
    const std::string_view text(call);
    return text.substr(0, text.find(' '));
}

// Whether the call is a flush. The sweep's processes skip flushes (`skip_flushes`): a stopped
// process leaves the page cache exactly as it would with the flush made, and a flush changes
// nothing else that a later process can see.
inline bool is_flush(const std::string& call) {
    const std::string_view operation = call_operation(call);
    return operation == "sync_file" || operation == "sync_directory" || operation == "sync_directory_at";
}

// The sweep of a command from a saved state: for each k of the undisturbed run's N mutating calls
// that `visit` chooses, a stop right before and a stop right after call k, each from the saved
// state put back. After each stop `left` checks what the child left (an open record there must be
// whole and valid), then `judge` runs the user's next commands on it and checks that they converge.
//
// Two stops that leave the same disk need one child. Every call that changes the disk, or takes
// anything another process can see, is a counted mutating call, of the filesystem or of the Git
// backend, which counts on the filesystem's schedule (fs_fault.hpp, git_fault.hpp); what the
// command does between the return of call k and the start of call k+1 is reads and work in its
// own memory, which `_exit` leaves nothing of. So the stop before k+1 leaves exactly the disk the
// stop after k leaves, and takes that stop's left state, checks and verdict without a child of
// its own. Likewise a flush, which the sweep's processes skip: the stop after it leaves the disk
// of the stop before it. Either share is made only when the stop it rests on was made in this
// run; a part's first stop always runs its child.
//
// Two stops whose left states are equal (`LeftState`, the stopped process's id aside) need one
// verdict: the recovery commands start from nothing but what is on the disk, in a fresh process,
// so equal disks give them the same road. Every left state the sweep judges is kept with
// the verdict on it; a state met again takes that verdict (and fails the test again, naming the
// stop first judged, where that one failed) instead of running the recovery commands again.
struct EntrySweep {
    SweepVolume& volume;
    std::string entry;  // the saved state every attempt starts from
    protocol::MergeRequest command;
    std::function<void(const FaultPoint&)> left;
    std::function<void(const FaultPoint&)> judge;
    std::function<bool(std::size_t k, std::size_t total)> visit;
    // The calls are the process's mutating system calls, whoever makes them (libgit2's own writes
    // among them: see `SweepScenario::system_calls`), and `faults` chooses at which of them which
    // fault is made (a stop before or after the call, or the call refused); `visit` is not used.
    bool system_calls = false;
    SweepVisit faults = {};

    struct Verdict {
        LeftState state;
        std::string stop;  // the stop first judged on this state
        bool passed = true;
    };

    EntrySweepFigures run() const {
        if (system_calls) return run_system_calls();
        EntrySweepFigures figures;
        volume.restore_state(entry);
        const std::vector<std::string> undisturbed = counted_calls(command);
        const SweepCallsInView in_view(undisturbed);  // for the sample's shapes of calls
        figures.total = undisturbed.size();
        // Every left state judged, with its verdict; found by hash.
        std::deque<Verdict> judged;
        std::unordered_multimap<std::size_t, std::size_t> by_hash;
        // The verdict on the stop made just before this one, when it was made: the one a stop
        // leaving the same disk shares.
        const Verdict* previous = nullptr;
        for (std::size_t k = 1; k <= figures.total; ++k) {
            if (visit && !visit(k, figures.total)) {
                previous = nullptr;
                continue;
            }
            for (const bool after : {false, true}) {
                FaultPoint point;
                point.kind = after ? FaultKind::CrashAfter : FaultKind::Crash;
                point.k = k;
                point.total = figures.total;
                point.undisturbed = undisturbed;
                SCOPED_TRACE(describe(point));
                ++figures.stops;
                // Before k: the disk of the stop after k - 1. After k, when k is a flush: the disk
                // of the stop before k.
                const bool same_disk_as_previous = after ? is_flush(undisturbed[k - 1]) : k > 1;
                if (previous != nullptr && same_disk_as_previous) {
                    ++figures.reused;
                    EXPECT_TRUE(previous->passed) << "the same left state as the failed " << previous->stop;
                    continue;
                }
                volume.restore_state(entry);
                if (::testing::Test::HasFatalFailure()) return figures;
                point.pid = stopped_run(command, k, after);
                ++figures.children;
                previous = judge_left(point, judged, by_hash, figures);
                if (::testing::Test::HasFatalFailure()) return figures;
            }
        }
        return figures;
    }

private:
    using Hashes = std::unordered_multimap<std::size_t, std::size_t>;

    // What the disturbed run of `point` left, judged: `left`'s checks, then `judge` where the left
    // state is new, the verdict kept in `judged` (found by hash in `by_hash`); a state met before
    // takes its verdict. The verdict, failed where a check of this point failed.
    Verdict* judge_left(const FaultPoint& point, std::deque<Verdict>& judged, Hashes& by_hash,
                        EntrySweepFigures& figures) const {
        const int failures_before = failed_checks();
        if (left) left(point);
        LeftState state = LeftState::of(volume.base(), volume.root(), point.pid);
        const std::size_t hash = left_hash(state);
        Verdict* verdict = nullptr;
        for (auto [at, end] = by_hash.equal_range(hash); at != end && verdict == nullptr; ++at) {
            if (judged[at->second].state == state) verdict = &judged[at->second];
        }
        if (verdict != nullptr) {
            ++figures.reused;
            EXPECT_TRUE(verdict->passed) << "the same left state as the failed " << verdict->stop;
        } else {
            ++figures.judged;
            by_hash.emplace(hash, judged.size());
            verdict = &judged.emplace_back(Verdict{std::move(state), describe(point), true});
            if (judge) judge(point);
        }
        if (failed_checks() != failures_before) verdict->passed = false;
        return verdict;
    }

    // The sweep at the system calls: for each k and kind of fault `faults` chooses, the saved state
    // put back and the command disturbed there; `left` and `judge` then as for the stops above, a
    // left state equal to one judged taking its verdict. Each point's outcome is printed.
    EntrySweepFigures run_system_calls() const {
        EntrySweepFigures figures;
        volume.restore_state(entry);
        const auto command_runs = [&] {
            auto counting = FaultFileSystem::create();
            counting->skip_flushes(true);
            return request_over(counting, *counting, command).has_value();
        };
        const std::optional<std::vector<std::string>> calls = system_calls_of(command_runs);
        if (!calls) return figures;
        const SweepCallsInView in_view(*calls);
        figures.total = calls->size();
        std::deque<Verdict> judged;
        Hashes by_hash;
        for (const FaultKind kind :
             {FaultKind::Crash, FaultKind::CrashAfter, FaultKind::IoError, FaultKind::NoSpace, FaultKind::ReadOnly}) {
            for (std::size_t k = 1; k <= figures.total; ++k) {
                const bool refused_write = kind == FaultKind::NoSpace || kind == FaultKind::ReadOnly;
                if (refused_write && !is_system_write_call((*calls)[k - 1])) continue;
                if (!(faults ? faults : SweepVisit(system_call_visit_in_view))(kind, k, figures.total)) continue;
                FaultPoint point;
                point.kind = kind;
                point.k = k;
                point.total = figures.total;
                point.undisturbed = *calls;
                point.system_call = true;
                SCOPED_TRACE(describe(point));
                // A state that cannot be put back ends the sweep; a point that failed before does not.
                const int before_restore = failed_checks();
                volume.restore_state(entry);
                if (failed_checks() != before_restore) return figures;
                if (!disturb_system_call(command_runs, point)) {
                    std::printf("[ sweep    ] the disturbed run never reached %s\n", describe(point).c_str());
                    ++figures.unreached;
                    continue;
                }
                ++figures.stops;
                ++figures.children;
                const int failures_before = failed_checks();
                {
                    const SweepRecovery recovery;
                    static_cast<void>(judge_left(point, judged, by_hash, figures));
                    if (ways_followed() > 0) ++figures.refused_with_way;
                }
                // Each point starts from the state put back: a failing one does not end the sweep.
                if (failed_checks() != failures_before) ++figures.failing;
            }
        }
        std::printf("[ sweep    ] %zu system-call fault points of %zu calls (%zu not reached), %zu left states "
                    "judged, %zu refused with a way that was followed, %zu points failing\n",
                    figures.stops, figures.total, figures.unreached, figures.judged, figures.refused_with_way,
                    figures.failing);
        std::fflush(stdout);
        return figures;
    }
};

// The weight of a stop at call k of `total`, for parts of near-equal cost: every stop pays for a
// restore of the saved state, a snapshot and, when its state is new, the recovery commands (about
// three times a whole run, measured), and its child replays the first k calls.
inline std::size_t stop_weight(std::size_t k, std::size_t total) { return 3 * total + k; }

// Stops of one part of a sweep, before and after: the part's run of the calls the chosen depth
// visits (every call, or those of the shared sample, as `part_at_chosen_depth` splits it), the runs
// cut at near-equal weight (`stop_weight`), so that the parts, which CTest runs side by side, end
// near together.
inline std::function<bool(std::size_t, std::size_t)> entry_part(const SweepPart& part) {
    const std::optional<SweepPart> split = part_at_chosen_depth(part);
    if (!split) return [](std::size_t, std::size_t) { return false; };
    const SweepVisit stops = balanced_part(
        *split, [](FaultKind, std::size_t k, std::size_t total) { return default_visit(FaultKind::Crash, k, total); },
        stop_weight);
    return [stops](std::size_t k, std::size_t total) { return stops(FaultKind::Crash, k, total); };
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

// The start of `start` stopped right after each record rewrite among its undisturbed `calls` from
// call `from` on, from the template put back each time, until `reached` holds of what the stop
// left: whether one did. Only a record rewrite can move the journal.
inline bool stop_start_where(const std::function<void()>& prepare, const protocol::MergeRequest& start,
                             const std::vector<std::string>& calls, std::size_t from,
                             const std::function<bool()>& reached) {
    const std::string record_name = std::string(sweep_merge_id) + ".yaml";
    for (std::size_t k = from; k <= calls.size(); ++k) {
        const std::string& call = calls[k - 1];
        if (!call.starts_with("rename") || call.find(record_name) == std::string::npos) continue;
        prepare();
        (void)stopped_run(start, k, true);
        if (reached()) return true;
    }
    return false;
}

// The publication as the open record journals it, if a record is open in finalization and has one.
inline std::optional<merge_record::v1::PublicationProgress> open_publication(const fs::path& root) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, sweep_merge_id);
    if (!loaded || loaded->record.state != merge_record::v1::OperationState::Finalizing) return std::nullopt;
    return loaded->record.publication;
}

// The start whose undisturbed mutating calls are `calls`, stopped right after the first record
// write from its evidence commit on that leaves the journal where `reached` says, on the workspace
// `prepare` puts in place before each try. Whether a stop got there.
inline bool stop_start_in_publication(
    const protocol::MergeRequest& start, const std::vector<std::string>& calls, const std::function<void()>& prepare,
    const std::function<bool(const std::optional<merge_record::v1::PublicationProgress>&)>& reached) {
    const fs::path root(start.meta.workspace->root.value_or(""));
    const auto evidence = std::ranges::find_if(
        calls, [](const std::string& call) { return call.starts_with("git.commit_qvt_paths_checked"); });
    EXPECT_NE(evidence, calls.end()) << "the merge made no evidence commit";
    return stop_start_where(prepare, start, calls, static_cast<std::size_t>(evidence - calls.begin()) + 1,
                            [&] { return reached(open_publication(root)); });
}

// The user's next commands on a state a stopped preserving abort left: a preserving abort, which
// must reach `expect_end`; and, on the same state put back, a continue, which refuses without a
// change, closes a merge already aborted, or leaves a merge that the next preserving abort still
// ends the same way. Each continue's outcome is counted in `outcomes`.
inline void judge_preserving_abort(SweepVolume& volume, const fs::path& root, const FaultPoint& point,
                                   const std::function<void(const FaultPoint&)>& expect_end,
                                   std::map<std::string, int>& outcomes) {
    const auto preserve = [&] { return request_fresh(entry_request(root, protocol::MergeOp::Abort, true)); };
    const bool open = !open_record_names(root).empty();
    const LeftState left = LeftState::of(volume.base(), root, point.pid);
    if (open && abort_begun(root)) {
        // Once the preservation has begun only an abort may move the merge: a continue refuses
        // and leaves the very state the preserving abort then runs on, so no copy is needed. The
        // continue is seen as it answers, its way not followed.
        {
            const SweepRecovery probe(false);
            auto continued = request_fresh(entry_request(root, protocol::MergeOp::Continue));
            EXPECT_FALSE(continued.has_value()) << "a continue went on with a merge being preserved";
        }
        const LeftState after_continue = without_stopped_writes(LeftState::of(volume.base(), root, point.pid));
        EXPECT_TRUE(after_continue == without_stopped_writes(left))
            << left_differences(left, after_continue) << "\na continue changed a merge being preserved";
        ++outcomes["refused"];
        auto preserved = preserve();
        EXPECT_TRUE(preserved) << preserved.error().display();
        expect_end(point);
        return;
    }
    volume.save_state("left");
    auto preserved = preserve();
    if (open) {
        EXPECT_TRUE(preserved) << preserved.error().display();
    } else {
        EXPECT_TRUE(!preserved && nothing_to_abort(preserved.error()));
    }
    expect_end(point);

    if (!open) return;
    volume.restore_state("left");
    std::optional<model::Result<protocol::MergeResponse>> probed;
    {
        const SweepRecovery probe(false);
        probed.emplace(request_fresh(entry_request(root, protocol::MergeOp::Continue)));
    }
    const model::Result<protocol::MergeResponse>& continued = *probed;
    if (LeftState::of(volume.base(), root, point.pid) == left) {
        ++outcomes[continued ? "changed_nothing" : "refused"];
        return;  // the preserving abort above ran on this very state
    }
    if (open_record_names(root).empty()) {
        // Only a merge already aborted may be closed by a continue: it archives the record.
        ++outcomes["archived"];
        expect_end(point);
        return;
    }
    ++outcomes["left_open"];
    auto then = preserve();
    EXPECT_TRUE(then) << then.error().display();
    expect_end(point);
}

}  // namespace qvt::test::merge_sweep
