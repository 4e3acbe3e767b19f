// Lock rows observed from live checkouts, with the lock as the fallback for a checkout that
// cannot be observed, and their projection into response rows.

#include <gtest/gtest.h>

#include <filesystem>

#include "git/git2_repository.hpp"
#include "commands/framework/member_rows.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::framework {
namespace {

namespace fs = std::filesystem;
using test::HandWorkspace;

// Sets up four members that differ in what can be known about them. mem_clean has a lock row and a
// live checkout, mem_gone has a row but its directory is deleted, mem_plain has a row and a
// directory that is no repository, and mem_never is declared with neither row nor checkout.
class ObservedMemberMap : public ::testing::Test {
protected:
    HandWorkspace ws{false};
    git::Git2Repository backend = git::Git2Repository::create();

    // The order matters: the rows for clean and gone are recorded while both checkouts exist, and
    // gone is removed afterwards. Removing it earlier would leave nothing to record.
    void SetUp() override {
        ws.declare("mem_clean", "clean");
        ws.declare("mem_gone", "gone");
        ws.declare("mem_plain", "plain");
        ws.declare("mem_never", "never");
        ws.make_member_repo("clean");
        ws.make_member_repo("gone");
        ws.lock_from_checkout("mem_clean");
        ws.lock_from_checkout("mem_gone");
        fs::remove_all(ws.member_dir("gone"));
        // A lock row deliberately unlike any live state, so that a copy is recognisable.
        records::ResolvedMemberArtifact plain;
        plain.path = "plain";
        plain.source_id = "src_plain";
        plain.commit = std::string(40, 'a');
        plain.branch = "recorded";
        plain.materialized = false;
        ws.lock().members["mem_plain"] = plain;
        // The directory exists but holds no repository, so this member tests a failed observation
        // and not a missing path.
        fs::create_directories(ws.member_dir("plain"));
        test::write_file(ws.member_dir("plain") / "file.txt", "not a repository\n");
    }

    // Takes the manifest and lock as they stand at the moment of the call, so a test may change
    // the workspace first.
    model::Result<records::ResolvedMembers> observe(const std::vector<std::string>& ids) {
        return observed_member_map(test::native_file_system(), backend, ws.root(), ws.manifest(), ws.lock(), ids);
    }
};

TEST_F(ObservedMemberMap, LiveCheckoutsAreObservedAndUnobservableOnesKeepTheirLockRow) {
    // Detaching at the same commit leaves this value unchanged, so the commit cannot show whether
    // the checkout was read. The branch, detached and dirty assertions do that.
    const std::string clean_commit = HandWorkspace::git(ws.member_dir("clean"), {"rev-parse", "HEAD"});
    // A detached, dirty checkout: both facts must come from the checkout, not from the lock.
    HandWorkspace::git(ws.member_dir("clean"), {"checkout", "-q", "--detach"});
    // An untracked file is enough to make the checkout count as dirty.
    test::write_file(ws.member_dir("clean") / "scratch.txt", "x\n");

    auto map = observe({"mem_plain", "mem_clean", "mem_gone"});
    ASSERT_TRUE(map) << map.error().display();
    ASSERT_EQ(map->size(), 3U);
    // The map is ordered by identifier, whatever order the ids came in.
    EXPECT_EQ(map->begin()->first, "mem_clean");

    const records::ResolvedMemberArtifact& clean = map->at("mem_clean");
    EXPECT_EQ(clean.commit, clean_commit);
    EXPECT_EQ(clean.branch, std::nullopt);
    EXPECT_EQ(clean.detached, true);
    EXPECT_EQ(clean.dirty, true);
    EXPECT_EQ(clean.materialized, true);
    EXPECT_EQ(clean.source_id, "src_clean");

    // The deleted checkout and the directory that is not a repository are reported from the
    // lock exactly, `materialized` included.
    EXPECT_EQ(map->at("mem_gone"), ws.lock().members.at("mem_gone"));
    EXPECT_EQ(map->at("mem_plain"), ws.lock().members.at("mem_plain"));
}

TEST_F(ObservedMemberMap, RefusalsNameTheProblem) {
    struct Case {
        std::vector<std::string> ids;
        std::string message;
    };
    const Case cases[] = {
        {{"mem_clean", "mem_unknown"}, "member not found"},
        {{"mem_never"}, "member 'mem_never' is not materialized and has no lock state"},
    };
    for (const Case& c : cases) {
        auto map = observe(c.ids);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error().code(), model::ErrorCode::MemberNotFound);
        EXPECT_EQ(map.error().message(), c.message);
        // The error carries no separate member field, even where the message names the member.
        EXPECT_EQ(map.error().member_id(), std::nullopt);
    }
}

