#pragma once

// The merge crash sweep's common ground: the two volumes a workspace can live on (an ext4 image
// with a UUID, where crash recovery is catalogued, and this machine's temporary directory, where
// a start only warns), a template workspace copied into place before every attempt, and the
// merge command run through its front door over the services a sweep hands out, so that every
// filesystem and Git mutation of the command is on the sweep's one count.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/store/name_bounds.hpp"
#include "merge_record/v1/validate.hpp"
#include "support/ext4_image.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/quoted_commands.hpp"
#include "support/services.hpp"
#include "support/syscall_fault.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::test::merge_sweep {

namespace fs = std::filesystem;

enum class Road { Catalogued, Warning };

inline std::string road_name(Road road) { return road == Road::Catalogued ? "Catalogued" : "Warning"; }

inline std::string fault_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::IoError: return "IoError";
        case FaultKind::Crash: return "StopBefore";
        case FaultKind::CrashAfter: return "StopAfter";
        case FaultKind::HalfWrite: return "HalfWrite";
        case FaultKind::NoSpace: return "NoSpace";
        case FaultKind::ReadOnly: return "ReadOnly";
    }
    return "Unknown";
}

// The faults one case of a merge command sweep makes: `kind` at the mutating calls the services see,
// or (`system_calls`) each kind at the process's mutating system calls, whoever makes them: the
// core's, and libgit2's own writes of objects, indexes, conflicted files, references and MERGE_HEAD.
struct SweepFaults {
    FaultKind kind = FaultKind::IoError;
    bool system_calls = false;

    [[nodiscard]] std::vector<FaultKind> kinds() const {
        if (!system_calls) return {kind};
        return {FaultKind::Crash, FaultKind::CrashAfter, FaultKind::IoError, FaultKind::NoSpace, FaultKind::ReadOnly};
    }
    [[nodiscard]] std::string name() const { return system_calls ? "SystemCalls" : fault_name(kind); }
};

inline void PrintTo(const SweepFaults& faults, std::ostream* out) { *out << faults.name(); }

// Whether a case of system calls runs elsewhere, and the caller returns: in a process of its own
// that has the injector preloaded, whose outcome it passes on, where this one lacks it; nowhere
// under the sanitizers, ahead of whose runtime no library may be preloaded (the case skips). The
// sample (the everyday tier) runs only the case a scenario samples (`sampled`) on the warning road:
// each case pays a whole merge's set-up for its few points; every case runs at every call
// (`QVT_SWEEP=every`).
inline bool system_calls_run_elsewhere(const SweepFaults& faults, Road road = Road::Warning, bool sampled = true) {
    if (!faults.system_calls) return false;
    if (sweeps_sampled() && (road != Road::Warning || !sampled)) {
        [] { GTEST_SKIP() << "this case of the system-call sweep runs at every call (QVT_SWEEP=every)"; }();
        return true;
    }
    if (syscall_fault_loaded()) return false;
#if defined(__SANITIZE_ADDRESS__)
    [] { GTEST_SKIP() << "the system-call sweep runs in the ordinary build, not under the sanitizers"; }();
#else
    static_cast<void>(run_case_with_syscall_fault());
#endif
    return true;
}

// Every merge run of a sweep answers under one operation, with one clock, so that the merge
// identifier and the record's bytes are the same on every attempt.
inline constexpr const char* sweep_operation_id = "op_sweep";
inline constexpr const char* sweep_merge_id = "merge_op_sweep_0001";
inline std::int64_t sweep_clock_ms() { return 1700000000123; }

// The refusal of an abort with no merge open.
inline bool nothing_to_abort(const model::ModelError& error) {
    return error.message().find("no coordinated merge is open") != std::string::npos;
}

// The volume of one road. The catalogued road needs an ext4 loop image; where it cannot be made
// `make` says why and the test skips, as every test of that image does.
class SweepVolume {
public:
    [[nodiscard]] bool make(Road road, std::string& why) {
        if (road == Road::Catalogued) {
            image_.emplace();
            if (!image_->make(why)) {
                return false;
            }
            base_ = image_->root();
        } else {
            base_ = tmp_.path();
        }
        return true;
    }
    [[nodiscard]] fs::path root() const { return base_ / "ws"; }

