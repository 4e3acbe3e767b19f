// The managed-parent bootstrap intent: golden bytes of a fresh and of an advanced intent, the
// shape rules of its only constructor, and a decoder that accepts nothing but canonical bytes.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "checked/catalog/managed_intent.hpp"
#include "checked/catalog/ownership_marker.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;
using test_support::filled;
using test_support::golden;
using test_support::invalid;

AsciiComponent ascii_name(std::string_view text) { return AsciiComponent::parse(text).value(); }

// Only the first handle byte depends on `n`, so equal numbers mean the same object and different
// numbers mean different ones. The tests rely on this to say which directory holds which.
DurableObjectIdentityV1 intent_identity(std::uint8_t n) {
    return DurableObjectIdentityV1::linux_ext4(Uuid16{0x51, 0x52}, 1, Bytes{n, 0x10}).value();
}

// `holder` is the number of the directory that contains the element, not of the element itself.
// With ".qvt" held by 1 and "merge" held by 2, ".qvt" is object 2, which is why the default
// `parent_identity` below is 2.
DurablePathComponentV1 path_element(std::string_view text, std::uint8_t holder) {
    return DurablePathComponentV1{ascii_name(text), std::string(text), intent_identity(holder), 0};
}

// ".qvt" in the root (identity 1), then the components installed below it, each held by the one before.
DurablePathV1 durable_path(std::vector<DurablePathComponentV1> elements) { return DurablePathV1::try_new(std::move(elements)).value(); }

// Shared by the staging names in `blank_component` and by `build_intent`. The staging name
// contains this digest in hex, so the two have to agree for a component to belong to the intent.
const Digest32 intent_action = filled(0xa1);
const Digest32 intent_token = filled(0x77);

// A component that is not installed yet: the six trailing fields stay empty until
// `installed_component` fills them. `ordinal` goes both into the staging name and into the record,
// and it has to be at most 7, since `managed_staging_name` refuses 8 and `value()` would then
// throw.
ManagedBootstrapComponentRecordV1 blank_component(std::string_view component, std::uint8_t ordinal) {
    return ManagedBootstrapComponentRecordV1{ascii_name(component), managed_staging_name(intent_action, ordinal).value(), ascii_name(component),
                                             managed_marker_name(), ordinal, {}, {}, {}, {}, {}, {}};
}

// The defaults describe a valid fresh intent with one component, so a test names just what it
// changes. Callers use designated initializers, which C++ wants in declaration order; moving a
// member here breaks those calls.
struct IntentArgs {
    std::vector<ManagedBootstrapComponentRecordV1> components = {blank_component("merge", 0)};
    std::uint64_t first_component_ordinal = 0;
    std::uint8_t generation = 4;
    // Equal to `generation` and without a predecessor, this marks a fresh intent. Each installed
    // component adds one: with first generation 4 and cursor 1 the advanced intent below has
    // generation 5.
    std::uint64_t first_generation = 4;
    std::optional<Digest32> predecessor = std::nullopt;
    ManagedBootstrapPhaseV1 phase = ManagedBootstrapPhaseV1::Installing;
    std::uint64_t cursor = 0;
    DurableObjectIdentityV1 parent_identity = intent_identity(2);
    DurablePathV1 parent_path = durable_path({path_element(".qvt", 1)});
    Digest32 token = intent_token;
};

// Hands back the result and not the value, because the shape test compares refusals. Arguments
// that `IntentArgs` lacks are fixed here, so two intents built from equal arguments are equal.
CodecResult<ManagedParentBootstrapIntentV1> build_intent(IntentArgs args) {
    return ManagedParentBootstrapIntentV1::from_fields(
        intent_action, filled(0xa2), filled(0xa3), filled(0xa4), filled(0xa5), 0, filled(0xa6), 1, args.generation,
        args.first_generation, args.first_component_ordinal, std::move(args.parent_identity), 0,
        std::move(args.parent_path), std::move(args.components), args.token, args.predecessor, args.phase, args.cursor);
}

