/*
 * Builds the chain of intents that records one managed parent's bootstrap, and checks intents and
 * markers against plans, reservations and observed directories. try_initial makes the first intent
 * from a plan row; the two evidence-taking successors each test that the evidence closes the
 * component at the cursor, then go through successor, which copies the fixed fields and links the
 * new intent to the old by its intent_id. The phase runs from Installing through RetiringMarkers
 * to Complete, with the cursor walking the component list once for installing and once for
 * retiring. Markers are tied to components by a static match that holds across generations, plus
 * either the current intent_id or the recorded marker_id. No state is kept between calls: inputs
 * are taken by value or const reference and a new value or a refusal comes back.
 */
#include "checked/catalog/managed_transitions.hpp"

#include <algorithm>
#include <new>

#include "checked/catalog/slots.hpp"
#include "model/error.hpp"

namespace qvt::checked::catalog {

namespace {

std::unexpected<ProtocolCodecErrorV1> transition_refusal(std::string_view text) {
    return std::unexpected(ProtocolCodecErrorV1::invalid(text));
}

// One text serves each failed check of a step, so a refusal tells which transition was turned down
// but not which field differed.
constexpr std::string_view installed_refusal = "installed-component evidence does not close current component";
constexpr std::string_view retired_refusal = "retired-marker evidence does not close current component";

// Drops the error of from_live, so that callers can answer with their own refusal text or with a
// plain false.
std::optional<DurablePathV1> durable_path_of(std::span<const CanonicalComponent> components) {
    auto path = DurablePathV1::from_live(components);
    if (!path) return std::nullopt;
    return std::move(*path);
}

// `longer` is `prefix` plus exactly one element.
bool extends_by_one(const DurablePathV1& longer, const DurablePathV1& prefix) {
    const auto& a = longer.components();
    const auto& b = prefix.components();
    // The size test must come first: this form of std::equal reads b.size() elements from a, and
    // would run past its end if a were shorter. A path of three elements extends one of two, but
    // equal paths do not extend each other.
    return a.size() == b.size() + 1 && std::equal(b.begin(), b.end(), a.begin());
}

// Returns the first row with this purpose, or null. The pointer refers into plan.rows, so it holds
// only while the plan lives and its rows are not changed.
const ManagedParentPlanRowV1* plan_row(const BoundManagedParentPlanV1& plan, std::uint8_t purpose) {
    for (const auto& row : plan.rows) {
        if (row.purpose == purpose) return &row;
    }
    return nullptr;
}

std::uint64_t scheduled_components(const ManagedBootstrapRowV1& row) {
    // component_end is exclusive: a row starting at 2 and ending at 5 schedules three components.
    // A reversed range counts as zero, because the unsigned subtraction would otherwise wrap to a
    // huge number.
    return row.component_end < row.first_component_ordinal ? 0 : row.component_end - row.first_component_ordinal;
}

}  // namespace

// Cross-checks the plan row against the reserved schedule row before anything is built, so the
// digests and ordinals copied into the intent agree with both. Needs a plan whose reservation
// carries the same plan digest; otherwise it refuses, as it does for an unknown purpose.
CodecResult<ManagedParentBootstrapIntentV1> try_initial(const BoundManagedParentPlanV1& plan, std::uint8_t purpose,
                                                        const Digest32& token) {
    const ManagedParentPlanRowV1* row = plan_row(plan, purpose);
    if (row == nullptr) return transition_refusal("managed purpose is not present in the bound plan");
    const ActionCapacityReservationV1& reservation = plan.reservation;
    if (reservation.schedule.plan_digest != plan.plan_digest) {
        return transition_refusal("managed plan digest does not match resident schedule");
    }
    // This token is later copied into each marker, and OwnershipMarkerV1::from_fields refuses an
    // all-zero one, so such an intent could never get a marker for its first component.
    if (token == Digest32{}) return transition_refusal("managed bootstrap ownership token must be nonzero");
    std::optional<DurablePathV1> parent_path = durable_path_of(row->existing);
    if (!parent_path) return transition_refusal("managed bootstrap has invalid durable parent path");
    // The ordinal doubles as the index into the schedule rows, so it is bounded before the lookup.
    // The row found must then repeat the same ordinal, which catches a schedule whose rows are out
    // of order.
    if (row->bootstrap_ordinal >= reservation.schedule.rows.size()) {
        return transition_refusal("bootstrap ordinal is not reserved");
    }
    const ManagedBootstrapRowV1& scheduled = reservation.schedule.rows[row->bootstrap_ordinal];
    if (scheduled.bootstrap_ordinal != row->bootstrap_ordinal || scheduled.row_digest != row->row_digest ||
        scheduled_components(scheduled) != row->missing.size()) {
        return transition_refusal("managed bootstrap plan does not match reservation");
    }
    std::vector<ManagedBootstrapComponentRecordV1> components;
    try {
        // Reserving up front turns an allocation failure of the list into a refusal, and the
        // push_back calls below then never need to grow it.
        components.reserve(row->missing.size());
    } catch (const std::bad_alloc&) {
        return transition_refusal("component allocation failed");
    }
    for (std::size_t i = 0; i < row->missing.size(); ++i) {
        // The global ordinal counts through the whole schedule, while i counts within this row.
        // With a first ordinal of 6 and three missing components the ordinals are 6, 7 and 8, and
        // the third is refused because the bound of 8 is exclusive.
        const std::uint64_t ordinal = scheduled.first_component_ordinal + i;
        if (ordinal >= managed_component_bound) return transition_refusal("invalid component ordinal");
        AsciiComponent staging =
            QVT_TRY(managed_staging_name(reservation.action_digest, static_cast<std::uint8_t>(ordinal)));
        // The missing name fills both component_name and repeated_component_name. The six empty
        // initialisers are the installation fields, which stay blank until
        // successor_after_component fills them together.
        components.push_back({row->missing[i], std::move(staging), row->missing[i], managed_marker_name(),
                              static_cast<std::uint8_t>(ordinal), {}, {}, {}, {}, {}, {}});
    }
    // The test is made on the 64-bit value, before the narrowing below: a first generation of 256
    // would otherwise become 0. The bound is inclusive, so 23 still passes.
    if (scheduled.first_generation > managed_generation_bound) return transition_refusal("invalid generation ordinal");
    return ManagedParentBootstrapIntentV1::from_fields(
        reservation.action_digest, reservation.owner_digest, reservation.digest, reservation.schedule.schedule_digest,
        row->row_digest, purpose, reservation.schedule.plan_digest, row->bootstrap_ordinal,
        static_cast<std::uint8_t>(scheduled.first_generation), scheduled.first_generation,
        scheduled.first_component_ordinal, row->existing_identity, row->existing_mode, std::move(*parent_path),
        std::move(components), token, std::nullopt, ManagedBootstrapPhaseV1::Installing, 0);
}

// Carries over the fields that identify the bootstrap and takes from the caller only what a step
// may change: the deepest directory, the component records, the phase and the cursor. It does not
// judge whether the step is justified; the two evidence-taking callers do that first.
CodecResult<ManagedParentBootstrapIntentV1> successor(const ManagedParentBootstrapIntentV1& intent,
                                                      DurableObjectIdentityV1 parent_identity, std::uint8_t parent_mode,
                                                      DurablePathV1 parent_path,
                                                      std::vector<ManagedBootstrapComponentRecordV1> components,
                                                      ManagedBootstrapPhaseV1 phase, std::uint64_t cursor) {
    // Checked before adding one, so 22 may become 23 but 23 has no successor.
    if (intent.generation >= managed_generation_bound) return transition_refusal("generation range exhausted");
    return ManagedParentBootstrapIntentV1::from_fields(
        intent.action_digest, intent.owner_digest, intent.reservation_digest, intent.schedule_digest, intent.row_digest,
        intent.purpose, intent.plan_digest, intent.bootstrap_ordinal, static_cast<std::uint8_t>(intent.generation + 1),
        intent.first_generation, intent.first_component_ordinal, std::move(parent_identity), parent_mode,
        std::move(parent_path), std::move(components), intent.ownership_token, intent.intent_id, phase, cursor);
}

// Accepts the evidence only if it was gathered under this very intent and describes the component
// at the cursor. The result records the installation and makes the new component the parent for
// the next one.
CodecResult<ManagedParentBootstrapIntentV1> successor_after_component(const ManagedParentBootstrapIntentV1& intent,
                                                                      const InstalledManagedComponentV1& evidence) {
    if (intent.phase != ManagedBootstrapPhaseV1::Installing || intent.cursor >= intent.components.size()) {
        return transition_refusal(installed_refusal);
    }
    const std::size_t p = static_cast<std::size_t>(intent.cursor);
    const ManagedBootstrapComponentRecordV1& current = intent.components[p];
    std::optional<DurablePathV1> path = durable_path_of(evidence.path);
    if (!path) return transition_refusal(installed_refusal);
    // Both observed identities must be of the same kind as the parent's, so one bootstrap does not
    // mix kinds of identity.
    const DurableIdentityKind profile = intent.parent_identity.kind();
    const bool closes =
        evidence.action_digest == intent.action_digest && evidence.intent_id == intent.intent_id &&
        evidence.reservation_digest == intent.reservation_digest &&
        evidence.bootstrap_ordinal == intent.bootstrap_ordinal && evidence.global_ordinal == current.global_ordinal &&
        evidence.staging_name == current.staging_name && evidence.component_name == current.repeated_component_name &&
        marker_matches_component(evidence.marker, intent, p) && evidence.component_identity.kind() == profile &&
        evidence.marker_identity.kind() == profile;
    if (!closes) return transition_refusal(installed_refusal);
    const auto& leaf = path->components().back();
    // A path element pairs a name with the identity and mode of the directory that holds the name.
    // The leaf is therefore compared with the intent's parent, not with the component's own
    // identity, which comes separately in the evidence.
    if (!extends_by_one(*path, intent.parent_path) || leaf.name != current.component_name ||
        leaf.identity != intent.parent_identity || leaf.mode != intent.parent_mode) {
        return transition_refusal(installed_refusal);
    }
    std::vector<ManagedBootstrapComponentRecordV1> components = intent.components;
    ManagedBootstrapComponentRecordV1& installed = components[p];
    installed.marker_id = evidence.marker.marker_id;
    // The new intent gets another intent_id, so the id under which the marker was made has to be
    // kept here.
    installed.marker_intent_id = intent.intent_id;
    installed.installed_identity = evidence.component_identity;
    installed.installed_mode = evidence.component_mode;
    // Copied, not moved, because the same path becomes the new parent path in the call below.
    installed.installed_path = *path;
    installed.marker_object_identity = evidence.marker_identity;
    const bool last = p + 1 == intent.components.size();
    // With three components the cursor goes 0, 1, 2 while installing. After the last one the phase
    // turns to RetiringMarkers and the cursor restarts at 0, so markers are retired in the same
    // order, outermost first.
    return successor(intent, evidence.component_identity, evidence.component_mode, std::move(*path),
                     std::move(components),
                     last ? ManagedBootstrapPhaseV1::RetiringMarkers : ManagedBootstrapPhaseV1::Installing,
                     last ? 0 : p + 1);
}

// Works on components that are already installed, so the evidence is compared with what
// successor_after_component recorded. Observed identity, mode and path must be unchanged since
// then.
CodecResult<ManagedParentBootstrapIntentV1> successor_after_marker_retirement(
    const ManagedParentBootstrapIntentV1& intent, const RetiredManagedMarkerV1& evidence) {
    if (intent.phase != ManagedBootstrapPhaseV1::RetiringMarkers || intent.cursor >= intent.components.size()) {
        return transition_refusal(retired_refusal);
    }
    const std::size_t p = static_cast<std::size_t>(intent.cursor);
    const ManagedBootstrapComponentRecordV1& current = intent.components[p];
    std::optional<DurablePathV1> path = durable_path_of(evidence.path);
    if (!path) return transition_refusal(retired_refusal);
    // The slot name is derived again from the global ordinal and the action digest, so a marker
    // lying under another component's slot does not count as retired.
    const std::string expected_name = action_slot_name(
        OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, current.global_ordinal}, intent.action_digest);
    // evidence.intent_id must be the current intent, but the marker itself was made under an
    // earlier one. Hence the static match, with the recorded marker_id standing in for the
    // intent_id: that digest covers the marker's intent_id. A blank optional compares unequal to a
    // value, so a component without a record is refused.
    const bool closes =
        evidence.action_digest == intent.action_digest && evidence.intent_id == intent.intent_id &&
        evidence.reservation_digest == intent.reservation_digest &&
        evidence.bootstrap_ordinal == intent.bootstrap_ordinal && evidence.global_ordinal == current.global_ordinal &&
        evidence.name == expected_name && current.marker_id == evidence.marker.marker_id &&
        marker_matches_static_component(evidence.marker, intent, p) &&
        current.marker_object_identity == evidence.marker_identity &&
        current.installed_identity == evidence.component_identity && current.installed_mode == evidence.component_mode &&
        current.installed_path == *path;
    if (!closes) return transition_refusal(retired_refusal);
    const bool last = p + 1 == intent.components.size();
    // Retiring a marker leaves the deepest directory and the records as they were. Unlike the end
    // of installing, the cursor is not reset: two components finish as Complete with cursor 2,
    // equal to the component count.
    return successor(intent, intent.parent_identity, intent.parent_mode, intent.parent_path, intent.components,
                     last ? ManagedBootstrapPhaseV1::Complete : ManagedBootstrapPhaseV1::RetiringMarkers, p + 1);
}