    // The workspace as it stands, kept aside (`save_state`) and put back before an attempt
    // (`restore_state`), for a sweep whose attempts all start from a state that commands reach
    // (a merge stopped in its conflict, say): putting it back costs a copy, reaching it again a
    // whole command. Put back as reaching it again would leave it, at the same path: the record
    // names its canonical root. On the warning road a copy of the tree, modes and times kept; on
    // the catalogued road the whole image, which keeps each directory's inode and generation, the
    // persistent handle the catalog knows it by (a copy of the tree would make new ones).
    // A sweep with several entry states keeps each under its own name.
    void save_state(const std::string& name = "entry") {
        std::string why;
        if (image_) {
            ASSERT_TRUE(image_->save(saved_.path() / (name + ".img"), why)) << why;
            return;
        }
        std::error_code ec;
        fs::remove_all(saved_.path() / name, ec);
        ASSERT_EQ(run_program({"cp", "-a", root().string(), (saved_.path() / name).string()}), 0)
            << "cannot save " << root();
    }
    void restore_state(const std::string& name = "entry") {
        std::string why;
        if (image_) {
            ASSERT_TRUE(image_->restore(saved_.path() / (name + ".img"), why)) << why;
            return;
        }
        ASSERT_TRUE(fs::exists(saved_.path() / name)) << "nothing saved as " << name;
        std::error_code ec;
        fs::remove_all(root(), ec);
        ASSERT_FALSE(ec) << "cannot clear " << root() << ": " << ec.message();
        ASSERT_EQ(run_program({"cp", "-a", (saved_.path() / name).string(), root().string()}), 0)
            << "cannot restore " << root();
    }
    // Everything the engine may keep on the volume: the workspace and what lies beside it.
    [[nodiscard]] const fs::path& base() const { return base_; }

private:
    // Out of the volume's tree, so that a look at everything beside the workspace does not see it.
    TempDir saved_;
    TempDir tmp_;
    std::optional<Ext4Image> image_;
    fs::path base_;
};

// A template workspace made once with `git`, copied over the sweep's root before each attempt:
// the same repositories, bytes and refs every time, at the same path.
class WorkspaceTemplate {
public:
    explicit WorkspaceTemplate(fs::path root, MergeWorkspace::Diverged diverged = MergeWorkspace::Diverged::Conflicting)
        : ws_(diverged), root_(std::move(root)) {}

    MergeWorkspace& source() { return ws_; }
    [[nodiscard]] const fs::path& root() const { return root_; }

