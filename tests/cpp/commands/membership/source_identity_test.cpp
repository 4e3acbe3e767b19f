/*
 * Checks the helpers that decide whether a repository may join a workspace: proof that a checkout
 * holds the commits recorded for a source id, the planned and finished member rows, the name and
 * ids derived from a source URL, and the warning event. The identity tests write snapshots into a
 * temporary workspace and look their commits up in a separate Git checkout, so evidence and
 * repository are varied independently. The remaining tests build their input in memory and touch
 * no disk. Error messages are compared whole, so a change of wording or of the order of checks
 * shows up here.
 */
#include <gtest/gtest.h>

#include "records/store.hpp"
#include "git/git2_repository.hpp"
#include "support/collecting_sink.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"
#include "commands/membership/source_identity.hpp"

namespace qvt::commands::membership {
namespace {

using test::GitFixture;

// Stores one snapshot under `root` as evidence for the identity checks; `members` maps a member id
// to the row recorded for it. It returns void because a fatal gtest assertion can only be used in
// a function that returns nothing.
void write_snapshot(const std::filesystem::path& root, const std::string& id, records::ResolvedMembers members) {
    records::SnapshotArtifact snapshot;
    snapshot.schema = std::string(records::snapshot_schema_v0);
    snapshot.workspace_id = "ws_a";
    snapshot.snapshot_id = id;
    snapshot.created_at = "unix-ms:1";
    snapshot.created_by.actor_id = "tester";
    snapshot.members = std::move(members);
    auto written = records::store::write_snapshot_in(test::native_file_system(), root, snapshot);
    ASSERT_TRUE(written.has_value()) << written.error().message();
}

// A resolved row in which only the commit varies. Its source id is the "src_s" that the identity
// tests ask about, so a change here must be matched in their calls.
records::ResolvedMemberArtifact at(const std::string& commit) {
    records::ResolvedMemberArtifact row;
    row.path = "m";
    row.source_id = "src_s";
    row.commit = commit;
    return row;
}

// gtest builds a new fixture for each test, so commits and snapshots from one test are never
// evidence in another. `checkout` is the repository being judged, and `workspace` is the root the
// snapshots are read from.
class SourceIdentity : public ::testing::Test {
protected:
    GitFixture checkout;
    test::TempDir workspace;
    git::Git2Repository git = git::Git2Repository::create();
};

TEST_F(SourceIdentity, NoSharingMembersProvesNothingAndReadsNothing) {
    // The root does not exist, yet success is expected: with no member sharing the source id there
    // is nothing to prove, and a missing workspace must not turn into an error.
    auto proof = verify_source_identity_reuse(test::native_file_system(), git, "/nonexistent/root", checkout.path(), "src_s", {});
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->verified, 0U);
    EXPECT_FALSE(proof->warning.has_value());
}

TEST_F(SourceIdentity, SharingMembersWithoutEvidenceGiveTheWarning) {
    // One member shares the source, but the workspace holds no snapshot. Lack of evidence is
    // accepted with a warning and a count of zero, not refused.
    auto proof = verify_source_identity_reuse(test::native_file_system(), git, workspace.path(), checkout.path(), "src_s", {"mem_a"});
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_EQ(proof->verified, 0U);
    EXPECT_EQ(proof->warning, "accepted source identity src_s; no snapshot or marker commit evidence was available to "
                              "verify repository identity");
}

TEST_F(SourceIdentity, EveryRecordedCommitMustBePresent) {
    const std::string first = checkout.commit_file("a.txt", "a\n", "first");
    const std::string second = checkout.commit_file("b.txt", "b\n", "second");
    const std::string absent1(40, 'e');
    const std::string absent2(40, 'f');
    // Three rows but two distinct commits: `first` is recorded for mem_a in s1 and again for mem_b
    // in s2. The expected count of 2 below shows that a repeated commit counts once.
    write_snapshot(workspace.path(), "s1", {{"mem_a", at(first)}, {"mem_b", at(second)}});
    write_snapshot(workspace.path(), "s2", {{"mem_b", at(first)}});

    auto proof = verify_source_identity_reuse(test::native_file_system(), git, workspace.path(), checkout.path(), "src_s", {"mem_b", "mem_a"});
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_EQ(proof->verified, 2U);
    EXPECT_FALSE(proof->warning.has_value());

    // s1 and s2 stay in place, so the next call meets present and absent commits together and must
    // name only the absent ones. `absent1` appears in s3 and s4 under different members and is
    // reported once with both snapshots; `absent2` has s3 alone.
    write_snapshot(workspace.path(), "s3", {{"mem_a", at(absent1)}, {"mem_b", at(absent2)}});
    write_snapshot(workspace.path(), "s4", {{"mem_b", at(absent1)}});
    auto refused = verify_source_identity_reuse(test::native_file_system(), git, workspace.path(), checkout.path(), "src_s", {"mem_a", "mem_b"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::SourceIdentityMismatch);
    EXPECT_EQ(refused.error().message(), "repository is missing historical commit(s): " + absent1 +
                                           " (snapshot:s3, snapshot:s4); " + absent2 +
                                           " (snapshot:s3); fetch the required history before retrying (QVT does "
                                           "not fetch automatically)");
}

TEST_F(SourceIdentity, CountsEntriesAndPassesCheckoutErrorsThrough) {
    const std::string commit = checkout.commit_file("a.txt", "a\n", "first");
    auto verified = verify_historical_identity(git, checkout.path(), {{commit, {"snapshot:x"}}});
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(*verified, 1U);
    // The workspace is a plain directory without a repository. That has to come back as an error,
    // not as a count of zero or a missing commit.
    auto not_a_repository = verify_historical_identity(git, workspace.path(), {{commit, {"snapshot:x"}}});
    EXPECT_FALSE(not_a_repository.has_value());
}

TEST(MemberRows, PlannedAndOk) {
    const auto planned = planned_member("mem_a", "a", protocol::PlannedChangeKind::Create, "create it");
    EXPECT_EQ(planned.status, protocol::MemberStatus::Planned);
    EXPECT_EQ(planned.planned, (protocol::PlannedChange{protocol::PlannedChangeKind::Create, std::nullopt,
                                                        std::nullopt, "create it"}));
    EXPECT_EQ(planned.target_kind, model::TargetKind::Member);
    EXPECT_FALSE(planned.resolved.has_value());

    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "a";
    member.source_id = "src_a";
    records::ResolvedMemberArtifact row = at("c1");
    row.branch = "main";
    row.detached = false;
    git::GitStatus clean;
    // The row comes from `at`, so its path "m" and source id "src_s" differ from the member's "a"
    // and "src_a". The state is still Matches: branch, commit and detached flag agree with the
    // head, and the working tree is not dirty.
    const auto matches = ok_member(member, row, git::GitHeadState{"main", "c1", false}, clean, protocol::MemberStatus::Ok);
    EXPECT_EQ(matches.lock_state, protocol::LockState::Matches);
    EXPECT_FALSE(matches.lock_differences.has_value());
    ASSERT_TRUE(matches.resolved.has_value());
    EXPECT_EQ(matches.resolved->commit, "c1");

    git::GitStatus dirty;
    dirty.dirty = true;
    // Every compared property differs at once: a dirty tree, c2 against c1, no branch against
    // main, and detached against attached. The reasons are compared as a vector, so their order is
    // part of the expectation.
    const auto differs = ok_member(member, row, git::GitHeadState{std::nullopt, "c2", true}, dirty,
                                   protocol::MemberStatus::Ok);
    EXPECT_EQ(differs.lock_state, protocol::LockState::Differs);
    using R = protocol::LockDifferenceReason;
    EXPECT_EQ(differs.lock_differences,
              (std::vector<R>{R::Dirty, R::CommitDiffers, R::BranchDiffers, R::DetachedDiffers}));
    // Without a lock row there is nothing to compare, so NotLocked is the only reason, even though
    // head and status are absent too.
    const auto unlocked = ok_member(member, std::nullopt, std::nullopt, std::nullopt, protocol::MemberStatus::Ok);
    EXPECT_EQ(unlocked.lock_state, protocol::LockState::Unlocked);
    EXPECT_EQ(unlocked.lock_differences, (std::vector<R>{R::NotLocked}));
}

}  // namespace
}  // namespace qvt::commands::membership

