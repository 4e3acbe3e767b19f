/*
 * Runs the clone-member command against a local bare repository over a file system that fails a
 * chosen rename, then checks the directories, the manifest, the lock and the event stream. The
 * fixture creates the workspace through native services first, so the injected fault can only hit
 * the clone command. A test arms the fault, calls clone_with, and reads the documents back through
 * the native file system, where no fault is armed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "commands/membership/clone_repo_member.hpp"
#include "commands/membership/create_workspace.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;
using K = protocol::OperationEventKind;

// Keeps only the kind of an event, in the order of delivery. The mutex covers the appends; the
// tests read kinds without it, after the handler has returned.
class KindSink final : public operation::EventSink {
public:
    void deliver(protocol::OperationEvent event) override {
        const std::lock_guard held(mutex_);
        kinds.push_back(event.kind);
    }
    std::mutex mutex_;
    std::vector<K> kinds;
};

// The publish of the documents fails part way: whether the checkout stays depends only on whether
// the manifest on disk lists the new member.
class RepoCloneWriteFailures : public ::testing::Test {
protected:
    // Declared before remote and root because both are built from source.dir(), and members are
    // initialised in declaration order.
    test::GitFixture source{"tool"};
    fs::path remote = source.dir() / "tool.git";
    fs::path root = source.dir() / "ws";
    KindSink sink;

    void SetUp() override {
        source.commit_file("a.txt", "a\n", "first");
        // The commit above has to come first: a bare clone copies the history as it stands at that
        // moment.
        test::git_output({"clone", "-q", "--bare", source.str(), remote.string()});
        protocol::CreateWorkspaceRequest request;
        request.meta.request_id = "r0";
        request.meta.schema_version = "1";
        request.root = root.string();
        auto created = handle_create_workspace(test::native_services(), {}, request, "op_r0");
        // A fatal assertion in SetUp keeps the test body from running, so no test clones into a
        // workspace that was not created.
        ASSERT_TRUE(created.has_value()) << created.error().message();
    }

    // Builds the Git backend and its services over the given fault file system, so the renames of
    // the command pass through it and are counted there. The sink has to be attached before the
    // handler runs, or the opening events would be lost.
    [[nodiscard]] model::Result<protocol::CloneRepoMemberResponse> clone_with(
        const std::shared_ptr<test::FaultFileSystem>& faults) {
        protocol::CloneRepoMemberRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "1";
        request.source.url = "file://" + remote.string();
        request.source.path = "libs/tool";
        git::OperationServices services = git::Git2Repository::with_file_system(faults).operation_services(&operation::wall_clock_ms);
        services.events = &sink;
        return handle_clone_repo_member(services, root, request, "op_r1");
    }
};

TEST_F(RepoCloneWriteFailures, UnpublishedManifestRemovesWhatTheCloneMade) {
    // The first rename marks the complete clone as not registered yet, the second puts it in place,
    // the third publishes the manifest.
    for (const std::size_t after : {1U, 2U}) {
        SCOPED_TRACE(after == 1 ? "placing the clone" : "publishing the manifest");
        // A new fault file system restarts the rename count for this pass. The workspace stays the
        // same, so the second pass also relies on the first one having removed its clone from the
        // same path.
        auto faults = test::FaultFileSystem::create();
        // The last argument is the number of renames let through first: with after = 1 the first
        // succeeds and the second fails.
        faults->fail("rename", filesystem::IoError::from_os(EIO), after);
        auto result = clone_with(faults);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), model::ErrorCode::IoError);
        // The count includes the failing call, so 2 for after = 1 and 3 for after = 2. The
        // clean-up therefore makes no rename of its own.
        EXPECT_EQ(faults->call_count("rename"), after + 1);
        // `libs` did not exist before: the clone made it, so it goes too, with its staging directory.
        EXPECT_FALSE(fs::exists(root / "libs"));
        auto manifest = records::store::read_manifest_in(test::native_file_system(), root);
        ASSERT_TRUE(manifest.has_value());
        EXPECT_TRUE(manifest->members.empty());
        // The error still says what the transport did, naming the member path.
        const protocol::ResponseMeta* meta = protocol::response_meta_of(result.error());
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->aggregate_status, protocol::AggregateStatus::Failed);
        ASSERT_TRUE(meta->transport.has_value());
        ASSERT_EQ(meta->transport->size(), 1U);
        EXPECT_EQ(meta->transport->front().repository_path, (root / "libs/tool").string());
        EXPECT_EQ(sink.kinds.front(), K::OperationStarted);
        EXPECT_EQ(sink.kinds.back(), K::OperationFinished);
        // The sink is shared by both passes and not cleared, so zero here means that neither pass
        // reported a finished member.
        EXPECT_EQ(std::count(sink.kinds.begin(), sink.kinds.end(), K::MemberFinished), 0);
    }
}

// Once the manifest lists the member, removing its checkout would leave a registered member
// without a repository. The command still returns an error, but the clone stays.
TEST_F(RepoCloneWriteFailures, PublishedManifestKeepsTheCheckout) {
    auto faults = test::FaultFileSystem::create();
    // Past the clone's placement and the manifest's publication: the lock's write fails.
    faults->fail("rename", filesystem::IoError::from_os(EIO), /*after=*/3);
    auto result = clone_with(faults);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::exists(root / "libs/tool/.git"));
    auto manifest = records::store::read_manifest_in(test::native_file_system(), root);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->members.size(), 1U);
    EXPECT_EQ(manifest->members[0].id, "mem_tool");
    EXPECT_EQ(manifest->members[0].path, "libs/tool");
    EXPECT_EQ(sink.kinds.back(), K::OperationFinished);
}

TEST_F(RepoCloneWriteFailures, CleanRunRecordsTheMemberAndItsEvents) {
    // The same fault file system with nothing armed, so success here shows that the failures in
    // the other tests come from the injected error.
    auto result = clone_with(test::FaultFileSystem::create());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->envelope.members.size(), 1U);
    const protocol::MemberResponse& row = result->envelope.members[0];
    EXPECT_EQ(row.status, protocol::MemberStatus::Ok);
    EXPECT_EQ(row.lock_state, protocol::LockState::Matches);
    ASSERT_TRUE(row.resolved.has_value());
    EXPECT_EQ(test::git_output({"-C", (root / "libs/tool").string(), "rev-parse", "HEAD"}), source.rev("HEAD"));
    auto lock = records::store::read_lock_in(test::native_file_system(), root);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->members.contains("mem_tool"));
    EXPECT_EQ(lock->members.at("mem_tool").commit, source.rev("HEAD"));
    // At least four events keep the two checked at the front and the two at the back from
    // overlapping, and keep size() - 2 from wrapping below zero. What lies between them is left
    // open.
    ASSERT_GE(sink.kinds.size(), 4U);
    EXPECT_EQ(sink.kinds[0], K::OperationStarted);
    EXPECT_EQ(sink.kinds[1], K::MemberStarted);
    EXPECT_EQ(sink.kinds[sink.kinds.size() - 2], K::MemberFinished);
    EXPECT_EQ(sink.kinds.back(), K::OperationFinished);
}

}  // namespace
}  // namespace qvt::commands::membership
