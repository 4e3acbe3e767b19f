// The requests of a managed component's install and marker retirement: each binds only to the
// current component of the intent in the matching phase and to the admitted action's slots, and
// accepts only the observation that completes exactly that step. Every refusal names its cause.

#include <gtest/gtest.h>

#include <functional>

#include "checked/catalog/managed_transitions.hpp"
#include "checked/catalog/slots.hpp"
#include "checked/control/managed_requests.hpp"

namespace qvt::checked::control {
namespace {

using catalog::Bytes;
using catalog::ManagedParentBootstrapIntentV1;
using catalog::Uuid16;

Digest32 filled_digest(std::uint8_t byte) {
    Digest32 out{};
    out.fill(byte);
    return out;
}

AsciiComponent request_ascii(std::string_view text) { return AsciiComponent::parse(text).value(); }

// Numbers stand for objects throughout this file: equal n means the same object, and another n a
// different one under the same uuid.
DurableObjectIdentityV1 request_identity(std::uint8_t n) {
    return DurableObjectIdentityV1::linux_ext4(Uuid16{0x61, 0x62}, 1, Bytes{n, 0x20}).value();
}

// `name` held by the directory of identity `holder`.
CanonicalComponent request_held(std::string_view name, std::uint8_t holder) {
    // The holder goes into both the identity and the first byte string, so the same name under
    // another directory makes an unequal component. Paths built here must therefore name the right
    // holder to compare equal.
    return CanonicalComponent::try_bound(request_ascii(name), 0, request_identity(holder), Bytes{holder}, Bytes{0x0d}).value();
}

// ".qvt" (identity 2, held by the root, identity 1) exists; "merge" (to be identity 10, its
// marker file 20) and "done" below it are missing.
struct RequestFixture {
    catalog::BoundManagedParentPlanV1 plan;
    AdmittedActionV1 admitted;
    ManagedParentBootstrapIntentV1 installing;  // component 0 still to install
    ManagedParentBootstrapIntentV1 retiring;  // both installed, component 0's marker to retire
    OwnershipMarkerV1 marker;  // component 0's
    OwnershipMarkerV1 other_marker;  // component 1's
    BootstrapComponentSlotsV1 slots;  // component 0's
    std::vector<CanonicalComponent> installed_path;  // of component 0

