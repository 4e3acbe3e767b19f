// An abort run over a workspace on disk: the root and two members made with `git`, a stopped
// merge's open record, and the reverse runtime taking every participant back, journalled step by
// step, until the record is aborted and archived.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "git/lock_failure.hpp"
#include "merge/lifecycle/reverse_runtime.hpp"
#include "merge/lifecycle/run_loop.hpp"
#include "support/quoted_commands.hpp"
#include "support/fs_fault.hpp"
#include "support/fs_forwarding.hpp"
#include "support/forwarding_git.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::V1LifecycleRequest;
using PS = mv1::ParticipantState;

std::string git_in(const fs::path& repo, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-C", repo.string()});
    return test::git_output(arguments);
}

std::string commit_in(const fs::path& repo, const std::string& message) {
    git_in(repo, {"add", "-A"});
    test::git_output({"-C", repo.string(), "commit", "-q", "-m", message}, {"GIT_AUTHOR_DATE=" + test::next_git_date(),
                                                                             "GIT_COMMITTER_DATE=" + test::next_git_date()});
    return git_in(repo, {"rev-parse", "HEAD"});
}

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The root (its manifest and lock the record's baseline), mem_a at apps/a stopped in a conflict,
// mem_b at libs/b fast-forwarded; the open record is the merge awaiting resolution.
struct AbortWorkspace {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path()) / "ws";
    fs::path mem_a = root / "apps" / "a";
    fs::path mem_b = root / "libs" / "b";
    std::shared_ptr<git::GitRepository> git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    store::LeaseServices services = test::services_over(native, git);
    store::CheckedV1Store records{native};
    LifecycleEvents events{nullptr};
    ReverseRuntime runtime{rollback::RollbackServices{.git = git.get(), .work = git.get(), .execution = git.get(),
                                                      .preservation = git.get(), .fs = native.get(),
                                                      .now_ms = &operation::wall_clock_ms}};
    mv1::MergeOperationRecordV1 record = test::awaiting_record();
    std::string a_ours, a_theirs, b_base, b_feature, root_head;

    // The first workspace of this process is made with `git` and kept as a template; every later
    // one is a copy of it (the same repositories, byte for byte, each index refreshed) with the
    // same record and commit ids, for three `git` runs instead of some thirty.
    AbortWorkspace() : AbortWorkspace(kept().get()) {}

    explicit AbortWorkspace(const AbortWorkspace* made, bool refresh_indexes = true) {
        test::isolate_git_environment();
        if (made == nullptr) {
            make();
            kept() = std::make_unique<AbortWorkspace>(this, false);
            return;
        }
        record = made->record;
        a_ours = made->a_ours;
        a_theirs = made->a_theirs;
        b_base = made->b_base;
        b_feature = made->b_feature;
        root_head = made->root_head;
        if (test::copy_tree(made->root, root) && refresh_indexes) {
            for (const fs::path& repo : {root, mem_a, mem_b}) test::refresh_index(repo);
        }
    }

    static std::unique_ptr<AbortWorkspace>& kept() {
        static std::unique_ptr<AbortWorkspace> made;
        return made;
    }

    void make() {
        fs::create_directories(root);
        git_in(root, {"init", "-q", "-b", "main"});
        write_file(root / ".git" / "info" / "exclude", "/apps/\n/libs/\n/.qvt/\n");
        write_file(root / "qvt.conf" / "qvt.yml", *record.baseline.manifest_yaml);
        write_file(root / "qvt.conf" / "qvt.lock.yml", *record.baseline.lock_yaml);
        root_head = commit_in(root, "workspace");

        git_in(root, {"init", "-q", "-b", "main", mem_a.string()});
        write_file(mem_a / "conflict.txt", "base\n");
        commit_in(mem_a, "base");
        git_in(mem_a, {"checkout", "-q", "-b", "feature"});
        write_file(mem_a / "conflict.txt", "theirs\n");
        a_theirs = commit_in(mem_a, "theirs");
        git_in(mem_a, {"checkout", "-q", "main"});
        write_file(mem_a / "conflict.txt", "ours\n");
        a_ours = commit_in(mem_a, "ours");
        EXPECT_NE(test::run_git_command({"-C", mem_a.string(), "merge", "-q", "--no-edit", "feature"}).exit_code, 0);

        git_in(root, {"init", "-q", "-b", "main", mem_b.string()});
        write_file(mem_b / "lib.txt", "base\n");
        b_base = commit_in(mem_b, "base");
        git_in(mem_b, {"checkout", "-q", "-b", "feature"});
        write_file(mem_b / "added.txt", "new\n");
        b_feature = commit_in(mem_b, "feature");
        git_in(mem_b, {"checkout", "-q", "main"});
        git_in(mem_b, {"merge", "-q", "--ff-only", "feature"});

        auto& a = record.participants.at("mem_a");
        a.target_branch = "main";
        a.before_commit = a_ours;
        a.source_commit = a_theirs;
        a.expected_merge_head = a_theirs;
        a.conflict_paths = {"conflict.txt"};
        const auto snapshot = git->merge_conflict_snapshot(mem_a.string(), {a_ours, a_theirs});
        EXPECT_TRUE(snapshot) << snapshot.error().display();
        a.conflict_snapshot = {{"conflict.txt", snapshot->files.at(0).sha256}};
        auto& b = record.participants.at("mem_b");
        b.target_branch = "main";
        b.before_commit = b_base;
        b.source_commit = b_feature;
        b.state = PS::FastForwarded;
        b.resulting_commit = b_feature;
        auto& r = record.participants.at("@root");
        r.target_branch = "main";
        r.before_commit = root_head;
        r.resulting_commit = root_head;
        record.baseline.root_head = root_head;
        record.baseline.root_branch = "main";
    }

    void create(const mv1::MergeOperationRecordV1& open) {
        auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
        ASSERT_TRUE(lease) << lease.error().display();
        auto created = records.create_open(*lease, root, open);
        ASSERT_TRUE(created) << created.error().display();
    }
    model::Result<V1RunResult> run(V1LifecycleRequest request) {
        return run_loop::run(services, records, root, record.merge_id, request, nullptr, runtime, events, nullptr);
    }
    [[nodiscard]] fs::path open_path() const { return root / ".qvt" / "merge" / (record.merge_id + ".yaml"); }
    [[nodiscard]] fs::path done_path() const { return root / ".qvt" / "merge" / "done" / (record.merge_id + ".yaml"); }
    [[nodiscard]] static std::string status(const fs::path& repo) {
        return git_in(repo, {"status", "--porcelain=v1", "--untracked-files=all"});
    }
    void expect_rolled_back() const {
        EXPECT_EQ(git_in(mem_a, {"rev-parse", "HEAD"}), a_ours);
        EXPECT_FALSE(fs::exists(mem_a / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(status(mem_a), "");
        EXPECT_EQ(test::read_file(mem_a / "conflict.txt"), "ours\n");
        EXPECT_EQ(git_in(mem_b, {"rev-parse", "HEAD"}), b_base);
        EXPECT_EQ(git_in(mem_b, {"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_FALSE(fs::exists(mem_b / "added.txt"));
        EXPECT_EQ(status(mem_b), "");
        EXPECT_EQ(git_in(root, {"rev-parse", "HEAD"}), root_head);
        EXPECT_EQ(status(root), "");
    }
};

TEST(AbortRun, EveryParticipantGoesBackAndTheRecordEndsAbortedAndArchived) {
    AbortWorkspace ws;
    ws.create(ws.record);
    auto ran = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->disposition, (V1Disposition{DispositionKind::Terminal, mv1::OperationState::Aborted}));
    EXPECT_EQ(ran->record.record.participants.at("mem_a").state, PS::Aborted);
    EXPECT_EQ(ran->record.record.participants.at("mem_b").state, PS::RolledBack);
    EXPECT_EQ(ran->record.record.participants.at("@root").state, PS::Aborted);
    EXPECT_FALSE(ran->record.record.pending_rollback.has_value());
    ws.expect_rolled_back();

    auto archived = ws.run(V1LifecycleRequest::Archive);
    ASSERT_TRUE(archived) << archived.error().display();
    EXPECT_EQ(archived->disposition.kind, DispositionKind::Archived);
    EXPECT_FALSE(fs::exists(ws.open_path()));
    ASSERT_TRUE(fs::exists(ws.done_path()));
    EXPECT_NE(test::read_file(ws.done_path()).find("state: aborted"), std::string::npos);
}

TEST(AbortRun, AConflictedFileEditedSinceTheStopIsRefusedAndNothingChanges) {
    AbortWorkspace ws;
    ws.create(ws.record);
    write_file(ws.mem_a / "conflict.txt", "my resolution in progress\n");
    const std::string before = test::read_file(ws.open_path());
    auto ran = ws.run(V1LifecycleRequest::Abort);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), model::ErrorCode::DirtyMember);
    EXPECT_TRUE(ran.error().message().starts_with(
        "member 'mem_a' at 'apps/a': conflicted file 'conflict.txt' changed since the merge stopped; "))
        << ran.error().message();
    // The way back keeps the edit before anything ends the merge in progress.
    EXPECT_TRUE(ran.error().message().ends_with(
        "`git --literal-pathspecs add -- 'conflict.txt'` in 'apps/a' stages the files still in conflict as they stand, then `git stash "
        "push --include-untracked` in 'apps/a' keeps every change there in a stash, the staged resolution apart from "
        "the edits on it, and ends the merge in progress there, then `qvt merge --abort` takes the merge back"))
        << ran.error().message();
    EXPECT_EQ(test::read_file(ws.open_path()), before);
    EXPECT_TRUE(fs::exists(ws.mem_a / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(test::read_file(ws.mem_a / "conflict.txt"), "my resolution in progress\n");
    EXPECT_EQ(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_feature);
}

// A run stopped by a crash leaves a journalled row; the next abort finishes it whichever side of
// the Git step the crash fell on.
TEST(AbortRun, APendingRowIsFinishedByTheNextRun) {
    for (const bool git_step_done : {false, true}) {
        AbortWorkspace ws;
        auto open = ws.record;
        open.state = mv1::OperationState::RollingBack;
        open.participants.at("@root").state = PS::Aborted;
        open.pending_rollback = mv1::PendingRollbackActionV1{mv1::PendingRollbackActionV1::Participant{
            "mem_b", mv1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}};
        if (git_step_done) {
            git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base});
        }
        ws.create(open);
        auto ran = ws.run(V1LifecycleRequest::Abort);
        ASSERT_TRUE(ran) << git_step_done << ": " << ran.error().display();
        EXPECT_EQ(ran->record.record.state, mv1::OperationState::Aborted) << git_step_done;
        ws.expect_rolled_back();
    }
}

TEST(AbortRun, AParticipantMovedByHandDuringRollbackSendsTheMergeToRecovery) {
    AbortWorkspace ws;
    auto open = ws.record;
    open.state = mv1::OperationState::RollingBack;
    open.participants.at("@root").state = PS::Aborted;
    open.pending_rollback = mv1::PendingRollbackActionV1{mv1::PendingRollbackActionV1::Participant{
        "mem_b", mv1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}};
    write_file(ws.mem_b / "stray.txt", "mine\n");
    ws.create(open);
    auto ran = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->disposition, (V1Disposition{DispositionKind::Stopped, mv1::OperationState::RecoveryRequired}));
    EXPECT_EQ(ran->record.record.recovery_context->origin_state, mv1::RecoveryOriginStateV1::RollingBack);
    EXPECT_EQ(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_feature);

    // Once the stray file is gone the recovery resumes and the abort finishes.
    fs::remove(ws.mem_b / "stray.txt");
    auto resumed = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->record.record.state, mv1::OperationState::Aborted);
    ws.expect_rolled_back();
}


