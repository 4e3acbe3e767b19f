// The repository diff and the renderers against `git` itself: the same repository, the same
// change, and Git's own output as the expected bytes.

#include "diff/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace qvt::diff {
namespace {

using git::ComparisonKind;
using git::GitDiffStatus;

DiffRepository open(const test::GitFixture& repo) {
    // A repository that does not open throws here, which fails the test.
    return DiffRepository::open(repo.str()).value();
}

// Uses EXPECT because gtest's fatal assertions work only in functions returning void, and this
// helper returns the comparison.
git::GitResolvedComparison resolved(const DiffRepository& repository, git::GitComparisonRequest spec) {
    auto comparison = repository.resolve(spec);
    EXPECT_TRUE(comparison) << comparison.error().message();
    return *comparison;
}

// With the default inputs no renames are looked for, so a moved file shows up as one deletion and
// one addition.
git::GitDiffManifest manifest_of(const DiffRepository& repository, const git::GitResolvedComparison& comparison,
                                 git::GitDiffInputs inputs = {}) {
    auto manifest = repository.manifest(comparison, inputs);
    EXPECT_TRUE(manifest) << manifest.error().message();
    return *manifest;
}

// Matches either side, so a deleted file is found by its old path and a renamed one by both names.
// The reference points into the manifest passed in, which must therefore outlive it.
const git::GitDiffEntry& entry_for(const git::GitDiffManifest& manifest, const std::string& path) {
    for (const auto& entry : manifest.entries) {
        if (entry.new_path == path || entry.old_path == path) return entry;
    }
    ADD_FAILURE() << "no entry for " << path;
    // A static entry gives the reference something to point at after a miss; the failure recorded
    // above already fails the test.
    static const git::GitDiffEntry none;
    return none;
}

std::string git_stdout(const test::GitFixture& repo, std::vector<std::string> arguments) {
    // -C and -c are options of git itself and must stand before the subcommand, hence the insert
    // at the front. Pinning core.quotePath makes Git write the bytes of the accented name as octal
    // escapes, whatever the user's own configuration says.
    arguments.insert(arguments.begin(), {"-C", repo.str(), "-c", "core.quotePath=true"});
    const test::GitCommandResult result = test::run_git_command(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.error;
    return result.output;
}

// A repository with every kind of change the renderers must print like Git.
class RepositoryDiff : public ::testing::Test {
protected:
    // Commits seven files, then changes each in its own way: edited, deleted, made executable,
    // stripped of its last newline, edited as binary, edited under a non-ASCII name, and renamed
    // with an edit. Nothing but the rename is staged here, so tests that compare against the index
    // run `git add -A` first.
    void SetUp() override {
        repo.write("modify.txt", "one\ntwo\nthree\n");
        repo.write("delete.txt", "gone soon\n");
        repo.write("mode.sh", "#!/bin/sh\n");
        repo.write("eol.txt", "last line\n");
        // The length is given because the content holds NUL bytes, which would end a plain C
        // string: three bytes, "binary" and a last NUL make 10. The NULs are also what makes Git
        // treat the file as binary.
        repo.write("image.bin", std::string("\0\1\2binary\0", 10));
        repo.write("caf\xc3\xa9.txt", "accent\n");
        repo.write("old name.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
        repo.commit_all("base");
        repo.write("modify.txt", "one\nTWO\nthree\n");
        repo.remove("delete.txt");
        std::filesystem::permissions(repo.path() / "mode.sh", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        repo.write("eol.txt", "last line without newline");
        repo.write("image.bin", std::string("\0\1\3binary\0", 10));
        repo.write("caf\xc3\xa9.txt", "accent changed\n");
        // `git mv` records the new name in the index, so the worktree comparison sees it as
        // tracked. The write that follows changes the last of eight two-byte lines, leaving 14 of
        // 16 bytes shared, or 87.5 percent, reported as 87.
        repo.git({"mv", "old name.txt", "new name.txt"});
        repo.write("new name.txt", "a\nb\nc\nd\ne\nf\ng\nH\n");
        repo.write("untracked.txt", "never reported\n");
    }
    test::GitFixture repo{"member"};
};

TEST_F(RepositoryDiff, EntriesCarryStatusModesCountsAndBinaryFlag) {
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToWorktree});
    git::GitDiffInputs inputs;
    inputs.find_renames = true;
    const git::GitDiffManifest manifest = manifest_of(repository, comparison, inputs);

    const auto& modified = entry_for(manifest, "modify.txt");
    EXPECT_EQ(modified.status, GitDiffStatus::Modified);
    EXPECT_EQ(modified.additions, 1U);
    EXPECT_EQ(modified.deletions, 1U);
    const auto& deleted = entry_for(manifest, "delete.txt");
    EXPECT_EQ(deleted.status, GitDiffStatus::Deleted);
    EXPECT_EQ(deleted.old_mode, 0100644U);
    EXPECT_FALSE(deleted.new_mode);
    // A deletion has no new side, so its new mode and path are absent, not zero or empty. In the
    // same way a binary file has no line counts, which keeps it apart from a text file with none
    // changed.
    EXPECT_FALSE(deleted.new_path);
    const auto& mode = entry_for(manifest, "mode.sh");
    EXPECT_EQ(mode.new_mode, 0100755U);
    const auto& binary = entry_for(manifest, "image.bin");
    EXPECT_TRUE(binary.binary);
    EXPECT_FALSE(binary.additions);
    const auto& renamed = entry_for(manifest, "new name.txt");
    EXPECT_EQ(renamed.status, GitDiffStatus::Renamed);
    EXPECT_EQ(renamed.old_path, "old name.txt");
    EXPECT_EQ(renamed.similarity, 87U);
    for (const auto& entry : manifest.entries) {
        EXPECT_NE(entry.new_path, "untracked.txt");
    }
    std::uint64_t additions = 0;
    // Binary entries carry no count and add 0, so the manifest's total must equal the sum over the
    // text files.
    for (const auto& entry : manifest.entries) additions += entry.additions.value_or(0);
    EXPECT_EQ(manifest.additions, additions);

    // Without rename detection the same change is a deletion and an addition.
    const git::GitDiffManifest plain = manifest_of(repository, comparison);
    EXPECT_EQ(entry_for(plain, "old name.txt").status, GitDiffStatus::Deleted);
    EXPECT_EQ(entry_for(plain, "new name.txt").status, GitDiffStatus::Added);
}

TEST_F(RepositoryDiff, PatchBytesEqualGitsForEveryKindOfChange) {
    repo.git({"add", "-A"});  // the rename and the addition must be visible to the index comparison
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToIndex});
    const git::GitDiffManifest manifest = manifest_of(repository, comparison);
    RenderOptions render;
    render.scope.scope_path = "libs/a";
    std::string ours;
    // The entries are rendered one by one and joined in manifest order, so the comparison also
    // requires that order to be Git's.
    for (const auto& entry : manifest.entries) {
        auto bytes = render_entry(repository, comparison, {}, entry, render);
        ASSERT_TRUE(bytes) << bytes.error().message();
        ours += *bytes;
    }
    // Git detects renames by default, while the manifest above was taken without them, so
    // --no-renames is needed for the two to agree. The scope path "libs/a" is matched by putting
    // it in Git's prefixes, and --no-ext-diff keeps a configured external diff tool out of the
    // output.
    const std::string theirs = git_stdout(repo, {"diff", "--cached", "--no-ext-diff", "--no-renames",
                                                 "--src-prefix=a/libs/a/", "--dst-prefix=b/libs/a/"});
    EXPECT_EQ(ours, theirs);
}