    // The reservation digest serves as the namespace binding. The slots carry the same value, and
    // both bind and complete are given it to compare.
    [[nodiscard]] const Digest32& binding() const { return admitted.reservation_digest; }
};

// Builds what an observer would report once the component at the intent's cursor is installed:
// marker file 20 + n, directory 10 + n, mode 0. The cursor must lie within the components, as the
// index is unchecked, and the path must end in the component just installed.
catalog::InstalledManagedComponentV1 installed_evidence_of(const ManagedParentBootstrapIntentV1& intent,
                                               std::vector<CanonicalComponent> path, std::uint8_t n) {
    const auto& component = intent.components[intent.cursor];
    return {component.staging_name,
            component.component_name,
            catalog::marker_for_current_component(intent).value(),
            std::move(path),
            request_identity(static_cast<std::uint8_t>(20 + n)),
            request_identity(static_cast<std::uint8_t>(10 + n)),
            0,
            intent.intent_id,
            intent.action_digest,
            intent.reservation_digest,
            intent.bootstrap_ordinal,
            component.global_ordinal};
}

RequestFixture request_fixture() {
    // One row of two missing components. Its digest 0x61 and the plan digest 0x50 are repeated in
    // the row and the plan below, so that schedule and plan describe the same thing.
    const std::vector<catalog::ManagedBootstrapInputV1> inputs = {{filled_digest(0x61), 2}};
    auto schedule = catalog::ActionScheduleV1::try_from_managed_plan(64, inputs, filled_digest(0x50),
                                                                     catalog::CleanupAliasSetV1{0x05})
                        .value();
    auto reservation =
        catalog::ActionCapacityReservationV1::make(filled_digest(0xa1), filled_digest(0xb1), std::move(schedule));
    // The row retains .qvt, identity 2, and lists merge and done as missing. Its first generation
    // is read from the schedule and not written out, so it follows whatever range the schedule
    // assigned.
    catalog::ManagedParentPlanRowV1 row{{request_held(".qvt", 1)},
                                        {request_ascii("merge"), request_ascii("done")},
                                        request_identity(2),
                                        0,
                                        1,
                                        filled_digest(0x61),
                                        reservation.schedule.rows[0].first_generation,
                                        0,
                                        0};
    catalog::BoundManagedParentPlanV1 plan{reservation, filled_digest(0x50), {std::move(row)}};
    // The admitted action repeats the reservation's schedule and digests, which is why the
    // requests can check an intent against it without the reservation itself.
    AdmittedActionV1 admitted{reservation.schedule, reservation.action_digest, reservation.owner_digest,
                              reservation.digest, request_identity(9)};
    const std::vector<CanonicalComponent> installed_path = {request_held(".qvt", 1), request_held("merge", 2)};
    // The intents are derived one from the other, as a run would do it: the initial intent, its
    // successor after merge is installed, and the successor after done. Building the last one by
    // hand would risk a shape the chain cannot produce.
    auto installing = catalog::try_initial(plan, 1, filled_digest(0x77)).value();
    const auto first = installed_evidence_of(installing, installed_path, 0);
    const auto second_intent = catalog::successor_after_component(installing, first).value();
    // The directory done is held by identity 10, which is the identity the evidence above gave to
    // merge (10 + 0).
    const auto second = installed_evidence_of(
        second_intent, {request_held(".qvt", 1), request_held("merge", 2), request_held("done", 10)}, 1);
    // After the last component is installed the intent turns to retiring markers and starts again
    // with component 0. That is why the slots of component 0 serve both phases.
    auto retiring = catalog::successor_after_component(second_intent, second).value();
    // This refers into the installing intent, which is moved from in the return statement. The
    // slots copy what they need from it before that.
    const auto& component = installing.components[0];
    const Digest32 binding = admitted.reservation_digest;
    // Paths and names here must agree with component 0 of both intents. The marker slot name is
    // derived from the component's ordinal and the action digest, so a marker retired for another
    // component or action would land under another name.
    BootstrapComponentSlotsV1 slots{
        {request_held(".qvt", 1)},
        request_identity(2),
        component.staging_name,
        component.component_name,
        {request_ascii(catalog::action_slot_name(
             catalog::OrdinalSlotV1{catalog::OrdinalSlotKindV1::RetiredBootstrapMarker, component.global_ordinal},
             admitted.action_digest)),
         binding},
        {component.component_name, binding},
        DigestTripleV1{admitted.action_digest, admitted.reservation_digest, binding},
        component.global_ordinal,
        0};
    return RequestFixture{std::move(plan),  std::move(admitted), std::move(installing), std::move(retiring),
                          first.marker,     second.marker,       std::move(slots),      installed_path};
}

// Turns a result of whatever value type into its error, with an empty optional for success, so
// that unlike requests can be compared in one table.
std::optional<CheckedFsError> request_failure(const auto& result) {
    if (result) return std::nullopt;
    return result.error();
}

std::string describe_refusal(const std::optional<CheckedFsError>& error) {
    if (!error) return "accepted";
    if (const auto* ambiguous = std::get_if<CheckedFsError::Ambiguous>(&error->value)) {
        return ambiguous->fact + ": " + ambiguous->detail;
    }
    if (const auto* io = std::get_if<CheckedFsError::Io>(&error->value)) return io->operation;
    // The last alternative is taken without a test. Were the error to hold yet another kind,
    // std::get would throw std::bad_variant_access rather than return a wrong text.
    return std::get<CheckedFsError::Unsupported>(error->value).detail;
}

TEST(ManagedRequests, TheCurrentComponentBindsAndItsExactObservationsComplete) {
    const RequestFixture f = request_fixture();
    auto install = ManagedInstallRequestV1::bind(f.binding(), f.admitted, f.installing, f.slots);
    ASSERT_TRUE(install) << describe_refusal(request_failure(install));
    // The request works out the marker from the intent by itself. It is compared with the one the
    // fixture derived from the same intent.
    EXPECT_EQ(install->marker, f.marker);
    EXPECT_EQ(install->binding.intent_digest, f.installing.intent_id);
    EXPECT_EQ(install->binding.marker_slot_name, f.slots.retirement.name);
    // The numbers are those of the installed evidence: marker file 20, directory 10, mode 0.
    // Changing one fact of such an observation is enough for a refusal, as the next test shows.
    auto accepted = install->complete(f.binding(), f.marker, request_identity(20), request_identity(10), 0, f.installed_path);
    ASSERT_TRUE(accepted) << describe_refusal(request_failure(accepted));
    EXPECT_EQ(accepted->binding, install->binding);
    EXPECT_EQ(accepted->path, f.installed_path);

    // The slots are the same as for the install. What differs is the intent, whose phase decides
    // which of the two requests can bind.
    auto retire = ManagedMarkerRetirementRequestV1::bind(f.binding(), f.admitted, f.retiring, f.slots);
    ASSERT_TRUE(retire) << describe_refusal(request_failure(retire));
    EXPECT_EQ(retire->binding.intent_digest, f.retiring.intent_id);
    // These identities are not passed in. They were recorded in the intent when component 0 was
    // installed, and retirement holds the observation against them.
    EXPECT_EQ(retire->marker_object_identity, request_identity(20));
    EXPECT_EQ(retire->installed_identity, request_identity(10));
    // Retirement takes two steps: the raw bytes are first decoded and tied to the intent, and the
    // marker that comes out is what complete expects.
    auto marker = retire->bind_marker_bytes(f.marker.encode_canonical());
    ASSERT_TRUE(marker) << describe_refusal(request_failure(marker));
    EXPECT_EQ(*marker, f.marker);
    auto retired = retire->complete(f.binding(), *marker, request_identity(20), request_identity(10), 0, f.installed_path);
    ASSERT_TRUE(retired) << describe_refusal(request_failure(retired));
    EXPECT_EQ(retired->binding, retire->binding);
}

TEST(ManagedRequests, EveryRefusalNamesItsCause) {
    const RequestFixture f = request_fixture();
    // Binding and admitted action stay valid here, so a refusal is due to the intent or the slots
    // passed in.
    const auto install = [&](const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlotsV1& slots) {
        return request_failure(ManagedInstallRequestV1::bind(f.binding(), f.admitted, intent, slots));
    };
    const auto retire = [&](const ManagedParentBootstrapIntentV1& intent) {
        return request_failure(ManagedMarkerRetirementRequestV1::bind(f.binding(), f.admitted, intent, f.slots));
    };
    // The retiring intent with one recorded fact of component 0 cleared. No decoded intent is in
    // that shape; so that the binding to the slots still holds for a component no longer wholly
    // installed, its parent is taken from the intent's own parent, pointed at ".qvt".
    const auto without = [&](auto clear) {
        ManagedParentBootstrapIntentV1 intent = f.retiring;
        // The callback gets component 0 and resets one optional field in it. The other recorded
        // facts stay, which makes the missing one the cause named in the refusal.
        clear(intent.components[0]);
        intent.parent_identity = f.slots.parent_identity;
        intent.parent_path = catalog::DurablePathV1::from_live(f.slots.parent_path).value();
        return intent;
    };
    using Component = catalog::ManagedBootstrapComponentRecordV1;
    // Both requests are bound from valid input up front, so the completion cases below fail
    // because of their observation and not because of the binding.
    const ManagedInstallRequestV1 install_request =
        ManagedInstallRequestV1::bind(f.binding(), f.admitted, f.installing, f.slots).value();
    const ManagedMarkerRetirementRequestV1 retire_request =
        ManagedMarkerRetirementRequestV1::bind(f.binding(), f.admitted, f.retiring, f.slots).value();
    // Just the binding, the marker and the path can be varied. Identities and mode remain those of
    // the valid install.
    const auto complete_install = [&](const Digest32& binding, const OwnershipMarkerV1& marker,
                                      std::vector<CanonicalComponent> path) {
        return request_failure(install_request.complete(binding, marker, request_identity(20), request_identity(10), 0, path));
    };
    // The counterpart for retirement varies the mode and the marker file, and keeps the marker,
    // the directory and the path right.
    const auto complete_retirement = [&](std::uint8_t mode, const DurableObjectIdentityV1& marker_identity) {
        return request_failure(retire_request.complete(f.binding(), f.marker, marker_identity, request_identity(10), mode,
                                                  f.installed_path));
    };

    ManagedParentBootstrapIntentV1 past_end = f.installing;
    // With two components the cursor becomes 2, one past the last index. The bind has to notice
    // this before it looks up the component.
    past_end.cursor = past_end.components.size();
    BootstrapComponentSlotsV1 ordinal_8 = f.slots;
    // A plan holds at most eight components, so their ordinals run from 0 to 7 and 8 is the first
    // one out of range. It also disagrees with the component, but the range is checked first and
    // gives the error its text.
    ordinal_8.ordinal = 8;
    BootstrapComponentSlotsV1 other_final = f.slots;
    // A well-formed name that differs from the component's. The staging name and the retirement
    // slot still match, so one disagreeing name is enough.
    other_final.final_name = request_ascii("merged");
    ManagedParentBootstrapIntentV1 already_marked = f.installing;
    // The marker id is the right one for this component, and it is refused all the same: an
    // install issues the marker, so the intent must not carry one yet.
    already_marked.components[0].marker_id = f.marker.marker_id;
    Digest32 other_binding = f.binding();
    // Flipping a single bit shows that the whole binding is compared and not just its presence.
    other_binding[0] ^= 0x01;
    auto nested = f.installed_path;
    // The path is well formed, with extra held by merge's identity 10, but it has three components
    // where component 0 sits at the second.
    nested.push_back(request_held("extra", 10));
    auto elsewhere = f.installed_path;
    // The final component is still merge, held by identity 2, and just the prefix above it
    // differs. Comparing the last name alone would miss this.
    elsewhere.front() = request_held(".git", 1);
    const Bytes garbage = {0xa0};

    // The call is kept as a function and made in the loop. An empty optional from it means that
    // the request was accepted, which fails the case.
    struct Case {
        const char* name;
        std::function<std::optional<CheckedFsError>()> run;
        const char* detail;
    };
    // The first group fails while binding, the next has one recorded fact missing, and the last is
    // refused on completion. The functions capture locals by reference and must run before this
    // test body ends.
    const std::vector<Case> cases = {
        {"cursor past the components", [&] { return install(past_end, f.slots); },
         "managed intent has no current component"},
        {"ordinal 8", [&] { return install(f.installing, ordinal_8); }, "managed component ordinal is invalid"},
        {"install in the retirement phase", [&] { return install(f.retiring, f.slots); },
         "managed intent and namespace slots do not match"},
        {"retirement in the install phase", [&] { return retire(f.installing); },
         "managed intent and namespace slots do not match"},
        {"another final name", [&] { return install(f.installing, other_final); },
         "managed intent and namespace slots do not match"},
        {"component already marked", [&] { return install(already_marked, f.slots); },
         "managed install intent cannot issue its marker"},
        {"no marker id", [&] { return retire(without([](Component& c) { c.marker_id.reset(); })); },
         "managed marker identity is missing"},
        {"no marker object identity",
         [&] { return retire(without([](Component& c) { c.marker_object_identity.reset(); })); },
         "managed marker object identity is missing"},
        {"no installed identity", [&] { return retire(without([](Component& c) { c.installed_identity.reset(); })); },
         "managed installed identity is missing"},
        {"no installed mode", [&] { return retire(without([](Component& c) { c.installed_mode.reset(); })); },
         "managed installed mode is missing"},
        {"no installed path", [&] { return retire(without([](Component& c) { c.installed_path.reset(); })); },
         "managed installed path is missing"},
        {"install under another namespace", [&] { return complete_install(other_binding, f.marker, f.installed_path); },
         "managed install observation binding mismatch"},
        {"install with another marker", [&] { return complete_install(f.binding(), f.other_marker, f.installed_path); },
         "managed install observation binding mismatch"},
        {"install under another parent", [&] { return complete_install(f.binding(), f.marker, elsewhere); },
         "managed install observation changed root"},
        {"install two components deep", [&] { return complete_install(f.binding(), f.marker, nested); },
         "managed install observation is not exact"},
        {"retired bytes that are no marker", [&] { return request_failure(retire_request.bind_marker_bytes(garbage)); },
         "retired ownership marker does not bind to the intent"},
        {"retired marker of the other component",
         [&] { return request_failure(retire_request.bind_marker_bytes(f.other_marker.encode_canonical())); },
         "retired ownership marker does not bind to the intent"},
        {"retirement observed with another mode", [&] { return complete_retirement(1, request_identity(20)); },
         "managed marker retirement observation binding mismatch"},
        {"retirement observed with another marker file", [&] { return complete_retirement(0, request_identity(21)); },
         "managed marker retirement observation binding mismatch"},
    };
    for (const Case& c : cases) {
        const auto refused = c.run();
        // A wrongly accepted request stops the test here, before the empty optional would be
        // dereferenced.
        ASSERT_TRUE(refused) << c.name;
        // The whole error is compared, kind and fact included, so an equal detail under another
        // fact would not pass.
        EXPECT_EQ(*refused, CheckedFsError::ambiguous("action namespace", c.detail)) << c.name << ": " << describe_refusal(refused);
    }
}

}  // namespace
}  // namespace qvt::checked::control
