/*
 * Creates the managed parents of a merge start in two phases under one lease, each with its own
 * catalog owner. The first plans the missing parents, derives a reservation and has it admitted,
 * or ends the work when nothing is missing. The second rebuilds the request, plans again from the
 * depths in the admitted schedule, binds that plan to the admission, executes it and checks each
 * resulting row against the disk. Within a phase the provider points into the owner, so the owner
 * has to outlive it. Failures in both phases reach the caller as model errors through rendered.
 */
#include "checked/control/merge_start.hpp"

#include "checked/control/admission_driver.hpp"
#include "checked/control/reservation.hpp"
#include "checked/crash_recovery.hpp"
#include "checked/provider/pre_catalog.hpp"

namespace qvt::checked::control {

namespace {

constexpr std::string_view subject = "merge start parents";

CheckedFsError execution_refusal(std::string detail) {
    return CheckedFsError::ambiguous("checked action execution", std::move(detail));
}

// The returned std::unexpected converts to a model::Result of whichever value type the calling
// function has, so both phases can use it.
std::unexpected<model::ModelError> rendered(const CheckedFsError& error) {
    return std::unexpected(render_catalog_refusal(subject, error));
}

// The lease's binding to the root is checked first, and the catalog is then checked against that
// same root; a failure of the first returns before the catalog is looked at.
CheckedFsResult<void> revalidate_owner(const provider::CatalogOwnerV1& owner) {
    const auto& root = owner.observation.root;
    QVT_TRY(provider::FilesystemPreCatalogProvider::for_witness(owner.witness)
                .revalidate_lease_root_binding(owner.witness, root));
    return owner.catalog.revalidate(root);
}

// The reservation bytes of the action's directory, when the action was admitted before.
CheckedFsResult<std::optional<Bytes>> resident_reservation(const provider::CatalogOwnerV1& owner,
                                                           const Digest32& action) {
    const auto& final = owner.catalog.final_directory;
    const auto name = catalog::root_entry_name(catalog::RootEntryNameV1{action});
    auto directory = final.fs()->open_directory_at(final, name);
    if (!directory) {
        // A missing directory is an answer, namely that the action was not admitted before. Other
        // errors are passed on, so that a directory that cannot be opened is not mistaken for a
        // fresh start.
        if (directory.error().kind() == filesystem::IoErrorKind::NotFound) return std::optional<Bytes>{};
        return std::unexpected(CheckedFsError::io("open admitted action directory", directory.error()));
    }
    const auto slot = catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, action);
    auto observed = provider::namespace_mutation::support::observe_bounded_regular_file(
        *directory, slot, "resident reservation", 0, provider::namespace_mutation::support::namespace_read_texts);
    if (!observed) {
        // The error is a variant, and only its Io case with NotFound counts as an absent
        // reservation. A refusal of another kind, or another I/O failure, is returned unchanged.
        const auto* io = std::get_if<CheckedFsError::Io>(&observed.error().value);
        if (io != nullptr && io->error.kind() == filesystem::IoErrorKind::NotFound) return std::optional<Bytes>{};
        return std::unexpected(observed.error());
    }
    return std::optional<Bytes>{std::move(observed->bytes)};
}

// Every way of pinning the specs to a depth at or above what stands now, the unpinned one first.
std::vector<std::vector<std::optional<std::uint64_t>>> pin_candidates(const std::vector<std::uint64_t>& standing) {
    // Starts with one candidate in which no spec is pinned. For standing depths {3, 2} the first
    // spec adds {1, -} and {2, -}, and the second then adds {-, 1}, {1, 1} and {2, 1}: six in all,
    // the product of the depths. The list therefore grows quickly with more or deeper specs.
    std::vector<std::vector<std::optional<std::uint64_t>>> out{std::vector<std::optional<std::uint64_t>>(standing.size())};
    for (std::size_t i = 0; i < standing.size(); ++i) {
        // The copy is needed because push_back on out may reallocate it while the loop walks the
        // earlier candidates.
        const auto grown = out;
        for (const auto& base : grown) {
            // The standing depth itself is left out, since an unpinned walk already stops there. A
            // depth of 0 or 1 adds no candidates.
            for (std::uint64_t depth = 1; depth < standing[i]; ++depth) {
                auto pinned = base;
                pinned[i] = depth;
                out.push_back(std::move(pinned));
            }
        }
    }
    return out;
}

// The plan of this start. A start that an earlier run already admitted is planned again from the
// depths that run saw, so that the parents it made since do not turn its own admitted action into
// a stranger: the plan whose reservation is byte for byte the resident one is taken. A resident
// reservation no such plan reproduces is left for admission to refuse.
CheckedFsResult<ManagedParentPlanV1> plan_start(const provider::CatalogOwnerV1& owner,
                                                RetainedManagedParentProviderV1& provider,
                                                const CheckedManagedActionV1& action) {
    ManagedParentBootstrapOwnerV1 planner(provider);
    // This plan is made first because its action digest names the directory in which a resident
    // reservation would lie.
    auto fresh = QVT_TRY(planner.preflight_checked(action));
    const auto resident = QVT_TRY(resident_reservation(owner, fresh.action_digest));
    if (!resident) return fresh;
    std::vector<std::uint64_t> standing;
    // Depths are collected in the order of the specs, since a pin applies to the spec at the same
    // index.
    for (const auto& spec : action.parents.specs) standing.push_back(QVT_TRY(provider.observe_spec(spec.components)).depth);
    for (const auto& pins : pin_candidates(standing)) {
        auto plan = planner.preflight_checked(action, pins);
        // A pinning that cannot be planned is just not the one the earlier run used, so the search
        // goes on instead of failing.
        if (!plan) continue;
        // The outer test is for an error, the inner one for a plan that needs no reservation. Only
        // then are the canonical bytes compared with those on disk.
        auto reservation = derive_new_reservation(action.request, &*plan);
        if (reservation && *reservation && (*reservation)->encode_canonical() == *resident) return std::move(*plan);
    }
    return fresh;
}

// The reservation keeps its own digest as digest, the admission as reservation_digest; the two
// must be equal, as must schedule, action and owner.
bool same_admission(const AdmittedActionV1& admitted, const ActionCapacityReservationV1& reservation) {
    return admitted.schedule == reservation.schedule && admitted.action_digest == reservation.action_digest &&
           admitted.owner_digest == reservation.owner_digest && admitted.reservation_digest == reservation.digest;
}

// Phase 1: the action admitted with the schedule of a sealed plan; none when nothing is missing.
model::Result<std::optional<AdmittedActionV1>> admit_start(std::string_view workspace_id,
                                                           const MergeStartMutationLeaseV1& lease) {
    auto owner = provider::CatalogOwnerV1::recover_or_create(lease.catalog_target());
    if (!owner) return rendered(owner.error());
    auto action = CheckedManagedActionV1::for_merge_start(workspace_id);
    if (!action) return rendered(action.error());
    // The owner is checked before the provider is built on it, so planning does not start from a
    // stale root or catalog.
    if (auto valid = revalidate_owner(*owner); !valid) return rendered(valid.error());
    auto provider = RetainedManagedParentProviderV1::from_retained_catalog(*owner);
    if (!provider) return rendered(provider.error());
    auto plan = plan_start(*owner, *provider, *action);
    if (!plan) return rendered(plan.error());
    auto reservation = derive_new_reservation(action->request, &*plan);
    if (!reservation) return rendered(reservation.error());
    // An empty optional inside a successful result means that no parent is missing; the caller
    // then finishes without a second phase.
    if (!*reservation) return std::optional<AdmittedActionV1>{};
    OwnerAdmissionCatalog catalog(*owner);
    auto admitted = resume_or_admit(catalog, **reservation);
    if (!admitted) return rendered(admitted.error());
    // The admission may have been resumed from an earlier run, so it is compared with the
    // reservation derived just now before phase two relies on it.
    if (!same_admission(*admitted, **reservation)) {
        return rendered(execution_refusal("the admitted action is not the one this checked request scheduled"));
    }
    return std::optional<AdmittedActionV1>{std::move(*admitted)};
}

}  // namespace

