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
    {"-tab\tx.txt", "-n.txt"},  // a leading '-' where a printf format begins
    {"c1\xc2\x9bx.txt"},         // a C1 control, which a terminal acts on
};

// The command as a text quotes it: it fits between backquotes, as valid UTF-8 on one line, and an
// error text holding it leaves it as it is.
void expect_quotable(const std::string& command) {
    ASSERT_TRUE(base::valid_utf8(command)) << base::debug_quoted(command);
    for (std::size_t position = 0; position < command.size();) {
        const base::Utf8Sequence sequence = base::decode_utf8(command, position);
        EXPECT_FALSE(sequence.code_point == U'`' || base::is_control_character(sequence.code_point))
            << base::debug_quoted(command);
        position += sequence.length;
    }
    EXPECT_EQ(base::terminal_safe_text(command), command);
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

// A branch named with any byte Git allows in a ref is checked out by a word that holds none a text
// cannot carry, run as written.
TEST(ShellWord, ABranchOfAnyNameIsCheckedOutByTheCommandAsWritten) {
    const std::vector<std::string> branches = {
        "plain", "it's", "$(touch${IFS}PWNED)", "a;touch${IFS}PWNED", "bq`touch${IFS}PWNED`", "non\xffutf8",
        "c1\xc2\x9b", "100%s%%", "\xc3\xa9t\xc3\xa9"};  // a ref holds no space
    for (const std::string& branch : branches) {
        SCOPED_TRACE(base::debug_quoted(branch));
        GitFixture repo;
        const std::string first = repo.commit_file("f.txt", "one\n", "one");
        repo.commit_file("f.txt", "two\n", "two");
        const std::string command = "git checkout --force -B " + shell_word(branch) + " " + first;
        SCOPED_TRACE(command);
        expect_quotable(command);
        ASSERT_EQ(run_in(repo, command), 0);
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
        EXPECT_EQ(repo.rev("HEAD"), first);
        EXPECT_FALSE(exists(repo, "PWNED"));
    }
}

// Any arguments, a newline at the end of one included, reach the command exactly.
TEST(CommandOnArguments, EveryByteOfEveryArgumentReachesTheCommand) {
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"plain", "it's $(touch PWNED)"},
        {"-lead\x01", "bq`touch PWNED`\n"},
        {"non\xffutf8", "\xc3\xa9t\xc3\xa9 100%d"},
        {"nl\n\n", "-n"},
    };
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE(base::debug_quoted(from) + " -> " + base::debug_quoted(to));
        GitFixture repo;
        repo.write(from, "moved\n");
        const std::string command = command_on_arguments("mv --", {from, to});
        SCOPED_TRACE(command);
        expect_quotable(command);
        ASSERT_EQ(run_in(repo, command), 0);
        EXPECT_FALSE(exists(repo, from));
        EXPECT_TRUE(exists(repo, to));
        EXPECT_FALSE(exists(repo, "PWNED"));
    }
    EXPECT_EQ(command_on_arguments("mv --", {"a b", "it's"}), "mv -- 'a b' 'it'\\''s'");
    EXPECT_EQ(command_on_arguments("mv --", {"-x\n", "y"}), "printf '\\055x\\012\\000y\\000' | xargs -0 mv --");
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
