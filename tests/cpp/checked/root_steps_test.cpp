// Root preservation steps on real repositories made with `git`: the whole stash and branch-reset
// sequences, the states each step must call ambiguous, refusals that write nothing, and the name
// of the markers directory's staging directory.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "checked/root/pinned_config.hpp"
#include "checked/root/preservation_steps.hpp"
#include "checked_fixture.hpp"
#include "git/git2_repository.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::checked::root {
namespace {

using test_support::native;
using git::GitRootManagedForm;
using git::GitRootManagedIndexEntry;
using git::GitRootManagedIndexFact;
using git::GitRootPreservationSpec;
using Obs = GitRootStepObservation;
using Object = GitRootManagedObject;
namespace fs = std::filesystem;

// These paths are relative to the repository root and serve both as work tree files and as index
// paths, so the same strings go into `git add`, the specification and the expected `ls-files` and
// `status` output.
const std::string steps_lock = "qvt.conf/qvt.lock.yml";
const std::string steps_marker = "qvt.conf/markers/merge-m1.yaml";
// This is the whole content of `.git/info/exclude`, not one line among others: the rows that
// append to it expect the steps to stop recognising the root. It also keeps `.qvt/` out of every
// `git status` the tests compare.
const std::string steps_boundary = ".qvt/\n";

// Unwraps a result; a failure ends the test with the error's text.
template <class T>
T must(Result<T> result, const std::string& what) {
    if (!result) {
        // It throws because a gtest ASSERT needs a function returning void, while this helper
        // returns a value; gtest reports the uncaught exception as a test failure, and a lambda
        // that sets up a state cannot silently carry on after a failed step.
        throw std::runtime_error(what + ": " + result.error().display());
    }
    // A `Result<void>` has no value to move out, so the return is compiled only for other types.
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Binary mode keeps the bytes exactly as written. A file that cannot be opened gives an empty
// string, just like an empty file, so callers check for existence first where the difference
// matters.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the index fact of a plain tracked file. The mode is an octal literal, which `git ls-files
// -s` prints as 100644, and the three flags are all clear; the staging name test later sets single
// fields of such an entry.
GitRootManagedIndexFact present(const std::string& path, const std::string& oid) {
    return {path, GitRootManagedIndexEntry{oid, 0100644, 0, false, false, false}};
}

// A workspace root with two commits (the reset target, then the base HEAD stands on) and the
// managed files as a publication leaves them: a new lock and the merge marker, both staged.
struct PreservationRoot {
    // Members are initialised in declaration order, so the repository exists before the
    // constructor body writes to it and before any backend call opens it.
    qvt::test::GitFixture repo{"root"};
    std::shared_ptr<const filesystem::FileSystem> fs = native();
    // The comma operator runs the isolation call first and then yields the new backend, so the
    // libgit2 configuration is already isolated when the backend is created.
    git::Git2Repository backend = (qvt::test::isolate_libgit2_configuration(), git::Git2Repository::create());
    std::string target;
    std::string base;
    // Steps name forms by their index in `spec.forms`: 0 is the base commit's clean form, 1 the
    // target commit's, 2 the handoff. A step `{2, 0, Object::Lock}` therefore takes the lock from
    // the handoff to the base content.
    GitRootPreservationSpec spec;

    // `commit_marker`: both commits also track a commit marker beside where the merge marker goes.
    explicit PreservationRoot(bool commit_marker = false) {
        // README is tracked but not managed, which gives the tests a file whose edits count as the
        // user's own work.
        repo.write("README", "readme\n");
        if (commit_marker) {
            repo.write("qvt.conf/markers/commit-0001.yaml", "commit marker\n");
        }
        repo.write(steps_lock, "lock: target\n");
        // The target is committed first and the base on top of it, so a branch reset moves `main`
        // back by one commit and the two commits differ in the lock alone.
        target = repo.commit_all("target");
        base = repo.commit_file(steps_lock, "lock: base\n", "base");
        repo.write(".git/info/exclude", steps_boundary);
        // From here on nothing is committed: the handoff is the base commit plus a changed lock
        // and a new marker, both in the work tree and in the index.
        repo.write(steps_lock, "lock: handoff\n");
        repo.write(steps_marker, "marker: m1\n");
        repo.git({"add", steps_lock, steps_marker});
        spec.branch = "main";
        spec.base_commit = base;
        spec.target_commit = target;
        spec.marker_path = steps_marker;
        spec.boundary = steps_boundary;
        // The order fixes the form indices used throughout. Each `blob` call inside also stores
        // the object, so the index facts name objects that exist in the repository.
        spec.forms = {clean_form("lock: base\n"), clean_form("lock: target\n"), handoff_form()};
    }

    // Gives the object id Git assigns to these bytes, and `-w` writes the object too. The scratch
    // file has to stay out of the work tree status, or the checks that list every untracked file
    // would show it.
    [[nodiscard]] std::string blob(const std::string& bytes) const {
        const fs::path scratch = repo.dir().path() / "blob-scratch";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before `git hash-object` reads it. Opening it also truncates what an earlier
        // call left.
        std::ofstream(scratch, std::ios::binary) << bytes;
        return repo.git({"hash-object", "-w", scratch.string()});
    }
    // A clean form has no marker file, and its marker index fact names the path with no entry, so
    // absence from the index is stated just as explicitly as presence. The lock's index entry is
    // the blob of the same bytes as the file, so work tree and index agree.
    [[nodiscard]] GitRootManagedForm clean_form(const std::string& lock) const {
        return {{steps_lock, lock}, std::nullopt, {steps_marker, std::nullopt}, present(steps_lock, blob(lock))};
    }
    // The handoff form repeats the bytes the constructor writes and stages. If one side is changed
    // without the other, `prepare` refuses the untouched root and every test built on it fails.
    [[nodiscard]] GitRootManagedForm handoff_form() const {
        return {{steps_lock, "lock: handoff\n"},
                git::GitCandidateFile{steps_marker, "marker: m1\n"},
                present(steps_marker, blob("marker: m1\n")),
                present(steps_lock, blob("lock: handoff\n"))};
    }

    // Keeps the result wrapped so that a test can tell a failed observation from an ambiguous one:
    // `Ambiguous` is a successful value here, whereas an error means the observation itself could
    // not be made.
    [[nodiscard]] Result<Obs> try_observe(const GitRootPreservationStep& step,
                                          const std::optional<std::string>& guard = std::nullopt) const {
        return observe_root_preservation_step(*fs, backend, repo.str(), spec, step, guard);
    }
    [[nodiscard]] Obs observe(const GitRootPreservationStep& step,
                              const std::optional<std::string>& guard = std::nullopt) const {
        return must(try_observe(step, guard), "observe");
    }
    // Keeps the result wrapped because refusals are part of what is tested. The one backend fills
    // all three Git parameters, so reads and writes go to the same repository.
    [[nodiscard]] Result<GitCheckedPreservationMutation> execute(
        const GitRootPreservationStep& step, const std::optional<std::string>& guard = std::nullopt) const {
        return execute_root_preservation_step_checked(*fs, backend, backend, backend, repo.str(), spec, step, guard,
                                                      1700000000123);
    }
    [[nodiscard]] git::GitPreservationImage prepare() const {
        return must(prepare_root_preservation_stash(*fs, backend, repo.str(), spec), "prepare");
    }

    // Everything a step could change, for "nothing was written".
    [[nodiscard]] std::string physical_state() const {
        // HEAD, the full index with object ids, the stash list and a status naming each untracked
        // file are joined into one string, so a single comparison covers them all.
        std::string state = repo.git({"rev-parse", "HEAD"}) + "\n" + repo.git({"ls-files", "-s"}) + "\n" +
                            repo.git({"stash", "list"}) + "\n" + repo.git({"status", "--porcelain", "-uall"});
        // Status gives a letter per path but no content, so the bytes of the two managed files are
        // added. Other files appear through their status line alone.
        for (const std::string& file : {steps_lock, steps_marker}) {
            state += "\n" + file + ":" + (fs::exists(repo.path() / file) ? slurp(repo.path() / file) : "<none>");
        }
        return state;
    }
    // Limiting the listing to `qvt.conf` leaves README out. Git sorts entries by path, so the
    // marker under `markers/` comes before `qvt.lock.yml` in the expected strings.
    [[nodiscard]] std::string ls_files() const { return repo.git({"ls-files", "-s", "qvt.conf"}); }
};

std::string object_name(Object object) {
    // There is no default label, so a compiler can warn when an enumerator is added without a name
    // here; the final return is reached only by a value outside the cases.
    switch (object) {
        case Object::Marker:
            return "marker";
        case Object::Lock:
            return "lock";
        case Object::Index:
            return "index";
        case Object::Parent:
            return "parent";
    }
    return "?";
}

// Runs one managed step the way the engine does: observe, execute, observe again, and execute a
// second time, which must change nothing.
void run_managed_step(const PreservationRoot& root, GitRootManagedStep step, Obs first,
                      const std::optional<std::string>& guard) {
    SCOPED_TRACE(object_name(step.object) + " " + std::to_string(step.from) + "->" + std::to_string(step.to));
    EXPECT_EQ(root.observe(step, guard), first);
    const auto done = root.execute(step, guard);
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its next step.
    // The message is evaluated only on failure, so `error()` is not called on a successful result.
    ASSERT_TRUE(done) << done.error().display();
    const bool changes = first == Obs::Before;
    EXPECT_EQ(std::holds_alternative<GitRootStepApplied>(*done), changes);
    EXPECT_EQ(std::holds_alternative<GitRootStepAlreadyAfter>(*done), !changes);
    // True for a parent step from a form without a marker to one with it, such as 0->2 or 1->2,
    // and false for 2->0. After such a step the observation stays `ParentPublished`, even once the
    // step has been repeated, so `After` must not be expected there.
    const bool published = step.object == Object::Parent && !root.spec.forms[step.from].marker &&
                           root.spec.forms[step.to].marker.has_value();
    const Obs settled = published ? Obs::ParentPublished : Obs::After;
    EXPECT_EQ(root.observe(step, guard), settled);
    // The snapshot is taken after the first execution, so the comparison below isolates the effect
    // of the repeat.
    const std::string before_repeat = root.physical_state();
    const auto again = root.execute(step, guard);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(std::holds_alternative<GitRootStepAlreadyAfter>(*again));
    EXPECT_EQ(root.physical_state(), before_repeat);
    EXPECT_EQ(root.observe(step, guard), settled);
}

TEST(RootPreservationSteps, AStashCarriesTheManagedFilesAcrossAndLeavesTheWorkInTheStash) {
    PreservationRoot root;
    // One edit to a tracked file and one new file give the two kinds of work that the stash must
    // carry. Neither is staged, so `prepare` has to report them as unstaged and untracked.
    root.repo.write("README", "edited\n");
    root.repo.write("notes.txt", "untracked work\n");
    const git::GitPreservationImage prepared = root.prepare();
    EXPECT_TRUE(prepared.unstaged);
    EXPECT_TRUE(prepared.untracked);
    // The digest is taken while the handoff is still in place, yet it goes on matching after each
    // managed file has moved: it describes the root as it will look in the base form, with the
    // user's work in it.
    const std::string guard = prepared.preimage_sha256;

    // Towards the base form: the marker's parent is already acceptable, the rest changes.
    run_managed_step(root, {2, 0, Object::Parent}, Obs::After, guard);
    run_managed_step(root, {2, 0, Object::Marker}, Obs::Before, guard);
    run_managed_step(root, {2, 0, Object::Lock}, Obs::Before, guard);
    run_managed_step(root, {2, 0, Object::Index}, Obs::Before, guard);
    // With file and index both back at the base commit, the lock and the marker drop out of the
    // status and the user's work is all that remains for the stash.
    EXPECT_EQ(slurp(root.repo.path() / steps_lock), "lock: base\n");
    EXPECT_FALSE(fs::exists(root.repo.path() / steps_marker));
    EXPECT_EQ(root.ls_files(), "100644 " + root.blob("lock: base\n") + " 0\t" + steps_lock);
    EXPECT_EQ(root.repo.git({"status", "--porcelain"}), " M README\n?? notes.txt");

    // The id becomes part of the stash message: `m1_root` gives `qvt:stash_m1_root: merge
    // preservation`, and Git puts `On main: ` before it.
    const GitRootCreateStash stash{"m1_root"};
    EXPECT_EQ(root.observe(stash, guard), Obs::Before);
    const auto stashed = root.execute(stash, guard);
    ASSERT_TRUE(stashed) << stashed.error().display();
    ASSERT_TRUE(std::holds_alternative<GitRootStepStashed>(*stashed));
    // The reported object must be the newest stash entry, so the caller can identify the stash
    // later even if its position in the list changes.
    EXPECT_EQ(std::get<GitRootStepStashed>(*stashed).stash.oid, root.repo.rev("stash@{0}"));
    EXPECT_EQ(root.observe(stash, guard), Obs::After);
    const auto repeated = root.execute(stash, guard);
    ASSERT_TRUE(repeated) << repeated.error().display();
    EXPECT_TRUE(std::holds_alternative<GitRootStepAlreadyAfter>(*repeated));
    // The output is a single line, which also shows that the repeated execution added no second
    // entry.
    EXPECT_EQ(root.repo.git({"stash", "list", "--format=%s"}), "On main: qvt:stash_m1_root: merge preservation");
    // An empty status with `-uall` means that the stash took the untracked file as well as the
    // tracked edit.
    EXPECT_EQ(root.repo.git({"status", "--porcelain", "-uall"}), "");

    // Without the empty markers directory the parent is published through its staging directory.
    fs::remove(root.repo.path() / "qvt.conf/markers");
    // The way back runs in the opposite order: index, lock, parent, marker. The marker comes last
    // because its directory has to exist first. No guard is passed, as the work the guard
    // described now lies in the stash.
    run_managed_step(root, {0, 2, Object::Index}, Obs::Before, std::nullopt);
    run_managed_step(root, {0, 2, Object::Lock}, Obs::Before, std::nullopt);
    run_managed_step(root, {0, 2, Object::Parent}, Obs::Before, std::nullopt);
    run_managed_step(root, {0, 2, Object::Marker}, Obs::Before, std::nullopt);
    // The staging directory must have been moved into place or removed, since a leftover one would
    // make later steps ambiguous.
    for (const auto& entry : fs::directory_iterator(root.repo.path() / "qvt.conf")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".qvt-markers-")) << entry.path();
    }
    EXPECT_EQ(slurp(root.repo.path() / steps_lock), "lock: handoff\n");
    EXPECT_EQ(slurp(root.repo.path() / steps_marker), "marker: m1\n");
    EXPECT_EQ(root.ls_files(), "100644 " + root.blob("marker: m1\n") + " 0\t" + steps_marker + "\n100644 " +
                                   root.blob("lock: handoff\n") + " 0\t" + steps_lock);
    EXPECT_EQ(root.repo.rev("HEAD"), root.base);
    // The handoff is exact again, and the stash holds the work.
    EXPECT_FALSE(root.prepare().untracked);
    // The stash holds README and `notes.txt` and nothing managed, so popping it does not collide
    // with the staged lock and marker.
    root.repo.git({"stash", "pop", "-q"});
    EXPECT_EQ(slurp(root.repo.path() / "notes.txt"), "untracked work\n");
    EXPECT_EQ(slurp(root.repo.path() / "README"), "edited\n");
}