// Compares the digests of the reservation first, then the schedule row found through the intent's
// own ordinal. The bounds test has to precede that lookup.
bool matches_reservation(const ManagedParentBootstrapIntentV1& intent, const ActionCapacityReservationV1& reservation) {
    const ActionScheduleV1& schedule = reservation.schedule;
    if (intent.bootstrap_ordinal >= schedule.rows.size()) return false;
    if (intent.action_digest != reservation.action_digest || intent.owner_digest != reservation.owner_digest ||
        intent.reservation_digest != reservation.digest || intent.schedule_digest != schedule.schedule_digest ||
        intent.plan_digest != schedule.plan_digest) {
        return false;
    }
    const ManagedBootstrapRowV1& row = schedule.rows[intent.bootstrap_ordinal];
    // generation_end is exclusive. Two components take five generations (the initial intent, two
    // installations, two retirements), so a row that starts at 0 needs an end of at least 5 for
    // its last intent, generation 4, to match.
    return intent.row_digest == row.row_digest && intent.bootstrap_ordinal == row.bootstrap_ordinal &&
           intent.first_generation == row.first_generation &&
           intent.first_component_ordinal == row.first_component_ordinal &&
           intent.components.size() == scheduled_components(row) && intent.generation < row.generation_end;
}

// Holds for an intent of any phase, since it compares only fields that the successors carry along,
// and leaves the moving parent to matches_initial_parent.
bool matches_bound_plan(const ManagedParentBootstrapIntentV1& intent, const BoundManagedParentPlanV1& plan,
                        std::uint8_t purpose) {
    const ManagedParentPlanRowV1* row = plan_row(plan, purpose);
    if (row == nullptr || !matches_reservation(intent, plan.reservation)) return false;
    if (intent.purpose != purpose || intent.plan_digest != plan.plan_digest) return false;
    if (intent.row_digest != row->row_digest || intent.bootstrap_ordinal != row->bootstrap_ordinal ||
        intent.first_generation != row->first_generation ||
        intent.first_component_ordinal != row->first_component_ordinal) {
        return false;
    }
    if (!matches_initial_parent(intent, row->existing_identity, row->existing_mode, row->existing)) return false;
    // The form with both ends also compares lengths, so a plan with fewer or more missing names
    // does not match on a common beginning.
    return std::equal(intent.components.begin(), intent.components.end(), row->missing.begin(), row->missing.end(),
                      [](const ManagedBootstrapComponentRecordV1& component, const AsciiComponent& name) {
                          return component.repeated_component_name == name;
                      });
}

