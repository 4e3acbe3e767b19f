// The member maps a snapshot records: the branch rule of the current-heads source, and the
// named-branch source that reads branch tips without touching the checkouts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/materialize/snapshot.hpp"
#include "git/git2_repository.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using test::HandWorkspace;

// Makes a row without any repository. Each row gets the same path, because the cases below differ
// in branch, commit and detached state alone.
records::ResolvedMemberArtifact row(std::optional<std::string> branch, std::optional<std::string> commit,
                                    bool detached) {
    records::ResolvedMemberArtifact made;
    made.path = "p";
    made.branch = std::move(branch);
    made.commit = std::move(commit);
    made.detached = detached;
    return made;
}

// An empty code means the map must pass, and the message is then not looked at.
struct RuleCase {
    const char* name;
    records::ResolvedMembers members;
    std::optional<model::ErrorCode> code;
    const char* message;
};

// The validator gets nothing but the map, so these cases need no workspace. "no branch" and
// "unborn" share the code BranchUnbornHead and differ only in the message, which is why both are
// compared. In "detached" the two rows name the same branch, so the refusal comes from the
// detached flag and not from a mix of branches.
TEST(CurrentSnapshotSource, FirstFailingRowInIdentifierOrderDecides) {
    const std::string c(40, 'c');
    const std::vector<RuleCase> cases = {
        {"empty map passes", {}, std::nullopt, ""},
        {"one branch passes", {{"mem_a", row("main", c, false)}, {"mem_b", row("main", c, false)}}, std::nullopt, ""},
        {"detached", {{"mem_b", row("main", c, true)}, {"mem_a", row("main", c, false)}},
         model::ErrorCode::BranchDetachedHead, "member 'mem_b' is detached"},
        {"no branch", {{"mem_a", row(std::nullopt, c, false)}}, model::ErrorCode::BranchUnbornHead,
         "member 'mem_a' has no attached branch"},
        {"unborn", {{"mem_a", row("main", std::nullopt, false)}}, model::ErrorCode::BranchUnbornHead,
         "member 'mem_a' has an unborn HEAD"},
        {"mixed", {{"mem_a", row("main", c, false)}, {"mem_c", row("topic", c, false)}},
         model::ErrorCode::BranchMixed, "selected members are on different branches"},
        // mem_a sets the branch; mem_b's detached head is met before mem_c's other branch.
        {"earlier row wins", {{"mem_a", row("main", c, false)}, {"mem_b", row("x", c, true)},
                              {"mem_c", row("topic", c, false)}},
         model::ErrorCode::BranchDetachedHead, "member 'mem_b' is detached"},
    };
    for (const RuleCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto judged = validate_current_snapshot_source(test_case.members);
        // A passing case leaves the loop body here, since a successful result has no error to
        // compare.
        if (!test_case.code) {
            EXPECT_TRUE(judged) << judged.error().display();
            continue;
        }
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), *test_case.code);
        EXPECT_EQ(judged.error().message(), test_case.message);
    }
}

// Both members have real checkouts and lock rows read from them, so a test can make the disk and
// the lock disagree and see which of them the snapshot records.
class SnapshotMemberMap : public ::testing::Test {
protected:
    HandWorkspace ws{false};
    git::Git2Repository backend = git::Git2Repository::create();

    void SetUp() override {
        ws.declare("mem_a", "a");
        ws.declare("mem_b", "b");
        ws.make_member_repo("a");
        ws.make_member_repo("b");
        ws.lock_from_checkout("mem_a");
        ws.lock_from_checkout("mem_b");
    }

    // The ids are given with mem_b first. This shows in the refusals: where both members would
    // fail, the one named is mem_b.
    model::Result<records::ResolvedMembers> map(const std::optional<protocol::SnapshotSource>& source) {
        return snapshot_member_map(test::native_file_system(), backend, ws.root(), ws.manifest(), ws.lock(), {"mem_b", "mem_a"}, source);
    }
};