    // The whole workspace as the template holds it.
    void restore() const {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(ec) << "cannot clear " << root_ << ": " << ec.message();
        fs::copy(ws_.root(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << "cannot copy the template to " << root_ << ": " << ec.message();
    }

    // Only the engine's own files as the template holds them (none): for a command that must not
    // change anything else, which its sweep checks after every attempt.
    void restore_engine_files() const {
        std::error_code ec;
        fs::remove_all(root_ / ".qvt", ec);
        ASSERT_FALSE(ec) << "cannot clear " << root_ / ".qvt" << ": " << ec.message();
        ASSERT_FALSE(fs::exists(ws_.root() / ".qvt"));
    }

private:
    MergeWorkspace ws_;
    fs::path root_;
};

// The template workspace on the warning road (no loop image), as it stood before any command: the
// ground of the tests that build one state by hand rather than sweep.
struct WarningRoadWorkspace {
    SweepVolume volume;
    fs::path root;
    std::optional<WorkspaceTemplate> workspace;
    WorkspaceSnapshot before;

    void make() {
        std::string why;
        ASSERT_TRUE(volume.make(Road::Warning, why)) << why;
        root = volume.root();
        workspace.emplace(root);
        ASSERT_NO_FATAL_FAILURE(workspace->restore());
        before = WorkspaceSnapshot::of(root);
    }
};

inline protocol::MergeRequest sweep_request(const fs::path& root, protocol::MergeOp op) {
    return feature_merge_request(root, op, "sweep");
}

// In the recovery of a fault of a sweep of system calls (`sweep_recovering`), the way an answer of
// `request` names out of a state a stop inside a Git call left (Git's lock files left behind, "…
// run `rm -f -- '<lock>'`, then `qvt merge …` goes on"; a step cut short, "… run `git reset --hard
// …` in '…', then `qvt merge --abort` takes the merge back"), followed as written: the quoted Git
// and `rm` commands up to the merge command run in a shell, then that command in fresh services
// (the request again where the refusal names none; nothing more after an answer that only tells of
// lock files left); again while its answer names such a way, a few times at most. The answer of the
// last command run; elsewhere `answer` as it is.
inline model::Result<protocol::MergeResponse> following_lock_ways(const protocol::MergeRequest& request,
                                                                  model::Result<protocol::MergeResponse> answer) {
    const fs::path root(request.meta.workspace->root.value_or(""));
    for (int followed = 0; followed < 4 && sweep_recovering(); ++followed) {
        const std::string text = answer ? answer->envelope.meta.message.value_or("") : answer.error().message();
        std::vector<std::pair<std::string, fs::path>> shell;
        std::optional<std::pair<protocol::MergeOp, bool>> merge;
        for (const auto& [command, directory] : quoted_commands(text, root)) {
            if (command.starts_with("qvt merge")) {
                merge = named_merge_command(command);
                break;
            }
            if (command.starts_with("git ") || command.starts_with("rm ")) shell.emplace_back(command, directory);
        }
        if (shell.empty()) break;
        for (const auto& [command, directory] : shell) {
            EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0)
                << "`" << command << "` in " << directory << " failed, from: " << text;
        }
        note_way_followed();
        if (!merge && answer) break;
        protocol::MergeRequest next = request;
        if (merge) {
            next = sweep_request(root, merge->first);
            if (merge->second) next.preserve = true;
        }
        git::OperationServices services = native_services();
        services.file_system = filesystem::NativeFileSystem::create();
        services.now_ms = &sweep_clock_ms;
        answer = commands::merge::handle_merge_with_events(services, root, next, sweep_operation_id);
    }
    return answer;
}

// The merge command over the given filesystem and a libgit2 backend that counts its mutations
// on `schedule` (a sweep's fault service), as one operation of the sweep.
// `inside_git`: the steps inside each Git call count too (`counted_services_inside_git`).
inline model::Result<protocol::MergeResponse> merge_over(filesystem::FileSystemPtr fs,
                                                         const FaultFileSystem& schedule, const fs::path& root,
                                                         protocol::MergeOp op, bool inside_git = false) {
    git::OperationServices services = inside_git ? counted_services_inside_git(std::move(fs), schedule)
                                                 : counted_services(std::move(fs), schedule);
    services.now_ms = &sweep_clock_ms;
    const protocol::MergeRequest request = sweep_request(root, op);
    return following_lock_ways(request,
                               commands::merge::handle_merge_with_events(services, root, request, sweep_operation_id));
}

// The same in fresh services of the checking process, with nothing counted (an abort preserving the
// user's work where `preserve` says so). Its flushes are skipped as the sweep's are (see
// `FaultFileSystem::skip_flushes`): no machine stops here.
inline model::Result<protocol::MergeResponse> merge_fresh(const fs::path& root, protocol::MergeOp op,
                                                          const std::string& operation_id = sweep_operation_id,
                                                          bool preserve = false) {
    git::OperationServices services = native_services();
    auto file_system = FaultFileSystem::create();
    file_system->skip_flushes(true);
    services.file_system = std::move(file_system);
    services.now_ms = &sweep_clock_ms;
    protocol::MergeRequest request = sweep_request(root, op);
    if (preserve) request.preserve = true;
    return following_lock_ways(request, commands::merge::handle_merge_with_events(services, root, request, operation_id));
}

// The calls of a run that belong to the catalog's bootstrap of the merge-start parents: from the
// first call on its bootstrap scratch to the last on its bootstrap intents (positions from 1);
// nothing when the run made no bootstrap (the warning road, or a catalog already in place).
struct CallRange {
    std::size_t first = 0;
    std::size_t last = 0;
    [[nodiscard]] bool contains(std::size_t k) const { return first <= k && k <= last; }
};
inline std::optional<CallRange> catalog_bootstrap_calls(const std::vector<std::string>& calls) {
    std::optional<CallRange> range;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const bool catalog = calls[i].find("catalog-bootstrap") != std::string::npos ||
                             calls[i].find("bootstrap-intent") != std::string::npos;
        if (!catalog) continue;
        if (!range) range = CallRange{i + 1, i + 1};
        range->last = i + 1;
    }
    return range;
}