// Component `index` of `intent` as installed at `installed` (identity 3 + index) inside `parent_path`.
ManagedBootstrapComponentRecordV1 installed_component(const ManagedParentBootstrapIntentV1& intent, std::size_t index,
                                            std::vector<DurablePathComponentV1> parent_path, std::uint8_t holder) {
    // Starts from the blank record, so name, ordinal and staging name stay as the intent planned
    // them, and adds what an install would have observed.
    ManagedBootstrapComponentRecordV1 c = intent.components[index];
    parent_path.push_back(path_element(c.component_name.text(), holder));
    // The marker is bound to the intent that was current during the install. An advanced intent
    // therefore carries a component whose `marker_intent_id` is the id of its predecessor, not its
    // own id.
    const auto marker = OwnershipMarkerV1::from_fields(
        intent.action_digest, intent.owner_digest, intent.schedule_digest, intent.intent_id, intent.bootstrap_ordinal,
        static_cast<std::uint8_t>(index), c.global_ordinal, c.component_name, c.staging_name, c.repeated_component_name,
        intent.ownership_token);
    c.marker_id = marker->marker_id;
    c.marker_intent_id = intent.intent_id;
    c.installed_identity = intent_identity(static_cast<std::uint8_t>(3 + index));
    c.installed_mode = 0;
    c.installed_path = durable_path(std::move(parent_path));
    // Numbers from 20 up keep marker files apart from the directories, which get 3 + index; with
    // at most eight components the two ranges cannot meet.
    c.marker_object_identity = intent_identity(static_cast<std::uint8_t>(20 + index));
    return c;
}

TEST(ManagedIntent, StagingNamesAndTheMarkerName) {
    EXPECT_EQ(managed_staging_name(intent_action, 0)->text(), "qvt-bootstrap-" + base::hex_lower(intent_action) + "-00-staging-v1");
    // The length is 14 for "qvt-bootstrap-", 64 for the digest in hex and 14 for "-07-staging-v1",
    // which makes 92. Ordinal 7 is the last one with a name; the next line shows 8 refused.
    EXPECT_EQ(managed_staging_name(intent_action, 7)->text().size(), 92u);
    EXPECT_EQ(managed_staging_name(intent_action, 8), std::unexpected(invalid("invalid component ordinal")));
    EXPECT_EQ(managed_marker_name().text(), "qvt-bootstrap-owner-v1");
}

