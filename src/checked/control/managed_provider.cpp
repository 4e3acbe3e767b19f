/*
 * Carries out a bound managed-parent plan, creating the missing directories of each row and
 * recording progress as a chain of intent records in the action's own directory. Each turn makes
 * the current intent durable, retires the one before it, performs or recovers one component step
 * and derives the successor from the evidence of that step. A restart scans the chain and
 * continues from its newest active record, so the order of publishing, acting and retiring is what
 * makes a crash recoverable. The observing methods supply the plan's starting depths and check
 * later that they still hold.
 */
#include "checked/control/managed_provider.hpp"

#include "checked/provider/pre_catalog.hpp"
#include "model/error.hpp"

namespace qvt::checked::control {

namespace {

using catalog::ManagedBootstrapPhaseV1;
using provider::managed_mutation::IntentWritePurpose;
using provider::namespace_mutation::intent_record_class;
namespace mm = provider::managed_mutation;

constexpr std::string_view chain_refusal = "resident managed intent does not bind this plan's chain";

// Only "not found" is absence; any other failure of the look-up is an I/O error.
CheckedFsResult<bool> entry_exists(const filesystem::FsDirectory& dir, const AsciiComponent& name,
                                   std::string_view operation) {
    auto metadata = dir.entry_metadata(std::filesystem::path(name.text()));
    // Anything under the name counts as present, whatever its type, because only the success of
    // the look-up is used.
    if (metadata) return true;
    if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) return false;
    return std::unexpected(CheckedFsError::io(std::string(operation), metadata.error()));
}

// Confirms that a retained source lies in the admitted action's directory under the expected name
// and with role 0. Both callers run it just before execute, so a source from elsewhere is never
// moved into an intent slot.
CheckedFsResult<void> validate_action_source_role(const HostActionNamespaceV1& ns, const NamespaceSourceV1& source,
                                                  const AsciiComponent& name) {
    if (source.parent_identity != ns.admitted().directory_identity || source.name != name || source.role != 0) {
        return std::unexpected(binding_error("action namespace source role mismatch"));
    }
    return {};
}

// The active slot of a generation into its retired slot, then the retired record read back.
CheckedFsResult<void> retire_generation(HostActionNamespaceV1& ns, const BootstrapSlotsV1& slots,
                                        std::uint64_t generation, bool final) {
    auto gslots = slots.generation(generation);
    if (!gslots) return std::unexpected(provider_refusal("bootstrap generation is not scheduled"));
    const auto& dir = ns.retained().directory();
    // If the active entry is gone, the move was already made by an earlier run and is skipped. The
    // slot validation and the read-back below run on both paths.
    if (QVT_TRY(entry_exists(dir, gslots->active.name, "observe managed intent generation"))) {
        auto source = ns.retain_source(gslots->active.name, intent_record_class);
        if (!source) return std::unexpected(provider_refusal("managed intent generation is not retainable"));
        QVT_TRY(ns.validate_operation(source->binding, gslots->digests));
        QVT_TRY(validate_action_source_role(ns, *source, gslots->active.name));
        QVT_TRY(ns.execute(1, *source, gslots->retired));
    }
    QVT_TRY(ns.validate_generation_slots(*gslots));
    auto back = QVT_TRY(mm::intent::read_managed_intent_row(
        ns.retained(), gslots->retired.name,
        final ? "retire final managed intent" : "retire prior managed intent generation"));
    // Only decodability is tested here; scan_chain is what checks the record's binding to the plan
    // and its predecessor.
    if (!catalog::ManagedParentBootstrapIntentV1::decode_record(back)) {
        return std::unexpected(provider_refusal(std::string(chain_refusal)));
    }
    return {};
}

// Makes one intent the resident active record: the canonical bytes go to the scratch slot, and the
// scratch is then moved to the active slot. If the active entry already exists, as it does when a
// scanned record is resumed, nothing is written and the call comes down to the comparison at the
// end.
CheckedFsResult<void> publish_intent(HostActionNamespaceV1& ns, const BootstrapSlotsV1& slots,
                                     const catalog::ManagedParentBootstrapIntentV1& intent) {
    auto gslots = slots.generation(intent.generation);
    if (!gslots) return std::unexpected(provider_refusal("bootstrap generation is not scheduled"));
    const Bytes bytes = intent.encode_canonical();
    const auto& dir = ns.retained().directory();
    const bool first = intent.generation == slots.first;
    if (!QVT_TRY(entry_exists(dir, gslots->active.name, "observe managed intent generation"))) {
        QVT_TRY(mm::intent::write_managed_intent_scratch(ns.retained(), gslots->scratch.name, bytes,
                                                         first ? IntentWritePurpose::Initial : IntentWritePurpose::Successor));
        auto source = ns.retain_source(gslots->scratch.name, intent_record_class);
        if (!source) return std::unexpected(provider_refusal("managed intent scratch is not retainable"));
        QVT_TRY(ns.validate_operation(source->binding, gslots->digests));
        QVT_TRY(validate_action_source_role(ns, *source, gslots->scratch.name));
        QVT_TRY(ns.execute(0, *source, gslots->active));
    }
    auto back = QVT_TRY(mm::intent::read_managed_intent_row(
        ns.retained(), gslots->active.name, first ? "publish initial managed intent" : "publish managed intent successor"));
    // The comparison is byte for byte, so a different record already in the active slot is refused
    // and not overwritten.
    if (back != bytes) {
        return std::unexpected(provider_refusal("resident managed intent is not the generation just published"));
    }
    return {};
}

struct ChainScan {
    // Stays empty when no scanned record is active, as after a finished chain whose last record
    // has been retired; the drive loop is then skipped.
    std::optional<catalog::ManagedParentBootstrapIntentV1> current;  // the newest active record
    bool found = false;
    bool complete = false;  // the newest record found closes the chain
};

// Walks the generations upward and demands that each record names the intent before it. The first
// record must have no predecessor, since previous starts empty. Two neighbouring generations may
// both be active, which is what a crash between publishing a successor and retiring its
// predecessor leaves; the later one then becomes current.
CheckedFsResult<ChainScan> scan_chain(const HostActionNamespaceV1& ns, const BootstrapSlotsV1& slots,
                                      const catalog::BoundManagedParentPlanV1& plan, std::uint8_t purpose) {
    ChainScan scan;
    std::optional<Digest32> previous;
    const auto& dir = ns.retained().directory();
    for (auto g = slots.first; g < slots.end; ++g) {
        auto gslots = slots.generation(g);
        if (!gslots) return std::unexpected(provider_refusal("bootstrap generation is not scheduled"));
        const bool active = QVT_TRY(entry_exists(dir, gslots->active.name, "observe managed intent generation"));
        const bool retired = QVT_TRY(entry_exists(dir, gslots->retired.name, "observe managed intent generation"));
        // The first generation with neither slot occupied ends the chain, and nothing beyond that
        // gap is examined.
        if (!active && !retired) break;
        if (active && retired) {
            return std::unexpected(provider_refusal("both intent slots of one bootstrap generation are occupied"));
        }
        auto bytes = QVT_TRY(mm::intent::read_managed_intent_row(
            ns.retained(), active ? gslots->active.name : gslots->retired.name, "read resident managed intent"));
        auto record = catalog::ManagedParentBootstrapIntentV1::decode_record(bytes);
        if (record && record->generation > catalog::managed_generation_bound) {
            return std::unexpected(provider_refusal("bootstrap generation is not scheduled"));
        }
        // The test for a decoded record comes first because the other conditions dereference it.
        const bool chained = record && record->generation == g && catalog::matches_bound_plan(*record, plan, purpose) &&
                             record->predecessor_id == previous;
        if (!chained) return std::unexpected(provider_refusal(std::string(chain_refusal)));
        previous = record->intent_id;
        scan.found = true;
        // Recomputed for each record, so the value returned is that of the newest. It must be read
        // before the record is moved from below.
        scan.complete = record->phase == ManagedBootstrapPhaseV1::Complete && record->cursor == record->components.size();
        if (active) scan.current = std::move(*record);
    }
    return scan;
}

}  // namespace

