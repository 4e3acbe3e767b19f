// The status command over a hand-built workspace of real repositories, with `git` as the oracle.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "git/git2_repository.hpp"
#include "commands/status/status.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "porcelain_counts.hpp"

namespace qvt::commands::status {
namespace {

using protocol::LockDifferenceReason;
using protocol::LockState;
using protocol::MemberStatus;
using R = LockDifferenceReason;
using test::HandWorkspace;

// Fixture for running the command in-process against workspaces that the tests build on disk. A
// test arranges real repositories, calls run(), and compares the typed response with what the git
// executable says about the same directories. gtest constructs a new fixture object per test, so
// no backend is shared between tests.
class StatusCommand : public ::testing::Test {
protected:
    // gtest calls this once, before the first fixture object of the suite exists, so the libgit2
    // configuration is isolated before backend_ is created or opens a repository.
    static void SetUpTestSuite() { test::isolate_libgit2_configuration(); }

    // Starts the command in the member path "a" below the root, so the workspace has to be found
    // from a subdirectory. Tests that need another start directory or other request fields call
    // handle_status directly.
    model::Result<protocol::StatusResponse> run(const HandWorkspace& ws, std::optional<protocol::StatusMode> mode,
                                                std::vector<std::string> targets = {}) {
        protocol::StatusRequest request;
        request.meta.request_id = "req1";
        request.meta.schema_version = "1";
        // An empty list leaves the selection unset instead of sending an empty one. Without
        // targets the command answers for the declared members, which the six-row test below
        // relies on.
        if (!targets.empty()) {
            request.meta.selection = protocol::Selection{};
            request.meta.selection->targets = std::move(targets);
        }
        request.mode = mode;
        // The request carries no operation id, so the last argument is what comes back as
        // meta.operation_id.
        return handle_status(backend_.operation_services(&operation::wall_clock_ms), ws.root() / "a", request, "op_fallback");
    }

    git::Git2Repository backend_ = git::Git2Repository::create();
};

using test_support::porcelain;
using test_support::PorcelainCounts;

// The two fields are independent: an unborn branch has a name but no commit, a detached HEAD has a
// commit but no name.
struct GitHead {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
};

// Asks git for the two halves of HEAD separately. A non-zero exit leaves the field empty and does
// not fail the test, because symbolic-ref fails on a detached HEAD and rev-parse --verify fails on
// an unborn branch, both states under test here.
GitHead git_head(const std::filesystem::path& dir) {
    GitHead head;
    if (auto branch = test::run_git_command({"-C", dir.string(), "symbolic-ref", "-q", "--short", "HEAD"});
        branch.exit_code == 0) {
        // Cuts the trailing newline, which would otherwise break the comparison with the names in
        // the response. With no newline, find returns npos and the whole output is kept.
        head.branch = branch.output.substr(0, branch.output.find('\n'));
    }
    if (auto commit = test::run_git_command({"-C", dir.string(), "rev-parse", "-q", "--verify", "HEAD"});
        commit.exit_code == 0) {
        head.commit = commit.output.substr(0, commit.output.find('\n'));
    }
    return head;
}

// The returned reference points into the response, so the response must outlive it. An unknown id
// records a failure and falls back to the first row, which lets the test go on but requires a
// non-empty member list.
const protocol::MemberResponse& row_of(const protocol::StatusResponse& response, const std::string& id) {
    for (const auto& row : response.envelope.members) {
        if (row.member_id == id) {
            return row;
        }
    }
    ADD_FAILURE() << "no row " << id;
    return response.envelope.members.front();
}

// Six members: clean and locked, dirty in every way, on another branch, detached, unborn and
// unlocked, and one whose directory was deleted.
struct SixMembers {
    HandWorkspace ws;
    // The order of the steps matters: repositories are built and committed, then locked, then
    // changed. The lock thus describes the earlier state, and the later edits are exactly the
    // differences the tests expect.
    SixMembers() {
        // The order of this list is the order in which the rows are expected back.
        for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
                 {"mem_a", "a"}, {"mem_dirty", "libs/dirty"}, {"mem_topic", "topic"}, {"mem_det", "det"},
                 {"mem_new", "new"}, {"mem_gone", "gone"}}) {
            ws.declare(id, path);
        }
        // "new" is left out because this helper's repositories can be locked from a commit, while
        // that member must stay without one. It is initialised by hand further down.
        for (const char* path : {"a", "libs/dirty", "topic", "det", "gone"}) {
            ws.make_member_repo(path);
        }
        // These files go into a second commit before locking. Later edits can then modify or
        // rename tracked content, and the locked commit still equals HEAD, so being dirty is the
        // single difference for this member.
        const auto dirty = ws.member_dir("libs/dirty");
        test::write_file(dirty / "tracked.txt", "one\n");
        test::write_file(dirty / "to_move.txt", "move me\n");
        test::write_file(dirty / ".gitignore", "*.log\n");
        HandWorkspace::git(dirty, {"add", "-A"});
        HandWorkspace::git(dirty, {"commit", "-q", "-m", "more"});
        // mem_new is missing here on purpose: with no lock row it has to be reported as unlocked.
        for (const char* id : {"mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_gone"}) {
            ws.lock_from_checkout(id);
        }
        test::write_file(dirty / "tracked.txt", "two\n");                 // unstaged
        test::write_file(dirty / "staged.txt", "s\n");                    // staged new
        HandWorkspace::git(dirty, {"add", "staged.txt"});
        HandWorkspace::git(dirty, {"mv", "to_move.txt", "moved.txt"});  // staged rename
        // The two files sit at different depths under deep/, so a listing that collapsed untracked
        // directories would count one entry where two are expected.
        test::write_file(dirty / "deep/er/one.txt", "u\n");               // untracked, two levels down
        test::write_file(dirty / "deep/two.txt", "u\n");
        // Matches the committed *.log pattern, so it must appear in neither the counts nor the
        // file list.
        test::write_file(dirty / "noise.log", "ignored\n");
        // Removing the file from the index alone makes one path count twice. In total the member
        // has 3 staged changes (staged.txt, the rename, this deletion), 1 unstaged (tracked.txt)
        // and 3 untracked.
        HandWorkspace::git(dirty, {"rm", "-q", "--cached", "README.md"});  // staged deletion, file untracked

