/*
 * Turns an admitted action into moves inside its retained directory and under one retained managed
 * parent, and turns what those moves leave behind into evidence. A caller first retains the action
 * directory, then a source, and hands the returned capability back to the matching operation. That
 * operation compares the capability with what this object kept before it asks the provider to move
 * anything. Managed steps also need a retained parent, and their observations pass through an
 * accept step that must yield a successor of the intent. The two recover methods reach the same
 * evidence by observing instead of moving, so they take no source.
 */
#include "checked/control/action_namespace.hpp"

#include <algorithm>

#include "checked/catalog/ownership_marker.hpp"
#include "checked/provider/pre_catalog.hpp"
#include "model/error.hpp"

namespace qvt::checked::control {

namespace {

using catalog::FixedActionSlotV1;
using catalog::OrdinalSlotKindV1;
using catalog::OrdinalSlotV1;
using provider::namespace_mutation::intent_record_class;

// Refusals raised directly in this code carry the ambiguous kind: a mismatch is reported as a
// state that cannot be decided, with the fact naming the area and the detail naming the check.
CheckedFsError namespace_error(std::string fact, std::string detail) {
    return CheckedFsError::ambiguous(std::move(fact), std::move(detail));
}

AsciiComponent fixed_component(std::string_view text) {
    // Slot and marker names are built from fixed tables and hex digits; a refusal is a fault here.
    return AsciiComponent::parse(text).value();
}

bool same_source(const NamespaceSourceV1& a, const NamespaceSourceV1& b) {
    return a.parent_path == b.parent_path && a.parent_identity == b.parent_identity && a.name == b.name &&
           a.role == b.role && a.action_digest == b.action_digest && a.identity == b.identity;
}

// Installing a component and retiring its marker leave the same evidence behind: what names the
// component's marker (`head`), then the component as observed, bound to the intent's current row.
// It counts only when the intent has a successor after it.
template <class Evidence, class Observation, class... Head>
CheckedFsResult<Evidence> closing_evidence(
    const ManagedParentBootstrapIntentV1& intent, const Observation& observation,
    catalog::CodecResult<ManagedParentBootstrapIntentV1> (*successor)(const ManagedParentBootstrapIntentV1&,
                                                                       const Evidence&),
    std::string_view refusal, Head&&... head) {
    // The fields are filled by position: the head values first, then the same nine values for
    // either evidence type. Both types must therefore keep this tail in this order. The last value
    // is read through the intent's cursor, which must already name one of its components.
    Evidence evidence{std::forward<Head>(head)...,
                      observation.path,
                      observation.marker_identity,
                      observation.component_identity,
                      observation.mode,
                      intent.intent_id,
                      intent.action_digest,
                      intent.reservation_digest,
                      intent.bootstrap_ordinal,
                      intent.components[static_cast<std::size_t>(intent.cursor)].global_ordinal};
    // The successor is computed only as a test and then dropped; the caller gets the evidence, not
    // the next intent.
    if (!successor(intent, evidence)) return std::unexpected(binding_error(std::string(refusal)));
    return evidence;
}

}  // namespace

CheckedFsError binding_error(std::string detail) { return namespace_error("action namespace", std::move(detail)); }

// The name comes from the slot and the action digest, while the binding is carried beside it. Two
// actions with different digests thus ask for names under their own digest, and the binding is
// what later checks compare with the reservation.
ActionDestinationV1 action_destination(const DigestTripleV1& slots, const catalog::ActionSlotV1& slot) {
    return {fixed_component(catalog::action_slot_name(slot, slots.action_digest)), slots.binding};
}

// Gives the slots of one intent generation, or nothing outside the half-open range. With first 3
// and end 5, ordinals 3 and 4 have slots and 5 has none.
std::optional<GenerationSlotsV1> BootstrapSlotsV1::generation(std::uint64_t ordinal) const {
    // Slot names hold a one-byte ordinal. Without the last test, 256 in a range that reaches past
    // it would narrow to 0 and name the slots of generation 0.
    if (ordinal < first || ordinal >= end || ordinal > 0xff) return std::nullopt;
    const auto n = static_cast<std::uint8_t>(ordinal);
    // Active and retired names depend on the ordinal, but scratch is a fixed slot: generations 3
    // and 4 of one action share the same scratch destination.
    return GenerationSlotsV1{action_destination(digests, OrdinalSlotV1{OrdinalSlotKindV1::BootstrapIntentActive, n}),
                             action_destination(digests, OrdinalSlotV1{OrdinalSlotKindV1::BootstrapIntentRetired, n}),
                             action_destination(digests, FixedActionSlotV1::BootstrapIntentScratch), digests};
}

// Works from the outside in: the lease root binding, then the catalog against that root, then the
// action's own directory inside the catalog. Each later step relies on the one before it, so a
// root that no longer matches stops the call before the directory is retained.
CheckedFsResult<HostActionNamespaceV1> HostActionNamespaceV1::retain_action_namespace(
    const provider::CatalogOwnerV1& owner, const AdmittedActionV1& admitted) {
    const auto& root = owner.observation.root;
    QVT_TRY(provider::FilesystemPreCatalogProvider::for_witness(owner.witness)
                .revalidate_lease_root_binding(owner.witness, root));
    QVT_TRY(owner.catalog.revalidate(root));
    const auto name = catalog::root_entry_name(catalog::RootEntryNameV1{admitted.action_digest});
    // The directory is looked up by a name derived from the action digest, and the identity and
    // reservation recorded at admission go along with it, so the name alone does not decide which
    // directory is accepted.
    auto retained = QVT_TRY(provider::namespace_mutation::retain::retain_action_namespace(
        owner.catalog.final_directory, name, admitted.directory_identity, admitted.reservation_digest));
    return HostActionNamespaceV1(std::move(retained), admitted);
}

BootstrapSlotsV1 HostActionNamespaceV1::bootstrap_slots(const catalog::ManagedBootstrapRowV1& row) const {
    return {digests(), row.first_generation, row.generation_end};
}

// The common gate of the managed steps. The constructor sets binding_ from the admitted
// reservation digest, so the target's reservation and binding and the source's binding must all
// equal that one value, and the action digest must match too. The retained directory is
// revalidated last, after the comparisons that need no provider call.
CheckedFsResult<void> HostActionNamespaceV1::validate_operation(const Digest32& source_binding,
                                                                const DigestTripleV1& target) const {
    if (target.action_digest != action_digest_ || target.reservation_digest != admitted_.reservation_digest ||
        target.binding != binding_ || source_binding != binding_) {
        return std::unexpected(binding_error("namespace capability binding mismatch"));
    }
    return retained_.revalidate(admitted_.directory_identity, binding_);
}

// Compares the digests the slots were built from and does not look at the directory, so it proves
// which action the slots belong to, not whether they are free.
CheckedFsResult<void> HostActionNamespaceV1::validate_generation_slots(const GenerationSlotsV1& slots) const {
    if (slots.digests != digests()) {
        return std::unexpected(binding_error("bootstrap generation slots do not belong to the admitted action"));
    }
    return {};
}

CheckedFsResult<NamespaceSourceV1> HostActionNamespaceV1::retain_source(const AsciiComponent& name,
                                                                        std::uint8_t record_class) {
    auto observed = QVT_TRY(retained_.observe_regular_file(name, record_class, "action namespace source"));
    // The capability is built before the observation is moved into source_, because it reads the
    // identity from it. Role 0 marks a record file.
    NamespaceSourceV1 capability{retained_.path().components(), admitted_.directory_identity, name, 0, action_digest_,
                                 binding_, observed.identity};
    source_ = RetainedSource{name, std::move(observed), record_class};
    return capability;
}

// Moves the retained record file into the destination slot. The caller's capability only proves
// the claim; the name, observation and record class used for the move come from source_.
CheckedFsResult<DurableObjectIdentityV1> HostActionNamespaceV1::execute(std::uint8_t edge_kind,
                                                                        const NamespaceSourceV1& source,
                                                                        const ActionDestinationV1& destination) {
    if (!source_) return std::unexpected(binding_error("namespace edge has no retained source capability"));
    // Rebuilt from this object's own state, so a capability from an earlier retain_source fails
    // once another name or identity has been retained.
    const NamespaceSourceV1 retained{retained_.path().components(), admitted_.directory_identity, source_->name, 0,
                                     action_digest_, binding_, source_->observed.identity};
    if (!same_source(source, retained)) {
        return std::unexpected(binding_error("namespace source is not the capability this backend retained"));
    }
    if (destination.binding != retained_.binding()) {
        return std::unexpected(binding_error("namespace destination is not bound to the admitted reservation"));
    }
    // The flag is true for kind 1, a retirement, and false for kind 0, a publication.
    auto moved = QVT_TRY(retained_.execute_edge(edge_kind == 1, source_->name, destination.name, source_->observed,
                                                source_->record_class));
    // Cleared only after the move succeeds, so one retained source serves one move. A refusal
    // above leaves it in place, unlike a managed source, which is used up by the attempt.
    source_.reset();
    return moved;
}

// Takes over the parent for the next managed steps and describes the component's names under it.
// The parent is stored only after the last check, so a refusal keeps the previously retained
// parent and its source.
CheckedFsResult<BootstrapComponentSlotsV1> HostActionNamespaceV1::retain_managed_component_slots(
    RetainedManagedParentV1 parent, std::uint8_t row, std::uint8_t ordinal, const AsciiComponent& final_name) {
    if (parent.binding() != admitted_.reservation_digest) {
        return std::unexpected(binding_error("managed parent is not bound to the admitted reservation"));
    }
    auto staging = catalog::managed_staging_name(action_digest_, ordinal);
    if (!staging) return std::unexpected(namespace_error("bootstrap target", "component ordinal is not scheduled"));
    const auto& rows = admitted_.schedule.rows;
    // This must come before the range test below, which indexes rows with the same value.
    if (row >= rows.size()) return std::unexpected(binding_error("bootstrap row is not scheduled"));
    // The component range is half-open: a row with first 2 and end 4 accepts ordinals 2 and 3 and
    // refuses 4.
    if (ordinal < rows[row].first_component_ordinal || ordinal >= rows[row].component_end) {
        return std::unexpected(binding_error("bootstrap component is not scheduled"));
    }
    BootstrapComponentSlotsV1 slots{
        parent.path().components(),
        parent.identity(),
        std::move(*staging),
        final_name,
        action_destination(digests(), OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, ordinal}),
        {final_name, binding_},
        digests(),
        ordinal,
        row,
    };
    // The slots have already read the parent's path and identity, so it can be moved now.
    managed_ = std::move(parent);
    // A source retained under the previous parent must not be used with the new one.
    managed_source_.reset();
    return slots;
}

