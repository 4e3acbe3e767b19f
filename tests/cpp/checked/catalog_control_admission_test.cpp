// Reservation derivation and the admission driver over an in-memory catalog that applies each
// step as the provider would: the nine-step sequence, resumption after every step, the decision
// table's refusals and the occupancy bounds.

#include <gtest/gtest.h>

#include "checked/control/admission_driver.hpp"
#include "checked/control/reservation.hpp"

namespace qvt::checked::control {
namespace {

using catalog::ExpectedSlotState;
using catalog::RowClassKind;

Digest32 repeated(std::uint8_t v) {
    Digest32 d{};
    d.fill(v);
    return d;
}

// The number becomes the one-byte handle, so each number stands for a distinct directory. The
// in-memory catalog creates staging as 5, and tests that plant a directory at the final name use
// 6.
DurableObjectIdentityV1 directory_id(std::uint8_t n) {
    return DurableObjectIdentityV1::linux_ext4(catalog::Uuid16{7}, 1, Bytes{n}).value();
}

// The seed goes into both the schedule input and the first argument of make. Equal seeds give
// equal reservations and different seeds give different ones, which the tests use to play two
// competing actions.
ActionCapacityReservationV1 reservation_for(std::uint8_t seed) {
    std::vector<catalog::ManagedBootstrapInputV1> inputs = {{repeated(seed), 1}};
    auto schedule = catalog::ActionScheduleV1::try_from_managed_plan(64, inputs, repeated(0x50), {}).value();
    return ActionCapacityReservationV1::make(repeated(seed), repeated(0x0e), schedule);
}

// The slot state and the reservation are set together: no reservation means an Absent slot, any
// reservation means an Identical one. The slot says Identical even when the reservation belongs to
// another action, so the driver has to compare the reservation itself to notice the conflict.
ObservedActionDirectoryV1 directory_holding(std::optional<ActionCapacityReservationV1> reservation,
                                            std::uint8_t id) {
    ObservedActionDirectoryV1::Present present{directory_id(id), ExpectedSlotState::Absent, std::nullopt, 0};
    if (reservation) {
        present.reservation_slot = ExpectedSlotState::Identical;
        present.reservation = std::move(reservation);
    }
    return {present};
}

const ObservedActionDirectoryV1 missing{ObservedActionDirectoryV1::Missing{}};

// catalog-final as far as admission sees it; each step does what the provider's step does, and
// refuses what the provider would refuse (an existing destination, a missing source).
struct MemoryCatalog : AdmissionCatalog {
    // Active and scratch both start Absent, which is the state of a brand-new catalog. Tests that
    // need a catalog at rest start from idle_catalog instead.
    AdmissionRecordStateV1 active{AdmissionRecordStateV1::Absent{}};
    AdmissionRecordStateV1 scratch{AdmissionRecordStateV1::Absent{}};
    ObservedActionDirectoryV1 staging = missing;
    ObservedActionDirectoryV1 action = missing;
    // Counts rows other than the action under test, whose own row is added by observe once its
    // directory is published.
    std::uint64_t other_actions = 0;
    std::uint64_t retired = 0;
    std::uint64_t foreign = 0;
    // Logs steps in order. A step is entered before its preconditions are checked, so one that is
    // refused still appears, while an injected failure leaves no entry.
    std::vector<AdmissionMutationStep> steps;
    std::optional<std::size_t> fail_at;  // the step index that fails instead of happening
    std::size_t revalidations = 0;

