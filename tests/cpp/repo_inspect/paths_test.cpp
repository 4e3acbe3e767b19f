/*
 * Checks how paths are judged against a root directory. The first two tests give `contains` and
 * `normalise` plain strings and need nothing on disk. The rest build real directories and symlinks
 * under a temporary directory, because `resolve_within` has to read links to tell a path that is
 * merely outside from one that leaves the root through a link.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "repo_inspect/paths.hpp"
#include "support/temp_dir.hpp"

namespace qvt::repo_inspect::paths {
namespace {

namespace fs = std::filesystem;
using R = Resolution;

TEST(PathsTest, ContainmentIsByComponents) {
    struct Case {
        const char* root;
        const char* path;
        bool contained;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a/b", "/a/b/c", true}, {"/a/b", "/a/bc", false},
        {"/a/b/", "/a/b", true},    {"/a/b", "/a//b/./c", true}, {"/a/b", "/a", false},
        {"/", "/anything", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains(c.root, c.path), c.contained) << c.root << " " << c.path;
    }
}

TEST(PathsTest, NormaliseIsLexical) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." removes the name before it, even when that name is itself "..". So "/.." has nothing
    // to remove and stays, while in "/../.." the second removes the first and leaves "/".
    const Case cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b//", "/a/b"}, {"/..", "/.."}, {"/../..", "/"}, {"/a/..", "/"}, {"", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalise(c.in).native(), c.out) << c.in;
    }
}

class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Results are compared by exact path, so the base is made canonical first; a temporary
        // directory reached through a link would otherwise be spelled differently from the
        // resolved targets.
        root_ = fs::canonical(dir_.path()) / "r";
        outside_ = fs::canonical(dir_.path()) / "elsewhere";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }
    test::TempDir dir_;
    fs::path root_;
    fs::path outside_;
};

TEST_F(ResolveTest, JudgesPathsInsideOutsideAndThroughLinks) {
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "a");
    fs::create_directory_symlink(outside_, root_ / "link");
    // A relative target is read from the directory holding the link, so "../b" in root/a means
    // root/b and stays inside.
    fs::create_directory_symlink("../b", root_ / "a" / "inner");
    fs::create_symlink(outside_ / "missing" / "deeper", root_ / "dangling");

    EXPECT_EQ(resolve_within(root_, root_, "sub/../x"), R{R::Within{}});
    EXPECT_EQ(resolve_within(root_, root_, "/etc/hooks"), R{R::Outside{}});
    // Climbs out of "a" and then out of the root by ".." alone. No link is involved, hence Outside
    // and not Escapes.
    EXPECT_EQ(resolve_within(root_, root_ / "a", "../../elsewhere"), R{R::Outside{}});
    EXPECT_EQ(resolve_within(root_, root_, "link/hooks"), (R{R::Escapes{root_ / "link", outside_}}));
    EXPECT_EQ(resolve_within(root_, root_, "a/inner/f"), R{R::Within{}});
    // A dangling link is judged by its canonical existing part plus the missing names.
    EXPECT_EQ(resolve_within(root_, root_, "dangling"),
              (R{R::Escapes{root_ / "dangling", outside_ / "missing" / "deeper"}}));
}

TEST_F(ResolveTest, LinkLoopsEndAtTheLinkLimit) {
    fs::create_symlink("two", root_ / "one");
    fs::create_symlink("one", root_ / "two");
    const R resolution = resolve_within(root_, root_, "one/x");
    const auto* failed = std::get_if<R::Unresolvable>(&resolution.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->detail.find(" passes through more than 32 symlinks"), std::string::npos) << failed->detail;
}

TEST_F(ResolveTest, AnUnreadableComponentIsUnresolvable) {
    // A file used as a directory: lstat below it fails with ENOTDIR, not ENOENT.
    test::write_file(root_ / "file", "x");
    const R resolution = resolve_within(root_, root_, "file/below");
    const auto* failed = std::get_if<R::Unresolvable>(&resolution.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->detail, (root_ / "file" / "below").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace qvt::repo_inspect::paths