ManagedParentFacadeV1 ManagedParentFacadeV1::from_retained_row(const RetainedManagedParentRowV1& row) {
    return {row.path, row.identity, row.mode, row.purpose};
}

// Looks the path up again by name from the owner's root and compares the result with the values
// retained in the row.
CheckedFsResult<std::pair<DurableObjectIdentityV1, ManagedParentPurpose>> ManagedParentFacadeV1::revalidate(
    const provider::CatalogOwnerV1& owner) const {
    QVT_TRY(revalidate_owner(owner));
    std::vector<AsciiComponent> names;
    for (const auto& component : path) names.push_back(component.component);
    auto prefix = QVT_TRY(provider::managed_mutation::prefix::observe_managed_prefix(owner.observation.root, names));
    // One observed depth is needed per component: a path of three needs three depths, and the
    // deepest is then at index 2.
    if (prefix.depths.size() < path.size()) {
        return std::unexpected(execution_refusal("the managed parent is no longer resident"));
    }
    const auto& deepest = prefix.depths[path.size() - 1];
    // Identity catches a directory replaced under the same name, and mode a changed permission.
    // Comparing the whole path also catches a change in an ancestor.
    if (deepest.identity != identity || deepest.mode != mode || deepest.path.components() != path) {
        return std::unexpected(execution_refusal("the managed parent changed since its retained proof was issued"));
    }
    return std::pair{identity, purpose};
}