// Yields the retained parent only after it has been revalidated. The pointer refers into managed_,
// so it must not be kept across a call to retain_managed_component_slots, which replaces the
// parent.
CheckedFsResult<const RetainedManagedParentV1*> HostActionNamespaceV1::require_managed(const Digest32& reservation) const {
    if (!managed_) return std::unexpected(binding_error("managed operation has no retained managed parent"));
    if (reservation != managed_->binding()) {
        return std::unexpected(binding_error("managed request is not bound to the admitted reservation"));
    }
    QVT_TRY(managed_->revalidate(reservation));
    return &*managed_;
}

// Claims the staged directory for an install. The marker derived from the intent's current
// component goes to the provider with the staging name, so the claim is made against the marker
// this intent would issue.
CheckedFsResult<NamespaceSourceV1> HostActionNamespaceV1::retain_managed_staging_source(
    const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots) {
    auto marker = catalog::marker_for_current_component(intent);
    if (!marker) return std::unexpected(binding_error("managed install intent cannot issue its marker"));
    if (!managed_) return std::unexpected(binding_error("no managed parent is retained"));
    auto observed = QVT_TRY(managed_->retain_staging_source(slots.staging_name, *marker));
    NamespaceSourceV1 capability{managed_->path().components(), managed_->identity(), slots.staging_name, 1,
                                 action_digest_, binding_, observed.identity};
    managed_source_ = ManagedSource{slots.staging_name, std::move(observed), 1};
    return capability;
}

