/*
 * Checks what happens to fields this program doesn't know when a stored merge record goes through
 * a transition and is written again. A test builds a snapshot whose manifest holds such fields,
 * prepares a transition from it, serializes the new record and overlays the old manifest on that
 * tree using the transition's effect. The manifest that comes back shows which fields were carried
 * over, which left with a container the effect retires, and where a moved field now sits. One test
 * pairs an effect and a tree by hand to reach the refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "merge/lifecycle/overlay.hpp"
#include "merge/lifecycle/reduce.hpp"
#include "merge_record/unknown_fields/extract.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

using namespace authority;
using PS = v1::ParticipantState;

// Walks down mapping keys from the root and returns a pointer into the tree itself, so an edit
// through it changes the caller's tree. The result is never null: at a missing key it reports a
// failure and returns the deepest node reached.
yaml::Value* at(yaml::Value& tree, std::initializer_list<std::string_view> path) {
    yaml::Value* node = &tree;
    for (std::string_view key : path) {
        yaml::Value* next = nullptr;
        for (auto& [k, v] : node->entries) {
            if (k.kind == yaml::ValueKind::String && k.string == key) {
                next = &v;
            }
        }
        // A non-fatal check, because gtest's ASSERT macros can't be used in a function that
        // returns a value; the early return below keeps the walk from dereferencing null.
        EXPECT_NE(next, nullptr) << key;
        if (next == nullptr) {
            return node;
        }
        node = next;
    }
    return node;
}

// A snapshot of `record` as a newer writer left it: the tree edited by `add`, read back with its
// unknown fields kept.
StoredV1Record with_unknown(const v1::MergeOperationRecordV1& record, const std::function<void(yaml::Value&)>& add) {
    yaml::Value tree = record.serialize();
    add(tree);
    // Reading the edited tree back also proves that the reader accepts a record with the extra
    // keys in it.
    auto read = v1::MergeOperationRecordV1::deserialize(tree);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
    // If the read failed, the record passed in stands in, so the test goes on with the failure
    // already reported.
    StoredV1Record snapshot = test::snapshot_of(read ? *read : record);
    // The manifest is taken from the edited tree, where the added keys are, and attached to the
    // snapshot separately from the typed record.
    auto manifest = merge_record::unknown_fields::extract_v1(tree);
    EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().detail);
    if (manifest) {
        snapshot.unknown_fields = *manifest;
    }
    return snapshot;
}


// Puts one field at the top level, which no transition takes away, and one inside mem_a's pending
// action, which lives only as long as that action. The record must already hold the action for the
// second lookup to succeed.
void add_pending_and_top_fields(yaml::Value& tree) {
    tree.add("zz_future", yaml::Value::of_string("kept"));
    at(tree, {"participants", "mem_a", "pending_action"})->add("zz_hint", yaml::Value::of_unsigned(7));
}

// Runs the two steps in order: the transition yields the new record and its effect, then the
// overlay compares the snapshot's manifest with the new record's tree. A refused preparation is
// reported and passed on as the error, so a caller's check of the result stops there too.
model::Result<merge_record::unknown_fields::UnknownFieldManifest> overlay_of(const StoredV1Record& snapshot,
                                                                            V1Transition transition) {
    auto prepared = transition::prepare(test::RootLease{"/work/ws"}, snapshot, std::move(transition));
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().message());
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    yaml::Value value = prepared->record.serialize();
    return unknown::overlay(snapshot, prepared->effect, value);
}

// Reduces a manifest to its field names, dropping locations and values; sorting makes the
// comparison independent of the manifest's own order.
std::vector<std::string> fields_of(const merge_record::unknown_fields::UnknownFieldManifest& manifest) {
    std::vector<std::string> fields;
    for (const auto& [locator, value] : manifest.entries()) {
        fields.push_back(locator.field);
    }
    std::ranges::sort(fields);
    return fields;
}

// With an empty manifest there is nothing to carry, and the overlay must succeed without inventing
// entries.
TEST(UnknownOverlay, RecordWithoutUnknownFields) {
    const StoredV1Record snapshot = test::snapshot_of(test::awaiting_record());
    auto applied = overlay_of(snapshot, operation_transition(OperationTransition::ResumeExecution{}));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_TRUE(applied->empty());
}

TEST(UnknownOverlay, SurvivingContainersKeepTheirFieldsRemovedOnesRetireThem) {
    const StoredV1Record snapshot = with_unknown(test::with_pending_action(test::executing_record(), "mem_a"), add_pending_and_top_fields);
    // Both additions must have reached the manifest, or the checks below would prove nothing about
    // keeping or retiring them.
    ASSERT_EQ(snapshot.unknown_fields.size(), 2U);

    // Entering recovery keeps the pending action: both fields come back.
    auto kept = overlay_of(snapshot, V1Transition{RecoveryTransition{RecoveryTransition::EnterRecovery{
                                         *RecoveryEntryProof::issue(AuthorityIssuer(snapshot), "@operation",
                                                                    "enter_recovery", "ambiguous",
                                                                    v1::RecoveryOriginStateV1::Executing)}}});
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ(fields_of(*kept), (std::vector<std::string>{"zz_future", "zz_hint"}));

    // An abandonment retires the pending action and its field; the top-level one stays.
    auto cleared = snapshot.record;
    // This copy only shows the rollback token the record without its pending action; the snapshot
    // given to the overlay still has the action and its zz_hint.
    cleared.participants.at("mem_a").pending_action.reset();
    auto retired = overlay_of(snapshot, participant_transition(ParticipantTransition::RollbackWithAbandonment{
                                            *VerifiedParticipantNotStarted::issue(AuthorityIssuer(snapshot), "mem_a"),
                                            test::rollback_entry_token(snapshot, cleared, RollbackEntryOrigin::Direct)}));
    ASSERT_TRUE(retired.has_value()) << retired.error().message();
    EXPECT_EQ(fields_of(*retired), std::vector<std::string>{"zz_future"});
}

// Calls the overlay directly rather than through a prepared transition, so that the tree and the
// effect can disagree. The loss must come back as an error naming the field, not as a shorter
// manifest.
TEST(UnknownOverlay, AFieldLostOutsideARetiredContainerStopsTheCommit) {
    const StoredV1Record snapshot = with_unknown(test::with_pending_action(test::executing_record(), "mem_a"), add_pending_and_top_fields);
    // The pending action vanished, but the effect (a preparation) retires nothing.
    auto reduced = snapshot.record;
    reduced.participants.at("mem_a").pending_action.reset();
    yaml::Value value = reduced.serialize();
    auto applied = unknown::overlay(snapshot, TransitionEffect::participant(8, "mem_a"), value);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message(), "transition retired unauthorized unknown container for field 'zz_hint'");
    EXPECT_EQ(applied.error().code(), model::ErrorCode::MergeRecoveryRequired);

    // A top-level field can never be retired.
    const merge_record::unknown_fields::UnknownFieldLocator top{{}, "zz_future"};
    // An empty container path in the locator above means the record's top level; no container this
    // effect retires may cover it.
    const auto retired = TransitionEffect::participant(9, "mem_a").retired();
    ASSERT_TRUE(retired.has_value());
    for (const RetiredContainer& container : *retired) {
        EXPECT_FALSE(unknown::covers(container, top));
    }
}

// The rows differ only in their message, so a row's place among its equals is needed to tell whose
// unknown fields are whose. Clearing the row at occurrence 0 must drop zz_first and leave
// zz_second attached to the row that remains.
TEST(UnknownOverlay, ClearingTheFirstOfTwoEqualDriftRowsMovesTheSecondsFieldsDown) {
    auto record = test::executing_record();
    v1::ParticipantDrift row;
    row.kind = v1::ParticipantDriftKind::HeadAdvanced;
    row.message = "first";
    row.expected_head = std::string(40, 'a');
    auto second = row;
    second.message = "second";
    record.participants.at("mem_a").drift = {row, second};
    const StoredV1Record snapshot = with_unknown(record, [](yaml::Value& tree) {
        yaml::Value* drift = at(tree, {"participants", "mem_a", "drift"});
        drift->items[0].add("zz_first", yaml::Value::of_string("a"));
        drift->items[1].add("zz_second", yaml::Value::of_string("b"));
    });
    ASSERT_EQ(snapshot.unknown_fields.size(), 2U);
    // The 0 picks the first of the equal rows as the one to clear.
    ParticipantDriftPayload payload{"mem_a", ParticipantDriftIdentity::of(row, 0), row};
    auto applied = overlay_of(snapshot, V1Transition{DriftTransition{DriftTransition::ClearParticipantDrift{
                                            *BoundParticipantDrift::issue(AuthorityIssuer(snapshot), "mem_a",
                                                                          "clear_drift", "verified", payload)}}});
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    ASSERT_EQ(fields_of(*applied), std::vector<std::string>{"zz_second"});
    const auto& locator = applied->entries().begin()->first;
    // Index 3 is the segment after participants, mem_a and drift, the one that identifies the row.
    // With the first row gone, the second counts as occurrence 0, so its field has to be filed
    // there to be found again.
    EXPECT_EQ(std::get<merge_record::unknown_fields::segment::Identity>(locator.container[3]).identity.occurrence, 0U);
}

TEST(UnknownOverlay, OperationDriftFieldsLeaveWithTheirRow) {
    auto record = test::executing_record();
    record.operation_drift = {{v1::OperationDriftKind::BaselineLockChanged, "lock moved"}};
    const StoredV1Record snapshot = with_unknown(record, [](yaml::Value& tree) {
        at(tree, {"operation_drift"})->items[0].add("zz_seen", yaml::Value::of_bool(true));
    });
    // Builds either transition from the same snapshot, with a proof whose action and reason match
    // the choice.
    const auto drift_transition = [&](bool clear, std::string message) {
        const v1::OperationDrift drift{v1::OperationDriftKind::BaselineLockChanged, std::move(message)};
        auto proof = *BoundOperationDrift::issue(AuthorityIssuer(snapshot), "@operation",
                                                 clear ? "clear_drift" : "record_drift",
                                                 clear ? "verified" : "observed", drift);
        if (clear) {
            return V1Transition{DriftTransition{DriftTransition::ClearOperationDrift{std::move(proof)}}};
        }
        return V1Transition{DriftTransition{DriftTransition::RecordOperationDrift{std::move(proof)}}};
    };
    // Recording the same kind of drift with a new message must not cost the existing row's field.
    auto kept = overlay_of(snapshot, drift_transition(false, "lock moved again"));
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ(fields_of(*kept), std::vector<std::string>{"zz_seen"});
    // Starts again from the original snapshot, not from the result above, so the message is the
    // stored one, "lock moved". The row goes and zz_seen, the only unknown field, goes with it,
    // which leaves the manifest empty.
    auto cleared = overlay_of(snapshot, drift_transition(true, "lock moved"));
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_TRUE(cleared->empty());
}

}  // namespace
}  // namespace qvt::merge::lifecycle
