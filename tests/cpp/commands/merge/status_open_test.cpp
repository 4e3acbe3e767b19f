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
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using DK = mv1::ParticipantDriftKind;
using PS = mv1::ParticipantState;

// ---------------------------------------------------------------------------------------------
// The verdict on live facts

const std::string kBefore(40, 'b');
const std::string kSource(40, 'd');
const std::string kOther(40, '9');

mv1::MergeParticipantRecord member_row(PS state) {
    mv1::MergeParticipantRecord row;
    row.path = "libs/m";
    row.target_kind = mv1::MergeTargetKind::Member;
    row.target_branch = "main";
    row.before_commit = kBefore;
    row.source_commit = kSource;
    row.state = state;
    if (state == PS::Merged || state == PS::FastForwarded || state == PS::Continued) {
        row.resulting_commit = kSource;
    }
    if (state == PS::Conflicted) {
        row.expected_merge_head = kSource;
    }
    return row;
}

// A repository exactly where `row` says it should be.
ParticipantLiveState exact_live(const mv1::MergeParticipantRecord& row) {
    ParticipantLiveState live;
    const std::string head = *expected_head(row);
    live.branch = row.target_branch;
    live.head = head;
    live.target_ref_commit = head;
    live.head_relation = HeadRelation::Same;
    if (row.state == PS::Conflicted) {
        live.repository_state = git::GitRepositoryState::Merge;
        live.native_merge = git::GitNativeMergeState{kSource, {"conflicted.txt"}};
    }
    return live;
}

std::vector<DK> kinds_of(const MergeParticipantObservation& observation) {
    std::vector<DK> kinds;
    for (const auto& drift : observation.drift) {
        kinds.push_back(drift.kind);
    }
    return kinds;
}

TEST(ParticipantVerdict, LiveFactsGiveDriftInOrderAndTheReadinessTheStateAllows) {
    struct Case {
        const char* name;
        PS state;
        std::function<void(ParticipantLiveState&)> change;
        std::vector<DK> drift;
        bool ready_to_continue;
        bool ready_to_abort;
    };
    const std::vector<Case> cases = {
        {"merged, exactly at its result", PS::Merged, [](ParticipantLiveState&) {}, {}, true, true},
        {"merged, one untracked file", PS::Merged, [](ParticipantLiveState& l) {
             l.status.untracked = 1;
             l.status.dirty = true;
         }, {DK::WorktreeModified}, false, false},
        {"aborted, ref back at before, HEAD detached elsewhere", PS::Aborted, [](ParticipantLiveState& l) {
             l.branch.reset();
             l.head = kOther;
             l.head_relation = HeadRelation::Diverged;
         }, {DK::BranchChanged, DK::HeadDiverged}, false, true},
        {"conflicted, native merge cleaned away at before", PS::Conflicted, [](ParticipantLiveState& l) {
             l.repository_state = git::GitRepositoryState::None;
             l.native_merge.reset();
         }, {DK::MergeStateMissing}, false, true},
        {"conflicted at its native conflict", PS::Conflicted, [](ParticipantLiveState&) {}, {}, true, true},
        {"conflicted with another MERGE_HEAD", PS::Conflicted, [](ParticipantLiveState& l) {
             l.native_merge->merge_head = kOther;
         }, {DK::MergeHeadChanged}, false, false},
        {"planned in the middle of a rebase", PS::Planned, [](ParticipantLiveState& l) {
             l.repository_state = git::GitRepositoryState::Rebase;
         }, {DK::ForeignIntegrationState}, false, false},
        {"planned with two recorded commits missing", PS::Planned, [](ParticipantLiveState& l) {
             l.missing_objects = {{"before commit", kBefore}, {"source commit", kSource}};
         }, {DK::ObjectMissing, DK::ObjectMissing}, false, false},
        {"planned, branch advanced", PS::Planned, [](ParticipantLiveState& l) {
             l.head = kOther;
             l.target_ref_commit = kOther;
             l.head_relation = HeadRelation::Advanced;
         }, {DK::TargetRefChanged, DK::HeadAdvanced}, false, false},
        {"up to date, staged change", PS::UpToDate, [](ParticipantLiveState& l) {
             l.status.staged = 1;
             l.status.dirty = true;
         }, {DK::IndexModified}, false, true},
    };
    for (const Case& c : cases) {
        mv1::MergeParticipantRecord row = member_row(c.state);
        if (c.state == PS::UpToDate) {
            row.resulting_commit = kBefore;
        }
        ParticipantLiveState live = exact_live(row);
        c.change(live);
        const MergeParticipantObservation seen = classify_participant("mem_m", row, live);
        EXPECT_EQ(kinds_of(seen), c.drift) << c.name;
        EXPECT_EQ(seen.ready_to_continue, c.ready_to_continue) << c.name;
        EXPECT_EQ(seen.ready_to_abort, c.ready_to_abort) << c.name;
        EXPECT_EQ(seen.abort_blockers.empty(), c.ready_to_abort) << c.name;
    }
}

