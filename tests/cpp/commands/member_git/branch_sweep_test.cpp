// Crash and fault safety of `branch` create with switch over its filesystem and Git mutations
// together: whichever mutation fails or is cut short, the user's edits stay in the work trees, a
// failure that comes back leaves the lock agreeing with every member it switched, and the same
// command run again in a fresh process (fresh services) puts every member on the new branch with
// the lock agreeing with all of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/member_git/branch.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;
using git::test_support::FaultGitRepository;
using test::HandWorkspace;

// One workspace serves the whole sweep. SetUp builds it once, prepare puts it back before a run,
// and run performs the command over a file system that fails at a chosen mutation. The members
// checked in the test body are read with plain git and the native file system, so injected faults
// do not reach the checks.
class BranchSwitchSweep : public ::testing::TestWithParam<test::SweepPart> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a skipped part
        // builds no workspace.
        if (test::sample_runs_in_first_part(GetParam())) GTEST_SKIP() << test::sample_in_first_part;
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            // The repository must exist before its lock row can be read from it. The returned
            // commit id is kept, as prepare resets to it and the last check compares with it.
            initial_[id] = ws_.make_member_repo(path);
            ws_.lock_from_checkout(id);
        }
        ws_.write();
        // This comes before "add -A" so that neither the member repositories nor the .qvt files
        // become part of the root's commit.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        root_git({"add", "-A"});
        root_git({"commit", "-q", "-m", "workspace"});
        root_initial_ = root_git({"rev-parse", "HEAD"});
    }

    std::string root_git(std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.root(), std::move(arguments));
    }
    std::string member_git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.member_dir(path), std::move(arguments));
    }

    // Every member on `main` without the new branch, the user's edit of a tracked file and an
    // untracked file of theirs in `mem_a`; the root at its first commit.
    void prepare() const {
        for (const auto& [id, path] : members_) {
            // The forced checkout drops edits that would block the move, and it leaves feat, which
            // git would refuse to delete while it is checked out.
            member_git(path, {"checkout", "-q", "-f", "main"});
            member_git(path, {"reset", "-q", "--hard", initial_.at(id)});
            member_git(path, {"clean", "-fdxq"});
            // Deleting a branch that is not there is an error in git, so the list is asked first;
            // it prints nothing when a run stopped before the branch was made.
            if (!member_git(path, {"branch", "--list", "feat"}).empty()) {
                member_git(path, {"branch", "-q", "-D", "feat"});
            }
        }
        // The user's files are written after the reset and clean above, which would have wiped
        // them.
        test::write_file(ws_.member_dir("libs/a") / "README.md", user_edit_);
        test::write_file(ws_.member_dir("libs/a") / "scratch.txt", user_file_);
        root_git({"reset", "-q", "--hard", root_initial_});
        // With -x the ignored files go too, .qvt among them. The member repositories under libs
        // stay, because git clean leaves nested repositories alone unless -f is given twice.
        root_git({"clean", "-fdxq"});
        // Neither reset nor clean reaches into .git, so the exclude file and the bootstrap guard
        // are put right by hand. Removing a guard that is not there is no error.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    [[nodiscard]] static protocol::BranchRequest request() {
        protocol::BranchRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.op = protocol::BranchOp::Create;
        request.name = "feat";
        request.switch_ = true;
        return request;
    }

    // Runs the command once with fresh services. Only an aggregate status of Ok counts as success,
    // so a Partial answer is a failure to the sweep even though the call returned a value.
    bool run(const test::FaultFileSystem& faults) const {
        // This shared_ptr constructor takes an empty owner and a raw address: the pointer does not
        // own faults and will not delete it, so faults must outlive the call.
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        // The Git wrapper reports to the same faults object as the file system, so both kinds of
        // mutation are counted in one sequence and a single number k can point at either.
        const auto git = std::make_shared<FaultGitRepository>(backend_, faults);
        auto answer = handle_branch(test::services_over(fs_service, git), ws_.root(), request(), "op_r1");
        // Kept for the after_fault checks, which get the fault point but not the answer. The
        // member is mutable because run is const.
        last_answer_ = answer;
        return answer && answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Ok;
    }

    [[nodiscard]] std::string branch_of(const std::string& path) const {
        // For a detached HEAD git prints "HEAD" here, which matches neither "main" nor "feat" and
        // so fails the checks.
        return member_git(path, {"rev-parse", "--abbrev-ref", "HEAD"});
    }

    // Compares the lock file on disk, not an answer in memory, with what git says about the
    // checkout. An ASSERT that fails leaves this helper only; the calling test goes on.
    void expect_lock_agrees(const std::string& id, const std::string& path, const std::string& when) const {
        const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
        ASSERT_TRUE(lock) << lock.error().display();
        ASSERT_TRUE(lock->members.contains(id)) << id;
        EXPECT_EQ(lock->members.at(id).branch, branch_of(path)) << id << " " << when;
        EXPECT_EQ(lock->members.at(id).commit, member_git(path, {"rev-parse", "HEAD"})) << id << " " << when;
    }

    void expect_user_work_kept() const {
        EXPECT_EQ(test::read_file(ws_.member_dir("libs/a") / "README.md"), user_edit_);
        EXPECT_EQ(test::read_file(ws_.member_dir("libs/a") / "scratch.txt"), user_file_);
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    const std::string exclude_ = "/libs/\n/.qvt/\n";
    const std::string user_edit_ = "the user's edit\n";
    const std::string user_file_ = "the user's notes\n";
    HandWorkspace ws_;
    mutable std::optional<model::Result<protocol::BranchResponse>> last_answer_;
    std::map<std::string, std::string> initial_;
    std::string root_initial_;
    // The backend is shared by all runs and only wrapped anew in each, so no fault setting stays
    // behind in it.
    const std::shared_ptr<const git::GitRepository> backend_ =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
};

