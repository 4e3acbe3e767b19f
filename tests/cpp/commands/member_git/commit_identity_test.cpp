// The identity every repository of one workspace commit shares, and the marker rows: the
// trailer text is read back by the history, so it is checked byte for byte.

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/member_git/commit.hpp"
#include "commands/member_git/commit_identity.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "support/git_fixture.hpp"
#include "support/fixed_ids.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;

// Checks the identity that the commits of one workspace commit have in common, first helper by
// helper and then through handle_commit. The helper tests fix the trailer text, the URL hash, the
// marker path, the target order and the member rows as exact values. The last two tests build a
// StagedWorkspace, replace the clock or identifier source in the services, and read the outcome
// back from git and the marker store. The digest here is the one expected once stripping line
// feeds leaves an empty URL.
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CommitMessage, TrailerBlockFollowsTheMessageWithoutItsTrailingLineFeeds) {
    CommitMarkerContext context;
    context.commit_id = "0190f2a4-1c2b-7abc-8def-0123456789ab";
    context.workspace_id = "ws_demo";
    // Two line feeds set the block off as a paragraph of its own, which git needs to read it as
    // trailers. The text ends without a line feed, so a further trailer has to bring its own.
    const std::string trailers = "\n\nQVT-Commit-ID: 0190f2a4-1c2b-7abc-8def-0123456789ab\nQVT-Workspace-ID: ws_demo";
    struct Case {
        std::string message;
        std::string kept;
    };
    // Line feeds are stripped at the very end and nowhere else: "Fix it\r\n" loses one character
    // and keeps its carriage return, and the blank line inside "Subject\n\nBody\n" stays. A
    // message of line feeds alone shrinks to nothing, leaving the trailer block with its two
    // leading line feeds.
    const Case cases[] = {
        {"Fix it", "Fix it"},
        {"Fix it\n\n", "Fix it"},
        {"Fix it\r\n", "Fix it\r"},
        {"Subject\n\nBody\n", "Subject\n\nBody"},
        {"", ""},
        {"\n\n\n", ""},
        {"ends in blank \n", "ends in blank "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(context.commit_message(c.message), c.kept + trailers) << c.message;
    }
    // The hash was unset in the cases above and produced no line. Once set, it follows the
    // workspace trailer, with its prefix unchanged.
    context.origin_url_hash = "sha256:" + empty_sha256;
    EXPECT_EQ(context.commit_message("m"), "m" + trailers + "\nQVT-Origin-URL-Hash: sha256:" + empty_sha256);
}

TEST(OriginUrlHash, OnlyTrailingLineFeedsAreIgnored) {
    const std::string plain = origin_url_hash("https://example.invalid/ws.git").value();
    // SHA-256 yields 32 bytes, so 64 hex digits follow the seven characters of the prefix, 71 in
    // all.
    EXPECT_EQ(plain.size(), std::string("sha256:").size() + 64);
    EXPECT_TRUE(plain.starts_with("sha256:"));
    EXPECT_EQ(origin_url_hash("https://example.invalid/ws.git\n\n").value(), plain);
    // The URL is hashed as spelled, without normalising: a carriage return, a dropped suffix, an
    // upper-case scheme or a trailing space each gives a different hash.
    for (const char* other : {"https://example.invalid/ws.git\r", "https://example.invalid/ws",
                              "HTTPS://example.invalid/ws.git", "https://example.invalid/ws.git "}) {
        EXPECT_NE(origin_url_hash(other).value(), plain) << other;
    }
    // A URL that is empty after stripping is still hashed, not refused.
    EXPECT_EQ(origin_url_hash("\n").value(), "sha256:" + empty_sha256);
}

TEST(OriginUrlHash, OnlyTheRemoteNamedExactlyOrigin) {
    const git::Git2Repository backend = git::Git2Repository::create();
    test::GitFixture root;
    // A missing remote is a successful result holding no hash, not an error.
    EXPECT_EQ(root_origin_url_hash(backend, root.path()).value(), std::nullopt);
    // Remote names are case-sensitive, so "Origin" does not count, and no other remote is used as
    // a fallback.
    root.git({"remote", "add", "Origin", "https://example.invalid/upper.git"});
    root.git({"remote", "add", "upstream", "https://example.invalid/up.git"});
    EXPECT_EQ(root_origin_url_hash(backend, root.path()).value(), std::nullopt);
    root.git({"remote", "add", "origin", "https://example.invalid/ws.git"});
    EXPECT_EQ(root_origin_url_hash(backend, root.path()).value(),
              origin_url_hash("https://example.invalid/ws.git").value());
}

TEST(PreflightMarkerPath, CreatesTheDirectoryAndRefusesAnExistingMarker) {
    test::TempDir dir;
    const std::string id = "0190f2a4-1c2b-7abc-8def-0123456789ab";
    ASSERT_TRUE(preflight_marker_path(dir.path(), id));
    EXPECT_TRUE(fs::is_directory(dir.path() / "qvt.conf/markers"));
    // An existing directory is fine; only the marker file itself is refused.
    ASSERT_TRUE(preflight_marker_path(dir.path(), id));
    // The content is not a valid marker on purpose: the file's existence is enough for a refusal,
    // so an earlier marker is not overwritten.
    test::write_file(dir.path() / "qvt.conf/markers" / (id + ".yaml"), "left by an earlier run\n");
    auto refused = preflight_marker_path(dir.path(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message(), "commit marker '" + id + "' already exists");

    // A file where the directory must be cannot be worked around.
    test::TempDir blocked;
    // With a plain file in its place the directory cannot be created. This is reported as IoError,
    // to tell it apart from the InvalidRequest of a duplicate identifier.
    test::write_file(blocked.path() / "qvt.conf/markers", "a file\n");
    auto failed = preflight_marker_path(blocked.path(), id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), model::ErrorCode::IoError);
    EXPECT_TRUE(failed.error().message().starts_with("failed to create commit marker directory: "));
}

TEST(SelectedMarkerTargets, RootFirstThenSelectionOrder) {
    // The selection is not sorted: mem_b stays ahead of mem_a, and the flag puts "@root" in front
    // of both.
    EXPECT_EQ(selected_marker_targets({"mem_b", "mem_a"}, true), (std::vector<std::string>{"@root", "mem_b", "mem_a"}));
    EXPECT_EQ(selected_marker_targets({"mem_b"}, false), (std::vector<std::string>{"mem_b"}));
}

TEST(MarkerMemberMap, LiveRowsAndFallbacks) {
    test::HandWorkspace ws(false);
    // Each member stands for one case: a checkout, a lock row whose checkout is gone, neither of
    // these, inactive, and inactive but named in the selection passed below.
    ws.declare("mem_live", "live");
    ws.declare("mem_gone", "gone");
    ws.declare("mem_bare", "bare");
    ws.declare("mem_off", "off").active = false;
    ws.declare("mem_picked", "picked").active = false;
    ws.make_member_repo("live");
    ws.make_member_repo("gone");
    ws.lock_from_checkout("mem_gone");
    // The checkout goes after the lock row was taken from it; the other way round there would be
    // nothing to lock.
    fs::remove_all(ws.member_dir("gone"));
    const git::Git2Repository backend = git::Git2Repository::create();

    auto map = marker_member_map(backend, ws.root(), ws.manifest().members, ws.lock().members, {"mem_picked"});
    ASSERT_TRUE(map) << map.error().display();
    // Five members are declared and four rows come back: mem_off is inactive and not selected,
    // while mem_picked gets in through the selection.
    EXPECT_EQ(map->size(), 4U);
    EXPECT_FALSE(map->contains("mem_off"));

    const records::ResolvedMemberArtifact& live = map->at("mem_live");
    EXPECT_EQ(live.commit, test::HandWorkspace::git(ws.member_dir("live"), {"rev-parse", "HEAD"}));
    EXPECT_EQ(live.materialized, true);

    // The fallback is the lock row with one field changed. Comparing whole rows also catches a
    // change to any other field.
    records::ResolvedMemberArtifact gone = ws.lock().members.at("mem_gone");
    gone.materialized = false;
    EXPECT_EQ(map->at("mem_gone"), gone);

    // With no checkout and no lock row, what the manifest declares is kept and the git state stays
    // unset, so unknown is not mistaken for clean or attached.
    const records::ResolvedMemberArtifact& bare = map->at("mem_bare");
    EXPECT_EQ(bare.path, "bare");
    EXPECT_EQ(bare.source_id, "src_bare");
    EXPECT_EQ(bare.commit, std::nullopt);
    EXPECT_EQ(bare.branch, std::nullopt);
    EXPECT_EQ(bare.detached, std::nullopt);
    EXPECT_EQ(bare.dirty, std::nullopt);
    EXPECT_EQ(bare.materialized, false);
    EXPECT_EQ(map->at("mem_picked").materialized, false);
}

// The 123 milliseconds are there to show rounding: a marker keeps them, while git dates hold whole
// seconds and give 1600000000.
std::int64_t fixed_commit_clock_ms() { return 1'600'000'000'123; }

// A workspace whose root and one member hold a staged change.
struct StagedWorkspace {
    StagedWorkspace() {
        test::isolate_libgit2_configuration();
        ws.declare("mem_a", "libs/a");
        ws.make_member_repo("libs/a");
        ws.lock_from_checkout("mem_a");
        ws.write();
        // Must come before the add below, or git would record the nested member repository in the
        // root's index. The exclude file itself is not tracked.
        test::write_file(ws.root() / ".git" / "info" / "exclude", "/libs/\n");
        test::HandWorkspace::git(ws.root(), {"add", "-A"});
        test::HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
        // Both changes are staged after the baseline commit, so member and root each have
        // something new to commit.
        test::write_file(ws.member_dir("libs/a") / "change.txt", "change\n");
        test::HandWorkspace::git(ws.member_dir("libs/a"), {"add", "change.txt"});
        test::write_file(ws.root() / "notes.txt", "root change\n");
        test::HandWorkspace::git(ws.root(), {"add", "notes.txt"});
    }

    [[nodiscard]] model::Result<protocol::CommitResponse> commit(const git::OperationServices& services) const {
        protocol::CommitRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.message = "timed";
        return handle_commit(services, ws.root(), request, "op_r1");
    }

    test::HandWorkspace ws;
};

// The run's identifier, its marker and the commits it makes take their time from the request's
// clock and the identifier's random bits from the request's identifier source.
TEST(CommitMarker, IdentifierMarkerAndCommitsAreMadeFromTheRequestsClockAndIds) {
    const StagedWorkspace staged;
    git::OperationServices services = test::native_services();
    // Just these two sources are replaced; the files and git repositories remain real.
    services.now_ms = &fixed_commit_clock_ms;
    services.ids_for = &test::fixed_ids;
    auto committed = staged.commit(services);
    ASSERT_TRUE(committed) << committed.error().display();

    // The first 48 bits of a version 7 UUID are the time in milliseconds: 1600000000123 is
    // 0x0174876e807b, hence 0174876e-807b. The digit 7 that follows is the version, and the random
    // part comes from fixed_ids.
    const std::string id = "0174876e-807b-76a7-a8a9-aaabacadaeaf";
    auto markers = records::store::list_markers_in(test::native_file_system(), staged.ws.root());
    ASSERT_TRUE(markers) << markers.error().display();
    ASSERT_EQ(markers->size(), 1U);
    const records::MarkerArtifact& marker = markers->front();
    EXPECT_EQ(marker.created_at, "unix-ms:1600000000123");
    EXPECT_EQ(marker.qvt_commit_id, id);
    for (const fs::path& repository : {staged.ws.member_dir("libs/a"), staged.ws.root()}) {
        // Reads author time, committer time and then the whole message, so a commit that took
        // either time from the system clock fails.
        const std::string log = test::HandWorkspace::git(repository, {"log", "-1", "--format=%at %ct%n%B"});
        EXPECT_TRUE(log.starts_with("1600000000 1600000000\n")) << repository << ": " << log;
        EXPECT_NE(log.find("QVT-Commit-ID: " + id), std::string::npos) << repository << ": " << log;
    }
}

// Without random bytes there is no identifier: the run is refused before anything is committed.
TEST(CommitMarker, WithoutRandomBytesTheRunIsRefusedBeforeAnyCommit) {
    const StagedWorkspace staged;
    // Both heads are noted before the run, because the refusal has to leave them exactly here.
    const std::string member_head = test::HandWorkspace::git(staged.ws.member_dir("libs/a"), {"rev-parse", "HEAD"});
    const std::string root_head = test::HandWorkspace::git(staged.ws.root(), {"rev-parse", "HEAD"});
    git::OperationServices services = test::native_services();
    services.ids_for = &test::failing_random_ids;
    auto refused = staged.commit(services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(refused.error().message(), "failed to generate commit marker UUID randomness: Input/output error");
    EXPECT_EQ(test::HandWorkspace::git(staged.ws.member_dir("libs/a"), {"rev-parse", "HEAD"}), member_head);
    EXPECT_EQ(test::HandWorkspace::git(staged.ws.root(), {"rev-parse", "HEAD"}), root_head);
    const auto markers = records::store::list_markers_in(test::native_file_system(), staged.ws.root());
    // The listing itself has to succeed, since a failed read would prove nothing about markers.
    ASSERT_TRUE(markers) << markers.error().display();
    EXPECT_TRUE(markers->empty());
}

}  // namespace
}  // namespace qvt::commands::member_git
