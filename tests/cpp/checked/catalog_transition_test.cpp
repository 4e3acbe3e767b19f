// How managed-parent intents come into being and move on: the initial intent from a bound plan,
// each successor only after evidence that closes exactly the current step, the predicates a
// resident intent is judged by, and the ownership marker's bindings to an intent component.

#include <gtest/gtest.h>

#include <functional>

#include "checked/catalog/managed_transitions.hpp"
#include "checked/catalog/slots.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using test_support::filled;
using test_support::invalid;
using Phase = ManagedBootstrapPhaseV1;

AsciiComponent ascii(std::string_view text) { return AsciiComponent::parse(text).value(); }

DurableObjectIdentityV1 identity(std::uint8_t n) {
    return DurableObjectIdentityV1::linux_ext4(Uuid16{0x61, 0x62}, 1, Bytes{n, 0x20}).value();
}

// `name` held by the directory of identity `holder`.
CanonicalComponent held(std::string_view name, std::uint8_t holder, std::uint8_t mode = 0) {
    return CanonicalComponent::try_bound(ascii(name), mode, identity(holder), Bytes{holder}, Bytes{0x0d}).value();
}

const Digest32 plan_digest = filled(0x50);
const Digest32 token = filled(0x77);
constexpr std::uint8_t purpose_done = 1;

// ".qvt" (identity 2, held by the root, identity 1) exists; "merge" and "done" are missing. The
// schedule reserves one other parent first, so this row starts at generation 3 and ordinal 1.
BoundManagedParentPlanV1 bound_plan() {
    const std::vector<ManagedBootstrapInputV1> inputs = {{filled(0x61), 1}, {filled(0x62), 2}};
    auto schedule = ActionScheduleV1::try_from_managed_plan(64, inputs, plan_digest, CleanupAliasSetV1{0x05}).value();
    auto reservation = ActionCapacityReservationV1::make(filled(0xa1), filled(0xb1), std::move(schedule));
    ManagedParentPlanRowV1 row{{held(".qvt", 1)}, {ascii("merge"), ascii("done")}, identity(2), 0, purpose_done,
                               filled(0x62), 3, 1, 1};
    return BoundManagedParentPlanV1{std::move(reservation), plan_digest, {std::move(row)}};
}

// The live path of component `p` as installed inside the intent's current parent: the current
// parent's path with the component's name held by the current parent.
std::vector<CanonicalComponent> installed_live_path(std::size_t p) {
    std::vector<CanonicalComponent> path = {held(".qvt", 1), held("merge", 2)};
    if (p == 1) path.push_back(held("done", 10));
    return path;
}

// What an observation of the current component, installed as identity 10 + p with its marker
// file 20 + p, gives.
InstalledManagedComponentV1 installed_evidence(const ManagedParentBootstrapIntentV1& intent) {
    const std::size_t p = intent.cursor;
    const auto& component = intent.components[p];
    return InstalledManagedComponentV1{component.staging_name,
                                       component.component_name,
                                       marker_for_current_component(intent).value(),
                                       installed_live_path(p),
                                       identity(static_cast<std::uint8_t>(20 + p)),
                                       identity(static_cast<std::uint8_t>(10 + p)),
                                       0,
                                       intent.intent_id,
                                       intent.action_digest,
                                       intent.reservation_digest,
                                       intent.bootstrap_ordinal,
                                       component.global_ordinal};
}

RetiredManagedMarkerV1 retired_evidence(const ManagedParentBootstrapIntentV1& intent, const OwnershipMarkerV1& marker) {
    const std::size_t p = intent.cursor;
    const auto& component = intent.components[p];
    return RetiredManagedMarkerV1{
        action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, component.global_ordinal},
                         intent.action_digest),
        marker,
        installed_live_path(p),
        identity(static_cast<std::uint8_t>(20 + p)),
        identity(static_cast<std::uint8_t>(10 + p)),
        0,
        intent.intent_id,
        intent.action_digest,
        intent.reservation_digest,
        intent.bootstrap_ordinal,
        component.global_ordinal};
}

std::string refusal(const CodecResult<ManagedParentBootstrapIntentV1>& result) {
    if (result) return "accepted";
    return std::string(std::get<ProtocolCodecErrorV1::Invalid>(result.error().value).text);
}

