#pragma once

// How managed-parent intents come into being and move on. The first intent of a managed parent
// is made from the admitted action's bound plan; every later one is the successor of the resident
// intent after evidence read back from disk proves that exactly the current step happened (a
// component installed, or its ownership marker retired). The predicates answer whether an intent
// read back after a crash belongs to a plan, a reservation and an observed parent directory. All
// of it is pure computation on values.
//
// It also holds the ownership marker's bindings to an intent component: the marker for the
// current component, the id a component's marker carries, and the two matches.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/managed_intent.hpp"
#include "checked/catalog/ownership_marker.hpp"

namespace qvt::checked::catalog {

// One managed parent of an admitted action's plan, bound to the observed workspace.
struct ManagedParentPlanRowV1 {
    std::vector<CanonicalComponent> existing;  // from the workspace root to the deepest existing directory
    std::vector<AsciiComponent> missing;  // the missing components, outermost first
    DurableObjectIdentityV1 existing_identity;  // of the deepest existing directory
    std::uint8_t existing_mode = 0;
    std::uint8_t purpose = 0;  // 0 to 3
    Digest32 row_digest{};
    std::uint64_t first_generation = 0;
    std::uint64_t first_component_ordinal = 0;
    std::uint8_t bootstrap_ordinal = 0;
};

struct BoundManagedParentPlanV1 {
    ActionCapacityReservationV1 reservation;
    Digest32 plan_digest{};
    std::vector<ManagedParentPlanRowV1> rows;  // the first row of a purpose is the one used
};

// What was observed of a component after it was installed.
struct InstalledManagedComponentV1 {
    AsciiComponent staging_name;
    AsciiComponent component_name;
    OwnershipMarkerV1 marker;  // read from inside the component
    std::vector<CanonicalComponent> path;  // from the workspace root, ending with the component
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 component_identity;
    std::uint8_t component_mode = 0;
    Digest32 intent_id{};
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    std::uint8_t bootstrap_ordinal = 0;
    std::uint8_t global_ordinal = 0;
};

// What was observed of a component's ownership marker after it was retired into the action
// directory.
struct RetiredManagedMarkerV1 {
    std::string name;  // the retired-marker slot it now lies under
    OwnershipMarkerV1 marker;
    std::vector<CanonicalComponent> path;  // of the component
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 component_identity;
    std::uint8_t component_mode = 0;
    Digest32 intent_id{};
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    std::uint8_t bootstrap_ordinal = 0;
    std::uint8_t global_ordinal = 0;
};

// The first intent of the plan row of `purpose`: Installing 0, every component blank.
[[nodiscard]] CodecResult<ManagedParentBootstrapIntentV1> try_initial(const BoundManagedParentPlanV1& plan,
                                                                      std::uint8_t purpose, const Digest32& token);
// The next intent after the current component was installed.
[[nodiscard]] CodecResult<ManagedParentBootstrapIntentV1> successor_after_component(
    const ManagedParentBootstrapIntentV1& intent, const InstalledManagedComponentV1& evidence);
// The next intent after the current component's marker was retired.
[[nodiscard]] CodecResult<ManagedParentBootstrapIntentV1> successor_after_marker_retirement(
    const ManagedParentBootstrapIntentV1& intent, const RetiredManagedMarkerV1& evidence);
// The common last step of the two above: one generation later, `intent` as predecessor.
[[nodiscard]] CodecResult<ManagedParentBootstrapIntentV1> successor(
    const ManagedParentBootstrapIntentV1& intent, DurableObjectIdentityV1 parent_identity, std::uint8_t parent_mode,
    DurablePathV1 parent_path, std::vector<ManagedBootstrapComponentRecordV1> components, ManagedBootstrapPhaseV1 phase,
    std::uint64_t cursor);

[[nodiscard]] bool matches_bound_plan(const ManagedParentBootstrapIntentV1& intent, const BoundManagedParentPlanV1& plan,
                                      std::uint8_t purpose);
[[nodiscard]] bool matches_reservation(const ManagedParentBootstrapIntentV1& intent,
                                       const ActionCapacityReservationV1& reservation);
// Whether the bootstrap started from this existing parent (through component 0 once installed).
[[nodiscard]] bool matches_initial_parent(const ManagedParentBootstrapIntentV1& intent,
                                          const DurableObjectIdentityV1& identity, std::uint8_t mode,
                                          std::span<const CanonicalComponent> existing);
// Whether the observed directory is the parent component `index` was (or is to be) installed in.
[[nodiscard]] bool matches_component_parent(const ManagedParentBootstrapIntentV1& intent, std::size_t index,
                                            const DurableObjectIdentityV1& identity,
                                            std::span<const CanonicalComponent> observed);

// The marker of the intent's current, still unmarked component.
[[nodiscard]] CodecResult<OwnershipMarkerV1> marker_for_current_component(const ManagedParentBootstrapIntentV1& intent);
// The `marker_id` a marker for that component, made under `intent_id`, carries.
[[nodiscard]] CodecResult<Digest32> derived_marker_id_for_component(
    const Digest32& action_digest, const Digest32& owner_digest, const Digest32& schedule_digest,
    const Digest32& intent_id, std::uint8_t bootstrap_ordinal, std::size_t local_index,
    const ManagedBootstrapComponentRecordV1& component, const Digest32& ownership_token);
// Every field but the generation-dependent `intent_id` binds the marker to component `index`.
[[nodiscard]] bool marker_matches_static_component(const OwnershipMarkerV1& marker,
                                                   const ManagedParentBootstrapIntentV1& intent, std::size_t index);
// The static match, made under this very intent.
[[nodiscard]] bool marker_matches_component(const OwnershipMarkerV1& marker,
                                            const ManagedParentBootstrapIntentV1& intent, std::size_t index);
// The bounded canonical read of a marker file, then its binding to component `index`: through
// the component's recorded `marker_id` once it has one, else through the intent's `intent_id`.
[[nodiscard]] CodecResult<OwnershipMarkerV1> read_and_bind_ownership_marker(const BoundedReader& reader,
                                                                            const ManagedParentBootstrapIntentV1& intent,
                                                                            std::size_t index);

}  // namespace qvt::checked::catalog
