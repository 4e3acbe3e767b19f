/*
 * Builds, validates, encodes and decodes the record that tracks the step-by-step installation of a
 * chain of managed directory components. New and decoded records both pass through from_fields,
 * which checks the fields against each other and then sets the record's id to the digest of its
 * own encoding with an empty id. Decoding runs in stages: the shape check proves that keys and
 * types are there, the field decoders narrow and convert, from_fields validates, and a final
 * comparison ties the result to the input bytes. The later stages dereference without checks of
 * their own, so this order must stay.
 */
#include "checked/catalog/managed_intent.hpp"

#include <array>

#include "checked/catalog/ownership_marker.hpp"
#include "checked/catalog/slots.hpp"
#include "model/error.hpp"

namespace qvt::checked::catalog {

using cbor::Cbor;

namespace {

CodecResult<void> intent_refusal(std::string_view text) { return std::unexpected(ProtocolCodecErrorV1::invalid(text)); }

// An absent digest is written as an explicit null, so the key stays in the map and the shape
// checks can demand it.
Cbor optional_digest(const std::optional<Digest32>& value) { return value ? digest_bytes(*value) : Cbor::null(); }

// The marker id the ownership marker of component `index` carries (its own self digest).
CodecResult<Digest32> derived_marker_id(const ManagedParentBootstrapIntentV1& intent, std::size_t index,
                                        const ManagedBootstrapComponentRecordV1& component) {
    // Dereferences marker_intent_id, so validate_component calls this only once installed() holds.
    // The index passed is the position within this intent, while global_ordinal is passed
    // separately; with a first ordinal of 2, the second component has index 1 and global ordinal
    // 3.
    auto marker = OwnershipMarkerV1::from_fields(
        intent.action_digest, intent.owner_digest, intent.schedule_digest, *component.marker_intent_id,
        intent.bootstrap_ordinal, static_cast<std::uint8_t>(index), component.global_ordinal, component.component_name,
        component.staging_name, component.repeated_component_name, intent.ownership_token);
    if (!marker) return std::unexpected(marker.error());
    return marker->marker_id;
}

// True when every path element has an identity of the given platform kind, and also for a path
// without elements.
bool same_profile(const DurablePathV1& path, DurableIdentityKind kind) {
    for (const auto& element : path.components()) {
        if (element.identity.kind() != kind) return false;
    }
    return true;
}

// Checks one component against the intent and against its predecessor. validate_shape calls it in
// ascending order, so when component i is looked at, component i - 1 has already passed.
CodecResult<void> validate_component(const ManagedParentBootstrapIntentV1& intent, std::size_t i) {
    const auto& c = intent.components[i];
    const std::uint64_t ordinal = intent.first_component_ordinal + i;
    // Tested on the 64-bit sum, before the cast below, so that an ordinal such as 256 is not
    // judged by its low byte.
    if (ordinal >= managed_component_bound) return intent_refusal("invalid component ordinal");
    if (c.repeated_component_name != c.component_name || c.global_ordinal != ordinal) {
        return intent_refusal("managed component binding mismatch");
    }
    // The staging name is derived again from the action digest and the ordinal, not taken on
    // faith, so a record cannot point at a staging entry that belongs to another action or
    // position.
    auto staging = managed_staging_name(intent.action_digest, static_cast<std::uint8_t>(ordinal));
    if (!staging) return std::unexpected(staging.error());
    if (c.staging_name != *staging || c.marker_name != managed_marker_name()) {
        return intent_refusal("managed component binding mismatch");
    }
    // Marker and installation fields come all together or not at all. Without a marker id the
    // other five must be absent, and the component then counts as not yet installed.
    if (!c.marker_id) {
        if (c.marker_intent_id || c.installed_identity || c.installed_mode || c.installed_path ||
            c.marker_object_identity) {
            return intent_refusal("managed component marker binding mismatch");
        }
        return {};
    }
    // The lines below dereference the marker intent id and the installed fields, and depend on
    // this check.
    if (!c.installed()) return intent_refusal("managed component marker binding mismatch");
    auto derived = derived_marker_id(intent, i, c);
    if (!derived) return std::unexpected(derived.error());
    // The marker id is the marker's own digest over fields of the intent and this component, so a
    // change to the owner, schedule, token or names makes this comparison fail.
    if (*derived != *c.marker_id) return intent_refusal("managed component marker binding mismatch");
    const DurableIdentityKind kind = c.installed_identity->kind();
    // The path, the installed object and the marker object must share one platform kind; an ext4
    // identity cannot sit beside an NTFS one.
    if (!same_profile(*c.installed_path, kind) || c.marker_object_identity->kind() != kind) {
        return intent_refusal("managed component marker binding mismatch");
    }
    const auto& path = c.installed_path->components();
    if (path.back().name != c.component_name) return intent_refusal("installed component path leaf mismatch");
    // The first component has no predecessor in this intent, so its chain is not checked further.
    if (i == 0) return {};
    const auto& previous = intent.components[i - 1];
    // Installation runs from front to back, so an installed component after one that is not
    // installed is refused.
    if (!previous.installed_path) return intent_refusal("installed component chain is not a prefix");
    const auto& before = previous.installed_path->components();
    // The path must be the previous path plus exactly one element: after a path of 4 elements
    // comes one of 5 with the same first 4. The size is compared first, which keeps std::equal
    // within range. The new last element pairs this component's name with the identity of the
    // previously installed component, that is, of the directory the name lies in.
    if (path.size() != before.size() + 1 || !std::equal(before.begin(), before.end(), path.begin()) ||
        !previous.installed_identity || *previous.installed_identity != path.back().identity) {
        return intent_refusal("installed component chain binding mismatch");
    }
    if (!previous.installed_mode) return intent_refusal("installed component mode is missing");
    // The last element carries the mode of the previous component too, not that of the component
    // it names.
    if (*previous.installed_mode != path.back().mode) return intent_refusal("installed component chain binding mismatch");
    return {};
}

// Checks the whole record in three steps: bounds, then each component alone and with its
// neighbour, then phase, cursor and generation against the set of installed components.
CodecResult<void> validate_shape(const ManagedParentBootstrapIntentV1& intent) {
    const std::size_t count = intent.components.size();
    // The count is bounded before it is subtracted, so the unsigned difference cannot wrap.
    // Writing the test as a subtraction also avoids an overflow from a huge first ordinal in a
    // sum.
    if (count < 1 || count > managed_component_bound ||
        intent.first_component_ordinal > managed_component_bound - count || intent.ownership_token == Digest32{}) {
        return intent_refusal("invalid managed bootstrap bounds");
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (auto valid = validate_component(intent, i); !valid) return valid;
    }
    // Every step has its own generation number. With 3 components and a first generation of 5,
    // Installing at cursors 0 to 2 expects 5 to 7, RetiringMarkers expects 8 to 10, and Complete
    // expects 11.
    const std::uint64_t g0 = intent.first_generation;
    std::uint64_t expected = 0;
    std::size_t installed_prefix = 0;
    switch (intent.phase) {
        case ManagedBootstrapPhaseV1::Installing:
            if (intent.cursor >= count) return intent_refusal("invalid bootstrap phase cursor");
            expected = g0 + intent.cursor;
            // The cursor names the component being installed next, so just those before it may be
            // filled in.
            installed_prefix = static_cast<std::size_t>(intent.cursor);
            break;
        case ManagedBootstrapPhaseV1::RetiringMarkers:
            if (intent.cursor >= count) return intent_refusal("invalid bootstrap phase cursor");
            expected = g0 + count + intent.cursor;
            // All components are installed by now. Their marker fields must still be present in
            // this phase and in Complete.
            installed_prefix = count;
            break;
        case ManagedBootstrapPhaseV1::Complete:
            // Complete has a single valid cursor, one past the last component.
            if (intent.cursor != count) return intent_refusal("invalid bootstrap phase cursor");
            expected = g0 + 2 * count;
            installed_prefix = count;
            break;
    }
    // A predecessor is required in every step but the first. At generation g0 it must be absent,
    // and afterwards it must be present.
    bool transition = intent.generation == expected && intent.predecessor_id.has_value() == (expected != g0);
    for (std::size_t i = 0; i < count && transition; ++i) {
        const auto& c = intent.components[i];
        const bool blank = !c.marker_id && !c.marker_intent_id && !c.installed_identity && !c.installed_mode &&
                           !c.installed_path && !c.marker_object_identity;
        // With 3 components and Installing at cursor 1, component 0 must be installed and
        // components 1 and 2 must have all six optional fields empty. A partly filled component
        // fails on either side of the boundary.
        transition = i < installed_prefix ? c.installed() : blank;
    }
    if (!transition) return intent_refusal("managed bootstrap transition mismatch");
    // The retained parent moves along with the chain and must equal the last installed component
    // in identity, mode and path. Before the first installation there is nothing to compare. The
    // dereferences rely on the loop above having found that component installed.
    if (installed_prefix > 0) {
        const auto& last = intent.components[installed_prefix - 1];
        if (*last.installed_identity != intent.parent_identity || *last.installed_mode != intent.parent_mode ||
            *last.installed_path != intent.parent_path) {
            return intent_refusal("retained parent does not equal the installed component chain");
        }
    }
    return {};
}

// The generated reader's checks of one component map: every key present with its plov type.
bool component_shape(const Cbor& value) {
    const Cbor::Map* map = value.as_map();
    if (map == nullptr) return false;
    // Extra keys are not noticed here; the byte comparison at the end of decode_record catches
    // them, because encoding again leaves them out.
    for (std::int64_t k = 1; k <= 11; ++k) {
        const Cbor* v = map_find(*map, k);
        if (v == nullptr) return false;
        // Keys 1 to 4 are names and 5 is the ordinal, all required. Digests 6 and 7, mode 9 and
        // the maps 8, 10 and 11 may be null, and a mode that is present must be 0 or 1.
        const bool ok = (k <= 4)             ? v->as_bytes() != nullptr
                        : (k == 5)           ? v->as_int() != nullptr
                        : (k == 6 || k == 7) ? (v->is_null() || v->as_bytes() != nullptr)
                        : (k == 9)           ? (v->is_null() || (v->as_int() != nullptr && *v->as_int() >= 0 &&
                                                                 *v->as_int() <= 1))
                                             : (v->is_null() || v->as_map() != nullptr);
        if (!ok) return false;
    }
    return true;
}

// Proves presence and type for all twenty keys, which is what allows decode_record to dereference
// lookups freely. Byte strings are not measured here; digest lengths are left to checked_array.
bool intent_shape(const Cbor::Map& map) {
    for (std::int64_t k = 1; k <= 20; ++k) {
        const Cbor* v = map_find(map, k);
        if (v == nullptr) return false;
        bool ok = false;
        switch (k) {
            case 6: case 7: case 8: case 9: case 17: ok = v->as_int() != nullptr; break;
            // The small ranges of keys 11, 16 and 19 are settled here, so decode_record casts them
            // without another test. Keys 6 to 9 and 17 are only known to be integers and get their
            // range checks later.
            case 11: ok = v->as_int() != nullptr && *v->as_int() >= 0 && *v->as_int() <= 1; break;
            case 16: ok = v->as_int() != nullptr && *v->as_int() >= 0 && *v->as_int() <= 2; break;
            case 19: ok = v->as_int() != nullptr && *v->as_int() >= 0 && *v->as_int() <= 3; break;
            case 10: case 12: ok = v->as_map() != nullptr; break;
            case 13: {
                const Cbor::Array* array = v->as_array();
                ok = array != nullptr;
                // Stops at the first bad component. An empty array passes here and is refused by
                // the count check in validate_shape.
                for (std::size_t i = 0; ok && i < array->size(); ++i) ok = component_shape((*array)[i]);
                break;
            }
            case 15: ok = v->is_null() || v->as_bytes() != nullptr; break;
            default: ok = v->as_bytes() != nullptr; break;
        }
        if (!ok) return false;
    }
    return true;
}

// The value must already be known to be null or a byte string, as component_shape and intent_shape
// ensure, because as_bytes is dereferenced directly.
CodecResult<std::optional<Digest32>> optional_array(const Cbor& value) {
    if (value.is_null()) return std::optional<Digest32>();
    auto digest = checked_array(*value.as_bytes());
    if (!digest) return std::unexpected(digest.error());
    return std::optional<Digest32>(*digest);
}

// Expects a value that component_shape accepted. It only converts fields; whether they fit
// together is decided later in validate_component.
CodecResult<ManagedBootstrapComponentRecordV1> decode_component(const Cbor& value) {
    const Cbor::Map& map = *value.as_map();
    std::vector<AsciiComponent> parsed;
    for (std::int64_t k = 1; k <= 4; ++k) {
        auto name = decode_ascii(*map_find(map, k)->as_bytes());
        if (!name) return std::unexpected(name.error());
        parsed.push_back(std::move(*name));
    }
    const std::int64_t ordinal = *map_find(map, 5)->as_int();
    if (ordinal < 0) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid unsigned integer"));
    // Both limits are tested before the cast to 8 bits, since 256 would otherwise turn into
    // ordinal 0.
    if (ordinal > 7) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid component ordinal"));
    ManagedBootstrapComponentRecordV1 out{parsed[0], parsed[1], parsed[2], parsed[3],
                                          static_cast<std::uint8_t>(ordinal), {}, {}, {}, {}, {}, {}};
    out.marker_id = QVT_TRY(optional_array(*map_find(map, 6)));
    out.marker_intent_id = QVT_TRY(optional_array(*map_find(map, 7)));
    // Keys 8 and 11 hold the same kind of value, the installed object's identity and the marker
    // object's, so they share one path. Null leaves the optional empty.
    for (const std::int64_t k : {std::int64_t{8}, std::int64_t{11}}) {
        const Cbor& v = *map_find(map, k);
        if (v.is_null()) continue;
        auto identity = decode_identity(v);
        if (!identity) return std::unexpected(identity.error());
        (k == 8 ? out.installed_identity : out.marker_object_identity) = std::move(*identity);
    }
    if (const Cbor& mode = *map_find(map, 9); !mode.is_null()) out.installed_mode = static_cast<std::uint8_t>(*mode.as_int());
    if (const Cbor& path = *map_find(map, 10); !path.is_null()) {
        auto decoded = decode_path(path);
        if (!decoded) return std::unexpected(decoded.error());
        out.installed_path = std::move(*decoded);
    }
    return out;
}

}  // namespace

// The parse result is dereferenced without a check, so ownership_marker_name must remain a string
// that AsciiComponent::parse accepts.
AsciiComponent managed_marker_name() { return *AsciiComponent::parse(ownership_marker_name); }

CodecResult<AsciiComponent> managed_staging_name(const Digest32& action_digest, std::uint8_t ordinal) {
    if (ordinal >= managed_component_bound) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid component ordinal"));
    // The zero is a literal, so ordinal 3 gives a name ending in "-03-staging-v1".
    // validate_component compares stored names with this text, so a change to the format makes
    // existing records fail.
    std::string text = "qvt-bootstrap-" + action_digest_hex(action_digest) + "-0" + std::to_string(ordinal) + "-staging-v1";
    auto parsed = AsciiComponent::parse(std::string_view(text));
    if (!parsed) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ASCII protocol component"));
    return std::move(*parsed);
}

// The key numbers must match those read by component_shape and decode_component. Absent optionals
// are written as null, never dropped.
Cbor ManagedBootstrapComponentRecordV1::to_cbor() const {
    return Cbor::map({{1, name_bytes(component_name)},
                      {2, name_bytes(staging_name)},
                      {3, name_bytes(repeated_component_name)},
                      {4, name_bytes(marker_name)},
                      {5, Cbor::integer(global_ordinal)},
                      {6, optional_digest(marker_id)},
                      {7, optional_digest(marker_intent_id)},
                      {8, installed_identity ? installed_identity->to_cbor() : Cbor::null()},
                      {9, installed_mode ? Cbor::integer(*installed_mode) : Cbor::null()},
                      {10, installed_path ? installed_path->to_cbor() : Cbor::null()},
                      {11, marker_object_identity ? marker_object_identity->to_cbor() : Cbor::null()}});
}

// The id is a parameter because the record holds its own digest: from_fields passes an empty span
// while computing it, and encode_canonical passes the finished id. Everything but key 18 is the
// same in both encodings.
Cbor ManagedParentBootstrapIntentV1::to_cbor_with_id(std::span<const std::uint8_t> id) const {
    Cbor::Array list;
    for (const auto& component : components) list.push_back(component.to_cbor());
    return Cbor::map({{1, digest_bytes(action_digest)},
                      {2, digest_bytes(owner_digest)},
                      {3, digest_bytes(reservation_digest)},
                      {4, digest_bytes(schedule_digest)},
                      {5, digest_bytes(row_digest)},
                      {6, Cbor::integer(bootstrap_ordinal)},
                      {7, Cbor::integer(generation)},
                      {8, Cbor::integer(static_cast<std::int64_t>(first_generation))},
                      {9, Cbor::integer(static_cast<std::int64_t>(first_component_ordinal))},
                      {10, parent_identity.to_cbor()},
                      {11, Cbor::integer(parent_mode)},
                      {12, parent_path.to_cbor()},
                      {13, Cbor::array(std::move(list))},
                      {14, digest_bytes(ownership_token)},
                      {15, optional_digest(predecessor_id)},
                      {16, Cbor::integer(static_cast<std::int64_t>(phase))},
                      {17, Cbor::integer(static_cast<std::int64_t>(cursor))},
                      {18, Cbor::bytes(Bytes(id.begin(), id.end()))},
                      {19, Cbor::integer(purpose)},
                      {20, digest_bytes(plan_digest)}});
}

Bytes ManagedParentBootstrapIntentV1::encode_canonical() const { return cbor::encode(to_cbor_with_id(intent_id)); }

CodecResult<ManagedParentBootstrapIntentV1> ManagedParentBootstrapIntentV1::from_fields(
    const Digest32& action_digest, const Digest32& owner_digest, const Digest32& reservation_digest,
    const Digest32& schedule_digest, const Digest32& row_digest, std::uint8_t purpose, const Digest32& plan_digest,
    std::uint8_t bootstrap_ordinal, std::uint8_t generation, std::uint64_t first_generation,
    std::uint64_t first_component_ordinal, DurableObjectIdentityV1 parent_identity, std::uint8_t parent_mode,
    DurablePathV1 parent_path, std::vector<ManagedBootstrapComponentRecordV1> components,
    const Digest32& ownership_token, const std::optional<Digest32>& predecessor_id, ManagedBootstrapPhaseV1 phase,
    std::uint64_t cursor) {
    // Runs before the parent path and identity are moved into the intent below. It covers the
    // first step as well, when no component is installed and validate_shape does not look at the
    // parent.
    if (!same_profile(parent_path, parent_identity.kind())) {
        return std::unexpected(
            ProtocolCodecErrorV1::invalid("managed bootstrap parent identities use different support profiles"));
    }
    // The initialisers follow the order of the struct's members, not of the parameters: purpose
    // and plan_digest come last, and the empty braces before them are the id still to be computed.
    ManagedParentBootstrapIntentV1 intent{action_digest,       owner_digest,    reservation_digest,
                                          schedule_digest,     row_digest,      bootstrap_ordinal,
                                          generation,          first_generation, first_component_ordinal,
                                          std::move(parent_identity), parent_mode, std::move(parent_path),
                                          std::move(components), ownership_token, predecessor_id,
                                          phase,               cursor,          {},
                                          purpose,             plan_digest};
    if (auto valid = validate_shape(intent); !valid) return std::unexpected(valid.error());
    // The digest is taken after validation and with key 18 as a zero-length byte string, so any
    // change to another field gives a different id.
    intent.intent_id = sha256_of(cbor::encode(intent.to_cbor_with_id({})));
    return intent;
}

CodecResult<ManagedParentBootstrapIntentV1> ManagedParentBootstrapIntentV1::decode_record(
    std::span<const std::uint8_t> bytes) {
    const auto decoded = cbor::decode(bytes);
    if (!decoded) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid bootstrap intent encoding"));
    const Cbor::Map* map = decoded->as_map();
    if (map == nullptr || !intent_shape(*map)) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("invalid bootstrap intent shape"));
    }
    // Dereferences the lookup, which is valid only for keys 1 to 20 and only because intent_shape
    // has passed.
    const auto key = [&](std::int64_t k) -> const Cbor& { return *map_find(*map, k); };
    const Digest32 stored_id = QVT_TRY(checked_array(*key(18).as_bytes()));
    std::vector<ManagedBootstrapComponentRecordV1> components;
    for (const Cbor& element : *key(13).as_array()) components.push_back(QVT_TRY(decode_component(element)));
    // Indexed by key number, hence 21 slots for keys up to 20. Slots for keys that are not listed
    // stay zero and are not read.
    std::array<Digest32, 21> digest{};
    for (const std::int64_t k : {1, 2, 3, 4, 5, 20}) {
        digest[static_cast<std::size_t>(k)] = QVT_TRY(checked_array(*key(k).as_bytes()));
    }
    const auto unsigned_of = [&](std::int64_t k) { return *key(k).as_int(); };
    // Keys 6 and 7 are narrowed to 8 bits below, so their upper limits are tested here on the full
    // value. Keys 8 and 9 stay 64 bits wide and need only be non-negative, or the cast to unsigned
    // would turn -1 into a huge number.
    for (const std::int64_t k : {6, 7, 8, 9}) {
        if (unsigned_of(k) < 0) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid unsigned integer"));
        if (k == 6 && unsigned_of(k) > 7) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid bootstrap ordinal"));
        if (k == 7 && unsigned_of(k) > managed_generation_bound) {
            return std::unexpected(ProtocolCodecErrorV1::invalid("invalid generation ordinal"));
        }
    }
    DurableObjectIdentityV1 parent_identity = QVT_TRY(decode_identity(key(10)));
    DurablePathV1 parent_path = QVT_TRY(decode_path(key(12)));
    const Digest32 token = QVT_TRY(checked_array(*key(14).as_bytes()));
    const std::optional<Digest32> predecessor = QVT_TRY(optional_array(key(15)));
    if (unsigned_of(17) < 0) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid unsigned integer"));
    auto rebuilt = from_fields(digest[1], digest[2], digest[3], digest[4], digest[5],
                               static_cast<std::uint8_t>(unsigned_of(19)), digest[20],
                               static_cast<std::uint8_t>(unsigned_of(6)), static_cast<std::uint8_t>(unsigned_of(7)),
                               static_cast<std::uint64_t>(unsigned_of(8)), static_cast<std::uint64_t>(unsigned_of(9)),
                               std::move(parent_identity), static_cast<std::uint8_t>(unsigned_of(11)),
                               std::move(parent_path), std::move(components), token, predecessor,
                               static_cast<ManagedBootstrapPhaseV1>(unsigned_of(16)),
                               static_cast<std::uint64_t>(unsigned_of(17)));
    if (!rebuilt) return rebuilt;
    // from_fields computes the id afresh, so a stored id that does not match the contents is
    // refused. The byte comparison then rejects encodings that carry the same fields in another
    // form, such as with extra keys.
    if (rebuilt->intent_id != stored_id || !same_bytes(rebuilt->encode_canonical(), bytes)) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("bootstrap intent binding mismatch"));
    }
    return rebuilt;
}

// Hands over record_bound together with the reader, and leaves the reading to the template shared
// through read_canonical_record.
CodecResult<ManagedParentBootstrapIntentV1> read_managed_intent(const BoundedReader& reader) {
    return read_canonical_record<ManagedParentBootstrapIntentV1>(reader, record_bound);
}

}  // namespace qvt::checked::catalog