// Files large enough that a patch takes their stored side as a blob rather than as bytes: the
// worktree's change, then the same change staged, print as Git prints them.
TEST(RepositoryDiffLarge, LargeFilesPrintAsGitPrintsThemInTheWorktreeAndStaged) {
    test::GitFixture repo{"large"};
    std::string lines;
    // The lines add up to roughly 849,000 bytes per file: about 42 bytes a line, 20,000 times.
    for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + " of a file large enough to count\n";
    repo.write("middle.txt", lines);
    repo.write("end.txt", lines);
    repo.commit_all("large");
    std::string changed = lines;
    // Both texts are 10 characters long, so the file changes in its middle and keeps its size,
    // while end.txt differs just in its last byte.
    changed.replace(changed.find("line 10000 "), 10, "line TEN K");
    repo.write("middle.txt", changed);
    repo.write("end.txt", lines.substr(0, lines.size() - 1));  // the last newline gone

    struct Case {
        const char* name;
        ComparisonKind kind;
        std::vector<std::string> git_arguments;
    };
    // The order of the cases matters. Before the add, the index still equals the commit and the
    // change is between index and worktree; after it, the worktree equals the index and the change
    // is between commit and index.
    for (const Case& c : {Case{"worktree", ComparisonKind::IndexToWorktree, {"diff", "--no-ext-diff"}},
                          Case{"staged", ComparisonKind::TreeToIndex, {"diff", "--cached", "--no-ext-diff"}}}) {
        SCOPED_TRACE(c.name);
        if (c.kind == ComparisonKind::TreeToIndex) repo.git({"add", "-A"});
        const auto repository = open(repo);
        const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, c.kind});
        const git::GitDiffManifest manifest = manifest_of(repository, comparison);
        ASSERT_EQ(manifest.entries.size(), 2U);
        std::string ours;
        for (const auto& entry : manifest.entries) {
            auto bytes = render_entry(repository, comparison, {}, entry, {});
            ASSERT_TRUE(bytes) << bytes.error().message();
            ours += *bytes;
        }
        EXPECT_EQ(ours, git_stdout(repo, c.git_arguments));
    }
}