namespace qvt::commands::membership {
namespace {

TEST(RepoNameFromUrl, Cases) {
    // Trailing slashes go before the suffix is looked at, so "tool.git//" still gives "tool". A
    // colon and a backslash separate like a slash, ".git" is removed only in lower case, and a
    // last part that is nothing but ".git" leaves an empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://host/org/tool.git", "tool"}, {"https://host/org/tool.git//", "tool"}, {"git@host:tool.git", "tool"},
        {"C:\\work\\tool", "tool"},            {"https://host/org/tool", "tool"},       {"https://host/.git", ""},
        {"x/a.git", "a"},                      {"x/TOOL.GIT", "TOOL.GIT"},              {"", ""},
    };
    for (const auto& [url, name] : cases) {
        EXPECT_EQ(repo_name_from_url(url), name) << url;
    }
}

TEST(SingleSourcePlan, ChecksInOrder) {
    records::ManifestArtifact manifest;
    manifest.schema = "qvt.workspace/v0";
    manifest.workspace.id = "ws_a";
    records::ManifestMember tool;
    tool.id = "mem_tool";
    tool.path = "tool";
    tool.source_id = "src_tool";
    tool.active = true;
    // Copied from `tool`, then given its own id, path and source id, so that the inactive flag is
    // what sets it apart in the path checks.
    records::ManifestMember old = tool;
    old.id = "mem_old";
    old.path = "old";
    old.source_id = "src_old";
    old.active = false;
    manifest.members = {tool, old};

    // Holds `manifest` by reference, so the member added further down is seen by the later calls.
    auto plan_for = [&](protocol::SourceUrl source, std::optional<std::string> member_id = std::nullopt,
                        std::optional<std::string> source_id = std::nullopt) {
        protocol::CloneRepoMemberRequest request;
        request.source = std::move(source);
        request.member_id = std::move(member_id);
        request.source_id = std::move(source_id);
        return single_source_plan(manifest, request);
    };
    // The explicit path wins over the name in the URL. Both ids come from that path, lower-cased
    // and with the space turned into an underscore: "My Repo" gives mem_my_repo. Naming the remote
    // "origin" is accepted.
    auto fresh = plan_for({"https://h/My%20Thing.git", "My Repo", "origin", std::nullopt});
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(fresh->path, "My Repo");
    EXPECT_EQ(fresh->member_id, "mem_my_repo");
    EXPECT_EQ(fresh->source_id, "src_my_repo");
    EXPECT_TRUE(fresh->sharing_member_ids.empty());

    // Passing an existing source id explicitly confirms the reuse. The plan then lists the members
    // already using it, which is the list `verify_source_identity_reuse` takes.
    auto reuse = plan_for({"https://h/tool.git", "tool2", std::nullopt, std::nullopt}, "mem_tool2", "src_tool");
    ASSERT_TRUE(reuse.has_value()) << reuse.error().message();
    EXPECT_EQ(reuse->sharing_member_ids, (std::vector<std::string>{"mem_tool"}));

    // Some rows break two rules to fix which is reported first: the blank URL also selects a
    // branch, yet the URL error wins. "other/tool" is a free path, but its last part yields the
    // taken mem_tool. In the last row the source id follows the given member id, mem_tool2 to
    // src_tool2, not the path "z".
    const std::vector<std::tuple<protocol::SourceUrl, std::optional<std::string>, model::ErrorCode, std::string>> refused = {
        {{"  ", std::nullopt, std::nullopt, "dev"}, std::nullopt, model::ErrorCode::InvalidRequest,
         "repo clone requires a non-empty URL"},
        {{"u/x.git", std::nullopt, std::nullopt, "dev"}, std::nullopt, model::ErrorCode::UnsupportedOperation,
         "repo clone branch selection is not supported in v0"},
        {{"u/x.git", std::nullopt, "upstream", std::nullopt}, std::nullopt, model::ErrorCode::UnsupportedOperation,
         "repo clone custom remote names are not supported in v0"},
        {{"u/tool.git", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, model::ErrorCode::PathCollision,
         "member paths 'tool' and 'tool' collide"},
        {{"u/old.git", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, model::ErrorCode::InvalidRequest,
         "member path has inactive history; pass a new --member-id or use qvt repo attach <id>"},
        {{"u/x.git", "__", std::nullopt, std::nullopt}, "mem_given", model::ErrorCode::InvalidRequest,
         "member path does not contain a usable id slug"},
        {{"u/x.git", "other/tool", std::nullopt, std::nullopt}, std::nullopt, model::ErrorCode::InvalidRequest,
         "member id is already registered"},
        {{"u/x.git", "z", std::nullopt, std::nullopt}, "mem_tool2", model::ErrorCode::InvalidRequest,
         "source id src_tool2 already exists; pass --source-id src_tool2 to confirm reuse"},
    };
    // Gives src_tool2 an owner for the last row of the table; its own id and path keep it from
    // colliding with the other rows.
    manifest.members.push_back(tool);
    manifest.members.back().id = "mem_other";
    manifest.members.back().path = "elsewhere";
    manifest.members.back().source_id = "src_tool2";
    for (const auto& [source, member_id, code, message] : refused) {
        auto plan = plan_for(source, member_id);
        ASSERT_FALSE(plan.has_value()) << message;
        EXPECT_EQ(plan.error().code(), code) << message;
        EXPECT_EQ(plan.error().message(), message);
    }
}

}  // namespace
}  // namespace qvt::commands::membership

namespace qvt::commands::membership {
namespace {

using test::CollectingSink;

TEST(MemberWarning, OneWarningMessageEvent) {
    CollectingSink sink;
    operation::OperationContext context;
    context.operation_id = "op_1";
    context.request_id = "1";
    operation::EventEmitter emitter(context, sink, 0);
    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "libs/a";
    emit_warning(emitter, member, "attached mem_a; no evidence");
    const std::vector<protocol::OperationEvent> events = sink.events();
    // Fatal, because `events[0]` is read next and an empty list would make that access undefined.
    ASSERT_EQ(events.size(), 1U);
    const protocol::OperationEvent& event = events[0];
    EXPECT_EQ(event.kind, protocol::OperationEventKind::Message);
    EXPECT_EQ(event.level, protocol::EventLevel::Warning);
    EXPECT_EQ(event.member_id, "mem_a");
    EXPECT_EQ(event.member_path, "libs/a");
    EXPECT_EQ(event.message, "attached mem_a; no evidence");
    EXPECT_FALSE(event.progress.has_value());
}

}  // namespace
}  // namespace qvt::commands::membership
