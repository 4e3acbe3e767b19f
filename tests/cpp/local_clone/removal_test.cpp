#include "local_clone/removal.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEverythingWithoutFollowingLinks) {
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    qvt::test::write_file(target / "a" / "b" / "c.txt", "c");
    qvt::test::write_file(target / "top.txt", "t");
    qvt::test::write_file(dir.path() / "outside" / "kept.txt", "kept");
    fs::create_directory_symlink(dir.path() / "outside", target / "a" / "link");
    fs::create_symlink(dir.path() / "outside" / "kept.txt", target / "file-link");
    ASSERT_TRUE(removal::remove_tree(target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(qvt::test::read_file(dir.path() / "outside" / "kept.txt"), "kept");
}

TEST(RemoveTree, RefusesALinkOrAFileAsTheTarget) {
    qvt::test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    qvt::test::write_file(dir.path() / "real" / "f", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto refused = removal::remove_tree(dir.path() / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().remaining, std::vector<fs::path>{dir.path() / "link"});
    EXPECT_EQ(refused.error().error.text(),
              (dir.path() / "link").string() + ": the target is a symbolic link; the remover never follows one");
    EXPECT_TRUE(fs::exists(dir.path() / "real" / "f"));
    qvt::test::write_file(dir.path() / "plain", "x");
    EXPECT_EQ(removal::remove_tree(dir.path() / "plain").error().error.detail, "the target is not a directory");
    EXPECT_FALSE(removal::remove_tree(dir.path() / "missing"));
}

TEST(RemoveTree, StopsAtTheFirstFailureAndNamesWhatRemains) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission bits do not stop the superuser from removing entries";
    }
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    qvt::test::write_file(target / "locked" / "f.txt", "f");
    fs::permissions(target / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto stopped = removal::remove_tree(target);
    fs::permissions(target / "locked", fs::perms::owner_all);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().remaining, (std::vector<fs::path>{target, target / "locked" / "f.txt"}));
    EXPECT_TRUE(stopped.error().error.detail.ends_with("(os error 13)"));
}

// A mount inside a clone (tmpfs here, a bind mount alike) is never entered, so never emptied.
TEST(RemoveTree, NeverEntersAMountInsideTheTree) {
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    const fs::path mounted = target / "mnt";
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not possible here: " << std::strerror(errno);
    }
    qvt::test::write_file(mounted / "precious.txt", "keep");
    auto stopped = removal::remove_tree(target);
    EXPECT_EQ(qvt::test::read_file(mounted / "precious.txt"), "keep");
    ::umount(mounted.c_str());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().remaining, (std::vector<fs::path>{target, mounted}));
}

}  // namespace
}  // namespace qvt::local_clone