// Ids in a patch's "index" line and in a raw row are shortened as git shortens them: to git's
// automatic length for the objects the repository's packs hold (eight digits from 16,384), to
// `core.abbrev`, or whole, and lengthened where the prefix would name another object too.
TEST(RepositoryDiffIds, IdsAreShortenedAsGitShortensThem) {
    test::GitFixture repo{"ids"};
    repo.commit_file("f.txt", "base\n", "base");
    // 16,400 blobs in one pack, each "blob <n>\n", their ids read back from fast-import's marks.
    constexpr int blobs = 16400;
    // The blob count must stay at 16,384 or above, or the first case would no longer reach Git's
    // eight-digit length.
    const std::filesystem::path stream = repo.dir().path() / "blobs.stream";
    const std::filesystem::path marks = repo.dir().path() / "blobs.marks";
    {
        // The inner block closes the stream, and so flushes it, before git reads the file.
        // Fast-import takes exactly the byte count given after "data", 7 for "blob 0\n", and marks
        // start at 1 because :0 is not a usable mark.
        std::ofstream out(stream, std::ios::binary);
        for (int n = 0; n < blobs; ++n) {
            const std::string content = "blob " + std::to_string(n) + "\n";
            out << "blob\nmark :" << n + 1 << "\ndata " << content.size() << "\n" << content << "\n";
        }
    }
    const std::string command = "git -C '" + repo.str() + "' fast-import --quiet --export-marks='" + marks.string() +
                                "' < '" + stream.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A blob whose first five digits another blob shares.
    std::string shared_content;
    {
        std::ifstream in(marks);
        // Maps each five-digit prefix to the first blob that had it. There are 16^5 = 1,048,576
        // prefixes, and 16,400 blobs form about 134 million pairs, so some 128 shared prefixes can
        // be expected. Ids depend on content alone, so the same blob is found on every run.
        std::map<std::string, int> first_of;
        std::string mark;
        std::string id;
        while (shared_content.empty() && in >> mark >> id) {
            // Undoes the numbering of the stream: mark ":42" belongs to n = 41.
            const int n = std::stoi(mark.substr(1)) - 1;
            // emplace leaves the map alone and returns false when the prefix is already there,
            // which is the collision looked for.
            if (!first_of.emplace(id.substr(0, 5), n).second) {
                shared_content = "blob " + std::to_string(n) + "\n";
            }
        }
    }
    ASSERT_FALSE(shared_content.empty());

    struct Case {
        const char* name;
        std::optional<std::string> abbrev;
        std::string content;
    };
    const Case cases[] = {
        {"automatic length, a new object", std::nullopt, "worktree only\n"},
        {"core.abbrev 5, a prefix two objects share", "5", shared_content},
        {"core.abbrev no", "no", "whole ids\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous case left in the index and the worktree, so each case starts
        // from the commit. The configuration survives a reset and is set or cleared separately
        // below.
        repo.git({"reset", "-q", "--hard"});
        if (c.abbrev) {
            repo.git({"config", "core.abbrev", *c.abbrev});
        } else {
            // `git config --unset` exits with an error when the key is not set, as in the first
            // case, so its result is ignored.
            static_cast<void>(repo.try_git({"config", "--unset", "core.abbrev"}));
        }
        repo.write("f.txt", c.content);
        // The worktree kind has to run first: the add made for TreeToIndex would leave no
        // difference between index and worktree.
        for (const ComparisonKind kind : {ComparisonKind::IndexToWorktree, ComparisonKind::TreeToIndex}) {
            std::vector<std::string> arguments{"diff", "--no-ext-diff"};
            if (kind == ComparisonKind::TreeToIndex) {
                repo.git({"add", "f.txt"});
                arguments.emplace_back("--cached");
            }
            // Opened only after the configuration and index have been changed, so the comparison
            // starts from the state Git is asked about as well.
            const auto repository = open(repo);
            const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, kind});
            const git::GitDiffManifest manifest = manifest_of(repository, comparison);
            ASSERT_EQ(manifest.entries.size(), 1U);
            auto patch = render_entry(repository, comparison, {}, manifest.entries[0], {});
            ASSERT_TRUE(patch) << patch.error().message();
            EXPECT_EQ(*patch, git_stdout(repo, arguments));
            auto raw = render_raw_entry(repository, comparison, {}, manifest.entries[0], {});
            ASSERT_TRUE(raw) << raw.error().message();
            // The argument list is shared with the patch comparison above, so --raw may be added
            // only once that has been made.
            arguments.emplace_back("--raw");
            EXPECT_EQ(*raw, git_stdout(repo, arguments));
        }
    }
}