CheckedFsResult<void> OwnerAdmissionCatalog::revalidate() { return revalidate_owner(owner_); }

CheckedFsResult<ActionAdmissionObservationV1> OwnerAdmissionCatalog::observe(
    const ActionCapacityReservationV1& reservation) {
    return provider::admission_mutation::observe(owner_.catalog.final_directory, reservation);
}

// The step also receives the identity and record of the retained catalog, which observe does not
// need.
CheckedFsResult<void> OwnerAdmissionCatalog::execute(AdmissionMutationStep step, const ActionDirectoryAdmissionV1& record,
                                                     const ActionCapacityReservationV1& reservation) {
    return provider::admission_mutation::execute(owner_.catalog.final_directory, owner_.catalog.final_identity.identity,
                                                 owner_.catalog.record, step, record, reservation);
}

model::Result<void> bootstrap_merge_start_parents(std::string_view workspace_id, const MergeStartMutationLeaseV1& lease) {
    // The first owner is released inside `admit_start`, before the second is taken.
    auto admitted = QVT_TRY(admit_start(workspace_id, lease));
    // Nothing was missing, so success is returned without taking a second owner.
    if (!admitted) return {};

    auto owner = provider::CatalogOwnerV1::recover_or_create(lease.catalog_target());
    if (!owner) return rendered(owner.error());
    auto action = CheckedManagedActionV1::for_merge_start(workspace_id);
    if (!action) return rendered(action.error());
    // The request is built anew from the workspace id, so its digest and owner binding are checked
    // against the admission before its schedule is applied to this request's parents.
    if (action_digest(action->request) != admitted->action_digest ||
        action->request.owner_binding != admitted->owner_digest) {
        return rendered(execution_refusal("the managed request belongs to another checked action"));
    }
    auto provider = RetainedManagedParentProviderV1::from_retained_catalog(*owner);
    if (!provider) return rendered(provider.error());
    ManagedParentBootstrapOwnerV1 bootstrap(*provider);
    // The admitted schedule says at which depth each parent was planned from; parents this
    // action already made below them do not change the plan.
    const auto pins = scheduled_depths(action->parents, admitted->schedule);
    auto plan = bootstrap.preflight_checked(*action, pins);
    if (!plan) return rendered(plan.error());
    // Binding joins the admission to the plan made from its depths; execute accepts only such a
    // bound plan.
    auto bound = bootstrap.bind(*admitted, *plan);
    if (!bound) return rendered(bound.error());
    auto rows = bootstrap.execute(*bound);
    if (!rows) return rendered(rows.error());
    // Execution returning rows is not enough for success: each row is observed again through the
    // owner, and the first that no longer matches ends the run with its error.
    for (const auto& row : *rows) {
        if (auto valid = ManagedParentFacadeV1::from_retained_row(row).revalidate(*owner); !valid) {
            return rendered(valid.error());
        }
    }
    return {};
}

}  // namespace qvt::checked::control
