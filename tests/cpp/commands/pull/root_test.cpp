/*
 * Drives pulls of a workspace root against real Git repositories on disk: the root's checkout, a
 * bare remote it was pushed to, and a second clone that plays the other publisher. A test shapes
 * history by publishing from that clone and committing in the root, which makes the root behind,
 * ahead or diverged, then pulls and reads the result back through git. pull_workspace_root decides
 * and moves in one call, while merge mode is mostly tested in steps: a plan that leaves HEAD
 * alone, a validation, then an apply. The remote-tracking ref links the two sides: publishing does
 * not move it, a fetch does, and several checks depend on which has happened.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commands/pull/barrier.hpp"
#include "commands/pull/root_merge.hpp"
#include "commands/pull/root_pull.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "records/store.hpp"

namespace qvt::commands::pull {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::SyncBehavior;
using test::HandWorkspace;
using Kind = RootMergePullPlan::Kind;

// Planning and applying are handed this same fixed value, so neither step takes its signing time
// from the clock.
constexpr std::int64_t root_signing_ms = 1'600'000'000'000;

// A workspace root without members, published to a bare remote, and a second clone of that remote
// that publishes root commits from elsewhere.
class RootBench : public ::testing::Test {
protected:
    HandWorkspace ws;
    git::Git2Repository backend = git::Git2Repository::create();
    filesystem::FileSystemPtr fs_service = filesystem::NativeFileSystem::create();
    // Clone set up in SetUp. Its main has to sit on the remote's tip before a publish, because the
    // push is a plain one that Git rejects when it is not a fast-forward.
    fs::path other;

    // The order matters: the root needs a commit before it can push, and the push comes before the
    // clone so that the clone has a main to check out. Pushing with -u also creates
    // refs/remotes/origin/main in the root, which later checks read.
    void SetUp() override {
        test::isolate_libgit2_configuration();
        ws.write();
        git({"add", "-A"});
        git({"commit", "-q", "-m", "workspace"});
        const fs::path bare = ws.root().parent_path() / "root.git";
        test::git_output({"init", "-q", "--bare", "-b", "main", bare.string()});
        git({"remote", "add", "origin", "file://" + bare.string()});
        git({"push", "-q", "-u", "origin", "main"});
        other = ws.root().parent_path() / "other";
        test::git_output({"clone", "-q", bare.string(), other.string()});
    }

    std::string git(std::vector<std::string> arguments) const { return HandWorkspace::git(ws.root(), std::move(arguments)); }
    std::string head() const { return git({"rev-parse", "HEAD"}); }

    // Replaces the file's text, or with append adds to what is there, in which case the file must
    // already exist. Since `add -A` stages the whole directory, anything else left uncommitted in
    // dir goes into the same commit.
    std::string commit_in(const fs::path& dir, const std::string& file, const std::string& text,
                          bool append = false) const {
        const fs::path target = dir / file;
        fs::create_directories(target.parent_path());
        test::write_file(target, append ? test::read_file(target) + text : text);
        HandWorkspace::git(dir, {"add", "-A"});
        HandWorkspace::git(dir, {"commit", "-q", "-m", "change " + file});
        return HandWorkspace::git(dir, {"rev-parse", "HEAD"});
    }
    // Moves the bare remote and the clone, not the root: the root's tracking ref keeps its old
    // value until something fetches. Returns the new tip, for comparing with the root's HEAD
    // later.
    std::string publish(const std::string& file, const std::string& text, bool append = false) const {
        const std::string id = commit_in(other, file, text, append);
        HandWorkspace::git(other, {"push", "-q", "origin", "main"});
        return id;
    }

    // Leaves every policy field but sync and, with force, destructive at its default. The optional
    // is always filled; it matches the parameter type of the pull functions, where nullopt means
    // that no policy was given.
    static std::optional<protocol::OperationPolicy> mode(SyncBehavior sync, bool force = false) {
        protocol::OperationPolicy policy;
        policy.sync = sync;
        if (force) {
            policy.destructive = protocol::DestructiveBehavior::Force;
        }
        return policy;
    }

    // Plans a merge-mode pull without applying it. The planner fetches by itself, so a test can
    // publish and call this directly. The manifest and lock passed in are the root's present ones;
    // for a root that is behind, the plan carries the remote commit's manifest instead.
    model::Result<RootMergePullPlan> plan() {
        return plan_root_merge_pull(test::native_file_system(), backend, backend, ws.root(), mode(SyncBehavior::Merge), root_signing_ms, ws.manifest(), ws.lock());
    }
    // The value tells whether the root moved: true after a fast-forward, merge, rebase or reset,
    // false when HEAD was left where it was, even if a fetch updated the tracking ref. A refusal
    // is an error, not false.
    model::Result<bool> pull_root(const std::optional<protocol::OperationPolicy>& policy) const {
        return pull_workspace_root(*fs_service, backend, backend, backend, backend, ws.root(), policy, root_signing_ms);
    }
};

TEST_F(RootBench, TheRemoteIsOriginElseTheFirstListedAndThePolicyWins) {
    git({"remote", "rename", "origin", "upstream"});
    git({"remote", "add", "mirror", "file:///nowhere"});
    // No remote is called origin at this point, so the first listed one is expected. The name is
    // taken from the backend's own listing, which keeps the test independent of the order in which
    // remotes are listed.
    EXPECT_EQ(*pull_root_remote_name(backend, ws.root(), std::nullopt), backend.remotes(ws.root().string())->front().name);
    git({"remote", "add", "origin", "file:///elsewhere"});
    EXPECT_EQ(*pull_root_remote_name(backend, ws.root(), std::nullopt), "origin");
    protocol::OperationPolicy policy;
    // No remote of this name is configured: the policy's choice is returned as given, ahead of
    // origin and without a lookup in the list.
    policy.remote = "named";
    EXPECT_EQ(*pull_root_remote_name(backend, ws.root(), policy), "named");
    for (const char* name : {"upstream", "mirror", "origin"}) {
        git({"remote", "remove", name});
    }
    // The outer result is a success that holds no name, so having no remote is an ordinary answer
    // and not an error.
    EXPECT_EQ(*pull_root_remote_name(backend, ws.root(), std::nullopt), std::nullopt);
    // Without a remote the root is left alone, in every mode.
    EXPECT_FALSE(*pull_root(std::nullopt));
    auto nothing = plan();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->kind, Kind::NotApplicable);
    // Applying a NotApplicable plan succeeds and reports that nothing moved, so a caller can pass
    // on whatever plan it got.
    EXPECT_FALSE(*apply_root_merge_pull(backend, ws.root(), *nothing, root_signing_ms));
}

TEST_F(RootBench, DirtyRootsAreRefusedBeforeTheFetchExceptInFetchOnlyMode) {
    const std::string published = publish("notes.txt", "remote\n");
    // The file is never added to Git, so this also shows that an untracked file is enough to make
    // the root dirty.
    test::write_file(ws.root() / "scratch.txt", "uncommitted\n");
    // Noted after the publish and before any pull. Had one of the two refused calls fetched, the
    // ref would equal `published` and the comparison below would fail.
    const std::string tracking = git({"rev-parse", "refs/remotes/origin/main"});
    auto refused = pull_root(mode(SyncBehavior::Auto));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': has uncommitted changes in 'scratch.txt'");
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    // Merge mode refuses even with a destructive policy.
    auto planned = plan_root_merge_pull(test::native_file_system(), backend, backend, ws.root(), mode(SyncBehavior::Merge, true), root_signing_ms, ws.manifest(), ws.lock());
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message(), "workspace root '@root' at '.': has uncommitted changes in 'scratch.txt'");
    EXPECT_EQ(planned.error().member_id(), "@root");
    EXPECT_EQ(git({"rev-parse", "refs/remotes/origin/main"}), tracking);

    auto fetched = pull_root(mode(SyncBehavior::FetchOnly));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    // False although the tracking ref moved to the published commit: the dirty work tree is no
    // obstacle because HEAD and the files stay put.
    EXPECT_FALSE(*fetched);
    EXPECT_EQ(git({"rev-parse", "refs/remotes/origin/main"}), published);
}

// A run stopped after it rewrote the lock and before it staged it leaves the lock changed in the
// work tree with the integrity marker that vouches for it: that change is the system's own and no
// reason to refuse a pull with nothing to move. A hand edit of the lock, anything else beside it,
// or a root the pull would move under it, still is.
TEST_F(RootBench, AnUnstagedLockTheSystemWroteIsItsOwnAndAHandEditIsNot) {
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool upstream_moved;
        bool refused;
    };
    const fs::path lock_file = ws.root() / "qvt.conf" / "qvt.lock.yml";
    // Writes through the record store, unlike the hand edit below, which writes the file directly.
    // The added row makes the lock differ from the committed one. A failed ASSERT in here leaves
    // the lambda, not the test.
    const auto rewrite_lock = [&] {
        records::LockArtifact lock = ws.lock();
        records::ResolvedMemberArtifact row;
        row.path = "libs/x";
        row.source_id = "src_x";
        row.commit = std::string(40, 'a');
        lock.members["mem_x"] = row;
        auto written = records::store::write_lock_in(*fs_service, ws.root(), lock);
        ASSERT_TRUE(written) << written.error().display();
    };
    // The first two cases leave the same work tree and differ in whether upstream moved, which
    // alone turns acceptance into refusal. The hand edit appends just a YAML comment: the lock's
    // entries stay equal, yet the changed text is enough to be refused.
    const std::vector<Case> cases{
        {"lock rewritten, not staged", rewrite_lock, false, false},
        {"lock rewritten, not staged, upstream to bring", rewrite_lock, true, true},
        {"lock edited by hand", [&] { test::write_file(lock_file, test::read_file(lock_file) + "# mine\n"); }, false,
         true},
        {"lock rewritten beside a user's file",
         [&] {
             rewrite_lock();
             test::write_file(ws.root() / "scratch.txt", "mine\n");
         },
         false, true},
        {"lock rewritten beside an edit of the manifest",
         [&] {
             rewrite_lock();
             const fs::path manifest = ws.root() / "qvt.conf" / "qvt.yml";
             test::write_file(manifest, test::read_file(manifest) + "# mine\n");
         },
         false, true},
    };
    // The cases share one repository, so each has to begin with a clean root level with
    // origin/main; the last three lines of the loop restore that.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string start = head();
        if (c.upstream_moved) {
            static_cast<void>(publish("notes-" + std::to_string(i) + ".txt", "remote\n"));
        }
        c.leave();
        // Taken after the case has made its mess, so the comparison after the pull shows that
        // neither a refusal nor an accepted pull staged, reverted or added a path.
        const std::string left = git({"status", "--porcelain"});
        auto pulled = pull_root(mode(SyncBehavior::FastForward));
        if (c.refused) {
            EXPECT_FALSE(pulled.has_value());
            // The error is read only when there is one. An unexpected success is compared as Ok
            // and shows up as a failed expectation.
            EXPECT_EQ(pulled ? ErrorCode::Ok : pulled.error().code(), ErrorCode::DirtyMember);
        } else {
            EXPECT_TRUE(pulled.has_value()) << pulled.error().display();
        }
        // Nothing moved and nothing of what was left changed.
        EXPECT_EQ(head(), start);
        EXPECT_EQ(git({"status", "--porcelain"}), left);
        // The dirty refusal comes before the pull's own fetch, so the tracking ref can still be
        // old here. Without this fetch the reset would miss the commit of the case with upstream
        // moved, and the next case would wrongly have something to bring.
        git({"fetch", "-q", "origin"});
        git({"reset", "-q", "--hard", "origin/main"});
        // The reset restores tracked files only; scratch.txt is untracked and needs the clean, or
        // it would make the following case dirty.
        git({"clean", "-fdxq"});
    }
}

TEST_F(RootBench, ResetMovesARootThatIsAheadAndOtherModesLeaveIt) {
    const std::string remote = head();
    static_cast<void>(commit_in(ws.root(), "mine.txt", "mine\n"));
    // The root is one commit ahead with nothing to bring, so these modes answer false. The local
    // commit has to survive them for the reset below to have something to discard.
    for (const SyncBehavior sync : {SyncBehavior::FetchOnly, SyncBehavior::Auto, SyncBehavior::Rebase}) {
        EXPECT_FALSE(*pull_root(mode(sync)));
    }
    auto reset = pull_root(mode(SyncBehavior::Reset));
    ASSERT_TRUE(reset.has_value()) << reset.error().display();
    EXPECT_TRUE(*reset);
    EXPECT_EQ(head(), remote);
    EXPECT_FALSE(fs::exists(ws.root() / "mine.txt"));
    // The root now sits on the remote's commit, so a second reset has nowhere to move and reports
    // false.
    EXPECT_FALSE(*pull_root(mode(SyncBehavior::Reset)));
}

TEST_F(RootBench, RebaseFastForwardsARootThatIsOnlyBehindAndReplaysADivergedOne) {
    const std::string first = publish("notes.txt", "remote\n");
    ASSERT_TRUE(*pull_root(mode(SyncBehavior::Rebase)));
    // HEAD is the published commit itself, so a root without commits of its own gets no new commit
    // from a rebase.
    EXPECT_EQ(head(), first);
    const std::string second = publish("more.txt", "remote\n");
    static_cast<void>(commit_in(ws.root(), "mine.txt", "mine\n"));
    auto rebased = pull_root(mode(SyncBehavior::Rebase));
    ASSERT_TRUE(rebased.has_value()) << rebased.error().display();
    // `second` was published while mine.txt was committed on top of `first`. After the rebase the
    // local commit sits directly on `second`, with its message kept.
    EXPECT_EQ(git({"rev-parse", "HEAD^"}), second);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "change mine.txt");
}

TEST_F(RootBench, ALockOnlyDivergenceIsRepairedByAMergeThatRebuildsTheConflictedLock) {
    const std::string lock_file = std::string(lock_path);
    // Both sides append a different line at the end of the same lock, so a textual merge conflicts
    // there, while each side's lock still parses because the line is a YAML comment.
    const std::string remote = publish(lock_file, "# remote\n", true);
    const std::string local = commit_in(ws.root(), lock_file, "# local\n", true);
    // The check reads both commits in the root's own repository: the remote one must be fetched.
    git({"fetch", "-q", "origin"});
    const auto repairable = root_remote_changes_are_auto_repairable(backend, ws.root(), local, remote);
    ASSERT_TRUE(repairable.has_value()) << repairable.error().display();
    EXPECT_TRUE(*repairable);

    // The same divergence is refused in fast-forward mode and repaired in auto mode. HEAD is
    // checked in between to show that the refusal left the local commit in place for the repair.
    auto refused = pull_root(mode(SyncBehavior::FastForward));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::DivergedMember);
    EXPECT_EQ(head(), local);

    auto repaired = pull_root(mode(SyncBehavior::Auto));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    EXPECT_TRUE(*repaired);
    // Parent order is part of the result: the root's own commit comes first and the remote's
    // second, as in a merge made by hand on main.
    EXPECT_EQ(git({"rev-parse", "HEAD^1"}), local);
    EXPECT_EQ(git({"rev-parse", "HEAD^2"}), remote);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Merge refs/remotes/origin/main into main");
    const std::string lock_text = test::read_file(ws.root() / lock_file);
    EXPECT_EQ(lock_text.find("<<<<<<<"), std::string::npos);
    // Absent conflict markers alone would also fit a merge that kept the local side. The missing
    // local line shows that the lock was written anew from its records, which do not hold
    // comments.
    EXPECT_EQ(lock_text.find("# local"), std::string::npos);
    EXPECT_TRUE(records::LockArtifact::from_yaml(lock_text).has_value());
}

TEST_F(RootBench, ARemoteThatChangedMoreThanTheLockIsNotRepairedOutsideMergeMode) {
    // This is the first of two published commits and changes notes.txt alone; the next one, the
    // remote's tip, adds the lock change.
    const std::string remote = publish("notes.txt", "remote\n");
    static_cast<void>(publish(std::string(lock_path), "# remote\n", true));
    const std::string local = commit_in(ws.root(), "mine.txt", "mine\n");
    auto refused = pull_root(mode(SyncBehavior::Auto));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "workspace root has diverged from remote; rerun with --sync merge, rebase, or reset");
    EXPECT_FALSE(refused.error().member_id().has_value());
    EXPECT_EQ(head(), local);
    // Asks about the notes.txt commit, not the tip. No separate fetch is needed, since the refused
    // pull has already brought both commits into the root's repository.
    const auto repairable = root_remote_changes_are_auto_repairable(backend, ws.root(), local, remote);
    ASSERT_TRUE(repairable.has_value()) << repairable.error().display();
    EXPECT_FALSE(*repairable);
}

TEST_F(RootBench, ALockAndGitignoreConflictLeavesTheMergeForTheUserWithTheLockStaged) {
    // Both sides give .gitignore and the lock differing text, so one merge conflicts in two files,
    // of which the pull can rebuild just the lock.
    static_cast<void>(publish(".gitignore", "remote\n"));
    static_cast<void>(publish(std::string(lock_path), "# remote\n", true));
    static_cast<void>(commit_in(ws.root(), ".gitignore", "local\n"));
    static_cast<void>(commit_in(ws.root(), std::string(lock_path), "# local\n", true));
    auto stopped = pull_root(mode(SyncBehavior::Merge));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "workspace root merge left user-resolved conflicted paths: .gitignore");
    EXPECT_EQ(stopped.error().code(), ErrorCode::GitCommandFailed);
    // Lists paths still unmerged in the index. The lock's absence shows that it was resolved and
    // staged although the pull as a whole returned an error.
    const std::string unmerged = git({"diff", "--name-only", "--diff-filter=U"});
    EXPECT_EQ(unmerged, ".gitignore");
    // The merge stays open, so the user can resolve .gitignore and commit, with the remote commit
    // still recorded as second parent.
    EXPECT_TRUE(fs::exists(ws.root() / ".git" / "MERGE_HEAD"));
}

TEST_F(RootBench, OtherConflictsAreLeftUnrepaired) {
    // Called directly with a list of paths and no merge under way. The lock alone could be
    // repaired, but one foreign path refuses the whole list, and the message names both.
    auto refused = resolve_repairable_root_conflicts(*fs_service, backend, backend, backend, ws.root(), "main",
                                                     "refs/remotes/origin/main", ws.lock(),
                                                     {"qvt.conf/qvt.lock.yml", "src/a.c"}, root_signing_ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "workspace root merge left non-QVT conflicted paths: qvt.conf/qvt.lock.yml, src/a.c");
}

// Upstream renames a root file in letter case alone where the root's work tree folds case
// (core.ignorecase): every mode that would move the root refuses before anything moves, naming the
// root, both paths and the git command that makes the move; that command lets the next pull finish.
TEST_F(RootBench, ACaseOnlyRenameIsRefusedBeforeTheRootMovesInEveryMode) {
    struct Case {
        const char* name;
        SyncBehavior sync;
        const char* way;  // the git arguments the refusal names, the upstream commit after them
    };
    // Rebase is told to use `merge --ff-only` because the root here is merely behind, with no
    // local commit to replay.
    const std::vector<Case> cases = {{"fast-forward", SyncBehavior::Auto, "merge --ff-only "},
                                     {"reset", SyncBehavior::Reset, "reset --hard "},
                                     {"rebase", SyncBehavior::Rebase, "merge --ff-only "},
                                     {"merge mode", SyncBehavior::Merge, "merge --ff-only "}};
    // The file has to be in both histories before the rename. The root pushes it this time, so the
    // clone must pull before it can rename the file and push in turn.
    static_cast<void>(commit_in(ws.root(), "Notes.TXT", "notes\n"));
    git({"push", "-q", "origin", "main"});
    HandWorkspace::git(other, {"pull", "-q", "origin", "main"});
    HandWorkspace::git(other, {"mv", "Notes.TXT", "NOTES.txt"});
    HandWorkspace::git(other, {"commit", "-q", "-m", "rename in case alone"});
    HandWorkspace::git(other, {"push", "-q", "origin", "main"});
    const std::string upstream = HandWorkspace::git(other, {"rev-parse", "HEAD"});
    // Set in the root's own configuration, so the root counts as folding case whatever the file
    // system under the test does.
    git({"config", "core.ignorecase", "true"});
    const std::string before = head();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pulled = [&]() -> model::Result<bool> {
            if (c.sync != SyncBehavior::Merge) {
                return pull_root(mode(c.sync));
            }
            // Merge mode has to refuse at planning, before there is a plan to apply; the planner's
            // error is handed on so that all four modes meet the same checks.
            QVT_TRY(plan());
            return true;
        };
        auto refused = pulled();
        ASSERT_FALSE(refused.has_value()) << "the root was pulled";
        const std::string message = refused.error().message();
        EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation) << refused.error().display();
        EXPECT_EQ(refused.error().member_id(), "@root") << message;
        EXPECT_NE(message.find("'Notes.TXT' to 'NOTES.txt'"), std::string::npos) << message;
        EXPECT_NE(message.find("`git -C '" + ws.root().string() + "' " + c.way + upstream + "`"), std::string::npos)
            << message;
        EXPECT_EQ(head(), before);
        EXPECT_EQ(git({"status", "--porcelain"}), "");
        EXPECT_EQ(test::read_file(ws.root() / "Notes.TXT"), "notes\n");
    }
    // Runs the command that the fast-forward refusal names, with the same upstream commit. The
    // root is then level with the remote, so the pull that follows has no rename left to refuse.
    git({"merge", "-q", "--ff-only", upstream});
    auto finished = pull_root(mode(SyncBehavior::Auto));
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    EXPECT_EQ(head(), upstream);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(RootBench, MergeModeClassifiesTheRootAndProjectsTheDocumentsItWillHave) {
    // Ahead: up to date, nothing to do.
    static_cast<void>(commit_in(ws.root(), "mine.txt", "mine\n"));
    auto ahead = plan();
    ASSERT_TRUE(ahead.has_value()) << ahead.error().display();
    EXPECT_EQ(ahead->kind, Kind::UpToDate);
    ASSERT_TRUE(validate_root_merge_pull(backend, ws.root(), *ahead).has_value());
    EXPECT_FALSE(*apply_root_merge_pull(backend, ws.root(), *ahead, root_signing_ms));
    // Drops the local commit, so the publish below leaves the root behind and not diverged.
    git({"reset", "-q", "--hard", "HEAD^"});

    // Behind: the members are planned against the remote commit's manifest and lock.
    records::ManifestArtifact moved = ws.manifest();
    moved.members.push_back(records::ManifestMember{});
    records::ManifestMember& added = moved.members.back();
    added.id = "mem_new";
    added.path = "libs/new";
    added.source_id = "src_new";
    added.active = true;
    // Written into the clone's work tree and not committed here: the `add -A` in the publish below
    // carries it into the same commit as notes.txt.
    ASSERT_TRUE(records::store::write_manifest_in(*fs_service, other, moved).has_value());
    const std::string remote = publish("notes.txt", "remote\n");
    const std::string before = head();
    auto behind = plan();
    ASSERT_TRUE(behind.has_value()) << behind.error().display();
    EXPECT_EQ(behind->kind, Kind::FastForward);
    // The new member comes from the remote commit, read while the root's HEAD, as checked next,
    // still stands on the old one.
    ASSERT_EQ(behind->manifest.members.size(), 1U);
    EXPECT_EQ(behind->manifest.members[0].id, "mem_new");
    EXPECT_EQ(head(), before);
    ASSERT_TRUE(validate_root_merge_pull(backend, ws.root(), *behind).has_value());
    ASSERT_TRUE(*apply_root_merge_pull(backend, ws.root(), *behind, root_signing_ms));
    EXPECT_EQ(head(), remote);
}

TEST_F(RootBench, MergeModeRefusesMetadataChangesConflictsAndDrift) {
    static_cast<void>(publish(std::string(lock_path), "# remote\n", true));
    // The two sides touch different files, so Git could merge them without a conflict. The refusal
    // comes from the remote's change to the lock in a diverged history.
    const std::string local = commit_in(ws.root(), "mine.txt", "mine\n");
    auto metadata = plan();
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().message(),
              "workspace root '@root' at '.': diverged root pull changes workspace metadata and cannot be projected "
              "safely");
    EXPECT_EQ(metadata.error().code(), ErrorCode::MergeValidationFailed);
    EXPECT_EQ(head(), local);

    // The refused plan has already fetched, so origin/main includes the lock change. Starting from
    // there keeps workspace metadata out of the next divergence, which is then about notes.txt
    // alone.
    git({"reset", "-q", "--hard", "origin/main"});
    static_cast<void>(publish("notes.txt", "theirs\n"));
    static_cast<void>(commit_in(ws.root(), "notes.txt", "ours\n"));
    auto conflict = plan_root_merge_pull(test::native_file_system(), backend, backend, ws.root(), [] {
        auto policy = mode(SyncBehavior::Merge);
        // Allowing partial results does not soften a predicted conflict in the root: the plan is
        // still refused.
        policy->partial = protocol::PartialBehavior::Allow;
        return policy;
    }(), root_signing_ms, ws.manifest(), ws.lock());
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().message(), "workspace root '@root' at '.': pull merge is predicted to conflict in: notes.txt");

    // Removes the conflicting commit but keeps the published lock change. With mine.txt against
    // the remote's notes.txt the sides no longer overlap, and the plan becomes a Merge.
    git({"reset", "-q", "--hard", "HEAD^"});
    static_cast<void>(commit_in(ws.root(), "mine.txt", "mine\n"));
    auto merge = plan();
    ASSERT_TRUE(merge.has_value()) << merge.error().display();
    EXPECT_EQ(merge->kind, Kind::Merge);
    // Another process fetches a newer remote commit before the barrier.
    static_cast<void>(publish("later.txt", "later\n"));
    // Moves the tracking ref while HEAD and the plan stay as they were, so the barrier can notice
    // the drift only by comparing the ref with what the plan recorded.
    git({"fetch", "-q", "origin"});
    auto drifted = validate_pull_barrier(backend, ws.root(), &*merge, {});
    ASSERT_FALSE(drifted.has_value());
    EXPECT_EQ(drifted.error().message(),
              "workspace root '@root' at '.': workspace root remote-tracking ref changed after pull preparation");
    EXPECT_EQ(drifted.error().code(), ErrorCode::MergeDrift);
}

}  // namespace
}  // namespace qvt::commands::pull