TEST(RootPreservationSteps, ABranchResetMovesToTheTargetAndRestoresTheHandoffThere) {
    // With a commit marker tracked beside it, "qvt.conf/markers" never disappears: the parent is
    // a real directory throughout and is never published again.
    for (const bool commit_marker : {false, true}) {
        SCOPED_TRACE(commit_marker ? "with a commit marker" : "merge marker alone");
        PreservationRoot root(commit_marker);
        const git::GitPreservationImage prepared = root.prepare();
        // The lock and the marker are staged in the handoff, yet `staged` is false: changes to
        // managed paths are not counted as the user's work.
        EXPECT_FALSE(prepared.staged || prepared.unstaged || prepared.untracked);
        for (const Object object : {Object::Parent, Object::Marker, Object::Lock, Object::Index}) {
            run_managed_step(root, {2, 0, object}, object == Object::Parent ? Obs::After : Obs::Before, std::nullopt);
        }
        // A reset runs without a guard, unlike the stash. It starts from the base form with no
        // other work present, which the preparation above has just established.
        const GitRootResetBranch reset;
        EXPECT_EQ(root.observe(reset), Obs::Before);
        const auto moved = root.execute(reset);
        ASSERT_TRUE(moved) << moved.error().display();
        ASSERT_TRUE(std::holds_alternative<GitRootStepBranchReset>(*moved));
        EXPECT_EQ(std::get<GitRootStepBranchReset>(*moved).update, (git::GitBranchTargetUpdate{root.target, true}));
        EXPECT_EQ(root.observe(reset), Obs::After);
        EXPECT_TRUE(std::holds_alternative<GitRootStepAlreadyAfter>(*root.execute(reset)));
        EXPECT_EQ(root.repo.rev("main"), root.target);
        // The reset moves the work tree along with the branch, so the lock now has the content of
        // form 1. That is why the steps below start at 1 and not at 0.
        EXPECT_EQ(slurp(root.repo.path() / steps_lock), "lock: target\n");

        // The markers directory the marker's removal left (empty, or holding the commit marker) is
        // already the published parent; the parent step only owes its durability barrier.
        for (const Object object : {Object::Index, Object::Lock, Object::Parent, Object::Marker}) {
            run_managed_step(root, {1, 2, object}, object == Object::Parent ? Obs::ParentPublished : Obs::Before,
                             std::nullopt);
        }
        EXPECT_EQ(root.repo.rev("HEAD"), root.target);
        EXPECT_EQ(slurp(root.repo.path() / steps_lock), "lock: handoff\n");
        EXPECT_EQ(slurp(root.repo.path() / steps_marker), "marker: m1\n");
        // Both entries are staged relative to the new HEAD: the marker is added and the lock
        // modified against the target commit, with nothing left unstaged.
        EXPECT_EQ(root.repo.git({"status", "--porcelain"}), "A  " + steps_marker + "\nM  " + steps_lock);
        if (commit_marker) {
            EXPECT_EQ(slurp(root.repo.path() / "qvt.conf/markers/commit-0001.yaml"), "commit marker\n");
        }
    }
}