    CheckedFsResult<void> revalidate() override {
        ++revalidations;
        return {};
    }
    // Builds a new snapshot from the fields on each call, so the driver sees the effect of the
    // previous step. The reservation argument is not needed here.
    CheckedFsResult<ActionAdmissionObservationV1> observe(const ActionCapacityReservationV1&) override {
        ActionAdmissionObservationV1 seen{active, scratch, staging, action, {}, retired};
        // With 63 other actions the count becomes 64 once this action is published. The driver
        // still has three steps to go at that point, so it must not treat its own row as a full
        // catalog.
        seen.census.counts[static_cast<std::size_t>(RowClassKind::Action)] = other_actions + (action.is_missing() ? 0 : 1);
        seen.census.counts[static_cast<std::size_t>(RowClassKind::Foreign)] = foreign;
        return seen;
    }
    CheckedFsResult<void> execute(AdmissionMutationStep step, const ActionDirectoryAdmissionV1& record,
                                  const ActionCapacityReservationV1& reservation) override {
        // The log length is the index of the coming step. With fail_at = 3 three steps take effect
        // and the fourth is refused. As nothing is logged, the length stays at 3 and each retry
        // fails as well until fail_at is reset.
        if (fail_at && steps.size() == *fail_at) {
            return std::unexpected(CheckedFsError::io("injected", filesystem::IoError::of_kind(filesystem::IoErrorKind::Other)));
        }
        steps.push_back(step);
        auto refuse = [] { return std::unexpected(CheckedFsError::io("memory step", filesystem::IoError::of_kind(filesystem::IoErrorKind::Other))); };
        switch (step) {
            // Overwrites whatever the scratch held; the other two record steps have preconditions.
            case AdmissionMutationStep::WriteScratch: scratch.value = record; break;
            case AdmissionMutationStep::RetireActive:
                // Retiring needs a record to retire, so the driver has to leave this step out for
                // a new catalog.
                if (std::holds_alternative<AdmissionRecordStateV1::Absent>(active.value)) return refuse();
                active.value = AdmissionRecordStateV1::Absent{};
                break;
            case AdmissionMutationStep::PublishActive:
                // Publishing does not replace an existing record, which is why RetireActive has to
                // come first.
                if (!std::holds_alternative<AdmissionRecordStateV1::Absent>(active.value)) return refuse();
                // The provider publishes the scratch only when it holds the record it is told to expect.
                if (scratch.record() == nullptr || *scratch.record() != record) return refuse();
                // Acts like a rename: the record appears as active and the scratch is empty
                // afterwards. Clearing the scratch first would publish Absent.
                active = scratch;
                scratch.value = AdmissionRecordStateV1::Absent{};
                break;
            case AdmissionMutationStep::CreateStaging:
                if (!staging.is_missing()) return refuse();
                // Staging begins without a reservation. WriteReservation then rebuilds it with the
                // same id 5, so it counts as the same directory, now filled.
                staging = directory_holding(std::nullopt, 5);
                break;
            case AdmissionMutationStep::WriteReservation: staging = directory_holding(reservation, 5); break;
            case AdmissionMutationStep::PublishActionDirectory:
                if (!action.is_missing() || staging.is_missing()) return refuse();
                // The published directory keeps id 5 from staging, and that is the identity the
                // admission must report.
                action = staging;
                staging = missing;
                break;
        }
        return {};
    }
};

// Three groups of three. The first puts this action's preparing record in place of the idle one,
// the second builds the directory in staging and publishes it, and the third brings the idle
// record back. The preparing record therefore stands for as long as the directory is being built,
// which is how an interrupted run can be recognised.
const std::vector<AdmissionMutationStep> full_sequence = {
    AdmissionMutationStep::WriteScratch, AdmissionMutationStep::RetireActive,     AdmissionMutationStep::PublishActive,
    AdmissionMutationStep::CreateStaging, AdmissionMutationStep::WriteReservation, AdmissionMutationStep::PublishActionDirectory,
    AdmissionMutationStep::WriteScratch, AdmissionMutationStep::RetireActive,     AdmissionMutationStep::PublishActive,
};

// Compares the whole record, digest included. An Absent or unreadable slot gives a null pointer
// and so returns false.
bool holds_idle(const AdmissionRecordStateV1& state) {
    const auto* record = std::get_if<ActionDirectoryAdmissionV1>(&state.value);
    return record != nullptr && *record == ActionDirectoryAdmissionV1::idle();
}

// The state between admissions: an idle active record, an empty scratch and no directories.
MemoryCatalog idle_catalog() {
    MemoryCatalog catalog;
    catalog.active.value = ActionDirectoryAdmissionV1::idle();
    return catalog;
}

TEST(ActionAdmission, NineStepsFromIdleThenNothing) {
    const auto reservation = reservation_for(0xa1);
    auto catalog = idle_catalog();
    auto admitted = resume_or_admit(catalog, reservation).value();
    EXPECT_EQ(catalog.steps, full_sequence);
    EXPECT_EQ(admitted.reservation_digest, reservation.digest);
    EXPECT_EQ(admitted.directory_identity, directory_id(5));
    EXPECT_EQ(admitted.schedule, reservation.schedule);
    EXPECT_TRUE(holds_idle(catalog.active));
    EXPECT_TRUE(std::holds_alternative<AdmissionRecordStateV1::Absent>(catalog.scratch.value));
    // Every step was preceded by a revalidation of its own, besides the one of its pass.
    EXPECT_EQ(catalog.revalidations, 2 * full_sequence.size() + 1);

    // The second call runs on the catalog the first one left behind. It has to return the same
    // admission from what it observes, without writing.
    catalog.steps.clear();
    EXPECT_EQ(resume_or_admit(catalog, reservation).value().reservation_digest, reservation.digest);
    EXPECT_TRUE(catalog.steps.empty());
}

TEST(ActionAdmission, FirstAdmissionOfANewCatalogSkipsTheRetirement) {
    MemoryCatalog catalog;
    ASSERT_TRUE(resume_or_admit(catalog, reservation_for(0xa2)).has_value());
    std::vector<AdmissionMutationStep> expected = full_sequence;
    // Removes only the first RetireActive, at index 1. The later one stays, because by then the
    // preparing record is active and has to make way for the idle one. Eight steps remain.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(catalog.steps, expected);
}

// The log is kept across both runs, so matching full_sequence at the end proves that the second
// run neither repeated nor skipped a step. With k = 4, staging exists without a reservation, and
// the second run has to begin at WriteReservation. With k = 8, the active slot is empty and the
// idle record waits in the scratch, so only the last publication remains.
TEST(ActionAdmission, ResumesAfterAnInterruptionAtEveryStep) {
    const auto reservation = reservation_for(0xa3);
    for (std::size_t k = 0; k < full_sequence.size(); ++k) {
        auto catalog = idle_catalog();
        catalog.fail_at = k;
        ASSERT_FALSE(resume_or_admit(catalog, reservation).has_value()) << k;
        ASSERT_EQ(catalog.steps.size(), k);
        catalog.fail_at.reset();
        auto admitted = resume_or_admit(catalog, reservation);
        ASSERT_TRUE(admitted.has_value()) << k;
        EXPECT_EQ(catalog.steps, full_sequence) << k;
        EXPECT_TRUE(holds_idle(catalog.active));
    }
}

TEST(ActionAdmission, AmbiguousRecordsAreRefusedWithoutAStep) {
    const auto reservation = reservation_for(0xa4);
    const auto other = ActionDirectoryAdmissionV1::preparing(reservation_for(0xb4));
    const auto ambiguous =
        CheckedFsError::ambiguous("action admission", "the durable admission record and its scratch are ambiguous");
    struct Case {
        const char* name;
        AdmissionRecordStateV1 active;
        AdmissionRecordStateV1 scratch;
    };
    // In the normal sequence the scratch is written with the record that is not active, and
    // publishing empties it, so both slots never hold the same record. That is why "idle twice"
    // and "preparing twice" are refused although each record is readable by itself.
    const Case cases[] = {
        {"foreign active", {other}, {AdmissionRecordStateV1::Absent{}}},
        {"unreadable active", {AdmissionRecordStateV1::NotCanonical{}}, {AdmissionRecordStateV1::Absent{}}},
        {"idle twice", {ActionDirectoryAdmissionV1::idle()}, {ActionDirectoryAdmissionV1::idle()}},
        {"preparing twice", {ActionDirectoryAdmissionV1::preparing(reservation)},
         {ActionDirectoryAdmissionV1::preparing(reservation)}},
    };
    for (const auto& c : cases) {
        // Directories are missing and the counts are zero, so the two record slots are the only
        // possible reason for a refusal.
        MemoryCatalog catalog;
        catalog.active = c.active;
        catalog.scratch = c.scratch;
        auto result = resume_or_admit(catalog, reservation);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), ambiguous) << c.name;
        EXPECT_TRUE(catalog.steps.empty()) << c.name;
    }
}

