// Single points of the merge's sweeps of system calls, each where a stop or a refused write inside
// libgit2 left a state the next command did not take back or finish: the command run with the
// injector disturbing one of its own system calls (named by what it acts on), then the user's next
// command in a fresh process, following the way its answer names as written, must reach exactly the
// end the row says, every file of the user's as it was and no second stash.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "merge_sweep_support.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;
using Diverged = MergeWorkspace::Diverged;

// A merge stopped in its conflict, the resolution staged or not yet; or a start stopped as it
// wrote the conflicted text over our side of the file, the conflict's index and MERGE_HEAD written.
enum class Start { Template, StoppedInConflict, ResolvedInConflict, StoppedInConflictText };
// The next command refused, `Refused`, changes nothing that the disturbed one left.
enum class End { Before, AwaitingResolution, Completed, Refused };

struct PointCase {
    std::string name;
    Diverged diverged;
    Start from;  // the state the disturbed command starts from
    MergeOp command;
    // The disturbed call as the injector logs it, "{root}" standing for the workspace's root, as a
    // shell pattern: '*' and '[...]' stand for what changes from run to run (a temporary's name,
    // which holds the process id). The first call that matches.
    std::string call;
    FaultKind kind;
    MergeOp next;  // the user's next command
    End end;
    // A write the command need not make at all: where it makes none, nothing can be refused there.
    bool may_be_unmade = false;
    // What the disturbed command's refusal says, where it must refuse.
    std::string refusal = {};
};

// The conflicted text written to a file of its own in the writer's directory in the Git
// directory, which then takes the file's name; the writer's record of what it keeps is named
// "<pid>.<start>-r<n>" there, the text's file "<pid>.<start>-<n>".
constexpr const char* conflicted_text_file = "{root}/libs/tm/.git/qvt-replace/[0-9]*-[0-9]*";

