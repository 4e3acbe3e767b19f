// Crash and fault safety of `stash` push, pop and apply over their filesystem and Git mutations
// together: whichever mutation fails or is cut short, the same command run again in fresh services
// ends completed (or refuses only because it already had), and every member's work — an edit of a
// tracked file, a staged new file and an untracked file — is then in its work tree, or given back
// by the workspace's own pops. Nothing is left only in a native stash that no bundle leads to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/member_git/stash.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "operation/context.hpp"
#include "records/stash/store.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;
namespace st = records::stash;
using git::test_support::FaultGitRepository;
using test::HandWorkspace;

enum class Command { Push, Pop, Apply };

std::string command_name(Command command) {
    switch (command) {
        case Command::Push:
            return "Push";
        case Command::Pop:
            return "Pop";
        default:
            return "Apply";
    }
}

using Param = std::tuple<Command, test::SweepPart>;

class StashSweep : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (test::sample_runs_in_first_part(part())) GTEST_SKIP() << test::sample_in_first_part;
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            ws_.make_member_repo(path);
            ws_.lock_from_checkout(id);
        }
        ws_.write();
    }

    [[nodiscard]] Command command() const { return std::get<0>(GetParam()); }
    [[nodiscard]] test::SweepPart part() const { return std::get<1>(GetParam()); }

    std::string member_git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.member_dir(path), std::move(arguments));
    }

    // The work of a member: its tracked file edited, a new file staged, an untracked file.
    void make_work() const {
        for (const auto& [id, path] : members_) {
            const fs::path dir = ws_.member_dir(path);
            member_git(path, {"stash", "clear"});
            member_git(path, {"reset", "-q", "--hard"});
            member_git(path, {"clean", "-fdxq"});
            test::write_file(dir / "README.md", "edited " + id + "\n");
            test::write_file(dir / "staged.txt", "staged " + id + "\n");
            member_git(path, {"add", "staged.txt"});
            test::write_file(dir / "loose.txt", "untracked " + id + "\n");
        }
        fs::remove_all(ws_.root() / ".qvt");
    }

    // Exactly the work `make_work` made, staged as it was.
    void expect_work_in_tree(const std::string& id, const std::string& path) const {
        const fs::path dir = ws_.member_dir(path);
        EXPECT_EQ(test::read_file(dir / "README.md"), "edited " + id + "\n") << id;
        EXPECT_EQ(test::read_file(dir / "staged.txt"), "staged " + id + "\n") << id;
        EXPECT_EQ(test::read_file(dir / "loose.txt"), "untracked " + id + "\n") << id;
        EXPECT_EQ(member_git(path, {"status", "--porcelain"}), " M README.md\nA  staged.txt\n?? loose.txt") << id;
    }

    [[nodiscard]] std::size_t native_stashes(const std::string& path) const {
        const std::string listed = member_git(path, {"stash", "list", "--format=%H"});
        return listed.empty() ? 0 : static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')) + 1;
    }

    [[nodiscard]] protocol::StashRequest request(protocol::StashOp op, std::optional<std::string> id) const {
        protocol::StashRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "s1";
        request.op = op;
        request.stash_id = std::move(id);
        request.include_untracked = true;
        return request;
    }

    [[nodiscard]] operation::OperationContext context() const {
        return operation::OperationRequest::of(protocol::ActionKind::Stash, request(protocol::StashOp::List, {}).meta)
            .context("op_r1")
            .value();
    }

    [[nodiscard]] model::Result<protocol::StashResponse> run_command(const StashServices& services, Command command,
                                                                     std::optional<std::string> id) const {
        const records::ManifestArtifact& manifest = ws_.manifest();
        switch (command) {
            case Command::Push:
                return handle_stash_push(services, ws_.root(), manifest, request(protocol::StashOp::Push, id),
                                         context());
            case Command::Pop:
                return handle_stash_restore(services, ws_.root(), manifest, ws_.lock(),
                                            request(protocol::StashOp::Pop, id), context());
            default:
                return handle_stash_restore(services, ws_.root(), manifest, ws_.lock(),
                                            request(protocol::StashOp::Apply, id), context());
        }
    }

    // Fresh native services, as the next process has them.
    [[nodiscard]] model::Result<protocol::StashResponse> fresh(Command command, std::optional<std::string> id) const {
        const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
        const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
        const StashServices services{*native, *git, *git, &operation::wall_clock_ms};
        return run_command(services, command, std::move(id));
    }

    // Every native stash of the members is one a listed bundle shows as pending: a pop reaches it.
    void expect_every_native_stash_listed() const {
        const auto listed = fresh_list();
        ASSERT_TRUE(listed) << listed.error().display();
        std::map<std::string, std::size_t> pending;
        for (const protocol::StashBundle& bundle : *listed->bundles) {
            EXPECT_TRUE(bundle.warnings.empty()) << bundle.stash_id << ": a native stash no bundle accounts for";
            for (const protocol::StashBundleMember& member : bundle.members) {
                if (member.restore_state == protocol::StashRestoreState::Pending ||
                    member.restore_state == protocol::StashRestoreState::Applied) {
                    ++pending[member.member_id];
                }
            }
        }
        for (const auto& [id, path] : members_) {
            EXPECT_EQ(native_stashes(path), pending[id]) << id << ": a native stash that no listed bundle restores";
        }
    }

    [[nodiscard]] model::Result<protocol::StashResponse> fresh_list() const {
        const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
        const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
        const StashServices services{*native, *git, *git, &operation::wall_clock_ms};
        return handle_stash_list(services, ws_.root(), ws_.manifest(), ws_.lock(),
                                 request(protocol::StashOp::List, {}), context());
    }

    // Pops every bundle, newest first, as a user would; then all work is back and nothing is kept.
    void pop_everything() const {
        for (int round = 0; round < 4; ++round) {
            const auto popped = fresh(Command::Pop, std::nullopt);
            if (!popped) {
                ASSERT_EQ(popped.error().code(), model::ErrorCode::StashNotFound) << popped.error().display();
                break;
            }
        }
        for (const auto& [id, path] : members_) {
            expect_work_in_tree(id, path);
            EXPECT_EQ(native_stashes(path), 0U) << id;
        }
        // A bundle may stay behind that holds nothing: one whose push of a member failed before
        // its stash was made, or one of a push that found nothing to keep.
        const auto bundles = st::list_bundles(ws_.root());
        ASSERT_TRUE(bundles) << bundles.error().display();
        for (const st::StashBundle& bundle : *bundles) {
            for (const st::StashBundleMember& member : bundle.members) {
                EXPECT_TRUE(member.restore_state != st::StashRestoreState::Pending &&
                            member.restore_state != st::StashRestoreState::Applied)
                    << bundle.stash_id << " still holds work of " << member.member_id;
            }
        }
    }

    // The stash the pop and apply sweeps restore, made undisturbed.
    void push_first() const {
        const auto pushed = fresh(Command::Push, std::string(restored_id_));
        ASSERT_TRUE(pushed) << pushed.error().display();
        ASSERT_EQ(pushed->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    }

    [[nodiscard]] bool bundle_on_disk() const { return fs::exists(st::bundle_path(ws_.root(), restored_id_)); }

    [[nodiscard]] bool all_applied() const {
        const auto bundle = st::read_bundle(ws_.root(), restored_id_);
        if (!bundle) return false;
        return std::all_of(bundle->members.begin(), bundle->members.end(), [](const st::StashBundleMember& member) {
            return member.restore_state == st::StashRestoreState::Applied;
        });
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    const std::string restored_id_ = "stash_restored";
    mutable HandWorkspace ws_;  // its manifest and lock are read through non-const accessors
    const std::shared_ptr<const git::GitRepository> backend_ =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
};

TEST_P(StashSweep, EveryFailedOrStoppedMutationEndsCompletedOrRestoredWithNothingLost) {
    std::size_t run = 0;
    // What the last disturbed run left: for pop and apply, whether it had already finished, so
    // that the same command again has nothing left to do and says so.
    bool finished = false;
    std::vector<std::string> undisturbed;
    const std::size_t total = test::sweep(
        {.prepare =
             [&] {
                 make_work();
                 if (command() != Command::Push) push_first();
             },
         .configure = {},
         .run =
             [&](const test::FaultFileSystem& faults) {
                 const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
                 const FaultGitRepository git(backend_, faults);
                 const StashServices services{*fs_service, git, git, &operation::wall_clock_ms};
                 // A push of a new identifier each run, as a generated one is; the pid keeps a
                 // stopped child's apart from the parent's next.
                 std::optional<std::string> id;
                 if (command() == Command::Push) {
                     id = "stash_sweep_" + std::to_string(::getpid()) + "_" + std::to_string(++run);
                 } else if (command() == Command::Apply) {
                     id = restored_id_;
                 }
                 const bool succeeded = run_command(services, command(), id).has_value();
                 if (undisturbed.empty()) undisturbed = faults.mutations();
                 return succeeded;
             },
         .kinds = {test::FaultKind::IoError, test::FaultKind::Crash, test::FaultKind::CrashAfter}},
        {.after_fault =
             [&](const test::FaultPoint&) {
                 expect_every_native_stash_listed();
                 finished = command() == Command::Pop ? !bundle_on_disk() : command() == Command::Apply && all_applied();
             },
         .after_rerun =
             [&](const test::FaultPoint&) {
                 if (command() == Command::Apply) {
                     for (const auto& [id, path] : members_) {
                         expect_work_in_tree(id, path);
                         EXPECT_EQ(native_stashes(path), 1U) << id << ": apply keeps the native stash";
                     }
                     EXPECT_TRUE(all_applied());
                     return;
                 }
                 expect_every_native_stash_listed();
                 pop_everything();
             },
         .rerun_refuses = [&](const test::FaultPoint&) { return finished; }},
        test::sampled_part(part(), [&](test::FaultKind kind, std::size_t k, std::size_t all) {
            // Stopping right after a filesystem call shows what stopping before the next one
            // shows; after a Git call it is where a made stash or a restored work tree meets a
            // lost process.
            if (kind == test::FaultKind::CrashAfter && !undisturbed.at(k - 1).starts_with("git.")) {
                return false;
            }
            return test::default_visit(kind, k, all);
        }));
    // The undisturbed run's Git mutations, each among the calls the sweep disturbs.
    std::size_t git_calls = 0;
    for (const std::string& call : undisturbed) {
        if (call.starts_with("git.")) ++git_calls;
    }
    EXPECT_EQ(git_calls, command() == Command::Pop ? 4U : 2U);
    EXPECT_GT(total, git_calls);
}

INSTANTIATE_TEST_SUITE_P(Commands, StashSweep,
                         ::testing::Combine(::testing::Values(Command::Push, Command::Pop, Command::Apply),
                                            ::testing::ValuesIn(test::sweep_parts(2))),
                         [](const auto& param_info) {
                             return command_name(std::get<0>(param_info.param)) + "_" +
                                    test::part_name(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace qvt::commands::member_git