TEST(ActionAdmission, SlotStates) {
    const auto reservation = reservation_for(0xa5);
    auto forged = ActionDirectoryAdmissionV1::idle();
    // One flipped digest bit leaves a record that still looks idle. It must be classed as Other,
    // so the kind alone does not decide the state.
    forged.digest[0] ^= 1;
    EXPECT_EQ(slot_state({AdmissionRecordStateV1::Absent{}}, reservation), SlotState::Absent);
    EXPECT_EQ(slot_state({ActionDirectoryAdmissionV1::idle()}, reservation), SlotState::Idle);
    EXPECT_EQ(slot_state({ActionDirectoryAdmissionV1::preparing(reservation)}, reservation), SlotState::PreparingThis);
    // Another action's preparing record gets the same state as an unreadable one: this action may
    // not continue from either.
    EXPECT_EQ(slot_state({ActionDirectoryAdmissionV1::preparing(reservation_for(0xb5))}, reservation), SlotState::Other);
    EXPECT_EQ(slot_state({forged}, reservation), SlotState::Other);
    EXPECT_EQ(slot_state({AdmissionRecordStateV1::NotCanonical{}}, reservation), SlotState::Other);
}

TEST(ActionAdmission, HandOffAndFinalNameConflicts) {
    const auto reservation = reservation_for(0xa6);
    {
        // Staging beside a published directory of this action: which one is real is unknown.
        MemoryCatalog catalog;
        catalog.active.value = ActionDirectoryAdmissionV1::preparing(reservation);
        // Ids 5 and 6 make these two separate directories, not one directory seen before and after
        // its move.
        catalog.staging = directory_holding(reservation, 5);
        catalog.action = directory_holding(reservation, 6);
        EXPECT_EQ(resume_or_admit(catalog, reservation).error(), stop());
        EXPECT_TRUE(catalog.steps.empty());
    }
    {
        auto catalog = idle_catalog();
        // The directory at the final name carries another action's reservation, so the name is
        // taken although the admission record is idle.
        catalog.action = directory_holding(reservation_for(0xb6), 6);
        EXPECT_EQ(resume_or_admit(catalog, reservation).error(),
                  CheckedFsError::ambiguous("action admission",
                                            "a conflicting or ambiguous action occupies the derived final action name"));
    }
    {
        auto catalog = idle_catalog();
        // Already admitted by an earlier run. The result must carry id 6, read from the observed
        // directory, and not the 5 that a new staging directory would get.
        catalog.action = directory_holding(reservation, 6);
        EXPECT_EQ(resume_or_admit(catalog, reservation).value().directory_identity, directory_id(6));
        EXPECT_TRUE(catalog.steps.empty());
    }
    {
        auto catalog = idle_catalog();
        // A single foreign row stops the admission, even with an idle record and no directory in
        // the way.
        catalog.foreign = 1;
        EXPECT_EQ(resume_or_admit(catalog, reservation).error(),
                  CheckedFsError::ambiguous("action admission",
                                            "bounded global classification found a malformed or foreign catalog row"));
    }
}