// The visit of a sweep of a whole merge command. At every call (`QVT_SWEEP=every`): every call and
// every torn write, except inside the catalog's bootstrap of the merge-start parents (`bootstrap`):
// the bootstrap's own sweep disturbs each of its two hundred and more calls and checks that the
// bootstrap resumes, so here its calls are disturbed at the first, the last and every fortieth
// (and at each torn write). Sampled (`sampled`, the everyday suite and the sanitizer build), where
// every disturbed point of a whole merge costs a fork of a large process, git children, the re-run,
// the recovery command and the snapshots: the shared sample (`sparse_sample`: the first and the
// last call, the first of each operation, every record write of the journal, every fortieth), and
// torn writes at the first write of each kind of file and over the writes' own sequence at the
// first, the last and every tenth, so that a torn record is still read back at both ends of the
// command and in its middle. The same calls on every run.
inline SweepVisit command_visit(std::optional<CallRange> bootstrap, bool sampled = sweeps_sampled()) {
    return [bootstrap, sampled](FaultKind kind, std::size_t k, std::size_t total) {
        if (sampled) {
            if (sparse_sample(kind, k, total)) return true;
            if (kind != FaultKind::HalfWrite) return false;
            const std::optional<WritePosition> write = write_position(k);
            return write && write->index % 10 == 0;
        }
        if (kind == FaultKind::HalfWrite) return true;
        const auto first_last_fortieth = [](std::size_t n, std::size_t first, std::size_t last) {
            return n == first || n == last || n % 40 == 0;
        };
        return !(bootstrap && bootstrap->contains(k)) || first_last_fortieth(k, bootstrap->first, bootstrap->last);
    };
}

// What a fault point of a merge command sweep costs whatever its k, in units of one mutating call's
// share of the disturbed run (see `balanced_part`): the workspace put back, the fork, the snapshots
// and checks of the left state, and the recovery commands where the state is new.
inline constexpr std::size_t merge_point_fixed_cost = 100;

// The part of a command sweep that `command_visit` visits, the parts cut at equal estimated cost:
// of every call, or of the sample (all in the first part on few cores: `part_at_chosen_depth`).
inline SweepVisit command_part(const SweepPart& part, std::optional<CallRange> bootstrap) {
    const std::optional<SweepPart> split = part_at_chosen_depth(part);
    if (!split) return no_call;
    return balanced_part(*split, command_visit(bootstrap), merge_point_fixed_cost);
}

// The same for a case of `faults`: at the system calls, their own visit (`system_call_visit`) in
// the part.
inline SweepVisit command_part(const SweepPart& part, std::optional<CallRange> bootstrap, const SweepFaults& faults) {
    if (faults.system_calls) return sampled_part(part, system_call_visit_in_view);
    return command_part(part, bootstrap);
}

// The open records in `.qvt/merge`: the regular files named "<id>.yaml".
inline std::vector<std::string> open_record_names(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / ".qvt" / "merge", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".yaml")) {
            names.push_back(name);
        }
    }
    return names;
}

