/*
 * Checks the text kept between two marker lines in `.git/info/exclude`, from pure string building
 * up to the file on disk. The first tests build the block from a set of paths and compare it with
 * exact text, or let a real git repository apply it. The next one feeds existing file contents to
 * replace_managed_block and applies it again to see that the result settles. The ExcludeSync tests
 * go through ensure_workspace_exclude_in, which takes the paths from a manifest and a lock, and
 * then read the file back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"
#include "records/exclude_block.hpp"
#include "support/temp_dir.hpp"

namespace qvt::records {
namespace {

using test::GitFixture;

// Neither marker carries a newline, and the block ends right after the END marker. Hence
// fixed_lines starts with "\n", and whole-file expectations append one.
const std::string begin_line(exclude_begin_marker);
const std::string end_line(exclude_end_marker);

// EXPECT is used because the ASSERT macros return without a value and so need a void function.
// After a failure, value_or yields an empty string, so the test goes on to a plain mismatch
// instead of throwing.
std::string block_of(std::set<std::string> paths) {
    auto block = managed_exclude_block(paths);
    EXPECT_TRUE(block.has_value());
    return block.value_or("");
}

const std::string fixed_lines = "\n/.qvt/\n/qvt.conf/.tmp/\n/_git2_*\n/*.[0-9]*.[0-9]*.tmp\n/.claude/*.[0-9]*.[0-9]*.tmp\n"
                                "/qvt.conf/**/*.[0-9]*.[0-9]*.tmp\n";

TEST(ManagedExcludeBlock, EmptyWorkspaceHoldsTheFixedLinesOnly) {
    EXPECT_EQ(block_of({}), begin_line + fixed_lines + end_line);
}

// std::set compares bytes, so upper case sorts first: "Zeta" (0x5A) comes before "alpha" (0x61),
// and "alpha" before "app" because 'l' is below 'p'. The member rules follow the fixed lines.
TEST(ManagedExcludeBlock, MembersInByteOrder) {
    EXPECT_EQ(block_of({"libs/b", "app", "alpha", "Zeta"}),
              begin_line + fixed_lines + "/Zeta/\n/alpha/\n/app/\n/libs/b/\n" + end_line);
}

// An escape depends on position as well as character. '!' is escaped at the start of the path but
// not in "x/!y", and spaces are escaped at the end, each one, but not inside "mid dle".
TEST(ManagedExcludeBlock, SpecialCharactersAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"a[1]", "/a\\[1\\]/"},       {"*star", "/\\*star/"},   {"q?", "/q\\?/"},
        {"!bang", "/\\!bang/"},       {"#hash", "/\\#hash/"},   {"x/!y", "/x/!y/"},
        {"trail  ", "/trail\\ \\ /"}, {"back\\s", "/back\\\\s/"}, {"mid dle", "/mid dle/"},
    };
    for (const auto& [path, rule] : rules) {
        auto made = member_exclude_rule(path);
        ASSERT_TRUE(made.has_value()) << path;
        EXPECT_EQ(*made, rule) << path;
    }
    // An exclude file holds one pattern per line, so a path with a newline would split into two
    // rules. It is refused instead of escaped.
    auto broken = member_exclude_rule("a\nb");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code(), model::ErrorCode::InvalidRequest);
}

// Git itself is the judge: every member directory is ignored, every look-alike sibling is not.
TEST(ManagedExcludeBlock, GitIgnoresExactlyTheMemberPaths) {
    GitFixture repo;
    const std::set<std::string> members = {"a[1]", "*star", "q?", "!bang", "#hash", "trail ", "back\\s", "deep/x*"};
    // Most decoys are names that a wrongly escaped rule would hit: "a1" matches the unescaped glob
    // `a[1]`, "xstar" matches `*star`, and "trail" is what remains of "trail " once git drops an
    // unescaped trailing space.
    const std::vector<std::string> decoys = {"a1", "xstar", "qq", "bang", "hash", "trail", "backs", "deep/xy", "a"};
    for (const std::string& path : members) {
        repo.write(path + "/file.txt", "member\n");
    }
    for (const std::string& path : decoys) {
        repo.write(path + "/file.txt", "decoy\n");
    }
    const std::string block = block_of(members);
    test::write_file(repo.path() / ".git/info/exclude", replace_managed_block("", block));
    // `-uall` lists each untracked file instead of folding a directory into one entry, and `-z`
    // ends names with NUL and leaves them unquoted, so "back\s" would appear literally.
    const std::string status = repo.git({"status", "--porcelain", "-uall", "-z"});
    std::set<std::string> listed;
    std::size_t start = 0;
    while (start < status.size()) {
        const std::size_t end = status.find('\0', start);
        listed.insert(status.substr(start + 3, end - start - 3));
        start = end == std::string::npos ? status.size() : end + 1;
    }
    for (const std::string& path : members) {
        EXPECT_EQ(listed.count(path + "/file.txt"), 0U) << path;
    }
    for (const std::string& path : decoys) {
        EXPECT_EQ(listed.count(path + "/file.txt"), 1U) << path;
    }
}