TEST(ActionAdmission, OccupancyBounds) {
    const auto budget = CheckedFsError::ambiguous("action admission", "the catalog root already holds the frozen active-action budget");
    const auto bounds = CheckedFsError::ambiguous("action admission", "the catalog root is outside its frozen occupancy bounds");
    struct Case {
        std::uint64_t actions;
        std::uint64_t retired;
        std::optional<CheckedFsError> error;
    };
    // Only the sum of active and retired rows counts. At 40 + 23 = 63 there is room for one more,
    // at 40 + 24 = 64 the budget is used up, and at 40 + 25 = 65 the catalog is already beyond its
    // bounds, which is reported as a different error.
    const Case cases[] = {
        {63, 0, std::nullopt}, {0, 63, std::nullopt}, {40, 23, std::nullopt}, {64, 0, budget},
        {40, 24, budget},      {0, 64, budget},       {40, 25, bounds},       {65, 0, bounds},
    };
    for (const auto& c : cases) {
        auto catalog = idle_catalog();
        catalog.other_actions = c.actions;
        catalog.retired = c.retired;
        auto result = resume_or_admit(catalog, reservation_for(0xa7));
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.actions << "+" << c.retired;
            EXPECT_EQ(result.error(), *c.error);
            // The bounds are judged before the first write, so a refused admission leaves no
            // scratch record behind.
            EXPECT_TRUE(catalog.steps.empty());
        } else {
            EXPECT_TRUE(result.has_value()) << c.actions << "+" << c.retired;
        }
    }
}

TEST(ActionAdmission, AStepThatChangesNothingDoesNotLoopForEver) {
    // Reports success without changing anything, so each pass observes the same state and chooses
    // the same step again. Only the pass bound ends the loop.
    struct Stuck final : MemoryCatalog {
        CheckedFsResult<void> execute(AdmissionMutationStep step, const ActionDirectoryAdmissionV1&,
                                      const ActionCapacityReservationV1&) override {
            steps.push_back(step);
            return {};
        }
    } catalog;
    catalog.active.value = ActionDirectoryAdmissionV1::idle();
    EXPECT_EQ(resume_or_admit(catalog, reservation_for(0xa8)).error(),
              CheckedFsError::ambiguous("action admission", "the durable admission sequence did not converge"));
    // Each pass up to the bound took one step, so the log length equals the bound.
    EXPECT_EQ(catalog.steps.size(), admission_pass_bound);
}

