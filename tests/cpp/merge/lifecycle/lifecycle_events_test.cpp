/*
 * Feeds hand-built merge records to LifecycleEvents and compares the operation events that come
 * out, as ordered lines of text. A Recorder chains the reporter to an emitter and a collecting
 * sink, event_line flattens an event, and take() hands back what arrived since the previous call.
 * Most tests pass a before and an after record, since the reporter derives its events from the
 * difference. The reporter also remembers the selected and the started members between calls, so
 * the order of the calls inside a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "merge/lifecycle/lifecycle_events.hpp"
#include "support/collecting_sink.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace mv1 = merge_record::v1;
using protocol::OperationEventKind;

// Each event as one line: its kind, then what it names.
std::string event_line(const protocol::OperationEvent& event) {
    // An absent optional prints as "?", so a missing id, path or message shows up as a readable
    // mismatch instead of a read of an empty optional.
    switch (event.kind) {
        case OperationEventKind::MemberStarted:
            return "started " + event.member_id.value_or("?") + " at " + event.member_path.value_or("?");
        case OperationEventKind::MemberFinished:
            return "finished " + event.member_id.value_or("?") + (event.merge_member ? " with row" : " without row");
        case OperationEventKind::Message:
            return "artifact " + event.artifact_path.value_or("?");
        case OperationEventKind::StateChanged:
            // The number is the enum's underlying value, so the expected texts depend on
            // enumerator order: Executing prints as 0, AwaitingResolution as 1, Completed as 6.
            return "state " + event.message.value_or("?") +
                   (event.merge_state ? " (" + std::to_string(static_cast<int>(*event.merge_state)) + ")" : "");
        case OperationEventKind::RecoveryWarning:
            return "warning " + event.message.value_or("?") + " level " + std::to_string(static_cast<int>(event.level));
        // A kind not listed above still yields a line, so an unexpected event breaks the exact
        // comparisons rather than vanishing.
        default:
            return "other";
    }
}

// Declaration order matters: the emitter is built from context and sink, and events keeps a
// pointer to the emitter, so each must come after what it uses. A copied Recorder's events would
// still point at the first one's emitter.
struct Recorder {
    test::CollectingSink sink;
    operation::OperationContext context = [] {
        operation::OperationContext c;
        c.operation_id = "op_merge";
        c.request_id = "r1";
        c.schema_version = "v0";
        return c;
    }();
    operation::EventEmitter emitter{context, sink, 0};
    LifecycleEvents events{&emitter};

    // The lines emitted since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        // The sink keeps the whole history, so seen marks where the last call stopped: after
        // creation's two lines it is 2, and the next call starts at index 2.
        const auto all = sink.events();
        for (std::size_t i = seen; i < all.size(); ++i) {
            lines.push_back(event_line(all[i]));
        }
        seen = all.size();
        return lines;
    }
    std::size_t seen = 0;
};

using Lines = std::vector<std::string>;

TEST(LifecycleEvents, CreationReportsTheRecordAndItsInitialState) {
    Recorder r;
    r.events.created(test::executing_record());
    // The artifact line comes before the state line; the comparison fixes the order as well as the
    // content.
    EXPECT_EQ(r.take(), (Lines{"artifact .qvt/merge/merge-1.yaml",
                               "state merge operation state changed to Executing (0)"}));
    r.events.archived("merge-1");
    EXPECT_EQ(r.take(), Lines{"artifact .qvt/merge/done/merge-1.yaml"});
}

TEST(LifecycleEvents, AMemberIsStartedOnceByTheFirstCommitThatChangesItsRow) {
    Recorder r;
    const mv1::MergeOperationRecordV1 planned = test::executing_record();
    const mv1::MergeOperationRecordV1 pending = test::with_pending_action(planned, "mem_a");
    auto conflicted = planned;
    test::set_row_state(conflicted, "mem_a", mv1::ParticipantState::Conflicted);

    // An observation whose transition leaves the row alone: no start, still selected.
    r.events.selected("mem_a");
    // The same record on both sides means mem_a's row is equal, which must not use up the
    // selection.
    r.events.before_commit(planned, planned);
    EXPECT_EQ(r.take(), Lines{});
    EXPECT_EQ(r.events.selected_member(), std::optional<std::string>("mem_a"));

    r.events.before_commit(planned, pending);
    EXPECT_EQ(r.take(), Lines{"started mem_a at apps/a"});
    EXPECT_FALSE(r.events.selected_member().has_value());

    // Selected and changed again in the same command: not reported twice, and not even selected.
    r.events.selected("mem_a");
    // Once started, a member is refused as a selection, which is what keeps the next commit and
    // action silent.
    EXPECT_FALSE(r.events.selected_member().has_value());
    r.events.before_commit(pending, conflicted);
    r.events.before_action(conflicted, "mem_a");
    EXPECT_EQ(r.take(), Lines{});

    // A physical action reports its member directly; a member the record lacks is not reported.
    r.events.before_action(planned, "mem_b");
    // Neither member was selected beforehand, so an action depends only on the record's having the
    // row.
    r.events.before_action(planned, "mem_missing");
    EXPECT_EQ(r.take(), Lines{"started mem_b at libs/b"});
}

TEST(LifecycleEvents, ARowThatOnlyTheNextRecordHasClearsTheSelectionSilently) {
    Recorder r;
    auto without = test::executing_record();
    const auto with = without;
    // The copy above has to be taken before this erase, or both records would lack mem_b and no
    // row would appear between them.
    without.participants.erase("mem_b");
    r.events.selected("mem_b");
    r.events.before_commit(without, with);
    EXPECT_EQ(r.take(), Lines{});
    EXPECT_FALSE(r.events.selected_member().has_value());
    // With no earlier row to compare, the member is not counted as started either.
    EXPECT_TRUE(r.events.started().empty());
}

TEST(LifecycleEvents, AnOutcomeIsReportedOnceWhenItIsReached) {
    Recorder r;
    const auto planned = test::executing_record();
    auto conflicted = planned;
    test::set_row_state(conflicted, "mem_a", mv1::ParticipantState::Conflicted);
    conflicted.state = mv1::OperationState::AwaitingResolution;

    // Three differences show in one commit: the record is written, mem_a gains an outcome, and the
    // operation state moves from Executing to AwaitingResolution.
    r.events.committed(planned, conflicted);
    EXPECT_EQ(r.take(), (Lines{"artifact .qvt/merge/merge-1.yaml", "finished mem_a with row",
                               "state merge operation state changed to AwaitingResolution (1)"}));

    // Still conflicted: nothing more about it.
    r.events.committed(conflicted, conflicted);
    EXPECT_EQ(r.take(), Lines{"artifact .qvt/merge/merge-1.yaml"});

    // A pending action on it is no outcome; when it is gone again the outcome is new.
    const auto retrying = test::with_pending_action(conflicted, "mem_a");
    r.events.committed(conflicted, retrying);
    EXPECT_EQ(r.take(), Lines{"artifact .qvt/merge/merge-1.yaml"});
    // No state line is expected here, because only the pending action differs between the two
    // records.
    r.events.committed(retrying, conflicted);
    EXPECT_EQ(r.take(), (Lines{"artifact .qvt/merge/merge-1.yaml", "finished mem_a with row"}));
}

TEST(LifecycleEvents, CompletedPublicationNamesTheRootFilesInOrder) {
    Recorder r;
    auto verifying = test::finalizing_published_record();
    ASSERT_TRUE(verifying.publication.has_value());
    // Both optionals are dereferenced for the expected lines below, so the test stops here if the
    // fixture lacks either.
    ASSERT_TRUE(verifying.publication->composition_commit && verifying.publication->candidate_marker_path);
    verifying.publication->step = mv1::PublicationStep::VerifyingPublication;
    auto complete = verifying;
    complete.publication->step = mv1::PublicationStep::Complete;
    complete.state = mv1::OperationState::Completed;

    r.events.committed(verifying, complete);
    Lines expected{"artifact .qvt/merge/merge-1.yaml", "artifact git:@root/" + *complete.publication->composition_commit,
                   "artifact " + *complete.publication->candidate_marker_path, "artifact qvt.conf/qvt.lock.yml",
                   "artifact .git/info/exclude"};
    // Whether this marker is expected follows the fixture's own candidate; its place is after the
    // exclude file and before the state line.
    if (complete.publication->candidate && complete.publication->candidate->conf_integrity) {
        expected.emplace_back("artifact qvt.conf/markers/conf-integrity.yml");
    }
    expected.emplace_back("state merge operation state changed to Completed (6)");
    EXPECT_EQ(r.take(), expected);

    // Without the conf-integrity entry its marker is not named; from another step nothing is.
    auto no_conf = complete;
    no_conf.publication->candidate->conf_integrity.reset();
    r.events.committed(verifying, no_conf);
    // Kept in a variable because take() advances the cursor: a second call for the second count
    // would return nothing.
    const Lines lines = r.take();
    EXPECT_EQ(std::ranges::count(lines, "artifact qvt.conf/markers/conf-integrity.yml"), 0);
    EXPECT_EQ(std::ranges::count(lines, "artifact qvt.conf/qvt.lock.yml"), 1);
    auto earlier = verifying;
    earlier.publication->step = mv1::PublicationStep::PublishingCandidate;
    // The after record is the same as in the first commit, so the root files hang on the step from
    // VerifyingPublication to Complete, not on Complete alone.
    r.events.committed(earlier, complete);
    EXPECT_EQ(std::ranges::count(r.take(), "artifact qvt.conf/qvt.lock.yml"), 0);
}

TEST(LifecycleEvents, WithoutAnEmitterNothingIsReportedAndTheSelectionStillClears) {
    LifecycleEvents events(nullptr);
    const auto planned = test::executing_record();
    events.created(planned);
    events.selected("mem_a");
    // The row changes here, so the selection is cleared, yet the member is not entered as started
    // because no event went out.
    events.before_commit(planned, test::with_pending_action(planned, "mem_a"));
    EXPECT_FALSE(events.selected_member().has_value());
    EXPECT_TRUE(events.started().empty());
    // So the member may be selected again and is still unreported.
    events.selected("mem_a");
    EXPECT_EQ(events.selected_member(), std::optional<std::string>("mem_a"));
    // A null emitter is accepted here too, and the call simply has no effect.
    emit_crash_recovery_warning(nullptr, "ignored");
}

TEST(LifecycleEvents, TheCrashRecoveryWarningIsOneWarningEvent) {
    Recorder r;
    emit_crash_recovery_warning(&r.emitter, "crash recovery is unsupported on ext4 (no durable filesystem identity).");
    EXPECT_EQ(r.take(),
              Lines{"warning crash recovery is unsupported on ext4 (no durable filesystem identity). level 2"});
    const auto events = r.sink.events();
    // The warning concerns the whole operation, so it must carry no member or merge state;
    // event_line would not show these fields, hence the look at the raw event.
    EXPECT_FALSE(events.back().member_id || events.back().member_path || events.back().merge_state);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
