// A refusal that tells the user what to run must be right when followed to the letter. Each case
// builds, with `git`, a state a process stopped inside one Git call (or the user's own work)
// leaves, Git's lock files included, and takes the refusal the next abort gives; every command it quotes is then run as
// written (in the checkout the refusal names, in a shell), and the command it names last goes
// through: the workspace ends exactly as before the start. A lock file is never the engine's to
// remove: the refusal names it, with the command that removes it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "merge_sweep_support.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

struct InstructionCase {
    std::string name;
    // Lock files the stopped Git call left, relative to the checkout's Git directory.
    std::vector<std::string> locks;
};

void PrintTo(const InstructionCase& c, std::ostream* out) { *out << c.name; }

using qvt::test::quoted_commands;

class MergeRefusalInstruction : public ::testing::TestWithParam<InstructionCase> {};

// A fast-forward whose checkout landed while its branch stayed where it was: the forward lane
// finishes that step, and an abort cannot take it back until the checkout is put back.
TEST_P(MergeRefusalInstruction, TheCutShortStepIsUndoneByTheCommandsTheAbortNames) {
    const InstructionCase& c = GetParam();
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const WorkspaceSnapshot& before = ground.before;
    const fs::path repo = root / "libs/ff";
    ASSERT_NO_FATAL_FAILURE(stop_before([&] { workspace.restore(); }, root, MergeOp::Start,
                                        "execute_prepared_merge_upstream_checked", repo));
    MergeWorkspace::git(repo, {"read-tree", "-u", "--reset", "feature"});
    for (const std::string& lock : c.locks) write_file(repo / ".git" / lock, "");
    const WorkspaceSnapshot half_made = WorkspaceSnapshot::of(root);

    auto refused = merge_fresh(root, MergeOp::Abort);
    ASSERT_FALSE(refused) << "the abort took back a step cut short";
    const std::string& message = refused.error().message();
    EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired) << message;
    EXPECT_NE(message.find("was cut short"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(", then `qvt merge --abort` takes the merge back")) << message;
    for (const std::string& lock : c.locks) {
        EXPECT_NE(message.find("'" + (repo / ".git" / lock).string() + "'"), std::string::npos) << lock << ": " << message;
    }
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, half_made) << describe_differences(half_made, now);
    for (const std::string& lock : c.locks) ASSERT_TRUE(fs::exists(repo / ".git" / lock)) << "the abort removed " << lock;

    // The Git commands in a shell, then the merge command the answer names last through the engine.
    auto commands = quoted_commands(message, root);
    ASSERT_EQ(commands.size(), c.locks.empty() ? 2u : 3u) << message;
    const auto last = named_merge_command(commands.back().first);
    ASSERT_EQ(last, std::pair(MergeOp::Abort, false)) << "the answer does not end on `qvt merge --abort`: " << message;
    commands.pop_back();
    for (const auto& [command, directory] : commands) {
        ASSERT_FALSE(named_merge_command(command)) << "`" << command << "` before the Git commands are done: " << message;
        EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0)
            << "`" << command << "` in " << directory << " failed, from: " << message;
    }
    auto aborted = merge_fresh(root, last->first);
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_FALSE(aborted->envelope.meta.message) << *aborted->envelope.meta.message;
    const WorkspaceSnapshot end = WorkspaceSnapshot::of(root);
    EXPECT_EQ(end, before) << describe_differences(before, end);
    EXPECT_TRUE(open_record_names(root).empty());
    expect_archived_aborted(root);
}

std::vector<InstructionCase> instruction_cases() {
    return {
        {"NoLockLeft", {}},
        {"BranchLockLeft", {"refs/heads/main.lock"}},
        {"IndexLockLeft", {"index.lock"}},
        {"BranchAndIndexLocksLeft", {"index.lock", "refs/heads/main.lock"}},
    };
}

