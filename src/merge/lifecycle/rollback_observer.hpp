#pragma once

// The read-only half of an abort: the live repositories and files compared with what the record
// journals, answered as one classified fact bound to the snapshot and the request. It prepares the
// token that enters rollback, walks the rollback journal (each step not started, exactly done, or
// ambiguous), settles the steps that need no Git work, and verifies a rolling-back recovery. It
// also proves, before each rollback action, that everything already rolled back still is. A
// publication that began hands its evidence over first (or has its evidence commit journalled
// before the rollback is entered); its rows come first in the journal, the selected root's
// metadata last.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "merge/authority/observation.hpp"
#include "merge/authority/tokens.hpp"
#include "merge/integration/publication_observer.hpp"
#include "merge/lifecycle/reverse_entry.hpp"
#include "merge/lifecycle/rollback_preflight.hpp"

namespace qvt::merge::lifecycle::rollback {

using authority::StoredV1Record;

// The one fact for a RollbackEntry, RollbackCursor, ParticipantAction (abort) or Recovery request.
[[nodiscard]] model::Result<authority::BoundExactObservation> observe(const RollbackServices& services,
                                                                      const StoredV1Record& snapshot,
                                                                      const authority::BoundObservationRequest& request);

// The aggregate at `position`: none when what lies behind it is no longer exactly rolled back.
[[nodiscard]] model::Result<std::optional<authority::RollbackAggregatePayload>> classify_rollback_aggregate(
    const RollbackServices& services, const StoredV1Record& snapshot, const authority::RollbackAggregatePosition& position);

// RecoveryEvidenceMismatch "live rollback aggregate prefix has drifted" when it is not exact.
[[nodiscard]] model::Result<authority::VerifiedRollbackPrefix> issue_verified_rollback_prefix(
    const RollbackServices& services, const StoredV1Record& snapshot, const authority::RollbackAggregatePosition& position);
[[nodiscard]] model::Result<void> require_rollback_aggregate(const RollbackServices& services,
                                                             const StoredV1Record& snapshot);

[[nodiscard]] model::Result<authority::VerifiedRecoveryOrigin> verify_recovery_origin(const RollbackServices& services,
                                                                                      const StoredV1Record& snapshot);

// What the rollback entry checks of the participants, asked of a recovery_required record whose
// action-free forward origin an abort is about to resume: a refusal the entry would give right
// after the resumption is given before it, with nothing written.
[[nodiscard]] model::Result<void> preflight_resumed_rollback(const RollbackServices& services,
                                                             const StoredV1Record& snapshot);

// What the publication hands over to a reverse entry, rollback or preservation alike: the handoff
// proof (no candidate, the candidate's published prefix, or evidence still to be made), or the
// evidence commit's result that must be journalled before the entry.
[[nodiscard]] model::Result<integration::publication::HandoffInspection> publication_handoff(
    const RollbackServices& services, const StoredV1Record& snapshot, const PreparedReverseEntryView& view);

// The entry an abort's lane makes together with the settlement of an in-flight forward action,
// prepared from the record as `predecessor` leaves it.
using SettlementEntry = std::function<model::Result<authority::EntryFact>(const ReversePredecessor& predecessor)>;

// A forward action of `member` was journalled when the abort came: the live repository decides
// whether the abort abandons it, records its outcome first, or sends the merge to recovery. An
// abandonment always comes with `entry`'s entry, a recorded outcome only while the merge is
// halted; a step cut between its two Git halves is refused with the command that finishes it.
// A resolution commit the action made is refused unless `preserving`: only preserve keeps it.
[[nodiscard]] model::Result<authority::ExactObservationFact> settle_participant_action(
    const RollbackServices& services, const StoredV1Record& snapshot, const std::string& member,
    const SettlementEntry& entry, bool preserving);

// The token that enters rollback once every preservation owner is done.
[[nodiscard]] model::Result<std::shared_ptr<const authority::PreparedRollbackEntry>> prepare_exhausted_rollback_entry(
    const RollbackServices& services, const StoredV1Record& snapshot, authority::PreservationExhaustionProof exhaustion);

}  // namespace qvt::merge::lifecycle::rollback