// The open record read by the production store and passed through every validation pass.
inline void expect_valid_open_record(const fs::path& root, const std::string& merge_id) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, merge_id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto valid = merge_record::v1::validate_v1_record(loaded->record);
    EXPECT_TRUE(valid) << valid.error().display();
}

// What a merge record says of its progress, without what may legitimately differ between two runs
// that reach the same state (a conflict observed by a later process keeps no snapshot of its files).
struct RecordProgress {
    merge_record::v1::OperationState state = merge_record::v1::OperationState::Executing;
    std::map<std::string, std::tuple<merge_record::v1::ParticipantState, std::optional<std::string>, bool>> rows;
    friend bool operator==(const RecordProgress&, const RecordProgress&) = default;
};

inline std::optional<RecordProgress> open_progress(const fs::path& root) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, sweep_merge_id);
    if (!loaded) return std::nullopt;
    RecordProgress progress{loaded->record.state, {}};
    for (const auto& [id, row] : loaded->record.participants) {
        progress.rows[id] = {row.state, row.resulting_commit, row.pending_action.has_value()};
    }
    return progress;
}

// The user's resolution of the template's conflicting member, made with `git`.
inline void resolve_conflict(const fs::path& root) {
    write_file(root / "libs/tm/README.md", "resolved\n");
    MergeWorkspace::git(root / "libs/tm", {"add", "README.md"});
}

// A continue that went as far as this build goes: it answers, or it reaches the merge's
// finalization, which this build refuses as unsupported.
inline bool continue_went_through(const model::Result<protocol::MergeResponse>& answer) {
    return answer.has_value() || answer.error().code() == model::ErrorCode::UnsupportedOperation;
}

// What the user does next: stage a resolution of the conflicting member and continue, in a
// fresh process.
inline void resolve_and_continue(const fs::path& root) {
    resolve_conflict(root);
    auto continued = merge_fresh(root, protocol::MergeOp::Continue);
    EXPECT_TRUE(continue_went_through(continued)) << continued.error().display();
}

// The refusal of a continue whose conflicting member waits for the user: the merge is where the
// user must act, as an answer awaiting resolution says.
inline bool asks_for_resolution(const model::ModelError& error) {
    return error.code() == model::ErrorCode::MergeValidationFailed &&
           error.message().find("conflict resolution is not ready") != std::string::npos;
}

// The conflicting member's branch as the resolution commit makes it: its tree, parents and
// message. The commit carries the time it was made, so two runs' commits differ in their ids only.
inline std::string resolution_shape(const fs::path& root) {
    return MergeWorkspace::git(root / "libs/tm", {"show", "-s", "--format=%T %P %B", "main"});
}

// Where a merge stands once the user's resolution went through continue: the workspace, the
// record's progress and the resolution commit's shape.
struct ResolvedEnd {
    WorkspaceSnapshot workspace;
    RecordProgress progress;
    std::string resolution;
    std::string root_shape;  // the root's last commit: its parents and message (its tree holds the run's ids)

    [[nodiscard]] static ResolvedEnd of(const fs::path& root) {
        return {WorkspaceSnapshot::of(root), open_progress(root).value_or(RecordProgress{}), resolution_shape(root),
                MergeWorkspace::git(root, {"show", "-s", "--format=%P %B", "main"})};
    }
};