struct EntryCase {
    const char* name;
    std::function<void(AbortWorkspace&, mv1::MergeOperationRecordV1&)> arrange;
    model::ErrorCode code;
    std::string message;  // empty: the abort goes through
    // The refusal is about the member's live state: after `message` it says what differs and names
    // the commands that put the member back; run as written, the abort then goes through.
    bool way_back = false;
};

// The entry refuses what its rollback could not represent exactly, before anything is written.
TEST(AbortRun, EntryPreflightRefusesWhatTheRollbackCannotRepresent) {
    const EntryCase cases[] = {
        {"baseline drift",
         [](AbortWorkspace&, mv1::MergeOperationRecordV1& open) {
             open.operation_drift = {{mv1::OperationDriftKind::BaselineLockChanged, "lock moved"}};
         },
         model::ErrorCode::MergeDrift, "operation drift prevents coordinated rollback entry"},
        {"root candidate drift does not block",
         [](AbortWorkspace&, mv1::MergeOperationRecordV1& open) {
             open.operation_drift = {{mv1::OperationDriftKind::RootCandidateStateChanged, "candidate moved"}};
         },
         model::ErrorCode::Ok, ""},
        {"member moved by hand",
         [](AbortWorkspace& ws, mv1::MergeOperationRecordV1&) {
             write_file(ws.mem_b / "lib.txt", "moved on\n");
             commit_in(ws.mem_b, "by hand");
         },
         model::ErrorCode::DirtyMember,
         "member 'mem_b' at 'libs/b': work made on top of the merge result would be discarded; `qvt merge --abort "
         "--preserve` keeps it (commits under a backup ref, uncommitted changes in a stash) and takes the merge back"},
        {"member moved off its result",
         [](AbortWorkspace& ws, mv1::MergeOperationRecordV1&) {
             git_in(ws.mem_b, {"checkout", "-q", "-b", "elsewhere"});
         },
         model::ErrorCode::MergeRecoveryRequired,
         "member 'mem_b' at 'libs/b': participant is neither at the exact rollback before nor after state", true},
        {"conflict already aborted by hand",
         [](AbortWorkspace& ws, mv1::MergeOperationRecordV1&) { git_in(ws.mem_a, {"merge", "--abort"}); },
         model::ErrorCode::Ok, ""},
        {"untracked file in the root",
         [](AbortWorkspace& ws, mv1::MergeOperationRecordV1&) { write_file(ws.root / "notes.txt", "mine\n"); },
         model::ErrorCode::MergeRecoveryRequired,
         "workspace root '@root' at '.': no-mutation rollback participant does not exactly match its recorded checkout",
         true},
    };
    for (const EntryCase& c : cases) {
        AbortWorkspace ws;
        auto open = ws.record;
        c.arrange(ws, open);
        ws.create(open);
        const std::string before = test::read_file(ws.open_path());
        auto ran = ws.run(V1LifecycleRequest::Abort);
        if (c.message.empty()) {
            ASSERT_TRUE(ran) << c.name << ": " << ran.error().display();
            EXPECT_EQ(ran->record.record.state, mv1::OperationState::Aborted) << c.name;
            continue;
        }
        ASSERT_FALSE(ran) << c.name;
        EXPECT_EQ(ran.error().code(), c.code) << c.name;
        EXPECT_EQ(test::read_file(ws.open_path()), before) << c.name;
        const std::string& message = ran.error().message();
        if (!c.way_back) {
            EXPECT_EQ(message, c.message) << c.name;
            continue;
        }
        EXPECT_TRUE(message.starts_with(c.message + "; recorded branch 'main' at ")) << c.name << ": " << message;
        EXPECT_EQ(test::run_quoted_git_commands(message, ws.root), "qvt merge --abort") << c.name << ": " << message;
        auto again = ws.run(V1LifecycleRequest::Abort);
        ASSERT_TRUE(again) << c.name << ": " << again.error().display() << " after " << message;
        EXPECT_EQ(again->record.record.state, mv1::OperationState::Aborted) << c.name;
    }
}

