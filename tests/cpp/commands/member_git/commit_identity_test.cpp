// The identity every repository of one workspace commit shares, and the marker rows: the
// trailer text is read back by the history, so it is checked byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "commands/member_git/commit.hpp"
#include "commands/member_git/commit_identity.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;

const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CommitMessage, TrailerBlockFollowsTheMessageWithoutItsTrailingLineFeeds) {
    CommitMarkerContext context;
    context.commit_id = "0190f2a4-1c2b-7abc-8def-0123456789ab";
    context.workspace_id = "ws_demo";
    const std::string trailers = "\n\nQVT-Commit-ID: 0190f2a4-1c2b-7abc-8def-0123456789ab\nQVT-Workspace-ID: ws_demo";
    struct Case {
        std::string message;
        std::string kept;
    };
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
    context.origin_url_hash = "sha256:" + empty_sha256;
    EXPECT_EQ(context.commit_message("m"), "m" + trailers + "\nQVT-Origin-URL-Hash: sha256:" + empty_sha256);
}

TEST(UuidV7, LayoutOfTimeVersionVariantAndRandomBits) {
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    std::array<std::uint8_t, 16> zeros{};
    // 2^48 - 1 ms, the last representable instant.
    EXPECT_EQ(uuid_v7_text(0xFFFFFFFFFFFFULL, zeros), "ffffffff-ffff-7000-8000-000000000000");
    EXPECT_EQ(uuid_v7_text(0x0102030405ULL, ones), "00010203-0405-7fff-bfff-ffffffffffff");
}

std::uint64_t stamped_ms(const std::string& id) { return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16); }

TEST(UuidV7, FreshIdentifiersCarryTheCallersTimeAndFreshRandomBits) {
    std::set<std::string> seen;
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1'600'000'000'123}, (std::int64_t{1} << 48) - 1}) {
        for (int i = 0; i < 20; ++i) {
            auto id = new_uuid_v7(at);
            ASSERT_TRUE(id) << id.error().display();
            ASSERT_EQ(id->size(), 36U);
            EXPECT_EQ((*id)[14], '7');
            EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
            EXPECT_EQ(stamped_ms(*id), static_cast<std::uint64_t>(at)) << *id;
            EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
        }
    }
    // A later time sorts later whatever the random bits.
    EXPECT_LT(new_uuid_v7(1'600'000'000'123).value(), new_uuid_v7(1'600'000'000'124).value());

    const std::pair<std::int64_t, std::string_view> refused[] = {
        {-1, "system clock before Unix epoch: the clock reads before 1970-01-01T00:00:00Z"},
        {std::int64_t{1} << 48, "current time exceeds UUIDv7 timestamp range"},
    };
    for (const auto& [at, text] : refused) {
        auto id = new_uuid_v7(at);
        ASSERT_FALSE(id) << at;
        EXPECT_EQ(id.error().code(), model::ErrorCode::InternalError);
        EXPECT_EQ(id.error().message(), text);
    }
}

TEST(OriginUrlHash, OnlyTrailingLineFeedsAreIgnored) {
    const std::string plain = origin_url_hash("https://example.invalid/ws.git").value();
    EXPECT_EQ(plain.size(), std::string("sha256:").size() + 64);
    EXPECT_TRUE(plain.starts_with("sha256:"));
    EXPECT_EQ(origin_url_hash("https://example.invalid/ws.git\n\n").value(), plain);
    for (const char* other : {"https://example.invalid/ws.git\r", "https://example.invalid/ws",
                              "HTTPS://example.invalid/ws.git", "https://example.invalid/ws.git "}) {
        EXPECT_NE(origin_url_hash(other).value(), plain) << other;
    }
    EXPECT_EQ(origin_url_hash("\n").value(), "sha256:" + empty_sha256);
}