// Once component 0 is installed, parent_identity and parent_path have moved on to a deeper
// directory. The starting point then has to be recovered from the record of component 0, whose
// path leaf holds the identity and mode of the directory it was installed in. Before that, the
// intent's parent fields still are the starting point.
bool matches_initial_parent(const ManagedParentBootstrapIntentV1& intent, const DurableObjectIdentityV1& identity,
                            std::uint8_t mode, std::span<const CanonicalComponent> existing) {
    const std::optional<DurablePathV1> path = durable_path_of(existing);
    if (!path) return false;
    const ManagedBootstrapComponentRecordV1& first = intent.components.front();
    if (first.installed()) {
        const auto& leaf = first.installed_path->components().back();
        return extends_by_one(*first.installed_path, *path) && leaf.identity == identity && leaf.mode == mode;
    }
    return intent.parent_identity == identity && intent.parent_mode == mode && intent.parent_path == *path;
}

// For an installed component the parent is read from its recorded path. The mode has no part in
// the answer.
bool matches_component_parent(const ManagedParentBootstrapIntentV1& intent, std::size_t index,
                              const DurableObjectIdentityV1& identity, std::span<const CanonicalComponent> observed) {
    const std::optional<DurablePathV1> path = durable_path_of(observed);
    if (!path || index >= intent.components.size()) return false;
    const ManagedBootstrapComponentRecordV1& component = intent.components[index];
    if (component.installed()) {
        return extends_by_one(*component.installed_path, *path) &&
               component.installed_path->components().back().identity == identity;
    }
    // A blank component has a known parent only when it is next in line: with the cursor at 1,
    // index 2 is refused because its parent, component 1, is not installed yet.
    return index == intent.cursor && intent.parent_identity == identity && intent.parent_path == *path;
}

