/*
 * These tests pin down how a merge's status is answered from its record file. The first looks only
 * at which of two files exist, the open record and its archived copy, and at whether their bytes
 * agree. The second changes the open record while a status call is running, through a file system
 * that runs a callback when the lock file is read. The third uses a real Git repository to show a
 * journalled action being matched against the live branch. Every case works in its own temporary
 * workspace, and files written by one step stay in place for the steps after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/merge/status_observe.hpp"
#include "commands/merge/status_open.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/fs_forwarding.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using DK = mv1::ParticipantDriftKind;
using PS = mv1::ParticipantState;

// ---------------------------------------------------------------------------------------------
// Reads of the record around the observation

std::string text_of(const mv1::MergeOperationRecordV1& record) { return *mv1::render_record(record); }

// The members depend on their order: root is built from tmp, and both record paths from root. The
// root is made canonical because refusal texts quote full paths, which would differ from the
// expected ones if the temporary directory were reached through a symbolic link. Constructing the
// struct writes neither record.
struct StatusWorkspace {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    fs::path open = root / ".qvt" / "merge" / "merge-1.yaml";
    fs::path done = root / ".qvt" / "merge" / "done" / "merge-1.yaml";
    operation::OperationContext context = [] {
        operation::OperationContext c;
        c.operation_id = "op_status";
        c.request_id = "r1";
        c.schema_version = "v0";
        c.action = protocol::ActionKind::Merge;
        return c;
    }();
};

// The fatal assertion needs a function returning void, and it leaves only this helper. A caller
// therefore carries on to its next step after a failure here.
void expect_refusal(const model::Result<OpenStatusAcquisition>& got, model::ErrorCode code, const std::string& text) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), code);
    EXPECT_EQ(got.error().message(), text);
}

// The steps form one sequence over the same two paths: neither file, archive only, both equal,
// then both differing. Moving a step changes what the later ones find on disk.
TEST(OpenStatusAcquisition, TheTwoCopiesDecideTheAnswer) {
    const auto native = filesystem::NativeFileSystem::create();
    const std::string completed = text_of(test::completed_record());
    {
        StatusWorkspace ws;
        fs::create_directories(ws.root / ".qvt" / "merge");
        // With neither file present the text says "merge record"; once the archive exists, the
        // same call says "open merge record" below. The code is the same for both, so only the
        // text tells the two situations apart.
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::OperationNotFound,
                       "merge record 'merge-1' was not found");
        auto no_archive = acquire_archived(*native, ws.root, "merge-1");
        ASSERT_FALSE(no_archive.has_value());
        EXPECT_EQ(no_archive.error().message(), "archived merge record 'merge-1' was not found");
        test::write_file(ws.done, completed);
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::OperationNotFound,
                       "open merge record 'merge-1' was not found");
        // Only the archive: the entry's reads find it and answer from it.
        EXPECT_FALSE(*open_record_present(*native, ws.root, "merge-1"));
        auto archived = acquire_archived(*native, ws.root, "merge-1");
        ASSERT_TRUE(archived.has_value()) << archived.error().message();
        EXPECT_EQ(archived->bytes, completed);
        auto answer = archived_status("merge-1", *archived, ws.context);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->state, protocol::MergeOperationState::Completed);
        EXPECT_FALSE(answer->open);
        EXPECT_EQ(answer->participants.size(), test::completed_record().selected_targets.size());
        // An archive move that wrote the archive but did not yet remove the open copy.
        test::write_file(ws.open, completed);
        // Both files now hold the same completed record. That pair is accepted as an archive move
        // cut short, so the open copy still answers.
        EXPECT_TRUE(*open_record_present(*native, ws.root, "merge-1"));
        auto interrupted = acquire_open_status_v1(*native, ws.root, "merge-1");
        ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message();
        EXPECT_EQ(interrupted->snapshot.record, test::completed_record());
        // An archive beside a record that has not ended is a contradiction, even of the same bytes;
        // the answer names the way out, and the name the archived copy would be kept under.
        const std::string contradiction =
            "open and archived copies of merge record 'merge-1' are contradictory: the archived copy is an earlier "
            "merge's under the same id. `qvt merge --abort` or `qvt merge --continue` ends the open merge and keeps "
            "that copy as '" +
            (fs::canonical(ws.root) / ".qvt/merge/done/merge-1.yaml.earlier").string() + "'";
        const std::string finalizing = text_of(test::finalizing_published_record());
        // Only the open copy is replaced. The archive keeps the completed record, so the two now
        // disagree on whether the merge has ended.
        test::write_file(ws.open, finalizing);
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::MergeRecoveryRequired,
                       contradiction);
        // The record is completed again, as in the accepted pair above, but the appended text
        // makes the bytes differ. Agreement is therefore judged on the exact bytes, and a
        // completed open record alone is not enough.
        test::write_file(ws.open, completed + "# not the archived bytes\n");
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::MergeRecoveryRequired,
                       contradiction);
        // A name taken already is passed over, never replaced.
        test::write_file(ws.done.parent_path() / "merge-1.yaml.earlier", "kept\n");
        // The contradiction from the previous step still stands. Since merge-1.yaml.earlier now
        // exists, the name offered moves on to merge-1.yaml.earlier-2.
        auto next = acquire_open_status_v1(*native, ws.root, "merge-1");
        ASSERT_FALSE(next.has_value());
        EXPECT_TRUE(next.error().message().ends_with("merge-1.yaml.earlier-2'")) << next.error().message();
    }
}

// Runs `during` each time the status observes the workspace files, between its two reads.
class ObservationHook final : public test::ForwardingFileSystem {
public:
    // The constructor is private, so std::make_shared could not call it; the new expression works
    // because it stands inside the class.
    static std::shared_ptr<ObservationHook> make(std::function<void(int)> during) {
        return std::shared_ptr<ObservationHook>(new ObservationHook(std::move(during)));
    }
    // The callback runs before the read is forwarded, so its change is on disk by the time the
    // lock file's read returns. Reads of other files pass through uncounted. The counter is raised
    // first, so the first observation is number 1.
    R<filesystem::FsBytes> read(const Path& path) const override {
        if (path.filename() == "qvt.lock.yml") {
            during_(++observations_);
        }
        return ForwardingFileSystem::read(path);
    }
    // Mutable because read is const in the interface yet has to count its calls.
    mutable int observations_ = 0;

private:
    explicit ObservationHook(std::function<void(int)> during)
        : ForwardingFileSystem(filesystem::NativeFileSystem::create()), during_(std::move(during)) {}
    std::function<void(int)> during_;
};

// A changed record gets one more attempt. If the second attempt also sees a change, or the record
// has gone, the call is refused instead of answering from a record that no longer matches the
// disk.
TEST(OpenStatus, ARecordChangingDuringTheObservationIsReadAgainOnce) {
    const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    const std::string text = text_of(test::executing_record());
    struct Case {
        const char* name;
        std::function<void(const StatusWorkspace&, int)> during;
        // False means the call must fail with MergeRecoveryRequired and the text about both
        // attempts, which the removed record shares.
        bool answered;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const StatusWorkspace&, int) {}, true},
        {"rewritten during the first attempt",
         [&](const StatusWorkspace& ws, int n) {
             // Only observation 1 writes, so the second attempt finds the rewritten bytes both
             // before and after its observation and can answer.
             if (n == 1) test::write_file(ws.open, text + "# rewritten\n");
         },
         true},
        {"rewritten during both attempts",
         [&](const StatusWorkspace& ws, int n) { test::write_file(ws.open, text + "# " + std::to_string(n) + "\n"); },
         false},
        {"removed during the first attempt",
         [](const StatusWorkspace& ws, int n) {
             // The file is not put back, so the second attempt has no record to read and the case
             // ends in refusal.
             if (n == 1) fs::remove(ws.open);
         },
         false},
    };
    for (const Case& c : cases) {
        StatusWorkspace ws;
        test::write_file(ws.open, text);
        // The hook holds references to the case and the workspace, so it must not outlive this
        // loop pass. The number it passes on tells the case which attempt is running.
        const auto hook = ObservationHook::make([&](int n) { c.during(ws, n); });
        auto answered = open_status(*git, *hook, ws.root, "merge-1", ws.context);
        if (c.answered) {
            ASSERT_TRUE(answered.has_value()) << c.name << ": " << answered.error().message();
            EXPECT_EQ(answered->merge_id, std::optional<std::string>("merge-1"));
            EXPECT_TRUE(answered->open);
            // The record's members are not on disk here: each selected row says so.
            ASSERT_EQ(answered->participants.size(), 3U) << c.name;
            for (const auto& row : answered->participants) {
                ASSERT_FALSE(row.drift.empty()) << c.name;
                EXPECT_EQ(row.drift[0].kind, protocol::MergeParticipantDriftKind::RepositoryMissing) << row.target_id;
            }
        } else {
            ASSERT_FALSE(answered.has_value()) << c.name;
            EXPECT_EQ(answered.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
            EXPECT_EQ(answered.error().message(), "checked v1 source 'merge-1' changed during both status attempts");
        }
    }
}

// A member whose journalled fast-forward already moved its branch: status shows the action as
// completed and the member ready, where the row alone would show an advanced head.
TEST(OpenStatus, APendingActionShowsItsReconciliation) {
    // The record is written once and never updated. The two status calls differ only in where main
    // points, so any change in the answer comes from comparing the journalled action with the
    // repository.
    const auto git = git::Git2Repository::create();
    const auto native = filesystem::NativeFileSystem::create();
    StatusWorkspace ws;
    const std::string repo = (ws.root / "apps" / "a").string();
    test::isolate_git_environment();
    test::git_output({"init", "-q", "-b", "main", repo});
    const auto in_repo = [&](std::vector<std::string> arguments) {
        // The options go in front because Git expects -C and -c before the subcommand. Passing the
        // identity on each call means the commits need no configured user.
        arguments.insert(arguments.begin(), {"-C", repo, "-c", "user.name=Member", "-c", "user.email=m@example.invalid"});
        const std::string date = test::next_git_date();
        return test::git_output(arguments, {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    };
    in_repo({"commit", "-q", "--allow-empty", "-m", "base"});
    const std::string before = in_repo({"rev-parse", "HEAD"});
    in_repo({"commit", "-q", "--allow-empty", "-m", "feature"});
    const std::string source = in_repo({"rev-parse", "HEAD"});
    // Main goes back to the base commit while the feature commit stays reachable by its id. Both
    // commits are empty and share one tree, so moving the branch leaves the checkout unmodified.
    in_repo({"update-ref", "refs/heads/main", before});

    mv1::MergeOperationRecordV1 record = test::executing_record();
    mv1::MergeParticipantRecord& row = record.participants.at("mem_a");
    row.target_branch = "main";
    row.before_commit = before;
    row.source_commit = source;
    // The action is made from the row, so the branch and both commits have to be set first.
    row.pending_action = test::fast_forward_action(row);
    test::write_file(ws.open, text_of(record));

    // A lambda returning a value cannot use a fatal assertion, so a failed status is noted and
    // yields an empty optional, which the callers then assert on.
    const auto member_row = [&]() -> std::optional<protocol::MergeRepoSummary> {
        auto answered = open_status(git, *native, ws.root, "merge-1", ws.context);
        EXPECT_TRUE(answered.has_value()) << (answered ? "" : answered.error().message());
        for (const auto& summary : answered ? answered->participants : std::vector<protocol::MergeRepoSummary>{}) {
            if (summary.target_id == "mem_a") {
                return summary;
            }
        }
        return std::nullopt;
    };
    const auto at_retry = member_row();
    ASSERT_TRUE(at_retry && at_retry->pending_action);
    EXPECT_EQ(at_retry->pending_action->status, protocol::MergePendingActionStatus::AtRetryPoint);
    EXPECT_TRUE(at_retry->ready);

    // This does what the fast-forward would have done, without touching the record: the state left
    // when a merge stops between moving the branch and saving that it did.
    in_repo({"update-ref", "refs/heads/main", source});
    const auto done = member_row();
    ASSERT_TRUE(done && done->pending_action);
    EXPECT_EQ(*done->pending_action,
              (protocol::MergePendingActionSummary{protocol::MergePendingActionKind::FastForward,
                                                   protocol::MergePendingActionStatus::Completed,
                                                   "pending action completed exactly and can be adopted durably"}));
    EXPECT_TRUE(done->ready);
    EXPECT_TRUE(done->consistent);
    EXPECT_TRUE(done->drift.empty());
    EXPECT_EQ(done->live_head, source);
}

}  // namespace
}  // namespace qvt::commands::merge
