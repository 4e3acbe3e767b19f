// Crash and fault safety of `materialize` over its filesystem and Git mutations together, for each
// kind of target: whichever mutation fails or is cut short, a failure that comes back leaves the
// lock agreeing with every member it moved, and the same command run again in a fresh process
// (fresh services) moves every member to its target and leaves the lock agreeing with all of them.
// Each file a member's checkout writes is a call of its own, so the sweep also stops a checkout
// half-way, as a kill does: the next run finishes it, and the user's own file stays as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/materialize/materialize.hpp"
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

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using git::test_support::FaultGitRepository;
using protocol::MaterializeTargetKind;
using test::HandWorkspace;

struct TargetCase {
    const char* name;
    MaterializeTargetKind kind;
};

const std::vector<TargetCase>& target_cases() {
    static const std::vector<TargetCase> cases{{"Branch", MaterializeTargetKind::Branch},
                                               {"Tag", MaterializeTargetKind::Tag},
                                               {"Snapshot", MaterializeTargetKind::Snapshot},
                                               {"Lock", MaterializeTargetKind::Lock}};
    return cases;
}

using Param = std::tuple<TargetCase, test::SweepPart>;

// Two members on `main`, each with a branch `feat` one commit ahead (a new file and a changed one)
// and the tag `v1` on it. The target moves both members to that commit: on the branch for the
// branch, snapshot and lock targets, detached for the tag.
class MaterializeSweep : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (test::sample_runs_in_first_part(std::get<1>(GetParam()))) GTEST_SKIP() << test::sample_in_first_part;
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            initial_[id] = ws_.make_member_repo(path);
            const fs::path dir = ws_.member_dir(path);
            member_git(path, {"checkout", "-q", "-b", "feat"});
            test::write_file(dir / "feat.txt", "feature of " + id + "\n");
            test::write_file(dir / "README.md", "member " + path + " on feat\n");
            member_git(path, {"add", "-A"});
            member_git(path, {"commit", "-q", "-m", "feat"});
            member_git(path, {"tag", "v1"});
            tip_[id] = member_git(path, {"rev-parse", "HEAD"});
            member_git(path, {"checkout", "-q", "main"});
            test::write_file(dir / ".git" / "info" / "exclude", user_file_ + "\n");
            ws_.lock_from_checkout(id);
        }
        const MaterializeTargetKind kind = std::get<0>(GetParam()).kind;
        if (kind == MaterializeTargetKind::Lock) {
            for (const auto& [id, path] : members_) {
                ws_.lock().members.at(id).commit = tip_.at(id);
                ws_.lock().members.at(id).branch = "feat";
            }
        }
        ws_.write();
        if (kind == MaterializeTargetKind::Snapshot) {
            records::SnapshotArtifact snapshot;
            snapshot.schema = std::string(records::snapshot_schema_v0);
            snapshot.workspace_id = ws_.manifest().workspace.id;
            snapshot.snapshot_id = "feat-state";
            snapshot.created_at = "2026-01-01T00:00:00Z";
            snapshot.created_by.actor_id = "tester";
            for (const auto& [id, path] : members_) {
                snapshot.selected_members.push_back(id);
                records::ResolvedMemberArtifact row = ws_.lock().members.at(id);
                row.commit = tip_.at(id);
                row.branch = "feat";
                snapshot.members[id] = row;
            }
            auto written = records::store::write_snapshot_in(test::native_file_system(), ws_.root(), snapshot);
            ASSERT_TRUE(written) << written.error().display();
        }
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

    // Every member on `main` at its first commit, clean; the root at its first commit.
    void prepare() const {
        for (const auto& [id, path] : members_) {
            member_git(path, {"checkout", "-q", "-f", "main"});
            member_git(path, {"reset", "-q", "--hard", initial_.at(id)});
            member_git(path, {"clean", "-fdxq"});
            test::write_file(ws_.member_dir(path) / user_file_, "the user's own\n");
        }
        root_git({"reset", "-q", "--hard", root_initial_});
        root_git({"clean", "-fdxq"});
        test::write_file(ws_.root() / ".git" / "info" / "exclude", exclude_);
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    [[nodiscard]] protocol::MaterializeRequest request() const {
        protocol::MaterializeRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        // One member at a time: the sweep counts the calls of one run in a fixed order.
        protocol::OperationPolicy policy;
        policy.concurrency = 1;
        policy.max_connections_per_host = 1;
        request.meta.policy = policy;
        request.target.kind = std::get<0>(GetParam()).kind;
        switch (request.target.kind) {
            case MaterializeTargetKind::Branch:
                request.target.name = "feat";
                break;
            case MaterializeTargetKind::Tag:
                request.target.name = "v1";
                break;
            case MaterializeTargetKind::Snapshot:
                request.target.name = "feat-state";
                break;
            default:
                break;
        }
        return request;
    }

    bool run(const test::FaultFileSystem& faults) const {
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        // The backend tells the fault service of each file its checkouts write: a stop there cuts
        // a checkout half-way.
        const auto git = std::make_shared<FaultGitRepository>(
            std::make_shared<git::Git2Repository>(git::Git2Repository::with_file_system(fs_service)), faults);
        auto answer = handle_materialize(test::services_over(fs_service, git), ws_.root(), request(), "op_r1");
        last_answer_ = answer;
        return answer && answer->envelope.meta.aggregate_status == protocol::AggregateStatus::Ok;
    }

    [[nodiscard]] bool moved(const std::string& id, const std::string& path) const {
        return member_git(path, {"rev-parse", "HEAD"}) != initial_.at(id) ||
               member_git(path, {"rev-parse", "--abbrev-ref", "HEAD"}) != "main";
    }

    // The lock's row of the member says where its checkout is.
    void expect_lock_agrees(const std::string& id, const std::string& path, const std::string& when) const {
        const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
        ASSERT_TRUE(lock) << lock.error().display();
        ASSERT_TRUE(lock->members.contains(id)) << id;
        const records::ResolvedMemberArtifact& row = lock->members.at(id);
        EXPECT_EQ(row.commit, member_git(path, {"rev-parse", "HEAD"})) << id << " " << when;
        const std::string branch = member_git(path, {"rev-parse", "--abbrev-ref", "HEAD"});
        if (branch == "HEAD") {
            EXPECT_TRUE(row.detached.value_or(false)) << id << " " << when;
        } else {
            EXPECT_EQ(row.branch, branch) << id << " " << when;
            EXPECT_FALSE(row.detached.value_or(false)) << id << " " << when;
        }
    }

    // A member is where it was or at its target; a checkout cut short leaves files of either
    // commit and nothing else. The user's own file is as it was.
    void expect_whole(const std::string& id, const std::string& path) const {
        test::expect_checkout_between(ws_.member_dir(path), initial_.at(id), tip_.at(id), id);
        EXPECT_EQ(test::read_file(ws_.member_dir(path) / user_file_), "the user's own\n") << id;
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    const std::string exclude_ = "/libs/\n/.qvt/\n";
    // A file of the user's in each member, which Git ignores: no checkout touches it.
    const std::string user_file_ = "local.env";
    HandWorkspace ws_;
    mutable std::optional<model::Result<protocol::MaterializeResponse>> last_answer_;
    std::map<std::string, std::string> initial_;
    std::map<std::string, std::string> tip_;
    std::string root_initial_;
};

TEST_P(MaterializeSweep, AFailureKeepsTheLockWithTheMovedMembersAndTheNextRunFinishes) {
    const MaterializeTargetKind kind = std::get<0>(GetParam()).kind;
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
                 for (const auto& [id, path] : members_) {
                     expect_whole(id, path);
                 }
                 if (point.kind != test::FaultKind::IoError || !last_answer_) {
                     return;
                 }
                 // A failure that came back: the lock says where every member it moved is, and an
                 // answer that is not a plain error has a row per member, naming each failed one.
                 const bool lock_step = point.after_last_member_move();
                 for (const auto& [id, path] : members_) {
                     if (moved(id, path) && kind != MaterializeTargetKind::Lock && !lock_step) {
                         expect_lock_agrees(id, path, "after " + test::describe(point));
                     }
                 }
                 const auto& answer = *last_answer_;
                 if (!answer) {
                     return;
                 }
                 const protocol::ResponseEnvelope& envelope = answer->envelope;
                 if (envelope.meta.aggregate_status == protocol::AggregateStatus::Partial) {
                     EXPECT_EQ(envelope.members.size(), members_.size()) << test::describe(point);
                     for (const protocol::MemberResponse& row : envelope.members) {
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
                 for (const auto& [id, path] : members_) {
                     EXPECT_EQ(member_git(path, {"rev-parse", "HEAD"}), tip_.at(id)) << id;
                     EXPECT_EQ(member_git(path, {"status", "--porcelain"}), "") << id;
                     EXPECT_EQ(test::read_file(ws_.member_dir(path) / user_file_), "the user's own\n") << id;
                     expect_lock_agrees(id, path, "after the re-run of " + test::describe(point));
                 }
             }},
        test::sampled_part(std::get<1>(GetParam()), [&](test::FaultKind fault, std::size_t k, std::size_t all) {
            if (fault == test::FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) {
                return false;
            }
            return test::default_visit(fault, k, all);
        }));
}

INSTANTIATE_TEST_SUITE_P(Targets, MaterializeSweep,
                         ::testing::Combine(::testing::ValuesIn(target_cases()),
                                            ::testing::ValuesIn(test::sweep_parts(2))),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    test::part_name(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace qvt::commands::materialize
