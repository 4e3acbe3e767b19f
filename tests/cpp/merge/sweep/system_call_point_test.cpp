// Single points of the merge's sweeps of system calls, each where a stop or a refused write inside
// libgit2 left a state the next command did not take back or finish: the command run with the
// injector disturbing one of its own system calls (named by what it acts on), then the user's next
// command in a fresh process, following the way its answer names as written, must reach exactly the
// end the row says, every file of the user's as it was and no second stash.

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

// A merge stopped in its conflict, the resolution staged or not yet.
enum class Start { Template, StoppedInConflict, ResolvedInConflict };
// The next command refused, `Refused`, changes nothing that the disturbed one left.
enum class End { Before, AwaitingResolution, Completed, Refused };

struct PointCase {
    std::string name;
    Diverged diverged;
    Start from;  // the state the disturbed command starts from
    MergeOp command;
    // The disturbed call as the injector logs it, "{root}" standing for the workspace's root; a
    // trailing '*' stands for the rest of the line (a temporary's name, which holds the process id).
    std::string call;
    FaultKind kind;
    MergeOp next;  // the user's next command
    End end;
    // A write the command need not make at all: where it makes none, nothing can be refused there.
    bool may_be_unmade = false;
};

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
    };
}

void PrintTo(const PointCase& c, std::ostream* out) { *out << c.name; }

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
    if (c.from != Start::Template) start_to_conflict(root);
    if (c.from == Start::ResolvedInConflict) resolve_conflict(root);
    ASSERT_NO_FATAL_FAILURE(ground.volume.save_state("entry"));
    ASSERT_TRUE(merge_fresh(root, c.command) || c.command == MergeOp::Start);
    if (c.end == End::AwaitingResolution) {
        ASSERT_FALSE(open_record_names(root).empty());
    }
    const WorkspaceSnapshot awaiting = WorkspaceSnapshot::of(root);
    std::optional<ResolvedEnd> completed;
    if (c.end == End::Completed) completed = ResolvedEnd::of(root);

    ground.volume.restore_state("entry");
    const std::optional<std::vector<std::string>> calls =
        system_calls_of([&] { return merge_fresh(root, c.command).has_value(); });
    ASSERT_TRUE(calls);
    std::string wanted = c.call;
    for (std::size_t at = wanted.find("{root}"); at != std::string::npos; at = wanted.find("{root}")) {
        wanted.replace(at, 6, root.string());
    }
    FaultPoint point;
    point.system_call = true;
    point.kind = c.kind;
    point.undisturbed = *calls;
    point.total = calls->size();
    const bool prefix = wanted.ends_with('*');
    if (prefix) wanted.pop_back();
    for (std::size_t k = 1; k <= calls->size() && point.k == 0; ++k) {
        const std::string& call = (*calls)[k - 1];
        if (prefix ? call.starts_with(wanted) : call == wanted) point.k = k;
    }
    if (point.k == 0 && c.may_be_unmade) {
        std::printf("the command makes no call %s: nothing to disturb\n", wanted.c_str());
        return;
    }
    ASSERT_GT(point.k, 0u) << "the command makes no call " << wanted;
    SCOPED_TRACE(describe(point));

    ground.volume.restore_state("entry");
    ASSERT_TRUE(disturb_system_call([&] { return merge_fresh(root, c.command).has_value(); }, point));
    const WorkspaceSnapshot stopped = without_stopped_temporaries(WorkspaceSnapshot::of(root), &point);
    const SweepRecovery recovery;
    const auto answer = merge_fresh(root, c.next);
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
