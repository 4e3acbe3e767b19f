#include <gtest/gtest.h>

#include <cerrno>

#include "records/store.hpp"
#include "git/git2_repository.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/repo_commands.hpp"
#include "support/services.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;

class RepoCreateFailures : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path root = dir / "ws";

    void SetUp() override {
        test::isolate_git_environment();
        protocol::CreateWorkspaceRequest request;
        request.meta.request_id = "r0";
        request.meta.schema_version = "1";
        request.root = root.string();
        auto created = handle_create_workspace(test::native_services(), {}, request, "op_r0");
        ASSERT_TRUE(created.has_value()) << created.error().message();
    }

    [[nodiscard]] model::Result<protocol::CreateRepoResponse> create_with(
        const std::shared_ptr<test::FaultFileSystem>& faults) const {
        protocol::CreateRepoRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "1";
        request.member_path = "libs/core";
        const git::Git2Repository backend = git::Git2Repository::create();
        return handle_create_repo(test::services_over(faults, backend.operation_services(&operation::wall_clock_ms).repository), root, request,
                                  "op_r1");
    }
};

// The publish of the manifest fails: nothing lists the member, so its repository goes again.
TEST_F(RepoCreateFailures, RepositoryIsRemovedWhenTheManifestWasNotPublished) {
    auto faults = test::FaultFileSystem::create();
    // The repository is marked and placed by the first two renames; the third publishes the manifest.
    faults->fail("rename", filesystem::IoError::from_os(EIO), /*after=*/2);
    auto result = create_with(faults);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), model::ErrorCode::IoError);
    // The write reached its first publish step, so the repository had been made (its mark, then
    // the manifest's, the lock's and the integrity marker's staged copies).
    EXPECT_EQ(faults->call_count("rename"), 3U);
    EXPECT_EQ(faults->call_count("create_file_at"), 4U);
    EXPECT_FALSE(fs::exists(root / "libs/core"));
    auto manifest = records::store::read_manifest_in(test::native_file_system(), root);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_TRUE(manifest->members.empty());
}

// The manifest is published, the lock is not: the manifest lists the member, so it stays.
TEST_F(RepoCreateFailures, RepositoryStaysWhenTheManifestListsIt) {
    auto faults = test::FaultFileSystem::create();
    faults->fail("rename", filesystem::IoError::from_os(EIO), /*after=*/3);
    auto result = create_with(faults);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::exists(root / "libs/core/.git"));
    auto manifest = records::store::read_manifest_in(test::native_file_system(), root);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->members.size(), 1U);
    EXPECT_EQ(manifest->members[0].id, "mem_core");
}

// The lock is unreadable: the repository made for the member is removed before anything is written.
TEST_F(RepoCreateFailures, BrokenLockRemovesTheRepository) {
    test::write_file(root / "qvt.conf/qvt.lock.yml", "schema: [\n");
    test::git_output({"-C", root.string(), "add", "qvt.conf"});
    test::git_output({"-C", root.string(), "commit", "-q", "-m", "broken lock"});
    auto faults = test::FaultFileSystem::create();
    auto result = create_with(faults);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().code(), model::ErrorCode::PermissionDenied) << result.error().message();
    // The gate's refresh of the conf-integrity marker comes before the command; the command itself
    // publishes no document.
    for (const std::string& mutation : faults->mutations()) {
        if (mutation.rfind("rename ", 0) == 0) {
            EXPECT_FALSE(mutation.ends_with("-> qvt.yml") || mutation.ends_with("-> qvt.lock.yml")) << mutation;
        }
    }
    EXPECT_FALSE(fs::exists(root / "libs/core"));
    EXPECT_TRUE(fs::exists(root / "libs"));
}

}  // namespace
}  // namespace qvt::commands::membership
