/*
 * Calls the create-workspace handler on temporary directories and checks both its answer and what
 * it leaves on disk. The cases are an existing repository, a repository whose mutator lock is
 * held, and a request that is refused for its selection. request_for gives the accepted baseline,
 * and a test changes only the field it is about.
 */
#include <gtest/gtest.h>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "commands/membership/create_workspace.hpp"
#include "git/operation_services.hpp"
#include "support/services.hpp"

namespace qvt::commands::membership {
namespace {

using test::GitFixture;

protocol::CreateWorkspaceRequest request_for(const std::filesystem::path& root) {
    protocol::CreateWorkspaceRequest request;
    request.meta.request_id = "req1";
    request.meta.schema_version = "1";
    request.root = root.string();
    return request;
}

TEST(CreateWorkspace, ExistingRepositoryKeepsItsHistory) {
    GitFixture repo;
    // Kept for the comparison after the handler has run: an unchanged HEAD shows that it made no
    // commit.
    const std::string head = repo.commit_file("README", "hello\n", "first");
    auto envelope = handle_create_workspace(test::native_services(), {}, request_for(repo.path()), "op_req1");
    ASSERT_TRUE(envelope.has_value()) << envelope.error().message();
    EXPECT_EQ(envelope->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    EXPECT_EQ(envelope->envelope.meta.action, protocol::ActionKind::CreateWorkspace);
    EXPECT_EQ(envelope->envelope.meta.operation_id, "op_req1");
    EXPECT_FALSE(envelope->envelope.meta.message.has_value());
    EXPECT_EQ(repo.rev("HEAD"), head);
    // 'A' in the first column with a blank second one means staged, with the working copy equal to
    // the index. The documents are thus added but left for the user to commit, and -uall would
    // list a stray untracked file by its own path.
    EXPECT_EQ(repo.git({"status", "--porcelain", "-uall"}),
              "A  .claude/settings.json\nA  AGENTS.md\nA  AGENTS_QVT.md\nA  qvt.conf/markers/conf-integrity.yml\n"
              "A  qvt.conf/qvt.lock.yml\nA  qvt.conf/qvt.yml");
}

TEST(CreateWorkspace, HeldMutatorLockRefusesAfterTheRepositoryExists) {
    GitFixture repo;
    const git::Git2Repository backend = git::Git2Repository::create();
    const git::OperationServices services = backend.operation_services(&operation::wall_clock_ms);
    // The lock result stays in scope through both handler calls below, so the refusal and the dry
    // run meet the same held lock.
    auto held = runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(),
                                                         repo.path());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto refused = handle_create_workspace(test::native_services(), {}, request_for(repo.path()), "op_req1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "workspace mutator lock is already held");
    // The refusal comes before the configuration directory is made, so a blocked run leaves no
    // partial workspace.
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "qvt.conf"));

    // A dry run takes no lock and still answers.
    auto request = request_for(repo.path());
    request.meta.dry_run = true;
    auto planned = handle_create_workspace(test::native_services(), {}, request, "op_req1");
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    // A plan answers Accepted, where a creation that was carried out answers Ok. The request sets
    // no workspace id, so the message shows the default one.
    EXPECT_EQ(planned->envelope.meta.aggregate_status, protocol::AggregateStatus::Accepted);
    EXPECT_EQ(planned->envelope.meta.message, "would create workspace 'ws_default' at " + repo.str());
}

TEST(CreateWorkspace, TargetSelectionIsRefused) {
    test::TempDir dir;
    auto request = request_for(dir / "ws");
    // The optional has to be filled before the next line writes through it.
    request.meta.selection = protocol::Selection{};
    request.meta.selection->members = {"mem_a"};
    auto refused = handle_create_workspace(test::native_services(), {}, request, "op_req1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InvalidRequest);
    // The root did not exist before, so its absence shows that the selection is refused before the
    // directory is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "ws"));
}

}  // namespace
}  // namespace qvt::commands::membership
