/*
 * Checks how paths given by a caller become paths that a repository can use: operands are made
 * relative to the workspace root or refused, root-relative paths go to the member that owns them,
 * and Git sources and base directories are made absolute. The tests that involve symbolic links
 * share a fixture that builds a real directory tree afresh for each test, while the routing,
 * prefix and Git source tests need only strings. Tables of cases drive the checks, and refused
 * operands are compared by error code and by full message text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/framework/invocation.hpp"
#include "commands/framework/pathspec_routing.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::framework {
namespace {

namespace fs = std::filesystem;

// real/ws is the workspace; link -> real, so link/ws spells the same root through a link.
// Inside the root: src/, libs/core/, escape -> outside/ (a link leaving the root), dangling ->
// nowhere, and loose -> outside/file (a link that is itself the operand's final component).
class PathspecOperands : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised in declaration order and derive
    // from it, and fs::canonical throws if the directory does not exist yet.
    test::TempDir dir;
    // Canonical, so that a temporary directory which is itself reached through a link cannot make
    // the expected paths and messages differ from the resolved ones.
    fs::path physical_top = fs::canonical(dir.path());
    fs::path root = physical_top / "real" / "ws";
    fs::path linked_root = physical_top / "link" / "ws";
    fs::path outside = physical_top / "outside";

    void SetUp() override {
        // Directories come before links, because a link can be created only inside a directory
        // that exists. This call also creates real and real/ws on the way to src.
        fs::create_directories(root / "src");
        fs::create_directories(root / "libs" / "core");
        fs::create_directories(outside);
        test::write_file(outside / "file", "x\n");
        fs::create_directory_symlink(physical_top / "real", physical_top / "link");
        fs::create_directory_symlink(outside, root / "escape");
        // The target is never created, which is what keeps this link unresolvable; create_symlink
        // does not ask for an existing target.
        fs::create_symlink(physical_top / "nowhere", root / "dangling");
        fs::create_symlink(outside / "file", root / "loose");
    }

    // The operand is passed in the escaped form that the message shows. The root comes as text,
    // not as a path, because a root given through a link is printed in two spellings.
    std::string outside_message(const std::string& operand, const fs::path& target, const fs::path& caller,
                                const std::string& root_text) const {
        return "pathspec \"" + operand + "\" resolved to " + target.string() + " from caller directory " +
               caller.string() + ", outside the allowed workspace root " + root_text +
               ". --root selects the workspace; it does not change the base of relative operands.";
    }

    // The target printed is the path as spelled inside the root, not the place the link leads to:
    // escape/file appears as root/escape/file, not as outside/file.
    std::string link_message(const std::string& operand, const fs::path& target, const fs::path& caller) const {
        return "pathspec \"" + operand + "\" resolved to " + target.string() + " from caller directory " +
               caller.string() + ", but a symbolic link inside the allowed workspace root " + root.string() +
               " leads outside it or does not resolve.";
    }
};

TEST_F(PathspecOperands, AcceptedOperandsBecomeRootRelative) {
    struct Case {
        fs::path root;
        fs::path caller;
        std::string operand;
        fs::path expected;
    };
    // Relative operands start at the caller directory, and "." and ".." are folded away: from src,
    // a/./b/../c.txt becomes src/a/c.txt. The root itself gives an empty path, as ".." from src
    // does. The operand need not exist, as ../README and new/dir/not-yet.txt show.
    const Case cases[] = {
        {root, root / "src", "../README", "README"},
        {root, root / "src", "a/./b/../c.txt", "src/a/c.txt"},
        {root, root / "libs", "core/x.c", "libs/core/x.c"},
        {root, root, ".", ""},
        {root, root / "src", "..", ""},
        // The root given physically, the operand spelled through the link: anchored.
        {root, root, (linked_root / "src" / "a.c").string(), "src/a.c"},
        // The root given through the link, the caller physically.
        {linked_root, root / "src", "b.c", "src/b.c"},
        {linked_root, linked_root / "src", "b.c", "src/b.c"},
        // A link as the final component is the operand itself: never resolved.
        {root, root, "loose", "loose"},
        {root, root, "escape", "escape"},
        {root, root, "dangling", "dangling"},
        {root, root, "new/dir/not-yet.txt", "new/dir/not-yet.txt"},
    };
    for (const Case& c : cases) {
        auto relative = workspace_relative_operand(c.root, c.caller, c.operand);
        ASSERT_TRUE(relative.has_value()) << c.operand << ": " << relative.error().message();
        EXPECT_EQ(*relative, c.expected) << c.operand;
    }
}

TEST_F(PathspecOperands, OperandsLeavingTheRootAreRefused) {
    struct Case {
        fs::path root;
        fs::path caller;
        std::string operand;
        std::string message;
    };
    // A root given through a link is shown as the caller spelled it, followed by its physical
    // path; a root that is already physical is shown once.
    const std::string physically = linked_root.string() + " (physically " + root.string() + ")";
    // From real/ws/src, ../../x climbs to real/x, one level above the root. In the row with the
    // quote and the newline, the first ".." removes the odd component, the second src and the
    // third ws, which ends at real; the message must carry both characters escaped.
    const Case cases[] = {
        {root, root / "src", "../../x", outside_message("../../x", physical_top / "real" / "x", root / "src",
                                                        root.string())},
        {linked_root, root / "src", "../../x",
         outside_message("../../x", physical_top / "real" / "x", root / "src", physically)},
        {root, root, outside.string(), outside_message(outside.string(), outside, root, root.string())},
        {root, root, "src/\"q\"\n/../../..",
         outside_message("src/\\\"q\\\"\\n/../../..", physical_top / "real", root, root.string())},
        // Parents that are links leading out, or not resolving at all.
        {root, root, "escape/file", link_message("escape/file", root / "escape" / "file", root)},
        {root, root / "src", "../escape/deeper/f", link_message("../escape/deeper/f", root / "escape/deeper/f",
                                                               root / "src")},
        {root, root, "dangling/x", link_message("dangling/x", root / "dangling" / "x", root)},
    };
    for (const Case& c : cases) {
        auto relative = workspace_relative_operand(c.root, c.caller, c.operand);
        ASSERT_FALSE(relative.has_value()) << c.operand << " gave " << *relative;
        EXPECT_EQ(relative.error().code(), model::ErrorCode::PathEscape) << c.operand;
        EXPECT_EQ(relative.error().message(), c.message);
    }
}

TEST(PathspecRouting, PathsGoToTheirDeepestOwner) {
    const std::vector<std::string> members = {"libs", "libs/core", "tools/", "apps/web"};
    struct Case {
        std::string path;
        std::string pathspec;
        std::optional<std::string> owner;
    };
    // The owner is the deepest member whose whole components lead the path: libs/core/src/a.c lies
    // under libs and libs/core, so libs/core wins and src/a.c is left. libsx/y shares letters with
    // libs but no component, so nobody owns it. When nothing is left over, the pathspec is ".".
    // The owner is returned as it was listed, hence tools/ with its slash.
    const Case cases[] = {
        {"libs/core/src/a.c", "src/a.c", "libs/core"},
        {"libs/x", "x", "libs"},
        {"libsx/y", "libsx/y", std::nullopt},
        {"libs/core", ".", "libs/core"},
        {"libs", ".", "libs"},
        {"tools/bin/run", "bin/run", "tools/"},
        {"apps", "apps", std::nullopt},
        {"apps/webx/z", "apps/webx/z", std::nullopt},
        {"README.md", "README.md", std::nullopt},
        {"", ".", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(route_workspace_path(members, c.path), (RoutedPath{c.pathspec, c.owner})) << c.path;
        EXPECT_EQ(owning_member(members, c.path), c.owner) << c.path;
    }
    // Two spellings of one path: the later one owns.
    EXPECT_EQ(owning_member({"a/b", "a//b/"}, "a/b/c"), std::optional<std::string>("a//b/"));
    // Backslashes become slashes, and a byte that cannot occur in UTF-8, here 0xFF, becomes the
    // three bytes of the replacement character U+FFFD.
    EXPECT_EQ(pathspec_str("dir\\name/file"), "dir/name/file");
    EXPECT_EQ(pathspec_str(std::string("bad\xff", 4)), "bad\xEF\xBF\xBD");
}

// The one "path under a prefix" rule that stage, diff and log use to find the members a root
// pathspec covers.
TEST(PathspecRouting, PrefixesMatchWholeComponents) {
    struct Case {
        std::string prefix;
        std::string path;
        std::optional<std::string> rest;
    };
    // An empty rest means that prefix and path are equal, while nullopt means that the path is not
    // under the prefix; the two must not be confused. Doubled slashes and "." components do not
    // count, so ./libs covers libs//core and leaves core. A leading slash does count: /ws and ws
    // never match.
    const Case cases[] = {
        {"", "libs/core", "libs/core"},
        {"libs", "libs/core/src", "core/src"},
        {"libs", "libs", ""},
        {"libs/", "libs/core", "core"},
        {"./libs", "libs//core", "core"},
        {"lib", "libs/core", std::nullopt},
        {"libs/core", "libs", std::nullopt},
        {"/ws", "/ws/a", "a"},
        {"/ws", "ws/a", std::nullopt},
        {"ws", "/ws/a", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<fs::path> rest = strip_prefix(c.prefix, c.path);
        // Both sides must agree on having a rest before the expected one is dereferenced below.
        ASSERT_EQ(rest.has_value(), c.rest.has_value()) << c.prefix << " | " << c.path;
        if (rest) {
            EXPECT_EQ(rest->string(), *c.rest) << c.prefix << " | " << c.path;
        }
    }
}

TEST(InvocationGitSource, UrlsStayAndLocalPathsBecomeAbsolute) {
    struct Case {
        std::string source;
        std::string expected;
    };
    // Text of more than one letter before a colon is read as a host, so host.example:repo stays as
    // it is. Local paths are joined to the base and folded: ../x from /work/base gives /work/x. An
    // absolute path ignores the base, so /abs/../r gives /r.
    const Case cases[] = {
        {"https://example.invalid/r.git", "https://example.invalid/r.git"},
        {"file:///srv/r.git", "file:///srv/r.git"},
        {"git@github.com:owner/repo.git", "git@github.com:owner/repo.git"},
        {"host.example:repo", "host.example:repo"},
        {"../x", "/work/x"},
        {"sub/./r.git", "/work/base/sub/r.git"},
        {"/abs/../r", "/r"},
        // A single letter before ":" is a drive, not a host: a local path.
        {"c:relative", "/work/base/c:relative"},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_invocation_git_source("/work/base", c.source);
        ASSERT_TRUE(resolved.has_value()) << c.source << ": " << resolved.error().message();
        EXPECT_EQ(*resolved, c.expected) << c.source;
    }
    auto empty = resolve_invocation_git_source("/work/base", "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(empty.error().message(), "Git source must not be empty");
    // The base has to be absolute, since joining x to work/base would still give a relative path.
    auto relative_base = resolve_invocation_git_source("work/base", "x");
    ASSERT_FALSE(relative_base.has_value());
    EXPECT_EQ(relative_base.error().message(), "invocation caller_cwd must be an absolute path");
}

TEST_F(PathspecOperands, RoutingBasesResolveLinksOfExistingPaths) {
    // The caller path exists through the link, so it is resolved to its physical form. src is a
    // plain directory, so folding ".." before or after resolving leads to the same libs.
    const auto [resolved_root, resolved_caller] = normalize_routing_bases(linked_root, linked_root / "src/../libs");
    EXPECT_EQ(resolved_root, root);
    EXPECT_EQ(resolved_caller, root / "libs");
    // Absent paths are only folded as text. The caller keeps its link spelling because gone/x does
    // not exist, even though linked_root does, so a normalized path is not necessarily a physical
    // one.
    const auto [absent_root, absent_caller] = normalize_routing_bases("/no/such/../root", linked_root / "gone/x");
    EXPECT_EQ(absent_root, fs::path("/no/root"));
    EXPECT_EQ(absent_caller, linked_root / "gone/x");
}

}  // namespace
}  // namespace qvt::commands::framework
