// Crash and fault safety of `pull` over its filesystem and Git mutations together: the root and two
// members each fast-forward to what their remotes published. Whichever mutation fails or is cut
// short, a failure that comes back leaves the lock agreeing with every member it moved, and the
// same pull run again in a fresh process (fresh services) brings every repository to its upstream
// with the lock agreeing with every member. Each file a fast-forward writes is a call of its own,
// so the sweep also stops one half-way, as a kill does: the next pull finishes it, and the user's
// own file stays as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/pull/pull.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/checkout_cut.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::pull {
namespace {

namespace fs = std::filesystem;
using git::test_support::FaultGitRepository;
using test::HandWorkspace;

class PullSweep : public ::testing::TestWithParam<test::SweepPart> {
protected:
    void SetUp() override {
        if (test::sample_runs_in_first_part(GetParam())) GTEST_SKIP() << test::sample_in_first_part;
        test::isolate_libgit2_configuration();
        const fs::path remotes = ws_.root().parent_path() / "remotes";
        const auto bare = [&](const std::string& name) {
            const fs::path path = remotes / (name + ".git");
            test::git_output({"init", "-q", "--bare", "-b", "main", path.string()});
            return path;
        };
        std::map<std::string, fs::path> bares;
        for (const auto& [id, path] : members_) {
            bares[id] = bare(id);
            ws_.declare(id, path).remotes = {{"origin", "file://" + bares[id].string(), true, true}};
            initial_[id] = ws_.make_member_repo(path);
            member_git(path, {"remote", "add", "origin", "file://" + bares[id].string()});
            member_git(path, {"push", "-q", "-u", "origin", "main"});
            test::write_file(ws_.member_dir(path) / ".git" / "info" / "exclude", user_file_ + "\n");
            ws_.lock_from_checkout(id);
        }
        ws_.write();
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        root_git({"add", "-A"});
        root_git({"commit", "-q", "-m", "workspace"});
        root_initial_ = root_git({"rev-parse", "HEAD"});
        const fs::path root_bare = bare("root");
        root_git({"remote", "add", "origin", "file://" + root_bare.string()});
        root_git({"push", "-q", "-u", "origin", "main"});
        // What others publish: a new file in each member and in the root.
        const auto publish = [&](const fs::path& from, const fs::path& into, const std::string& file) {
            test::git_output({"clone", "-q", from.string(), into.string()});
            test::write_file(into / file, "from upstream\n");
            HandWorkspace::git(into, {"add", "-A"});
            HandWorkspace::git(into, {"commit", "-q", "-m", "upstream " + file});
            HandWorkspace::git(into, {"push", "-q", "origin", "main"});
            return HandWorkspace::git(into, {"rev-parse", "HEAD"});
        };
        root_upstream_ = publish(root_bare, remotes / "other-root", "README.root");
        for (const auto& [id, path] : members_) {
            upstream_[id] = publish(bares.at(id), remotes / ("other-" + id), "up.txt");
        }
    }

