/*
 * Tests detaching, attaching, remote identity and sync of workspace members at two levels. The
 * first three tests build a manifest in memory and call the resolving, applying and preparing
 * steps directly, checking error codes and message texts. The fixture tests send whole requests to
 * the handlers against a committed workspace on disk, then read the manifest back to see whether
 * it was written. Together they pin down where a member is refused and what a refusal leaves
 * untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/store.hpp"
#include "git/git2_repository.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "commands/membership/remote_identity.hpp"
#include "member_builder.hpp"
#include "commands/membership/repo_attach.hpp"
#include "commands/membership/repo_detach.hpp"
#include "commands/membership/repo_sync.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

using test_support::member;

TEST(DetachTarget, TokensNameOneEntry) {
    records::ManifestArtifact manifest;
    manifest.members = {member("mem_old", "libs/a", false), member("mem_new", "libs/a", true),
                        member("mem_gone", "solo", false),
                        member("mem_arc", "arc", true, records::ArtifactSourceKind::Archive),
                        member("mem_cut", "cut", false)};
    // mem_cut's detach was stopped between the manifest and the lock: inactive, still locked.
    records::LockArtifact lock;
    // An empty lock entry is enough, because the key's presence is what separates mem_cut from
    // mem_gone. Both are inactive, yet "cut" resolves to index 4 while "solo", which has no lock
    // entry, is refused as already detached.
    lock.members["mem_cut"] = records::ResolvedMemberArtifact{};
    // The index is a position in manifest.members as listed above, so inserting or reordering
    // members there means renumbering these cases.
    struct Case {
        std::string token;
        std::size_t index;
    };
    // A path prefers the active entry even when an inactive one comes first.
    for (const Case& c : {Case{"libs/a", 1}, Case{"mem_new", 1}, Case{"arc", 3}, Case{"mem_arc", 3}, Case{"cut", 4},
                          Case{"mem_cut", 4}}) {
        auto found = resolve_detach_member_index(manifest, lock, c.token);
        ASSERT_TRUE(found.has_value()) << c.token << ": " << found.error().message();
        EXPECT_EQ(*found, c.index) << c.token;
    }
    struct Refusal {
        std::string token;
        ErrorCode code;
        std::string message;
    };
    // The form of the token decides which rule answers. "mem" has no underscore and is looked up
    // like a path, giving MemberNotFound, while "mem_" is taken as an id with nothing after the
    // prefix and fails validation. "libs/a/" is not normalised to "libs/a", so it matches nothing.
    // "solo" is given as a path, but the message names the member's id.
    const Refusal refusals[] = {
        {"mem_old", ErrorCode::MemberInactive, "mem_old is already detached"},
        {"solo", ErrorCode::MemberInactive, "mem_gone is already detached"},
        {"libs/a/", ErrorCode::MemberNotFound, "member not found"},
        {"./libs/a", ErrorCode::PathEscape, "member path must not contain '.' components"},
        {"mem_zz", ErrorCode::MemberNotFound, "member not found"},
        {"mem", ErrorCode::MemberNotFound, "member not found"},
        {"mem_", ErrorCode::InvalidRequest, "id must start with mem_ and contain only portable characters"},
        {"../x", ErrorCode::PathEscape, "member path escapes the workspace"},
        {"", ErrorCode::PathEscape, "member path must be relative"},
        {"a/.git/b", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
    };
    for (const Refusal& r : refusals) {
        auto found = resolve_detach_member_index(manifest, lock, r.token);
        ASSERT_FALSE(found.has_value()) << r.token;
        EXPECT_EQ(found.error().code(), r.code) << r.token;
        EXPECT_EQ(found.error().message(), r.message) << r.token;
    }
}

TEST(AttachApply, ReplacesTheEntryInPlace) {
    records::ManifestArtifact manifest;
    manifest.schema = std::string(records::manifest_schema_v0);
    manifest.workspace.id = "ws_a";
    manifest.members = {member("mem_a", "a", true), member("mem_b", "b", false), member("mem_c", "c", true)};
    records::ManifestMember prepared = member("mem_b", "b", true);
    // The builder leaves desired unset, so the prepared row differs from the stored mem_b in its
    // desired ref as well as its active flag. The equality check below therefore fails if only the
    // flag is copied over.
    prepared.desired = records::DesiredRefArtifact{"topic", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(apply_prepared_attach(manifest, prepared).has_value());
    ASSERT_EQ(manifest.members.size(), 3U);
    EXPECT_EQ(manifest.members[1], prepared);
    // The id selects the row to replace, so an id absent from the manifest is an error and not a
    // request to append.
    auto unknown = apply_prepared_attach(manifest, member("mem_x", "x", true));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), ErrorCode::MemberNotFound);
    EXPECT_EQ(unknown.error().message(), "member id not found");
}

// The paths are judged before the checkout is looked at: none of these reach Git.
TEST(AttachPreparation, RefusesBeforeReadingTheCheckout) {
    records::ManifestArtifact manifest;
    manifest.schema = std::string(records::manifest_schema_v0);
    manifest.workspace.id = "ws_a";
    // Attaching mem_outer would make "a" active while the active mem_inner sits beneath it at
    // "a/b", hence the collision. The other two rows have no path conflict and fail on their kind
    // and on the reserved component.
    manifest.members = {member("mem_outer", "a", false), member("mem_inner", "a/b", true),
                        member("mem_arc", "arc", false, records::ArtifactSourceKind::Archive),
                        member("mem_git", "x/.git/y", false)};
    const git::Git2Repository backend = git::Git2Repository::create();
    struct Case {
        std::string id;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"mem_outer", ErrorCode::PathCollision, "member paths 'a/b' and 'a' collide"},
        {"mem_arc", ErrorCode::UnsupportedSourceKind, "repo attach supports Git members only"},
        {"mem_git", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {"mem_none", ErrorCode::MemberNotFound, "member id not found"},
    };
    for (const Case& c : cases) {
        // No workspace is set up at this root, so a check that opened the checkout first would
        // report some other error than the code and message expected here.
        auto prepared = prepare_attach(test::native_file_system(), backend, "/nonexistent/qvt-test/ws", manifest, c.id);
        ASSERT_FALSE(prepared.has_value()) << c.id;
        EXPECT_EQ(prepared.error().code(), c.code) << c.id;
        EXPECT_EQ(prepared.error().message(), c.message) << c.id;
    }
}

// A workspace written by hand with a Git member and an archive member: the commands that read
// checkouts must refuse the archive member, detach must not care.
class NonGitMembers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for every test, so a detach in one test does not show
    // up in the next.
    test::HandWorkspace ws;
    git::Git2Repository backend = git::Git2Repository::create();

    void SetUp() override {
        test::isolate_libgit2_configuration();
        // Declaration order fixes the manifest rows: mem_core is row 0 and mem_arc is row 1, which
        // DetachTakesAnyKind relies on. The repository has to exist before lock_from_checkout is
        // called for it.
        ws.declare("mem_core", "core");
        ws.make_member_repo("core");
        ws.lock_from_checkout("mem_core");
        // The kind is changed through the reference that declare returns, so this must come before
        // write(). No repository is made for this member.
        ws.declare("mem_arc", "arc").type = records::ArtifactSourceKind::Archive;
        ws.write();
        test::HandWorkspace::git(ws.root(), {"add", "-A"});
        test::HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    }

    // Targets may be member ids or paths: the tests pass both "arc" and "mem_arc". The remaining
    // selection fields stay empty, so the targets alone choose the members.
    protocol::RequestMeta meta(std::vector<std::string> targets) const {
        protocol::RequestMeta m;
        m.request_id = "r1";
        m.schema_version = "1";
        m.selection = protocol::Selection{std::nullopt, std::move(targets), {}, {}, {}};
        return m;
    }

    // Returns the raw text, not a parsed manifest, so comparing two results also catches a rewrite
    // that changes just layout or order.
    std::string manifest_bytes() const { return test::read_file(ws.root() / "qvt.conf" / "qvt.yml"); }
};

TEST_F(NonGitMembers, DetachTakesAnyKind) {
    auto detached = handle_detach_repo_member(backend.operation_services(&operation::wall_clock_ms), ws.root(), protocol::DetachRepoMemberRequest{meta({"arc"})}, "op_r1");
    ASSERT_TRUE(detached.has_value()) << detached.error().message();
    ASSERT_EQ(detached->envelope.members.size(), 1U);
    EXPECT_EQ(detached->envelope.members[0].source_kind, protocol::SourceKind::Archive);
    auto manifest = records::store::read_manifest_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(manifest.has_value());
    // Detaching keeps the row and clears its active flag; the neighbouring Git member must stay
    // active.
    EXPECT_FALSE(manifest->members[1].active);
    EXPECT_TRUE(manifest->members[0].active);
}

TEST_F(NonGitMembers, RemoteIdentityAndAttachRefuseAnArchiveMember) {
    const std::string before = manifest_bytes();
    test::HandWorkspace::git(ws.root() / "core", {"remote", "add", "origin", "https://example.invalid/core.git"});
    // Gives Clear something to remove, so that an early write to mem_core would be visible at the
    // end.
    test::HandWorkspace::git(ws.root() / "core", {"config", "remote.origin.qvtSshIdentity", "/keys/old"});
    protocol::RemoteIdentityRequest request;
    // The valid member is listed first on purpose: handling targets one at a time would clear
    // mem_core before reaching the refusal of mem_arc.
    request.meta = meta({"mem_core", "mem_arc"});
    request.remote = "origin";
    request.op = protocol::RemoteIdentityOp::Clear;
    auto identity = handle_remote_identity(backend.operation_services(&operation::wall_clock_ms), ws.root(), request, "op_r1");
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().code(), ErrorCode::UnsupportedSourceKind);
    EXPECT_EQ(identity.error().message(),
              "member 'mem_arc' at 'arc': identity configuration requires a Git repository");
    // The Git member selected before it keeps its value: nothing is written until every target is read.
    EXPECT_EQ(test::HandWorkspace::git(ws.root() / "core", {"config", "remote.origin.qvtSshIdentity"}), "/keys/old");

    // Attach is tried on a detached member, so mem_arc is detached first. That rewrites the
    // manifest, which is why a second snapshot is needed as the baseline for the refused attach.
    auto detached = handle_detach_repo_member(backend.operation_services(&operation::wall_clock_ms), ws.root(), protocol::DetachRepoMemberRequest{meta({"mem_arc"})}, "op_r2");
    ASSERT_TRUE(detached.has_value()) << detached.error().message();
    const std::string detached_bytes = manifest_bytes();
    // Shows that the snapshots do react to a write; without this, the final equality would prove
    // little.
    EXPECT_NE(detached_bytes, before);
    auto attached = handle_attach_repo_member(backend.operation_services(&operation::wall_clock_ms), ws.root(), protocol::AttachRepoMemberRequest{meta({"mem_arc"})}, "op_r3");
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error().code(), ErrorCode::UnsupportedSourceKind);
    EXPECT_EQ(attached.error().message(), "repo attach supports Git members only");
    EXPECT_EQ(manifest_bytes(), detached_bytes);
}

TEST_F(NonGitMembers, SyncRejectsAnArchiveMemberAndWritesNothing) {
    // The remote is added to the checkout after the manifest was written, so mem_core has a
    // difference that sync could record.
    test::HandWorkspace::git(ws.root() / "core", {"remote", "add", "upstream", "https://example.invalid/up.git"});
    const std::string before = manifest_bytes();
    protocol::RepoSyncRequest request;
    request.meta = meta({"mem_core", "mem_arc"});
    auto synced = handle_repo_sync(backend.operation_services(&operation::wall_clock_ms), ws.root(), request, "op_r1");
    // Unlike the identity and attach handlers, sync returns a response here and reports the
    // refusal in the member's own row.
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    const auto& rows = synced->envelope.members;
    ASSERT_EQ(rows.size(), 2U);
    // One rejected row makes the aggregate Rejected even though mem_core is Ok, and the unchanged
    // bytes below show that the Ok row was not written either.
    EXPECT_EQ(synced->envelope.meta.aggregate_status, protocol::AggregateStatus::Rejected);
    EXPECT_EQ(rows[0].status, protocol::MemberStatus::Ok);
    EXPECT_EQ(rows[1].status, protocol::MemberStatus::Rejected);
    EXPECT_EQ(rows[1].source_kind, protocol::SourceKind::Archive);
    ASSERT_TRUE(rows[1].error.has_value());
    EXPECT_EQ(rows[1].error->code, ErrorCode::UnsupportedSourceKind);
    EXPECT_EQ(rows[1].error->message, "repo sync supports git members only");
    EXPECT_EQ(manifest_bytes(), before);
}

}  // namespace
}  // namespace qvt::commands::membership
