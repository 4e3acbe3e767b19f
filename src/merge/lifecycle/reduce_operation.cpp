/*
 * Moves the operation from one state to another when the predecessor record and, for most moves, a
 * proof or prepared entry allow it. The visit has one branch per kind of move; conditions are read
 * from the snapshot's record, and the clone gets the new state once they hold. Beginning
 * preservation also installs a publication handoff in the clone, and a later rollback out of
 * Preserving is checked against the handoff on the record.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

// The operation's own state moves: resume, wait for resolution, halt, finalize, preserve, roll back,
// complete, abort.

namespace qvt::merge::lifecycle::detail {
namespace {

// Conflicted counts as settled because the member has got as far as it can without a resolution.
// Planned, Failed and Unattempted do not, nor does a row with a pending action or an error.
bool settled(const v1::MergeParticipantRecord& row) {
    return !row.pending_action && !row.error &&
           (row.state == PS::UpToDate || row.state == PS::FastForwarded || row.state == PS::Merged ||
            row.state == PS::Conflicted || row.state == PS::Continued);
}

// A rollback entry taken on `pred`, with its origin matching where the operation comes from.
model::Result<void> check_rollback_entry(const StoredV1Record& pred, const authority::PreparedRollbackEntry* entry,
                                         const v1::MergeOperationRecordV1& anticipated) {
    // The null test comes first since the rest of the condition dereferences the entry.
    QVT_TRY(require(entry != nullptr && entry->matches(pred, "@operation", "begin_rollback", "preflight") &&
                    entry->anticipated_model_matches(anticipated)));
    const auto& record = pred.record;
    // The origin and the record have to agree in both directions. An entry from Preserving needs
    // that state and a stored handoff equal to the publication in the entry's authority; any other
    // origin needs a different state and no handoff at all.
    if (entry->entry().origin == authority::RollbackEntryOrigin::FromPreserving) {
        QVT_TRY(require(record.state == OS::Preserving && record.preservation_publication_handoff &&
                        authority::PublicationHandoffFact::from_record(*record.preservation_publication_handoff) ==
                            entry->entry().authority.publication));
    } else {
        QVT_TRY(require(record.state != OS::Preserving && !record.preservation_publication_handoff));
    }
    return {};
}

}  // namespace

model::Result<void> reduce_operation(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                     const OperationTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    // Shared by the moves that need no forward work and no journal. Resuming and awaiting
    // resolution ask for the journal part alone, and halting asks for neither.
    const bool quiet = reduce::no_forward(pred) && no_journal(pred);
    return std::visit(
        [&](const auto& variant) -> model::Result<void> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, OperationTransition::ResumeExecution>) {
                QVT_TRY(require(state_in(pred.state, {OS::AwaitingResolution, OS::Halted}) && no_journal(pred)));
                clone.state = OS::Executing;
            } else if constexpr (std::is_same_v<T, OperationTransition::AwaitResolution>) {
                // Both tests are needed. Members Merged, Conflicted and Planned are refused
                // because the Planned one is not settled; Merged and UpToDate are refused because
                // nothing awaits resolution. With no members all_of is true but any_of is false,
                // so an empty operation is refused too.
                const bool conflicted = std::ranges::any_of(
                    pred.participants, [](const auto& entry) { return entry.second.state == PS::Conflicted; });
                const bool all_settled =
                    std::ranges::all_of(pred.participants, [](const auto& entry) { return settled(entry.second); });
                QVT_TRY(require(pred.state == OS::Executing && no_journal(pred) && conflicted && all_settled));
                clone.state = OS::AwaitingResolution;
            } else if constexpr (std::is_same_v<T, OperationTransition::HaltExecution>) {
                // This move carries no proof check; the cause for halting has to be found in the
                // record itself.
                QVT_TRY(require(pred.state == OS::Executing && !pred.participants.empty() &&
                                reduce::has_halt_cause(pred)));
                clone.state = OS::Halted;
            } else if constexpr (std::is_same_v<T, OperationTransition::EnterFinalizing>) {
                QVT_TRY(require(pred.state == OS::Executing && selected_all_integrated(pred) && quiet &&
                                variant.proof.matches(snapshot, "@operation", "enter_finalizing", "executing")));
                clone.state = OS::Finalizing;
            } else if constexpr (std::is_same_v<T, OperationTransition::BeginPreservation>) {
                // The entry must anticipate the predecessor as it stands, before the handoff and
                // the new state are written.
                QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::AwaitingResolution, OS::Halted,
                                                      OS::Finalizing}) &&
                                quiet && variant.entry != nullptr &&
                                variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight") &&
                                variant.entry->anticipated_model_matches(pred)));
                // If the handoff cannot be installed the function returns here, and the clone's
                // state is not yet Preserving.
                QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                clone.state = OS::Preserving;
            } else if constexpr (std::is_same_v<T, OperationTransition::BeginRollback>) {
                QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::AwaitingResolution, OS::Halted,
                                                      OS::Finalizing, OS::Preserving}) &&
                                quiet));
                // The predecessor serves as the anticipated model because this move changes no
                // member row before entering RollingBack.
                QVT_TRY(check_rollback_entry(snapshot, variant.entry.get(), pred));
                clone.state = OS::RollingBack;
            } else if constexpr (std::is_same_v<T, OperationTransition::PublicationComplete>) {
                // The workspace has to be accepted while Finalizing before the operation can
                // complete, so acceptance is a separate, earlier step.
                QVT_TRY(require(pred.state == OS::Finalizing && pred.accepted_workspace && quiet &&
                                variant.proof.matches(snapshot, "@operation", "publication_complete", "verified")));
                clone.state = OS::Completed;
            } else {
                // The remaining alternative ends a rollback: Aborted is reachable here from
                // RollingBack alone, with a proof that the cursor has nothing left.
                QVT_TRY(require(pred.state == OS::RollingBack && quiet &&
                                variant.proof.matches(snapshot, "@operation", "rollback_exhausted", "cursor_verified")));
                clone.state = OS::Aborted;
            }
            return {};
        },
        transition.value);
}
}  // namespace qvt::merge::lifecycle::detail