// Here the source's parent is the installed component itself, not the retained managed parent,
// because the marker lies inside the component. That is why retirement expects a path one level
// longer than the slots' parent path.
CheckedFsResult<NamespaceSourceV1> HostActionNamespaceV1::retain_managed_marker_source(
    const BootstrapComponentSlotsV1& slots) {
    if (!managed_) return std::unexpected(binding_error("no managed parent is retained"));
    auto facts = QVT_TRY(managed_->installed_facts(slots.final_name));
    auto observed = QVT_TRY(managed_->retain_marker_source(slots.final_name));
    NamespaceSourceV1 capability{facts.path.components(), facts.identity, catalog::managed_marker_name(), 0,
                                 action_digest_, binding_, observed.identity};
    managed_source_ = ManagedSource{catalog::managed_marker_name(), std::move(observed), 0};
    return capability;
}

// Exchanges a capability for the observation retained with it. Name and role must agree on both
// sides, so a staging claim cannot serve a retirement, nor a marker claim an install.
CheckedFsResult<ObservedNamespaceObjectV1> HostActionNamespaceV1::take_managed_source(
    const NamespaceSourceV1& capability, const AsciiComponent& expected_name, std::uint8_t role) {
    if (!managed_) return std::unexpected(binding_error("managed operation has no retained managed parent"));
    // The source leaves the member before it is compared, so a mismatch uses it up as well and the
    // caller must retain it again. The explicit reset is needed because a moved-from optional
    // still counts as holding a value.
    auto taken = std::move(managed_source_);
    managed_source_.reset();
    if (!taken) return std::unexpected(binding_error("managed edge has no retained source capability"));
    if (capability.name != expected_name || taken->name != expected_name || capability.identity != taken->observed.identity ||
        capability.action_digest != action_digest_ || capability.role != role || taken->role != role) {
        return std::unexpected(binding_error("managed source is not the capability this backend retained"));
    }
    return std::move(taken->observed);
}