// The identifiers a completed merge makes that differ from run to run: the resolution commit's
// id (it carries the time it was made) and the merge marker's generated id, read from `state`.
inline std::map<std::string, std::string> run_identifiers(const WorkspaceSnapshot& state) {
    std::map<std::string, std::string> ids;
    const auto tm = state.repositories.find("libs/tm");
    if (tm != state.repositories.end() && tm->second.refs.contains("refs/heads/main")) {
        ids["tm"] = tm->second.refs.at("refs/heads/main");
    }
    const auto root = state.repositories.find(".");
    if (root != state.repositories.end()) {
        for (const auto& [path, entry] : root->second.worktree) {
            if (path.starts_with("qvt.conf/markers/") && path.ends_with(".yaml")) {
                ids["marker"] = path.substr(17, path.size() - 17 - 5);
            }
        }
    }
    return ids;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// `state` with the run's identifiers of `from` written as those of `to`, and with what is derived
// from their bytes left out: the root's commit id, the blob ids of its index and the checksums of
// its conf-integrity file. What those derive from is compared, and the root commit by its shape.
inline WorkspaceSnapshot with_identifiers_of(WorkspaceSnapshot state, const std::map<std::string, std::string>& from,
                                             const std::map<std::string, std::string>& to) {
    const auto rewrite = [&](std::string text) {
        for (const auto& [name, value] : from) {
            if (to.contains(name)) text = replace_all(std::move(text), value, to.at(name));
        }
        return text;
    };
    for (auto& [path, repository] : state.repositories) {
        std::map<std::string, std::string> refs;
        for (const auto& [name, value] : repository.refs) refs[name] = path == "." ? "(root)" : rewrite(value);
        repository.refs = std::move(refs);
        if (path == ".") {
            for (std::string& line : repository.index) {
                line = rewrite(line.substr(0, line.find(' ')) + line.substr(line.find('\t')));
            }
        }
        std::map<std::string, std::string> worktree;
        for (const auto& [name, value] : repository.worktree) {
            worktree[rewrite(name)] = name == "qvt.conf/markers/conf-integrity.yml" ? "(checksums)" : rewrite(value);
        }
        repository.worktree = std::move(worktree);
    }
    return state;
}

// A swept scenario's test name: its road, its kind of fault and its part of the fault points.
using SweepCase = std::tuple<Road, SweepFaults, SweepPart>;

inline std::string sweep_case_name(const ::testing::TestParamInfo<SweepCase>& info) {
    const auto& [road, faults, part] = info.param;
    return road_name(road) + "_" + faults.name() + "_" + part_name(part);
}

// A command sweep's stops on `road` (an I/O error, a crash before the call, a crash after it),
// in `parts` parts that run side by side where the sweep is long.
inline auto stops_on(Road road, std::size_t parts) {
    return ::testing::Combine(::testing::Values(road),
                              ::testing::Values(SweepFaults{FaultKind::IoError}, SweepFaults{FaultKind::Crash},
                                                SweepFaults{FaultKind::CrashAfter}),
                              ::testing::ValuesIn(sweep_parts(parts)));
}

// A command sweep's torn writes on both roads: a torn write can happen only at the few writes, so
// its sweep stays whole.
inline auto torn_writes_on_both_roads() {
    return ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                              ::testing::Values(SweepFaults{FaultKind::HalfWrite}), ::testing::ValuesIn(sweep_parts(1)));
}

// A command sweep at the system calls on both roads, in `parts` parts (the sample, a few points,
// in the first part on few cores: `part_at_chosen_depth`).
inline auto system_calls_on_both_roads(std::size_t parts) {
    return ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                              ::testing::Values(SweepFaults{FaultKind::Crash, true}), ::testing::ValuesIn(sweep_parts(parts)));
}

// Whether `name` (relative to the root's worktree) is the temporary sibling of a root file that a
// publication write of the stopped process `pid` was staging,
// "qvt.conf/<file>.<pid>.<start>.<sequence>.tmp" (its start time beside its id). The durable write
// removes its temporary only when it fails in the writing process; no reader takes one for the file
// it stands beside, so a stopped writer's temporary is the one leftover a crash during publication
// may leave in the root.
inline bool stopped_publication_temporary(const std::string& name, pid_t pid) {
    if (!name.starts_with("qvt.conf/") || !name.ends_with(".tmp")) return false;
    std::string stem = name.substr(0, name.size() - 4);
    // The sequence, then the start time: each a dot and digits.
    for (int number = 0; number < 2; ++number) {
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string::npos || dot + 1 == stem.size() ||
            stem.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
            return false;
        }
        stem.resize(dot);
    }
    return stem.ends_with("." + std::to_string(pid));
}