std::vector<PointCase> point_cases() {
    return {
        // libgit2's merge removes a conflicted file before it writes the file with its markers.
        {"ConflictedFileBegunThenAbort", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "open {root}/libs/tm/README.md create", FaultKind::Crash, MergeOp::Abort, End::Before, false},
        {"ConflictedFileBegunThenContinue", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "open {root}/libs/tm/README.md create", FaultKind::Crash, MergeOp::Continue, End::AwaitingResolution, false},
        // A fast-forward's checkout made a file new to the member and had written none of its bytes.
        {"FastForwardFileBegunThenContinue", Diverged::Clean, Start::Template, MergeOp::Start,
         "write {root}/libs/ff/new.txt", FaultKind::Crash, MergeOp::Continue, End::Completed, false},
        {"FastForwardFileBegunThenAbort", Diverged::Clean, Start::Template, MergeOp::Start,
         "write {root}/libs/ff/new.txt", FaultKind::Crash, MergeOp::Abort, End::Before, false},
        // The conflicting merge's MERGE_HEAD rewritten after libgit2 wrote it: never emptied.
        {"MergeHeadRewriteRefused", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "write {root}/libs/tm/.git/MERGE_HEAD", FaultKind::IoError, MergeOp::Continue, End::AwaitingResolution, true},
        {"MergeHeadRewriteStopped", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "write {root}/libs/tm/.git/MERGE_HEAD", FaultKind::Crash, MergeOp::Abort, End::Before, true},
        // An abort stopped with the index of the conflicted member written to its lock file.
        // The conflicted file's text with its markers, stopped before it took the file's name: the
        // conflict's index and MERGE_HEAD are written, the file holds our side.
        {"ConflictedTextUnwrittenThenContinue", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "fchmod {root}/libs/tm/.git/qvt-replace/*", FaultKind::Crash, MergeOp::Continue, End::AwaitingResolution,
         false},
        {"ConflictedTextUnwrittenThenAbort", Diverged::Conflicting, Start::Template, MergeOp::Start,
         "fchmod {root}/libs/tm/.git/qvt-replace/*", FaultKind::Crash, MergeOp::Abort, End::Before, false},
        // The resolution committed, git's merge state not yet cleared: a plain abort refuses, keeping
        // the commit and the state as they are.
        {"ResolutionCommittedMergeHeadLeftThenAbort", Diverged::Conflicting, Start::ResolvedInConflict,
         MergeOp::Continue, "unlink {root}/libs/tm/.git/MERGE_HEAD", FaultKind::Crash, MergeOp::Abort, End::Refused,
         false},
        {"ResolutionCommittedMergeHeadRefusedThenAbort", Diverged::Conflicting, Start::ResolvedInConflict,
         MergeOp::Continue, "unlink {root}/libs/tm/.git/MERGE_HEAD", FaultKind::IoError, MergeOp::Abort,
         End::Refused, false},
        // A file against a folder: libgit2's merge records our file at the path, git's beside it
        // (`x~HEAD`). Stopped right after libgit2's merge wrote its index, before it was laid out as
        // git's.
        {"LibgitLayoutLeftThenContinue", Diverged::FileAndDirectory, Start::Template, MergeOp::Start,
         "rename {root}/libs/tm/.git/index.lock {root}/libs/tm/.git/index", FaultKind::CrashAfter, MergeOp::Continue,
         End::AwaitingResolution, false},
        {"LibgitLayoutLeftThenAbort", Diverged::FileAndDirectory, Start::Template, MergeOp::Start,
         "rename {root}/libs/tm/.git/index.lock {root}/libs/tm/.git/index", FaultKind::CrashAfter, MergeOp::Abort,
         End::Before, false},
        {"RollbackIndexLockLeftThenAbort", Diverged::Conflicting, Start::StoppedInConflict, MergeOp::Abort,
         "rename {root}/libs/tm/.git/index.lock {root}/libs/tm/.git/index", FaultKind::Crash, MergeOp::Abort,
         End::Before, false},
        // Our file against their link: the abort replaced the link with HEAD's file, checked HEAD out
        // and wrote the member's first index, then stopped. The path is never taken for a deletion
        // the user staged.
        {"LinkReplacedIndexWrittenThenAbort", Diverged::FileAgainstLink, Start::StoppedInConflict, MergeOp::Abort,
         "rename {root}/libs/tm/.git/index.lock {root}/libs/tm/.git/index", FaultKind::CrashAfter, MergeOp::Abort,
         End::Before, false},
        // The next command writes the conflicted text the stopped start did not, and the disk refuses
        // that write: the command after it still finds the text to write, never our side taken
        // for the user's.
        {"ConflictedTextRewriteOnFullDiskThenContinue", Diverged::Conflicting, Start::StoppedInConflictText,
         MergeOp::Continue, std::string("write ") + conflicted_text_file, FaultKind::NoSpace, MergeOp::Continue,
         End::AwaitingResolution, false, "'README.md' could not be written: No space left on device"},
        {"ConflictedTextRewriteOnReadOnlyDiskThenAbort", Diverged::Conflicting, Start::StoppedInConflictText,
         MergeOp::Continue, std::string("open ") + conflicted_text_file + " create", FaultKind::ReadOnly,
         MergeOp::Abort, End::Before, false, "'README.md' could not be written: Read-only file system"},
    };
}

void PrintTo(const PointCase& c, std::ostream* out) { *out << c.name; }

// The point of `kind` at the first system call of `run` that matches `pattern` ("{root}" standing
// for `root`), the calls of its undisturbed run kept; `k` is 0 where none matches. `run` is made
// once, undisturbed.
FaultPoint point_at(const fs::path& root, std::string pattern, FaultKind kind, const std::function<bool()>& run) {
    FaultPoint point;
    point.system_call = true;
    point.kind = kind;
    const std::optional<std::vector<std::string>> calls = system_calls_of(run);
    EXPECT_TRUE(calls);
    if (!calls) return point;
    for (std::size_t at = pattern.find("{root}"); at != std::string::npos; at = pattern.find("{root}")) {
        pattern.replace(at, 6, root.string());
    }
    point.undisturbed = *calls;
    point.total = calls->size();
    for (std::size_t k = 1; k <= calls->size() && point.k == 0; ++k) {
        if (::fnmatch(pattern.c_str(), (*calls)[k - 1].c_str(), 0) == 0) point.k = k;
    }
    return point;
}

class MergeSystemCallPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(MergeSystemCallPoint, TheNextCommandFollowingItsWayReachesExactlyTheEnd) {
    const PointCase& c = GetParam();
    if (system_calls_run_elsewhere(SweepFaults{c.kind, true})) return;
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    ground.workspace.emplace(root, c.diverged);
    ASSERT_NO_FATAL_FAILURE(ground.workspace->restore());
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);

    // Where the undisturbed command ends, once the disturbed one's next command has done.
    if (c.from == Start::StoppedInConflict || c.from == Start::ResolvedInConflict) start_to_conflict(root);
    if (c.from == Start::ResolvedInConflict) resolve_conflict(root);
    if (c.from == Start::StoppedInConflictText) {
        const auto start = [&] { return merge_fresh(root, MergeOp::Start).has_value(); };
        ASSERT_NO_FATAL_FAILURE(ground.volume.save_state("template"));
        FaultPoint stop = point_at(root, std::string("fchmod ") + conflicted_text_file, FaultKind::Crash, start);
        ASSERT_GT(stop.k, 0u) << "the start writes no conflicted text";
        ground.volume.restore_state("template");
        ASSERT_TRUE(disturb_system_call(start, stop));
    }
    ASSERT_NO_FATAL_FAILURE(ground.volume.save_state("entry"));
    {
        const auto undisturbed = merge_fresh(root, c.command);
        ASSERT_TRUE(undisturbed || c.command == MergeOp::Start || asks_for_resolution(undisturbed.error()))
            << undisturbed.error().display();
    }
    if (c.end == End::AwaitingResolution) {
        ASSERT_FALSE(open_record_names(root).empty());
    }
    const WorkspaceSnapshot awaiting = WorkspaceSnapshot::of(root);
    std::optional<ResolvedEnd> completed;
    if (c.end == End::Completed) completed = ResolvedEnd::of(root);

    // Whether the command answered as it does undisturbed: a continue of a merge whose conflict
    // waits for the user refuses so.
    std::string refused;
    const auto command = [&] {
        auto answer = merge_fresh(root, c.command);
        if (!answer) refused = answer.error().display();
        return answer.has_value() || asks_for_resolution(answer.error());
    };
    ground.volume.restore_state("entry");
    FaultPoint point = point_at(root, c.call, c.kind, command);
    if (point.k == 0 && c.may_be_unmade) {
        std::printf("the command makes no call %s: nothing to disturb\n", c.call.c_str());
        return;
    }
    ASSERT_GT(point.k, 0u) << "the command makes no call " << c.call;
    SCOPED_TRACE(describe(point));

    ground.volume.restore_state("entry");
    refused.clear();
    ASSERT_TRUE(disturb_system_call(command, point));
    if (!c.refusal.empty()) {
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    }
    const WorkspaceSnapshot stopped = without_stopped_temporaries(WorkspaceSnapshot::of(root), &point);
    const SweepRecovery recovery;
    const auto answer = merge_fresh(root, c.next);
    // Whatever a stopped or refused writer left is settled by the next command, and gone.
    const fs::path kept = root / "libs/tm/.git/qvt-replace";
    EXPECT_TRUE(!fs::exists(kept) || fs::is_empty(kept)) << kept << " holds what a writer left";
    switch (c.end) {
        case End::Before: {
            const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root), &point);
            EXPECT_EQ(now, before) << describe_differences(before, now);
            EXPECT_TRUE(open_record_names(root).empty());
            expect_archived_aborted(root);
            break;
        }
        case End::AwaitingResolution: {
            const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
            EXPECT_EQ(now, awaiting) << describe_differences(awaiting, now);
            break;
        }
        case End::Completed:
            expect_resolved_end(root, *completed, &point);
            EXPECT_TRUE(archived_as(root, merge_record::archive::ArchivedOutcome::Completed));
            break;
        case End::Refused: {
            EXPECT_FALSE(answer.has_value());
            const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root), &point);
            EXPECT_EQ(now, stopped) << describe_differences(stopped, now);
            break;
        }
    }
}

// A process stopped while it replaced MERGE_HEAD whole left the copy it was writing beside it; the
// next merge command takes it away, and nothing else of the Git directory's.
TEST(MergeStoppedTemporary, TheNextMergeCommandTakesAwayTheMergeHeadCopyAStoppedProcessLeft) {
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    ground.workspace.emplace(root, Diverged::Conflicting);
    ASSERT_NO_FATAL_FAILURE(ground.workspace->restore());
    start_to_conflict(root);
    const fs::path git_dir = root / "libs/tm/.git";
    const fs::path stopped = git_dir / "MERGE_HEAD.qvt-4194303.tmp";
    const fs::path users = git_dir / "MERGE_HEAD.qvt-notes.tmp";
    write_file(stopped, "7d87a6");
    write_file(users, "the user's own\n");
    auto aborted = merge_fresh(root, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_FALSE(fs::exists(stopped));
    EXPECT_EQ(read_file(users), "the user's own\n");
}

INSTANTIATE_TEST_SUITE_P(Points, MergeSystemCallPoint, ::testing::ValuesIn(point_cases()),
                         [](const ::testing::TestParamInfo<PointCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace qvt::test::merge_sweep