// The marker carries the intent_id of this intent, so it must be made from the same intent that
// successor_after_component later receives; a marker from another generation fails
// marker_matches_component.
CodecResult<OwnershipMarkerV1> marker_for_current_component(const ManagedParentBootstrapIntentV1& intent) {
    if (intent.phase != ManagedBootstrapPhaseV1::Installing || intent.cursor >= intent.components.size() ||
        intent.components[intent.cursor].marker_id) {
        return transition_refusal("intent has no unmarked current component");
    }
    if (intent.cursor >= managed_component_bound) return transition_refusal("invalid local component ordinal");
    const ManagedBootstrapComponentRecordV1& component = intent.components[intent.cursor];
    // The cursor is the local ordinal and the record holds the global one. In a row whose first
    // component ordinal is 3, cursor 1 gives local 1 and global 4.
    return OwnershipMarkerV1::from_fields(intent.action_digest, intent.owner_digest, intent.schedule_digest,
                                          intent.intent_id, intent.bootstrap_ordinal,
                                          static_cast<std::uint8_t>(intent.cursor), component.global_ordinal,
                                          component.repeated_component_name, component.staging_name,
                                          component.repeated_component_name, intent.ownership_token);
}

// Builds a whole marker just to take its digest, so the id follows the same encoding as a real
// one. The fields come separately because an installed component's marker was made under an
// earlier intent_id than the current one.
CodecResult<Digest32> derived_marker_id_for_component(const Digest32& action_digest, const Digest32& owner_digest,
                                                      const Digest32& schedule_digest, const Digest32& intent_id,
                                                      std::uint8_t bootstrap_ordinal, std::size_t local_index,
                                                      const ManagedBootstrapComponentRecordV1& component,
                                                      const Digest32& ownership_token) {
    if (local_index >= managed_component_bound) return transition_refusal("invalid local component ordinal");
    auto marker = OwnershipMarkerV1::from_fields(action_digest, owner_digest, schedule_digest, intent_id,
                                                 bootstrap_ordinal, static_cast<std::uint8_t>(local_index),
                                                 component.global_ordinal, component.component_name,
                                                 component.staging_name, component.component_name, ownership_token);
    if (!marker) return std::unexpected(marker.error());
    return marker->marker_id;
}

