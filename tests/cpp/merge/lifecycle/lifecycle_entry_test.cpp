// How the lifecycle entry answers a run: the live status of a record that waits, the archive of
// one that ended (archived first by one reverse run when the run left it open, read under the
// workspace lock when it did not), and a clear refusal where this build has no reverse lane.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/lifecycle/lifecycle_entry.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using model::ErrorCode;

// Answers that say which of them was given; the open record's presence is read from the disk.
class RecordingResponder final : public start::V1Responder {
public:
    mutable std::vector<std::string> calls;
    // Another command at work on the record while it is read: the reading it spoils, once.
    mutable std::function<std::optional<model::ModelError>()> spoiled;

    [[nodiscard]] model::Result<protocol::MergeResponse> open_status(const fs::path&, std::string_view merge_id,
                                                                     const operation::OperationContext&) const override {
        calls.push_back("open " + std::string(merge_id));
        if (spoiled) {
            if (std::optional<model::ModelError> error = std::exchange(spoiled, nullptr)()) {
                return std::unexpected(std::move(*error));
            }
        }
        protocol::MergeResponse response;
        response.merge_id = std::string(merge_id);
        response.open = true;
        return response;
    }
    [[nodiscard]] model::Result<bool> open_record_present(const fs::path& root,
                                                          std::string_view merge_id) const override {
        return fs::exists(root / ".qvt" / "merge" / (std::string(merge_id) + ".yaml"));
    }
    [[nodiscard]] model::Result<protocol::MergeResponse> archived_status(
        const fs::path& root, std::string_view merge_id, const operation::OperationContext&) const override {
        calls.push_back("archived " + std::string(merge_id));
        if (!fs::exists(root / ".qvt" / "merge" / "done" / (std::string(merge_id) + ".yaml"))) {
            return model::fail(ErrorCode::OperationNotFound, "archived merge record was not found");
        }
        protocol::MergeResponse response;
        response.merge_id = std::string(merge_id);
        response.open = false;
        return response;
    }
};

// The reverse lane as far as an archive run needs it: the terminal record is found archivable.
class ArchivingRuntime final : public V1Runtime {
public:
    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override {
        EXPECT_EQ(request.key().kind.kind, authority::ObservationKind::Kind::Archive);
        return authority::BoundExactObservation::issue(
            snapshot, request,
            authority::ExactObservationFact{authority::CompletedObservation{authority::CompletedObservation::Archive{}}});
    }
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease&, const authority::StoredV1Record&,
                                                         const authority::PhysicalActionKind&) override {
        ADD_FAILURE() << "an archive run executes nothing here";
        return authority::ExecutionDiagnostic::ok();
    }
};

struct EntryWorkspace {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path()) / "ws";
    std::shared_ptr<git::GitRepository> git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    store::LeaseServices services = test::services_over(native, git);
    store::CheckedV1Store records{native};
    operation::OperationContext context;
    LifecycleEvents events{nullptr};
    RecordingResponder responder;
    int reverse_runs = 0;

    explicit EntryWorkspace(const mv1::MergeOperationRecordV1& record) {
        fs::create_directories(root);
        test::git_output({"init", "-q", "-b", "main", root.string()});
        auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
        EXPECT_TRUE(lease) << lease.error().display();
        auto created = records.create_open(*lease, root, record);
        EXPECT_TRUE(created) << created.error().display();
    }

    [[nodiscard]] start::V1Entry entry(bool with_reverse) {
        start::ReverseRuntimeFactory factory;
        if (with_reverse) {
            factory = [this](const operation::OperationContext&) -> std::unique_ptr<V1Runtime> {
                ++reverse_runs;
                return std::make_unique<ArchivingRuntime>();
            };
        }
        return start::V1Entry{services, responder, std::move(factory)};
    }
    model::Result<protocol::MergeResponse> respond(DispositionKind kind, bool with_reverse) {
        return start::respond(entry(with_reverse), records, root, "merge-1", kind, context, events);
    }
    [[nodiscard]] fs::path open_path() const { return root / ".qvt" / "merge" / "merge-1.yaml"; }
    [[nodiscard]] fs::path archived_path() const { return root / ".qvt" / "merge" / "done" / "merge-1.yaml"; }
};

TEST(LifecycleEntry, ARecordThatWaitsIsAnsweredLive) {
    for (const DispositionKind kind : {DispositionKind::Status, DispositionKind::Stopped}) {
        EntryWorkspace ws(test::awaiting_record());
        auto response = ws.respond(kind, true);
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_TRUE(response->open);
        EXPECT_EQ(ws.responder.calls, std::vector<std::string>{"open merge-1"});
        EXPECT_EQ(ws.reverse_runs, 0);
    }
}