// Every generation of one bootstrap: two installs, two retirements, each read back canonically.
struct Walk {
    std::vector<ManagedParentBootstrapIntentV1> intents;
    std::vector<OwnershipMarkerV1> markers;
};
Walk walk_to_complete(const BoundManagedParentPlanV1& plan) {
    Walk walk;
    walk.intents.push_back(try_initial(plan, purpose_done, token).value());
    for (int i = 0; i < 2; ++i) {
        const auto evidence = installed_evidence(walk.intents.back());
        walk.markers.push_back(evidence.marker);
        walk.intents.push_back(successor_after_component(walk.intents.back(), evidence).value());
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& intent = walk.intents.back();
        walk.intents.push_back(
            successor_after_marker_retirement(intent, retired_evidence(intent, walk.markers[intent.cursor])).value());
    }
    return walk;
}

TEST(ManagedTransition, AnInitialIntentRunsThroughEveryPhaseOneGenerationAtATime) {
    const auto plan = bound_plan();
    const Walk walk = walk_to_complete(plan);
    const auto& initial = walk.intents.front();
    EXPECT_EQ(initial.first_component_ordinal, 1u);
    ASSERT_EQ(initial.components.size(), 2u);
    EXPECT_EQ(initial.components[0].staging_name, managed_staging_name(filled(0xa1), 1).value());
    EXPECT_EQ(initial.components[1].staging_name, managed_staging_name(filled(0xa1), 2).value());
    EXPECT_EQ(initial.parent_path, DurablePathV1::from_live(std::vector{held(".qvt", 1)}).value());
    EXPECT_EQ(initial.parent_identity, identity(2));

    struct Expected {
        Phase phase;
        std::uint64_t cursor;
        std::uint8_t parent;  // identity of the current parent
    };
    const std::vector<Expected> states = {{Phase::Installing, 0, 2},      {Phase::Installing, 1, 10},
                                          {Phase::RetiringMarkers, 0, 11}, {Phase::RetiringMarkers, 1, 11},
                                          {Phase::Complete, 2, 11}};
    ASSERT_EQ(walk.intents.size(), states.size());
    for (std::size_t g = 0; g < states.size(); ++g) {
        SCOPED_TRACE(g);
        const auto& intent = walk.intents[g];
        EXPECT_EQ(intent.phase, states[g].phase);
        EXPECT_EQ(intent.cursor, states[g].cursor);
        EXPECT_EQ(intent.generation, 3 + g);
        EXPECT_EQ(intent.parent_identity, identity(states[g].parent));
        EXPECT_EQ(intent.predecessor_id, g == 0 ? std::nullopt : std::optional(walk.intents[g - 1].intent_id));
        EXPECT_EQ(ManagedParentBootstrapIntentV1::decode_record(intent.encode_canonical()), intent);
        // Every generation still belongs to the plan it was made from and started from ".qvt".
        EXPECT_TRUE(matches_reservation(intent, plan.reservation));
        EXPECT_TRUE(matches_bound_plan(intent, plan, purpose_done));
        EXPECT_TRUE(matches_initial_parent(intent, identity(2), 0, std::vector{held(".qvt", 1)}));
    }
    // The installs recorded the marker made under the intent current at the time.
    const auto& complete = walk.intents.back();
    EXPECT_EQ(complete.components[0].marker_id, walk.markers[0].marker_id);
    EXPECT_EQ(complete.components[1].marker_intent_id, walk.intents[1].intent_id);

    // Complete accepts no evidence of either kind.
    auto after_install = installed_evidence(walk.intents[1]);
    after_install.intent_id = complete.intent_id;
    EXPECT_EQ(refusal(successor_after_component(complete, after_install)),
              "installed-component evidence does not close current component");
    auto retired = retired_evidence(walk.intents[3], walk.markers[1]);
    retired.intent_id = complete.intent_id;
    EXPECT_EQ(refusal(successor_after_marker_retirement(complete, retired)),
              "retired-marker evidence does not close current component");
}