// What a stopped run leaves in the root stays out of `git add -A`; the root's own files and a
// member's do not.
TEST(ManagedExcludeBlock, GitIgnoresTheRootsLeftoversOnly) {
    GitFixture repo;
    const std::vector<std::string> leftovers = {"AGENTS_QVT.md.4711.3.tmp", "AGENTS.md.4711.4.tmp", "_git2_a1B2c3",
                                                ".claude/settings.json.4711.5.tmp", "qvt.conf/qvt.lock.yml.4711.1.tmp",
                                                "qvt.conf/markers/conf-integrity.yml.4711.2.tmp"};
    // Each name differs from a leftover in one respect: "notes.tmp" lacks the two numeric parts,
    // while "src/_git2_notes" and "src/f.txt.1.2.tmp" sit below the root, where patterns anchored
    // with a leading slash do not reach.
    const std::vector<std::string> kept = {"AGENTS.md", "notes.tmp", ".claude/settings.json", "qvt.conf/qvt.yml",
                                           "src/_git2_notes", "src/f.txt.1.2.tmp"};
    for (const std::string& path : leftovers) {
        repo.write(path, "left\n");
    }
    for (const std::string& path : kept) {
        repo.write(path, "kept\n");
    }
    test::write_file(repo.path() / ".git/info/exclude", replace_managed_block("", block_of({})));
    repo.git({"add", "-A"});
    // The appended newline lets the last name be found as path plus "\n" even if the output comes
    // without a final one.
    const std::string staged = repo.git({"diff", "--cached", "--name-only"}) + "\n";
    for (const std::string& path : leftovers) {
        EXPECT_EQ(staged.find(path), std::string::npos) << path;
    }
    // The newline in the search matters: plain "AGENTS.md" would also be found inside
    // "AGENTS.md.4711.4.tmp".
    for (const std::string& path : kept) {
        EXPECT_NE(staged.find(path + "\n"), std::string::npos) << path;
    }
}

// Text that is only whitespace counts as empty, and a last line without a newline gets one before
// the block is appended. Markers are found in mid-line too, as the "# quoted" case shows. Of two
// blocks only the first is replaced. A BEGIN without an END is left alone and a new block goes to
// the end.
TEST(ReplaceManagedBlock, Cases) {
    const std::string block = begin_line + "\n/.qvt/\n" + end_line;
    const std::string old_block = begin_line + "\n/old/\n" + end_line;
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"", block + "\n"},
        {"  \n\n\t\n", block + "\n"},
        {"user\n", "user\n" + block + "\n"},
        {"user", "user\n" + block + "\n"},
        {"before\n" + old_block + "\nafter\n", "before\n" + block + "\nafter\n"},
        {"before\n" + old_block + "after\n", "before\n" + block + "\nafter\n"},
        {"x\n" + begin_line + "\nstray\n", "x\n" + begin_line + "\nstray\n" + block + "\n"},
        {"# quoted " + old_block + "\n", "# quoted " + block + "\n"},
        {old_block + "\n" + old_block + "\n", block + "\n" + old_block + "\n"},
    };
    for (const auto& [existing, expected] : texts) {
        const std::string once = replace_managed_block(existing, block);
        EXPECT_EQ(once, expected) << existing;
        if (existing.find("stray") == std::string::npos) {
            EXPECT_EQ(replace_managed_block(once, block), once) << existing;
        }
    }
    // The stray BEGIN is taken as the start of the block on the next refresh, which then settles.
    const std::string settled = replace_managed_block(replace_managed_block("x\n" + begin_line + "\nstray\n", block), block);
    // The second pass replaces everything from the stray BEGIN to the END of the appended block,
    // so the "stray" line between them goes too; "x" stands before the marker and stays.
    EXPECT_EQ(settled, "x\n" + block + "\n");
    EXPECT_EQ(replace_managed_block(settled, block), settled);
}

// Googletest builds a new fixture object per test, so each one works in its own repository.
class ExcludeSync : public ::testing::Test {
protected:
    GitFixture repo;
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    git::Git2Repository git = git::Git2Repository::create();