TEST(AbortRun, AMovedRolledBackParticipantStopsTheCursorWithNothingWritten) {
    AbortWorkspace ws;
    auto open = ws.record;
    open.state = mv1::OperationState::RollingBack;
    open.participants.at("@root").state = PS::Aborted;
    open.participants.at("mem_b").state = PS::RolledBack;
    git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base});
    write_file(ws.mem_b / "lib.txt", "after the rollback\n");
    commit_in(ws.mem_b, "by hand");
    const std::string user = git_in(ws.mem_b, {"rev-parse", "HEAD"});
    ws.create(open);
    const std::string before = test::read_file(ws.open_path());
    auto ran = ws.run(V1LifecycleRequest::Abort);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(test::read_file(ws.open_path()), before);
    EXPECT_TRUE(fs::exists(ws.mem_a / ".git" / "MERGE_HEAD"));
    // The refusal names the member moved since its rollback and the way back: run as written, the
    // user's commit stays on a branch and the abort goes on.
    const std::string& message = ran.error().message();
    EXPECT_EQ(message, "member 'mem_b' at 'libs/b': live rollback aggregate prefix has drifted; recorded branch 'main' at " +
                           ws.b_base + ", live branch 'main' at " + user + "; `git branch merge-kept-" +
                           user.substr(0, 12) + " " + user + "` in 'libs/b' keeps the commits up to " + user +
                           " on a branch of their own, then `git reset --hard " + ws.b_base +
                           "` in 'libs/b' puts it back at its before commit, then `qvt merge --abort` takes the merge back");
    EXPECT_EQ(test::run_quoted_git_commands(message, ws.root), "qvt merge --abort");
    auto again = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->record.record.state, mv1::OperationState::Aborted);
    EXPECT_NE(git_in(ws.mem_b, {"for-each-ref", "--contains", user}), "");
}

// The user's hand in a member while the abort runs, at the moment the abort is about to change
// another member. The abort reads a member afresh right before it changes it, and its last proof
// reads every rolled-back member again, whatever the same command found there before: either way
// it stops without discarding the work, and goes on once the work is put aside.
class HandDuringAbort final : public git::test_support::ForwardingGitRepository {
public:
    HandDuringAbort(std::shared_ptr<const git::GitRepository> inner, std::string operation, std::function<void()> hand)
        : ForwardingGitRepository(std::move(inner)), operation_(std::move(operation)), hand_(std::move(hand)) {}
    [[nodiscard]] bool worked() const { return !hand_; }

private:
    std::optional<model::ModelError> before_mutation(std::string_view operation, const std::string&) const override {
        if (operation == operation_ && hand_) {
            std::exchange(hand_, nullptr)();
        }
        return std::nullopt;
    }
    std::string operation_;
    mutable std::function<void()> hand_;
};