TEST_F(RepositoryDiff, PrefixesLinePrefixAndRenameHeadersAreScoped) {
    repo.git({"add", "-A"});
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToIndex});
    git::GitDiffInputs inputs;
    inputs.find_renames = true;
    const git::GitDiffManifest manifest = manifest_of(repository, comparison, inputs);

    RenderOptions custom;
    // The given prefixes have their slashes settled before joining: "old/" and "/new" come out as
    // old/libs/a/ and new/libs/a/, with neither a doubled nor a missing slash.
    custom.scope = {"libs/a", {PrefixPolicy::Kind::Custom, "old/", "/new"}};
    const std::string modified = *render_entry(repository, comparison, inputs, entry_for(manifest, "modify.txt"), custom);
    EXPECT_NE(modified.find("--- old/libs/a/modify.txt\n+++ new/libs/a/modify.txt\n"), std::string::npos) << modified;

    RenderOptions prefixed;
    prefixed.scope.scope_path = "libs/a";
    prefixed.line_prefix = "> ";
    const std::string renamed =
        *render_entry(repository, comparison, inputs, entry_for(manifest, "new name.txt"), prefixed);
    // Git's own rename lines carry no prefix, but here they must name the member path, so that the
    // paths read correctly from the directory above the member.
    EXPECT_NE(renamed.find("> rename from libs/a/old name.txt\n> rename to libs/a/new name.txt\n"), std::string::npos)
        << renamed;
    // The pieces are views into `renamed`, which has to stay alive during the loop. Headers are
    // checked along with the content, since the line prefix goes on every line.
    for (const std::string_view line : split_inclusive_nl(renamed)) {
        EXPECT_TRUE(line.starts_with("> ")) << line;
    }
}

TEST_F(RepositoryDiff, RawLinesCarryScopedPathsAndRenamesAsTwoFields) {
    repo.git({"add", "-A"});
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToIndex});
    git::GitDiffInputs inputs;
    inputs.find_renames = true;
    const git::GitDiffManifest manifest = manifest_of(repository, comparison, inputs);
    RenderOptions render;
    render.scope.scope_path = "libs/a";
    const std::string modified = *render_raw_entry(repository, comparison, inputs, entry_for(manifest, "modify.txt"), render);
    const std::string git_line = git_stdout(repo, {"diff", "--cached", "--raw", "--", "modify.txt"});
    // Up to the first tab, a raw line holds modes, ids and status, which must equal Git's. After
    // it comes the path, the one part that the scope changes.
    ASSERT_EQ(modified, git_line.substr(0, git_line.find('\t')) + "\tlibs/a/modify.txt\n");

    const std::string renamed = *render_raw_entry(repository, comparison, inputs, entry_for(manifest, "new name.txt"), render);
    // The similarity is padded to three digits, so 87 prints as R087, and old and new path follow
    // as separate tab-led fields.
    EXPECT_TRUE(renamed.ends_with(" R087\tlibs/a/old name.txt\tlibs/a/new name.txt\n")) << renamed;

    render.null_terminated = true;
    const std::string nul = *render_raw_entry(repository, comparison, inputs, entry_for(manifest, "modify.txt"), render);
    // NUL takes the place of both the tab and the final newline. The length is spelled out because
    // the text begins with NUL: 1 + 17 for libs/a/modify.txt + 1 = 19.
    EXPECT_EQ(nul, git_line.substr(0, git_line.find('\t')) + std::string("\0libs/a/modify.txt\0", 19));
}