// A stopped run's answer is read once its lease is given back: another front end's command may
// rewrite or end the merge while it is read. The answer is read again once that is done, from the
// archive where the other command ended the merge.
TEST(LifecycleEntry, AStoppedRunsAnswerThatAnotherCommandDisturbsIsReadAgain) {
    const model::ModelError changed(ErrorCode::MergeRecoveryRequired,
                                    "checked v1 source 'merge-1' changed during both status attempts");
    for (const bool ended : {false, true}) {
        EntryWorkspace ws(test::awaiting_record());
        ws.responder.spoiled = [&]() -> std::optional<model::ModelError> {
            if (ended) {
                fs::create_directories(ws.archived_path().parent_path());
                fs::rename(ws.open_path(), ws.archived_path());
            }
            return changed;
        };
        auto response = ws.respond(DispositionKind::Stopped, true);
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->open, !ended);
        const std::vector<std::string> read = {"open merge-1", ended ? "archived merge-1" : "open merge-1"};
        EXPECT_EQ(ws.responder.calls, read);
    }
    // What no other command explains is the answer.
    EntryWorkspace ws(test::awaiting_record());
    ws.responder.spoiled = [] { return std::optional<model::ModelError>(model::ModelError(ErrorCode::DirtyMember, "x")); };
    auto refused = ws.respond(DispositionKind::Stopped, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
}

TEST(LifecycleEntry, AnEndedRecordStillOpenIsArchivedByOneReverseRunThenAnsweredFromTheArchive) {
    EntryWorkspace ws(test::completed_record());
    auto response = ws.respond(DispositionKind::Terminal, true);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_FALSE(response->open);
    EXPECT_EQ(ws.reverse_runs, 1);
    EXPECT_FALSE(fs::exists(ws.open_path()));
    EXPECT_TRUE(fs::exists(ws.archived_path()));
    EXPECT_EQ(ws.responder.calls, std::vector<std::string>{"archived merge-1"});
}

// Without a reverse lane of the caller's, the entry's own archives: the record moves byte for
// byte, and a copy a crash left in `done/` is recognised, while a foreign file there is refused
// and both files stay as they were.
TEST(LifecycleEntry, WithoutAFactoryTheEntryArchivesThroughItsOwnReverseLane) {
    struct Case {
        const char* name;
        std::optional<std::string> planted;  // in done/ before the answer; nullopt: nothing
        bool same_bytes;                     // the plant is the open record's bytes
        bool archived;
    };
    const Case cases[] = {
        {"nothing archived yet", std::nullopt, false, true},
        {"a copy a crash left", std::string(), true, true},
        {"a foreign file", std::string("not: this merge\n"), false, false},
    };
    for (const Case& c : cases) {
        EntryWorkspace ws(test::completed_record());
        const std::string before = test::read_file(ws.open_path());
        if (c.planted) {
            fs::create_directories(ws.archived_path().parent_path());
            test::write_file(ws.archived_path(), c.same_bytes ? before : *c.planted);
        }
        auto response = ws.respond(DispositionKind::Terminal, false);
        if (c.archived) {
            ASSERT_TRUE(response) << c.name << ": " << response.error().display();
            EXPECT_FALSE(response->open) << c.name;
            EXPECT_FALSE(fs::exists(ws.open_path())) << c.name;
            EXPECT_EQ(test::read_file(ws.archived_path()), before) << c.name;
            EXPECT_EQ(ws.responder.calls, std::vector<std::string>{"archived merge-1"}) << c.name;
        } else {
            ASSERT_FALSE(response) << c.name;
            EXPECT_EQ(response.error().code(), ErrorCode::ArchivedRecordUnreadable) << response.error().display();
            EXPECT_EQ(test::read_file(ws.open_path()), before) << c.name;
            EXPECT_EQ(test::read_file(ws.archived_path()), *c.planted) << c.name;
        }
    }
}

TEST(LifecycleEntry, ARecordTheRunArchivedIsReadFromTheArchiveUnderTheWorkspaceLock) {
    EntryWorkspace ws(test::completed_record());
    {
        auto lease = store::V1MutationLease::acquire_in(ws.services, ws.root);
        ASSERT_TRUE(lease) << lease.error().display();
        ASSERT_TRUE(ws.records.archive(*lease, *ws.records.load_open(ws.root, "merge-1")));
    }
    {
        // Another command holds the workspace: the archive is not read meanwhile.
        auto held = store::V1MutationLease::acquire_in(ws.services, ws.root);
        ASSERT_TRUE(held) << held.error().display();
        auto refused = ws.respond(DispositionKind::Archived, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation) << refused.error().display();
    }
    auto response = ws.respond(DispositionKind::Archived, true);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_FALSE(response->open);
    EXPECT_EQ(ws.reverse_runs, 0);
    EXPECT_EQ(ws.responder.calls, std::vector<std::string>{"archived merge-1"});
}

}  // namespace
}  // namespace qvt::merge::lifecycle
