/*
 * Ties the install and the marker retirement of one managed component to the intent's current
 * component, and judges what was seen on disk afterwards. Both bind functions go through
 * bind_current_component, which compares intent, admitted action and namespace slots before a
 * ManagedBindingV1 is filled. The step itself happens between bind and complete, and its results
 * come in as arguments. The matching complete function yields an observation only when they agree
 * with what the request holds.
 */
#include "checked/control/managed_requests.hpp"

#include <algorithm>

#include "checked/catalog/managed_transitions.hpp"
#include "model/error.hpp"

namespace qvt::checked::control {

namespace {

// Refusals built here share one label, so the detail alone tells which check failed.
CheckedFsError managed_request_refusal(std::string_view detail) {
    return CheckedFsError::ambiguous("action namespace", std::string(detail));
}

// Both complete functions end here. The two identities have the same type, so swapping them would
// still compile: the marker's comes first. The path is copied out of the span, so the observation
// owns its components.
ManagedInstallObservationV1 observation_of(const ManagedBindingV1& binding, const OwnershipMarkerV1& marker,
                                           const DurableObjectIdentityV1& marker_identity,
                                           const DurableObjectIdentityV1& component_identity, std::uint8_t mode,
                                           std::span<const CanonicalComponent> path) {
    return {binding, marker, marker_identity, component_identity, {path.begin(), path.end()}, mode};
}

}  // namespace

CheckedFsResult<ManagedBindingV1> bind_current_component(const Digest32& binding, const AdmittedActionV1& admitted,
                                                         const ManagedParentBootstrapIntentV1& intent,
                                                         const BootstrapComponentSlotsV1& target, std::uint8_t phase) {
    // This also covers an intent without components, where cursor 0 already equals size 0. It must
    // come first, since the index below is used unchecked.
    if (intent.cursor >= intent.components.size()) {
        return std::unexpected(managed_request_refusal("managed intent has no current component"));
    }
    // Ordinals 0 to 7 pass; 8 is refused even if the intent carries the same number.
    if (target.ordinal > 7) return std::unexpected(managed_request_refusal("managed component ordinal is invalid"));
    const auto index = static_cast<std::size_t>(intent.cursor);
    const auto& current = intent.components[index];
    const catalog::ActionCapacityReservationV1 reservation{admitted.schedule, admitted.action_digest,
                                                          admitted.owner_digest, admitted.reservation_digest};
    // One refusal covers all these comparisons. The admission's schedule and owner digest enter
    // only through matches_reservation, while its action and reservation digests are also compared
    // with the slots, so that intent and slots are held to the same admission. The phase test
    // keeps a step from being bound out of turn: an intent in phase 1 cannot yield an install
    // request, which asks for 0.
    const bool bound = binding == target.digests.binding && catalog::matches_reservation(intent, reservation) &&
                       static_cast<std::uint8_t>(intent.phase) == phase &&
                       admitted.action_digest == target.digests.action_digest &&
                       admitted.reservation_digest == target.digests.reservation_digest &&
                       current.global_ordinal == target.ordinal && current.staging_name == target.staging_name &&
                       current.component_name == target.final_name &&
                       catalog::matches_component_parent(intent, index, target.parent_identity, target.parent_path);
    if (!bound) return std::unexpected(managed_request_refusal("managed intent and namespace slots do not match"));
    // The row and the retirement name are taken over from the slots as given; the intent
    // contributes only its id, stored as the intent digest.
    return ManagedBindingV1{target.parent_path,
                            target.staging_name,
                            target.final_name,
                            target.retirement.name,
                            target.parent_identity,
                            target.digests.binding,
                            target.digests.action_digest,
                            target.digests.reservation_digest,
                            intent.intent_id,
                            target.row,
                            target.ordinal};
}

CheckedFsResult<ManagedInstallRequestV1> ManagedInstallRequestV1::bind(const Digest32& binding,
                                                                       const AdmittedActionV1& admitted,
                                                                       const ManagedParentBootstrapIntentV1& intent,
                                                                       const BootstrapComponentSlotsV1& target) {
    ManagedBindingV1 bound = QVT_TRY(bind_current_component(binding, admitted, intent, target, 0));
    auto marker = catalog::marker_for_current_component(intent);
    if (!marker) return std::unexpected(managed_request_refusal("managed install intent cannot issue its marker"));
    return ManagedInstallRequestV1{std::move(bound), std::move(*marker)};
}

CheckedFsResult<ManagedInstallObservationV1> ManagedInstallRequestV1::complete(
    const Digest32& namespace_binding, const OwnershipMarkerV1& observed_marker,
    const DurableObjectIdentityV1& marker_identity, const DurableObjectIdentityV1& component_identity,
    std::uint8_t mode, std::span<const CanonicalComponent> path) const {
    // The request holds the issued marker itself, so the observed one must equal it in full and
    // not just by id.
    if (namespace_binding != binding.binding || observed_marker != marker) {
        return std::unexpected(managed_request_refusal("managed install observation binding mismatch"));
    }
    const auto& parent = binding.parent_components;
    // The size test has to precede std::equal, which takes no end for the second range and would
    // read past a path shorter than the parent's.
    if (path.size() < parent.size() || !std::equal(parent.begin(), parent.end(), path.begin())) {
        return std::unexpected(managed_request_refusal("managed install observation changed root"));
    }
    const auto form = binding.parent_identity.kind();
    // Exactly one component may follow the parent: with two parent entries the path must have
    // three. The last entry's identity is compared with the parent's, because an entry here
    // carries the identity of the directory holding it. The component's own identity and the
    // marker's have no expected value in the request, so only their kind is held to the parent's.
    if (path.size() != parent.size() + 1 || path.back().component != binding.final_name ||
        path.back().identity != binding.parent_identity || marker_identity.kind() != form ||
        component_identity.kind() != form) {
        return std::unexpected(managed_request_refusal("managed install observation is not exact"));
    }
    return observation_of(binding, observed_marker, marker_identity, component_identity, mode, path);
}

CheckedFsResult<ManagedMarkerRetirementRequestV1> ManagedMarkerRetirementRequestV1::bind(
    const Digest32& binding, const AdmittedActionV1& admitted, const ManagedParentBootstrapIntentV1& intent,
    const BootstrapComponentSlotsV1& target) {
    ManagedBindingV1 bound = QVT_TRY(bind_current_component(binding, admitted, intent, target, 1));
    // The bind above has range-checked the cursor, so it can index directly.
    const auto& current = intent.components[static_cast<std::size_t>(intent.cursor)];
    // These five fields are optional in the intent and are dereferenced in the return below, so
    // each is tested first and has its own detail.
    if (!current.marker_id) return std::unexpected(managed_request_refusal("managed marker identity is missing"));
    if (!current.marker_object_identity) {
        return std::unexpected(managed_request_refusal("managed marker object identity is missing"));
    }
    if (!current.installed_identity) return std::unexpected(managed_request_refusal("managed installed identity is missing"));
    if (!current.installed_mode) return std::unexpected(managed_request_refusal("managed installed mode is missing"));
    if (!current.installed_path) return std::unexpected(managed_request_refusal("managed installed path is missing"));
    // The whole intent is stored because bind_marker_bytes needs it later to check the marker.
    return ManagedMarkerRetirementRequestV1{std::move(bound),          *current.marker_id, *current.marker_object_identity,
                                            *current.installed_identity, *current.installed_mode,
                                            *current.installed_path,    intent};
}

CheckedFsResult<OwnershipMarkerV1> ManagedMarkerRetirementRequestV1::bind_marker_bytes(
    std::span<const std::uint8_t> bytes) const {
    // The bytes are accepted only as the marker of the component at the cursor of the stored
    // intent, the one bind checked. The reader's own error is replaced by a single refusal.
    auto marker = catalog::read_and_bind_ownership_marker(catalog::memory_reader(bytes), intent,
                                                          static_cast<std::size_t>(intent.cursor));
    if (!marker) return std::unexpected(managed_request_refusal("retired ownership marker does not bind to the intent"));
    return std::move(*marker);
}

CheckedFsResult<ManagedInstallObservationV1> ManagedMarkerRetirementRequestV1::complete(
    const Digest32& namespace_binding, const OwnershipMarkerV1& observed_marker,
    const DurableObjectIdentityV1& marker_identity, const DurableObjectIdentityV1& component_identity,
    std::uint8_t mode, std::span<const CanonicalComponent> path) const {
    // The recorded path is in durable form, so the live one is converted before the two can be
    // compared. A failed conversion returns its own error.
    const catalog::DurablePathV1 durable = QVT_TRY(catalog::DurablePathV1::from_live(path));
    // The install left exact values in the intent, so identities, mode and path must be unchanged,
    // where the install step could only ask for matching kinds. The marker is compared by its id;
    // bind_marker_bytes is what ties its bytes to the intent.
    if (namespace_binding != binding.binding || observed_marker.marker_id != marker_id ||
        marker_identity != marker_object_identity || component_identity != installed_identity ||
        mode != installed_mode || durable != installed_path) {
        return std::unexpected(managed_request_refusal("managed marker retirement observation binding mismatch"));
    }
    return observation_of(binding, observed_marker, marker_identity, component_identity, mode, path);
}

}  // namespace qvt::checked::control