// A target's patch print stands for the producer's check of its files: its rows must be those a
// fresh diff of the same files gives, line counts and similarity aside.
std::vector<git::GitDiffEntry> without_counts(std::vector<git::GitDiffEntry> rows) {
    // The rows are a copy, so the caller's manifest keeps its counts. These three fields are
    // cleared because the rows a patch print offers do not carry them.
    for (auto& row : rows) {
        row.additions.reset();
        row.deletions.reset();
        row.similarity.reset();
    }
    return rows;
}

// Covers both comparison kinds, rename detection on and off, and binary content forced to text,
// since each can change which rows a diff gives.
TEST_F(RepositoryDiff, APrintedTargetRowsItsFilesAsAFreshDiffDoes) {
    struct Case {
        const char* name;
        ComparisonKind kind;
        bool renames;
        bool force_text;
    };
    const std::vector<Case> cases = {
        {"worktree", ComparisonKind::TreeToWorktree, false, false},
        {"worktree with renames", ComparisonKind::TreeToWorktree, true, false},
        {"index with renames", ComparisonKind::TreeToIndex, true, false},
        {"worktree as text", ComparisonKind::TreeToWorktree, true, true},
    };
    repo.git({"add", "-A"});
    repo.write("modify.txt", "one\nTWO\nthree\nfour\n");  // the worktree differs from the index too
    const auto repository = open(repo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, c.kind});
        git::GitDiffInputs inputs;
        inputs.find_renames = c.renames;
        inputs.force_text = c.force_text;
        const git::GitDiffManifest manifest = manifest_of(repository, comparison, inputs);
        // Keeps the comparison below from passing on an empty or nearly empty list of rows.
        ASSERT_GE(manifest.entries.size(), 5U);
        RenderOptions render;
        render.scope.scope_path = "libs/a";
        const auto printed = TargetRendering::make(repository, comparison, inputs, manifest.entries, render, false);
        ASSERT_TRUE(printed) << printed.error().message();
        // fresh() is an optional: with patch output it holds the rows seen while printing, and it
        // is empty when the printing could not establish them.
        ASSERT_TRUE(printed->fresh());
        EXPECT_EQ(*printed->fresh(), without_counts(manifest.entries));
        // Raw output makes no content, so it cannot tell a binary file: it offers no rows.
        const auto raw = TargetRendering::make(repository, comparison, inputs, manifest.entries, render, true);
        ASSERT_TRUE(raw);
        EXPECT_FALSE(raw->fresh());
    }
}