TEST_F(SnapshotMemberMap, NamedBranchRecordsTheTipNotTheCheckout) {
    const fs::path a = ws.member_dir("a");
    // Taken before anything moves. The release branch is made at this commit, so it stays the
    // expected tip while HEAD goes on to the work commit.
    const std::string first = HandWorkspace::git(a, {"rev-parse", "HEAD"});
    HandWorkspace::git(a, {"branch", "release"});
    // Every selected member needs the branch, as the refusal test shows, so mem_b gets one too
    // although the checks are about mem_a.
    HandWorkspace::git(ws.member_dir("b"), {"branch", "release"});
    // mem_a moves on and gets dirty on another branch: the snapshot still records release's tip.
    HandWorkspace::git(a, {"checkout", "-q", "-b", "work"});
    test::write_file(a / "README.md", "changed\n");
    HandWorkspace::git(a, {"commit", "-q", "-am", "work"});
    // Written after the commit, so the work tree is still dirty when the map is built.
    test::write_file(a / "scratch.txt", "dirty\n");

    auto members = map(protocol::SnapshotSource{protocol::SnapshotSourceKind::Branch, "release"});
    ASSERT_TRUE(members) << members.error().display();
    ASSERT_EQ(members->size(), 2U);
    const records::ResolvedMemberArtifact& recorded = members->at("mem_a");
    // HEAD is one commit further on, so equality with first proves the commit was read from the
    // branch and not from the checkout.
    EXPECT_EQ(recorded.commit, first);
    EXPECT_EQ(recorded.branch, "release");
    EXPECT_EQ(recorded.detached, false);
    // The row describes a branch tip, which has no work tree of its own; the scratch file in the
    // checkout therefore does not make it dirty.
    EXPECT_EQ(recorded.dirty, false);
    EXPECT_EQ(recorded.materialized, true);
    EXPECT_EQ(recorded.source_id, "src_a");
    EXPECT_EQ(recorded.upstream, std::nullopt);
    // Nothing was checked out.
    EXPECT_EQ(HandWorkspace::git(a, {"symbolic-ref", "--short", "HEAD"}), "work");
}

// Each stage removes the cause of the one before, so the next refusal can be reached: first a name
// is given, then mem_b gets the branch, then mem_a's checkout is gone.
TEST_F(SnapshotMemberMap, NamedBranchRefusals) {
    auto no_name = map(protocol::SnapshotSource{protocol::SnapshotSourceKind::Branch, std::nullopt});
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(no_name.error().message(), "branch snapshot source requires a branch name");

    // Neither member has the branch yet; mem_b is named because map lists it first.
    auto absent = map(protocol::SnapshotSource{protocol::SnapshotSourceKind::Branch, "release"});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code(), model::ErrorCode::GitCommandFailed);
    EXPECT_EQ(absent.error().message(), "branch 'release' not found for member 'mem_b'");

    // A missing checkout is refused although its lock row exists.
    HandWorkspace::git(ws.member_dir("b"), {"branch", "release"});
    // mem_b now passes, which leaves mem_a as the member that is judged and refused.
    fs::remove_all(ws.member_dir("a"));
    auto missing = map(protocol::SnapshotSource{protocol::SnapshotSourceKind::Branch, "release"});
    ASSERT_FALSE(missing);
    // The code is MemberNotFound even though the manifest and the lock both know the member; the
    // message tells the two situations apart.
    EXPECT_EQ(missing.error().code(), model::ErrorCode::MemberNotFound);
    EXPECT_EQ(missing.error().message(), "member 'mem_a' is not materialized");
}

TEST_F(SnapshotMemberMap, CurrentHeadsJudgesAMissingCheckoutByItsLockRow) {
    fs::remove_all(ws.member_dir("a"));
    // With its directory gone, the row is all that is left of mem_a. Its "other" against mem_b's
    // "main" is what makes the branches mixed.
    ws.lock().members["mem_a"].branch = "other";
    // Asking for the Current source turns on the branch rule; the call without a source below gets
    // the same state and passes.
    auto refused = map(protocol::SnapshotSource{protocol::SnapshotSourceKind::Current, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::BranchMixed);

    // Without a source the same state is recorded as found.
    auto plain = map(std::nullopt);
    ASSERT_TRUE(plain) << plain.error().display();
    // This value can only have come from the edited lock row, as no checkout of mem_a exists to
    // read it from.
    EXPECT_EQ(plain->at("mem_a").branch, "other");
    EXPECT_EQ(plain->at("mem_b").branch, "main");
}

}  // namespace
}  // namespace qvt::commands::materialize