        // The new branch stays on the locked commit, so the branch name is all that differs from
        // the lock.
        HandWorkspace::git(ws.member_dir("topic"), {"switch", "-q", "-c", "topic"});
        // Detaching at the same commit changes two recorded facts at once, the branch name and the
        // detached flag, which is why two reasons are expected later.
        HandWorkspace::git(ws.member_dir("det"), {"switch", "-q", "--detach", "HEAD"});
        // Naming the branch explicitly keeps the expected "main" independent of git's default
        // branch setting.
        HandWorkspace::git(ws.root(), {"init", "-q", "-b", "main", ws.member_dir("new").string()});
        // Without these patterns the root repository would list the member directories as its own
        // untracked content. Files under .git are not part of the work tree, so the exclude file
        // adds no change itself.
        test::write_file(ws.root() / ".git/info/exclude", "/a\n/libs/\n/topic\n/det\n/new\n/gone\n");
        ws.write();
        // The directory can go only after lock_from_checkout has read its commit; the lock row is
        // then the last record of that commit.
        std::filesystem::remove_all(ws.member_dir("gone"));
    }
};

// Checks the rows in two passes: first the five existing checkouts against git's own counts and
// HEAD, then the lock verdict of each member against the way SixMembers prepared it.
TEST_F(StatusCommand, MemberRowsAgreeWithGit) {
    SixMembers six;
    auto response = run(six.ws, std::nullopt);
    ASSERT_TRUE(response) << response.error().display();
    // Leaving out the mode yields member rows but no workspace-wide summary.
    EXPECT_FALSE(response->git_status);
    EXPECT_EQ(response->envelope.meta.action, protocol::ActionKind::Status);
    EXPECT_EQ(response->envelope.meta.operation_id, "op_fallback");
    EXPECT_TRUE(response->envelope.errors.empty());
    // One dirty member is enough for this result, and the no-op row of the deleted member does not
    // change it.
    EXPECT_EQ(response->envelope.meta.aggregate_status, protocol::AggregateStatus::Dirty);
    std::vector<std::string> ids;
    for (const auto& row : response->envelope.members) {
        ids.push_back(row.member_id);
    }
    // Declaration order, not alphabetical order: mem_topic comes before mem_det.
    EXPECT_EQ(ids, (std::vector<std::string>{"mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_new", "mem_gone"}));

    // mem_gone is left out because it has no directory in which git could be run.
    for (const char* id : {"mem_a", "mem_dirty", "mem_topic", "mem_det", "mem_new"}) {
        SCOPED_TRACE(id);
        const auto& row = row_of(*response, id);
        const auto dir = six.ws.member_dir(row.member_path);
        ASSERT_EQ(row.status, MemberStatus::Ok);
        ASSERT_TRUE(row.git_status);
        EXPECT_EQ(row.target_kind, model::TargetKind::Member);
        const PorcelainCounts counts = porcelain(dir);
        EXPECT_EQ(row.git_status->staged, counts.staged);
        EXPECT_EQ(row.git_status->unstaged, counts.unstaged);
        EXPECT_EQ(row.git_status->untracked, counts.untracked);
        // The addition binds tighter than the comparison, so this tests the sum: for mem_dirty 3 +
        // 1 + 3 = 7 > 0. Ignored files do not take part.
        EXPECT_EQ(row.git_status->dirty, counts.staged + counts.unstaged + counts.untracked > 0);
        const GitHead head = git_head(dir);
        EXPECT_EQ(row.git_status->branch, head.branch);
        EXPECT_EQ(row.git_status->commit, head.commit);
        // An unborn branch still has a symbolic HEAD, so mem_new counts as attached although it
        // has no commit.
        EXPECT_EQ(row.git_status->detached, !head.branch.has_value());
    }
    const auto& dirty = row_of(*response, "mem_dirty");
    EXPECT_EQ(dirty.git_status->untracked, 3);  // README.md and both files under deep/, listed one by one
    EXPECT_EQ(dirty.lock_state, LockState::Differs);
    EXPECT_EQ(dirty.lock_differences, std::vector<R>{R::Dirty});

    const auto& clean = row_of(*response, "mem_a");
    EXPECT_EQ(clean.lock_state, LockState::Matches);
    // When everything matches, the list is absent and not merely empty.
    EXPECT_FALSE(clean.lock_differences);
    EXPECT_EQ(row_of(*response, "mem_topic").lock_differences, std::vector<R>{R::BranchDiffers});
    EXPECT_EQ(row_of(*response, "mem_det").lock_differences, (std::vector<R>{R::BranchDiffers, R::DetachedDiffers}));

    const auto& unborn = row_of(*response, "mem_new");
    EXPECT_EQ(unborn.git_status->branch, "main");
    EXPECT_FALSE(unborn.git_status->commit);
    EXPECT_EQ(unborn.lock_state, LockState::Unlocked);
    EXPECT_EQ(unborn.lock_differences, std::vector<R>{R::NotLocked});

    const auto& gone = row_of(*response, "mem_gone");
    // A missing checkout is an expected state, so the row is a no-op and not a failure.
    EXPECT_EQ(gone.status, MemberStatus::Noop);
    EXPECT_FALSE(gone.git_status);
    EXPECT_EQ(gone.lock_state, LockState::NotMaterialized);
    EXPECT_EQ(gone.lock_differences, std::vector<R>{R::NotMaterialized});
    ASSERT_TRUE(gone.resolved);
    // No checkout is left to read, so the resolved commit has to come from the lock.
    EXPECT_EQ(gone.resolved->commit, six.ws.lock().members["mem_gone"].commit);
}