// The manifest printed in the pass that counts its lines must be the manifest a plain diff gives, and
// each file's bytes those of the file rendered alone.
TEST_F(RepositoryDiff, AManifestPrintedInOnePassEqualsTheManifestAndEachFileRenderedAlone) {
    struct Case {
        const char* name;
        ComparisonKind kind;
        bool renames;
        bool raw;
        bool binary;
        std::optional<std::string> line_prefix;
    };
    const std::vector<Case> cases = {
        {"worktree patch", ComparisonKind::TreeToWorktree, false, false, false, std::nullopt},
        {"worktree patch with renames", ComparisonKind::TreeToWorktree, true, false, false, std::nullopt},
        {"index patch with renames, binary and a line prefix", ComparisonKind::TreeToIndex, true, false, true, "> "},
        {"index raw with renames", ComparisonKind::TreeToIndex, true, true, false, std::nullopt},
        {"worktree raw", ComparisonKind::TreeToWorktree, false, true, false, "| "},
    };
    repo.git({"add", "-A"});
    // With "four" added after staging, modify.txt differs between commit, index and worktree, so
    // reading the wrong side would change both counts and bytes.
    repo.write("modify.txt", "one\nTWO\nthree\nfour\n");  // the worktree differs from the index too
    const auto repository = open(repo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, c.kind});
        git::GitDiffInputs inputs;
        inputs.find_renames = c.renames;
        RenderOptions render;
        render.scope.scope_path = "libs/a";
        render.binary = c.binary;
        render.line_prefix = c.line_prefix;
        const auto printed = print_manifest(repository, comparison, inputs, render, c.raw);
        ASSERT_TRUE(printed) << printed.error().message();
        const git::GitDiffManifest manifest = manifest_of(repository, comparison, inputs);
        ASSERT_GE(manifest.entries.size(), 5U);
        // Compared whole, line counts and similarity included, unlike the rows of TargetRendering,
        // which leave those out.
        EXPECT_EQ(printed->manifest, manifest);
        ASSERT_TRUE(printed->printed);
        // Printed texts pair with entries by position, so the sizes must agree before the loop
        // indexes both.
        ASSERT_EQ(printed->printed->size(), manifest.entries.size());
        for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
            const auto& entry = manifest.entries[index];
            const auto alone = c.raw ? render_raw_entry(repository, comparison, inputs, entry, render)
                                     : render_entry(repository, comparison, inputs, entry, render);
            ASSERT_TRUE(alone) << alone.error().message();
            // Without this, two empty renderings would count as equal.
            EXPECT_FALSE(alone->empty());
            EXPECT_EQ((*printed->printed)[index], *alone) << entry.new_path.value_or(*entry.old_path);
        }
    }
}

TEST_F(RepositoryDiff, AManifestPrintedInOnePassIsGitsPatch) {
    repo.git({"add", "-A"});
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToIndex});
    git::GitDiffInputs inputs;
    inputs.find_renames = true;
    // At the root, so that Git's own rename lines need no member path.
    const auto printed = print_manifest(repository, comparison, inputs, {}, false);
    ASSERT_TRUE(printed) << printed.error().message();
    ASSERT_TRUE(printed->printed);
    std::string ours;
    for (const std::string& bytes : *printed->printed) ours += bytes;
    // -M asks for rename detection by name, matching find_renames, so the result does not hang on
    // the user's diff.renames setting.
    EXPECT_EQ(ours, git_stdout(repo, {"diff", "--cached", "--no-ext-diff", "-M"}));
}

// One manifest entry prints here as two parts, a deletion and an addition. The rows seen while
// printing then do not match the plan one to one, so fresh() is empty and print_manifest gives its
// manifest without printed texts, while bytes_for still returns both parts.
TEST(RepositoryDiffSides, ATypeChangeLeavesTheCheckToAFullDiff) {
    test::GitFixture repo{"typechange"};
    repo.write("link", "a file first\n");
    repo.write("gone.txt", "a file first\n");
    repo.commit_all("base");
    std::filesystem::remove(repo.path() / "link");
    // gone.txt is just the link's target and stays unchanged, so the manifest holds a single
    // entry.
    std::filesystem::create_symlink("gone.txt", repo.path() / "link");
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToWorktree});
    for (const bool renames : {false, true}) {
        SCOPED_TRACE(renames ? "with renames" : "without renames");
        git::GitDiffInputs inputs;
        inputs.find_renames = renames;
        const auto manifest = manifest_of(repository, comparison, inputs);
        ASSERT_EQ(manifest.entries.size(), 1U);
        EXPECT_EQ(manifest.entries[0].status, GitDiffStatus::TypeChanged);
        const auto printed = TargetRendering::make(repository, comparison, inputs, manifest.entries, {}, false);
        ASSERT_TRUE(printed) << printed.error().message();
        EXPECT_FALSE(printed->fresh());
        // Counted whole but printed in two: the one-pass print leaves it to the producer's own diff.
        const auto one_pass = print_manifest(repository, comparison, inputs, {}, false);
        ASSERT_TRUE(one_pass) << one_pass.error().message();
        EXPECT_EQ(one_pass->manifest, manifest);
        EXPECT_FALSE(one_pass->printed);
        // Git prints the type change as a deletion followed by an addition.
        const std::string bytes = printed->bytes_for(manifest.entries[0]);
        // 100644 is Git's mode for a regular file and 120000 its mode for a symbolic link, so the
        // two headers identify which part is which.
        const std::size_t deletion = bytes.find("deleted file mode 100644");
        const std::size_t addition = bytes.find("new file mode 120000");
        ASSERT_NE(deletion, std::string::npos) << bytes;
        ASSERT_NE(addition, std::string::npos) << bytes;
        EXPECT_LT(deletion, addition) << bytes;
    }
}

