// A rollback whose write of a member's index the disk refuses once its checkout already wrote the
// work tree (a full disk: libgit2 writes every file of the checkout, then the index, then moves the
// branch). The abort that met the full disk, and every command after it, takes that member as its
// own half-done step, never as the user's work: the next abort, abort with preserve, the way status
// names and the way a continue names each finish the rollback, the workspace exactly as before the
// start.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "merge_sweep_support.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

// A Git backend whose call `operation` on the repository `member` writes the work tree of the
// checkout it makes and is then refused writing the index, as a full disk refuses it; every other
// call, and that one once `armed` is false, is the real backend's.
class IndexWriteRefused final : public git::test_support::ForwardingGitRepository {
public:
    IndexWriteRefused(std::string operation, fs::path member)
        : ForwardingGitRepository(std::make_shared<git::Git2Repository>(git::Git2Repository::create())),
          operation_(std::move(operation)),
          member_(std::move(member)) {}

    [[nodiscard]] bool refused() const { return refused_; }

    [[nodiscard]] git::Result<git::GitBranchTargetUpdate> set_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& from_commit,
        const std::string& to_commit, std::int64_t signed_at_ms) const override {
        if (operation_ == "set_branch_target_checked" && refuse_here(path)) {
            return std::unexpected(files_written_index_refused(path, to_commit));
        }
        return ForwardingGitRepository::set_branch_target_checked(path, branch, from_commit, to_commit, signed_at_ms);
    }
    [[nodiscard]] git::Result<void> abort_merge(const std::string& path, const git::GitMergeRecoveryInputs& inputs,
                                                const git::GitMergeConflictSnapshot& snapshot) const override {
        if (operation_ == "abort_merge" && refuse_here(path)) {
            return std::unexpected(files_written_index_refused(path, inputs.expected_head));
        }
        return ForwardingGitRepository::abort_merge(path, inputs, snapshot);
    }

private:
    bool refuse_here(const std::string& path) const {
        if (refused_ || fs::path(path) != member_) return false;
        refused_ = true;
        return true;
    }
    // The checkout's files written as libgit2 writes them, then the index left as it was: the
    // index file is put back byte for byte once git wrote the commit's tree to both.
    static model::ModelError files_written_index_refused(const std::string& path, const std::string& commit) {
        const fs::path index = fs::path(path) / ".git/index";
        const std::string held = read_file(index);
        MergeWorkspace::git(path, {"read-tree", "-u", "--reset", commit});
        write_file(index, held);
        return model::ModelError(model::ErrorCode::GitCommandFailed,
                                 "could not write to '" + index.string() +
                                     ".lock': No space left on device; every file not yet written whole keeps its "
                                     "old bytes");
    }

    std::string operation_;
    fs::path member_;
    mutable bool refused_ = false;
};

protocol::MergeRequest request_of(const fs::path& root, MergeOp op, bool preserve) {
    protocol::MergeRequest request = sweep_request(root, op);
    if (preserve) request.preserve = true;
    return request;
}

model::Result<protocol::MergeResponse> merge_through(std::shared_ptr<git::GitRepository> git, const fs::path& root,
                                                     MergeOp op, bool preserve) {
    git::OperationServices services = services_over(filesystem::NativeFileSystem::create(), std::move(git));
    services.now_ms = &sweep_clock_ms;
    return commands::merge::handle_merge_with_events(services, root, request_of(root, op, preserve),
                                                     sweep_operation_id);
}

model::Result<protocol::MergeResponse> merge_again(const fs::path& root, MergeOp op, bool preserve) {
    return merge_through(std::make_shared<git::Git2Repository>(git::Git2Repository::create()), root, op, preserve);
}

// Every text an answer carries: its message, its errors and each participant's drift and error.
std::string texts_of(const model::Result<protocol::MergeResponse>& answer) {
    if (!answer) return answer.error().display();
    std::string all = answer->envelope.meta.message.value_or("");
    for (const protocol::QvtError& error : answer->envelope.errors) all += "\n" + error.message;
    for (const protocol::MergeRepoSummary& row : answer->participants) {
        for (const protocol::MergeParticipantDrift& drift : row.drift) all += "\n" + drift.message;
        if (row.error) all += "\n" + row.error->message;
    }
    return all;
}

// The ways out the test follows after the refused write, each from a fresh process.
enum class Next { Abort, Preserve, StatusWay, ContinueWay };

struct RefusedWriteCase {
    std::string name;
    std::string operation;  // the Git call whose index write is refused
    std::string member;
    bool preserve;  // the command that met the full disk is an abort with preserve
    Next next;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* out) { *out << c.name; }