// `state` without the temporary of the publication write that the stopped process of `point` was
// staging (see `stopped_publication_temporary`); unchanged after an error or without a point.
inline WorkspaceSnapshot without_stopped_temporaries(WorkspaceSnapshot state, const FaultPoint* point) {
    if (point != nullptr && point->kind != FaultKind::IoError) {
        const auto repository = state.repositories.find(".");
        if (repository != state.repositories.end()) {
            std::erase_if(repository->second.worktree,
                          [&](const auto& entry) { return stopped_publication_temporary(entry.first, point->pid); });
        }
    }
    return state;
}

// `root` stands where `expected` does: the same workspace but for the run's own identifiers (see
// `with_identifiers_of`), the resolution commit and the root's last commit compared by their
// shape, and the record at the same state with every row at the same state. After a stopped
// process (`point`), the temporary of the publication write it was staging is left aside.
inline void expect_resolved_end(const fs::path& root, const ResolvedEnd& expected,
                                const FaultPoint* point = nullptr) {
    ResolvedEnd now = ResolvedEnd::of(root);
    now.workspace = without_stopped_temporaries(std::move(now.workspace), point);
    const auto now_ids = run_identifiers(now.workspace);
    const auto expected_ids = run_identifiers(expected.workspace);
    const WorkspaceSnapshot seen = with_identifiers_of(now.workspace, now_ids, expected_ids);
    const WorkspaceSnapshot wanted = with_identifiers_of(expected.workspace, expected_ids, expected_ids);
    EXPECT_EQ(seen, wanted) << describe_differences(wanted, seen);
    EXPECT_EQ(now.resolution, expected.resolution);
    EXPECT_EQ(replace_all(now.root_shape, now_ids.contains("marker") ? now_ids.at("marker") : "",
                          expected_ids.contains("marker") ? expected_ids.at("marker") : ""),
              expected.root_shape);
    EXPECT_EQ(now.progress.state, expected.progress.state);
    ASSERT_EQ(now.progress.rows.size(), expected.progress.rows.size());
    for (const auto& [id, row] : expected.progress.rows) {
        ASSERT_TRUE(now.progress.rows.contains(id)) << id;
        EXPECT_EQ(std::get<0>(now.progress.rows.at(id)), std::get<0>(row)) << id;
        EXPECT_EQ(std::get<2>(now.progress.rows.at(id)), std::get<2>(row)) << id;
    }
}

// The files the engine keeps for merges, `.qvt/merge` and below, by name: what a recovered run
// must leave is what the undisturbed run leaves, no scratch or half-moved copy beside it.
inline std::vector<std::string> merge_file_names(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : files_under(root / ".qvt" / "merge")) names.push_back(name);
    return names;
}

// `.qvt/merge` holds what the undisturbed run left and nothing else: no temporary of a rewrite a
// stopped process was writing either, since the next rewrite beside it takes that away.
inline void expect_merge_files(const fs::path& root, const std::vector<std::string>& expected,
                               const FaultPoint& point) {
    EXPECT_EQ(merge_file_names(root), expected) << "after " << point.call();
}

// The refusal of an abort by a build that cannot yet take back a member whose journalled action
// was under way when the process stopped: it writes nothing.
inline bool refuses_action_in_flight(const model::ModelError& error) {
    return error.code() == model::ErrorCode::UnsupportedOperation &&
           error.message().find("participant action is in flight") != std::string::npos;
}

// The merge's archived record: present, readable by the archive reader, and ended as `outcome`.
inline void expect_archived(const fs::path& root, merge_record::archive::ArchivedOutcome outcome) {
    const fs::path archived = root / ".qvt" / "merge" / "done" / (std::string(sweep_merge_id) + ".yaml");
    ASSERT_TRUE(fs::is_regular_file(archived)) << archived;
    const std::string bytes = read_file(archived);
    auto checked = merge_record::archive::check_archived(bytes, sweep_merge_id);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->projection.outcome, outcome);
}

inline void expect_archived_aborted(const fs::path& root) {
    expect_archived(root, merge_record::archive::ArchivedOutcome::Aborted);
}