// Leaves out intent_id and marker_id, so a match alone does not tell under which generation the
// marker was made; callers add that test.
bool marker_matches_static_component(const OwnershipMarkerV1& marker, const ManagedParentBootstrapIntentV1& intent,
                                     std::size_t index) {
    if (index >= intent.components.size()) return false;
    const ManagedBootstrapComponentRecordV1& component = intent.components[index];
    return marker.action_digest == intent.action_digest && marker.owner_digest == intent.owner_digest &&
           marker.schedule_digest == intent.schedule_digest && marker.bootstrap_ordinal == intent.bootstrap_ordinal &&
           marker.local_ordinal == index && marker.global_ordinal == component.global_ordinal &&
           marker.component_name == component.component_name && marker.staging_name == component.staging_name &&
           marker.repeated_component_name == component.component_name &&
           marker.ownership_token == intent.ownership_token;
}

bool marker_matches_component(const OwnershipMarkerV1& marker, const ManagedParentBootstrapIntentV1& intent,
                              std::size_t index) {
    return marker.intent_id == intent.intent_id && marker_matches_static_component(marker, intent, index);
}

// Reads through the marker size bound, then requires that encoding the decoded marker again gives
// the bytes that were read, before binding it to the component.
CodecResult<OwnershipMarkerV1> read_and_bind_ownership_marker(const BoundedReader& reader,
                                                              const ManagedParentBootstrapIntentV1& intent,
                                                              std::size_t index) {
    const Bytes bytes = QVT_TRY(read_bounded_bytes(reader, marker_bound));
    OwnershipMarkerV1 marker = QVT_TRY(OwnershipMarkerV1::decode_record(bytes));
    const Bytes again = marker.encode_canonical();
    if (again.size() > marker_bound) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{marker_bound}});
    if (again != bytes) return transition_refusal("record is not canonically encoded");
    // An index out of range gives null here and takes the intent_id branch below; the static match
    // then refuses it.
    const ManagedBootstrapComponentRecordV1* component =
        index < intent.components.size() ? &intent.components[index] : nullptr;
    // After installation the intent has moved on a generation, so the marker on disk no longer
    // carries the current intent_id and the recorded marker_id decides. Before that no id is
    // recorded, and only a marker made under this intent is accepted.
    const bool bound = component != nullptr && component->marker_id ? marker.marker_id == *component->marker_id
                                                                     : marker.intent_id == intent.intent_id;
    if (!bound || !marker_matches_static_component(marker, intent, index)) {
        return transition_refusal("ownership marker does not match intent component");
    }
    return marker;
}

}  // namespace qvt::checked::catalog