struct HandCase {
    const char* name;
    const char* before;  // the mutation the user's hand comes just before
    std::function<void(AbortWorkspace&)> hand;
    model::ErrorCode refused;
    const char* message;  // the refusal's message, up to where it names commit ids
    std::function<void(AbortWorkspace&)> check;  // the work is still there
    // The user puts it aside, given mem_a's conflicted file as the merge left it.
    std::function<void(AbortWorkspace&, const std::string&)> undo;
};

TEST(AbortRun, WorkDoneByHandInAMemberDuringTheAbortIsCaughtBeforeItIsLost) {
    const HandCase cases[] = {
        // mem_b is rolled back first (the journal runs backwards), then mem_a's conflict is aborted.
        {"a commit in the already rolled-back member", "abort_merge",
         [](AbortWorkspace& ws) {
             write_file(ws.mem_b / "lib.txt", "after the rollback\n");
             commit_in(ws.mem_b, "by hand");
         },
         model::ErrorCode::RecoveryEvidenceMismatch,
         "member 'mem_b' at 'libs/b': live rollback aggregate prefix has drifted; recorded branch 'main' at ",
         [](AbortWorkspace& ws) {
             EXPECT_EQ(test::read_file(ws.mem_b / "lib.txt"), "after the rollback\n");
             EXPECT_NE(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_base);
         },
         [](AbortWorkspace& ws, const std::string&) { git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base}); }},
        // Nothing tells the edit from a checkout of the abort cut in its middle: the abort refuses,
        // naming the file and what puts the member back, and writes nothing.
        {"an edit in the member the entry found before its step", "set_branch_target_checked",
         [](AbortWorkspace& ws) { write_file(ws.mem_a / "conflict.txt", "my resolution in progress\n"); },
         model::ErrorCode::MergeRecoveryRequired, "member 'mem_a' at 'apps/a': the abort was cut short in its checkout of ",
         [](AbortWorkspace& ws) {
             EXPECT_EQ(test::read_file(ws.mem_a / "conflict.txt"), "my resolution in progress\n");
             EXPECT_TRUE(fs::exists(ws.mem_a / ".git" / "MERGE_HEAD"));
         },
         [](AbortWorkspace& ws, const std::string& conflicted) { write_file(ws.mem_a / "conflict.txt", conflicted); }},
        // The root, rolled back first, keeps its manifest and lock for the rollback's last step.
        {"an edit of the root's manifest after the root was rolled back", "abort_merge",
         [](AbortWorkspace& ws) { write_file(ws.root / "qvt.conf" / "qvt.yml", "edited by hand\n"); },
         model::ErrorCode::MergeRecoveryRequired, "live rollback aggregate prefix has drifted",
         [](AbortWorkspace& ws) { EXPECT_EQ(test::read_file(ws.root / "qvt.conf" / "qvt.yml"), "edited by hand\n"); },
         [](AbortWorkspace& ws, const std::string&) {
             write_file(ws.root / "qvt.conf" / "qvt.yml", *ws.record.baseline.manifest_yaml);
         }},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        AbortWorkspace ws;
        ws.create(ws.record);
        const std::string conflicted = test::read_file(ws.mem_a / "conflict.txt");
        auto hand = std::make_shared<HandDuringAbort>(ws.git, c.before, [&] { c.hand(ws); });
        ReverseRuntime watched{rollback::RollbackServices{.git = hand.get(), .work = hand.get(),
                                                          .execution = hand.get(), .preservation = hand.get(),
                                                          .fs = ws.native.get(), .now_ms = &operation::wall_clock_ms}};
        auto ran = run_loop::run(ws.services, ws.records, ws.root, ws.record.merge_id, V1LifecycleRequest::Abort,
                                 nullptr, watched, ws.events, nullptr);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().code(), c.refused);
        EXPECT_TRUE(ran.error().message().starts_with(c.message)) << ran.error().message();
        auto left = ws.records.load_open(ws.root, ws.record.merge_id);
        ASSERT_TRUE(left) << left.error().display();
        EXPECT_EQ(left->record.state, mv1::OperationState::RollingBack);
        EXPECT_TRUE(hand->worked());
        c.check(ws);

        c.undo(ws, conflicted);
        auto resumed = ws.run(V1LifecycleRequest::Abort);
        ASSERT_TRUE(resumed) << resumed.error().display();
        EXPECT_EQ(resumed->record.record.state, mv1::OperationState::Aborted);
        ws.expect_rolled_back();
    }
}

// A record left in recovery with the conflicting member's abort as its pending step: an earlier
// build stopped there, or the abort stopped for another reason and a kill inside that member's one
// Git abort call left it as below. The abort from recovery finishes a call that got past its
// checkout; one cut inside its checkout (or a change made on top, which looks the same) it
// refuses with nothing written, naming the file the user may want to keep and the commands that
// put the member back, and after those commands the same abort ends. A lock file the kill left is
// the user's to remove, as the answer names it, never the command's. Either way the workspace ends
// as the abort of the stopped merge leaves it.
struct RecoveryInsideAbortCase {
    const char* name;
    std::function<void(AbortWorkspace&)> half;  // what the cut call made of mem_a, made with `git`
    bool refused;  // cut short: refused, naming the reset that puts mem_a back
    bool lock_stays = false;  // the branch's lock file outlives the abort that ends
    const char* edit = nullptr;  // conflict.txt as the user wrote it after the kill
};

