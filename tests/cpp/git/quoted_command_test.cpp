#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "git/lock_failure.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::GitFixture;

// Names that a shell, a pathspec or a text between backquotes would take for something else.
const std::vector<std::vector<std::string>> kNames = {
    {"*.txt", "?.txt", "[ab].txt"},
    {"it's.txt", "$(touch PWNED).txt", "a;touch PWNED.txt", "-n.txt", "two  spaces.txt"},
    {"dq\"x.txt", "nl\nx.txt", "tab\tx.txt"},
    {"bq`touch PWNED`.txt", "100%s \\n.txt"},
    {"non\xffutf8.txt", "\xc3\xa9t\xc3\xa9.txt"},
};

// The command as a text quotes it: it fits between backquotes, as valid UTF-8 on one line.
void expect_quotable(const std::string& command) {
    EXPECT_TRUE(base::valid_utf8(command)) << base::debug_quoted(command);
    for (const char c : command) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_FALSE(c == '`' || byte < 0x20 || byte == 0x7f) << base::debug_quoted(command);
    }
}

// `command` run with `sh` in the repository, as a user runs what a text quotes.
int run_in(const GitFixture& repo, const std::string& command) {
    const std::string line = "cd " + shell_quoted(repo.str()) + " && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
}

bool exists(const GitFixture& repo, const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(repo.path() / name, ignored));
}

// A staged change of f.txt beside untracked files with the names and the files their globs would
// match: a stash of exactly the names takes them alone and leaves the staged change staged.
TEST(CommandOnPaths, AStashActsOnExactlyTheNamedFilesAndRunsNoPartOfAName) {
    for (const std::vector<std::string>& names : kNames) {
        GitFixture repo;
        repo.commit_file("f.txt", "base\n", "one");
        repo.write("f.txt", "staged resolution\n");
        repo.git({"add", "f.txt"});
        for (const std::string decoy : {"a.txt", "b.txt", "x.txt"}) repo.write(decoy, "decoy\n");
        for (const std::string& name : names) repo.write(name, "named\n");

        const std::string command = command_on_paths("stash push --include-untracked", names);
        SCOPED_TRACE(command);
        expect_quotable(command);
        ASSERT_EQ(run_in(repo, command), 0);

        for (const std::string& name : names) EXPECT_FALSE(exists(repo, name)) << base::debug_quoted(name);
        for (const std::string decoy : {"a.txt", "b.txt", "x.txt"}) EXPECT_TRUE(exists(repo, decoy)) << decoy;
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "f.txt");
        EXPECT_EQ(repo.git({"show", ":f.txt"}), "staged resolution");
        EXPECT_FALSE(exists(repo, "PWNED"));
        // The stash holds the named files, each under its own name.
        std::string listed = repo.git({"ls-tree", "-z", "--name-only", "stash@{0}^3"});
        for (const std::string& name : names) EXPECT_NE(listed.find(name + '\0'), std::string::npos);
    }
}

// The same rule for the commands that read paths, not pathspecs: update-index and rm.
TEST(CommandOnPaths, IndexPathsAndRemovalTakeExactlyTheNamedFiles) {
    for (const std::vector<std::string>& names : kNames) {
        GitFixture repo;
        for (const std::string& name : names) repo.write(name, "named\n");
        repo.write("a.txt", "decoy\n");
        repo.commit_all("tracked");

        const std::string mark = command_on_paths("update-index --skip-worktree", names, PathsTaken::IndexPaths);
        SCOPED_TRACE(mark);
        expect_quotable(mark);
        ASSERT_EQ(run_in(repo, mark), 0);
        const std::string flags = repo.git({"ls-files", "-v", "-z"});
        for (const std::string& name : names) {
            EXPECT_NE(flags.find(std::string("S ") + name + '\0'), std::string::npos) << base::debug_quoted(name);
        }
        EXPECT_NE(flags.find(std::string("H a.txt") + '\0'), std::string::npos);

        const std::string removal = command_on_paths({}, names, PathsTaken::Removal);
        SCOPED_TRACE(removal);
        expect_quotable(removal);
        ASSERT_EQ(run_in(repo, removal), 0);
        for (const std::string& name : names) EXPECT_FALSE(exists(repo, name)) << base::debug_quoted(name);
        EXPECT_TRUE(exists(repo, "a.txt"));
        EXPECT_FALSE(exists(repo, "PWNED"));
    }
}

// A name every text carries is quoted in place; one it cannot carry sends all of them by printf.
TEST(CommandOnPaths, NamesATextCarriesAreQuotedInPlace) {
    EXPECT_EQ(command_on_paths("add", {"*.txt", "it's"}), "git --literal-pathspecs add -- '*.txt' 'it'\\''s'");
    EXPECT_EQ(command_on_paths("update-index --no-skip-worktree", {"a b"}, PathsTaken::IndexPaths),
              "git update-index --no-skip-worktree -- 'a b'");
    EXPECT_EQ(command_on_paths({}, {"/x/index.lock"}, PathsTaken::Removal), "rm -f -- '/x/index.lock'");
    EXPECT_EQ(command_on_paths("add", {"ok", "nl\nx"}),
              "printf 'ok\\000nl\\012x\\000' | git --literal-pathspecs add --pathspec-from-file=- --pathspec-file-nul");
}

}  // namespace
}  // namespace qvt::git::test