TEST(ParticipantVerdict, DriftRowsNameTheParticipantAndWhatToDo) {
    const mv1::MergeParticipantRecord row = member_row(PS::Planned);
    ParticipantLiveState live = exact_live(row);
    live.repository_state = git::GitRepositoryState::Rebase;
    const auto seen = classify_participant("mem_m", row, live);
    ASSERT_EQ(seen.drift.size(), 1U);
    EXPECT_EQ(seen.drift[0].message,
              "participant 'mem_m' at 'libs/m': finish or abort the unrelated rebase operation before merge recovery");
    EXPECT_EQ(seen.drift[0].expected_head, kBefore);
    EXPECT_EQ(seen.drift[0].live_branch, std::optional<std::string>("main"));

    // A missing repository: an unattempted member may still be aborted, one with a pending action not.
    auto unattempted = member_row(PS::Unattempted);
    EXPECT_TRUE(missing_repository_observation("mem_m", unattempted).ready_to_abort);
    unattempted.pending_action = test::fast_forward_action(unattempted);
    const auto pending = missing_repository_observation("mem_m", unattempted);
    EXPECT_FALSE(pending.ready_to_abort);
    ASSERT_EQ(pending.drift.size(), 2U);
    EXPECT_EQ(pending.drift[1].message,
              "participant 'mem_m' at 'libs/m': pending action cannot be reconciled because the repository is missing");
}

// ---------------------------------------------------------------------------------------------
// Reads of the record around the observation

std::string text_of(const mv1::MergeOperationRecordV1& record) { return *mv1::render_record(record); }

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

void expect_refusal(const model::Result<OpenStatusAcquisition>& got, model::ErrorCode code, const std::string& text) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), code);
    EXPECT_EQ(got.error().message(), text);
}

TEST(OpenStatusAcquisition, TheTwoCopiesDecideTheAnswer) {
    const auto native = filesystem::NativeFileSystem::create();
    const std::string completed = text_of(test::completed_record());
    {
        StatusWorkspace ws;
        fs::create_directories(ws.root / ".qvt" / "merge");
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
        EXPECT_TRUE(*open_record_present(*native, ws.root, "merge-1"));
        auto interrupted = acquire_open_status_v1(*native, ws.root, "merge-1");
        ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message();
        EXPECT_EQ(interrupted->snapshot.record, test::completed_record());
        // An archive beside a record that has not ended is a contradiction, even of the same bytes.
        const std::string finalizing = text_of(test::finalizing_published_record());
        test::write_file(ws.open, finalizing);
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::MergeRecoveryRequired,
                       "open and archived copies of merge record 'merge-1' are contradictory");
        test::write_file(ws.open, completed + "# not the archived bytes\n");
        expect_refusal(acquire_open_status_v1(*native, ws.root, "merge-1"), model::ErrorCode::MergeRecoveryRequired,
                       "open and archived copies of merge record 'merge-1' are contradictory");
    }
}

// Runs `during` each time the status observes the workspace files, between its two reads.
class ObservationHook final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<ObservationHook> make(std::function<void(int)> during) {
        return std::shared_ptr<ObservationHook>(new ObservationHook(std::move(during)));
    }
    R<filesystem::FsBytes> read(const Path& path) const override {
        if (path.filename() == "qvt.lock.yml") {
            during_(++observations_);
        }
        return ForwardingFileSystem::read(path);
    }
    mutable int observations_ = 0;

private:
    explicit ObservationHook(std::function<void(int)> during)
        : ForwardingFileSystem(filesystem::NativeFileSystem::create()), during_(std::move(during)) {}
    std::function<void(int)> during_;
};

TEST(OpenStatus, ARecordChangingDuringTheObservationIsReadAgainOnce) {
    const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    const std::string text = text_of(test::executing_record());
    struct Case {
        const char* name;
        std::function<void(const StatusWorkspace&, int)> during;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const StatusWorkspace&, int) {}, true},
        {"rewritten during the first attempt",
         [&](const StatusWorkspace& ws, int n) {
             if (n == 1) test::write_file(ws.open, text + "# rewritten\n");
         },
         true},
        {"rewritten during both attempts",
         [&](const StatusWorkspace& ws, int n) { test::write_file(ws.open, text + "# " + std::to_string(n) + "\n"); },
         false},
        {"removed during the first attempt",
         [](const StatusWorkspace& ws, int n) {
             if (n == 1) fs::remove(ws.open);
         },
         false},
    };
    for (const Case& c : cases) {
        StatusWorkspace ws;
        test::write_file(ws.open, text);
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

}  // namespace
}  // namespace qvt::commands::merge
