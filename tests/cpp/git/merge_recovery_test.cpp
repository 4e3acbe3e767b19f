/*
 * Drives the git backend's merge recovery calls against real repositories built with the git
 * command line, and checks their results, refusal codes and messages as well as the refs, index
 * and work tree they leave. Many tests start from StoppedMerge, which leaves a merge stopped in
 * conflict and keeps the two commit ids the calls take as their expectation. The usual path is a
 * conflict snapshot, a change to the repository, then an abort that is given the snapshot; the
 * resolution tests stage files, prepare a commit and then commit it. One backend object stands for
 * one request and its counters add up over its calls, so keeping an object or calling backend()
 * again changes what a test measures. The branch tests move or delete a branch from an expected
 * commit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <chrono>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "git_test_env.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::test {
namespace {

// The clock the calls below sign and log at.

namespace fs = std::filesystem;
using model::ErrorCode;
using qvt::test::GitFixture;

// A repository stopped by `git merge` in a conflict on conflict.txt (and Upper.txt), with
// clean.txt merged cleanly from the other side.
struct StoppedMerge {
    GitFixture repo;
    // Tip of main before the merge, our side. An abort has to bring the branch and its files back
    // to it, and it becomes the first parent of a committed resolution, with merge_head as the
    // second.
    std::string head;
    // Tip of the branch other, the id git records in MERGE_HEAD. It stays assignable because one
    // case replaces it to build an expectation the repository does not meet.
    std::string merge_head;

    // Both sides rewrite the single line of conflict.txt and Upper.txt, so git cannot settle
    // either. Only the other side changes clean.txt, so the merge takes "theirs" there without a
    // conflict, and other.txt is the same in all three commits, which makes it work outside the
    // merge when a test edits it.
    explicit StoppedMerge(const std::string& name = "member") : repo(name) {
        repo.write("conflict.txt", "base\n");
        repo.write("Upper.txt", "base\n");
        repo.write("clean.txt", "base\n");
        repo.write("other.txt", "untouched\n");
        repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "other"});
        repo.write("conflict.txt", "theirs\n");
        repo.write("Upper.txt", "theirs\n");
        repo.write("clean.txt", "theirs\n");
        merge_head = repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
        repo.write("conflict.txt", "ours\n");
        repo.write("Upper.txt", "ours\n");
        head = repo.commit_all("ours");
        stop();
    }

    // A function of its own because ASSERT_NE returns from the function it stands in, which a
    // constructor does not allow. A test may call it again after an abort: neither branch has
    // moved, so the same merge stops in the same conflicts.
    void stop() const {
        const auto merged = repo.try_git({"merge", "--no-edit", "-q", "other"});
        ASSERT_NE(merged.exit_code, 0);
    }

    // Built anew on each call, so a test that changes head or merge_head sees the change in its
    // next backend call.
    [[nodiscard]] GitMergeRecoveryInputs inputs() const { return {head, merge_head}; }
    // Names main as the branch to move and passes the fixed signed_at_ms, so repeated calls with
    // the same attribution describe the same resolution. The attribution is taken by value and
    // moved into the result; without one the field is empty.
    [[nodiscard]] GitMergeResolutionInputs resolution_inputs(
        std::optional<model::OperationAttribution> attribution = std::nullopt) const {
        return {"main", head, merge_head, std::move(attribution), signed_at_ms};
    }
    // Git keeps MERGE_HEAD from the stop until the merge is committed or aborted, so the file's
    // presence tells whether the merge is still open without asking the backend.
    [[nodiscard]] bool merging() const { return std::filesystem::exists(repo.path() / ".git/MERGE_HEAD"); }
};

// Works out the expected digest apart from the backend. Binary mode keeps line endings as they are
// on disk, and the bytes are held in a named string because the span only points into it.
std::string file_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    return base::hex_lower(*base::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST(MergeConflictSnapshot, HashesEachConflictedFileInByteOrder) {
    StoppedMerge stopped;
    const Git2Repository git = backend();
    const GitMergeConflictSnapshot snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    ASSERT_EQ(snapshot.files.size(), 2U);
    // Byte order puts 'U' (0x55) before 'c' (0x63); an order that ignores case would swap the two.
    // Later tests rely on this when they read files[0] as Upper.txt and files[1] as conflict.txt.
    EXPECT_EQ(snapshot.files[0].path, "Upper.txt");
    EXPECT_EQ(snapshot.files[1].path, "conflict.txt");
    EXPECT_EQ(snapshot.files[1].sha256, file_sha256(stopped.repo.path() / "conflict.txt"));
    // Shows that the digest above was taken over the file with git's conflict markers in it, and
    // not over either side's version.
    EXPECT_NE(qvt::test::read_file(stopped.repo.path() / "conflict.txt").find("<<<<<<<"), std::string::npos);

    // Editing a conflicted file without staging it keeps the snapshot possible, with another hash.
    stopped.repo.write("conflict.txt", "hand edit\n");
    // The edit touches the work tree only. The index still holds the unresolved entries of
    // conflict.txt, so the snapshot goes through and just the digest differs.
    const auto edited = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    EXPECT_NE(edited.files[1].sha256, snapshot.files[1].sha256);

    // Staging a resolution changes the index the snapshot pins.
    stopped.repo.git({"add", "conflict.txt"});
    // `git add` replaces the base, ours and theirs entries of conflict.txt by a single resolved
    // one. The content staged is the hand edit accepted a moment ago, so it is the index alone
    // that causes the refusal.
    const auto staged = git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(staged.error().message(), "merge conflict index no longer matches its original unresolved state");
}

TEST(MergeConflictSnapshot, MergesNoFileContentsToCheckAMergeWhoseEveryContentMergeStoppedOnAConflict) {
    // Each step pins the stopped merge against the merge of its two commits. Merging the contents
    // of a file both sides changed costs what `git merge` does on a large file; where every such
    // file is in conflict, the index shows nothing a merge of contents would settle, so no step
    // merges them.
    StoppedMerge stopped;
    const Git2Repository git = backend();
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    QVT_ASSERT_OK(git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), false));
    QVT_ASSERT_OK(git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot));
    // Counts over all three calls above, since they share one object. clean.txt adds nothing: only
    // one side changed it, so its content is taken whole.
    EXPECT_EQ(git.in_memory_merges(), 0U);
    EXPECT_FALSE(stopped.merging());
    EXPECT_EQ(qvt::test::read_file(stopped.repo.path() / "conflict.txt"), "ours\n");

    // Another request merges afresh, and still refuses an index that no longer matches it.
    stopped.stop();
    // With conflict.txt staged, a file both sides changed is no longer in conflict in the index,
    // so the shortcut does not apply and the contents are merged once to judge it. The new object
    // starts its count at zero, which makes the expected count 1 and not a sum with the calls
    // above.
    stopped.repo.git({"add", "conflict.txt"});
    const Git2Repository next = backend();
    EXPECT_FALSE(next.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    EXPECT_EQ(next.in_memory_merges(), 1U);
}

TEST(MergeConflictSnapshot, ReadsEachConflictedFileOnceARequestWhileItsStampHoldsStill) {
    // The snapshot and the abort's check of it each digest every conflicted file: one request
    // reads a file once, a file rewritten since (its stamp changed, its length not) again.
    StoppedMerge stopped;
    // Past the clock's tick, so that the stamps the merge left have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const Git2Repository git = backend();
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    // One read for each of the two conflicted files. The second snapshot below leaves the count at
    // 2 and must still equal the first, so what is remembered has to give the same digests as a
    // reading.
    EXPECT_EQ(git.conflict_file_reads(), 2U);
    EXPECT_EQ(QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs())), snapshot);
    EXPECT_EQ(git.conflict_file_reads(), 2U);

    const std::filesystem::path conflict = stopped.repo.path() / "conflict.txt";
    const std::string written = qvt::test::read_file(conflict);
    // Keeps the length equal, so a comparison of sizes alone would miss the change. Only
    // conflict.txt is read again, which takes the count from 2 to 3; Upper.txt still answers from
    // its first reading.
    stopped.repo.write("conflict.txt", std::string(written.size(), 'x'));
    const auto refused = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message(), "conflicted files changed since the merge stopped; merge abort would discard them");
    EXPECT_EQ(git.conflict_file_reads(), 3U);
    EXPECT_TRUE(stopped.merging());

    // Puts the original bytes back under a new stamp. The abort now succeeds with the old
    // snapshot, so a changed stamp only causes another reading and the digest decides.
    stopped.repo.write("conflict.txt", written);
    QVT_ASSERT_OK(git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot));
    EXPECT_FALSE(stopped.merging());
}

TEST(MergeConflictSnapshot, ChecksAMergeThatSettledAFileByBothSidesAgainstTheMergeOfItsContents) {
    // merged.txt was changed by both sides on different lines: git's merge settled it, so only the
    // merge of contents gives the index to pin, once a request, and the abort refuses to discard a
    // change staged over it.
    GitFixture repo("member");
    repo.write("conflict.txt", "base\n");
    repo.write("merged.txt", "1\n2\n3\n4\n5\n6\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("conflict.txt", "theirs\n");
    repo.write("merged.txt", "1\n2\n3\n4\n5\n6 theirs\n");
    const std::string merge_head = repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write("conflict.txt", "ours\n");
    repo.write("merged.txt", "1 ours\n2\n3\n4\n5\n6\n");
    const std::string head = repo.commit_all("ours");
    // A lambda without a return value, as ASSERT_NE needs, and callable twice because the test
    // stops the same merge again after the abort.
    const auto stop = [&] { ASSERT_NE(repo.try_git({"merge", "--no-edit", "-q", "other"}).exit_code, 0); };
    stop();
    const GitMergeRecoveryInputs inputs{head, merge_head};
    // Taken through a temporary backend on purpose: the merge it makes is not counted on the
    // object below, whose count of 1 then covers the check and the abort together.
    const auto snapshot = QVT_ASSERT_OK(backend().merge_conflict_snapshot(repo.str(), inputs));
    ASSERT_EQ(snapshot.files.size(), 1U);
    EXPECT_EQ(snapshot.files[0].path, "conflict.txt");

    const Git2Repository git = backend();
    QVT_ASSERT_OK(git.validate_merge_recovery_state(repo.str(), inputs, false));
    QVT_ASSERT_OK(git.abort_merge(repo.str(), inputs, snapshot));
    EXPECT_EQ(git.in_memory_merges(), 1U);
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/MERGE_HEAD"));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "merged.txt"), "1 ours\n2\n3\n4\n5\n6\n");

    stop();
    repo.write("merged.txt", "staged since\n");
    repo.git({"add", "merged.txt"});
    // The snapshot from the first stop is used again, as the two commits and the conflict are the
    // same. It lists conflict.txt only and so says nothing of merged.txt; that change is found by
    // comparing the index with the merge of the two commits.
    const auto refused = backend().abort_merge(repo.str(), inputs, snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message(), "merge index contains changes outside the expected conflict paths");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "merged.txt"), "staged since\n");
}

TEST(MergeConflictSnapshot, MergesTheContentsOnceARequestWhereTheSidesHaveSeveralMergeBases) {
    // A criss-cross: each side merged the other's first commit, so the two tips have two merge
    // bases, and then both rewrote c.txt. Over several bases even the merge that leaves every
    // file both sides changed in conflict merges contents (its virtual base is made of them), so
    // it is the merge the start prepared and executed: the stop's checks take it from there.
    GitFixture repo("member");
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("b.txt", "b right\n");
    const std::string right = repo.commit_all("R1");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "a left\n");
    const std::string left = repo.commit_all("L1");
    repo.git({"merge", "-q", "--no-edit", "other"});
    repo.git({"checkout", "-q", "other"});
    // Merges the commit id saved above and not the branch main. By now main holds a merge that
    // contains R1, so merging main would fast-forward other onto it and leave a single merge base
    // instead of two.
    repo.git({"merge", "-q", "--no-edit", left});
    repo.write("c.txt", "c theirs\n");
    const std::string merge_head = repo.commit_all("R3");
    repo.git({"checkout", "-q", "main"});
    repo.write("c.txt", "c ours\n");
    const std::string head = repo.commit_all("L3");
    const std::string bases = repo.git({"merge-base", "--all", head, merge_head});
    // Guards the setup: if the history had one base, the counts below would measure a different
    // case and could still look plausible.
    ASSERT_NE(bases.find(left), std::string::npos);
    ASSERT_NE(bases.find(right), std::string::npos);

    const Git2Repository git = backend();
    // Runs the merge through the same object that later checks it. The single merge counted at the
    // end is therefore the one made here, and the snapshot, the check and the abort add none.
    const GitIntegrateResult stopped = QVT_ASSERT_OK(git.merge_upstream(repo.str(), "main", "other", signed_at_ms));
    EXPECT_EQ(stopped.conflicts, std::vector<std::string>{"c.txt"});
    const GitMergeRecoveryInputs inputs{head, merge_head};
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(repo.str(), inputs));
    ASSERT_EQ(snapshot.files.size(), 1U);
    QVT_ASSERT_OK(git.validate_merge_recovery_state(repo.str(), inputs, false));
    QVT_ASSERT_OK(git.abort_merge(repo.str(), inputs, snapshot));
    EXPECT_EQ(git.in_memory_merges(), 1U);
    EXPECT_EQ(repo.rev("HEAD"), head);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "c.txt"), "c ours\n");
    EXPECT_EQ(repo.git({"status", "--porcelain=v2", "--untracked-files=all"}), "");

    // A request that only checks the stop merges once too, and refuses a resolution staged since.
    ASSERT_NE(repo.try_git({"merge", "--no-edit", "-q", "other"}).exit_code, 0);
    // This stop was made by the git command, so the new object has no merge to take over and must
    // make its own. The second call, which refuses, uses that one again and the count stays at 1.
    const Git2Repository next = backend();
    QVT_ASSERT_OK(next.merge_conflict_snapshot(repo.str(), inputs));
    repo.write("c.txt", "resolved\n");
    repo.git({"add", "c.txt"});
    const auto staged = next.merge_conflict_snapshot(repo.str(), inputs);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "merge conflict index no longer matches its original unresolved state");
    EXPECT_EQ(next.in_memory_merges(), 1U);
}

TEST(MergeConflictSnapshot, RefusesWhatIsNotTheExpectedStoppedMerge) {
    struct Case {
        std::string name;
        std::function<void(StoppedMerge&)> change;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"untracked file", [](StoppedMerge& s) { s.repo.write("new.txt", "x\n"); }, ErrorCode::DirtyMember,
         "merge abort would overwrite work outside the expected conflict paths"},
        {"other MERGE_HEAD",
         [](StoppedMerge& s) { s.merge_head = s.repo.rev("other^"); }, ErrorCode::MergeDrift, "MERGE_HEAD changed; expected "},
        {"no merge", [](StoppedMerge& s) { s.repo.git({"merge", "--abort"}); }, ErrorCode::MergeDrift,
         "expected native merge state, observed Clean"},
    };
    const Git2Repository git = backend();
    for (const Case& c : cases) {
        // Each case gets its own repository because the changes last: an untracked file or an
        // aborted merge would decide the result of the next case as well. The backend can be
        // shared, since every call names its repository.
        StoppedMerge stopped;
        c.change(stopped);
        const auto result = git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), c.code) << c.name;
        // Compared as a prefix because the drift message goes on with commit ids that differ from
        // run to run.
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << c.name << ": " << result.error().message();
    }
}

// A conflicted file the user deleted or replaced by a link since the merge stopped is taken as what
// it is now: its snapshot differs from the stopped one, so the abort refuses and keeps it.
TEST(MergeConflictSnapshot, TakesADeletedOrLinkedConflictFileAsAChangeTheAbortKeeps) {
    const std::vector<std::pair<std::string, std::function<void(StoppedMerge&)>>> cases = {
        {"deleted", [](StoppedMerge& s) { s.repo.remove("conflict.txt"); }},
        {"a link",
         [](StoppedMerge& s) {
             // The path has to be free first, as create_symlink fails on an existing name.
             s.repo.remove("conflict.txt");
             std::filesystem::create_symlink("other.txt", s.repo.path() / "conflict.txt");
         }},
    };
    const Git2Repository git = backend();
    for (const auto& [name, change] : cases) {
        StoppedMerge stopped;
        const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
        change(stopped);
        const auto now = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
        ASSERT_EQ(now.files.size(), 2U) << name;
        // Upper.txt is the control: its whole entry must be equal, so the differing digest below
        // comes from conflict.txt and nothing else.
        EXPECT_EQ(now.files[0], snapshot.files[0]) << name;
        EXPECT_NE(now.files[1].sha256, snapshot.files[1].sha256) << name;
        const auto refused = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message(),
                  "conflicted files changed since the merge stopped; merge abort would discard them") << name;
        EXPECT_TRUE(stopped.merging()) << name;
    }
    // Two links retargeted differently alike: the same target gives the same digest, another one another.
    StoppedMerge first("first");
    StoppedMerge second("second");
    for (StoppedMerge* s : {&first, &second}) {
        s->repo.remove("conflict.txt");
        // Neither repository has a file named a or b, so both links dangle. The digest can then
        // only depend on the link itself, not on the content it leads to.
        std::filesystem::create_symlink(s == &first ? "a" : "b", s->repo.path() / "conflict.txt");
    }
    const auto a = QVT_ASSERT_OK(git.merge_conflict_snapshot(first.repo.str(), first.inputs()));
    const auto b = QVT_ASSERT_OK(git.merge_conflict_snapshot(second.repo.str(), second.inputs()));
    EXPECT_NE(a.files[1].sha256, b.files[1].sha256);
    std::filesystem::remove(second.repo.path() / "conflict.txt");
    std::filesystem::create_symlink("a", second.repo.path() / "conflict.txt");
    // The second repository's link now also points to "a" and must give the digest of the first
    // one, so the repository a link lies in plays no part in it.
    EXPECT_EQ(QVT_ASSERT_OK(git.merge_conflict_snapshot(second.repo.str(), second.inputs())).files[1].sha256,
              a.files[1].sha256);
}

// Every conflict kind git's merge makes, stopped by the backend's merge at the paths git records it
// at (a rename's sides where the file went): a side absent from the work tree (a deletion) or a link
// is snapshotted, and the abort gives the before commit back.
TEST(MergeConflictSnapshot, HoldsRenameAndLinkConflictsAndTheAbortTakesThemBack) {
    // One conflict to build: theirs runs on the branch other and ours on main, both from the same
    // base commit. The expected paths are listed in byte order, as they are compared with the
    // backend's list directly. A rename to two names gives three of them: the old name, which has
    // only a base entry, and one new name for each side.
    struct Kind {
        std::string name;
        std::function<void(const GitFixture&)> ours;
        std::function<void(const GitFixture&)> theirs;
        std::vector<std::string> paths;
    };
    const auto relink = [](const GitFixture& repo, const std::string& target) {
        repo.remove("lnk");
        std::filesystem::create_symlink(target, repo.path() / "lnk");
    };
    const auto edit = [](const GitFixture& repo, const std::string& file, const std::string& side) {
        std::string text;
        for (int line = 1; line < 12; ++line) {
            text += "line " + std::to_string(line) + (line == 6 ? " " + side : "") + "\n";
        }
        repo.write(file, text);
    };
    const std::vector<Kind> kinds = {
        {"rename/modify", [&](const GitFixture& r) { edit(r, "r.txt", "ours"); },
         [&](const GitFixture& r) {
             r.git({"mv", "r.txt", "moved.txt"});
             edit(r, "moved.txt", "theirs");
         },
         {"moved.txt"}},
        {"rename/delete", [](const GitFixture& r) { r.git({"rm", "-q", "r.txt"}); },
         [](const GitFixture& r) { r.git({"mv", "r.txt", "moved.txt"}); }, {"moved.txt"}},
        {"rename/rename", [](const GitFixture& r) { r.git({"mv", "r.txt", "left.txt"}); },
         [](const GitFixture& r) { r.git({"mv", "r.txt", "right.txt"}); }, {"left.txt", "r.txt", "right.txt"}},
        {"symlink/symlink", [&](const GitFixture& r) { relink(r, "ours"); }, [&](const GitFixture& r) { relink(r, "theirs"); },
         {"lnk"}},
    };
    const Git2Repository git = backend();
    for (const Kind& kind : kinds) {
        GitFixture repo("kind");
        edit(repo, "r.txt", "base");
        // The link's target is just a text that each side changes; no file of that name is needed,
        // as git stores the target of a link as its content.
        std::filesystem::create_symlink("base", repo.path() / "lnk");
        repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "other"});
        kind.theirs(repo);
        const std::string merge_head = repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
        kind.ours(repo);
        const std::string head = repo.commit_all("ours");
        // The merge as the coordinated merge runs it, through the backend.
        const GitIntegrateResult stopped = QVT_ASSERT_OK(git.merge_upstream(repo.str(), "main", "other", signed_at_ms));
        EXPECT_EQ(stopped.conflicts, kind.paths) << kind.name;

        const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(repo.str(), {head, merge_head}));
        std::vector<std::string> paths;
        for (const GitConflictFileSnapshot& file : snapshot.files) paths.push_back(file.path);
        EXPECT_EQ(paths, kind.paths) << kind.name;
        QVT_ASSERT_OK(git.abort_merge(repo.str(), {head, merge_head}, snapshot));
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/MERGE_HEAD")) << kind.name;
        EXPECT_EQ(repo.rev("HEAD"), head) << kind.name;
        // Listing untracked files as well proves that no renamed copy, such as moved.txt or
        // right.txt, stays behind after the abort.
        EXPECT_EQ(repo.git({"status", "--porcelain=v2", "--untracked-files=all"}), "") << kind.name;
    }
}

TEST(MergeRecoveryState, ChecksAStopAndTakesItsSnapshotInOneReadingAsTheTwoChecksApart) {
    // The one reading answers what the abort's check answers and, where that holds, the snapshot.
    struct Case {
        std::string name;
        // Brings the stopped merge into the state to compare. No expected outcome is kept beside
        // it, because the loop takes the two separate calls as the reference for the combined one.
        std::function<void(StoppedMerge&)> change;
    };
    const std::vector<Case> cases = {
        {"as stopped", [](StoppedMerge&) {}},
        {"conflicted file edited", [](StoppedMerge& s) { s.repo.write("conflict.txt", "hand edit\n"); }},
        {"resolution staged",
         [](StoppedMerge& s) {
             s.repo.write("conflict.txt", "resolved\n");
             s.repo.git({"add", "conflict.txt"});
         }},
        {"untracked file", [](StoppedMerge& s) { s.repo.write("new.txt", "x\n"); }},
        {"merged file edited", [](StoppedMerge& s) { s.repo.write("clean.txt", "edited\n"); }},
        {"merged file staged",
         [](StoppedMerge& s) {
             s.repo.write("clean.txt", "edited\n");
             s.repo.git({"add", "clean.txt"});
         }},
        {"merged file and resolution staged",
         [](StoppedMerge& s) {
             s.repo.write("clean.txt", "edited\n");
             s.repo.write("conflict.txt", "resolved\n");
             s.repo.git({"add", "clean.txt", "conflict.txt"});
         }},
        {"no merge", [](StoppedMerge& s) { s.repo.git({"merge", "--abort"}); }},
    };
    for (const Case& c : cases) {
        StoppedMerge stopped;
        c.change(stopped);
        // Every call gets a new backend, so nothing remembered from one reading can make the
        // answers agree. The result has two layers: the outer one fails where the abort's check
        // refuses, the inner one where only the snapshot is impossible.
        const auto checked = backend().checked_merge_conflict_snapshot(stopped.repo.str(), stopped.inputs());
        const auto validated = backend().validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), false);
        ASSERT_EQ(checked.has_value(), validated.has_value()) << c.name;
        if (!validated) {
            EXPECT_EQ(checked.error().code(), validated.error().code()) << c.name;
            EXPECT_EQ(checked.error().message(), validated.error().message()) << c.name;
            // With the check refused there is no inner result to look into; reading one would be
            // an error.
            continue;
        }
        const auto snapshot = backend().merge_conflict_snapshot(stopped.repo.str(), stopped.inputs());
        ASSERT_EQ(checked->has_value(), snapshot.has_value()) << c.name;
        if (snapshot) {
            // The first star takes the inner result out of the outer one, the second takes the
            // snapshot out of that.
            EXPECT_EQ(**checked, *snapshot) << c.name;
        } else {
            EXPECT_EQ(checked->error().code(), snapshot.error().code()) << c.name;
            EXPECT_EQ(checked->error().message(), snapshot.error().message()) << c.name;
        }
    }
    // What each case gives: a snapshot of the stop and of the edit, the staged index refused.
    StoppedMerge stopped;
    const auto taken = QVT_ASSERT_OK(backend().checked_merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->files.size(), 2U);
    stopped.repo.write("conflict.txt", "resolved\n");
    stopped.repo.git({"add", "conflict.txt"});
    // The outer result is fine here and only the inner one refuses: a staged resolution of a
    // conflicted path still passes the abort's check, though its original conflict can no longer
    // be recorded.
    const auto staged = QVT_ASSERT_OK(backend().checked_merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "merge conflict index no longer matches its original unresolved state");
    stopped.repo.write("new.txt", "x\n");
    EXPECT_FALSE(backend().checked_merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    // A change staged outside the conflicts is the check's own refusal, before the work tree's.
    stopped.repo.write("clean.txt", "edited\n");
    stopped.repo.git({"add", "clean.txt"});
    // new.txt from the step before is still there, so there are two reasons to refuse. The message
    // expected is the one about the index, which fixes the order of the two checks.
    const auto outside = backend().checked_merge_conflict_snapshot(stopped.repo.str(), stopped.inputs());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(outside.error().message(), "merge index contains changes outside the expected conflict paths");
}

TEST(MergeRecoveryState, TellsAnAbortableFromAResolvedMerge) {
    StoppedMerge stopped;
    const Git2Repository git = backend();
    // The last argument picks the question. With false the call asks whether the merge may still
    // be aborted, with true whether it is fully resolved and staged, so the same untouched stop
    // passes the first and fails the second.
    QVT_ASSERT_OK(git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), false));
    const auto unresolved = git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), true);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(),
              "merge resolution must be fully resolved and staged with no unrelated worktree changes");

    stopped.repo.write("conflict.txt", "resolved\n");
    stopped.repo.write("Upper.txt", "resolved\n");
    stopped.repo.git({"add", "conflict.txt", "Upper.txt"});
    QVT_ASSERT_OK(git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), true));
    // A file left untracked beside the resolution is no part of it.
    stopped.repo.write("new.txt", "beside\n");
    const auto untracked = git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), true);
    ASSERT_FALSE(untracked);
    EXPECT_EQ(untracked.error().code(), ErrorCode::DirtyMember);
}

// The resolution is the index as the user staged it, whatever paths it holds: the conflicted
// file renamed, a conflicted file deleted, a cleanly merged path changed again, a new file. The
// prepared commit holds exactly that tree; only a path left in conflict or unstaged refuses it.
TEST(MergeRecoveryState, TakesTheStagedIndexAsTheResolutionWhateverPathsItHolds) {
    const Git2Repository git = backend();
    struct Case {
        std::string name;
        std::function<void(GitFixture&)> resolve;
    };
    // Each case starts with this, since a single path left in conflict would refuse the
    // resolution. It also has to come before the renames: `git mv` does not move a path that is
    // still unmerged.
    const auto by_hand = [](GitFixture& repo) {
        repo.write("conflict.txt", "resolved\n");
        repo.write("Upper.txt", "resolved\n");
        repo.git({"add", "conflict.txt", "Upper.txt"});
    };
    // In the deleted case `git rm` needs -f because the staged "resolved" differs from HEAD, and
    // git does not drop staged changes unasked.
    const std::vector<Case> cases = {
        {"renamed", [&](GitFixture& repo) { by_hand(repo); repo.git({"mv", "conflict.txt", "renamed.txt"}); }},
        {"deleted", [&](GitFixture& repo) { by_hand(repo); repo.git({"rm", "-q", "-f", "Upper.txt"}); }},
        {"a clean path changed", [&](GitFixture& repo) {
             by_hand(repo);
             repo.write("clean.txt", "changed again\n");
             repo.git({"add", "clean.txt"});
         }},
        {"a new file", [&](GitFixture& repo) {
             by_hand(repo);
             // The name holds a real tab, which git escapes in its ordinary listings. A backend
             // that read such a listing without undoing that would look for a path that does not
             // exist.
             repo.write("tab\tnew.txt", "new\n");
             repo.git({"add", "tab\tnew.txt"});
         }},
        {"an untouched path renamed", [&](GitFixture& repo) { by_hand(repo); repo.git({"mv", "other.txt", "moved.txt"}); }},
    };
    for (const Case& one : cases) {
        StoppedMerge stopped;
        one.resolve(stopped.repo);
        // Git writes the tree of the index itself, which gives an expected id that does not come
        // from the backend. It has to be taken before the commit, and it works only with no
        // unmerged entry left.
        const std::string staged = stopped.repo.git({"write-tree"});
        QVT_ASSERT_OK(git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), true));
        const GitPreparedCommit prepared =
            QVT_ASSERT_OK(git.prepare_merge_resolution_checked(stopped.repo.str(), stopped.resolution_inputs()));
        EXPECT_EQ(prepared.tree_oid, staged) << one.name;
        // The commit step takes the prepared value and must end in three things: main at the new
        // commit, that commit holding the staged tree, and MERGE_HEAD gone.
        const std::string made = QVT_ASSERT_OK(git.commit_prepared_merge_resolution_checked(
            stopped.repo.str(), stopped.resolution_inputs(), "Merge other\n", prepared));
        EXPECT_EQ(stopped.repo.rev("main"), made) << one.name;
        EXPECT_EQ(stopped.repo.git({"rev-parse", "HEAD^{tree}"}), staged) << one.name;
        EXPECT_FALSE(stopped.merging()) << one.name;
    }
    // The same rename with the new name edited again, unstaged: not yet a resolution.
    StoppedMerge stopped;
    by_hand(stopped.repo);
    stopped.repo.git({"mv", "conflict.txt", "renamed.txt"});
    // The index is still a full resolution, but the work tree no longer matches it. Accepting it
    // would commit a text other than the one the user has in front of them.
    stopped.repo.write("renamed.txt", "edited after the rename\n");
    const auto unstaged = git.validate_merge_recovery_state(stopped.repo.str(), stopped.inputs(), true);
    ASSERT_FALSE(unstaged);
    EXPECT_EQ(unstaged.error().message(),
              "merge resolution must be fully resolved and staged with no unrelated worktree changes");
}

TEST(AbortMerge, RestoresThePreMergeCommitAndRepeatsAsANoOp) {
    StoppedMerge stopped;
    const Git2Repository git = backend();
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    QVT_ASSERT_OK(git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot));
    EXPECT_FALSE(stopped.merging());
    EXPECT_EQ(stopped.repo.rev("HEAD"), stopped.head);
    EXPECT_EQ(stopped.repo.git({"status", "--porcelain=v2", "--untracked-files=all"}), "");
    EXPECT_EQ(qvt::test::read_file(stopped.repo.path() / "conflict.txt"), "ours\n");
    // clean.txt was never in conflict, yet it has to go back from "theirs" to "base": the abort
    // undoes the whole merge, not just the conflicted paths.
    EXPECT_EQ(qvt::test::read_file(stopped.repo.path() / "clean.txt"), "base\n");
    EXPECT_EQ(stopped.repo.git({"rev-parse", "main@{0}"}), stopped.head);
    const std::string reflog = stopped.repo.git({"reflog", "main"});

    // MERGE_HEAD is gone, but the branch is at the expected head and nothing is changed, so the
    // repeat counts as done. An unchanged reflog shows that it did not move the branch to the same
    // commit once more.
    QVT_ASSERT_OK(git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot));
    EXPECT_EQ(stopped.repo.git({"reflog", "main"}), reflog);

    // Restored but at another commit: the repeat refuses.
    stopped.repo.commit_file("later.txt", "x\n", "later");
    // Without a merge in progress, being at the recorded head is what lets a repeat pass. Here
    // main is one commit further on, and the message names both the commit found and the one
    // expected.
    const auto elsewhere = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(),
              "post-merge branch, HEAD, worktree, or native state did not match: branch 'main' is at " +
                  stopped.repo.git({"rev-parse", "main"}) + ", not at the merge result " + stopped.head +
                  " (another process changed the repository meanwhile)");
}

TEST(AbortMerge, RefusesAConflictedFileEditedSinceTheSnapshotAndKeepsIt) {
    StoppedMerge stopped;
    const Git2Repository git = backend();
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
    stopped.repo.write("conflict.txt", "half resolved by hand\n");
    const auto refused = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(qvt::test::read_file(stopped.repo.path() / "conflict.txt"), "half resolved by hand\n");
    EXPECT_TRUE(stopped.merging());
    // A lock file left behind would make git refuse later updates of main, so a refusal must
    // release whatever it took.
    EXPECT_FALSE(std::filesystem::exists(stopped.repo.path() / ".git/refs/heads/main.lock"));
}

TEST(AbortMerge, RefusesWorkOutsideTheConflictsAndADetachedHead) {
    const Git2Repository git = backend();
    {
        StoppedMerge stopped;
        const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
        // Neither side of the merge touches other.txt, so it is not in the snapshot and its edit
        // has to be found by looking at the rest of the work tree.
        stopped.repo.write("other.txt", "user work\n");
        const auto refused = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "merge abort would overwrite work outside the expected conflict paths");
        EXPECT_EQ(qvt::test::read_file(stopped.repo.path() / "other.txt"), "user work\n");
        EXPECT_TRUE(stopped.merging());
    }
    {
        StoppedMerge stopped;
        const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(stopped.repo.str(), stopped.inputs()));
        // Detach HEAD at the same commit without touching the merge files.
        stopped.repo.git({"update-ref", "--no-deref", "HEAD", stopped.head});
        const auto detached = git.abort_merge(stopped.repo.str(), stopped.inputs(), snapshot);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error().code(), ErrorCode::MergeDrift);
        EXPECT_EQ(detached.error().message(), "merge recovery requires an attached local branch");
        EXPECT_TRUE(stopped.merging());
    }
}

TEST(BranchTarget, SetMovesACleanBranchOnceAndRefusesAMovedOne) {
    GitFixture repo;
    const std::string before = repo.commit_file("a.txt", "one\n", "one");
    const std::string after = repo.commit_file("a.txt", "two\n", "two");
    const Git2Repository git = backend();

    // The commits are given as the expected current one, then the target. The flag in the result
    // tells whether the branch was moved by this call.
    const auto moved = QVT_ASSERT_OK(git.set_branch_target_checked(repo.str(), "main", after, before, signed_at_ms));
    EXPECT_EQ(moved, (GitBranchTargetUpdate{before, true}));
    EXPECT_EQ(repo.rev("main"), before);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "one\n");
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "main"}), "qvt checked merge rollback");
    const std::string reflog = repo.git({"reflog", "main"});

    // The branch is no longer at the expected commit but already at the target, so the call
    // succeeds with the flag false and writes no reflog entry. That lets a caller repeat it
    // without knowing whether the first attempt got through.
    const auto again = QVT_ASSERT_OK(git.set_branch_target_checked(repo.str(), "main", after, before, signed_at_ms));
    EXPECT_EQ(again, (GitBranchTargetUpdate{before, false}));
    EXPECT_EQ(repo.git({"reflog", "main"}), reflog);

    const std::string third = repo.commit_file("b.txt", "b\n", "third");
    // Now main is at neither the expected commit nor the target. Moving it would drop the third
    // commit from the branch, so the call reports drift and names both ids.
    const auto stale = git.set_branch_target_checked(repo.str(), "main", after, before, signed_at_ms);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(stale.error().message(), "branch 'main' changed before rollback; expected " + after + ", observed " + third);
    EXPECT_EQ(repo.rev("main"), third);

    repo.write("a.txt", "dirty\n");
    // Passes the true current commit, third, so that the drift check is satisfied and the edited
    // a.txt is the only reason left to refuse.
    const auto dirty = git.set_branch_target_checked(repo.str(), "main", third, before, signed_at_ms);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(dirty.error().message(), "rollback requires a clean index and worktree");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "dirty\n");
    EXPECT_EQ(repo.rev("main"), third);
}

// A move a stop cut short inside its checkout (some files of the target written, or all of them
// with the index not, the branch not yet moved) is finished by the repeat; a checkout holding
// anything neither commit holds is refused with nothing written.
TEST(BranchTarget, SetFinishesAMoveCutShortInsideItsCheckout) {
    const struct {
        const char* name;
        // Leaves the checkout as an interrupted move would. It is given the target commit because
        // one case loads that whole tree into the index and work tree while main stays where it
        // was.
        std::function<void(const GitFixture&, const std::string& to)> left;
        bool finished;
    } cases[] = {
        {"one file written, the other and the index not",
         [](const GitFixture& repo, const std::string&) { repo.write("a.txt", "one\n"); }, true},
        {"a file the target lacks removed, the index not written",
         [](const GitFixture& repo, const std::string&) { fs::remove(repo.path() / "mine.txt"); }, true},
        {"every file and the index written",
         [](const GitFixture& repo, const std::string& to) { repo.git({"read-tree", "-u", "--reset", to}); }, true},
        {"a file neither commit holds",
         [](const GitFixture& repo, const std::string&) {
             repo.write("a.txt", "one\n");
             repo.write("b.txt", "changed since\n");
         },
         false},
        {"an untracked file beside them",
         [](const GitFixture& repo, const std::string&) {
             repo.write("a.txt", "one\n");
             repo.write("later.txt", "later\n");
         },
         false},
    };
    const Git2Repository git = backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        // Both commits hold this b.txt. They differ in a.txt ("one" in the target, "two" in the
        // starting commit) and in mine.txt, which the target lacks, so a full move rewrites one
        // file and removes another.
        repo.commit_file("b.txt", "b\n", "zero");
        const std::string to = repo.commit_file("a.txt", "one\n", "one");
        repo.write("mine.txt", "mine\n");
        repo.git({"add", "mine.txt"});
        const std::string from = repo.commit_file("a.txt", "two\n", "two");
        c.left(repo, to);
        // Taken before the call, so that a refusal can be shown to have left the half-done state
        // exactly as it was, with nothing finished and nothing rolled back.
        const std::string status = repo.git({"status", "--porcelain", "--untracked-files=all"});
        const auto moved = git.set_branch_target_checked(repo.str(), "main", from, to, signed_at_ms);
        if (!c.finished) {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().code(), ErrorCode::DirtyMember);
            EXPECT_EQ(repo.rev("main"), from);
            EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), status);
            continue;
        }
        // The flag is true even where every file and the index were already in place, because the
        // branch itself had still to be moved.
        EXPECT_EQ(QVT_ASSERT_OK(moved), (GitBranchTargetUpdate{to, true}));
        EXPECT_EQ(repo.rev("main"), to);
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "one\n");
        EXPECT_FALSE(fs::exists(repo.path() / "mine.txt"));
    }
}

TEST(BranchTarget, RefusesACheckoutThroughAConfiguredFilter) {
    GitFixture repo;
    repo.write(".gitattributes", "*.dat filter=crypt\n");
    repo.write("x.dat", "one\n");
    const std::string before = repo.commit_all("one");
    const std::string after = repo.commit_file("x.dat", "two\n", "two");
    // Set after both commits, so their contents were stored without it. `cat` would pass the data
    // through unchanged, but the call refuses because a command is configured, whatever that
    // command does.
    repo.git({"config", "filter.crypt.clean", "cat"});
    const Git2Repository git = backend();
    const auto refused = git.set_branch_target_checked(repo.str(), "main", after, before, signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message(),
              "recovery checkout would rewrite 'x.dat' through configured foreign filter 'crypt' "
              "(filter.crypt.clean/process); refusing before any ref or worktree mutation");
    EXPECT_EQ(repo.rev("main"), after);
    // Without the configuration the attribute names no filter that would run.
    repo.git({"config", "--unset", "filter.crypt.clean"});
    // The same arguments as in the refused call now succeed, although .gitattributes still names
    // the filter.
    QVT_ASSERT_OK(git.set_branch_target_checked(repo.str(), "main", after, before, signed_at_ms));
}

TEST(BranchTarget, DeleteLeavesAnUnbornBranchAndRefusesAMovedOne) {
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "one\n", "one");
    const Git2Repository git = backend();
    const std::string second = repo.commit_file("a.txt", "two\n", "two");
    // The branch is at second while first is expected, so deleting it would lose a commit the
    // caller does not know of.
    const auto moved = git.delete_branch_target_checked(repo.str(), "main", first);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(repo.rev("main"), second);

    QVT_ASSERT_OK(git.delete_branch_target_checked(repo.str(), "main", second));
    // HEAD still names main, but no commit stands behind it: an unborn branch. Only the ref goes;
    // a.txt keeps its last content in the work tree.
    const GitHeadState head = QVT_ASSERT_OK(git.head(repo.str()));
    EXPECT_EQ(head.branch, std::optional<std::string>("main"));
    EXPECT_FALSE(head.commit);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "two\n");
    EXPECT_NE(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/main"}).exit_code, 0);
    // A repeat after success finds the branch already gone and answers the same.
    QVT_ASSERT_OK(git.delete_branch_target_checked(repo.str(), "main", second));

    repo.git({"checkout", "-q", "-b", "side", second});
    // main is missing here just as in the repeat above, but HEAD is now on side. The call takes an
    // absent branch as done only while HEAD still names it.
    const auto other = git.delete_branch_target_checked(repo.str(), "main", second);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "checked branch deletion requires the attached target branch");
}

// Stops the same merge in a fresh clone of `origin` and resolves it the same way.
std::filesystem::path resolved_clone(const StoppedMerge& origin, const std::string& name) {
    const std::filesystem::path clone = origin.repo.dir().path() / name;
    qvt::test::git_output({"clone", "-q", "--no-local", origin.repo.str(), clone.string()});
    const auto in_clone = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", clone.string()});
        return qvt::test::run_git_command(arguments);
    };
    in_clone({"config", "user.name", "Clone User"});
    in_clone({"config", "user.email", "clone@example.invalid"});
    // A new clone has a local branch only for main, so the other side is merged by its
    // remote-tracking name. The commit behind it is the same, and MERGE_HEAD therefore equals
    // origin.merge_head.
    EXPECT_NE(in_clone({"merge", "--no-edit", "-q", "origin/other"}).exit_code, 0);
    std::ofstream(clone / "conflict.txt") << "resolved\n";
    std::ofstream(clone / "Upper.txt") << "resolved\n";
    EXPECT_EQ(in_clone({"add", "conflict.txt", "Upper.txt"}).exit_code, 0);
    return clone;
}

TEST(MergeResolution, ThePreparedResolutionMakesTheSameCommitInTwoClones) {
    StoppedMerge origin;
    // The origin only supplies the commits, so its own stopped merge is ended before the clones
    // are made.
    origin.repo.git({"merge", "--abort"});
    const std::filesystem::path first = resolved_clone(origin, "first");
    const std::filesystem::path second = resolved_clone(origin, "second");
    const Git2Repository git = backend();
    // One set of inputs serves both clones, because it holds a branch name and commit ids that
    // cloning keeps.
    const GitMergeResolutionInputs inputs = origin.resolution_inputs();

    const GitPreparedCommit prepared = QVT_ASSERT_OK(git.prepare_merge_resolution_checked(first.string(), inputs));
    // Preparing writes the resolution's tree objects; the second clone's own preparation writes
    // the same tree, but signs at its own time.
    const GitPreparedCommit own = QVT_ASSERT_OK(git.prepare_merge_resolution_checked(second.string(), inputs));
    EXPECT_EQ(own.tree_oid, prepared.tree_oid);
    // The first clone's prepared commit is checked against the second clone's index. It passes
    // since both staged the same contents and so have the same tree.
    QVT_ASSERT_OK(git.validate_prepared_merge_resolution_state(second.string(), inputs, prepared));
    const std::string message = "Merge other\n\nresolved by hand\n";
    const std::string one = QVT_ASSERT_OK(git.commit_prepared_merge_resolution_checked(first.string(), inputs, message, prepared));
    const std::string two = QVT_ASSERT_OK(git.commit_prepared_merge_resolution_checked(second.string(), inputs, message, prepared));
    // A commit id covers the tree, parents, author, committer, times and message. The shared
    // prepared value and message must fix all of these, or the two ids would differ.
    EXPECT_EQ(one, two);

    const auto git_in = [&](const std::filesystem::path& repo, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", repo.string()});
        return qvt::test::git_output(arguments);
    };
    EXPECT_EQ(git_in(first, {"rev-parse", "HEAD"}), one);
    EXPECT_EQ(git_in(first, {"rev-list", "--parents", "-n", "1", "HEAD"}), one + " " + origin.head + " " + origin.merge_head);
    EXPECT_EQ(git_in(first, {"rev-parse", "HEAD^{tree}"}), prepared.tree_oid);
    EXPECT_EQ(git_in(first, {"log", "-1", "--format=%an"}), "Clone User");
    EXPECT_EQ(git_in(first, {"reflog", "-1", "--format=%gs", "main"}), "qvt merge resolution");
    EXPECT_FALSE(std::filesystem::exists(first / ".git/MERGE_HEAD"));
    EXPECT_EQ(git_in(first, {"status", "--porcelain"}), "");

    // Once committed the resolution is not open any more: a repeat refuses and moves nothing.
    const auto repeat = git.commit_prepared_merge_resolution_checked(first.string(), inputs, message, prepared);
    ASSERT_FALSE(repeat);
    EXPECT_EQ(git_in(first, {"rev-parse", "HEAD"}), one);
}

TEST(MergeResolution, RefusesANulMessageAndAnIndexChangedAfterPreparation) {
    StoppedMerge stopped;
    stopped.repo.write("conflict.txt", "resolved\n");
    stopped.repo.write("Upper.txt", "resolved\n");
    stopped.repo.git({"add", "conflict.txt", "Upper.txt"});
    const Git2Repository git = backend();
    const auto inputs = stopped.resolution_inputs();
    const GitPreparedCommit prepared = QVT_ASSERT_OK(git.prepare_merge_resolution_checked(stopped.repo.str(), inputs));

    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "a", which would not test the refusal.
    const auto nul = git.commit_prepared_merge_resolution_checked(stopped.repo.str(), inputs, std::string("a\0b", 3), prepared);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code(), ErrorCode::InvalidRequest);

    // The new text is staged in full, so the merge still counts as resolved. What no longer fits
    // is the tree recorded in the prepared commit, and the refusal has to leave both main and the
    // open merge alone.
    stopped.repo.write("conflict.txt", "resolved differently\n");
    stopped.repo.git({"add", "conflict.txt"});
    const auto changed = git.commit_prepared_merge_resolution_checked(stopped.repo.str(), inputs, "m\n", prepared);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(changed.error().message(),
              "prepared merge intent no longer matches the repository: resolved index tree changed after intent "
              "persistence");
    EXPECT_EQ(stopped.repo.rev("main"), stopped.head);
    EXPECT_TRUE(stopped.merging());

    GitPreparedCommit unknown_tree = prepared;
    // Forty hex digits make a well-formed id with no such object in the repository. The index has
    // changed since the preparation as well, yet the message names the missing tree, so that is
    // checked first.
    unknown_tree.tree_oid = std::string(40, 'a');
    const auto missing = git.validate_prepared_merge_resolution_state(stopped.repo.str(), inputs, unknown_tree);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "prepared merge intent no longer matches the repository: recorded resolution tree object is unavailable");

    // An unstaged resolution cannot be prepared.
    stopped.repo.write("Upper.txt", "unstaged\n");
    const auto unstaged = git.prepare_merge_resolution_checked(stopped.repo.str(), inputs);
    ASSERT_FALSE(unstaged);
    EXPECT_EQ(unstaged.error().code(), ErrorCode::DirtyMember);
}

}  // namespace
}  // namespace qvt::git::test