// Rebuilds the catalog's form of the plan from the bound plan alone, so a restart gets the same
// values to match resident records against. The aggregates are filled by position, which ties the
// order of these arguments to the order of the catalog types' fields.
catalog::BoundManagedParentPlanV1 transition_plan(const BoundManagedParentPlanV1& bound) {
    const auto& admitted = bound.admitted;
    catalog::BoundManagedParentPlanV1 plan{
        catalog::ActionCapacityReservationV1{admitted.schedule, admitted.action_digest, admitted.owner_digest,
                                    admitted.reservation_digest},
        bound.plan.plan_digest,
        {}};
    for (const auto& row : bound.rows) {
        plan.rows.push_back({row.row.retained_path, row.row.missing_components, row.row.retained_identity,
                             row.row.retained_mode, purpose_byte(row.row.purpose), row.row.spec_digest,
                             row.first_generation, row.first_component, row.ordinal});
    }
    return plan;
}

// Hashes a domain, a NUL and five digests. With 32-byte digests that is 40 + 1 + 160 = 201 bytes,
// and the fixed widths make length prefixes unnecessary. No random or time value enters, so the
// same bound plan always yields the same token.
Digest32 ownership_token(const BoundManagedParentPlanV1& bound) {
    constexpr std::string_view domain = "qvt-managed-bootstrap-ownership-token-v1";
    Bytes material(domain.begin(), domain.end());
    material.push_back(0x00);
    for (const auto* digest : {&bound.plan.plan_digest, &bound.plan.action_digest, &bound.admitted.reservation_digest,
                               &bound.admitted.schedule.schedule_digest, &bound.plan.owner_binding}) {
        material.insert(material.end(), digest->begin(), digest->end());
    }
    return catalog::sha256_of(material);
}