CheckedFsResult<catalog::InstalledManagedComponentV1> HostActionNamespaceV1::installed_evidence(
    const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& expected,
    const ManagedInstallObservationV1& observation) const {
    // The observation must name this action's reservation and also equal the request's whole
    // binding; a matching reservation alone could still belong to another component of the same
    // action.
    if (observation.binding.binding != binding_ || observation.binding != expected) {
        return std::unexpected(namespace_error("managed component evidence", "operation observation binding mismatch"));
    }
    const auto& current = intent.components[static_cast<std::size_t>(intent.cursor)];
    return closing_evidence<catalog::InstalledManagedComponentV1>(
        intent, observation, &catalog::successor_after_component, "managed install observation does not close intent",
        current.staging_name, current.repeated_component_name, observation.marker);
}

CheckedFsResult<catalog::RetiredManagedMarkerV1> HostActionNamespaceV1::retired_marker_evidence(
    const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& expected,
    const ManagedInstallObservationV1& observation) const {
    if (observation.binding.binding != binding_ || observation.binding != expected) {
        return std::unexpected(namespace_error("retired marker evidence", "operation observation binding mismatch"));
    }
    // For a retirement the head is the marker's slot name in the action directory and the marker
    // itself; an install names the staging and final component names instead.
    return closing_evidence<catalog::RetiredManagedMarkerV1>(
        intent, observation, &catalog::successor_after_marker_retirement,
        "managed retirement observation does not close intent", expected.marker_slot_name.text(), observation.marker);
}