TEST(ManagedIntent, GoldenBytesOfAFreshAndAnAdvancedIntentRoundTrip) {
    const auto fresh = build_intent({.components = {blank_component("merge", 0), blank_component("done", 1)}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(base::hex_lower(fresh->encode_canonical()), base::hex_lower(golden("managed_intent_fresh")));
    EXPECT_EQ(read_managed_intent(memory_reader(fresh->encode_canonical())), *fresh);

    // One generation later: "merge" installed below ".qvt", "merge" is the resident parent.
    const auto first = installed_component(*fresh, 0, {path_element(".qvt", 1)}, 2);
    // Parent identity and path are copied from the installed component, because an intent is
    // refused when its parent is not the last installed directory. Generation 5 is the first
    // generation 4 plus the cursor 1.
    const auto advanced = build_intent({.components = {first, blank_component("done", 1)},
                                 .generation = 5,
                                 .predecessor = fresh->intent_id,
                                 .cursor = 1,
                                 .parent_identity = *first.installed_identity,
                                 .parent_path = *first.installed_path});
    // The message is evaluated only when the assertion fails. `std::get` expects the `Invalid`
    // alternative there and throws for another kind of error.
    ASSERT_TRUE(advanced) << std::get<ProtocolCodecErrorV1::Invalid>(advanced.error().value).text;
    EXPECT_EQ(base::hex_lower(advanced->encode_canonical()), base::hex_lower(golden("managed_intent_advanced")));
    EXPECT_EQ(ManagedParentBootstrapIntentV1::decode_record(advanced->encode_canonical()), *advanced);
}

TEST(ManagedIntent, ShapeRulesRefuseEveryInconsistentIntent) {
    const auto fresh = build_intent({.components = {blank_component("merge", 0), blank_component("done", 1)}});
    ASSERT_TRUE(fresh);
    const auto first = installed_component(*fresh, 0, {path_element(".qvt", 1)}, 2);
    // The installed fields belong together: dropping the mode from a complete component is
    // refused, and so is adding a single marker field to a blank one, as `stray_intent_id` does.
    auto no_mode = first;
    no_mode.installed_mode.reset();
    auto stray_intent_id = blank_component("merge", 0);
    stray_intent_id.marker_intent_id = filled(1);
    // Valid as a record on its own, but used next to a blank first component, so the installed
    // ones no longer form a prefix.
    const auto second_alone = installed_component(*fresh, 1, {path_element(".qvt", 1), path_element("merge", 2)}, 3);
    // The last holders are the same as in a correct chain: "merge" held by 2 and "done" held by 3.
    // The extra "x" above them is the difference, so the case needs a comparison of the whole
    // path.
    auto far_second = installed_component(*fresh, 1, {path_element(".qvt", 1), path_element("x", 2), path_element("merge", 2)}, 3);
    // Receives eight records with ordinals 0 to 7, the full range for which staging names exist.
    std::vector<ManagedBootstrapComponentRecordV1> nine;
    for (std::uint8_t i = 0; i < 8; ++i) nine.push_back(blank_component("c" + std::to_string(i), i));
    struct Case {
        const char* name;
        IntentArgs args;
        const char* text;  // nothing: accepted
    };
    // Every refusal is tied to its exact text, so a case that trips over a different rule fails.
    // Starting at ordinal 7 with two components would reach ordinal 8; the second record uses 8 %
    // 8 = 0 because no staging name can be made for 8. The case with two installed components has
    // generation 6, which is 4 plus two installs, so that the path is what gets refused and not
    // the generation.
    const std::vector<Case> cases = {
        {"eight components", {.components = nine}, nullptr},
        {"two components from ordinal 7", {.components = {blank_component("a", 7), blank_component("b", 8 % 8)}, .first_component_ordinal = 7},
         "invalid managed bootstrap bounds"},
        {"zero token", {.token = Digest32{}}, "invalid managed bootstrap bounds"},
        {"fresh intent with a predecessor", {.predecessor = filled(9)}, "managed bootstrap transition mismatch"},
        {"wrong generation", {.generation = 5}, "managed bootstrap transition mismatch"},
        {"complete one short", {.generation = 5, .predecessor = filled(9), .phase = ManagedBootstrapPhaseV1::Complete},
         "invalid bootstrap phase cursor"},
        {"marker without mode", {.components = {no_mode, blank_component("done", 1)}, .generation = 5, .predecessor = filled(9), .cursor = 1},
         "managed component marker binding mismatch"},
        {"blank with a marker intent id", {.components = {stray_intent_id}}, "managed component marker binding mismatch"},
        {"second installed before the first", {.components = {blank_component("merge", 0), second_alone}},
         "installed component chain is not a prefix"},
        {"second two levels below the first",
         {.components = {first, far_second}, .generation = 6, .predecessor = filled(9),
          .phase = ManagedBootstrapPhaseV1::RetiringMarkers, .cursor = 0},
         "installed component chain binding mismatch"},
        {"resident parent is not the last installed",
         {.components = {first, blank_component("done", 1)}, .generation = 5, .predecessor = filled(9), .cursor = 1},
         "retained parent does not equal the installed component chain"},
        {"staging name of another ordinal", {.components = {blank_component("merge", 1)}}, "managed component binding mismatch"},
    };
    for (const Case& c : cases) {
        auto built = build_intent(c.args);
        if (c.text == nullptr) {
            EXPECT_TRUE(built) << c.name;
        } else {
            EXPECT_EQ(built, std::unexpected(invalid(c.text))) << c.name;
        }
    }
}

// The canonical map of `intent` with one key set to `value` (or added).
Bytes intent_with_key(const ManagedParentBootstrapIntentV1& intent, std::int64_t key, Cbor value) {
    // The id is written as it was, not computed again. A changed field that parses well therefore
    // still contradicts the id, while a malformed one is refused earlier with the text of its own
    // check.
    Cbor map = intent.to_cbor_with_id(intent.intent_id);
    Cbor::Map entries = *map.as_map();
    bool found = false;
    for (auto& [k, v] : entries) {
        if (k == key) {
            v = value;
            found = true;
        }
    }
    if (!found) entries.emplace_back(key, std::move(value));
    return cbor::encode(Cbor::map(std::move(entries)));
}

TEST(ManagedIntent, DecoderAcceptsOnlyTheCanonicalBytesOfAValidIntent) {
    const auto fresh = build_intent({});
    ASSERT_TRUE(fresh);
    const Bytes good = fresh->encode_canonical();
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes swapped_id = intent_with_key(*fresh, 18, digest_bytes(filled(0x99)));
    // The texts show the stage at which decoding stops: bytes after the record, a field out of
    // range such as 31 bytes for a digest or ordinal 8, an empty component list, or a well-formed
    // record that does not match its id.
    const std::vector<std::pair<Bytes, const char*>> cases = {
        {trailing, "invalid bootstrap intent encoding"},
        {swapped_id, "bootstrap intent binding mismatch"},
        {intent_with_key(*fresh, 21, Cbor::integer(0)), "bootstrap intent binding mismatch"},
        {intent_with_key(*fresh, 7, Cbor::integer(24)), "invalid generation ordinal"},
        {intent_with_key(*fresh, 17, Cbor::integer(-1)), "invalid unsigned integer"},
        {intent_with_key(*fresh, 16, Cbor::integer(3)), "invalid bootstrap intent shape"},
        {intent_with_key(*fresh, 14, Cbor::bytes(Bytes(31, 1))), "invalid fixed-size byte field"},
        {intent_with_key(*fresh, 6, Cbor::integer(8)), "invalid bootstrap ordinal"},
        {intent_with_key(*fresh, 13, Cbor::array({})), "invalid managed bootstrap bounds"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(ManagedParentBootstrapIntentV1::decode_record(bytes), std::unexpected(invalid(text))) << text;
    }
    // A non-canonical integer head for the generation: the same value in two bytes.
    Bytes long_head = good;
    // Key 7 followed by the value 4, each a single CBOR byte. The 4 is the default generation in
    // `IntentArgs`; if that changes, this pair has to follow, or nothing is found, `long_head`
    // stays equal to `good` and the refusal below does not happen.
    const Bytes key7 = {0x07, 0x04};
    for (std::size_t i = 0; i + 1 < long_head.size(); ++i) {
        if (long_head[i] == key7[0] && long_head[i + 1] == key7[1]) {
            // 0x18 announces a value in the next byte, so 0x18 0x04 still means 4 but is not the
            // shortest form. The map head counts entries and not bytes, so it needs no change.
            long_head[i + 1] = 0x18;
            long_head.insert(long_head.begin() + static_cast<std::ptrdiff_t>(i + 2), 0x04);
            break;
        }
    }
    EXPECT_FALSE(ManagedParentBootstrapIntentV1::decode_record(long_head));
    // One byte over the limit of 16384. The error is `Oversize` and not `Invalid`, so the size is
    // judged before the content.
    EXPECT_EQ(read_managed_intent(memory_reader(Bytes(16385, 0))),
              std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{16384}}));
}

}  // namespace
}  // namespace qvt::checked::catalog
