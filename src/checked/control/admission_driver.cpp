/*
 * Brings one action's directory into the catalog by repeating a short cycle: revalidate, observe,
 * choose one step, revalidate, execute. The choice rests on two durable slots, active and scratch,
 * which are each reduced to a SlotState and then looked up as a pair. A preparing record in the
 * active slot opens the hand-off from staging to the final directory, while an absent or idle one
 * leads to the admission test. No progress is kept in memory between passes, so a restarted call
 * picks up from what it observes.
 */
#include "checked/control/admission_driver.hpp"

#include <optional>

#include "checked/provider/interior.hpp"

namespace qvt::checked::control {

namespace {

CheckedFsError admission_refusal(std::string detail) {
    return CheckedFsError::ambiguous("action admission", std::move(detail));
}

// State and digest alone decide equality, so the digest is what tells the preparing records of two
// reservations apart.
bool same_record(const ActionDirectoryAdmissionV1& a, const ActionDirectoryAdmissionV1& b) {
    return a.state == b.state && a.digest == b.digest;
}

enum class Decision : std::uint8_t { Admit, HandOff, Ambiguous, Step1, Step2 };

// Maps the slot pair to the one move allowed from it. With active Idle and scratch PreparingThis,
// Step1 retires the active record; once that slot is seen absent, Step2 publishes the scratch;
// active PreparingThis with no scratch is then the hand-off. The return to idle uses the same two
// moves with the records swapped. Equal records in both slots are refused, because the driver only
// writes a scratch that differs from the active record.
Decision decide(SlotState active, SlotState scratch) {
    using S = SlotState;
    switch (active) {
        case S::Absent:
            return (scratch == S::Idle || scratch == S::PreparingThis) ? Decision::Step2 : Decision::Admit;
        case S::Idle:
            if (scratch == S::Idle) return Decision::Ambiguous;
            if (scratch == S::PreparingThis) return Decision::Step1;
            return Decision::Admit;
        case S::PreparingThis:
            if (scratch == S::Idle) return Decision::Step1;
            if (scratch == S::PreparingThis) return Decision::Ambiguous;
            return Decision::HandOff;
        case S::Other: return Decision::Ambiguous;
    }
    return Decision::Ambiguous;
}

// The enumerator's value is the index, so the census array has to keep the order of RowClassKind.
std::uint64_t count(const catalog::CatalogRootRowCensusV1& census, catalog::RowClassKind kind) {
    return census.counts[static_cast<std::size_t>(kind)];
}

// An action admitted by an earlier run that has since written its own slots: its directory
// holds exactly its reservation beside them, and no admission is in flight.
std::optional<AdmittedActionV1> admitted_with_work(const ActionCapacityReservationV1& reservation,
                                                   const ActionAdmissionObservationV1& seen) {
    // The null test has to stay first in the condition below, and the test for a reservation has
    // to precede its dereference.
    const auto* present = std::get_if<ObservedActionDirectoryV1::Present>(&seen.action.value);
    if (present == nullptr || !seen.staging.is_missing() ||
        present->reservation_slot != catalog::ExpectedSlotState::Identical || !present->reservation ||
        *present->reservation != reservation) {
        return std::nullopt;
    }
    // The reservation on disk has just compared equal to the caller's, so only the directory
    // identity needs to come from the observation.
    return AdmittedActionV1{reservation.schedule, reservation.action_digest, reservation.owner_digest,
                            reservation.digest, present->directory_identity};
}

}  // namespace

SlotState slot_state(const AdmissionRecordStateV1& observed, const ActionCapacityReservationV1& reservation) {
    if (observed.is_absent()) return SlotState::Absent;
    const auto* record = observed.record();
    // The slot is occupied but yields no record. In the active slot this ends in a refusal,
    // whereas Absent would allow a new admission to start.
    if (record == nullptr) return SlotState::Other;
    if (same_record(*record, ActionDirectoryAdmissionV1::idle())) return SlotState::Idle;
    if (same_record(*record, ActionDirectoryAdmissionV1::preparing(reservation))) return SlotState::PreparingThis;
    return SlotState::Other;
}

CheckedFsError stop() {
    return admission_refusal("the staging and final action directories are ambiguous for this reservation");
}

CheckedFsResult<AdmittedActionV1> resume_or_admit(AdmissionCatalog& catalog,
                                                  const ActionCapacityReservationV1& reservation) {
    const auto idle = ActionDirectoryAdmissionV1::idle();
    const auto preparing = ActionDirectoryAdmissionV1::preparing(reservation);
    for (std::size_t pass = 0; pass < admission_pass_bound; ++pass) {
        if (auto valid = catalog.revalidate(); !valid) return std::unexpected(valid.error());
        auto seen = catalog.observe(reservation);
        if (!seen) return std::unexpected(seen.error());
        // A single such row stops the admission before any step is chosen, whatever the two slots
        // say.
        if (count(seen->census, catalog::RowClassKind::Reserved) != 0 ||
            count(seen->census, catalog::RowClassKind::Foreign) != 0) {
            return std::unexpected(
                admission_refusal("bounded global classification found a malformed or foreign catalog row"));
        }
        std::optional<AdmissionMutationStep> step;
        const ActionDirectoryAdmissionV1* record = &preparing;
        const SlotState scratch = slot_state(seen->scratch, reservation);
        switch (decide(slot_state(seen->active, reservation), scratch)) {
            case Decision::Ambiguous:
                return std::unexpected(admission_refusal("the durable admission record and its scratch are ambiguous"));
            case Decision::Step1: step = AdmissionMutationStep::RetireActive; break;
            case Decision::Step2:
                // The scratch is published only as the record it is expected to hold.
                step = AdmissionMutationStep::PublishActive;
                if (scratch == SlotState::Idle) record = &idle;
                break;
            case Decision::Admit: {
                // The order matters: a finished admission returns first, then one whose action
                // already has work, and any other action present is a conflict. The capacity tests
                // come last, so a full catalog still resumes the actions it holds.
                if (auto admitted = catalog::admit(idle, reservation, seen->staging, seen->action)) return *admitted;
                if (auto resumed = admitted_with_work(reservation, *seen)) return *resumed;
                if (!seen->action.is_missing()) {
                    return std::unexpected(
                        admission_refusal("a conflicting or ambiguous action occupies the derived final action name"));
                }
                const auto actions = count(seen->census, catalog::RowClassKind::Action);
                const auto retired = seen->retired_action_count;
                // A retired action keeps its place: the catalog holds, active and retired together, no
                // more actions than its interior has action rows.
                if (actions > provider::interior_action_bound || retired > provider::interior_action_bound ||
                    actions + retired > provider::interior_action_bound) {
                    return std::unexpected(admission_refusal("the catalog root is outside its frozen occupancy bounds"));
                }
                // The test above catches a catalog beyond its bound, this one a catalog exactly at
                // it. With a bound of N, N - 1 active and 1 retired actions pass the first test
                // and are refused here, since a new action would make N + 1.
                if (actions >= provider::interior_action_bound || actions + retired >= provider::interior_action_bound) {
                    return std::unexpected(
                        admission_refusal("the catalog root already holds the frozen active-action budget"));
                }
                step = AdmissionMutationStep::WriteScratch;
                break;
            }
            case Decision::HandOff:
                // Codes 0 to 3 follow the hand-off in order: create staging, write the
                // reservation, publish the directory, then write the idle record as scratch to
                // start closing the admission.
                switch (catalog::classify_handoff(preparing, reservation, seen->staging, seen->action)) {
                    case 0: step = AdmissionMutationStep::CreateStaging; break;
                    case 1: step = AdmissionMutationStep::WriteReservation; break;
                    case 2: step = AdmissionMutationStep::PublishActionDirectory; break;
                    case 3:
                        step = AdmissionMutationStep::WriteScratch;
                        record = &idle;
                        break;
                    default: return std::unexpected(stop());
                }
                break;
        }
        // Checked again because the binding may have changed since the observation, and the next
        // call mutates the catalog.
        if (auto valid = catalog.revalidate(); !valid) return std::unexpected(valid.error());
        if (auto done = catalog.execute(*step, *record, reservation); !done) return std::unexpected(done.error());
    }
    // All the passes ran a step without reaching an admission. Those steps stay on disk, and a
    // later call starts again from a fresh observation.
    return std::unexpected(admission_refusal("the durable admission sequence did not converge"));
}

}  // namespace qvt::checked::control
