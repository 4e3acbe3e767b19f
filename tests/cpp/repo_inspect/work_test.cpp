/*
 * Runs `observe_work` on real repositories built with git commands and compares what it reports
 * with what was done to the files. Each test prepares a state, takes it through `observed`, and
 * checks the entries as text; several then pass the same observation to `classify_observed_work`
 * to check that both halves fit together. The states are made by git itself, so the order of
 * commands and file writes in a test matters: flags, for instance, are set before the files under
 * them are changed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "inspect_fixture.hpp"
#include "repo_inspect/work.hpp"
#include "repo_inspect/work_hazards.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;
using K = WorkKind;

// Takes the layout and then the observation of a path. An unknown result marks the test as failed,
// shows its first reason, and still returns an empty observation so the caller can go on without
// checking.
WorkObservation observed(const fs::path& path) {
    auto info = test::layout_of(path);
    if (!info) {
        return {};
    }
    Observation<WorkObservation> observation = observe_work(*info);
    if (!observation.is_observed()) {
        ADD_FAILURE() << "unknown: " << observation.reasons()->front().debug();
        return {};
    }
    return *observation.seen();
}

// Writes one line per entry as path:kind:content, where "none" means that no content was judged.
// Comparing the whole text also catches extra, repeated or reordered entries.
std::string entries_text(const std::vector<WorkEntry>& entries) {
    std::string out;
    for (const WorkEntry& entry : entries) {
        out += entry.path + ":" + std::string(debug_text(entry.kind)) + ":" +
               (entry.binary ? (*entry.binary ? "binary" : "text") : "none") + "\n";
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test begins with its own
// repository.
class WorkTest : public ::testing::Test {
protected:
    GitFixture repo_;
};

TEST_F(WorkTest, EachKindOfChangeIsObservedWithItsContent) {
    // The ignore file is committed with the rest, so it does not show up as untracked itself while
    // "build.log" counts as ignored.
    repo_.write(".gitignore", "*.log\n");
    repo_.write("modified.txt", "one\n");
    repo_.write("both.txt", "one\n");
    repo_.write("deleted.txt", "gone\n");
    repo_.write("renamed.txt", "a file that will move somewhere else\n");
    repo_.write("mode.sh", "#!/bin/sh\n");
    repo_.commit_all("base");

    repo_.write("modified.txt", "two\n");
    repo_.write("both.txt", "two\n");
    // Staging between the two writes leaves three versions: "one" in the commit, "two" in the
    // index and "three" on disk. That is why the file is listed both as Staged and as Unstaged.
    repo_.git({"add", "both.txt"});
    repo_.write("both.txt", "three\n");
    repo_.remove("deleted.txt");
    // The rename is staged by git and reported once, under the old name; "moved.txt" gets no entry
    // of its own.
    repo_.git({"mv", "renamed.txt", "moved.txt"});
    fs::permissions(repo_.path() / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    repo_.write("untracked.txt", "new\n");
    // The length is given because a string made from the literal alone would stop at the NUL byte,
    // and the file would then be judged as text.
    repo_.write("blob.bin", std::string("a\0b", 3));
    repo_.write("build.log", "noise\n");

    const WorkObservation seen = observed(repo_.path());
    EXPECT_EQ(entries_text(seen.entries),
              "blob.bin:Untracked:binary\n"
              "both.txt:Staged:text\n"
              "both.txt:Unstaged:text\n"
              "build.log:Ignored:text\n"
              "deleted.txt:Deleted:none\n"
              "mode.sh:ModeChange:text\n"
              "mode.sh:Unstaged:text\n"
              "modified.txt:Unstaged:text\n"
              "renamed.txt:Renamed:none\n"
              "untracked.txt:Untracked:text\n");
    EXPECT_TRUE(seen.suppressed.empty());
    EXPECT_TRUE(seen.unknown.empty());
    EXPECT_EQ(seen.stash_count, 0U);
    EXPECT_FALSE(seen.native_operation);

    // The classification names each finding by its label.
    const WorkClassification classified = classify_observed_work(Observation<WorkObservation>::observed(seen), {});
    EXPECT_EQ(classified.verdict, WorkVerdict::Hazardous);
    // There is one hazard per entry in the same order, so the indices below follow the text above:
    // 3 is build.log, 4 deleted.txt, 5 the mode change of mode.sh and 8 the rename.
    ASSERT_EQ(classified.hazards.size(), seen.entries.size());
    EXPECT_EQ(classified.hazards[0].kind.debug(), "Work(Untracked)");
    EXPECT_EQ(classified.hazards[0].detail, "untracked file, binary content");
    EXPECT_EQ(classified.hazards[3].detail, "ignored user data (ignored does not mean disposable), text content");
    EXPECT_EQ(classified.hazards[4].detail, "deletion");
    EXPECT_EQ(classified.hazards[5].detail, "file mode change, text content");
    EXPECT_EQ(classified.hazards[8].detail, "rename");
    EXPECT_EQ(classified.hazards[8].path, "renamed.txt");
}

TEST_F(WorkTest, ALinkReplacingAFileIsALinkChange) {
    repo_.commit_file("target.txt", "x\n", "base");
    repo_.remove("target.txt");
    // The target does not exist, which is fine for creating a link. No content is expected for the
    // entry either.
    fs::create_symlink("elsewhere", repo_.path() / "target.txt");
    const WorkObservation seen = observed(repo_.path());
    // The type-change flag and the modes both call for it; it is listed once.
    EXPECT_EQ(entries_text(seen.entries), "target.txt:LinkChange:none\n");
}

TEST_F(WorkTest, BinaryContentIsDecidedByTheFirst8000Bytes) {
    repo_.commit_file("keep.txt", "x\n", "base");
    std::string late(20000, 'a');
    // Offsets count from zero, so a NUL at 8000 is the 8001st byte and goes unseen, while one at
    // 7999 is the last byte examined and makes the file binary. An empty file has no NUL and
    // counts as text.
    late[8000] = '\0';
    std::string early(20000, 'a');
    early[7999] = '\0';
    repo_.write("late.dat", late);
    repo_.write("early.dat", early);
    repo_.write("empty.dat", "");
    EXPECT_EQ(entries_text(observed(repo_.path()).entries),
              "early.dat:Untracked:binary\nempty.dat:Untracked:text\nlate.dat:Untracked:text\n");
}

TEST_F(WorkTest, FlaggedIndexEntriesAreComparedWithTheirWorktreeFiles) {
    repo_.write("assumed.txt", "same\n");
    repo_.write("changed.txt", "before\n");
    repo_.write("skipped.txt", "skip\n");
    repo_.write("both.txt", "both\n");
    repo_.write("tool.sh", "#!/bin/sh\n");
    repo_.commit_all("base");
    // Flags are set while the files still equal the index; the changes that follow are the kind
    // git then stops reporting. "both.txt" is named in both commands and so yields two suppressed
    // entries.
    repo_.git({"update-index", "--assume-unchanged", "assumed.txt", "changed.txt", "both.txt", "tool.sh"});
    repo_.git({"update-index", "--skip-worktree", "skipped.txt", "both.txt"});
    repo_.write("changed.txt", "after\n");
    repo_.remove("skipped.txt");
    // Same bytes, newly executable: the mode differs.
    fs::permissions(repo_.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    repo_.write("intent.txt", "");
    // `add -N` records only the intention to add the path, with empty content. The file is empty
    // too, so the bytes match, but the marker is neither of the two understood flags and is listed
    // as Other.
    repo_.git({"add", "-N", "intent.txt"});

    const WorkObservation seen = observed(repo_.path());
    using F = SuppressionFlag;
    using S = WorktreeState;
    EXPECT_EQ(seen.suppressed, (std::vector<SuppressedEntry>{
                                   {"assumed.txt", F::AssumeUnchanged, S::Matches},
                                   {"both.txt", F::AssumeUnchanged, S::Matches},
                                   {"both.txt", F::SkipWorktree, S::Matches},
                                   {"changed.txt", F::AssumeUnchanged, S::Differs},
                                   {"intent.txt", F::Other, S::Matches},
                                   {"skipped.txt", F::SkipWorktree, S::Absent},
                                   {"tool.sh", F::AssumeUnchanged, S::Differs},
                               }));
    // No sparse checkout is in force, so the missing "skipped.txt" cannot be excused as one and
    // ends up among the doubts below.
    EXPECT_TRUE(seen.sparse_absent.empty());

    const WorkClassification classified = classify_observed_work(Observation<WorkObservation>::observed(seen), {});
    EXPECT_EQ(classified.verdict, WorkVerdict::Unknown);
    std::vector<std::string> suppressed;
    for (const Hazard& hazard : classified.hazards) {
        // Only suppression hazards are collected, so hazards of other kinds do not disturb the
        // comparison. Entries whose bytes match leave none, which is why two of the seven remain.
        if (hazard.kind == HazardKind{HazardKind::Suppressed{}}) {
            suppressed.push_back(*hazard.path + ": " + hazard.detail);
        }
    }
    EXPECT_EQ(suppressed, (std::vector<std::string>{
                              "changed.txt: assume-unchanged path: the worktree bytes differ from the index",
                              "tool.sh: assume-unchanged path: the worktree bytes differ from the index",
                          }));
    EXPECT_EQ(classified.unknown,
              (std::vector<UnknownReason>{
                  {UnknownKind::UnsupportedIndexFlag, "intent.txt",
                   "uninterpreted index flag: the bytes match the index, but what else the flag suppresses is not "
                   "interpreted"},
                  {UnknownKind::UnsupportedIndexFlag, "skipped.txt",
                   "skip-worktree path: absent with no recorded valid sparse absence"},
              }));
}

TEST_F(WorkTest, StashesAndAnUnfinishedRebaseAreObserved) {
    repo_.commit_file("f.txt", "base\n", "base");
    // Each stash puts the committed text back, so the second round again starts from a clean file
    // and adds a second stash.
    for (const char* text : {"one\n", "two\n"}) {
        repo_.write("f.txt", text);
        repo_.git({"stash", "-q"});
    }
    EXPECT_EQ(observed(repo_.path()).stash_count, 2U);

    repo_.git({"checkout", "-q", "-b", "topic"});
    repo_.commit_file("f.txt", "topic\n", "topic");
    repo_.git({"checkout", "-q", "main"});
    repo_.commit_file("f.txt", "main\n", "main");
    repo_.git({"checkout", "-q", "topic"});
    // Both branches changed the same line from the same base, so the rebase stops at the conflict.
    // The non-zero exit is expected, and the unfinished state it leaves on disk is what is
    // observed next.
    EXPECT_NE(repo_.try_git({"rebase", "main"}).exit_code, 0);

    const WorkObservation seen = observed(repo_.path());
    EXPECT_EQ(seen.native_operation, NativeOperation::Rebase);
    EXPECT_EQ(entries_text(seen.entries), "f.txt:Conflict:text\n");
    EXPECT_TRUE(seen.suppressed.empty());  // conflict stages are not flagged entries

    const WorkClassification classified = classify_observed_work(Observation<WorkObservation>::observed(seen), {});
    // Hazards come in a fixed order: the work entries, then the unfinished operation, then the
    // stashes. The last two concern the whole repository, so the stash hazard carries no path.
    ASSERT_EQ(classified.hazards.size(), 3U);
    EXPECT_EQ(classified.hazards[0].detail, "conflict stages in the index, text content");
    EXPECT_EQ(classified.hazards[1].kind.debug(), "OpenNativeOperation");
    EXPECT_EQ(classified.hazards[1].detail, "unfinished native git rebase");
    EXPECT_EQ(classified.hazards[2].kind.debug(), "NativeStash");
    EXPECT_EQ(classified.hazards[2].detail, "2 native stash entries");
    EXPECT_FALSE(classified.hazards[2].path);
}

TEST_F(WorkTest, ASparseCheckoutIsCleanAsGitSaysSo) {
    repo_.write("top.txt", "top\n");
    repo_.write("inside/a.txt", "a\n");
    repo_.write("outside/b.txt", "b\n");
    repo_.write("outside/deep/c.txt", "c\n");
    repo_.commit_all("base");
    repo_.git({"sparse-checkout", "set", "inside"});
    // These two checks make sure git really removed the directory and calls the tree clean;
    // without them the test could pass without a sparse checkout in place.
    ASSERT_FALSE(fs::exists(repo_.path() / "outside"));
    ASSERT_EQ(repo_.git({"status", "--porcelain"}), "");

    const WorkObservation seen = observed(repo_.path());
    EXPECT_EQ(entries_text(seen.entries), "");
    EXPECT_TRUE(seen.suppressed.empty());
    EXPECT_TRUE(seen.unknown.empty());
    // Files left out by the sparse checkout are recorded here and not as suppressed entries, which
    // is what lets the verdict be Clear. "top.txt" is missing from the list because files at the
    // top level stay checked out.
    EXPECT_EQ(seen.sparse_absent, (std::vector<std::string>{"outside/b.txt", "outside/deep/c.txt"}));
    EXPECT_EQ(classify_observed_work(Observation<WorkObservation>::observed(seen), {}).verdict, WorkVerdict::Clear);

    // Real work inside the cone still shows.
    repo_.write("inside/a.txt", "changed\n");
    EXPECT_EQ(entries_text(observed(repo_.path()).entries), "inside/a.txt:Unstaged:text\n");
}

TEST_F(WorkTest, ABareRepositoryHasNoWorkTreeAndAMissingOneIsUnknown) {
    repo_.commit_file("f.txt", "x\n", "base");
    const fs::path bare = repo_.dir() / "bare.git";
    qvt::test::git_output({"clone", "-q", "--bare", repo_.str(), bare.string()});
    const WorkObservation seen = observed(bare);
    // Equality with a default observation covers every compared field at once, so a bare
    // repository counts as observed and empty, not as unknown.
    EXPECT_EQ(seen, WorkObservation{});

    auto info = test::layout_of(repo_.path());
    ASSERT_TRUE(info);
    // Starts from a valid layout and changes only the git directory to one that does not exist, so
    // the failure comes from the observation and not from finding the layout.
    info->git_dir = repo_.dir() / "missing.git";
    const Observation<WorkObservation> unknown = observe_work(*info);
    ASSERT_FALSE(unknown.is_observed());
    ASSERT_EQ(unknown.reasons()->size(), 1U);
    const UnknownReason& reason = unknown.reasons()->front();
    EXPECT_EQ(reason.kind, UnknownKind::Unreadable);
    // The failure concerns the repository as a whole, so no path is set and the directory is named
    // at the start of the detail. Only that prefix is checked, which leaves the error text after
    // it free to vary.
    EXPECT_FALSE(reason.path);
    EXPECT_TRUE(reason.detail.starts_with(info->git_dir.string() + ": ")) << reason.detail;
}

}  // namespace
}  // namespace qvt::repo_inspect