TEST(ManagedTransition, InstalledEvidenceThatDoesNotCloseTheCurrentComponentIsRefused) {
    const auto plan = bound_plan();
    const auto initial = try_initial(plan, purpose_done, token).value();
    const auto second = successor_after_component(initial, installed_evidence(initial)).value();
    struct Case {
        const char* what;
        std::function<void(InstalledManagedComponentV1&)> edit;
    };
    const std::vector<Case> cases = {
        {"another action", [](auto& e) { e.action_digest = filled(0xee); }},
        {"an observation under another intent", [&](auto& e) { e.intent_id = initial.intent_id; }},
        {"another reservation", [](auto& e) { e.reservation_digest = filled(0xee); }},
        {"another bootstrap row", [](auto& e) { e.bootstrap_ordinal = 0; }},
        {"the next component's ordinal", [](auto& e) { e.global_ordinal = 3; }},
        {"another staging name", [&](auto& e) { e.staging_name = initial.components[0].staging_name; }},
        {"another component name", [](auto& e) { e.component_name = ascii("merge"); }},
        {"the marker of component 0", [&](auto& e) { e.marker = installed_evidence(initial).marker; }},
        {"a component identity of another profile",
         [](auto& e) { e.component_identity = DurableObjectIdentityV1::mac(Uuid16{1}, 7).value(); }},
        {"a marker identity of another profile",
         [](auto& e) { e.marker_identity = DurableObjectIdentityV1::mac(Uuid16{1}, 7).value(); }},
        {"a path two elements below the current parent",
         [](auto& e) { e.path = {held(".qvt", 1), held("merge", 2), held("x", 10), held("done", 12)}; }},
        {"a path whose leaf has another name", [](auto& e) { e.path.back() = held("other", 10); }},
        {"a path whose leaf is held by another directory", [](auto& e) { e.path.back() = held("done", 12); }},
        {"a path whose leaf was bound case-insensitively", [](auto& e) { e.path.back() = held("done", 10, 1); }},
        {"an empty path", [](auto& e) { e.path.clear(); }},
    };
    ASSERT_EQ(refusal(successor_after_component(second, installed_evidence(second))), "accepted");
    for (const Case& c : cases) {
        auto evidence = installed_evidence(second);
        c.edit(evidence);
        EXPECT_EQ(refusal(successor_after_component(second, evidence)),
                  "installed-component evidence does not close current component")
            << c.what;
    }
    // Retirement evidence is not installed evidence, and vice versa.
    const Walk walk = walk_to_complete(plan);
    auto install_in_retirement = installed_evidence(second);
    install_in_retirement.intent_id = walk.intents[2].intent_id;
    EXPECT_EQ(refusal(successor_after_component(walk.intents[2], install_in_retirement)),
              "installed-component evidence does not close current component");
}

TEST(ManagedTransition, RetiredEvidenceThatDoesNotCloseTheCurrentComponentIsRefused) {
    const Walk walk = walk_to_complete(bound_plan());
    const auto& retiring = walk.intents[2];  // RetiringMarkers 0
    const auto& marker = walk.markers[0];
    struct Case {
        const char* what;
        std::function<void(RetiredManagedMarkerV1&)> edit;
    };
    const std::vector<Case> cases = {
        {"another action", [](auto& e) { e.action_digest = filled(0xee); }},
        {"an observation under another intent", [&](auto& e) { e.intent_id = walk.intents[1].intent_id; }},
        {"another reservation", [](auto& e) { e.reservation_digest = filled(0xee); }},
        {"another bootstrap row", [](auto& e) { e.bootstrap_ordinal = 0; }},
        {"the last component's ordinal", [](auto& e) { e.global_ordinal = 2; }},
        // After the last install the next retirement is component 0's, not the last one's.
        {"the last component's slot name",
         [&](auto& e) {
             e.name = action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, 2}, retiring.action_digest);
         }},
        {"the other component's marker", [&](auto& e) { e.marker = walk.markers[1]; }},
        {"another marker file", [](auto& e) { e.marker_identity = identity(30); }},
        {"another component directory", [](auto& e) { e.component_identity = identity(30); }},
        {"a case-insensitive component", [](auto& e) { e.component_mode = 1; }},
        {"another component path", [](auto& e) { e.path = {held(".qvt", 1), held("merge", 3)}; }},
    };
    ASSERT_EQ(refusal(successor_after_marker_retirement(retiring, retired_evidence(retiring, marker))), "accepted");
    for (const Case& c : cases) {
        auto evidence = retired_evidence(retiring, marker);
        c.edit(evidence);
        EXPECT_EQ(refusal(successor_after_marker_retirement(retiring, evidence)),
                  "retired-marker evidence does not close current component")
            << c.what;
    }
    // An intent still installing takes no retirement.
    auto early = retired_evidence(walk.intents[1], walk.markers[0]);
    EXPECT_EQ(refusal(successor_after_marker_retirement(walk.intents[1], early)),
              "retired-marker evidence does not close current component");
}