// A member whose action stopped neither where it starts nor where it ends, with what a stopped Git
// process or the user's own work left there: nothing tells the abort whose the state is, so it
// sends the merge to recovery, and every answer from then on names the commands that put the
// member back where its action starts, the first too, and last the abort that goes on from there.
// Run as written, they let that abort give back exactly the before state; what the user had made
// is kept where the commands said (their commits on a branch, their other files in a stash).
struct AmbiguousCase {
    std::string name;
    // Made with `git` in the member, whose action has not begun.
    std::function<void(const fs::path& repo)> make;
    std::vector<std::string> locks;
    bool user_commit = false;
    bool user_file = false;
};

void PrintTo(const AmbiguousCase& c, std::ostream* out) { *out << c.name; }

class MergeAmbiguousActionInstruction : public ::testing::TestWithParam<AmbiguousCase> {};

TEST_P(MergeAmbiguousActionInstruction, TheCommandsTheRefusalNamesLetTheAbortGiveBackTheBeforeState) {
    const AmbiguousCase& c = GetParam();
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const WorkspaceSnapshot& before = ground.before;
    const fs::path repo = root / "libs/ff";
    ASSERT_NO_FATAL_FAILURE(stop_before([&] { workspace.restore(); }, root, MergeOp::Start,
                                        "execute_prepared_merge_upstream_checked", repo));
    c.make(repo);
    const std::string user_commit = c.user_commit ? MergeWorkspace::git(repo, {"rev-parse", "HEAD"}) : "";
    for (const std::string& lock : c.locks) write_file(repo / ".git" / lock, "");
    const WorkspaceSnapshot made = WorkspaceSnapshot::of(root);

    // The abort that meets the state first takes the merge to recovery and says why, with the commands that put the
    // member back; from there an abort refuses, naming the same commands. Neither changes a repository.
    auto entered = merge_fresh(root, MergeOp::Abort);
    ASSERT_TRUE(entered) << entered.error().display();
    EXPECT_EQ(entered->state, protocol::MergeOperationState::RecoveryRequired);
    ASSERT_EQ(entered->envelope.errors.size(), 1u);
    const std::string message = entered->envelope.errors.front().message;
    EXPECT_NE(message.find("neither exactly before nor exactly after the merge action of member"), std::string::npos)
        << message;
    EXPECT_NE(message.find("does not exactly match a pending-action recovery point"), std::string::npos) << message;
    for (const std::string& lock : c.locks) {
        EXPECT_NE(message.find("'" + (repo / ".git" / lock).string() + "'"), std::string::npos) << lock << ": " << message;
    }
    const auto refused = merge_fresh(root, MergeOp::Abort);
    ASSERT_FALSE(refused) << "the abort went on from an ambiguous action";
    EXPECT_NE(refused.error().message().find("does not exactly match a pending-action recovery point"),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(quoted_commands(refused.error().message(), root), quoted_commands(message, root))
        << refused.error().message();
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, made) << describe_differences(made, now);

    // The commands of the first answer, run as written, end the merge: the Git commands in a shell, then the merge
    // command it names last through the engine, which is the abort.
    auto commands = quoted_commands(message, root);
    ASSERT_FALSE(commands.empty()) << message;
    const auto last = named_merge_command(commands.back().first);
    ASSERT_EQ(last, std::pair(MergeOp::Abort, false)) << "the answer does not end on `qvt merge --abort`: " << message;
    commands.pop_back();
    for (const auto& [command, directory] : commands) {
        ASSERT_FALSE(named_merge_command(command)) << "`" << command << "` before the Git commands are done: " << message;
        EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + command, directory.string()}), 0)
            << "`" << command << "` in " << directory << " failed, from: " << message;
    }
    auto aborted = merge_fresh(root, last->first);
    ASSERT_TRUE(aborted) << aborted.error().display();
    expect_archived_aborted(root);
    EXPECT_TRUE(open_record_names(root).empty());

    WorkspaceSnapshot end = WorkspaceSnapshot::of(root);
    RepositoryState& member = end.repositories.at("libs/ff");
    if (c.user_commit) {
        const std::string kept = "refs/heads/merge-kept-" + user_commit.substr(0, 12);
        ASSERT_TRUE(member.refs.contains(kept)) << message;
        EXPECT_EQ(member.refs.at(kept), user_commit);
        member.refs.erase(kept);
    }
    if (c.user_file) {
        ASSERT_EQ(member.stash.size(), 1u) << message;
        EXPECT_EQ(MergeWorkspace::git(repo, {"show", "stash@{0}^3:notes.txt"}), "mine");
        member.stash.clear();
        member.refs.erase("refs/stash");
    }
    EXPECT_EQ(end, before) << describe_differences(before, end);
}

