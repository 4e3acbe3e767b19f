/*
 * Checks which groups of record fields a numbered merge transition may change and which containers
 * it retires. Most tests build a predecessor record and a changed copy, name the transition by
 * number and typed subject in a TransitionEffect, and have footprint::verify compare the groups
 * that really differ with the expected ones. verify_known_diff is in addition held to the current
 * writer version, so a record passed to it needs that installed first. The retirement test needs
 * no records and asks the effect alone. Messages are compared word for word, so renaming a field
 * group or rewording a refusal means changing the expectations here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "merge/lifecycle/effect.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

using OS = v1::OperationState;
using Edit = std::function<void(v1::MergeOperationRecordV1&)>;

// An executing record whose participants are all integrated, and the finalizing record that
// entering finalization leaves.
v1::MergeOperationRecordV1 before_finalizing() {
    // Winding back only the state keeps the participants as finalization needs them, so the step
    // to Finalizing has no other difference to account for.
    auto record = test::finalizing_record();
    record.state = OS::Executing;
    return record;
}

TEST(Footprint, RefusesAnyFieldOutsideTheTransition) {
    const auto predecessor = before_finalizing();
    auto reduced = predecessor;
    reduced.state = OS::Finalizing;
    reduced.writer_version = std::string(current_writer_version());
    const TransitionEffect effect = TransitionEffect::operation_wide(3);
    // The control for the table below: the unedited pair has to pass, otherwise a case could be
    // refused for something other than its own edit. The writer version set above is not listed as
    // a field group in the mismatch messages.
    ASSERT_TRUE(effect.verify_known_diff(predecessor, reduced).has_value());

    const std::string prefix = "v1 transition effect rejected: ";
    // Every edited record still carries the legitimate state change, so the actual set starts with
    // OperationState and each case appends the group it disturbed. Adding a recovery context, for
    // example, gives actual={OperationState, RecoveryContext} against expected={OperationState}.
    const std::string mismatch = prefix + "transition effect mismatch: actual={OperationState, ";
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    // Two kinds of refusal are covered. Data that no transition may alter, such as the merge id or
    // a participant's path, gets a fixed message without field names. Data that other transitions
    // do alter is reported as a group: a changed resulting commit counts as Outcome, and a
    // publication that appears where there was none counts as Publication(Decision).
    const Case cases[] = {
        {"selected targets", [](auto& r) { r.selected_targets.pop_back(); }, prefix + "immutable record data changed"},
        {"baseline", [](auto& r) { r.baseline.root_branch = "other"; }, prefix + "immutable record data changed"},
        {"an extra top-level key", [](auto& r) { r.extra.emplace("zz", yaml::Value::null()); },
         prefix + "immutable record data changed"},
        {"merge id", [](auto& r) { r.merge_id = "merge-2"; }, prefix + "immutable record data changed"},
        {"a participant removed", [](auto& r) { r.participants.erase("mem_b"); }, prefix + "immutable record data changed"},
        {"a participant's path", [](auto& r) { r.participants.at("mem_a").path = "apps/z"; },
         prefix + "immutable participant data changed"},
        {"a participant's commit message", [](auto& r) { r.participants.at("mem_b").commit_message += "!"; },
         prefix + "immutable participant data changed"},
        {"recovery context", [](auto& r) { r.recovery_context = v1::RecoveryContextV1{}; },
         mismatch + "RecoveryContext}, expected={OperationState}"},
        {"accepted workspace", [](auto& r) { r.accepted_workspace = *test::completed_record().accepted_workspace; },
         mismatch + "Acceptance}, expected={OperationState}"},
        {"pending rollback", [](auto& r) { r.pending_rollback = v1::PendingRollbackActionV1{v1::PendingRollbackActionV1::PublicationEvidence{}}; },
         mismatch + "PendingRollback}, expected={OperationState}"},
        {"pending preservation",
         [](auto& r) {
             // A default row is enough, because going from absent to present already counts as a
             // change of the group.
             r.pending_preservation = v1::PendingPreservationActionV1{v1::PendingPreservationActionV1::BackupRef{}};
         },
         mismatch + "PendingPreservation}, expected={OperationState}"},
        {"preservation handoff",
         [](auto& r) {
             r.preservation_publication_handoff = v1::PreservationPublicationHandoffV1{
                 v1::PreservationPublicationHandoffV1::EvidencePending{}};
         },
         mismatch + "PreservationPublicationHandoff}, expected={OperationState}"},
        {"a participant's drift", [](auto& r) { r.participants.at("mem_a").drift.push_back({}); },
         mismatch + "Participant { member_id: \"mem_a\", field: Drift }}, expected={OperationState}"},
        {"a participant's pending action",
         [](auto& r) {
             // Taken by reference so that the new action lands in the record under test; the
             // action is built from the same row.
             auto& row = r.participants.at("mem_b");
             row.pending_action = test::fast_forward_action(row);
         },
         mismatch + "Participant { member_id: \"mem_b\", field: PendingAction }}, expected={OperationState}"},
        {"a participant's outcome", [](auto& r) { r.participants.at("@root").resulting_commit = std::string(40, '1'); },
         mismatch + "Participant { member_id: \"@root\", field: Outcome }}, expected={OperationState}"},
        {"a participant's error",
         [](auto& r) { r.participants.at("mem_a").error = v1::MergeRecordError{model::ErrorCode::IoError, "x", {}}; },
         mismatch + "Participant { member_id: \"mem_a\", field: Error }}, expected={OperationState}"},
        {"a participant's preservation", [](auto& r) { r.participants.at("mem_a").preservation.push_back({}); },
         mismatch + "Participant { member_id: \"mem_a\", field: Preservation }}, expected={OperationState}"},
        {"publication appears", [](auto& r) { r.publication = v1::PublicationProgress{}; },
         mismatch + "Publication(Decision)}, expected={OperationState}"},
        {"operation drift", [](auto& r) { r.operation_drift.push_back({}); },
         mismatch + "OperationDrift}, expected={OperationState}"},
    };
    for (const Case& c : cases) {
        // Starting from `reduced` each time keeps the edits from adding up, so each message names
        // one extra group.
        auto changed = reduced;
        c.edit(changed);
        const auto verified = footprint::verify(effect, predecessor, changed);
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_EQ(verified.error().message(), c.message) << c.name;
        EXPECT_EQ(verified.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
    }

    auto old_writer = reduced;
    // Only the writer version differs from the accepted pair above, so the refusal can have no
    // other cause.
    old_writer.writer_version = "1.0.9";
    const auto refused = effect.verify_known_diff(predecessor, old_writer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), prefix + "transition did not install the current writer version");
}

TEST(Footprint, PublicationGroupsAreTellApart) {
    auto predecessor = test::finalizing_published_record();
    auto candidate = predecessor;
    // One field changes, and the same pair is then judged under two numbers. Transition 22 expects
    // Publication(Step) and refuses it, while 25 accepts it, so a publication is checked by its
    // parts and not as one block.
    candidate.publication->candidate_marker_path = "qvt.conf/markers/other.yml";
    const auto as_step = footprint::verify(TransitionEffect::operation_wide(22), predecessor, candidate);
    ASSERT_FALSE(as_step.has_value());
    EXPECT_EQ(as_step.error().message(),
              "v1 transition effect rejected: transition effect mismatch: actual={Publication(Candidate)}, "
              "expected={Publication(Step)}");
    EXPECT_TRUE(footprint::verify(TransitionEffect::operation_wide(25), predecessor, candidate).has_value());
}

TEST(Footprint, ParticipantRules) {
    auto predecessor = test::awaiting_record();
    // The error and the pending action are set on the predecessor so that removing them below is a
    // real change and not a comparison of empty with empty.
    predecessor.participants.at("mem_a").error = v1::MergeRecordError{model::ErrorCode::MergeDrift, "moved", {}};
    predecessor.participants.at("mem_a").pending_action = test::fast_forward_action(predecessor.participants.at("mem_a"));

    // An outcome may clear the existing error, never rewrite it.
    auto cleared = predecessor;
    auto& row = cleared.participants.at("mem_a");
    row.pending_action.reset();
    row.error.reset();
    test::set_row_state(cleared, "mem_a", v1::ParticipantState::Merged);
    EXPECT_TRUE(footprint::verify(TransitionEffect::participant(9, "mem_a"), predecessor, cleared).has_value());
    // Copied from the accepted `cleared` record, so the new error is the only difference. It gets
    // a message of its own instead of the general mismatch, because Error is a group this
    // transition may touch, though only by emptying it.
    auto rewritten = cleared;
    rewritten.participants.at("mem_a").error = v1::MergeRecordError{model::ErrorCode::MergeDrift, "moved again", {}};
    const auto refused = footprint::verify(TransitionEffect::participant(9, "mem_a"), predecessor, rewritten);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "v1 transition effect rejected: participant outcome may only clear the participant's existing error");

    // An owned resolution failure may not touch the outcome fields.
    auto resolution = predecessor;
    resolution.state = OS::Halted;
    // The halt alone would not show the rule; the resulting commit is the outcome field that makes
    // this record refusable. The participant's error and pending action stay as they were.
    resolution.participants.at("mem_a").resulting_commit = std::string(40, '2');
    const auto owned = footprint::verify(TransitionEffect{17, TransitionEffect::ParticipantFailure{"mem_a", {}}},
                                         predecessor, resolution);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().message(),
              "v1 transition effect rejected: owned resolution failure may not change participant outcome fields");

    // A subject of the wrong kind.
    const auto wrong = footprint::verify(TransitionEffect::operation_wide(9), predecessor, cleared);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "v1 transition effect rejected: transition effect has the wrong typed subject");
}

TEST(Footprint, RecordedNoopOfThePublicationRoot) {
    auto predecessor = test::finalizing_published_record();
    // Set before the copy is made, so both records share the state and the added preservation row
    // remains the only difference.
    predecessor.state = OS::Preserving;
    auto reduced = predecessor;
    reduced.publication->root_preservation.push_back({});
    // An owner without a member id is the publication root, for which transition 41 expects
    // Publication(Preservation). With "mem_a" as owner the same number expects that participant's
    // Preservation group, so the same records fail below.
    EXPECT_TRUE(footprint::verify(TransitionEffect{41, TransitionEffect::PreservationOwner{}}, predecessor, reduced)
                    .has_value());
    const auto member_owner =
        footprint::verify(TransitionEffect{41, TransitionEffect::PreservationOwner{"mem_a"}}, predecessor, reduced);
    ASSERT_FALSE(member_owner.has_value());
    EXPECT_EQ(member_owner.error().message(),
              "v1 transition effect rejected: transition effect mismatch: actual={Publication(Preservation)}, "
              "expected={Participant { member_id: \"mem_a\", field: Preservation }}");
    // A finish needs its owner's pending row before.
    const auto finish =
        footprint::verify(TransitionEffect{34, TransitionEffect::PreservationOwner{}}, predecessor, reduced);
    ASSERT_FALSE(finish.has_value());
    EXPECT_EQ(finish.error().message(),
              "v1 transition effect rejected: preservation effect does not match its typed owner or phase");
}

TEST(TransitionEffect, RetiredContainers) {
    using K = RetiredContainer::Kind;
    // Reduces the retired list to its kinds and keeps the order, which the vector comparisons then
    // check as well. On an error, value_or supplies an empty list so the helper can finish, and
    // the EXPECT has already recorded the failure.
    const auto kinds = [](const TransitionEffect& effect) {
        std::vector<K> out;
        const auto retired = effect.retired();
        EXPECT_TRUE(retired.has_value());
        for (const RetiredContainer& container : retired.value_or(std::vector<RetiredContainer>{})) {
            out.push_back(container.kind);
        }
        return out;
    };
    EXPECT_EQ(kinds(TransitionEffect::operation_wide(32)), std::vector{K::RecoveryContext});
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces; lists of one kind do not need them.
    EXPECT_EQ(kinds(TransitionEffect::participant(9, "mem_a")),
              (std::vector{K::ParticipantPendingAction, K::ParticipantConflictSnapshot, K::ParticipantError}));
    EXPECT_EQ(kinds(TransitionEffect::participant(13, "mem_a")), std::vector{K::ParticipantPendingAction});
    EXPECT_EQ(kinds(TransitionEffect::participant(44, "mem_a")),
              (std::vector{K::PendingRollback, K::ParticipantConflictSnapshot, K::ParticipantError}));
    EXPECT_EQ(kinds(TransitionEffect{37, TransitionEffect::PreservationOwner{}}), std::vector{K::PendingPreservation});
    EXPECT_EQ(kinds(TransitionEffect{54, TransitionEffect::OperationDrift{v1::OperationDriftKind::RecordUnreadable}}),
              std::vector{K::OperationDriftRow});
    // Retiring nothing is a successful empty list, unlike the error below.
    EXPECT_TRUE(kinds(TransitionEffect::operation_wide(3)).empty());
    EXPECT_TRUE(kinds(TransitionEffect::participant(8, "mem_a")).empty());
    // Number 44 was accepted above with a participant, so the missing member is what makes this
    // one an error.
    const auto wrong = TransitionEffect::operation_wide(44).retired();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "v1 transition effect rejected: transition effect has the wrong typed subject");
}

}  // namespace
}  // namespace qvt::merge::lifecycle
