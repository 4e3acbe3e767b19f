/*
 * Checks which step the v1 merge lifecycle takes next for a stored record and a request, and what
 * one run remembers between steps. The table test turns records into snapshots, asks the
 * dispatcher and compares the answer as one line of text, so a mismatch shows both answers in
 * full. The later tests drive V1Invocation: preparations observed and actions executed through it
 * change what it answers for later snapshots. Calls on one memory build on one another, so their
 * order within a test matters. The records are test data; no git repository is set up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "merge/authority/dispatcher.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::authority {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using R = V1LifecycleRequest;
using test::set_row_state;

// One line per answer: "observe <Kind> <member> owner=<owner> request=<Request>", "transition
// <kind number>", "respond <reason> <state>", "reject <message>", "error <message>".
std::string describe(const model::Result<V1NextAction>& answer) {
    if (!answer) {
        return "error " + answer.error().message();
    }
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // The branches are picked at compile time. The last one takes whatever alternative is
            // left and reads its error member, so a new kind of answer without such a member stops
            // the build here instead of being printed wrongly.
            if constexpr (std::is_same_v<T, BoundObservationRequest>) {
                const ObservationKey& key = value.key();
                std::string text = "observe " + std::string(variant_name(key.kind.kind));
                // Kinds that concern the whole operation have no member, and the extra word is
                // left out: "observe Acceptance owner=@operation request=Continue".
                if (key.kind.has_member()) {
                    text += " " + key.kind.member_id;
                }
                return text + " owner=" + key.owner + " request=" + std::string(variant_name(key.request));
            } else if constexpr (std::is_same_v<T, V1Transition>) {
                return "transition " + std::to_string(value.kind_number());
            } else if constexpr (std::is_same_v<T, Respond>) {
                // The reason is printed as its enum number, so reordering RespondReason changes
                // the expected strings below. Without a state the line ends after the number, as
                // in "respond 0".
                std::string text = "respond " + std::to_string(static_cast<int>(value.reason));
                if (value.state) {
                    text += " " + std::string(v1::yaml_name(*value.state));
                }
                return text;
            } else {
                return "reject " + value.error.message();
            }
        },
        answer->value);
}

// Takes the record by value and hands back the changed copy, so a base record such as executing
// can serve many table rows without one edit leaking into the next.
v1::MergeOperationRecordV1 edited(v1::MergeOperationRecordV1 record, const std::function<void(v1::MergeOperationRecordV1&)>& edit) {
    edit(record);
    return record;
}

// The member must already have a row, because at throws otherwise. The action is built from that
// row, so edits to the row that the action should reflect have to come before this call.
void pending_on(v1::MergeOperationRecordV1& record, const std::string& member) {
    auto& row = record.participants.at(member);
    row.pending_action = test::fast_forward_action(row);
}

// The rows show an order of precedence: a status request is answered before the state is looked
// at, pending work comes before the choice of a new target, and only then do the record state and
// the request decide.
TEST(Dispatcher, NextActionByRecordStateAndRequest) {
    const auto executing = test::executing_record();
    // Base for several rows: the participants are settled except mem_a, which is conflicted.
    // ResumeStart leaves the conflict waiting and moves the record on, while Continue takes mem_a
    // up again.
    const auto settled_one_conflict = edited(executing, [](auto& r) {
        set_row_state(r, "mem_a", PS::Conflicted);
        set_row_state(r, "mem_b", PS::Merged);
        set_row_state(r, "@root", PS::UpToDate);
    });
    // The expected text is the whole output of describe, so a row also fixes whether a refusal
    // arrives as an answer ("reject") or as a failed result ("error").
    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        R request;
        std::string expected;
    };
    const std::string rejected = "v1 lifecycle dispatch rejected: ";
    const Case cases[] = {
        {"status answers first", test::recovery_record(executing, v1::RecoveryOriginStateV1::Executing), R::Status,
         "respond 0"},
        {"executing, first planned selected target", executing, R::ResumeStart,
         "observe ParticipantPreparation mem_a owner=mem_a request=ResumeStart"},
        {"executing, a pending action before anything", edited(executing, [](auto& r) { pending_on(r, "mem_b"); }),
         R::Continue, "observe ParticipantAction mem_b owner=mem_b request=Continue"},
        {"two pending actions: the first identifier", edited(executing, [](auto& r) {
             // mem_b is made pending first, yet @root is expected: '@' sorts before 'm', so
             // identifier order decides and not the order of the edits.
             pending_on(r, "mem_b");
             pending_on(r, "@root");
         }),
         R::Continue, "observe ParticipantAction @root owner=@root request=Continue"},
        {"executing, conflicted row waits on resume", settled_one_conflict, R::ResumeStart, "transition 1"},
        {"executing, conflicted row is prepared on continue", settled_one_conflict, R::Continue,
         "observe ParticipantPreparation mem_a owner=mem_a request=Continue"},
        {"executing, failed row outside the selection halts", edited(settled_one_conflict, [](auto& r) {
             // Marking mem_a as Merged removes the conflict, and the selection then leaves out
             // @root. Its failed row must still count: the answer is transition 2, not the
             // ParticipantsComplete observation of the fully settled row below.
             set_row_state(r, "mem_a", PS::Merged);
             r.selected_targets = {"mem_a", "mem_b"};
             set_row_state(r, "@root", PS::Failed);
         }),
         R::ResumeStart, "transition 2"},
        {"executing, all settled", edited(settled_one_conflict, [](auto& r) { set_row_state(r, "mem_a", PS::Merged); }),
         R::ResumeStart, "observe ParticipantsComplete owner=@operation request=ResumeStart"},
        {"executing, empty participants", edited(executing, [](auto& r) { r.participants.clear(); }), R::Continue,
         "observe ParticipantsComplete owner=@operation request=Continue"},
        {"executing abort", executing, R::Abort, "observe RollbackEntry owner=@operation request=Abort"},
        {"executing preserve", executing, R::Preserve, "observe PreservationEntry owner=@operation request=Preserve"},
        {"executing archive", executing, R::Archive, "reject " + rejected + "an open merge cannot be archived"},
        {"awaiting resume start", test::awaiting_record(), R::ResumeStart, "respond 1 awaiting_resolution"},
        {"awaiting continue", test::awaiting_record(), R::Continue,
         "observe ParticipantPreparation mem_a owner=mem_a request=Continue"},
        {"awaiting continue, conflicted row not selected", edited(test::awaiting_record(), [](auto& r) {
             // mem_a holds the conflict but is no longer selected, so Continue finds no selected
             // row to take up. This is a failed result, hence "error", whereas a request that is
             // not legal in the state comes back as "reject".
             r.selected_targets = {"mem_b", "@root"};
         }),
         R::Continue, "error " + rejected + "awaiting-resolution has no conflicted owner"},
        {"awaiting archive", test::awaiting_record(), R::Archive,
         "reject " + rejected + "request is not legal while the merge is stopped"},
        {"halted continue", test::halted_record(), R::Continue, "transition 0"},
        {"halted resume start", test::halted_record(), R::ResumeStart, "respond 1 halted"},
        {"halted abort", test::halted_record(), R::Abort, "observe RollbackEntry owner=@operation request=Abort"},
        {"halted with a pending action", edited(test::halted_record(), [](auto& r) { pending_on(r, "mem_a"); }),
         R::ResumeStart, "observe ParticipantAction mem_a owner=mem_a request=ResumeStart"},
        {"finalizing without acceptance", test::finalizing_record(), R::Continue,
         "observe Acceptance owner=@operation request=Continue"},
        {"finalizing with acceptance", test::finalizing_published_record(), R::ResumeStart,
         "observe Publication owner=@publication request=ResumeStart"},
        {"finalizing with a pending rollback row", edited(test::finalizing_record(), [](auto& r) {
             // The state is still finalizing, where Continue would otherwise observe Acceptance.
             // The rollback row goes first, so work already journalled is picked up before the
             // state is consulted.
             r.pending_rollback = v1::PendingRollbackActionV1{v1::PendingRollbackActionV1::PublicationEvidence{}};
         }),
         R::Continue, "observe RollbackCursor owner=@rollback request=Continue"},
        {"both journal rows: preservation first", edited(test::rolling_back_record(), [](auto& r) {
             // The state is rolling back and a rollback row is pending too, yet the preservation
             // cursor is chosen. Swapping the two journal checks in the dispatcher would fail this
             // row.
             r.pending_rollback = v1::PendingRollbackActionV1{v1::PendingRollbackActionV1::PublicationEvidence{}};
             r.pending_preservation = v1::PendingPreservationActionV1{v1::PendingPreservationActionV1::BackupRef{}};
         }),
         R::Continue, "observe PreservationCursor owner=@preservation request=Continue"},
        {"finalizing archive", test::finalizing_record(), R::Archive,
         "reject " + rejected + "an open merge cannot be archived"},
        {"preserving", test::preserving_record(), R::Continue,
         "observe PreservationCursor owner=@preservation request=Continue"},
        {"rolling back", test::rolling_back_record(), R::Abort, "observe RollbackCursor owner=@rollback request=Abort"},
        {"completed continue", test::completed_record(), R::Continue, "respond 2 completed"},
        {"completed archive", test::completed_record(), R::Archive, "observe Archive owner=@operation request=Archive"},
        {"aborted resume start", test::aborted_record(), R::ResumeStart, "respond 2 aborted"},
        {"recovery on abort", test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted), R::Abort,
         "observe Recovery owner=@operation request=Abort"},
    };
    for (const Case& c : cases) {
        // The snapshot gets a name because the observation request is compared with it again
        // below.
        const StoredV1Record snapshot = test::snapshot_of(c.record);
        const auto answer = dispatcher::next_action(snapshot, c.request);
        EXPECT_EQ(describe(answer), c.expected) << c.name;
        if (answer) {
            if (const auto* observe = std::get_if<BoundObservationRequest>(&answer->value)) {
                // An issued request must belong to the snapshot and the lifecycle request it came
                // from. The text comparison cannot see this, as describe prints only the key.
                EXPECT_TRUE(observe->matches(snapshot, c.request)) << c.name;
            }
        }
    }
}

// A run that has already prepared mem_a must not offer its conflict again, or Continue would
// circle on the same member. The conflict is skipped only because this run's memory holds mem_a.
TEST(Invocation, PassesOverAConflictPreparedInThisRun) {
    auto record = test::executing_record();
    // @root is left out of the selection and settled, so the answers below depend on mem_a and
    // mem_b alone.
    record.selected_targets = {"mem_a", "mem_b"};
    set_row_state(record, "@root", PS::UpToDate);
    set_row_state(record, "mem_a", PS::Conflicted);
    // Copies the record on each call, so mem_a stays conflicted throughout and only the state of
    // mem_b varies.
    const auto with_b = [&](PS state) {
        auto copy = record;
        set_row_state(copy, "mem_b", state);
        return copy;
    };
    V1Invocation memory;
    // Remember mem_a: its preparation is observed while it is still planned.
    {
        // This is a separate record in which mem_a is still planned, unlike the conflicted one
        // above. What memory learns here has to carry over to the later snapshots.
        auto planned = test::executing_record();
        planned.selected_targets = {"mem_a", "mem_b"};
        const StoredV1Record snapshot = test::snapshot_of(planned);
        auto request = BoundObservationRequest::issue(snapshot, R::Continue, {ObservationKind::Kind::ParticipantPreparation, "mem_a"});
        ASSERT_TRUE(memory.observe(planned, *request).has_value());
    }
    // mem_a is conflicted and comes first in the selection, but it is remembered, so the choice
    // falls on mem_b.
    EXPECT_EQ(describe(memory.next_action(test::snapshot_of(with_b(PS::Planned)), R::Continue)),
              "observe ParticipantPreparation mem_b owner=mem_b request=Continue");
    // With mem_b settled, only the remembered conflict is left. There is nothing to prepare, and
    // the answer is the transition that the table expects for a conflict waiting on ResumeStart.
    EXPECT_EQ(describe(memory.next_action(test::snapshot_of(with_b(PS::UpToDate)), R::Continue)), "transition 1");
    // The conflict of mem_b was not prepared in this run, so it is still offered. Being conflicted
    // is not enough to be passed over.
    EXPECT_EQ(describe(memory.next_action(test::snapshot_of(with_b(PS::Conflicted)), R::Continue)),
              "observe ParticipantPreparation mem_b owner=mem_b request=Continue");
    EXPECT_EQ(describe(V1Invocation{}.next_action(test::snapshot_of(with_b(PS::Planned)), R::Continue)),
              "observe ParticipantPreparation mem_a owner=mem_a request=Continue")
        << "an empty memory answers as the dispatcher";
}

// Observing the same preparation twice on an executing record means the first one changed nothing.
// The memory turns that into an error, which keeps a run from looping.
TEST(Invocation, RefusesASecondPreparationWithoutProgress) {
    auto record = test::executing_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto request = BoundObservationRequest::issue(snapshot, R::ResumeStart, {ObservationKind::Kind::ParticipantPreparation, "mem_a"});
    ASSERT_TRUE(request.has_value());
    V1Invocation memory;
    ASSERT_TRUE(memory.observe(record, *request).has_value());
    // Neither the record nor the request has changed since the first call, which is what counts as
    // no progress.
    const auto again = memory.observe(record, *request);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), model::ErrorCode::MergeRecoveryRequired);
    // The error names the member and its path as separate fields, so a caller need not parse them
    // out of the message.
    EXPECT_EQ(again.error().member_id(), "mem_a");
    EXPECT_EQ(again.error().member_path(), "apps/a");
    EXPECT_NE(again.error().message().find("v1 lifecycle dispatch rejected: participant preparation made no progress "
                                           "within this invocation"),
              std::string::npos)
        << again.error().message();
    // On an awaiting record preparations are not remembered.
    const auto awaiting = test::awaiting_record();
    // A fresh memory is used so that the refusal above has no influence. The request is the same
    // one; only the record passed beside it is in another state, and that state decides whether
    // the preparation is remembered.
    V1Invocation other;
    EXPECT_TRUE(other.observe(awaiting, *request).has_value());
    EXPECT_TRUE(other.observe(awaiting, *request).has_value());
}

// An action may be executed once per run. A second attempt is refused, and the refusal depends on
// how the first one ended.
TEST(Invocation, SecondExecutionOfAnAction) {
    V1Invocation memory;
    const auto archive = PhysicalActionKind::archive();
    // The key is made of the member and the action's content, so an equal action built later is
    // recognised as the same one.
    const auto participant = PhysicalActionKind::participant("mem_a", v1::PendingMergeAction{});
    EXPECT_TRUE(memory.before_execute(archive).has_value());
    memory.record_execution(archive, ExecutionDiagnostic::ok());
    memory.record_execution(participant, ExecutionDiagnostic::failed(model::ModelError(model::ErrorCode::DirtyMember, "x")));
    const auto again = memory.before_execute(archive);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "v1 lifecycle dispatch rejected: owned action made no observable progress; refusing a second execution");
    // The first execution failed, so its own error comes back instead of the general refusal. The
    // user then sees the cause, DirtyMember, and not just that nothing moved.
    const auto failed_again = memory.before_execute(participant);
    ASSERT_FALSE(failed_again.has_value());
    EXPECT_EQ(failed_again.error().code(), model::ErrorCode::DirtyMember);
    EXPECT_EQ(failed_again.error().message(), "x");
    auto other_action = v1::PendingMergeAction{};
    // One changed field makes this a different action for the same member, so the earlier failure
    // does not block it.
    other_action.target_branch = "other";
    EXPECT_TRUE(memory.before_execute(PhysicalActionKind::participant("mem_a", other_action)).has_value());
}

TEST(Invocation, AfterCommitStopsOnlyForThisRunsWork) {
    V1Invocation memory;
    // Recovery stops the run even with an empty memory, unlike the halted and awaiting states
    // checked next.
    EXPECT_EQ(memory.after_commit(test::recovery_record(test::executing_record(), v1::RecoveryOriginStateV1::Executing)),
              (Respond{RespondReason::Stopped, OS::RecoveryRequired}));
    EXPECT_FALSE(memory.after_commit(test::halted_record()).has_value()) << "this run touched no one";
    EXPECT_FALSE(memory.after_commit(test::awaiting_record()).has_value());
    const auto planned = test::executing_record();
    auto request = BoundObservationRequest::issue(test::snapshot_of(planned), R::Continue,
                                                  {ObservationKind::Kind::ParticipantPreparation, "mem_a"});
    // Observing a preparation is enough to count as this run's work; no execution is recorded in
    // this test. The two records that gave no response above now give Stopped with their own
    // state.
    ASSERT_TRUE(memory.observe(planned, *request).has_value());
    EXPECT_EQ(memory.after_commit(test::halted_record()), (Respond{RespondReason::Stopped, OS::Halted}));
    EXPECT_EQ(memory.after_commit(test::awaiting_record()), (Respond{RespondReason::Stopped, OS::AwaitingResolution}));
    // An executing record gives no response even after work by this run, since there is still
    // something to go on with.
    EXPECT_FALSE(memory.after_commit(test::executing_record()).has_value());
}

}  // namespace
}  // namespace qvt::merge::authority