// Whether the merge's record lies archived, ended as `outcome`.
inline bool archived_as(const fs::path& root, merge_record::archive::ArchivedOutcome outcome) {
    const fs::path archived = root / ".qvt" / "merge" / "done" / (std::string(sweep_merge_id) + ".yaml");
    if (!fs::is_regular_file(archived)) return false;
    auto checked = merge_record::archive::check_archived(read_file(archived), sweep_merge_id);
    return checked && checked->projection.outcome == outcome;
}

// Whether the recovery of a fault followed a way a refusal named (`following_lock_ways`) that took
// the merge back: the abort it named archived the record as aborted. The workspace must then be
// exactly as `before` the start, but for the temporary of a write the stopped process was making.
inline bool way_took_the_merge_back(const fs::path& root, const WorkspaceSnapshot& before, const FaultPoint& point) {
    if (ways_followed() == 0 || !archived_as(root, merge_record::archive::ArchivedOutcome::Aborted)) return false;
    const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root), &point);
    EXPECT_EQ(now, before) << describe_differences(before, now) << "\nafter the way the refusal named";
    EXPECT_TRUE(open_record_names(root).empty());
    return true;
}

// The template's merge started in fresh services and stopped where the user must resolve the
// conflicting member, its other members integrated.
inline void start_to_conflict(const fs::path& root) {
    auto started = merge_fresh(root, protocol::MergeOp::Start);
    ASSERT_TRUE(started) << started.error().display();
    const std::optional<RecordProgress> progress = open_progress(root);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->state, merge_record::v1::OperationState::AwaitingResolution);
}

// What a fault left: at most one open record, and that one whole and valid, answered by status.
// Returns whether a record is open.
inline bool expect_at_most_one_valid_open_record(const fs::path& root) {
    const std::vector<std::string> records = open_record_names(root);
    EXPECT_LE(records.size(), 1u);
    auto status = merge_fresh(root, protocol::MergeOp::Status);
    EXPECT_TRUE(status) << status.error().display();
    if (records.empty()) {
        if (status) {
            EXPECT_FALSE(status->open);
        }
        return false;
    }
    EXPECT_EQ(records.front(), std::string(sweep_merge_id) + ".yaml");
    expect_valid_open_record(root, sweep_merge_id);
    if (status) {
        EXPECT_TRUE(status->open);
        EXPECT_EQ(status->merge_id, sweep_merge_id);
    }
    return true;
}

// What a fault in an abort left: at most one open record, whole and valid; or none, and then the
// abort was whole: the workspace as `before` the start and the record archived as aborted.
// Returns whether a record is open.
inline bool expect_abort_fault_state(const fs::path& root, const WorkspaceSnapshot& before) {
    if (expect_at_most_one_valid_open_record(root)) return true;
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, before) << describe_differences(before, now);
    expect_archived_aborted(root);
    return false;
}

// Position (from 1) of the first mutating call of `operation` on the repository at `repository`.
inline std::size_t call_position(const std::vector<std::string>& calls, std::string_view operation,
                                 const fs::path& repository) {
    const std::string prefix = "git." + std::string(operation) + " ";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].starts_with(prefix) && calls[i].ends_with(repository.string())) return i + 1;
    }
    return 0;
}

// `op` run in a child process that ends right before its call of `operation` on `repository`:
// once counted on a workspace brought to its state by `prepare`, then disturbed on a fresh one.
inline void stop_before(const std::function<void()>& prepare, const fs::path& root, protocol::MergeOp op,
                        std::string_view operation, const fs::path& repository) {
    prepare();
    auto counting = FaultFileSystem::create();
    (void)merge_over(counting, *counting, root, op);
    const std::size_t k = call_position(counting->mutations(), operation, repository);
    ASSERT_GT(k, 0u) << "no " << operation << " on " << repository;
    prepare();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto faults = FaultFileSystem::create();
        faults->crash_at_mutation(k);
        (void)merge_over(faults, *faults, root, op);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == FaultFileSystem::crash_exit_status) << status;
}

}  // namespace qvt::test::merge_sweep