std::vector<RefusedWriteCase> refused_write_cases() {
    std::vector<RefusedWriteCase> cases;
    const struct {
        std::string name;
        std::string operation;
        std::string member;
        bool preserve;
    } steps[] = {
        {"Reset", "set_branch_target_checked", "libs/ff", false},
        {"AbortMerge", "abort_merge", "libs/tm", false},
        {"PreserveReset", "set_branch_target_checked", "libs/ff", true},
    };
    const struct {
        std::string name;
        Next next;
    } nexts[] = {{"ThenAbort", Next::Abort},
                 {"ThenPreserve", Next::Preserve},
                 {"ThenStatusWay", Next::StatusWay},
                 {"ThenContinueWay", Next::ContinueWay}};
    for (const auto& step : steps) {
        for (const auto& next : nexts) {
            cases.push_back({step.name + next.name, step.operation, step.member, step.preserve, next.next});
        }
    }
    return cases;
}

class MergeRollbackIndexWriteRefused : public ::testing::TestWithParam<RefusedWriteCase> {};

TEST_P(MergeRollbackIndexWriteRefused, TheRollbackIsTakenAsItsOwnAndGoesOn) {
    const RefusedWriteCase& c = GetParam();
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceSnapshot& before = ground.before;
    start_to_conflict(root);

    auto full_disk = std::make_shared<IndexWriteRefused>(c.operation, root / c.member);
    auto first = merge_through(full_disk, root, MergeOp::Abort, c.preserve);
    ASSERT_TRUE(full_disk->refused()) << "the rollback never reached " << c.operation << " on " << c.member;
    // The answer is about the full disk; nothing it says presents the rollback's own checkout as
    // the user's work.
    const std::string answered = texts_of(first);
    EXPECT_EQ(answered.find("work made on top"), std::string::npos) << answered;
    EXPECT_NE(answered.find("No space left on device"), std::string::npos) << answered;

    // The disk has room again; the next command comes from a fresh process.
    std::optional<std::pair<MergeOp, bool>> command;
    std::string told;
    switch (c.next) {
        case Next::Abort: command = std::pair{MergeOp::Abort, false}; break;
        case Next::Preserve: command = std::pair{MergeOp::Abort, true}; break;
        case Next::StatusWay:
        case Next::ContinueWay: {
            auto asked = merge_again(root, c.next == Next::StatusWay ? MergeOp::Status : MergeOp::Continue, false);
            if (c.next == Next::StatusWay) {
                ASSERT_TRUE(asked) << asked.error().display();
            } else {
                ASSERT_FALSE(asked) << "a continue went on with a rollback under way";
            }
            told = texts_of(asked);
            EXPECT_EQ(told.find("work made on top"), std::string::npos) << told;
            if (!asked) {
                EXPECT_NE(told.find(c.member), std::string::npos) << told;
            }
            command = named_merge_command(run_quoted_git_commands(told, root));
            ASSERT_TRUE(command) << "no way named: " << told;
            break;
        }
    }
    auto next = merge_again(root, command->first, command->second);
    ASSERT_TRUE(next) << next.error().display() << (told.empty() ? "" : "\nfollowing: " + told);
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, before) << describe_differences(before, now);
    EXPECT_TRUE(open_record_names(root).empty());
}

// The same refused index write, then the user edits a file of the member before the next abort:
// the member is no longer exactly the rollback's half-done step, so the abort refuses, naming the
// member and a way that, run as written, keeps the edit and lets the abort take the merge back.
TEST(MergeRollbackIndexWriteRefusedThenEdited, TheRefusalNamesTheMemberAndAWayThatKeepsTheEdit) {
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const fs::path repo = root / "libs/ff";
    start_to_conflict(root);
    const std::string before_commit = MergeWorkspace::git(repo, {"rev-parse", "HEAD@{1}"});
    auto full_disk = std::make_shared<IndexWriteRefused>("set_branch_target_checked", repo);
    static_cast<void>(merge_through(full_disk, root, MergeOp::Abort, false));
    ASSERT_TRUE(full_disk->refused());
    const std::string edit = "the user's own words\n";
    write_file(repo / "README.md", edit);

    std::string told;
    // An answer that leaves the merge open (refused, or sent to recovery) is followed as it says.
    auto next = merge_again(root, MergeOp::Abort, false);
    for (int step = 0; (!next || !open_record_names(root).empty()) && step < 3; ++step) {
        const std::string said = texts_of(next);
        told += said + "\n";
        EXPECT_NE(said.find("'libs/ff'"), std::string::npos) << said;
        const std::optional<std::pair<MergeOp, bool>> command = named_merge_command(run_quoted_git_commands(said, root));
        ASSERT_TRUE(command) << "no way named: " << said;
        next = merge_again(root, command->first, command->second);
    }
    ASSERT_TRUE(next) << told;
    EXPECT_TRUE(open_record_names(root).empty());
    if (read_file(repo / "README.md") != edit) {
        EXPECT_EQ(run_program({"git", "-C", repo.string(), "stash", "pop", "-q"}), 0) << told;
    }
    EXPECT_EQ(read_file(repo / "README.md"), edit) << told;
    static_cast<void>(before_commit);
}