TEST(AbortRun, ARecoveryWhoseConflictAbortWasCutInsideItsGitCallEndsExactlyAsTheAbort) {
    AbortWorkspace reference;
    reference.create(reference.record);
    auto plain = reference.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(plain) << plain.error().display();
    const test::WorkspaceSnapshot aborted = test::WorkspaceSnapshot::of(reference.root);

    const auto branch_lock = [](AbortWorkspace& ws) { write_file(ws.mem_a / ".git/refs/heads/main.lock", ""); };
    const auto checked_out = [](AbortWorkspace& ws) { git_in(ws.mem_a, {"read-tree", "-u", "--reset", ws.a_ours}); };
    const char* const edit = "my resolution in progress\n";
    const RecoveryInsideAbortCase cases[] = {
        {"the call not begun", [](AbortWorkspace&) {}, false},
        {"checked out, the merge state left", checked_out, false},
        {"checked out, the merge state and the branch's lock left",
         [&](AbortWorkspace& ws) {
             checked_out(ws);
             branch_lock(ws);
         },
         false},
        {"done but the release of the branch's lock",
         [&](AbortWorkspace& ws) {
             git_in(ws.mem_a, {"reset", "-q", "--hard", ws.a_ours});
             branch_lock(ws);
         },
         false, true},
        {"cut inside the checkout of the conflicted file",
         [&](AbortWorkspace& ws) {
             write_file(ws.mem_a / "conflict.txt", "ou");
             branch_lock(ws);
         },
         true},
        {"the index written, the files not",
         [&](AbortWorkspace& ws) {
             git_in(ws.mem_a, {"read-tree", "--reset", ws.a_ours});
             branch_lock(ws);
         },
         true},
        {"checked out, then the conflicted file edited",
         [&](AbortWorkspace& ws) {
             checked_out(ws);
             write_file(ws.mem_a / "conflict.txt", edit);
         },
         true, false, edit},
    };
    // One case's fatal failure ends that case alone.
    const auto run_case = [&](const RecoveryInsideAbortCase& c) {
        AbortWorkspace ws;
        const fs::path lock = ws.mem_a / ".git/refs/heads/main.lock";
        // The journal runs backwards: the root and mem_b are back, mem_a's abort is the step under way.
        auto open = ws.record;
        open.state = mv1::OperationState::RecoveryRequired;
        open.recovery_context = mv1::RecoveryContextV1{mv1::RecoveryOriginStateV1::RollingBack};
        open.participants.at("@root").state = PS::Aborted;
        open.participants.at("mem_b").state = PS::RolledBack;
        open.pending_rollback = mv1::PendingRollbackActionV1{mv1::PendingRollbackActionV1::Participant{
            "mem_a", mv1::ParticipantRollbackKindV1::AbortConflict, PS::Aborted}};
        git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base});
        c.half(ws);
        ws.create(open);
        const test::WorkspaceSnapshot half_made = test::WorkspaceSnapshot::of(ws.root);
        const std::string record_before = test::read_file(ws.open_path());
        // The abort, run again past a lock file each time its answer names one and the user
        // removes it as the answer says; each such answer leaves mem_a's abort the step under way
        // (the recovery, once its origin is proven, may have gone back to rolling back).
        const auto abort_past_locks = [&]() -> model::Result<V1RunResult> {
            auto ran = ws.run(V1LifecycleRequest::Abort);
            for (int removed = 0; !ran && git::is_held_lock_failure(ran.error().message()) && removed < 2; ++removed) {
                const std::string& message = ran.error().message();
                EXPECT_NE(message.find("run `rm -f -- '" + lock.string() + "'`, then `qvt merge --abort` goes on"),
                          std::string::npos)
                    << message;
                const std::string pending =
                    "pending_rollback:\n  kind: participant\n  member_id: mem_a\n  action: abort_conflict\n";
                EXPECT_NE(test::read_file(ws.open_path()).find(pending), std::string::npos);
                fs::remove(lock);
                ran = ws.run(V1LifecycleRequest::Abort);
            }
            return ran;
        };

        auto ran = abort_past_locks();
        std::string message;
        if (c.refused) {
            ASSERT_FALSE(ran);
            message = ran.error().message();
            EXPECT_EQ(ran.error().code(), model::ErrorCode::MergeRecoveryRequired);
            EXPECT_TRUE(message.starts_with("member 'mem_a' at 'apps/a': the abort was cut short in its checkout of " +
                                            ws.a_ours))
                << message;
            EXPECT_NE(message.find("'conflict.txt'"), std::string::npos) << message;
            // A file the abort may have been writing is named with a warning; the user's edit of the
            // conflicted file is kept in a stash instead.
            EXPECT_EQ(message.find("copy first what you want to keep") != std::string::npos, c.edit == nullptr)
                << message;
            EXPECT_EQ(message.find("keeps the edits of 'conflict.txt'") != std::string::npos, c.edit != nullptr)
                << message;
            EXPECT_EQ(test::read_file(ws.open_path()), record_before);
            EXPECT_EQ(test::WorkspaceSnapshot::of(ws.root), half_made)
                << test::describe_differences(half_made, test::WorkspaceSnapshot::of(ws.root));
            if (c.edit != nullptr) {
                EXPECT_EQ(test::read_file(ws.mem_a / "conflict.txt"), c.edit);
            }
            // The user runs what the refusal names, as written and in its order: the lock's removal
            // first, then what puts the member back, then the abort.
            EXPECT_EQ(message.find("run `rm -f -- ") != std::string::npos, fs::exists(lock)) << message;
            ASSERT_EQ(test::run_quoted_git_commands(message, ws.root), "qvt merge --abort") << message;
            EXPECT_FALSE(fs::exists(lock));
            ran = abort_past_locks();
        }
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(ran->record.record.state, mv1::OperationState::Aborted);
        EXPECT_FALSE(ran->record.record.pending_rollback.has_value());
        EXPECT_EQ(ran->record.record.participants.at("mem_a").state, PS::Aborted);
        EXPECT_EQ(fs::exists(lock), c.lock_stays);
        fs::remove(lock);
        if (c.edit != nullptr) {
            // The pop the refusal names after the abort gives the edit back on the before commit.
            ASSERT_NE(message.find("then `git stash pop` in 'apps/a'"), std::string::npos) << message;
            git_in(ws.mem_a, {"stash", "pop", "-q"});
            EXPECT_EQ(test::read_file(ws.mem_a / "conflict.txt"), c.edit);
            git_in(ws.mem_a, {"checkout", "-q", "--", "conflict.txt"});
        }
        const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(ws.root);
        EXPECT_EQ(now, aborted) << test::describe_differences(aborted, now);
        ws.expect_rolled_back();
    };
    for (const RecoveryInsideAbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// mem_b's fast-forward journalled and in flight when the abort came; `arrange` leaves mem_b
// where a crash would have: before it, after it, between its checkout and its branch move, or
// somewhere no rule explains. Each answer is the one the live state allows; after `fix` (the
// command the answer names, where there is one) the same abort goes back byte for byte.
struct InFlightCase {
    const char* name;
    std::function<void(AbortWorkspace&)> arrange;
    model::ErrorCode refused;                   // Ok: the first abort does not refuse
    std::string message;                        // the refusal's, with "{before}" for mem_b's before commit
    mv1::OperationState first_state;            // where the first abort leaves the record
    std::function<void(AbortWorkspace&)> fix;   // empty: nothing to fix
};

TEST(AbortRun, AParticipantActionInFlightIsReconciledBeforeTheRollback) {
    const auto at_before = [](AbortWorkspace& ws) { git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base}); };
    const InFlightCase cases[] = {
        {"never began", at_before, model::ErrorCode::Ok, "", mv1::OperationState::Aborted, {}},
        {"completed", [](AbortWorkspace&) {}, model::ErrorCode::Ok, "", mv1::OperationState::Aborted, {}},
        {"checkout landed, branch not moved",
         [&](AbortWorkspace& ws) {
             at_before(ws);
             git_in(ws.mem_b, {"read-tree", "-m", "-u", "HEAD", ws.b_feature});
         },
         model::ErrorCode::MergeRecoveryRequired,
         "member 'mem_b' at 'libs/b': the merge action of member 'mem_b' was cut short: its checkout landed but "
         "branch 'main' was not moved; run `git reset --hard {before}` in 'libs/b', then `qvt merge --abort` takes the "
         "merge back",
         mv1::OperationState::Executing,
         [](AbortWorkspace& ws) { git_in(ws.mem_b, {"reset", "-q", "--hard", ws.b_base}); }},
        {"a stray file no rule explains",
         [&](AbortWorkspace& ws) {
             at_before(ws);
             write_file(ws.mem_b / "stray.txt", "mine\n");
         },
         model::ErrorCode::Ok, "", mv1::OperationState::RecoveryRequired,
         [](AbortWorkspace& ws) { fs::remove(ws.mem_b / "stray.txt"); }},
    };
    for (const InFlightCase& c : cases) {
        AbortWorkspace ws;
        auto open = ws.record;
        open.state = mv1::OperationState::Executing;
        auto& b = open.participants.at("mem_b");
        b.state = PS::Planned;
        b.resulting_commit.reset();
        b.pending_action = test::fast_forward_action(b);
        // The recovery's check reads every row's objects: the root's source is its own head.
        open.participants.at("@root").source_commit = ws.root_head;
        c.arrange(ws);
        ws.create(open);
        const std::string record_before = test::read_file(ws.open_path());

        auto ran = ws.run(V1LifecycleRequest::Abort);
        if (c.refused != model::ErrorCode::Ok) {
            ASSERT_FALSE(ran) << c.name;
            EXPECT_EQ(ran.error().code(), c.refused) << c.name;
            std::string expected = c.message;
            expected.replace(expected.find("{before}"), 8, ws.b_base);
            EXPECT_EQ(ran.error().message(), expected) << c.name;
            EXPECT_EQ(test::read_file(ws.open_path()), record_before) << c.name;
        } else {
            ASSERT_TRUE(ran) << c.name << ": " << ran.error().display();
            EXPECT_EQ(ran->record.record.state, c.first_state) << c.name;
        }
        if (c.first_state == mv1::OperationState::RecoveryRequired) {
            EXPECT_EQ(ran->record.record.recovery_context->origin_state, mv1::RecoveryOriginStateV1::Executing)
                << c.name;
            EXPECT_TRUE(ran->record.record.participants.at("mem_b").pending_action.has_value()) << c.name;
            // Another abort before the fix stays where it is.
            auto again = ws.run(V1LifecycleRequest::Abort);
            ASSERT_FALSE(again) << c.name;
            EXPECT_EQ(again.error().code(), model::ErrorCode::RecoveryEvidenceMismatch) << c.name;
        }
        if (c.fix) {
            c.fix(ws);
            auto fixed = ws.run(V1LifecycleRequest::Abort);
            ASSERT_TRUE(fixed) << c.name << ": " << fixed.error().display();
            EXPECT_EQ(fixed->record.record.state, mv1::OperationState::Aborted) << c.name;
        }
        auto status = ws.run(V1LifecycleRequest::Status);
        ASSERT_TRUE(status) << c.name << ": " << status.error().display();
        const auto& rows = status->record.record.participants;
        EXPECT_EQ(rows.at("mem_a").state, PS::Aborted) << c.name;
        EXPECT_FALSE(rows.at("mem_b").pending_action.has_value()) << c.name;
        ws.expect_rolled_back();
    }
}

