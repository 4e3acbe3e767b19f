#pragma once

// The private namespace of one admitted action: its directory in `catalog-final`, the named slots
// inside it, and the only ways a slot is filled: an edge (a retained record file of the directory
// moved into a free slot), a managed install (a staged component directory renamed to its final
// name) or a marker retirement (a component's ownership marker moved into the action's directory).
// Every change first proves that the capability it consumes and the slot it fills belong to this
// action's admitted reservation; each produces evidence that must close the current intent.

#include <cstdint>
#include <optional>
#include <string>

#include "checked/catalog/managed_transitions.hpp"
#include "checked/catalog/slots.hpp"
#include "checked/control/managed_requests.hpp"
#include "checked/control/plan.hpp"
#include "checked/provider/managed_mutation.hpp"
#include "checked/provider/owner.hpp"

namespace qvt::checked::control {

using catalog::ManagedParentBootstrapIntentV1;
using provider::managed_mutation::RetainedManagedParentV1;
using provider::namespace_mutation::ObservedNamespaceObjectV1;
using provider::namespace_mutation::RetainedActionNamespaceV1;

[[nodiscard]] CheckedFsError binding_error(std::string detail);

[[nodiscard]] ActionDestinationV1 action_destination(const DigestTripleV1& slots, const catalog::ActionSlotV1& slot);

struct GenerationSlotsV1 {
    ActionDestinationV1 active;
    ActionDestinationV1 retired;
    ActionDestinationV1 scratch;
    DigestTripleV1 digests;
};

struct BootstrapSlotsV1 {
    DigestTripleV1 digests;
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // half-open

    [[nodiscard]] std::optional<GenerationSlotsV1> generation(std::uint64_t ordinal) const;
};

// A claim on one retained object that an edge or a managed step may move.
struct NamespaceSourceV1 {
    std::vector<CanonicalComponent> parent_path;
    DurableObjectIdentityV1 parent_identity;
    AsciiComponent name;
    std::uint8_t role = 0;  // 0 a record file or an ownership marker, 1 a staged component
    Digest32 action_digest{};
    Digest32 binding{};
    DurableObjectIdentityV1 identity;
};

class HostActionNamespaceV1 {
public:
    [[nodiscard]] static CheckedFsResult<HostActionNamespaceV1> retain_action_namespace(
        const provider::CatalogOwnerV1& owner, const AdmittedActionV1& admitted);

    [[nodiscard]] const Digest32& binding() const { return binding_; }
    [[nodiscard]] const AdmittedActionV1& admitted() const { return admitted_; }
    [[nodiscard]] const RetainedActionNamespaceV1& retained() const { return retained_; }
    [[nodiscard]] DigestTripleV1 digests() const { return {action_digest_, admitted_.reservation_digest, binding_}; }
    [[nodiscard]] BootstrapSlotsV1 bootstrap_slots(const catalog::ManagedBootstrapRowV1& row) const;

    [[nodiscard]] CheckedFsResult<void> validate_operation(const Digest32& source_binding,
                                                           const DigestTripleV1& target) const;
    [[nodiscard]] CheckedFsResult<void> validate_generation_slots(const GenerationSlotsV1& slots) const;

    // A record file of the action directory; replaces any source retained before.
    [[nodiscard]] CheckedFsResult<NamespaceSourceV1> retain_source(const AsciiComponent& name, std::uint8_t record_class);
    // Edge kind 0 publishes into an empty slot, 1 retires a slot into another.
    [[nodiscard]] CheckedFsResult<DurableObjectIdentityV1> execute(std::uint8_t edge_kind, const NamespaceSourceV1& source,
                                                                   const ActionDestinationV1& destination);

    [[nodiscard]] CheckedFsResult<BootstrapComponentSlotsV1> retain_managed_component_slots(
        RetainedManagedParentV1 parent, std::uint8_t row, std::uint8_t ordinal, const AsciiComponent& final_name);
    [[nodiscard]] CheckedFsResult<NamespaceSourceV1> retain_managed_staging_source(const ManagedParentBootstrapIntentV1& intent,
                                                                                   const BootstrapComponentSlotsV1& slots);
    [[nodiscard]] CheckedFsResult<NamespaceSourceV1> retain_managed_marker_source(const BootstrapComponentSlotsV1& slots);
    [[nodiscard]] CheckedFsResult<catalog::InstalledManagedComponentV1> install_bootstrap_component(
        const NamespaceSourceV1& staging, const ManagedParentBootstrapIntentV1& intent,
        const BootstrapComponentSlotsV1& slots);
    [[nodiscard]] CheckedFsResult<catalog::InstalledManagedComponentV1> recover_installed_bootstrap_component(
        const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots);
    [[nodiscard]] CheckedFsResult<catalog::RetiredManagedMarkerV1> retire_bootstrap_marker(
        const NamespaceSourceV1& marker, const ManagedParentBootstrapIntentV1& intent,
        const BootstrapComponentSlotsV1& slots);
    [[nodiscard]] CheckedFsResult<catalog::RetiredManagedMarkerV1> recover_retired_bootstrap_marker(
        const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots);

private:
    HostActionNamespaceV1(RetainedActionNamespaceV1 retained, AdmittedActionV1 admitted)
        : retained_(std::move(retained)), admitted_(std::move(admitted)), binding_(admitted_.reservation_digest),
          action_digest_(admitted_.action_digest) {}

    struct RetainedSource {
        AsciiComponent name;
        ObservedNamespaceObjectV1 observed;
        std::uint8_t record_class = 0;
    };
    struct ManagedSource {
        AsciiComponent name;
        ObservedNamespaceObjectV1 observed;
        std::uint8_t role = 0;
    };

    [[nodiscard]] CheckedFsResult<ObservedNamespaceObjectV1> take_managed_source(const NamespaceSourceV1& capability,
                                                                                  const AsciiComponent& expected_name,
                                                                                  std::uint8_t role);
    [[nodiscard]] CheckedFsResult<catalog::InstalledManagedComponentV1> installed_evidence(
        const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& expected,
        const ManagedInstallObservationV1& observation) const;
    [[nodiscard]] CheckedFsResult<catalog::RetiredManagedMarkerV1> retired_marker_evidence(
        const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& expected,
        const ManagedInstallObservationV1& observation) const;
    [[nodiscard]] CheckedFsResult<catalog::InstalledManagedComponentV1> accept_install(
        const ManagedParentBootstrapIntentV1& intent, const ManagedInstallRequestV1& request,
        const provider::managed_mutation::InstalledComponentObservationV1& observed) const;
    [[nodiscard]] CheckedFsResult<catalog::RetiredManagedMarkerV1> accept_retirement(
        const ManagedParentBootstrapIntentV1& intent, const ManagedMarkerRetirementRequestV1& request,
        const provider::managed_mutation::RetiredMarkerObservationV1& observed) const;
    [[nodiscard]] CheckedFsResult<const RetainedManagedParentV1*> require_managed(const Digest32& reservation) const;

    RetainedActionNamespaceV1 retained_;
    AdmittedActionV1 admitted_;
    Digest32 binding_{};
    Digest32 action_digest_{};
    std::optional<RetainedSource> source_;
    std::optional<RetainedManagedParentV1> managed_;
    std::optional<ManagedSource> managed_source_;
};

}  // namespace qvt::checked::control
