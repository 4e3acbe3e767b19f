#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "records/root_discovery.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using test::write_file;

void make_workspace(const std::filesystem::path& dir) { write_file(dir / "qvt.conf/qvt.yml", "schema: x\n"); }

TEST(WorkspaceRootDiscovery, DeepestManifestWins) {
    test::TempDir dir;
    const auto outer = dir / "outer";
    const auto inner = outer / "members/inner";
    make_workspace(outer);
    make_workspace(inner);
    write_file(inner / "src/deep/file.txt", "x");
    EXPECT_EQ(discover_workspace_root(inner / "src/deep/file.txt").value(), inner);
    EXPECT_EQ(discover_workspace_root(inner / "src/deep").value(), inner);
    EXPECT_EQ(discover_workspace_root(outer / "members").value(), outer);
    EXPECT_EQ(discover_workspace_root(outer / "not/yet/there").value(), outer);
}

TEST(WorkspaceRootDiscovery, ManifestMustBeARegularFile) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "ws/qvt.conf/qvt.yml");
    const auto result = discover_workspace_root(dir / "ws");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(result.error().message(), "qvt.conf/qvt.yml missing");
}

TEST(WorkspacePreflightCreate, Refusals) {
    test::TempDir dir;
    make_workspace(dir / "outer");
    make_workspace(dir / "outer/a");
    const auto existing = preflight_create_workspace(dir / "outer/a");
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().code(), ErrorCode::WorkspaceAlreadyExists);
    EXPECT_EQ(existing.error().message(), "target already contains a QVT workspace");
    const auto nested = preflight_create_workspace(dir / "outer/b/c/d");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code(), ErrorCode::NestedWorkspace);
    EXPECT_EQ(nested.error().message(), "cannot create a QVT workspace inside another QVT workspace");
    EXPECT_TRUE(preflight_create_workspace(dir / "elsewhere/new"));
    // Any entry blocks creation, though only a regular file makes a root.
    std::filesystem::create_directories(dir / "odd/qvt.conf/qvt.yml");
    EXPECT_EQ(preflight_create_workspace(dir / "odd/x").error().code(), ErrorCode::NestedWorkspace);
}

// An unreadable directory could hide the root: the search stops with an error instead of
// climbing past it to an outer workspace.
TEST(WorkspaceRootDiscovery, PermissionErrorStopsTheSearch) {
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto outer = dir / "outer";
    make_workspace(outer);
    std::filesystem::create_directories(outer / "locked/sub");
    std::filesystem::permissions(outer / "locked", std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // As root, permission bits do not bind: drop to "nobody" instead.
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(3);
            }
        } else {
            std::error_code ignored;
            std::filesystem::permissions(outer / "locked", std::filesystem::perms::none, ignored);
        }
        const auto root = discover_workspace_root(outer / "locked/sub");
        const auto create = preflight_create_workspace(outer / "locked/sub/new");
        const bool ok = !root && root.error().code() == ErrorCode::IoError && !create &&
                        create.error().code() == ErrorCode::IoError;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::permissions(outer / "locked", std::filesystem::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
TEST(WorkspaceOwnDirectories, ALinkToADirectoryAnywhereInThemIsRefusedNamingIt) {
    struct Case {
        const char* place;
        ErrorCode code;
    };
    const Case cases[] = {
        {"qvt.conf", ErrorCode::PathEscape},
        {"qvt.conf/snapshots", ErrorCode::PathEscape},
        {"qvt.conf/markers/deeper", ErrorCode::PathEscape},
        {".qvt", ErrorCode::MergeRecordUnreadable},
        {".qvt/merge", ErrorCode::MergeRecordUnreadable},
        {".qvt/merge/done", ErrorCode::ArchivedRecordUnreadable},
        {".qvt/stash/bundles", ErrorCode::MergeRecordUnreadable},
        {".qvt/locks", ErrorCode::PathEscape},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto root = dir / "ws";
        make_workspace(root);
        std::filesystem::create_directories(root / ".qvt/merge/done");
        std::filesystem::create_directories(dir / "outside");
        EXPECT_TRUE(refuse_linked_workspace_directories(root)) << c.place;
        const auto place = root / c.place;
        std::filesystem::create_directories(place.parent_path());
        if (std::filesystem::exists(place)) {
            std::filesystem::rename(place, dir / "outside/moved");
            std::filesystem::create_directory_symlink(dir / "outside/moved", place);
        } else {
            std::filesystem::create_directory_symlink(dir / "outside", place);
        }
        const auto refused = refuse_linked_workspace_directories(root);
        ASSERT_FALSE(refused) << c.place;
        EXPECT_EQ(refused.error().code(), c.code) << c.place;
        EXPECT_TRUE(refused.error().message().starts_with("'" + place.string() + "' is a symbolic link to '"))
            << refused.error().message();
    }
}

TEST(WorkspaceOwnDirectories, LinksToFilesAndDirectoriesElsewhereAreLeftAlone) {
    test::TempDir dir;
    const auto root = dir / "ws";
    make_workspace(root);
    write_file(dir / "outside/file", "x");
    std::filesystem::create_symlink(dir / "outside/file", root / "qvt.conf/qvt.lock.yml");
    std::filesystem::create_symlink(dir / "nowhere", root / "qvt.conf/dangling");
    std::filesystem::create_directory_symlink(dir / "outside", root / "member-link");
    EXPECT_TRUE(refuse_linked_workspace_directories(root));
    // A create in a directory whose own directories lead elsewhere is refused too.
    std::filesystem::create_directories(dir / "fresh");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "fresh/qvt.conf");
    const auto created = preflight_create_workspace(dir / "fresh");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), ErrorCode::PathEscape);
}

}  // namespace qvt::records