// A preserving abort reads the record before it reads a repository: a member action it is to
// settle must be journalled, and a preservation that went to recovery must still hold the step it
// was cut in. Either refusal writes nothing.
TEST(AbortRun, APreserveRefusesARecordWithoutTheStepItIsToSettle) {
    AbortWorkspace ws;
    using Kind = authority::ObservationKind::Kind;
    mv1::MergeOperationRecordV1 recovering = ws.record;
    recovering.state = mv1::OperationState::RecoveryRequired;
    recovering.recovery_context = mv1::RecoveryContextV1{mv1::RecoveryOriginStateV1::Preserving};
    struct Case {
        mv1::MergeOperationRecordV1 record;
        authority::ObservationKind kind;
        model::ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {ws.record, authority::ObservationKind{Kind::ParticipantAction, "mem_b"}, model::ErrorCode::MergeRecoveryRequired,
         "member 'mem_b' at 'libs/b': abort participant has no retained forward owner"},
        {recovering, authority::ObservationKind{Kind::Recovery, {}}, model::ErrorCode::PreservationEvidenceMismatch,
         "preserving recovery has no retained preservation journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const authority::StoredV1Record snapshot = test::snapshot_of(c.record, ws.root);
        auto request = authority::BoundObservationRequest::issue(snapshot, V1LifecycleRequest::Preserve, c.kind);
        ASSERT_TRUE(request) << request.error().display();
        const auto observed = ws.runtime.observe(snapshot, *request);
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error().code(), c.code);
        EXPECT_EQ(observed.error().message(), c.message);
    }
}