TEST(ManagedTransition, InitialIntentsAreRefusedForPlansTheReservationDoesNotHold) {
    struct Case {
        const char* what;
        std::function<void(BoundManagedParentPlanV1&, Digest32&)> edit;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"the purpose is not planned", [](auto& p, auto&) { p.rows.front().purpose = 2; },
         "managed purpose is not present in the bound plan"},
        {"another plan digest", [](auto& p, auto&) { p.plan_digest = filled(0x51); },
         "managed plan digest does not match resident schedule"},
        {"a zero token on a row with a wrong ordinal",
         [](auto& p, auto& t) {
             p.rows.front().bootstrap_ordinal = 5;
             t = Digest32{};
         },
         "managed bootstrap ownership token must be nonzero"},
        {"no existing component", [](auto& p, auto&) { p.rows.front().existing.clear(); },
         "managed bootstrap has invalid durable parent path"},
        {"an unreserved bootstrap ordinal", [](auto& p, auto&) { p.rows.front().bootstrap_ordinal = 2; },
         "bootstrap ordinal is not reserved"},
        {"three missing names for a row of two",
         [](auto& p, auto&) { p.rows.front().missing.push_back(ascii("extra")); },
         "managed bootstrap plan does not match reservation"},
        {"another row digest", [](auto& p, auto&) { p.rows.front().row_digest = filled(0x61); },
         "managed bootstrap plan does not match reservation"},
        {"the other scheduled row", [](auto& p, auto&) { p.rows.front().bootstrap_ordinal = 0; },
         "managed bootstrap plan does not match reservation"},
    };
    for (const Case& c : cases) {
        auto plan = bound_plan();
        Digest32 t = token;
        c.edit(plan, t);
        EXPECT_EQ(refusal(try_initial(plan, purpose_done, t)), c.text) << c.what;
    }
}

TEST(ManagedTransition, GenerationTwentyThreeHasNoSuccessor) {
    const auto initial = try_initial(bound_plan(), purpose_done, token).value();
    auto late = [&](std::uint8_t generation) {
        return ManagedParentBootstrapIntentV1::from_fields(
                   initial.action_digest, initial.owner_digest, initial.reservation_digest, initial.schedule_digest,
                   initial.row_digest, initial.purpose, initial.plan_digest, initial.bootstrap_ordinal, generation,
                   generation, initial.first_component_ordinal, initial.parent_identity, initial.parent_mode,
                   initial.parent_path, initial.components, initial.ownership_token, std::nullopt, Phase::Installing, 0)
            .value();
    };
    EXPECT_EQ(refusal(successor_after_component(late(22), installed_evidence(late(22)))), "accepted");
    EXPECT_EQ(refusal(successor_after_component(late(23), installed_evidence(late(23)))), "generation range exhausted");
}