// Rebuilds git's porcelain lines from the reported file changes and compares them as sets, then
// checks branch labels, majority differences and the root repository's own status.
TEST_F(StatusCommand, SummaryListsFilesBranchesAndTheRoot) {
    SixMembers six;
    test::write_file(six.ws.root() / "notes.txt", "root change\n");
    auto response = run(six.ws, protocol::StatusMode::Summary);
    ASSERT_TRUE(response) << response.error().display();
    ASSERT_TRUE(response->git_status);
    const protocol::WorkspaceGitStatus& summary = *response->git_status;
    EXPECT_FALSE(summary.clean);

    // libgit2 reports a path that is both deleted in the index and untracked as one entry ("D",
    // "?"); git prints two lines for it. Spelled the way git prints them, the sets agree.
    std::set<std::string> got;
    for (const auto& change : summary.file_changes) {
        // The other observed members have no changes, so every reported file must belong to this
        // one.
        ASSERT_EQ(change.member_id, "mem_dirty");
        EXPECT_EQ(change.display_path, "libs/dirty/" + change.path);
        // porcelain() keeps rename lines out of its set, since such a line holds two paths. The
        // rename is therefore checked here directly and skipped in the comparison.
        if (change.index_status == "R") {
            EXPECT_EQ(change.path, "moved.txt");
            EXPECT_EQ(change.rename_path, "to_move.txt");
            continue;
        }
        if (change.worktree_status == "?") {
            got.insert("?? " + change.path);
            if (change.index_status != " ") {
                got.insert(change.index_status + "  " + change.path);
            }
            continue;
        }
        // Two status letters, a space and the path form one porcelain line, such as " M
        // tracked.txt" or "A  staged.txt".
        got.insert(change.index_status + change.worktree_status + " " + change.path);
    }
    EXPECT_EQ(got, porcelain(six.ws.member_dir("libs/dirty")).entries);

    std::map<std::string, std::string> labels;
    for (const auto& branch : summary.member_branches) {
        labels[branch.member_id] = branch.branch_label;
        EXPECT_EQ(branch.unborn, branch.member_id == "mem_new");
    }
    const std::string det_commit = git_head(six.ws.member_dir("det")).commit.value();
    // mem_gone has no entry because a member without a HEAD gets no branch row. The detached label
    // carries the first 12 characters of the commit.
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"mem_a", "main"},
                                                          {"mem_dirty", "main"},
                                                          {"mem_topic", "topic"},
                                                          {"mem_det", "detached@" + det_commit.substr(0, 12)},
                                                          {"mem_new", "main"}}));
    // "main" is the majority with three members (mem_a, mem_dirty, mem_new) against one each for
    // the others. The differences are ordered by branch label, so "detached@..." comes before
    // "topic", and the messages name paths, not ids.
    ASSERT_EQ(summary.branch_differences.size(), 2u);
    EXPECT_EQ(summary.branch_differences[0].message, "det differs from majority branch main");
    EXPECT_EQ(summary.branch_differences[1].message, "topic differs from majority branch main");

    ASSERT_TRUE(summary.root);
    EXPECT_EQ(summary.root->branch, "main");
    // Nothing was ever committed in the root repository here, so its branch has a name but no head
    // commit.
    EXPECT_TRUE(summary.root->unborn);
    EXPECT_FALSE(summary.root->head_commit);
    const PorcelainCounts root_counts = porcelain(six.ws.root());
    EXPECT_EQ(summary.root->untracked, root_counts.untracked);
    EXPECT_EQ(summary.root->dirty, true);
    EXPECT_EQ(summary.root_file_changes.size(), root_counts.entries.size());
}

