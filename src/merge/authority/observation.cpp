/*
 * Issues and checks the bindings that carry one step from question to result. A request is bound
 * to a record snapshot, the observer's fact is sealed to that request, and a physical action is
 * authorised and later exchanged for a recorded attempt. Each binding is made under an owner and
 * two fixed words, and its check has to present the same three with the snapshot, so the literals
 * in an issue and its check must change together. The classified key also names the physical
 * action the fact concerns, read from the fact first and from the record's pending rows otherwise.
 */
#include "merge/authority/observation.hpp"

#include <utility>

namespace qvt::merge::authority {
namespace {

constexpr std::string_view stale_action = "physical action authority is stale";

}  // namespace

PhysicalActionKind physical_action_of(const NotStartedObservation& not_started) {
    // The branches are chosen at compile time because the alternatives have different members. The
    // last one takes whatever is not named above it, so a new alternative needs its own branch or
    // it would be reported as archive.
    return std::visit(
        [](const auto& observed) -> PhysicalActionKind {
            using T = std::decay_t<decltype(observed)>;
            if constexpr (std::is_same_v<T, NotStartedObservation::Participant>) {
                return PhysicalActionKind::participant(observed.member_id, observed.action);
            } else if constexpr (std::is_same_v<T, NotStartedObservation::Publication>) {
                return PhysicalActionKind::of_publication(observed.proof.payload());
            } else if constexpr (std::is_same_v<T, NotStartedObservation::Preservation>) {
                return PhysicalActionKind::of_preservation(observed.row);
            } else if constexpr (std::is_same_v<T, NotStartedObservation::Rollback>) {
                return PhysicalActionKind::of_rollback(observed.row);
            } else {
                return PhysicalActionKind::archive();
            }
        },
        not_started.value);
}

namespace {

// Derives the action from what the record has pending, not from what was observed. Empty means the
// record holds no action for this kind of request.
std::optional<PhysicalActionKind> physical_of_request(const ObservationKey& request,
                                                      const v1::MergeOperationRecordV1& record) {
    using Kind = ObservationKind::Kind;
    switch (request.kind.kind) {
        case Kind::ParticipantAction: {
            const auto row = record.participants.find(request.kind.member_id);
            // A member without a row and a member with nothing pending are treated alike: no
            // action.
            if (row != record.participants.end() && row->second.pending_action) {
                return PhysicalActionKind::participant(request.kind.member_id, *row->second.pending_action);
            }
            return std::nullopt;
        }
        case Kind::Publication:
            // The evidence commit is pending just while that step is current and no composition
            // commit is recorded; once the commit is in the record, the request names no action.
            if (record.publication && record.publication->step == v1::PublicationStep::CommittingEvidence &&
                !record.publication->composition_commit) {
                return PhysicalActionKind::of_publication(PublicationPhysicalAction::EvidenceCommit);
            }
            return std::nullopt;
        case Kind::PreservationCursor:
            if (record.pending_preservation) {
                return PhysicalActionKind::of_preservation(*record.pending_preservation);
            }
            return std::nullopt;
        case Kind::RollbackCursor:
            if (record.pending_rollback) {
                return PhysicalActionKind::of_rollback(*record.pending_rollback);
            }
            return std::nullopt;
        case Kind::Archive:
            return PhysicalActionKind::archive();
        default:
            return std::nullopt;
    }
}

// Finds the preservation step in either shape that can carry one. The pointer leads into the fact,
// so it must not outlive the fact or be used after the fact is moved.
const PreservationObservation* preservation_of(const ExactObservationFact& fact) {
    if (const auto* completed = std::get_if<CompletedObservation>(&fact.value)) {
        return std::get_if<PreservationObservation>(&completed->value);
    }
    if (const auto* durability = std::get_if<ExactObservationFact::PreservationDurability>(&fact.value)) {
        return &durability->observation;
    }
    return nullptr;
}

bool reports_root_index_staged(const ExactObservationFact& fact) {
    const auto* completed = std::get_if<CompletedObservation>(&fact.value);
    if (completed == nullptr) {
        return false;
    }
    const auto* publication = std::get_if<PublicationObservation>(&completed->value);
    return publication != nullptr && std::holds_alternative<VerifiedCandidatePublicationCompletion>(publication->value);
}

}  // namespace

model::Result<BoundObservationRequest> BoundObservationRequest::issue(const StoredV1Record& snapshot,
                                                                      V1LifecycleRequest request,
                                                                      ObservationKind kind) {
    // The owner is read before kind is moved into the key. It is stored twice, in the key and as
    // the binding's owner, because binding_holds later checks the binding against the key's copy.
    std::string owner = kind.owner();
    ObservationKey key{request, std::move(kind), owner};
    auto bound = BoundValue<ObservationKey>::bind(snapshot, std::move(owner), "observe", "requested", std::move(key));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return BoundObservationRequest{std::move(*bound)};
}

bool BoundObservationRequest::binding_holds(const StoredV1Record& snapshot) const {
    return bound.matches(snapshot, key().owner, "observe", "requested");
}

bool BoundObservationRequest::matches(const StoredV1Record& snapshot, V1LifecycleRequest request) const {
    return key().request == request && binding_holds(snapshot);
}

model::Result<BoundPhysicalAction> BoundPhysicalAction::issue(const StoredV1Record& snapshot, PhysicalActionKey key) {
    // Copied out first, since key is moved away in the same call that needs the owner.
    std::string owner = key.observation.owner;
    auto bound = BoundValue<PhysicalActionKey>::bind(snapshot, std::move(owner), "execute", "authorized", std::move(key));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return BoundPhysicalAction{std::move(*bound)};
}

model::Result<PhysicalActionKind> BoundPhysicalAction::authorize(const StoredV1Record& snapshot) const {
    // The kind is handed out only after the binding has matched, so a caller cannot obtain the
    // action from an authorisation that went stale.
    if (!bound.matches(snapshot, bound.payload().observation.owner, "execute", "authorized")) {
        return std::unexpected(dispatch_error(stale_action));
    }
    return bound.payload().action;
}

model::Result<BoundExecutionAttempt> BoundPhysicalAction::record_attempt(BoundPhysicalAction action,
                                                                         const StoredV1Record& snapshot,
                                                                         ExecutionDiagnostic diagnostic) {
    // Checked before the payload is taken out, as that step consumes the authorisation: action is
    // passed by value and its binding is moved from.
    if (!action.authorize(snapshot)) {
        return std::unexpected(dispatch_error(stale_action));
    }
    PhysicalActionKey key = std::move(action.bound).take_payload();
    std::string owner = key.observation.owner;
    // The attempt is a new binding to the snapshot given here, holding the action key together
    // with how the run ended.
    auto bound = BoundValue<ExecutionAttemptPayload>::bind(snapshot, std::move(owner), "execute", "attempted",
                                                           ExecutionAttemptPayload{std::move(key), std::move(diagnostic)});
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return BoundExecutionAttempt{std::move(*bound)};
}

// Has two kinds of nothing: a null pointer means there is no step proof, while a pointer to an
// empty optional means the step leaves no pending row. Callers must test both, as
// fact_physical_action does.
const std::optional<v1::PendingPreservationActionV1>* PreservationObservation::next_pending() const {
    if (step == nullptr) {
        return nullptr;
    }
    return &step->step().pending;
}

// The order of the tests decides: a not-started fact names its own action, then a step that opens
// the journal, then a staged root index, and last the record's pending row.
std::optional<PhysicalActionKind> fact_physical_action(const ExactObservationFact& fact, const ObservationKey& request,
                                                       const v1::MergeOperationRecordV1& record) {
    if (const auto* not_started = std::get_if<NotStartedObservation>(&fact.value)) {
        return physical_action_of(*not_started);
    }
    // A step that opens the journal names the row it opens; a step of a journalled row names that
    // row, the action whose state it classified, so that it answers the attempt that ran it.
    const PreservationObservation* preservation = preservation_of(fact);
    if (preservation != nullptr && !record.pending_preservation) {
        const auto* pending = preservation->next_pending();
        if (pending != nullptr && pending->has_value()) {
            return PhysicalActionKind::of_preservation(**pending);
        }
    }
    // For a publication request the record can yield no action but the evidence commit, so index
    // staging has to be recognised from the fact before falling back.
    if (reports_root_index_staged(fact)) {
        return PhysicalActionKind::of_publication(PublicationPhysicalAction::StageIndex);
    }
    // A drift fact names the action of the observed step like any other fact, so that a drift seen
    // right after an attempt still resolves, and the attempt's failure travels with it.
    return physical_of_request(request, record);
}

model::Result<BoundExactObservation> BoundExactObservation::issue(const StoredV1Record& snapshot,
                                                                  const BoundObservationRequest& request,
                                                                  ExactObservationFact fact) {
    // Worked out while the fact is whole, since it is moved into the result at the end.
    std::optional<PhysicalActionKind> physical = fact_physical_action(fact, request.key(), snapshot.record);
    if (!request.binding_holds(snapshot)) {
        return std::unexpected(dispatch_error("observation authority does not match the checked record or request"));
    }
    ExactObservationKey key{request.key(), std::move(physical)};
    std::string owner = key.request.owner;
    auto bound = BoundValue<ExactObservationKey>::bind(snapshot, std::move(owner), "observe", "classified", std::move(key));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return BoundExactObservation(std::move(*bound), std::move(fact));
}

bool BoundExactObservation::matches(const StoredV1Record& snapshot, const BoundObservationRequest& request) const {
    // The names nest: this is the observation key, and its own request field is the lifecycle
    // request compared below.
    const ObservationKey& bound = key_.payload().request;
    const ObservationKey& asked = request.key();
    if (bound.request != asked.request || bound.kind.kind != asked.kind.kind) {
        return false;
    }
    // Two requests of one kind may concern different members, so the member decides here; for
    // kinds without one the field is ignored.
    if (bound.kind.has_member() && bound.kind.member_id != asked.kind.member_id) {
        return false;
    }
    // The owners are compared first, so the binding is checked under an owner both sides share.
    return bound.owner == asked.owner && key_.matches(snapshot, bound.owner, "observe", "classified");
}

}  // namespace qvt::merge::authority