// The reverse executor is the last step before a rollback mutation: it refuses, on its own, an
// action outside its lease, a forward or archive action, a record not rolling back and a row the
// journal does not hold, even where the shared action step's binding already keeps them out.
TEST(ReverseExecutor, ActsOnlyOnThePersistedRowUnderItsLease) {
    AbortWorkspace ws;
    auto open = ws.record;
    open.state = mv1::OperationState::RollingBack;
    open.participants.at("@root").state = PS::Aborted;
    const mv1::PendingRollbackActionV1 row{mv1::PendingRollbackActionV1::Participant{
        "mem_b", mv1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}};
    open.pending_rollback = row;
    ws.create(open);
    auto loaded = ws.records.load_open(ws.root, open.merge_id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto lease = store::V1MutationLease::acquire_in(ws.services, ws.root);
    ASSERT_TRUE(lease) << lease.error().display();
    using Kind = authority::PhysicalActionKind;

    Kind no_row;
    no_row.kind = Kind::Kind::Rollback;
    const mv1::PendingRollbackActionV1 other_terminal{mv1::PendingRollbackActionV1::Participant{
        "mem_b", mv1::ParticipantRollbackKindV1::ResetIntegrated, PS::Aborted}};
    struct Case {
        const char* name;
        std::function<void(authority::StoredV1Record&)> change;
        Kind action;
        std::string message;
    };
    const std::string forward = "reverse runtime received a forward or archive physical action";
    const Case cases[] = {
        {"record outside the lease", [&](auto& s) { s.canonical_root = ws.tmp.path() / "elsewhere"; }, Kind::of_rollback(row),
         "reverse action is outside the retained mutation lease"},
        {"participant merge", [](auto&) {},
         Kind::participant("mem_b", test::fast_forward_action(open.participants.at("mem_b"))), forward},
        {"publication write", [](auto&) {}, Kind::of_publication(authority::PublicationPhysicalAction::WriteLock),
         forward},
        {"archive", [](auto&) {}, Kind::archive(), forward},
        {"record not rolling back", [](auto& s) { s.record.state = mv1::OperationState::Halted; }, Kind::of_rollback(row),
         "rollback execution is outside its checked lease or durable state"},
        {"rollback kind without its row", [](auto&) {}, no_row, "rollback executor received another action kind"},
        {"row the journal does not hold", [](auto&) {}, Kind::of_rollback(other_terminal),
         "rollback executor action does not match the persisted journal"},
        {"no journalled row", [](auto& s) { s.record.pending_rollback.reset(); }, Kind::of_rollback(row),
         "rollback executor action does not match the persisted journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        authority::StoredV1Record snapshot = *loaded;
        c.change(snapshot);
        const authority::ExecutionDiagnostic answer = ws.runtime.execute(*lease, snapshot, c.action);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.code, model::ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_feature);
    }
    // The row the journal holds, under the lease that covers the record, is carried out.
    const authority::ExecutionDiagnostic done = ws.runtime.execute(*lease, *loaded, Kind::of_rollback(row));
    EXPECT_TRUE(done.success) << done.message;
    EXPECT_EQ(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_base);
}

// A filesystem that tells the rollback this user (uid 1000, owning nothing here) may not write in
// the chosen directories, whatever the process may; everything else is the native service's.
class KeptOut final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<KeptOut> make(std::set<fs::path> denied) {
        return std::shared_ptr<KeptOut>(new KeptOut(std::move(denied)));
    }
    R<filesystem::FsWriteAccess> access_writable(const Path& path) const override {
        auto access = ForwardingFileSystem::access_writable(path);
        if (access && denied_.contains(path.lexically_normal())) {
            access->writable = false;
            access->user = 1000;
        }
        return access;
    }

private:
    explicit KeptOut(std::set<fs::path> denied) : ForwardingFileSystem(nullptr), denied_(std::move(denied)) {}
    std::set<fs::path> denied_;
};

model::Result<V1RunResult> abort_over(AbortWorkspace& ws, const filesystem::FileSystem& rollback_fs) {
    ReverseRuntime runtime{rollback::RollbackServices{.git = ws.git.get(), .work = ws.git.get(), .execution = ws.git.get(),
                                                      .preservation = ws.git.get(), .fs = &rollback_fs,
                                                      .now_ms = &operation::wall_clock_ms}};
    return run_loop::run(ws.services, ws.records, ws.root, ws.record.merge_id, V1LifecycleRequest::Abort, nullptr,
                         runtime, ws.events, nullptr);
}