// Each row builds one state from the handoff and names the observation it must give.
TEST(RootPreservationSteps, StatesOutsideTheRecordedPatternsAreAmbiguous) {
    // `make` alters a fresh handoff, then `step` is observed without being executed. `with_guard`
    // decides whether the clean handoff's digest is passed, because the stash needs a guard and
    // the reset must not have one.
    struct Case {
        std::string name;
        std::function<void(PreservationRoot&)> make;
        GitRootPreservationStep step;
        bool with_guard;
        Obs expected;
    };
    // Runs the real steps in their proper order, so rows that start from the base form differ from
    // a legitimate state only in what they add afterwards.
    const auto to_base_form = [](PreservationRoot& root) {
        for (const Object object : {Object::Parent, Object::Marker, Object::Lock, Object::Index}) {
            must(root.execute(GitRootManagedStep{2, 0, object}), "normalize");
        }
    };
    // Imitates the message of the real stash step with content of its own. `work.txt` is untracked
    // and everything else is clean, so without `-u` Git would find nothing to stash.
    const auto hand_stash = [](PreservationRoot& root, const std::string& id, const std::string& work) {
        root.repo.write("work.txt", work);
        root.repo.git({"stash", "push", "-q", "-u", "-m", "qvt:stash_" + id + ": merge preservation"});
    };
    const std::vector<Case> cases = {
        {"merge in progress", [](PreservationRoot& root) { root.repo.write(".git/MERGE_HEAD", root.target + "\n"); },
         GitRootManagedStep{2, 0, Object::Marker}, false, Obs::Ambiguous},
        {"exclude file changed",
         [](PreservationRoot& root) { root.repo.write(".git/info/exclude", steps_boundary + "/member/\n"); },
         GitRootManagedStep{2, 0, Object::Marker}, false, Obs::Ambiguous},
        {"handoff as recorded", [](PreservationRoot&) {}, GitRootManagedStep{2, 0, Object::Marker}, false,
         Obs::Before},
        // The marker leaves before the lock towards the base form, so a lock already at base
        // beside the handoff marker is no state the sequence makes.
        {"lock normalized before the marker",
         [](PreservationRoot& root) { root.repo.write(steps_lock, "lock: base\n"); },
         GitRootManagedStep{2, 0, Object::Lock}, false, Obs::Ambiguous},
        {"lock half-way to an unknown content",
         [](PreservationRoot& root) {
             // The marker is removed properly first, which leaves the unknown lock content as the
             // one thing wrong; without it the row could be ambiguous for the same reason as the
             // row above.
             must(root.execute(GitRootManagedStep{2, 0, Object::Marker}), "marker");
             root.repo.write(steps_lock, "lock: elsewhere\n");
         },
         GitRootManagedStep{2, 0, Object::Lock}, false, Obs::Ambiguous},
        // The index comes back first towards the handoff form.
        {"index restored while the lock is still at base",
         [](PreservationRoot& root) {
             // The index still holds the handoff entries while both files are as in the base form.
             // That is exactly what the index step of 0->2 leaves behind, so the step counts as
             // done.
             root.repo.write(steps_lock, "lock: base\n");
             root.repo.remove(steps_marker);
         },
         GitRootManagedStep{0, 2, Object::Index}, false, Obs::After},
        {"index restored and the lock too early",
         [](PreservationRoot& root) { root.repo.remove(steps_marker); }, GitRootManagedStep{0, 2, Object::Index},
         false, Obs::Ambiguous},
        {"other staged work beside the managed entries",
         [&](PreservationRoot& root) {
             // The extra entry belongs to no form. Restoring the index beside it would mix foreign
             // staged work with the managed entries, so the state is not accepted as `Before`.
             to_base_form(root);
             root.repo.write("qvt.conf/markers/merge-m0.yaml", "old\n");
             root.repo.git({"add", "qvt.conf/markers/merge-m0.yaml"});
         },
         GitRootManagedStep{0, 2, Object::Index}, false, Obs::Ambiguous},
        {"stash twice under one id",
         [&](PreservationRoot& root) {
             // Two entries now carry the same message, so the id no longer picks out one stash,
             // whatever the two contain.
             to_base_form(root);
             hand_stash(root, "dup", "one\n");
             hand_stash(root, "dup", "two\n");
         },
         GitRootCreateStash{"dup"}, true, Obs::Ambiguous},
        {"stash of other work",
         [&](PreservationRoot& root) {
             // The message matches the id but the content does not match the guard, which was
             // taken from a root without any work. A message alone is thus no proof that the stash
             // is the step's own.
             to_base_form(root);
             hand_stash(root, "m1", "other\n");
         },
         GitRootCreateStash{"m1"}, true, Obs::Ambiguous},
        {"stash step before any normalization", [](PreservationRoot&) {}, GitRootCreateStash{"m1"}, true,
         Obs::Ambiguous},
        {"reset observed with a guard", [&](PreservationRoot& root) { to_base_form(root); }, GitRootResetBranch{},
         true, Obs::Ambiguous},
        {"reset done but untracked work appeared",
         [&](PreservationRoot& root) {
             // The reset itself succeeds, so the branch, index and lock are all at the target; the
             // stray file alone turns `After` into `Ambiguous`.
             to_base_form(root);
             must(root.execute(GitRootResetBranch{}), "reset");
             root.repo.write("stray.txt", "x\n");
         },
         GitRootResetBranch{}, false, Obs::Ambiguous},
        {"branch moved elsewhere",
         [&](PreservationRoot& root) {
             // A soft reset moves `main` to the target but leaves index and work tree at the base,
             // so the root fits neither side of the reset step.
             to_base_form(root);
             root.repo.git({"reset", "-q", "--soft", root.target});
         },
         GitRootResetBranch{}, false, Obs::Ambiguous},
        {"detached at the base commit",
         [](PreservationRoot& root) { root.repo.git({"checkout", "-q", "--detach"}); },
         GitRootManagedStep{2, 0, Object::Marker}, false, Obs::Ambiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreservationRoot root;
        // The guard of a clean handoff: the normalized pre-image of the base form.
        const std::string guard = root.prepare().preimage_sha256;
        // The guard has to be computed before this call, because preparation refuses several of
        // the altered roots, for example one with a merge in progress.
        c.make(root);
        const auto observed = root.try_observe(c.step, c.with_guard ? std::optional(guard) : std::nullopt);
        ASSERT_TRUE(observed) << observed.error().display();
        EXPECT_EQ(*observed, c.expected);
    }
}

TEST(RootPreservationSteps, AMovedRefOrChangedWorkIsRefusedWithNothingWritten) {
    struct Case {
        std::string name;
        std::function<void(PreservationRoot&)> change;
        GitRootPreservationStep step;
    };
    const std::vector<Case> cases = {
        {"work added after the pre-image", [](PreservationRoot& root) { root.repo.write("late.txt", "late\n"); },
         GitRootManagedStep{2, 0, Object::Marker}},
        {"tracked work changed after the pre-image",
         [](PreservationRoot& root) { root.repo.write("README", "changed again\n"); },
         GitRootManagedStep{2, 0, Object::Lock}},
        {"branch moved after the pre-image",
         [](PreservationRoot& root) { root.repo.git({"update-ref", "refs/heads/main", root.target}); },
         GitRootManagedStep{2, 0, Object::Index}},
        {"parent step with a foreign staging directory",
         [](PreservationRoot& root) {
             // The name has the form of a staging directory but another digest than this step's
             // own. The parent step 2->0 would otherwise be already done, so the directory is what
             // causes the refusal. Being empty, it does not appear in Git's status.
             fs::create_directories(root.repo.path() / ("qvt.conf/.qvt-markers-" + std::string(64, 'f') + ".stage"));
         },
         GitRootManagedStep{2, 0, Object::Parent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreservationRoot root;
        root.repo.write("README", "edited\n");
        const std::string guard = root.prepare().preimage_sha256;
        c.change(root);
        // Taken after the change, so the comparison shows what the refused step wrote and not what
        // the row did.
        const std::string before = root.physical_state();
        const auto refused = root.execute(c.step, guard);
        ASSERT_FALSE(refused);
        // Executing a step observes it first: what `observe` returns as the value `Ambiguous`
        // comes back from `execute` as this error, before any write.
        EXPECT_EQ(refused.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message(), "root preservation step has ambiguous physical evidence");
        EXPECT_EQ(root.physical_state(), before);
    }

    // The stash itself: the work changed between normalization and the stash.
    PreservationRoot root;
    root.repo.write("README", "edited\n");
    const std::string guard = root.prepare().preimage_sha256;
    for (const Object object : {Object::Parent, Object::Marker, Object::Lock, Object::Index}) {
        must(root.execute(GitRootManagedStep{2, 0, object}, guard), "normalize");
    }
    // README was already modified, so its status line is ` M README` before and after this edit.
    // Only the digest in the guard can tell the two contents apart.
    root.repo.write("README", "edited twice\n");
    const std::string before = root.physical_state();
    const auto refused = root.execute(GitRootCreateStash{"m1"}, guard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "root preservation step has ambiguous physical evidence");
    EXPECT_EQ(root.physical_state(), before);
    EXPECT_EQ(root.repo.git({"stash", "list"}), "");

    // A stash request without a guard is wrong as a request, hence `InvalidRequest` and not the
    // evidence mismatch that a changed root gives.
    const auto unguarded = root.execute(GitRootCreateStash{"m1"}, std::nullopt);
    ASSERT_FALSE(unguarded);
    EXPECT_EQ(unguarded.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(unguarded.error().message(), "CreateStash requires a normalized-preimage guard");
}

TEST(RootPreservationSteps, PreparationRequiresTheExactDurableHandoff) {
    // Each row breaks one condition of an otherwise exact handoff, and all of them end in the same
    // code and message, so the caller learns that the handoff is not exact but not which part
    // differs.
    const std::vector<std::pair<std::string, std::function<void(PreservationRoot&)>>> cases = {
        {"detached HEAD", [](PreservationRoot& root) { root.repo.git({"checkout", "-q", "--detach"}); }},
        {"extra exclude line",
         [](PreservationRoot& root) { root.repo.write(".git/info/exclude", steps_boundary + "/extra/\n"); }},
        {"lock not at the handoff", [](PreservationRoot& root) { root.repo.write(steps_lock, "lock: other\n"); }},
        {"marker not staged", [](PreservationRoot& root) { root.repo.git({"rm", "-q", "--cached", steps_marker}); }},
        {"merge in progress", [](PreservationRoot& root) { root.repo.write(".git/MERGE_HEAD", root.target + "\n"); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        PreservationRoot root;
        make(root);
        // Called directly because the `prepare` member would turn the expected refusal into an
        // exception.
        const auto refused = prepare_root_preservation_stash(*root.fs, root.backend, root.repo.str(), root.spec);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message(), "root preservation preparation requires the exact durable handoff");
    }
    // A specification whose base form is not the base commit's is refused before anything is
    // looked at.
    PreservationRoot root;
    // The root itself is still an exact handoff here. The different message shows that the
    // specification is compared with the commit's tree, apart from the checks on the work tree.
    root.spec.forms[0].lock.bytes = "lock: not base\n";
    const auto refused = prepare_root_preservation_stash(*root.fs, root.backend, root.repo.str(), root.spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "supplied clean form does not match its exact commit tree");
}

// The return to the handoff after a stash, from a root without a markers directory, with every
// mutating filesystem and Git call of it failed or stopped in turn. Whatever the fault left, the
// steps' observations place it in the sequence (the last step already after, or a published
// parent still owing its barrier), and going on from there reaches the exact handoff.
TEST(RootPreservationSteps, EveryFailedOrStoppedRestoreIsPlacedAndFinishedByTheNextRun) {
    PreservationRoot root;
    for (const Object object : {Object::Parent, Object::Marker, Object::Lock, Object::Index}) {
        // Creates the base form once through the real steps; the sweep's `prepare` rebuilds the
        // same starting state before later runs.
        must(root.execute(GitRootManagedStep{2, 0, object}), "normalize");
    }
    const fs::path markers = root.repo.path() / "qvt.conf/markers";
    const std::shared_ptr<const git::GitRepository> inner =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    const std::vector<Object> order = {Object::Index, Object::Lock, Object::Parent, Object::Marker};
    // One run of the restore, used both for the faulted attempt and for the one that follows it.
    // It returns false as soon as a call fails and true once the whole sequence is through.
    const auto run = [&](const qvt::test::FaultFileSystem& faults) {
        // The Git wrapper shares the fault object with the filesystem, so calls of both kinds are
        // failed in one common sequence.
        const git::test_support::FaultGitRepository git(inner, faults);
        const auto step = [&](std::size_t i) { return GitRootManagedStep{0, 2, order[i]}; };
        // Without the engine's journal, the step to go on with is the first that is still to do:
        // steps already done may look ambiguous once later objects have moved.
        std::size_t next = order.size();
        // The loop stops at the first step still to do. If a fault hits after the index was
        // restored, Index is `After` and Lock is `Before`, so `next` becomes 1. If no step is
        // open, `next` stays at 4 and the second loop does nothing.
        for (std::size_t i = 0; i < order.size() && next == order.size(); ++i) {
            const auto seen = observe_root_preservation_step(faults, git, root.repo.str(), root.spec, step(i), {});
            if (!seen) {
                return false;
            }
            // `ParentPublished` counts as still to do, because that observation looks the same
            // whether or not the barrier has been made. Going through the parent step once more is
            // harmless, since a repeat changes nothing.
            if (*seen == Obs::Before || *seen == Obs::ParentPublished) {
                next = i;
            }
        }
        for (std::size_t i = next; i < order.size(); ++i) {
            // A parent published by the first call owes its barrier to a second.
            const int calls = order[i] == Object::Parent ? 2 : 1;
            // The first call may publish the directory and the second then finds it published and
            // makes the barrier. When it was published before this run, both calls simply find it
            // so.
            for (int call = 0; call < calls; ++call) {
                if (!execute_root_preservation_step_checked(faults, git, git, git, root.repo.str(), root.spec, step(i), {},
                                                            1700000000123)) {
                    return false;
                }
            }
        }
        return true;
    };
    qvt::test::sweep(
        {.prepare =
             [&] {
                 // Git ignores `.qvt/` because of the exclude file, so the hard reset below would
                 // leave it, and evidence from the previous run would carry over into the next.
                 fs::remove_all(root.repo.path() / ".qvt");
                 for (const auto& entry : fs::directory_iterator(root.repo.path() / "qvt.conf")) {
                     if (entry.path().filename().string().starts_with(".qvt-markers-")) {
                         fs::remove_all(entry.path());
                     }
                 }
                 // Removing the whole directory makes every run publish the parent anew. The reset
                 // then restores lock and index, and does not bring the marker back because the
                 // base commit has none.
                 fs::remove_all(markers);
                 root.repo.git({"reset", "-q", "--hard", root.base});
             },
         .configure = {},
         .run = run},
        {.after_fault =
             [&](const qvt::test::FaultPoint&) {
                 // Each managed file is at one form or the other, or set aside by the checked
                 // replacement that moves it (its evidence keeps it), never anything in between.
                 const fs::path lock_file = root.repo.path() / steps_lock;
                 // An absent lock is read as the base content so that it passes the check below: a
                 // replacement may have been stopped between setting the old file aside and
                 // putting the new one in place.
                 const std::string lock = fs::exists(lock_file) ? slurp(lock_file) : "lock: base\n";
                 EXPECT_TRUE(lock == "lock: base\n" || lock == "lock: handoff\n") << lock;
                 const fs::path marker = root.repo.path() / steps_marker;
                 // The marker is either absent or complete; a partly written one would fail here.
                 EXPECT_TRUE(!fs::exists(marker) || slurp(marker) == "marker: m1\n");
             },
         .after_rerun =
             [&](const qvt::test::FaultPoint&) {
                 // The second run must end in the same files and status as a run that was not
                 // interrupted, wherever the fault struck.
                 EXPECT_EQ(slurp(root.repo.path() / steps_lock), "lock: handoff\n");
                 EXPECT_EQ(slurp(root.repo.path() / steps_marker), "marker: m1\n");
                 EXPECT_EQ(root.repo.git({"status", "--porcelain"}), "A  " + steps_marker + "\nM  " + steps_lock);
                 // Uses the plain filesystem and backend, not the wrapped ones, so an injected
                 // fault cannot reach the check itself.
                 const auto handoff = prepare_root_preservation_stash(*root.fs, root.backend, root.repo.str(), root.spec);
                 EXPECT_TRUE(handoff) << handoff.error().display();
                 for (const auto& entry : fs::directory_iterator(root.repo.path() / "qvt.conf")) {
                     EXPECT_FALSE(entry.path().filename().string().starts_with(".qvt-markers-")) << entry.path();
                 }
             }});
}

// --- Staging name ---------------------------------------------------------------------------------

GitRootPreservationSpec staging_spec() {
    const std::string marker = "qvt.conf/markers/m.yaml";
    const std::string lock = "qvt.conf/qvt.lock.yml";
    GitRootPreservationSpec spec;
    spec.marker_path = marker;
    spec.base_commit = std::string(40, '1');
    spec.target_commit = std::string(40, '2');
    // The same order of forms as in `PreservationRoot`: base, target, handoff.
    spec.forms = {
        {{lock, "L0"}, std::nullopt, {marker, std::nullopt}, present(lock, std::string(40, 'a'))},
        {{lock, "L1"}, std::nullopt, {marker, std::nullopt}, present(lock, std::string(40, 'b'))},
        {{lock, "L2"}, git::GitCandidateFile{marker, "M"}, present(marker, std::string(40, 'c')),
         present(lock, std::string(40, 'd'))},
    };
    return spec;
}

TEST(MarkerStagingName, DigestsExactlyWhatTheStepDependsOn) {
    const GitRootPreservationSpec spec = staging_spec();
    // Computed independently from the layout: u64 big-endian lengths before every field, one
    // byte per flag and form index, the mode as u32 big-endian.
    EXPECT_EQ(must(staging_name(spec, 2, 0), "name"),
              ".qvt-markers-b5fe916a6517ec66848b2270f4c67aa3a0ae3e740b6cb6af35a439c076d0d7ee.stage");
    // The name depends on its inputs alone, with no time or random part, so a later run of the
    // same step arrives at the same directory name.
    EXPECT_EQ(must(staging_name(spec, 2, 0), "again"), must(staging_name(spec, 2, 0), "name"));
    // The direction counts: 0->2 and 2->0 use the same two forms but must not share a staging
    // directory.
    EXPECT_NE(must(staging_name(spec, 0, 2), "reverse"), must(staging_name(spec, 2, 0), "name"));
    EXPECT_NE(must(staging_name(spec, 1, 2), "reset side"), must(staging_name(spec, 0, 2), "stash side"));

    const std::string name = must(staging_name(spec, 2, 0), "name");
    // Every row changes one field that the step 2->0 depends on. The target commit is among them
    // although the target form is not, as the check after the loop shows.
    const std::vector<std::pair<std::string, std::function<void(GitRootPreservationSpec&)>>> changes = {
        {"lock byte of a used form", [](GitRootPreservationSpec& s) { s.forms[2].lock.bytes = "L3"; }},
        {"mode of a present fact", [](GitRootPreservationSpec& s) { s.forms[0].lock_index.entry->mode = 0100755; }},
        {"an index flag", [](GitRootPreservationSpec& s) { s.forms[2].marker_index.entry->intent_to_add = true; }},
        {"marker bytes", [](GitRootPreservationSpec& s) { s.forms[2].marker->bytes = "N"; }},
        {"target commit", [](GitRootPreservationSpec& s) { s.target_commit = std::string(40, '3'); }},
        {"marker path", [](GitRootPreservationSpec& s) { s.marker_path = "qvt.conf/markers/n.yaml"; }},
    };
    for (const auto& [what, change] : changes) {
        // Each row works on its own copy, so the changes do not add up and every name is compared
        // with the unchanged one.
        GitRootPreservationSpec changed = spec;
        change(changed);
        EXPECT_NE(must(staging_name(changed, 2, 0), what), name) << what;
    }
    // The target form takes no part in a step between the handoff and the base form.
    GitRootPreservationSpec unused = spec;
    // The counterpart of the rows above: a change in form 1 must leave the name of 2->0 as it was,
    // or an unrelated difference would hide a staging directory from its own step.
    unused.forms[1].lock.bytes = "other";
    EXPECT_EQ(must(staging_name(unused, 2, 0), "unused"), name);
    // Form indices beyond the three all select the handoff form, but stay in the digest.
    EXPECT_NE(must(staging_name(spec, 7, 0), "index 7"), name);
}

}  // namespace
}  // namespace qvt::checked::root