// What the member's fast-forward writes first: the source commit's new file.
void half_written(const fs::path& repo) { write_file(repo / "new.txt", "new\n"); }

void user_file(const fs::path& repo) { write_file(repo / "notes.txt", "mine\n"); }

void user_commit(const fs::path& repo) {
    write_file(repo / "mine.txt", "the user's work\n");
    MergeWorkspace::git(repo, {"add", "mine.txt"});
    MergeWorkspace::git(repo, {"commit", "-q", "-m", "user work"});
}

std::vector<AmbiguousCase> ambiguous_cases() {
    return {
        {"HalfWrittenCheckout", half_written, {}, false, false},
        {"HalfWrittenCheckoutWithIndexLock", half_written, {"index.lock"}, false, false},
        {"UserFileBesideTheHalfWrittenCheckout", [](const fs::path& repo) { half_written(repo); user_file(repo); },
         {"refs/heads/main.lock"}, false, true},
        {"UserCommitOnTheBranch", user_commit, {}, true, false},
        {"UserCommitAndHalfWrittenCheckoutWithLocks",
         [](const fs::path& repo) { user_commit(repo); half_written(repo); user_file(repo); },
         {"index.lock", "refs/heads/main.lock"}, true, true},
    };
}

std::string ambiguous_case_name(const ::testing::TestParamInfo<AmbiguousCase>& case_info) {
    return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeAmbiguousActionInstruction, ::testing::ValuesIn(ambiguous_cases()),
                         ambiguous_case_name);

// An abort that goes through while a lock file lies in a member it worked on says so, naming the
// file and the command that removes it; run as written, that command leaves the member where the
// user's next commit works.
TEST(MergeLockLeftAfterRecovery, TheAnswerNamesTheFileAndTheCommandThatRemovesIt) {
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const fs::path repo = root / "libs/ff";
    // The member's action never began: the abort abandons it and writes nothing there.
    ASSERT_NO_FATAL_FAILURE(stop_before([&] { workspace.restore(); }, root, MergeOp::Start,
                                        "execute_prepared_merge_upstream_checked", repo));
    const fs::path lock = repo / ".git/refs/heads/main.lock";
    write_file(lock, "");

    auto aborted = merge_fresh(root, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display();
    expect_archived_aborted(root);
    ASSERT_TRUE(fs::exists(lock)) << "the abort removed a lock file it cannot tell from a live one";
    ASSERT_TRUE(aborted->envelope.meta.message) << "the answer does not say a lock file was left";
    const std::string& message = *aborted->envelope.meta.message;
    EXPECT_NE(message.find("'" + lock.string() + "' in 'libs/ff'"), std::string::npos) << message;
    const auto commands = quoted_commands(message, root);
    ASSERT_EQ(commands.size(), 1u) << message;
    EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + commands.front().first, commands.front().second.string()}), 0);
    EXPECT_FALSE(fs::exists(lock));
    write_file(repo / "next.txt", "the user's next commit\n");
    MergeWorkspace::git(repo, {"add", "next.txt"});
    MergeWorkspace::git(repo, {"commit", "-q", "-m", "next"});
}

std::string instruction_case_name(const ::testing::TestParamInfo<InstructionCase>& case_info) {
    return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeRefusalInstruction, ::testing::ValuesIn(instruction_cases()),
                         instruction_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