// Nothing of the stopped merge moved: the conflict still stands, the fast-forward still holds.
void expect_nothing_moved(const AbortWorkspace& ws, const std::string& record_before) {
    EXPECT_EQ(test::read_file(ws.open_path()), record_before);
    EXPECT_TRUE(fs::exists(ws.mem_a / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(git_in(ws.mem_a, {"rev-parse", "HEAD"}), ws.a_ours);
    EXPECT_EQ(git_in(ws.mem_b, {"rev-parse", "HEAD"}), ws.b_feature);
    EXPECT_TRUE(fs::exists(ws.mem_b / "added.txt"));
}

std::string mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// Every directory a participant's rollback writes in is asked before any participant moves; one
// this user may not write in refuses the abort naming the member, the directory from its checkout,
// its mode and owner and what to change, and an abort allowed there ends the merge. A file the
// rollback only rewrites is rewritten in place, so its directory matters only when the file itself
// may not be written.
TEST(AbortRun, ADirectoryTheRollbackMayNotWriteInIsRefusedBeforeAnyParticipantMoves) {
    struct Case {
        const char* name;
        const char* member;  // the member's id and path
        const char* member_path;
        std::vector<fs::path> (*denied)(const AbortWorkspace&);  // the directory named first
        const char* shown;  // nothing: the abort goes through
    };
    const Case cases[] = {
        {"the checkout of a fast-forward (its new file removed)", "mem_b", "libs/b",
         [](const AbortWorkspace& ws) { return std::vector<fs::path>{ws.mem_b}; }, "."},
        {"the Git directory of the conflicted member", "mem_a", "apps/a",
         [](const AbortWorkspace& ws) { return std::vector<fs::path>{ws.mem_a / ".git"}; }, ".git"},
        {"the directory of the branch's ref", "mem_b", "libs/b",
         [](const AbortWorkspace& ws) { return std::vector<fs::path>{ws.mem_b / ".git" / "refs" / "heads"}; },
         ".git/refs/heads"},
        {"the checkout of the conflicted member, its conflicted file read-only too", "mem_a", "apps/a",
         [](const AbortWorkspace& ws) { return std::vector<fs::path>{ws.mem_a, ws.mem_a / "conflict.txt"}; }, "."},
        {"the checkout of the conflicted member, its conflicted file writable", "mem_a", "apps/a",
         [](const AbortWorkspace& ws) { return std::vector<fs::path>{ws.mem_a}; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AbortWorkspace ws;
        ws.create(ws.record);
        const std::string before = test::read_file(ws.open_path());
        const std::vector<fs::path> denied = c.denied(ws);
        std::set<fs::path> kept;
        for (const fs::path& path : denied) kept.insert(path.lexically_normal());
        const auto kept_out = KeptOut::make(std::move(kept));
        auto ran = abort_over(ws, *kept_out);
        if (c.shown == nullptr) {
            ASSERT_TRUE(ran) << ran.error().display();
            EXPECT_EQ(ran->record.record.state, mv1::OperationState::Aborted);
            ws.expect_rolled_back();
            continue;
        }
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().code(), model::ErrorCode::PermissionDenied);
        EXPECT_EQ(ran.error().message(),
                  std::string("member '") + c.member + "' at '" + c.member_path +
                      "': permission denied: the rollback must write in the directory '" + c.shown + "' (mode " +
                      mode_of(denied.front()) + ", owner uid 0, group gid 0), and this user (uid 1000) may not; change "
                      "its owner to this user (`chown 1000 '" + c.shown + "'` in '" + c.member_path + "', as root) or "
                      "its mode (`chmod a+wx '" + c.shown + "'` in '" + c.member_path +
                      "', as its owner) so that this user may write there, then run the same command again; nothing "
                      "was changed");
        expect_nothing_moved(ws, before);

        auto allowed = ws.run(V1LifecycleRequest::Abort);
        ASSERT_TRUE(allowed) << allowed.error().display();
        EXPECT_EQ(allowed->record.record.state, mv1::OperationState::Aborted);
        ws.expect_rolled_back();
    }
}

// A member whose merge result renames a file in letter case alone (as a resolution the user made
// may) where its work tree folds case: the rollback's reset would take the old and the new name for
// one file and half-move it. The abort refuses before any participant moves, naming the member,
// both names and git's own reset; that reset run as written, the abort takes the merge back, and
// the member ends as git's reset left it.
TEST(AbortRun, AResetBackOverACaseOnlyRenameWhereTheWorkTreeFoldsCaseIsRefusedBeforeAnythingMoves) {
    AbortWorkspace ws;
    git_in(ws.mem_b, {"mv", "lib.txt", "LIB.txt"});
    ws.b_feature = commit_in(ws.mem_b, "rename in case alone");
    auto& b = ws.record.participants.at("mem_b");
    b.source_commit = ws.b_feature;
    b.resulting_commit = ws.b_feature;
    git_in(ws.mem_b, {"config", "core.ignorecase", "true"});
    ws.create(ws.record);
    const std::string before = test::read_file(ws.open_path());

    auto ran = ws.run(V1LifecycleRequest::Abort);
    ASSERT_FALSE(ran) << "the abort ran over the rename";
    const std::string message = ran.error().message();
    EXPECT_EQ(ran.error().code(), model::ErrorCode::UnsupportedOperation) << message;
    EXPECT_EQ(ran.error().member_id(), "mem_b");
    EXPECT_TRUE(message.starts_with("member 'mem_b' at 'libs/b': the checkout renames 'LIB.txt' to 'lib.txt', a "
                                    "change of letter case alone, and this work tree's file system folds case"))
        << message;
    const std::vector<std::pair<std::string, fs::path>> ways = test::quoted_commands(message, ws.root);
    ASSERT_EQ(ways.size(), 2u) << message;
    EXPECT_EQ(ways[0], std::pair("git reset --hard " + ws.b_base, ws.root / "libs/b")) << message;
    expect_nothing_moved(ws, before);
    EXPECT_EQ(git_in(ws.mem_b, {"ls-files"}), "LIB.txt\nadded.txt");

    EXPECT_EQ(test::run_quoted_git_commands(message, ws.root), "qvt merge --abort");
    EXPECT_EQ(git_in(ws.mem_b, {"ls-files"}), "lib.txt");
    EXPECT_EQ(AbortWorkspace::status(ws.mem_b), "");
    auto again = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->record.record.state, mv1::OperationState::Aborted);
    ws.expect_rolled_back();
    EXPECT_EQ(git_in(ws.mem_b, {"ls-files"}), "lib.txt");
}

// The access query is a read of the filesystem service like any other: its failure stops the
// abort at its entry, nothing moved, and the next abort goes through.
TEST(AbortRun, AFailedAccessQueryStopsTheAbortBeforeAnythingMoves) {
    AbortWorkspace ws;
    ws.create(ws.record);
    const std::string before = test::read_file(ws.open_path());
    const auto faulty = test::FaultFileSystem::create();
    faulty->fail("access_writable", filesystem::IoError::from_os(EIO), /*after=*/2);
    auto ran = abort_over(ws, *faulty);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), model::ErrorCode::IoError);
    EXPECT_EQ(faulty->faults_injected(), 1U);
    expect_nothing_moved(ws, before);

    auto again = ws.run(V1LifecycleRequest::Abort);
    ASSERT_TRUE(again) << again.error().display();
    ws.expect_rolled_back();
}

}  // namespace
}  // namespace qvt::merge::lifecycle