    std::string root_git(std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.root(), std::move(arguments));
    }
    std::string member_git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.member_dir(path), std::move(arguments));
    }

    // Every repository at its first commit, clean, its remote-tracking branch where it was before
    // any fetch.
    void prepare() const {
        for (const auto& [id, path] : members_) {
            member_git(path, {"reset", "-q", "--hard", initial_.at(id)});
            member_git(path, {"clean", "-fdxq"});
            member_git(path, {"update-ref", "refs/remotes/origin/main", initial_.at(id)});
            test::write_file(ws_.member_dir(path) / user_file_, "the user's own\n");
        }
        root_git({"reset", "-q", "--hard", root_initial_});
        root_git({"clean", "-fdxq"});
        root_git({"update-ref", "refs/remotes/origin/main", root_initial_});
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    [[nodiscard]] static protocol::PullHeadRequest request() {
        protocol::PullHeadRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.meta.selection = protocol::Selection{};
        request.meta.selection->targets = {"@root", "mem_a", "mem_b"};
        // One member at a time: the sweep counts the calls of one run in a fixed order.
        protocol::OperationPolicy policy;
        policy.concurrency = 1;
        policy.max_connections_per_host = 1;
        request.meta.policy = policy;
        return request;
    }

    bool run(const test::FaultFileSystem& faults) const {
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        // The backend tells the fault service of each file its checkouts write: a stop there cuts
        // a fast-forward half-way.
        const auto git = std::make_shared<FaultGitRepository>(
            std::make_shared<git::Git2Repository>(git::Git2Repository::with_file_system(fs_service)), faults);
        auto answer = handle_pull_head(test::services_over(fs_service, git), ws_.root(), request(), "op_r1");
        last_answer_ = answer;
        // A pull with nothing left to bring answers Noop.
        return answer && (answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Ok ||
                          answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Noop);
    }

    void expect_lock_agrees(const std::string& id, const std::string& path, const std::string& when) const {
        const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
        ASSERT_TRUE(lock) << lock.error().display();
        ASSERT_TRUE(lock->members.contains(id)) << id;
        EXPECT_EQ(lock->members.at(id).commit, member_git(path, {"rev-parse", "HEAD"})) << id << " " << when;
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    const std::string exclude_ = "/libs/\n/.qvt/\n";
    // A file of the user's in each member, which Git ignores: no fast-forward touches it.
    const std::string user_file_ = "local.env";
    HandWorkspace ws_;
    mutable std::optional<model::Result<protocol::PullHeadResponse>> last_answer_;
    std::map<std::string, std::string> initial_;
    std::map<std::string, std::string> upstream_;
    std::string root_initial_;
    std::string root_upstream_;
};

TEST_P(PullSweep, AFailureKeepsTheLockWithTheMovedMembersAndTheNextRunFinishes) {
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
                 // A fast-forward cut short leaves files of either commit and nothing else.
                 for (const auto& [id, path] : members_) {
                     test::expect_checkout_between(ws_.member_dir(path), initial_.at(id), upstream_.at(id), id);
                     EXPECT_EQ(test::read_file(ws_.member_dir(path) / user_file_), "the user's own\n") << id;
                 }
                 if (point.kind != test::FaultKind::IoError || !last_answer_) {
                     return;
                 }
                 const bool lock_step = point.after_last_member_move();
                 if (lock_step) {
                     return;
                 }
                 // The lock the root holds now (its own, or the one the root's fast-forward
                 // brought) says where each member that moved is.
                 for (const auto& [id, path] : members_) {
                     if (member_git(path, {"rev-parse", "HEAD"}) != initial_.at(id)) {
                         expect_lock_agrees(id, path, "after " + test::describe(point));
                     }
                 }
                 const auto& answer = *last_answer_;
                 if (answer && answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Partial) {
                     for (const protocol::MemberResponse& row : answer->envelope.members) {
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
                 EXPECT_EQ(root_git({"rev-parse", "HEAD"}), root_upstream_) << test::describe(point);
                 EXPECT_EQ(root_git({"status", "--porcelain", "--", "README.root"}), "") << test::describe(point);
                 for (const auto& [id, path] : members_) {
                     EXPECT_EQ(member_git(path, {"rev-parse", "HEAD"}), upstream_.at(id)) << id;
                     EXPECT_EQ(member_git(path, {"status", "--porcelain"}), "") << id;
                     EXPECT_EQ(test::read_file(ws_.member_dir(path) / user_file_), "the user's own\n") << id;
                     expect_lock_agrees(id, path, "after the re-run of " + test::describe(point));
                 }
             }},
        test::sampled_part(GetParam(), [&](test::FaultKind fault, std::size_t k, std::size_t all) {
            if (fault == test::FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) {
                return false;
            }
            return test::default_visit(fault, k, all);
        }));
}

INSTANTIATE_TEST_SUITE_P(Parts, PullSweep, ::testing::ValuesIn(test::sweep_parts(3)),
                         [](const auto& param_info) { return test::part_name(param_info.param); });

}  // namespace
}  // namespace qvt::commands::pull