TEST(ActionReservation, KindsAndPlans) {
    CheckedActionRequestV1 request;
    request.owner_binding = repeated(3);
    // A null reservation inside a successful result means that the request needs none. It is not
    // an error, and callers have to tell the two apart.
    EXPECT_EQ(derive_new_reservation(request, nullptr).value(), nullptr);

    request.kind = CheckedActionKind::SingleFile;
    request.source_state = ActionStateV1{1, repeated(1)};
    // Source and goal are equal, so there is nothing to change and nothing to reserve.
    request.goal_state = request.source_state;
    EXPECT_EQ(derive_new_reservation(request, nullptr).value(), nullptr);
    // From here on the alias bits depend on the request: 7 (binary 111) with a source state, 6
    // (110) without one, and 5 (101) for the aliased kind without a source.
    request.goal_state = ActionStateV1{2, repeated(1)};
    EXPECT_EQ(derive_new_reservation(request, nullptr).value()->schedule.cleanup_aliases.bits, 7);
    request.source_state.reset();
    EXPECT_EQ(derive_new_reservation(request, nullptr).value()->schedule.cleanup_aliases.bits, 6);
    request.kind = CheckedActionKind::SingleFileAliased;
    auto aliased = derive_new_reservation(request, nullptr).value();
    EXPECT_EQ(aliased->schedule.cleanup_aliases.bits, 5);
    EXPECT_TRUE(aliased->schedule.rows.empty());
    EXPECT_EQ(aliased->action_digest, action_digest(request));
    EXPECT_EQ(aliased->owner_digest, request.owner_binding);

    auto action = CheckedManagedActionV1::for_merge_start("ws_res").value();
    // A parent-only action takes its schedule from a plan, so a null plan is an error here,
    // whereas the single-file kinds above do without one.
    EXPECT_EQ(derive_new_reservation(action.request, nullptr).error(),
              CheckedFsError::ambiguous("checked action schedule", "parent-only action has no immutable plan"));
    ManagedParentPlanV1 plan;
    // Action digest, owner binding and purpose set tie the plan to this request. All three have to
    // agree with it, and 5 is the purpose set of a merge start.
    plan.action_digest = action_digest(action.request);
    plan.owner_binding = action.request.owner_binding;
    plan.purpose_set = 5;
    plan.rows.push_back({.request_index = 0, .purpose = ManagedParentPurpose::MergeRecords, .retained_depth = 1,
                         .retained_identity = directory_id(1), .retained_mode = 0, .retained_path = {},
                         .components = {}, .missing_components = {}, .spec_digest = {}});
    plan.plan_digest = repeated(0x44);
    // The inputs repeat the plan digest, and the schedule made from them has to carry it. One
    // input gives one row, even with a count of 2.
    plan.schedule_inputs = {{{repeated(0x45), 2}}, plan.plan_digest};
    auto reserved = derive_new_reservation(action.request, &plan).value();
    ASSERT_EQ(reserved->schedule.rows.size(), 1u);
    EXPECT_EQ(reserved->schedule.plan_digest, plan.plan_digest);
    EXPECT_EQ(reserved->schedule.capacity, 64u);
    EXPECT_EQ(reserved->schedule.cleanup_aliases.bits, 0);

    const auto foreign = CheckedFsError::ambiguous("checked action schedule", "managed-parent plan belongs to another checked action");
    // Each edit works on its own copy of the valid plan and breaks one of the three ties. Flipping
    // a bit with ^= 1 is certain to change the byte, whatever the digest is.
    for (auto edit : std::initializer_list<std::function<void(ManagedParentPlanV1&)>>{
             [](auto& p) { p.purpose_set = 1; }, [](auto& p) { p.action_digest[0] ^= 1; },
             [](auto& p) { p.owner_binding[0] ^= 1; }}) {
        auto other = plan;
        edit(other);
        EXPECT_EQ(derive_new_reservation(action.request, &other).error(), foreign);
    }
    // The count goes from 2 to 9 and the ties to the request stay intact, so the refusal comes
    // from the schedule and not from the ownership check.
    plan.schedule_inputs.inputs = {{repeated(0x45), 9}};
    EXPECT_EQ(derive_new_reservation(action.request, &plan).error(),
              CheckedFsError::ambiguous("checked action schedule", "coordinator request cannot fit the v1 schedule"));
}

}  // namespace
}  // namespace qvt::checked::control
