#pragma once

// The two durable steps of one managed component, install and marker retirement, each carried
// by a request bound to exactly the current component of the managed-parent intent and to the
// admitted action's namespace slots; and the acceptance of what was observed on disk after the
// step as completing that request. Values only: a refusal leaves nothing behind.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/managed_intent.hpp"
#include "checked/catalog/ownership_marker.hpp"
#include "checked/catalog/path.hpp"

namespace qvt::checked::control {

using catalog::AdmittedActionV1;
using catalog::AsciiComponent;
using catalog::CanonicalComponent;
using catalog::Digest32;
using catalog::DurableObjectIdentityV1;
using catalog::ManagedParentBootstrapIntentV1;
using catalog::OwnershipMarkerV1;
using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

struct DigestTripleV1 {
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    Digest32 binding{};
    friend bool operator==(const DigestTripleV1&, const DigestTripleV1&) = default;
};

struct ActionDestinationV1 {
    AsciiComponent name;
    Digest32 binding{};
};

// The target of the steps of one component.
struct BootstrapComponentSlotsV1 {
    std::vector<CanonicalComponent> parent_path;
    DurableObjectIdentityV1 parent_identity;
    AsciiComponent staging_name;
    AsciiComponent final_name;
    ActionDestinationV1 retirement;
    ActionDestinationV1 final_destination;
    DigestTripleV1 digests;
    std::uint8_t ordinal = 0;
    std::uint8_t row = 0;
};

// One managed step bound to one intent component and one namespace.
struct ManagedBindingV1 {
    std::vector<CanonicalComponent> parent_components;
    AsciiComponent staging_name;
    AsciiComponent final_name;
    AsciiComponent marker_slot_name;  // the component's retired-marker slot
    DurableObjectIdentityV1 parent_identity;
    Digest32 binding{};
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    Digest32 intent_digest{};
    std::uint8_t row = 0;
    std::uint8_t ordinal = 0;
    friend bool operator==(const ManagedBindingV1&, const ManagedBindingV1&) = default;
};

// 0 install, 1 marker retirement: the intent must be in the matching phase.
[[nodiscard]] CheckedFsResult<ManagedBindingV1> bind_current_component(const Digest32& binding,
                                                                       const AdmittedActionV1& admitted,
                                                                       const ManagedParentBootstrapIntentV1& intent,
                                                                       const BootstrapComponentSlotsV1& target,
                                                                       std::uint8_t phase);

// A managed step as observed on disk afterwards, accepted as completing its request.
struct ManagedInstallObservationV1 {
    ManagedBindingV1 binding;
    OwnershipMarkerV1 marker;
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 component_identity;
    std::vector<CanonicalComponent> path;  // of the component
    std::uint8_t mode = 0;
};

struct ManagedInstallRequestV1 {
    ManagedBindingV1 binding;
    OwnershipMarkerV1 marker;  // the one the intent issues for its current component

    [[nodiscard]] static CheckedFsResult<ManagedInstallRequestV1> bind(const Digest32& binding,
                                                                       const AdmittedActionV1& admitted,
                                                                       const ManagedParentBootstrapIntentV1& intent,
                                                                       const BootstrapComponentSlotsV1& target);
    [[nodiscard]] CheckedFsResult<ManagedInstallObservationV1> complete(
        const Digest32& binding, const OwnershipMarkerV1& observed_marker, const DurableObjectIdentityV1& marker_identity,
        const DurableObjectIdentityV1& component_identity, std::uint8_t mode,
        std::span<const CanonicalComponent> path) const;
};

struct ManagedMarkerRetirementRequestV1 {
    ManagedBindingV1 binding;
    // What the intent recorded when the component was installed.
    Digest32 marker_id{};
    DurableObjectIdentityV1 marker_object_identity;
    DurableObjectIdentityV1 installed_identity;
    std::uint8_t installed_mode = 0;
    catalog::DurablePathV1 installed_path;
    ManagedParentBootstrapIntentV1 intent;  // the expected marker is this intent's current one

    [[nodiscard]] static CheckedFsResult<ManagedMarkerRetirementRequestV1> bind(
        const Digest32& binding, const AdmittedActionV1& admitted, const ManagedParentBootstrapIntentV1& intent,
        const BootstrapComponentSlotsV1& target);
    [[nodiscard]] CheckedFsResult<OwnershipMarkerV1> bind_marker_bytes(std::span<const std::uint8_t> bytes) const;
    [[nodiscard]] CheckedFsResult<ManagedInstallObservationV1> complete(
        const Digest32& binding, const OwnershipMarkerV1& observed_marker, const DurableObjectIdentityV1& marker_identity,
        const DurableObjectIdentityV1& component_identity, std::uint8_t mode,
        std::span<const CanonicalComponent> path) const;
};

}  // namespace qvt::checked::control