// The provider verified the installed interior against the request's marker, so that is the
// marker observed.
CheckedFsResult<catalog::InstalledManagedComponentV1> HostActionNamespaceV1::accept_install(
    const ManagedParentBootstrapIntentV1& intent, const ManagedInstallRequestV1& request,
    const provider::managed_mutation::InstalledComponentObservationV1& observed) const {
    // The completed request turns raw provider facts into an observation tied to this request's
    // binding, which installed_evidence then checks against the intent.
    auto accepted = QVT_TRY(request.complete(binding_, request.marker, observed.marker_identity,
                                             observed.component_identity, observed.mode, observed.path.components()));
    return installed_evidence(intent, request.binding, accepted);
}

CheckedFsResult<catalog::RetiredManagedMarkerV1> HostActionNamespaceV1::accept_retirement(
    const ManagedParentBootstrapIntentV1& intent, const ManagedMarkerRetirementRequestV1& request,
    const provider::managed_mutation::RetiredMarkerObservationV1& observed) const {
    // Unlike an install, the marker here comes from the bytes the provider observed, and the
    // request must accept them before they can count as evidence.
    auto marker = QVT_TRY(request.bind_marker_bytes(observed.marker_bytes));
    auto accepted = QVT_TRY(request.complete(binding_, marker, observed.marker_identity, observed.component_identity,
                                             observed.mode, observed.path.components()));
    return retired_marker_evidence(intent, request.binding, accepted);
}

// Renames the staged component to its final name. The request, digests, source and destination are
// compared first, so those refusals come while the staged directory and its retained source are
// untouched.
CheckedFsResult<catalog::InstalledManagedComponentV1> HostActionNamespaceV1::install_bootstrap_component(
    const NamespaceSourceV1& staging, const ManagedParentBootstrapIntentV1& intent,
    const BootstrapComponentSlotsV1& slots) {
    const auto request = QVT_TRY(ManagedInstallRequestV1::bind(binding_, admitted_, intent, slots));
    QVT_TRY(validate_operation(staging.binding, slots.digests));
    if (staging.parent_identity != slots.parent_identity || staging.parent_path != slots.parent_path ||
        staging.name != slots.staging_name || staging.role != 1) {
        return std::unexpected(binding_error("namespace source role mismatch"));
    }
    if (slots.final_destination.name != slots.final_name) {
        return std::unexpected(binding_error("managed install destination is not the component's final name"));
    }
    if (slots.final_destination.binding != retained_.binding()) {
        return std::unexpected(binding_error("managed request is not bound to the admitted reservation"));
    }
    // Checked before the source is taken, so a missing or changed parent does not use up the
    // claim. The second call below revalidates again right before the rename and supplies the
    // pointer.
    QVT_TRY(require_managed(admitted_.reservation_digest));
    auto source = QVT_TRY(take_managed_source(staging, slots.staging_name, 1));
    const auto* managed = QVT_TRY(require_managed(admitted_.reservation_digest));
    auto observation = QVT_TRY(managed->install_component(slots.staging_name, slots.final_name, source, request.marker));
    auto evidence = QVT_TRY(accept_install(intent, request, observation));
    // A rename keeps a directory's identity: anything else installed a directory nobody staged.
    if (evidence.component_identity != staging.identity) {
        return std::unexpected(binding_error("managed install changed the retained directory identity"));
    }
    return evidence;
}

// For a component that already stands under its final name: the provider observes it against the
// request's marker and nothing is renamed. With no staging capability, there is no identity to
// compare at the end, so the result rests on the marker and the intent's successor check.
CheckedFsResult<catalog::InstalledManagedComponentV1> HostActionNamespaceV1::recover_installed_bootstrap_component(
    const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots) {
    const auto request = QVT_TRY(ManagedInstallRequestV1::bind(binding_, admitted_, intent, slots));
    // There is no source in recovery, so the slots' own binding fills the source argument; the
    // call still checks the digests and revalidates the action directory.
    QVT_TRY(validate_operation(slots.digests.binding, slots.digests));
    const auto* managed = QVT_TRY(require_managed(admitted_.reservation_digest));
    auto observation = QVT_TRY(managed->observe_installed(slots.final_name, request.marker));
    return accept_install(intent, request, observation);
}

