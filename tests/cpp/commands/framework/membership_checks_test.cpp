/*
 * Checks the rules for admitting a member to a workspace, and the helpers that build and compare
 * its records. The admission tests go from identifiers through target directories and overlapping
 * paths to links that would lead a checkout elsewhere. Later tests cover lock rows, the path
 * recorded for an existing repository, the syncing of remotes, and the commits that stored
 * snapshots prove for a member. Manifests are built in memory, while the path rules run against
 * real temporary trees with links. Whether inactive members count differs from rule to rule, so
 * many manifests here hold one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "records/store.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"
#include "commands/framework/marker_time.hpp"
#include "commands/framework/membership_checks.hpp"
#include "manifest_builders.hpp"

namespace qvt::commands::framework {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

using test_support::manifest_of;
using test_support::member;

// Only an identifier is compared. A missing reference, or one that gives just a root, passes,
// since there is nothing to contradict the manifest.
TEST(Admission, WorkspaceIdentifier) {
    const auto manifest = manifest_of({});
    EXPECT_TRUE(assert_workspace_id(manifest, std::nullopt).has_value());
    EXPECT_TRUE(assert_workspace_id(manifest, protocol::WorkspaceRef{"/x", std::nullopt}).has_value());
    EXPECT_TRUE(assert_workspace_id(manifest, protocol::WorkspaceRef{std::nullopt, "ws_a"}).has_value());
    auto other = assert_workspace_id(manifest, protocol::WorkspaceRef{std::nullopt, "ws_b"});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code(), ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(other.error().message(), "workspace id does not match manifest");
}

TEST(Lookup, MembersByIdAnswerAsTheManifestScanDoes) {
    // A hand-edited manifest may hold an id twice: both lookups answer its first member.
    const auto manifest = manifest_of({member("mem_a", "a", true), member("mem_old", "old", false),
                                       member("mem_a", "a2", true), member("mem_b", "b", true)});
    const ManifestMembersById by_id(manifest);
    // Besides two active members and an inactive one, this asks for an absent id, the empty string
    // and the bare prefix "mem_". An index that matched by prefix would differ from the scan on
    // the last of these.
    for (const std::string id : {"mem_a", "mem_old", "mem_b", "mem_c", "", "mem_"}) {
        SCOPED_TRACE(id);
        // The scan is the yardstick, and the index must answer the same for ids that are absent as
        // well.
        EXPECT_EQ(by_id.find(id), find_manifest_member(manifest, id));
        const auto scanned = manifest_member(manifest, id);
        const auto indexed = by_id.member(id);
        ASSERT_EQ(indexed.has_value(), scanned.has_value());
        if (scanned) {
            EXPECT_EQ(*indexed, *scanned);
        } else {
            EXPECT_EQ(indexed.error().code(), ErrorCode::MemberNotFound);
            EXPECT_EQ(indexed.error().message(), scanned.error().message());
        }
    }
    // For the repeated id the first entry wins, path "a" and not "a2". An index that let later
    // entries overwrite earlier ones would fail here.
    EXPECT_EQ(by_id.find("mem_a")->path, "a");
    EXPECT_EQ(by_id.find("mem_old")->path, "old");
}

// An inactive member keeps its id reserved, so mem_old cannot be given to a new member.
TEST(Admission, DuplicateIdsIncludeInactiveMembers) {
    const auto manifest = manifest_of({member("mem_a", "a", true), member("mem_old", "old", false)});
    EXPECT_TRUE(reject_duplicate_member_id(manifest, "mem_new").has_value());
    auto taken = reject_duplicate_member_id(manifest, "mem_old");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(taken.error().message(), "member id is already registered");
}

// A target may be missing or an empty directory. A hidden file is enough to make it non-empty, and
// a link is refused even though it points at an empty directory, so the link itself is judged and
// not what it leads to.
TEST(Admission, TargetAvailability) {
    test::TempDir dir;
    fs::create_directories(dir / "empty");
    test::write_file(dir / "hidden/.keep", "");
    test::write_file(dir / "file", "x");
    fs::create_symlink(dir / "empty", dir / "link");
    const auto native = filesystem::NativeFileSystem::create();
    EXPECT_TRUE(ensure_member_target_available_in(*native, dir / "missing").has_value());
    EXPECT_TRUE(ensure_member_target_available_in(*native, dir / "empty").has_value());
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"hidden", "member path is not empty"},
        {"file", "member path exists and is not a directory"},
        {"link", "member path exists and is not a directory"},
    };
    for (const auto& [name, message] : refused) {
        auto result = ensure_member_target_available_in(*native, dir / name);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().code(), ErrorCode::PathCollision);
        EXPECT_EQ(result.error().message(), message);
    }
}

// Paths collide when one contains the other, in either direction: libs holds libs/core, and
// libs/core/inner lies within it. The path of the inactive member is free again, unlike its id.
// The message puts the recorded path first and the new one second.
TEST(Admission, PathOverlapWithActiveMembers) {
    const auto manifest = manifest_of({member("mem_c", "libs/core", true), member("mem_o", "old", false)});
    auto check = [&](const std::string& path) {
        auto parsed = records::MemberPath::parse(path);
        EXPECT_TRUE(parsed.has_value());
        return reject_existing_active_member_path_overlap(manifest, *parsed);
    };
    // Shares the letters "libs" with the recorded path but is a different component, so there is
    // no collision.
    EXPECT_TRUE(check("libs2").has_value());
    EXPECT_TRUE(check("old").has_value());
    auto nested = check("libs");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().code(), ErrorCode::PathCollision);
    EXPECT_EQ(nested.error().message(), "member paths 'libs/core' and 'libs' collide");
    EXPECT_FALSE(check("libs/core/inner").has_value());
}

TEST(Admission, ParentsOfANewCheckoutAreRealDirectoriesOutsideRecordedCheckouts) {
    test::TempDir dir;
    const fs::path root = dir / "ws";
    fs::create_directories(root / "libs/deep");
    fs::create_directories(root / "m1");
    fs::create_directories(root / "old");
    fs::create_directories(dir / "elsewhere");
    test::write_file(root / "file", "x");
    fs::create_symlink(dir / "elsewhere", root / "outlink");
    fs::create_symlink(root / "m1", root / "libs/alias");
    fs::create_symlink(dir / "missing", root / "dangling");
    // The trailing slashes in "old//" check that a recorded path is normalized before it is
    // compared; the message below shows it as 'old'. The member is inactive, yet its checkout
    // still counts for this rule.
    const auto manifest = manifest_of({member("mem_m1", "m1", true), member("mem_old", "old//", false)});
    const auto native = filesystem::NativeFileSystem::create();
    auto check = [&](const char* text) {
        return ensure_member_parents_confined_in(*native, root, manifest, records::MemberPath::parse(text).value());
    };
    // Parents that do not exist yet are accepted. "outlink" passes because the rule looks at the
    // parents and not at the last component, and "m1x/a" passes because m1x merely begins with the
    // same letters as the member m1.
    for (const char* text : {"new", "libs/deep/x", "libs/new/more/x", "outlink", "m1x/a"}) {
        EXPECT_TRUE(check(text).has_value()) << text;
    }
    // Any link among the parents is refused, even libs/alias, whose target lies inside the
    // workspace. A plain file and a dangling link give the same message, and it names the first
    // component that is at fault.
    const std::pair<const char*, const char*> refused[] = {
        {"outlink/sub",
         "member path 'outlink/sub' passes through 'outlink', which is not a directory of the workspace"},
        {"libs/alias/sub", "member path 'libs/alias/sub' passes through 'libs/alias', which is not a directory of the "
                           "workspace"},
        {"dangling/sub", "member path 'dangling/sub' passes through 'dangling', which is not a directory of the "
                         "workspace"},
        {"file/sub", "member path 'file/sub' passes through 'file', which is not a directory of the workspace"},
        {"old/sub/x", "member path 'old/sub/x' lies inside the checkout of member path 'old'"},
        {"m1/sub", "member path 'm1/sub' lies inside the checkout of member path 'm1'"},
    };
    for (const auto& [text, message] : refused) {
        auto result = check(text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().code(), ErrorCode::PathEscape);
        EXPECT_EQ(result.error().message(), message);
    }
}

// Turns a live head and status into a lock row, then checks small helpers on the same kind of
// data. The row is marked materialized because it describes a checkout that was just read; with a
// detached head the branch stays unset.
TEST(LockState, ResolvedMemberAndHelpers) {
    const auto m = member("mem_core", "core", true, "src_core");
    git::GitStatus status;
    status.dirty = true;
    const auto row = resolved_member(m, git::GitHeadState{std::nullopt, "abc", true}, status);
    EXPECT_EQ(row.path, "core");
    EXPECT_EQ(row.source_id, "src_core");
    EXPECT_EQ(row.commit, "abc");
    EXPECT_FALSE(row.branch.has_value());
    EXPECT_EQ(row.detached, true);
    EXPECT_EQ(row.dirty, true);
    EXPECT_EQ(row.materialized, true);
    EXPECT_FALSE(row.upstream.has_value());

    // The prefix is exchanged and the rest kept, so mem_core gives src_core.
    EXPECT_EQ(default_source_id("mem_core"), "src_core");
    const auto manifest =
        manifest_of({member("mem_a", "a", true, "src_s"), member("mem_b", "b", false, "src_s"), member("mem_c", "c", true)});
    // The inactive mem_b is listed as well, so a source used by a retired member still counts as
    // used.
    EXPECT_EQ(members_with_source_id(manifest, "src_s"), (std::vector<std::string>{"mem_a", "mem_b"}));
    EXPECT_EQ(marker_time(1'600'000'000'123), "unix-ms:1600000000123");
    // A time before the epoch is clamped to 0 and does not give a negative marker.
    EXPECT_EQ(marker_time(-1), "unix-ms:0");

    // A branch is wanted if the head has one, otherwise the commit. With neither, there is nothing
    // to check out elsewhere and the state is marked as local.
    EXPECT_EQ(desired_from_head({"main", std::nullopt, false}).branch, "main");
    EXPECT_EQ(desired_from_head({std::nullopt, "abc", true}).commit, "abc");
    EXPECT_EQ(desired_from_head({std::nullopt, std::nullopt, false}).local_only, true);
}

TEST(ExistingRepoMemberPath, Cases) {
    test::TempDir dir;
    fs::create_directories(dir / "ws/libs/a");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "ws/libs/a", dir / "ws/alias");
    const fs::path root = dir / "ws";
    // Without a given path, the member path is the location relative to the root.
    auto implied = existing_repo_member_path(root, root / "libs/a", std::nullopt);
    ASSERT_TRUE(implied.has_value());
    EXPECT_EQ(implied->as_str(), "libs/a");
    // A given path may run through a link as long as it reaches the same repository. The spelling
    // "alias" is kept and not replaced by libs/a.
    auto named = existing_repo_member_path(root, root / "libs/a", "alias");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->as_str(), "alias");

    // "libs" exists but is not the repository, so existence alone is not enough. The workspace
    // root as repository leaves no path below the root to record, and it is refused with the same
    // error code.
    const std::vector<std::tuple<fs::path, std::optional<std::string>, std::string>> refused = {
        {dir / "outside", std::nullopt, "repository_path must be inside the workspace when member_path is omitted"},
        {root / "libs/a", "libs", "member_path must point at repository_path"},
        {root, std::nullopt, "member path must be relative"},
    };
    for (const auto& [repository, path, message] : refused) {
        auto result = existing_repo_member_path(root, repository, path);
        ASSERT_FALSE(result.has_value()) << message;
        EXPECT_EQ(result.error().code(), ErrorCode::PathEscape);
        EXPECT_EQ(result.error().message(), message);
    }
}

TEST(ExistingRepoMemberPath, NameThatIsNotUtf8IsNeverRecorded) {
    test::TempDir dir;
    const fs::path root = dir / "ws";
    // The byte 0xff cannot occur in valid UTF-8. The file system has to accept such a name for
    // this test to set itself up.
    fs::create_directories(root / "real\xff");
    fs::create_symlink(root / "real\xff", root / "link");
    // Implied from the location, the replaced spelling names nothing there.
    auto implied = existing_repo_member_path(root, root / "link", std::nullopt);
    ASSERT_FALSE(implied.has_value());
    EXPECT_EQ(implied.error().code(), ErrorCode::PathEscape);
    EXPECT_EQ(implied.error().message(), "member_path must point at repository_path");
    // Named through the link the user made, it passes.
    auto named = existing_repo_member_path(root, root / "link", "link");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->as_str(), "link");
}

// A repository to be registered must not be the root, part of its Git directory, or part of
// another member's checkout. The location and the member path are passed separately, because a
// link can give a forbidden location a harmless name.
TEST(ExistingRepoMemberPath, CheckoutInsideWorkspaceInternals) {
    test::TempDir dir;
    const fs::path root = dir / "ws";
    fs::create_directories(root / ".git/modules/x");
    fs::create_directories(root / "m1/nested");
    fs::create_directories(root / "old");
    fs::create_directories(root / "free");
    fs::create_directories(dir / "outside");
    fs::create_symlink(root / "m1", root / "alias");
    fs::create_symlink(dir / "outside", root / "extlink");
    const auto manifest = manifest_of({member("mem_m1", "m1", true), member("mem_old", "old", false)});
    auto check = [&](const fs::path& checkout, const char* text) {
        return reject_checkout_inside_workspace_internals(root, checkout, manifest,
                                                          records::MemberPath::parse(text).value());
    };
    EXPECT_TRUE(check(root / "free", "free").has_value());
    // A link that leads out of the workspace is allowed here: its target lies in none of the
    // protected places.
    EXPECT_TRUE(check(root / "extlink", "extlink").has_value());
    EXPECT_TRUE(check(root / "old", "old").has_value());  // the retired member's own checkout: reattach
    // The alias rows reach m1 through a link, so locations are compared after links are resolved.
    // The last row is the same directory as the accepted "old" above, but under another member
    // path, so only the retired member's own path lets it be used again.
    const std::tuple<fs::path, const char*, const char*> refused[] = {
        {root, "rootlink", "repository_path is the workspace root itself"},
        {root / ".git", "gitlink", "repository_path lies inside the workspace root's Git directory"},
        {root / ".git/modules/x", "x", "repository_path lies inside the workspace root's Git directory"},
        {root / "m1/nested", "nestlink", "repository_path lies inside the checkout of member mem_m1"},
        {root / "alias/nested", "alias/nested", "repository_path lies inside the checkout of member mem_m1"},
        {root / "alias", "alias", "repository_path lies inside the checkout of member mem_m1"},
        {root / "old", "oldlink", "repository_path lies inside the checkout of member mem_old"},
    };
    for (const auto& [checkout, text, message] : refused) {
        auto result = check(checkout, text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().code(), ErrorCode::PathEscape);
        EXPECT_EQ(result.error().message(), message);
    }
}

// Recorded remotes keep their place and flags. origin takes the new URL B, backup stays although
// the checkout lacks it, and bare keeps R because the checkout offers no URL to replace it.
// Unknown remotes follow in checkout order.
TEST(Remotes, SyncAddsAndUpdatesButNeverRemoves) {
    const std::vector<records::RemoteArtifact> recorded = {{"origin", "A", true, false}, {"backup", "K", false, true},
                                                            {"bare", "R", true, true}};
    const std::vector<git::GitRemote> checkout = {
        {"upstream", "U", std::nullopt}, {"origin", "B", std::nullopt}, {"bare", std::nullopt, std::nullopt},
        {"nourl", std::nullopt, std::nullopt}, {"pushonly", std::nullopt, "P"}};
    // A new remote without any URL is recorded with an empty one and both flags set. One with just
    // a push URL takes that URL, with the first flag false.
    const std::vector<records::RemoteArtifact> expected = {
        {"origin", "B", true, false},   {"backup", "K", false, true}, {"bare", "R", true, true},
        {"upstream", "U", true, true},  {"nourl", "", true, true},    {"pushonly", "P", false, true}};
    EXPECT_EQ(sync_member_remotes(recorded, checkout), expected);
    // With no recorded list to start from, the result is simply what the checkout has, again with
    // an empty string for a missing URL.
    EXPECT_EQ(observed_remotes({{"origin", "O", std::nullopt}, {"upstream", std::nullopt, std::nullopt}}),
              (std::vector<records::RemoteArtifact>{{"origin", "O", true, true}, {"upstream", "", true, true}}));
}

TEST(Remotes, SyncAggregateAndErrorRow) {
    using S = protocol::MemberStatus;
    using A = protocol::AggregateStatus;
    // Builds rows that differ in status alone, as the aggregate is meant to depend on nothing
    // else.
    auto rows = [](std::vector<S> statuses) {
        std::vector<protocol::MemberResponse> out;
        for (S s : statuses) {
            protocol::MemberResponse row;
            row.status = s;
            out.push_back(row);
        }
        return out;
    };
    // The worst status decides: Failed goes before Rejected. After that, one Planned row makes the
    // whole Accepted even beside an Ok. Noop needs every row to be Noop, which an empty list also
    // satisfies; a mix of Ok and Noop is Ok.
    EXPECT_EQ(repo_sync_aggregate(rows({S::Noop, S::Rejected, S::Failed})), A::Failed);
    EXPECT_EQ(repo_sync_aggregate(rows({S::Noop, S::Rejected})), A::Rejected);
    EXPECT_EQ(repo_sync_aggregate(rows({S::Planned, S::Ok})), A::Accepted);
    EXPECT_EQ(repo_sync_aggregate(rows({S::Noop, S::Noop})), A::Noop);
    EXPECT_EQ(repo_sync_aggregate(rows({S::Ok, S::Noop})), A::Ok);
    EXPECT_EQ(repo_sync_aggregate(rows({})), A::Noop);

    // The error already names another member. The row must overwrite that with the id and path of
    // the member being synced, or the response would blame the wrong one.
    const model::ModelError error = model::ModelError(ErrorCode::MemberNotFound, "member is not materialized")
                                        .with_member_fields(std::string("mem_other"), std::nullopt);
    const auto row = repo_sync_member_error(member("mem_a", "a", true), protocol::SourceKind::Git, error, S::Rejected);
    EXPECT_EQ(row.member_id, "mem_a");
    EXPECT_EQ(row.status, S::Rejected);
    EXPECT_EQ(row.target_kind, model::TargetKind::Member);
    ASSERT_TRUE(row.error.has_value());
    EXPECT_EQ(row.error->member_id, "mem_a");
    EXPECT_EQ(row.error->member_path, "a");
    EXPECT_EQ(row.error->message, "member is not materialized");
    EXPECT_FALSE(row.git_status.has_value());
}

// A member without history still gets an entry with an empty list, so callers can look up any id
// they asked for. The repeated mem_a adds no second entry.
TEST(HistoricalIdentity, EmptyWorkspaceAnswersEveryAskedMember) {
    test::TempDir dir;
    auto commits = historical_member_commits(test::native_file_system(), dir.path(), {"mem_a", "mem_b", "mem_a"});
    ASSERT_TRUE(commits.has_value()) << commits.error().message();
    ASSERT_EQ(commits->size(), 2U);
    EXPECT_TRUE(commits->at("mem_a").empty());
    EXPECT_TRUE(commits->at("mem_b").empty());
}

// The commit is optional so that a test can store a row that proves nothing.
records::ResolvedMemberArtifact row_at(std::string path, std::optional<std::string> commit) {
    records::ResolvedMemberArtifact row;
    row.path = std::move(path);
    row.source_id = "src_x";
    row.commit = std::move(commit);
    return row;
}

// Snapshots are written in the order b, a, c with the same creation time, so the order of the
// result can come neither from the writing order nor from the clock.
TEST(HistoricalIdentity, SnapshotsAreEvidenceAndABrokenMarkerFailsTheCall) {
    test::TempDir dir;
    const std::string c1(40, '1');
    const std::string c2(40, '2');
    // A failed ASSERT in here leaves just the lambda, not the test; the checks after the calls
    // would then fail on their own.
    auto write = [&](const std::string& id, records::ResolvedMembers members) {
        records::SnapshotArtifact snapshot;
        snapshot.schema = std::string(records::snapshot_schema_v0);
        snapshot.workspace_id = "ws_a";
        snapshot.snapshot_id = id;
        snapshot.created_at = "unix-ms:1";
        snapshot.created_by.actor_id = "tester";
        snapshot.members = std::move(members);
        auto written = records::store::write_snapshot_in(test::native_file_system(), dir.path(), snapshot);
        ASSERT_TRUE(written.has_value()) << written.error().message();
    };
    write("snap-b", {{"mem_a", row_at("a", c2)}, {"mem_z", row_at("z", c1)}});
    write("snap-a", {{"mem_a", row_at("a", c2)}, {"mem_b", row_at("b", std::nullopt)}});
    write("snap-c", {{"mem_a", row_at("a", c1)}});
    auto commits = historical_member_commits(test::native_file_system(), dir.path(), {"mem_a", "mem_b"});
    ASSERT_TRUE(commits.has_value()) << commits.error().message();
    // Commits are sorted by their id, so c1 comes first although snap-c was written last. The two
    // snapshots that hold c2 are gathered under one entry, with their names sorted as well.
    const std::vector<HistoricalCommitEvidence> expected = {{c1, {"snapshot:snap-c"}},
                                                            {c2, {"snapshot:snap-a", "snapshot:snap-b"}}};
    EXPECT_EQ(commits->at("mem_a"), expected);
    // snap-a does list mem_b, but without a commit, so it gives no evidence.
    EXPECT_TRUE(commits->at("mem_b").empty());
    // mem_z occurs in a snapshot but was not asked for, so it is left out.
    EXPECT_EQ(commits->count("mem_z"), 0U);

    // The unclosed bracket is not valid YAML. The snapshots are still readable, yet the whole call
    // fails, so a caller cannot take an incomplete history for a full one.
    test::write_file(dir / "qvt.conf/markers/broken.yaml", "schema: [\n");
    EXPECT_FALSE(historical_member_commits(test::native_file_system(), dir.path(), {"mem_a"}).has_value());
}

}  // namespace
}  // namespace qvt::commands::framework
