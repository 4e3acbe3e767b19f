// The member plans of materialize: what is cloned, from which remote, what a dry run reports, and
// the refusals that come before anything changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/materialize/preflight.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/hand_workspace.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using test::HandWorkspace;

// Two members start in opposite states: mem_a has a repository at libs/a and a lock row read from
// it, while mem_b has a hand-made lock row and nothing on disk. A test then bends the manifest,
// the lock or the disk and calls plan, which passes the current state of all three to the
// preflight. SetUp declares mem_a first, so members[0] and members[1] of the manifest are mem_a
// and mem_b.
class MaterializePreflight : public ::testing::Test {
protected:
    HandWorkspace ws{false};
    git::Git2Repository backend = git::Git2Repository::create();
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();

    void SetUp() override {
        ws.declare("mem_a", "libs/a");
        ws.declare("mem_b", "libs/b");
        ws.make_member_repo("libs/a");
        ws.lock_from_checkout("mem_a");
        records::ResolvedMemberArtifact missing;
        missing.path = "libs/b";
        missing.source_id = "src_b";
        // Forty characters is the length of a full SHA-1 id, but no such commit exists here.
        // Planning the clone succeeds all the same, so the plan does not depend on the object
        // being found.
        missing.commit = std::string(40, 'b');
        missing.branch = "main";
        ws.lock().members["mem_b"] = missing;
    }

    // The plans come back in the order of ids, which is why the tests index them by position. The
    // URL scheme choice is left at its default, so a test that cares about the URL steers it
    // through the manifest's remotes.
    model::Result<std::vector<MaterializePlan>> plan(const std::vector<std::string>& ids, bool allow_dirty = false) {
        return materialize_preflight(*native, backend, ws.root(), ws.manifest(), ws.lock(), ids, allow_dirty,
                                     framework::UrlSchemeChoice{});
    }
};

// The ids are asked for in the reverse of the manifest's order, so index 0 is the absent mem_b and
// index 1 the present mem_a. One call thus covers both a clone and an existing checkout.
TEST_F(MaterializePreflight, MissingMembersAreClonedFromTheirFirstFetchRemote) {
    // The first remote is push-only: the clone comes from the second.
    ws.manifest().members[1].remotes = {{"mirror", "https://example.invalid/mirror.git", false, true},
                                        {"upstream", "https://example.invalid/b.git", true, false}};
    auto plans = plan({"mem_b", "mem_a"});
    ASSERT_TRUE(plans) << plans.error().display();
    ASSERT_EQ(plans->size(), 2U);
    const MaterializePlan& b = (*plans)[0];
    EXPECT_EQ(b.member_id, "mem_b");
    EXPECT_EQ(b.clone_url, "https://example.invalid/b.git");
    ASSERT_TRUE(b.url_resolution);
    // The preview carries the same resolution as the plan, so what a dry run reports and what the
    // plan holds cannot drift apart unnoticed.
    EXPECT_EQ(b.preview.url_resolution, b.url_resolution);
    ASSERT_TRUE(b.preview.planned);
    EXPECT_EQ(b.preview.planned->kind, protocol::PlannedChangeKind::Clone);
    // For a Clone change the branch field holds the clone URL, not a branch name; the row's "main"
    // does not show up here.
    EXPECT_EQ(b.preview.planned->branch, "https://example.invalid/b.git");
    EXPECT_EQ(b.preview.status, protocol::MemberStatus::Planned);
    EXPECT_EQ(b.preview.lock_state, protocol::LockState::Differs);
    // The whole lock row is compared, so the plan has to carry the target unchanged, made-up
    // commit included.
    EXPECT_EQ(b.target, ws.lock().members["mem_b"]);

    const MaterializePlan& a = (*plans)[1];
    // An empty clone_url is what tells a member already on disk from one still to be cloned, and
    // with no URL there is no resolution to report either.
    EXPECT_EQ(a.clone_url, std::nullopt);
    EXPECT_EQ(a.preview.url_resolution, std::nullopt);
    EXPECT_EQ(a.preview.planned->kind, protocol::PlannedChangeKind::Reserved4);
    EXPECT_EQ(a.preview.planned->branch, std::nullopt);
}