TEST_F(ObservedMemberMap, EmptyAndRepeatedIdentifiers) {
    // With no ids there is nothing to observe, so even a root that does not exist causes no error.
    auto empty = observed_member_map(test::native_file_system(), backend, ws.root() / "missing", ws.manifest(), ws.lock(), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The result is keyed by id, so asking twice for a member gives one row.
    auto repeated = observe({"mem_clean", "mem_clean"});
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->size(), 1U);
}

// Builds rows by hand and projects them without any checkout on disk. One belongs to a declared
// member, the other to an id that the manifest does not know.
TEST(LockedMemberResponses, RowsComeFromTheLockWithoutALiveComparison) {
    HandWorkspace ws(false);
    ws.declare("mem_known", "known");
    records::ResolvedMembers rows;
    records::ResolvedMemberArtifact known;
    known.path = "known";
    known.source_id = "src_known";
    known.commit = std::string(40, 'b');
    known.branch = "main";
    // Set to true on purpose: the response must still say NotMaterialized, which shows that this
    // field does not feed the lock state.
    known.materialized = true;
    rows["mem_known"] = known;
    // A copy of the known row under an id missing from the manifest. It still gets a response with
    // its id and path, but no resolved state.
    records::ResolvedMemberArtifact stray = known;
    stray.path = "stray";
    rows["mem_stray"] = stray;

    const std::vector<protocol::MemberResponse> responses = locked_member_responses(ws.manifest(), rows);
    ASSERT_EQ(responses.size(), 2U);
    for (const protocol::MemberResponse& row : responses) {
        EXPECT_EQ(row.status, protocol::MemberStatus::Ok);
        EXPECT_EQ(row.source_kind, protocol::SourceKind::Git);
        EXPECT_EQ(row.lock_state, protocol::LockState::NotMaterialized);
        EXPECT_EQ(row.target_kind, model::TargetKind::Member);
        EXPECT_EQ(row.lock_differences,
                  std::vector<protocol::LockDifferenceReason>{protocol::LockDifferenceReason::NotMaterialized});
        EXPECT_FALSE(row.error || row.planned || row.git_status || row.url_resolution);
    }
    EXPECT_EQ(responses[0].member_id, "mem_known");
    ASSERT_TRUE(responses[0].resolved);
    EXPECT_EQ(responses[0].resolved->commit, known.commit);
    EXPECT_EQ(responses[0].resolved->source_id, "src_known");
    // The row sets no remotes, so the one counted here comes from the member's declaration.
    ASSERT_EQ(responses[0].resolved->remotes.size(), 1U);
    EXPECT_EQ(responses[1].member_id, "mem_stray");
    EXPECT_EQ(responses[1].member_path, "stray");
    EXPECT_FALSE(responses[1].resolved);
}

// Goes through the three stages in turn: no attribution, an attribution without an actor, and one
// with an actor. The first two both fall back to "unknown", so a caller gets a usable name in each
// case.
TEST(CreatedBy, ActorOfTheAttributionOrUnknown) {
    operation::OperationContext context;
    EXPECT_EQ(created_by(context), "unknown");
    context.attribution = model::OperationAttribution{};
    EXPECT_EQ(created_by(context), "unknown");
    context.attribution->actor = model::OperationActor{"actor_7", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(created_by(context), "actor_7");
}

}  // namespace
}  // namespace qvt::commands::framework
