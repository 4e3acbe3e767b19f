// Crash and fault safety of `commit` over its filesystem and Git mutations together: whichever
// mutation fails or is cut short, each member's staged change is still staged or committed exactly
// once, and the next run finishes the work: the lock pins every member's new head, the root is
// committed once with the lock and the marker, and nothing a stopped write left behind (a staged
// copy of a document, the run's journal) is committed or kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/member_git/commit.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;
using git::test_support::FaultGitRepository;
using test::HandWorkspace;

// Parameter: the part of the sweep a case disturbs (see `test::SweepPart`).
class CommitSweep : public ::testing::TestWithParam<test::SweepPart> {
protected:
    void SetUp() override {
        if (test::sample_runs_in_first_part(GetParam())) GTEST_SKIP() << test::sample_in_first_part;
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            initial_[id] = ws_.make_member_repo(path);
            ws_.lock_from_checkout(id);
        }
        ws_.write();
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
    static std::string change_of(const std::string& id) { return "change of " + id + "\n"; }

    // Every member back at its first commit with its change staged; the root at its first commit
    // with nothing else in it (the member repositories below it are kept: `clean` leaves nested
    // repositories alone without a second -f).
    void prepare() const {
        for (const auto& [id, path] : members_) {
            member_git(path, {"reset", "-q", "--hard", initial_.at(id)});
            test::write_file(ws_.member_dir(path) / "change.txt", change_of(id));
            member_git(path, {"add", "change.txt"});
        }
        root_git({"reset", "-q", "--hard", root_initial_});
        root_git({"clean", "-fdxq"});
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        // The runtime's bootstrap guard stays in the Git directory once made; without it every
        // run makes the same calls.
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    [[nodiscard]] protocol::CommitRequest request() const {
        protocol::CommitRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.message = "sweep";
        return request;
    }

    bool run(const test::FaultFileSystem& faults) const {
        // The sweep owns the service for the run; the handler only borrows it.
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        const auto git = std::make_shared<FaultGitRepository>(backend_, faults);
        auto answer = handle_commit(test::services_over(fs_service, git), ws_.root(), request(), "op_r1");
        last_error_ = answer ? std::nullopt : std::optional<model::ModelError>(answer.error());
        return answer.has_value();
    }

    // The member's change is either still staged on its first commit, or committed once on it.
    void expect_nothing_lost(const std::string& id, const std::string& path) const {
        const std::string head = member_git(path, {"rev-parse", "HEAD"});
        if (head == initial_.at(id)) {
            EXPECT_EQ(member_git(path, {"diff", "--cached", "--name-only"}), "change.txt") << id;
            return;
        }
        EXPECT_EQ(member_git(path, {"rev-parse", "HEAD^"}), initial_.at(id)) << id << ": committed more than once";
        EXPECT_EQ(member_git(path, {"show", "HEAD:change.txt"}) + "\n", change_of(id)) << id;
        EXPECT_EQ(member_git(path, {"status", "--porcelain"}), "") << id;
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    const std::string exclude_ = "/libs/\n";
    HandWorkspace ws_;
    mutable std::optional<model::ModelError> last_error_;
    std::map<std::string, std::string> initial_;
    std::string root_initial_;
    const std::shared_ptr<const git::GitRepository> backend_ =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
};

TEST_P(CommitSweep, EveryFailedOrStoppedMutationLeavesTheChangesStagedOrCommittedOnceAndTheNextRunSucceeds) {
    std::vector<std::string> undisturbed;
    const std::size_t total = test::sweep(
        {.prepare = [&] { prepare(); },
         .configure = {},
         .run =
             [&](const test::FaultFileSystem& faults) {
                 const bool succeeded = run(faults);
                 if (undisturbed.empty()) {
                     undisturbed = faults.mutations();  // the first run is the undisturbed one
                 }
                 return succeeded;
             },
         .kinds = {test::FaultKind::IoError, test::FaultKind::Crash, test::FaultKind::CrashAfter}},
        {.after_fault =
             [&](const test::FaultPoint& point) {
                 for (const auto& [id, path] : members_) {
                     expect_nothing_lost(id, path);
                 }
                 if (point.kind == test::FaultKind::IoError && point.call().starts_with("git.")) {
                     EXPECT_FALSE(point.succeeded) << "a failed Git call was reported as success";
                 }
             },
         .after_rerun =
             [&](const test::FaultPoint&) {
                 for (const auto& [id, path] : members_) {
                     expect_nothing_lost(id, path);
                     EXPECT_NE(member_git(path, {"rev-parse", "HEAD"}), initial_.at(id)) << id << " never committed";
                 }
                 const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
                 ASSERT_TRUE(lock) << lock.error().display();
                 for (const auto& [id, path] : members_) {
                     ASSERT_TRUE(lock->members.contains(id)) << id;
                     EXPECT_EQ(lock->members.at(id).commit, member_git(path, {"rev-parse", "HEAD"}))
                         << id << ": the lock does not pin the new head";
                 }
                 // The root committed the lock and the marker it holds, once, and nothing else.
                 EXPECT_EQ(root_git({"rev-parse", "HEAD^"}), root_initial_);
                 EXPECT_EQ(root_git({"status", "--porcelain", "--", "qvt.conf"}), "");
                 const std::string committed = root_git({"diff", "--name-only", "HEAD^", "HEAD"});
                 EXPECT_EQ(committed.find(".tmp"), std::string::npos) << committed;
                 EXPECT_NE(committed.find("qvt.conf/qvt.lock.yml"), std::string::npos) << committed;
                 EXPECT_NE(committed.find("qvt.conf/markers/conf-integrity.yml"), std::string::npos) << committed;
                 EXPECT_EQ(std::count(committed.begin(), committed.end(), '\n'), 2) << "one commit marker: " << committed;
                 EXPECT_FALSE(fs::exists(ws_.root() / ".qvt" / "commit-in-progress.yml"));
             }},
        test::sampled_part(GetParam(), [&](test::FaultKind kind, std::size_t k, std::size_t all) {
            // Stopping right after a filesystem call shows what stopping before the next one
            // shows; after a Git call it is the one place a made commit meets a lost process.
            if (kind == test::FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) {
                return false;
            }
            return test::default_visit(kind, k, all);
        }));

    // The Git mutations of an undisturbed run, each counted in the sweep: one commit per member,
    // then the root's files staged and committed.
    std::vector<std::string> git_calls;
    for (const std::string& call : undisturbed) {
        if (call.starts_with("git.")) {
            git_calls.push_back(call);
        }
    }
    EXPECT_EQ(git_calls, (std::vector<std::string>{"git.commit " + ws_.member_dir("libs/a").string(),
                                                    "git.commit " + ws_.member_dir("libs/b").string(),
                                                    "git.stage_paths " + ws_.root().string(),
                                                    "git.commit " + ws_.root().string()}));
    EXPECT_GT(total, git_calls.size()) << "the filesystem's mutations join the count";
}

INSTANTIATE_TEST_SUITE_P(Parts, CommitSweep, ::testing::ValuesIn(test::sweep_parts(3)),
                         [](const auto& param_info) { return test::part_name(param_info.param); });

}  // namespace
}  // namespace qvt::commands::member_git