TEST_P(BranchSwitchSweep, AFailureKeepsTheLockWithTheSwitchedMembersAndTheNextRunFinishes) {
    // Holds the mutation names of the first run that recorded some; the filter at the end looks up
    // mutation k in it.
    std::vector<std::string> undisturbed;
    test::sweep(
        {.prepare = [&] { prepare(); },
         .configure = {},
         .run =
             [&](const test::FaultFileSystem& faults) {
                 const bool succeeded = run(faults);
                 if (undisturbed.empty()) {
                     undisturbed = faults.mutations();
                 }
                 return succeeded;
             },
         .kinds = {test::FaultKind::IoError, test::FaultKind::Crash, test::FaultKind::CrashAfter}},
        {.after_fault =
             [&](const test::FaultPoint& point) {
                 // Checked after each kind of fault, crashes included, because losing the user's
                 // edits is not acceptable at any point.
                 expect_user_work_kept();
                 // Only an IoError lets the command come back with an answer. After a crash there
                 // is none to judge, and the lock may rightly lag until the command is run again.
                 if (point.kind != test::FaultKind::IoError || !last_answer_) {
                     return;
                 }
                 // Once the last member has moved, the step that failed may be the update of the
                 // lock itself, so agreement is not demanded there.
                 const bool lock_step = point.after_last_member_move();
                 for (const auto& [id, path] : members_) {
                     // A member still on main was not switched, so there is nothing new its lock
                     // row would have to show.
                     if (branch_of(path) != "main" && !lock_step) {
                         expect_lock_agrees(id, path, "after " + test::describe(point));
                     }
                 }
                 const auto& answer = *last_answer_;
                 if (answer && answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Partial) {
                     // A partial answer has changed something and says, member by member, what.
                     EXPECT_EQ(answer->envelope.members.size(), members_.size()) << test::describe(point);
                     // Partial claims that something changed, so at least one member must really
                     // be on feat. A run that switched none has to answer in another way.
                     bool any_switched = false;
                     for (const auto& [id, path] : members_) {
                         any_switched = any_switched || branch_of(path) == "feat";
                     }
                     EXPECT_TRUE(any_switched) << "Partial where nothing changed: " << test::describe(point);
                     for (const protocol::MemberResponse& row : answer->envelope.members) {
                         // Each failed row must name its own member, in the error's field and by
                         // path in the message, so the user can tell which one to look at.
                         if (row.status == protocol::MemberStatus::Failed) {
                             ASSERT_TRUE(row.error) << row.member_id;
                             EXPECT_EQ(row.error->member_id, row.member_id);
                             EXPECT_NE(row.error->message.find(row.member_path), std::string::npos)
                                 << row.error->message;
                         }
                     }
                 }
             },
         .after_rerun =
             [&](const test::FaultPoint& point) {
                 expect_user_work_kept();
                 for (const auto& [id, path] : members_) {
                     EXPECT_EQ(branch_of(path), "feat") << id;
                     // Creating and switching to a branch adds no commit, so each HEAD is still
                     // the commit SetUp recorded, however often the command ran.
                     EXPECT_EQ(member_git(path, {"rev-parse", "HEAD"}), initial_.at(id)) << id;
                     expect_lock_agrees(id, path, "after the re-run of " + test::describe(point));
                 }
             }},
        test::sampled_part(GetParam(), [&](test::FaultKind fault, std::size_t k, std::size_t all) {
            // k counts from 1, hence the k - 1. A crash right after a file system call leaves the
            // same state as a crash at the next mutation: after number 3 is the same as at number
            // 4, which the Crash kind covers. Git calls are kept, since they can have further
            // effects of their own.
            if (fault == test::FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) {
                return false;
            }
            return test::default_visit(fault, k, all);
        }));
}

// The sweep is split into two parts that are separate test cases, each with its own fixture and
// workspace, so they can run independently.
INSTANTIATE_TEST_SUITE_P(Parts, BranchSwitchSweep, ::testing::ValuesIn(test::sweep_parts(2)),
                         [](const auto& param_info) { return test::part_name(param_info.param); });

}  // namespace
}  // namespace qvt::commands::member_git