TEST(OriginUrlHash, OnlyTheRemoteNamedExactlyOrigin) {
    const git::Git2Repository backend = git::Git2Repository::create();
    test::GitFixture root;
    EXPECT_EQ(root_origin_url_hash(backend, root.path()).value(), std::nullopt);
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
    test::write_file(dir.path() / "qvt.conf/markers" / (id + ".yaml"), "left by an earlier run\n");
    auto refused = preflight_marker_path(dir.path(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message(), "commit marker '" + id + "' already exists");

    // A file where the directory must be cannot be worked around.
    test::TempDir blocked;
    test::write_file(blocked.path() / "qvt.conf/markers", "a file\n");
    auto failed = preflight_marker_path(blocked.path(), id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), model::ErrorCode::IoError);
    EXPECT_TRUE(failed.error().message().starts_with("failed to create commit marker directory: "));
}

TEST(SelectedMarkerTargets, RootFirstThenSelectionOrder) {
    EXPECT_EQ(selected_marker_targets({"mem_b", "mem_a"}, true), (std::vector<std::string>{"@root", "mem_b", "mem_a"}));
    EXPECT_EQ(selected_marker_targets({"mem_b"}, false), (std::vector<std::string>{"mem_b"}));
}

TEST(MarkerMemberMap, LiveRowsAndFallbacks) {
    test::HandWorkspace ws(false);
    ws.declare("mem_live", "live");
    ws.declare("mem_gone", "gone");
    ws.declare("mem_bare", "bare");
    ws.declare("mem_off", "off").active = false;
    ws.declare("mem_picked", "picked").active = false;
    ws.make_member_repo("live");
    ws.make_member_repo("gone");
    ws.lock_from_checkout("mem_gone");
    fs::remove_all(ws.member_dir("gone"));
    const git::Git2Repository backend = git::Git2Repository::create();

    auto map = marker_member_map(backend, ws.root(), ws.manifest().members, ws.lock().members, {"mem_picked"});
    ASSERT_TRUE(map) << map.error().display();
    EXPECT_EQ(map->size(), 4U);
    EXPECT_FALSE(map->contains("mem_off"));

    const records::ResolvedMemberArtifact& live = map->at("mem_live");
    EXPECT_EQ(live.commit, test::HandWorkspace::git(ws.member_dir("live"), {"rev-parse", "HEAD"}));
    EXPECT_EQ(live.materialized, true);

    records::ResolvedMemberArtifact gone = ws.lock().members.at("mem_gone");
    gone.materialized = false;
    EXPECT_EQ(map->at("mem_gone"), gone);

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

std::int64_t fixed_commit_clock_ms() { return 1'600'000'000'123; }

// The run's identifier and its marker take their time from the request's clock, not the system's.
TEST(CommitMarker, IdentifierAndMarkerAreTimedAtTheRequestsClock) {
    test::isolate_libgit2_configuration();
    test::HandWorkspace ws;
    ws.declare("mem_a", "libs/a");
    ws.make_member_repo("libs/a");
    ws.lock_from_checkout("mem_a");
    ws.write();
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/libs/\n");
    test::HandWorkspace::git(ws.root(), {"add", "-A"});
    test::HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    test::write_file(ws.member_dir("libs/a") / "change.txt", "change\n");
    test::HandWorkspace::git(ws.member_dir("libs/a"), {"add", "change.txt"});

    git::OperationServices services = test::native_services();
    services.now_ms = &fixed_commit_clock_ms;
    protocol::CommitRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    request.message = "timed";
    auto committed = handle_commit(services, ws.root(), request, "op_r1");
    ASSERT_TRUE(committed) << committed.error().display();

    auto markers = records::store::list_markers_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(markers) << markers.error().display();
    ASSERT_EQ(markers->size(), 1U);
    const records::MarkerArtifact& marker = markers->front();
    EXPECT_EQ(marker.created_at, "unix-ms:1600000000123");
    EXPECT_EQ(stamped_ms(marker.qvt_commit_id), 1'600'000'000'123U) << marker.qvt_commit_id;
    const std::string message = test::HandWorkspace::git(ws.member_dir("libs/a"), {"log", "-1", "--format=%B"});
    EXPECT_NE(message.find("QVT-Commit-ID: " + marker.qvt_commit_id), std::string::npos) << message;
}

}  // namespace
}  // namespace qvt::commands::member_git