CheckedFsResult<RetainedManagedParentProviderV1> RetainedManagedParentProviderV1::from_retained_catalog(
    const provider::CatalogOwnerV1& owner) {
    RetainedManagedParentProviderV1 provider(owner, mm::retain::managed_provider_instance(owner.observation.root));
    // No provider is handed out unless the lease binding and the catalog hold at this moment.
    QVT_TRY(provider.revalidate());
    return provider;
}

// The lease binding of the root is confirmed first, because the catalog is then checked against
// that same root.
CheckedFsResult<void> RetainedManagedParentProviderV1::revalidate() const {
    const auto& root = owner_->observation.root;
    QVT_TRY(provider::FilesystemPreCatalogProvider::for_witness(owner_->witness)
                .revalidate_lease_root_binding(owner_->witness, root));
    return owner_->catalog.revalidate(root);
}

CheckedFsResult<ObservedSpecV1> RetainedManagedParentProviderV1::observe_spec(std::span<const AsciiComponent> components,
                                                                             std::optional<std::uint64_t> pinned) const {
    QVT_TRY(revalidate());
    auto prefix = QVT_TRY(mm::prefix::observe_managed_prefix(owner_->observation.root, components));
    std::uint64_t depth = prefix.depths.size();
    // A pin can only shorten the result. With three levels present, a pin of 1 reports depth 1,
    // while a pin of 0 or 5 is ignored and 3 is reported. This lets an admitted action be planned
    // from its original depth even after it has created deeper directories.
    if (pinned && *pinned >= 1 && *pinned < depth) depth = *pinned;
    if (depth == 0) return std::unexpected(provider_refusal("managed parent path has no retained ancestor"));
    // Depths count from 1 and the vector from 0; the refusal of depth 0 above keeps this
    // subtraction from wrapping.
    auto& deepest = prefix.depths[static_cast<std::size_t>(depth - 1)];
    return ObservedSpecV1{depth, deepest.path.components(), std::move(deepest.identity), deepest.mode};
}

CheckedFsResult<std::vector<ManagedParentObservationV1>> RetainedManagedParentProviderV1::observe_preflight(
    const ManagedParentBootstrapRequest& request, std::span<const std::optional<std::uint64_t>> pinned) {
    std::vector<ManagedParentObservationV1> out;
    out.reserve(request.specs.size());
    for (std::size_t i = 0; i < request.specs.size(); ++i) {
        const auto& spec = request.specs[i];
        // A pinned span shorter than the specs, the empty default included, leaves the remaining
        // specs unpinned.
        auto seen = QVT_TRY(observe_spec(spec.components, i < pinned.size() ? pinned[i] : std::nullopt));
        out.push_back(QVT_TRY(ManagedParentObservationV1::make(spec.purpose, seen.depth, std::move(seen.identity),
                                                               seen.mode, std::move(seen.path))));
    }
    return out;
}

// A false result means the plan is stale, while an error means that the look-up itself failed.
// Each row is compared only at its recorded depth, so with a retained depth of 2 and three levels
// now present just the second level counts. Components the action has since created therefore do
// not make its plan stale. An empty plan is valid without a look at the disk.
CheckedFsResult<bool> RetainedManagedParentProviderV1::revalidate_plan(const ManagedParentPlanV1& plan) {
    for (const auto& row : plan.rows) {
        QVT_TRY(revalidate());
        auto prefix = QVT_TRY(mm::prefix::observe_managed_prefix(owner_->observation.root, row.components));
        if (row.retained_depth == 0 || prefix.depths.size() < row.retained_depth) return false;
        const auto& at = prefix.depths[static_cast<std::size_t>(row.retained_depth - 1)];
        if (at.identity != row.retained_identity || at.mode != row.retained_mode ||
            at.path.components() != row.retained_path) {
            return false;
        }
    }
    return true;
}