// An abort killed inside the checkout of one member's step, while the user changed files that
// checkout never touches (named as no shell word takes them as they are): the reset of the
// fast-forwarded member (its checkout half done, the branch's lock left), or the abort of the
// conflicted one (the conflicted file half written, git's merge state and conflicted index left,
// which git's stash cannot take). The refusal names the member and a way that, run as written,
// keeps those files, takes the merge back, and gives them back byte for byte.
struct CutShortCase {
    std::string name;
    std::string member;
    std::string operation;  // the Git call of the step the kill lands in
    // The rest of the killed call, the before commit given.
    std::function<void(const fs::path& repo, const std::string& before)> half;
    std::vector<std::pair<std::string, std::string>> users;  // path and bytes
};

void PrintTo(const CutShortCase& c, std::ostream* out) { *out << c.name; }

std::vector<CutShortCase> cut_short_cases() {
    return {
        {"Reset", "libs/ff", "set_branch_target_checked",
         [](const fs::path& repo, const std::string& before) {
             // The first file its checkout rewrites half written, the branch's lock left.
             const std::string changed = MergeWorkspace::git(repo, {"diff", "--name-only", "HEAD", before});
             ASSERT_FALSE(changed.empty());
             write_file(repo / changed.substr(0, changed.find('\n')), "half writ");
             write_file(repo / ".git/refs/heads/main.lock", "");
         },
         {{"README.md", "the user's own words\n"}, {"it's a -note $(x).txt", "notes of the user\n"}}},
        {"AbortMerge", "libs/tm", "abort_merge",
         [](const fs::path& repo, const std::string&) {
             ASSERT_NE(MergeWorkspace::git(repo, {"ls-files", "-u", "README.md"}), "");
             write_file(repo / "README.md", "main si");
         },
         {{"it's a -note $(x).txt", "notes of the user\n"}, {"docs/plan.txt", "the user's plan\n"}}},
    };
}

class MergeRollbackCutShortInItsCheckout : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(MergeRollbackCutShortInItsCheckout, TheWayKeepsTheUsersFilesTheAbortNeverTouches) {
    const CutShortCase& c = GetParam();
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    const WorkspaceTemplate& workspace = *ground.workspace;
    const WorkspaceSnapshot& before = ground.before;
    const fs::path repo = root / c.member;
    const std::string before_commit = MergeWorkspace::git(repo, {"rev-parse", "main"});
    const auto prepare = [&] {
        workspace.restore();
        start_to_conflict(root);
    };
    ASSERT_NO_FATAL_FAILURE(stop_before(prepare, root, MergeOp::Abort, c.operation, repo));
    ASSERT_NO_FATAL_FAILURE(c.half(repo, before_commit));
    for (const auto& [name, text] : c.users) {
        fs::create_directories((repo / name).parent_path());
        write_file(repo / name, text);
    }

    auto refused = merge_fresh(root, MergeOp::Abort);
    ASSERT_FALSE(refused) << "the abort went on over the half-made step";
    const std::string& message = refused.error().message();
    EXPECT_NE(message.find("'" + c.member + "'"), std::string::npos) << message;
    for (const auto& [name, text] : c.users) EXPECT_EQ(read_file(repo / name), text) << message;
    // The status names the same way.
    auto status = merge_again(root, MergeOp::Status, false);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_NE(texts_of(status).find(message), std::string::npos) << texts_of(status) << "\nthe abort: " << message;
    const std::optional<std::pair<MergeOp, bool>> command = named_merge_command(run_quoted_git_commands(message, root));
    ASSERT_TRUE(command && command->first == MergeOp::Abort) << message;
    auto aborted = merge_fresh(root, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display() << "\nfollowing: " << message;
    EXPECT_TRUE(open_record_names(root).empty()) << texts_of(aborted) << "\nfollowing: " << message;
    // Whatever of the user's the way put aside comes back as the answer says.
    for (const auto& [quoted, directory] : quoted_commands(message, root)) {
        if (quoted.starts_with("git stash pop")) {
            EXPECT_EQ(run_program({"sh", "-c", "cd \"$0\" && " + quoted, directory.string()}), 0) << quoted;
        }
    }
    for (const auto& [name, text] : c.users) EXPECT_EQ(read_file(repo / name), text) << message;
    EXPECT_EQ(MergeWorkspace::git(repo, {"rev-parse", "main"}), before_commit);
    // Everything else exactly as before the start.
    for (const auto& [name, text] : c.users) {
        if (MergeWorkspace::git(repo, {"ls-files", "--", name}).empty()) {
            fs::remove(repo / name);
            if (fs::path(name).has_parent_path()) fs::remove(repo / fs::path(name).parent_path());
        } else {
            MergeWorkspace::git(repo, {"checkout", "-q", "HEAD", "--", name});
        }
    }
    MergeWorkspace::git(repo, {"stash", "clear"});
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    EXPECT_EQ(now, before) << describe_differences(before, now);
}

std::string cut_short_case_name(const ::testing::TestParamInfo<CutShortCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Steps, MergeRollbackCutShortInItsCheckout, ::testing::ValuesIn(cut_short_cases()),
                         cut_short_case_name);

std::string refused_write_case_name(const ::testing::TestParamInfo<RefusedWriteCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(States, MergeRollbackIndexWriteRefused, ::testing::ValuesIn(refused_write_cases()),
                         refused_write_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