// The stages build on one workspace: a moved row, then the same row respelled, then an empty
// directory at libs/b, then a file in it. Changing their order changes what the later calls see.
TEST_F(MaterializePreflight, TheCheckoutIsLookedForAtTheManifestsPath) {
    // A row that puts mem_a elsewhere than the manifest does (a hand edit, a lock naming it twice)
    // is refused naming the member and both paths, before anything is cloned there.
    ws.lock().members["mem_a"].path = "moved/a";
    // mem_b comes first and could be cloned, yet the call yields no plans at all: one bad member
    // refuses the whole request.
    auto moved = plan({"mem_b", "mem_a"});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(moved.error().message(),
              "member 'mem_a' at 'libs/a': the target records the member at 'moved/a', but the manifest has it at "
              "'libs/a'; nothing was cloned or checked out");
    EXPECT_FALSE(fs::exists(ws.root() / "moved"));

    // The same path spelled another way is the same place.
    ws.lock().members["mem_a"].path = "libs//a/";
    // An empty directory that is no repository is planned as a clone.
    fs::create_directories(ws.member_dir("libs/b"));
    // The order is now mem_a first, so index 0 is the checkout and index 1 the clone. That
    // "libs//a/" passes against "libs/a" shows the paths are not compared as raw strings.
    auto plans = plan({"mem_a", "mem_b"});
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_FALSE((*plans)[0].clone_url);
    EXPECT_TRUE((*plans)[1].clone_url);

    // One that holds files is refused before anything is cloned, naming the member: a clone
    // cannot land there.
    test::write_file(ws.member_dir("libs/b") / "notes.txt", "not a repository\n");
    auto refused = plan({"mem_a", "mem_b"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PathCollision);
    EXPECT_EQ(refused.error().message(),
              "member 'mem_b' at 'libs/b': the member path holds files but no Git repository; a clone lands only in a "
              "missing or empty directory");
}

// The checkout of mem_a is there and unchanged; only the commit is taken out of its row. With no
// commit to move to, the planned kind becomes NoChange instead of the Reserved4 seen for the full
// row.
TEST_F(MaterializePreflight, ARowWithoutACommitPlansNoChange) {
    ws.lock().members["mem_a"].commit.reset();
    auto plans = plan({"mem_a"});
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_EQ((*plans)[0].preview.planned->kind, protocol::PlannedChangeKind::NoChange);
}

TEST_F(MaterializePreflight, DirtyCheckoutsAreRefusedUnlessAllowed) {
    // The file is untracked, and that is enough to make the checkout dirty.
    test::write_file(ws.member_dir("libs/a") / "scratch.txt", "dirty\n");
    auto refused = plan({"mem_b", "mem_a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message(), "member 'mem_a' at 'libs/a': has uncommitted changes in 'scratch.txt'");
    // The id and path are also held as fields of the error, so a caller need not cut them out of
    // the message.
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    EXPECT_EQ(refused.error().member_path(), "libs/a");

    // The same scratch file is still there; the flag is what turns the refusal into a plan, and
    // the plan is for the existing checkout, not a fresh clone.
    auto allowed = plan({"mem_a"}, true);
    ASSERT_TRUE(allowed) << allowed.error().display();
    EXPECT_FALSE((*allowed)[0].clone_url);
}

TEST_F(MaterializePreflight, Refusals) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        ErrorCode code;
        const char* message;
    };
    // mem_c gets a manifest entry but no lock row, mem_d gets both but its first remote may not be
    // fetched from, and mem_x of the table is in neither.
    ws.declare("mem_c", "libs/c");
    ws.declare("mem_d", "libs/d").remotes.front().fetch = false;
    records::ResolvedMemberArtifact d;
    // The path has to match the manifest's, or the member would be refused for the mismatch before
    // its remote mattered.
    d.path = "libs/d";
    ws.lock().members["mem_d"] = d;
    const std::vector<Case> cases = {
        {"unknown member", {"mem_x"}, ErrorCode::MemberNotFound, "member not found"},
        {"no target row", {"mem_c"}, ErrorCode::LockNotFound, "target state missing for member 'mem_c'"},
        {"clone without fetch remote", {"mem_d"}, ErrorCode::MissingRemote, "member has no fetch remote"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto refused = plan(test_case.ids);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), test_case.code);
        EXPECT_EQ(refused.error().message(), test_case.message);
    }
}

// The link and the plain file each stand where the parent directory of the member should be. Both
// give PathEscape, although the file lies inside the root.
TEST_F(MaterializePreflight, AParentThatIsALinkOrAFileIsRefused) {
    // A sibling of the root, so that ext/tool really lands outside the workspace once the link is
    // followed.
    const fs::path outside = ws.root().parent_path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, ws.root() / "ext");
    ws.declare("mem_tool", "ext/tool");
    records::ResolvedMemberArtifact tool;
    tool.path = "ext/tool";
    tool.commit = std::string(40, 'c');
    ws.lock().members["mem_tool"] = tool;
    // At this point ext/tool does not exist; the link above it is enough for the refusal, so no
    // clone is planned through it.
    auto linked = plan({"mem_tool"});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code(), ErrorCode::PathEscape);

    // Also for a checkout that already answers through the link.
    HandWorkspace::git(outside, {"init", "-q", "tool"});
    auto through = plan({"mem_tool"});
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code(), ErrorCode::PathEscape);

    test::write_file(ws.root() / "file", "x\n");
    ws.declare("mem_file", "file/tool");
    // The map took a copy of the row earlier, so changing tool here leaves mem_tool's row as it
    // was.
    tool.path = "file/tool";
    ws.lock().members["mem_file"] = tool;
    auto file = plan({"mem_file"});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code(), ErrorCode::PathEscape);
}

}  // namespace
}  // namespace qvt::commands::materialize