CheckedFsResult<void> RetainedManagedParentProviderV1::recreate_missing_tail(std::span<const AsciiComponent> components,
                                                                           std::size_t depth,
                                                                           const Digest32& binding) const {
    // depth is both the length of the prefix that exists and the index of the first missing
    // component. With four components and depth 2, components[2] is made inside the two-level
    // prefix, then components[3] inside the three-level one.
    for (; depth < components.size(); ++depth) {
        QVT_TRY(revalidate());
        auto enclosing = QVT_TRY(mm::prefix::retain_managed_prefix(owner_->observation.root, components, depth, binding));
        const auto& directory = enclosing.directory();
        // No replace: anything that took the name meanwhile is left for the final observation to refuse.
        if (auto made = directory.fs()->create_directory_at(directory, components[depth].text()); !made) {
            return std::unexpected(CheckedFsError::io("create removed managed parent component", made.error()));
        }
        // The enclosing directory is flushed because it holds the new name. Doing so before going
        // one level down keeps a deeper entry from being started under a parent entry that is not
        // yet flushed.
        if (auto synced = directory.fs()->sync_directory_at(directory); !synced) {
            return std::unexpected(CheckedFsError::io("flush removed managed parent component", synced.error()));
        }
    }
    return {};
}

// Drives the rows one after another, each through its own chain of intents, and returns the
// resident parents in row order. An error leaves the records written so far in place, and the next
// call finds them through scan_chain. A bound plan without rows returns an empty list before any
// namespace is retained.
CheckedFsResult<RetainedManagedParentsV1> RetainedManagedParentProviderV1::execute_bound(
    const BoundManagedParentPlanV1& bound) {
    RetainedManagedParentsV1 out;
    if (bound.rows.empty()) return out;
    out.reserve(bound.rows.size());
    const auto plan = transition_plan(bound);
    for (const auto& bound_row : bound.rows) {
        const auto& row = bound_row.row;
        const auto purpose = purpose_byte(row.purpose);
        auto ns = QVT_TRY(HostActionNamespaceV1::retain_action_namespace(*owner_, bound.admitted));
        // Has to come before the schedule is indexed with the ordinal two lines further on.
        if (bound_row.ordinal >= bound.admitted.schedule.rows.size()) {
            return std::unexpected(provider_refusal("bootstrap row is not scheduled"));
        }
        const auto slots = ns.bootstrap_slots(bound.admitted.schedule.rows[bound_row.ordinal]);
        auto scan = QVT_TRY(scan_chain(ns, slots, plan, purpose));
        std::optional<catalog::ManagedParentBootstrapIntentV1> current = std::move(scan.current);
        // No generation is on disk yet, so the chain starts from an intent built in memory; it
        // becomes durable at the top of the loop.
        if (!scan.found) {
            auto initial = catalog::try_initial(plan, purpose, ownership_token(bound));
            if (!initial) return std::unexpected(provider_refusal("managed bootstrap intent does not bind the admitted plan"));
            current = std::move(*initial);
        }
        while (current) {
            auto& intent = *current;
            QVT_TRY(publish_intent(ns, slots, intent));
            // The predecessor is retired only after its successor is durable, so an active record
            // exists at every point of the drive. The first generation has no predecessor to
            // retire.
            if (intent.generation > slots.first) QVT_TRY(retire_generation(ns, slots, intent.generation - 1u, false));
            const auto count = intent.components.size();
            // The closing record is retired as well, so a finished chain has only retired slots
            // and a later scan returns no current intent.
            if (intent.phase == ManagedBootstrapPhaseV1::Complete && intent.cursor == count) {
                QVT_TRY(retire_generation(ns, slots, intent.generation, true));
                break;
            }
            // Guards the index below against a cursor at or past the last component in a phase
            // other than Complete.
            if (intent.cursor >= count) return std::unexpected(provider_refusal("managed intent has no current component"));
            const auto& component = intent.components[static_cast<std::size_t>(intent.cursor)];
            QVT_TRY(revalidate());
            // Retains the directory that encloses the current component. With a retained depth of
            // 2 and a cursor of 1 the prefix is three components long, which includes the
            // component installed at cursor 0.
            auto managed = QVT_TRY(mm::prefix::retain_managed_prefix(
                owner_->observation.root, row.components, static_cast<std::size_t>(row.retained_depth + intent.cursor),
                bound.admitted.reservation_digest));
            // Looked up before anything is staged. A component already in place under this intent
            // is taken as the work of a run that stopped before publishing the successor, and it
            // goes to the recovery path.
            const bool installed =
                QVT_TRY(entry_exists(managed.directory(), component.component_name, "observe managed component"));
            std::optional<catalog::ManagedParentBootstrapIntentV1> next;
            if (intent.phase == ManagedBootstrapPhaseV1::Installing) {
                if (!installed) {
                    auto marker = catalog::marker_for_current_component(intent);
                    if (!marker) return std::unexpected(provider_refusal("managed install intent cannot issue its marker"));
                    // Staging has to happen before managed is moved into the target below.
                    QVT_TRY(managed.stage_component(component.staging_name, *marker));
                }
                auto target = QVT_TRY(ns.retain_managed_component_slots(std::move(managed), bound_row.ordinal,
                                                                        component.global_ordinal, component.component_name));
                // Both branches end in the same type of evidence, so the successor is derived in
                // the same way whether the component was installed now or recovered.
                auto evidence = [&]() -> CheckedFsResult<catalog::InstalledManagedComponentV1> {
                    if (installed) return ns.recover_installed_bootstrap_component(intent, target);
                    auto staging = QVT_TRY(ns.retain_managed_staging_source(intent, target));
                    return ns.install_bootstrap_component(staging, intent, target);
                }();
                if (!evidence) return std::unexpected(evidence.error());
                auto successor = catalog::successor_after_component(intent, *evidence);
                if (!successor) {
                    return std::unexpected(provider_refusal("managed evidence does not close the current component"));
                }
                next = std::move(*successor);
            } else if (intent.phase == ManagedBootstrapPhaseV1::RetiringMarkers) {
                auto target = QVT_TRY(ns.retain_managed_component_slots(std::move(managed), bound_row.ordinal,
                                                                        component.global_ordinal, component.component_name));
                // The retired marker is looked for in the action's directory, not beside the
                // component. If it is there, the move was done before the restart and only its
                // evidence has to be recovered.
                const bool retired = QVT_TRY(entry_exists(ns.retained().directory(), target.retirement.name,
                                                          "observe retired ownership marker"));
                auto evidence = [&]() -> CheckedFsResult<catalog::RetiredManagedMarkerV1> {
                    if (retired) return ns.recover_retired_bootstrap_marker(intent, target);
                    auto marker = QVT_TRY(ns.retain_managed_marker_source(target));
                    return ns.retire_bootstrap_marker(marker, intent, target);
                }();
                if (!evidence) return std::unexpected(evidence.error());
                auto successor = catalog::successor_after_marker_retirement(intent, *evidence);
                if (!successor) {
                    return std::unexpected(provider_refusal("managed evidence does not close the current component"));
                }
                next = std::move(*successor);
            } else {
                // A Complete intent whose cursor is still short of the component count ends up
                // here, since the closing test above needs both.
                return std::unexpected(provider_refusal("managed intent is complete mid-drive"));
            }
            // The intent and component references point into current and must not be used after
            // this assignment. The successor exists only in memory until publish_intent runs on
            // the next turn.
            current = std::move(next);
        }
        auto resident = QVT_TRY(observe_spec(row.components));
        // scan.complete describes the chain as it stood before the loop. A chain that was only
        // finished in this call does not qualify, so a parent missing right after its own
        // installation is refused below and not made again.
        if (resident.depth < row.components.size() && scan.complete) {
            // The action's chain is spent and the parent was removed after it finished. What a
            // finished bootstrap leaves is a plain empty directory per component, so the missing
            // tail is made again as that, one flushed directory at a time; a crash in between
            // leaves a shorter tail for the next start. The chain itself stays as it is.
            QVT_TRY(recreate_missing_tail(row.components, static_cast<std::size_t>(resident.depth),
                                          bound.admitted.reservation_digest));
            // The earlier observation describes the shortened path, and the result needs the
            // identity and mode of the full one.
            resident = QVT_TRY(observe_spec(row.components));
        }
        if (resident.depth != row.components.size()) {
            return std::unexpected(provider_refusal("managed parent is not fully resident after execution"));
        }
        out.push_back({std::move(resident.path), std::move(resident.identity), resident.mode, row.purpose});
    }
    return out;
}

}  // namespace qvt::checked::control