// A missing lock file is not an error. Even the deleted member is reported as unlocked here, not
// as not materialized, because there is no lock row that promises a checkout.
TEST_F(StatusCommand, MissingLockMeansNoRowForAnyone) {
    SixMembers six;
    std::filesystem::remove(six.ws.root() / "qvt.conf/qvt.lock.yml");
    auto response = run(six.ws, std::nullopt);
    ASSERT_TRUE(response) << response.error().display();
    for (const auto& row : response->envelope.members) {
        SCOPED_TRACE(row.member_id);
        EXPECT_EQ(row.lock_state, LockState::Unlocked);
        EXPECT_EQ(row.lock_differences, std::vector<R>{R::NotLocked});
    }
}

TEST_F(StatusCommand, OnlyTheRootAndARootThatIsNoRepository) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    ws.make_member_repo("a");
    ws.lock_from_checkout("mem_a");
    test::write_file(ws.root() / ".git/info/exclude", "/a\n");
    ws.write();
    // Committing what write() put on disk gives the root a head commit and a clean tree. Doing
    // this before write() would leave the workspace files untracked.
    HandWorkspace::git(ws.root(), {"add", "-A"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "root"});

    // "@root" selects the root repository alone, so there are no member rows and the aggregate
    // over none of them is Ok.
    auto root_only = run(ws, protocol::StatusMode::Detail, {"@root"});
    ASSERT_TRUE(root_only) << root_only.error().display();
    EXPECT_TRUE(root_only->envelope.members.empty());
    EXPECT_EQ(root_only->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    ASSERT_TRUE(root_only->git_status && root_only->git_status->root);
    EXPECT_TRUE(root_only->git_status->clean);
    EXPECT_EQ(root_only->git_status->root->head_commit, git_head(ws.root()).commit);
    EXPECT_FALSE(root_only->git_status->root->unborn);

    // Moving .git aside leaves the workspace files in place, so the workspace is still found while
    // its root is no longer a repository. That must leave the root status out instead of failing
    // the call.
    std::filesystem::rename(ws.root() / ".git", ws.root() / "git-aside");
    auto no_repo = run(ws, protocol::StatusMode::Summary);
    ASSERT_TRUE(no_repo) << no_repo.error().display();
    EXPECT_FALSE(no_repo->git_status->root);
    EXPECT_TRUE(no_repo->git_status->root_file_changes.empty());
    EXPECT_TRUE(no_repo->git_status->clean);
    EXPECT_EQ(no_repo->envelope.members.size(), 1u);
}