// Moves the ownership marker out of an installed component into the action directory. The source
// must agree with the slots on its path, with the request on both identities, and with the
// schedule on its destination before the claim is used up.
CheckedFsResult<catalog::RetiredManagedMarkerV1> HostActionNamespaceV1::retire_bootstrap_marker(
    const NamespaceSourceV1& marker, const ManagedParentBootstrapIntentV1& intent,
    const BootstrapComponentSlotsV1& slots) {
    const auto request = QVT_TRY(ManagedMarkerRetirementRequestV1::bind(binding_, admitted_, intent, slots));
    QVT_TRY(validate_operation(marker.binding, slots.digests));
    auto expected_parent = slots.parent_path;
    // The marker's parent must be the slots' parent plus the final name: for parent a/b and final
    // name c, only a/b/c passes. The size test comes first because it ensures std::equal has
    // enough elements to read and back() has one to return.
    if (marker.parent_path.size() != expected_parent.size() + 1 ||
        !std::equal(expected_parent.begin(), expected_parent.end(), marker.parent_path.begin()) ||
        marker.parent_path.back().component != slots.final_name) {
        return std::unexpected(binding_error("bootstrap marker parent changed"));
    }
    if (marker.name != catalog::managed_marker_name() || marker.role != 0 ||
        marker.parent_identity != request.installed_identity) {
        return std::unexpected(binding_error("bootstrap marker source role mismatch"));
    }
    // The live path is converted so it can be compared with the durable path in the request. A
    // path that cannot be converted is refused like one that differs.
    auto durable_parent = catalog::DurablePathV1::from_live(marker.parent_path);
    if (marker.identity != request.marker_object_identity || marker.parent_identity != request.installed_identity ||
        !durable_parent || *durable_parent != request.installed_path) {
        return std::unexpected(binding_error("managed marker retained facts changed"));
    }
    // The slot name is derived again from the ordinal and this action's digest, so slots whose
    // retirement name was changed, or belongs to another ordinal, are refused.
    if (slots.retirement.name.text() !=
        catalog::action_slot_name(catalog::OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, slots.ordinal},
                                  action_digest_)) {
        return std::unexpected(binding_error("managed marker destination is not the scheduled retirement row"));
    }
    QVT_TRY(require_managed(admitted_.reservation_digest));
    auto source = QVT_TRY(take_managed_source(marker, catalog::managed_marker_name(), 0));
    const auto* managed = QVT_TRY(require_managed(admitted_.reservation_digest));
    // This step spans two directories, so it needs both retained handles: the managed parent that
    // holds the component and the action namespace that receives the marker.
    auto observation = QVT_TRY(managed->retire_marker(retained_, slots.final_name, slots.retirement.name, source));
    return accept_retirement(intent, request, observation);
}

// Reads a marker already in its retirement slot, together with its component, and moves nothing.
// The result goes through the same acceptance as a fresh retirement, so both routes must close the
// intent in the same way.
CheckedFsResult<catalog::RetiredManagedMarkerV1> HostActionNamespaceV1::recover_retired_bootstrap_marker(
    const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots) {
    const auto request = QVT_TRY(ManagedMarkerRetirementRequestV1::bind(binding_, admitted_, intent, slots));
    QVT_TRY(validate_operation(slots.digests.binding, slots.digests));
    const auto* managed = QVT_TRY(require_managed(admitted_.reservation_digest));
    auto observation = QVT_TRY(managed->observe_retired_marker(retained_, slots.final_name, slots.retirement.name));
    return accept_retirement(intent, request, observation);
}

}  // namespace qvt::checked::control