    // Start from no exclude file rather than the template `git init` copies in.
    void SetUp() override { std::filesystem::remove(repo.path() / ".git/info/exclude"); }

    static ManifestMember member(std::string id, std::string path, bool active) {
        ManifestMember m;
        m.id = std::move(id);
        m.path = std::move(path);
        m.source_id = "src_x";
        m.active = active;
        return m;
    }
    [[nodiscard]] std::string exclude() const { return test::read_file(repo.path() / ".git/info/exclude"); }
};

TEST_F(ExcludeSync, CreatesTheFileAndItsDirectory) {
    std::filesystem::remove_all(repo.path() / ".git/info");
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), {}, {}).has_value());
    EXPECT_EQ(exclude(), block_of({}) + "\n");
}

// The lock and the manifest both name "app", which yields one rule. "locked" is inactive but has a
// lock row; "kept" is inactive without a row but is a git repository on disk; "gone" has none of
// these and is left out. Deleting the "kept" directory drops its rule on the next call.
TEST_F(ExcludeSync, SetIsLockRowsActiveMembersAndInactiveRepositories) {
    ManifestArtifact manifest;
    manifest.members = {member("mem_a", "app", true), member("mem_k", "kept", false), member("mem_g", "gone", false),
                        member("mem_l", "locked", false)};
    LockArtifact lock;
    lock.members["mem_a"].path = "app";
    lock.members["mem_l"].path = "locked";
    std::filesystem::create_directories(repo.path() / "kept");
    ASSERT_EQ(test::run_git_command({"init", "-q", (repo.path() / "kept").string()}).exit_code, 0);

    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), manifest, lock).has_value());
    EXPECT_EQ(exclude(), block_of({"app", "kept", "locked"}) + "\n");

    std::filesystem::remove_all(repo.path() / "kept");
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), manifest, lock).has_value());
    EXPECT_EQ(exclude(), block_of({"app", "locked"}) + "\n");
}

// Normalising comes before merging: "c/./d" in the manifest and "c/d" in the lock end as the
// single rule for "c/d". The "e/" row exists in the lock only, so lock paths are normalised on
// their own account.
TEST_F(ExcludeSync, RecordedPathsAreListedInTheirNormalForm) {
    ManifestArtifact manifest;
    manifest.members = {member("mem_a", "a//b/", true), member("mem_c", "c/./d", true)};
    LockArtifact lock;
    lock.members["mem_a"].path = "a//b/";
    lock.members["mem_c"].path = "c/d";
    lock.members["mem_e"].path = "e/";
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), manifest, lock).has_value());
    EXPECT_EQ(exclude(), block_of({"a/b", "c/d", "e"}) + "\n");
}

TEST_F(ExcludeSync, UnchangedTextIsNotRewritten) {
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), {}, {}).has_value());
    struct stat before {};
    ASSERT_EQ(::stat((repo.path() / ".git/info/exclude").c_str(), &before), 0);
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), {}, {}).has_value());
    struct stat after {};
    ASSERT_EQ(::stat((repo.path() / ".git/info/exclude").c_str(), &after), 0);
    // A file replaced by renaming a new one over it has another inode, so equal numbers show that
    // the second call did not swap the file.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The block is rebuilt from the current records, not merged with its old text, so "old" disappears
// although nothing removed it explicitly.
TEST_F(ExcludeSync, UserLinesAroundTheBlockSurvive) {
    test::write_file(repo.path() / ".git/info/exclude", "*.log\n" + block_of({"old"}) + "\nbuild/\n");
    ManifestArtifact manifest;
    manifest.members = {member("mem_n", "new", true)};
    ASSERT_TRUE(ensure_workspace_exclude_in(*fs, git, repo.path(), manifest, {}).has_value());
    EXPECT_EQ(exclude(), "*.log\n" + block_of({"new"}) + "\nbuild/\n");
}

// The bytes 0xFF and 0xFE never occur in valid UTF-8. The call must fail before writing, so that
// contents it cannot interpret stay byte for byte as they were.
TEST_F(ExcludeSync, UnreadableExcludeIsAnIoError) {
    test::write_file(repo.path() / ".git/info/exclude", std::string("\xff\xfe", 2));
    auto result = ensure_workspace_exclude_in(*fs, git, repo.path(), {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), model::ErrorCode::IoError);
    EXPECT_EQ(exclude(), std::string("\xff\xfe", 2));
}

}  // namespace
}  // namespace qvt::records