TEST_F(StatusCommand, UnsupportedAndBrokenMembersGetTheirRows) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    // declare returns a reference to the manifest entry, so the type can be changed before
    // write().
    ws.declare("mem_arc", "arc").type = records::ArtifactSourceKind::Archive;
    ws.declare("mem_bad", "bad");
    ws.make_member_repo("a");
    ws.make_member_repo("bad");
    test::write_file(ws.root() / ".git/info/exclude", "/a\n/arc\n/bad\n");
    ws.write();

    // mem_arc has no directory on disk, yet it is rejected for its type and not reported as
    // missing. The rejection decides the aggregate even though mem_a is fine.
    auto rejected = run(ws, std::nullopt, {"mem_a", "mem_arc"});
    ASSERT_TRUE(rejected) << rejected.error().display();
    EXPECT_EQ(rejected->envelope.meta.aggregate_status, protocol::AggregateStatus::Rejected);
    const auto& arc = row_of(*rejected, "mem_arc");
    EXPECT_EQ(arc.status, MemberStatus::Rejected);
    EXPECT_EQ(arc.source_kind, protocol::SourceKind::Archive);
    ASSERT_TRUE(arc.error);
    EXPECT_EQ(arc.error->code, model::ErrorCode::UnsupportedSourceKind);
    EXPECT_EQ(arc.error->message, "status supports git members only");
    EXPECT_EQ(arc.error->member_id, "mem_arc");
    EXPECT_EQ(arc.error->member_path, "arc");
    EXPECT_EQ(arc.error->target_kind, model::TargetKind::Member);
    // A rejected member is not observed, so the row carries no lock verdict, status or resolved
    // state.
    EXPECT_FALSE(arc.lock_state || arc.git_status || arc.resolved);

    // A HEAD that names no reference at all makes the checkout unreadable.
    test::write_file(ws.member_dir("bad") / ".git/HEAD", "garbage\n");
    // This run covers all three members, and the failed one outranks the rejected archive in the
    // aggregate.
    auto failed = run(ws, std::nullopt);
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(failed->envelope.meta.aggregate_status, protocol::AggregateStatus::Failed);
    const auto& bad = row_of(*failed, "mem_bad");
    EXPECT_EQ(bad.status, MemberStatus::Failed);
    ASSERT_TRUE(bad.error);
    // The row already identifies the member, so the message must not repeat it as a prefix.
    EXPECT_FALSE(bad.error->message.starts_with("member '"));
    EXPECT_EQ(bad.error->member_id, "mem_bad");
    EXPECT_EQ(row_of(*failed, "mem_a").status, MemberStatus::Ok);
    // A member's failure stays in its own row: the call succeeds, the other members are still
    // reported, and the envelope's error list stays empty.
    EXPECT_TRUE(failed->envelope.errors.empty());
}

// These conditions stop the whole command, so the result is an error and not a response with
// failed rows.
TEST_F(StatusCommand, FatalFailures) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    ws.write();

    protocol::StatusRequest other;
    other.meta.request_id = "r";
    // Only the workspace id is given, and it is not the manifest's. The start directory is a valid
    // workspace, so finding it is not enough when the ids disagree.
    other.meta.workspace = protocol::WorkspaceRef{std::nullopt, "ws_other"};
    auto mismatch = handle_status(backend_.operation_services(&operation::wall_clock_ms), ws.root(), other, "op_x");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code(), model::ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(mismatch.error().message(), "workspace id does not match manifest");

    auto unknown = run(ws, std::nullopt, {"@everything"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown target selector '@everything'");

    // The bracket is never closed, so this is not valid YAML. Unlike an absent lock, which means
    // unlocked members, an unreadable one is fatal.
    test::write_file(ws.root() / "qvt.conf/qvt.lock.yml", "not: [a lock\n");
    auto bad_lock = run(ws, std::nullopt);
    ASSERT_FALSE(bad_lock);

    // A directory outside the workspace, so the search for one has nothing to find.
    test::TempDir elsewhere;
    protocol::StatusRequest outside;
    outside.meta.request_id = "r";
    auto no_workspace = handle_status(backend_.operation_services(&operation::wall_clock_ms), elsewhere.path(), outside, "op_x");
    ASSERT_FALSE(no_workspace);
    EXPECT_EQ(no_workspace.error().code(), model::ErrorCode::WorkspaceNotFound);
}

}  // namespace
}  // namespace qvt::commands::status