TEST(RepositoryDiffSides, UnbornHeadAndMissingMergeBaseAnswerTheirOwnTexts) {
    test::GitFixture empty{"empty"};
    empty.write("staged.txt", "x\n");
    empty.git({"add", "staged.txt"});
    const auto repository = open(empty);
    // With no commit there is no old tree, and that is accepted when comparing with the index: the
    // staged file is simply an addition. The same repository is refused for TreeToWorktree, which
    // needs HEAD.
    const auto staged = resolved(repository, {std::nullopt, std::nullopt, false, ComparisonKind::TreeToIndex});
    EXPECT_FALSE(staged.old_tree);
    const auto manifest = manifest_of(repository, staged);
    ASSERT_EQ(manifest.entries.size(), 1U);
    EXPECT_EQ(manifest.entries[0].status, GitDiffStatus::Added);
    const auto worktree =
        repository.resolve({std::nullopt, std::nullopt, false, ComparisonKind::TreeToWorktree});
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error().message(), "cannot diff against HEAD in a repository with no commits");

    test::GitFixture two{"two"};
    two.commit_file("a.txt", "a\n", "a");
    // An orphan branch starts without a parent, so its first commit shares no history with main.
    // The `true` in the request below asks for the merge base, which is what fails; both trees
    // exist.
    two.git({"checkout", "--orphan", "other"});
    two.commit_file("b.txt", "b\n", "b");
    const auto disjoint = open(two);
    const auto refused =
        disjoint.resolve({"main", "other", true, ComparisonKind::TreeToTree});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message(), "no merge base between 'main' and 'other'");
}

// Read as a glob, "f[1].txt" matches f1.txt and not the file of that very name. Both files are
// changed, so a path treated as a pattern would print the wrong one and fail the last check.
TEST(RepositoryDiffSides, PerFileRenderingMatchesThePathLiterally) {
    test::GitFixture repo{"glob"};
    repo.write("f[1].txt", "x\n");
    repo.write("f1.txt", "y\n");
    repo.commit_all("base");
    repo.write("f[1].txt", "x2\n");
    repo.write("f1.txt", "y2\n");
    const auto repository = open(repo);
    const auto comparison = resolved(repository, {});
    const auto manifest = manifest_of(repository, comparison);
    const std::string bytes = *render_entry(repository, comparison, {}, entry_for(manifest, "f[1].txt"), {});
    EXPECT_NE(bytes.find("f[1].txt"), std::string::npos);
    EXPECT_EQ(bytes.find("f1.txt"), std::string::npos) << bytes;
}

// The edge cases: inner slashes stay when outer ones are trimmed, an empty part adds no slash, and
// a last line without a newline is still a piece, though empty text gives no pieces. A similarity
// of "087" is read as decimal, 250 is capped at 100, and a non-number yields no value.
TEST(RenderText, SmallHelpers) {
    EXPECT_EQ(trim_slashes("//a/b//"), "a/b");
    EXPECT_EQ(join_nonempty("", "x"), "x");
    EXPECT_EQ(join_nonempty("a", ""), "a");
    EXPECT_EQ(join_nonempty("a", "x"), "a/x");
    EXPECT_EQ(split_inclusive_nl("a\nb"), (std::vector<std::string_view>{"a\n", "b"}));
    EXPECT_TRUE(split_inclusive_nl("").empty());
    EXPECT_EQ(git::rename_similarity("diff\nsimilarity index 087%\n"), 87U);
    EXPECT_EQ(git::rename_similarity("similarity index 250%\n"), 100U);
    EXPECT_FALSE(git::rename_similarity("similarity index x\n"));
}

}  // namespace
}  // namespace qvt::diff