TEST(ManagedTransition, PredicatesJudgeResidentIntentsAgainstPlanReservationAndParents) {
    const auto plan = bound_plan();
    const Walk walk = walk_to_complete(plan);
    const auto& initial = walk.intents[0];
    const auto& after_first = walk.intents[1];
    const std::vector<CanonicalComponent> qvt = {held(".qvt", 1)};
    const std::vector<CanonicalComponent> merge = {held(".qvt", 1), held("merge", 2)};

    // The current component's parent is the current parent; an installed component's is the
    // parent it was installed in; a later blank component has none yet.
    EXPECT_TRUE(matches_component_parent(initial, 0, identity(2), qvt));
    EXPECT_FALSE(matches_component_parent(initial, 0, identity(3), qvt));
    EXPECT_FALSE(matches_component_parent(initial, 1, identity(2), qvt));
    EXPECT_TRUE(matches_component_parent(after_first, 0, identity(2), qvt));
    EXPECT_FALSE(matches_component_parent(after_first, 0, identity(10), merge));
    EXPECT_TRUE(matches_component_parent(after_first, 1, identity(10), merge));
    EXPECT_FALSE(matches_component_parent(after_first, 2, identity(10), merge));
    EXPECT_FALSE(matches_component_parent(after_first, 0, identity(2), {}));

    // The initial parent is the existing one, also once the current parent has moved on.
    EXPECT_TRUE(matches_initial_parent(after_first, identity(2), 0, qvt));
    EXPECT_FALSE(matches_initial_parent(after_first, identity(10), 0, merge));
    EXPECT_FALSE(matches_initial_parent(after_first, identity(2), 1, qvt));

    // Another reservation, purpose, plan or parent binds nothing.
    auto other = plan;
    other.reservation = ActionCapacityReservationV1::make(filled(0xa2), filled(0xb1), plan.reservation.schedule);
    EXPECT_FALSE(matches_reservation(initial, other.reservation));
    EXPECT_FALSE(matches_bound_plan(initial, other, purpose_done));
    EXPECT_FALSE(matches_bound_plan(initial, plan, 0));
    auto renamed = plan;
    renamed.rows.front().missing.back() = ascii("later");
    EXPECT_FALSE(matches_bound_plan(initial, renamed, purpose_done));
    auto moved = plan;
    moved.rows.front().existing_identity = identity(9);
    EXPECT_FALSE(matches_bound_plan(initial, moved, purpose_done));
    // A generation at the row's end is outside the reservation.
    auto shrunk = plan.reservation;
    shrunk.schedule.rows[1].generation_end = 7;
    EXPECT_TRUE(matches_reservation(walk.intents[3], shrunk));
    EXPECT_FALSE(matches_reservation(walk.intents[4], shrunk));
}

TEST(ManagedTransition, MarkersBindToTheirComponentThroughTheIntentAndThenThroughTheRecordedId) {
    const Walk walk = walk_to_complete(bound_plan());
    const auto& marker = walk.markers[0];
    const Bytes bytes = marker.encode_canonical();
    EXPECT_TRUE(marker_matches_component(marker, walk.intents[0], 0));
    EXPECT_FALSE(marker_matches_component(marker, walk.intents[1], 0));
    EXPECT_TRUE(marker_matches_static_component(marker, walk.intents[1], 0));
    EXPECT_FALSE(marker_matches_static_component(marker, walk.intents[1], 1));

    const auto bind = [&](const ManagedParentBootstrapIntentV1& intent, std::size_t index) {
        return read_and_bind_ownership_marker(memory_reader(bytes), intent, index);
    };
    EXPECT_EQ(bind(walk.intents[0], 0), marker);
    EXPECT_EQ(bind(walk.intents[1], 0), marker);  // component 0 records its marker id now
    EXPECT_EQ(bind(walk.intents[0], 1), std::unexpected(invalid("ownership marker does not match intent component")));
    Bytes longer(4097, 0);
    EXPECT_EQ(read_and_bind_ownership_marker(memory_reader(longer), walk.intents[0], 0),
              std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{4096}}));

    for (std::size_t g = 2; g < walk.intents.size(); ++g) {
        EXPECT_EQ(marker_for_current_component(walk.intents[g]),
                  std::unexpected(invalid("intent has no unmarked current component")))
            << g;
    }
    auto derived = derived_marker_id_for_component(walk.intents[0].action_digest, walk.intents[0].owner_digest,
                                                   walk.intents[0].schedule_digest, walk.intents[0].intent_id,
                                                   walk.intents[0].bootstrap_ordinal, 0, walk.intents[0].components[0],
                                                   token);
    EXPECT_EQ(derived, marker.marker_id);
    EXPECT_EQ(derived_marker_id_for_component(filled(1), filled(2), filled(3), filled(4), 0, 8,
                                              walk.intents[0].components[0], token),
              std::unexpected(invalid("invalid local component ordinal")));
}

}  // namespace
}  // namespace qvt::checked::catalog
