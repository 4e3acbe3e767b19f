/*
 * Finds the mapping that a container path names in a YAML tree, and works on manifests whose
 * entries pair such a path and a field name with a value. The walk takes one path segment per call
 * and keeps a container that is gone (a null pointer) apart from a path that cannot be followed
 * (an error). Putting fields back into a replacement depends on that split: entries with a
 * vanished container are dropped, while an error stops the work. The other two manifest operations
 * renumber or admit entries by comparing path segments and touch no tree.
 */
#include "merge_record/unknown_fields/overlay.hpp"

#include <vector>

#include "merge_record/unknown_fields/extract.hpp"
#include "merge_record/unknown_fields/identity.hpp"
#include "yaml/value_reader.hpp"

namespace qvt::merge_record::unknown_fields {

using yaml::Value;
using yaml::ValueKind;

namespace overlay {

namespace {

Value* child_of(Value& mapping, std::string_view key) {
    for (auto& [name, value] : mapping.entries) {
        if (is_key(name, key)) {
            return &value;
        }
    }
    return nullptr;
}

// Handles segment `at` and recurses with at + 1 until the path is used up. Null is a normal result
// here, so callers have to test the expected first and then the pointer.
Checked<Value*> resolve_from(Value& value, const Container& container, std::size_t at) {
    // Kind checks and lookups work on the untagged value, and the final pointer is to it as well,
    // so a field added through the result lands in the mapping itself.
    Value& plain = untagged(value);
    if (at == container.size()) {
        if (plain.kind != ValueKind::Mapping) {
            return std::unexpected(std::string("unknown-field container is not a mapping"));
        }
        return &plain;
    }
    const ContainerSegment& step = container[at];
    if (const auto* identity = std::get_if<segment::Identity>(&step)) {
        const SemanticIdentity& expected = identity->identity;
        // On a mapping, an identity segment is a check and not a search: the walk stays on the
        // same value and goes on to the next segment, or reports the container as gone when the
        // identity differs.
        if (plain.kind == ValueKind::Mapping) {
            const SemanticIdentity found = QVT_TRY(identity_for_mapping(plain, expected));
            if (found != expected) {
                return nullptr;
            }
            return resolve_from(plain, container, at + 1);
        }
        if (plain.kind != ValueKind::Sequence) {
            return std::unexpected(std::string("identity path traverses neither a mapping nor a sequence"));
        }
        Value* match = nullptr;
        std::vector<SemanticIdentity> earlier;
        for (Value& row : plain.items) {
            const Value* mapping = QVT_TRY(support::mapping(row, "identity sequence row"));
            SemanticIdentity found = QVT_TRY(identity_for_mapping(*mapping, expected));
            // Drift rows may share kind and fields, so their position among the earlier rows tells
            // them apart. The identity is stored before its occurrence is set, so later rows are
            // compared with it as identity_for_mapping returned it.
            if (expected.kind == "participant_drift") {
                const std::uint64_t occurrence = identity::occurrence_among(earlier, found);
                earlier.push_back(found);
                found.occurrence = occurrence;
            }
            if (found == expected) {
                // The scan goes on after the first match so that a second one is noticed; picking
                // either row would put fields on an ambiguous target.
                if (match != nullptr) {
                    return std::unexpected(std::string("identity sequence contains a duplicate identity"));
                }
                match = &row;
            }
        }
        if (match == nullptr) {
            return nullptr;
        }
        return resolve_from(*match, container, at + 1);
    }
    if (plain.kind != ValueKind::Mapping) {
        return std::unexpected(std::string("unknown-field path traverses a non-mapping value"));
    }
    // Identity segments have returned by now, so a step that is not a Field is read as a Key; both
    // are looked up by name in the mapping.
    const std::string& key = std::holds_alternative<segment::Field>(step) ? std::get<segment::Field>(step).name
                                                                           : std::get<segment::Key>(step).key;
    Value* next = child_of(plain, key);
    // A key that is present with a null value counts as a missing container, just like an absent
    // key.
    if (next == nullptr || untagged(*next).kind == ValueKind::Null) {
        return nullptr;
    }
    return resolve_from(*next, container, at + 1);
}

}  // namespace

Checked<Value*> resolve_container(Value& tree, const Container& container) { return resolve_from(tree, container, 0); }

}  // namespace overlay

namespace {

std::unexpected<UnknownFieldManifestError> refuse(std::string detail) {
    return std::unexpected(UnknownFieldManifestError{std::move(detail)});
}

bool same_drift_group(const SemanticIdentity& a, const SemanticIdentity& b) {
    return a.kind == b.kind && a.fields == b.fields;
}

}  // namespace

// Builds a new manifest in which one drift row of one participant is gone. Entries elsewhere are
// copied unchanged, and entries at or below the retired row are left out.
std::expected<UnknownFieldManifest, UnknownFieldManifestError> UnknownFieldManifest::after_participant_drift_retirement(
    const UnknownFieldManifest& manifest, std::string_view participant_key, const SemanticIdentity& retired) {
    UnknownFieldManifest out;
    for (const auto& [locator, value] : manifest.entries_) {
        UnknownFieldLocator copy = locator;
        const Container& c = locator.container;
        // The size test comes first because c[0] to c[3] are read here. Longer paths match too, so
        // fields nested deeper inside a drift row follow that row.
        const auto* field0 = c.size() >= 4 ? std::get_if<segment::Field>(&c[0]) : nullptr;
        const auto* key1 = c.size() >= 4 ? std::get_if<segment::Key>(&c[1]) : nullptr;
        const auto* field2 = c.size() >= 4 ? std::get_if<segment::Field>(&c[2]) : nullptr;
        const auto* row3 = c.size() >= 4 ? std::get_if<segment::Identity>(&c[3]) : nullptr;
        if (field0 && field0->name == "participants" && key1 && key1->key == participant_key && field2 &&
            field2->name == "drift" && row3 && row3->identity.kind == "participant_drift" &&
            same_drift_group(row3->identity, retired)) {
            const std::uint64_t occurrence = row3->identity.occurrence;
            if (occurrence == retired.occurrence) {
                continue;
            }
            // Later rows of the same group move up by one, and their locators must follow or they
            // would name the wrong row. With occurrence 1 retired, 0 stays 0, 1 is dropped and 2
            // becomes 1.
            if (occurrence > retired.occurrence) {
                std::get<segment::Identity>(copy.container[3]).identity.occurrence = occurrence - 1;
            }
        }
        if (auto inserted = out.insert(std::move(copy), value); !inserted) {
            return refuse(std::move(inserted).error());
        }
    }
    return out;
}

// Adds entries of `derived` to `manifest` in place. An entry held already must have an equal
// value, ignoring key order, and a new one is admitted in a single place only: directly in the
// lock_member mapping of a member_audit row.
std::expected<void, UnknownFieldManifestError> UnknownFieldManifest::authorize_derived_accepted_lock_members(
    UnknownFieldManifest& manifest, const UnknownFieldManifest& derived) {
    for (const auto& [locator, value] : derived.entries_) {
        if (const Value* held = manifest.find(locator)) {
            if (!yaml::equal_ignoring_key_order(*held, value)) {
                return refuse("unknown field '" + locator.field + "' changed while deriving accepted lock audit");
            }
            continue;
        }
        const Container& c = locator.container;
        // The size must be exactly 4, so a field nested deeper within lock_member is refused. The
        // member key in c[2] may have any value.
        const bool lock_member = c.size() == 4 && c[0] == ContainerSegment{segment::Field{"accepted_workspace"}} &&
                                 c[1] == ContainerSegment{segment::Field{"member_audit"}} &&
                                 std::holds_alternative<segment::Key>(c[2]) &&
                                 c[3] == ContainerSegment{segment::Field{"lock_member"}};
        if (!lock_member) {
            return refuse("derived v1 record introduced unauthorized unknown field '" + locator.field + "'");
        }
        manifest.entries_.emplace(locator, value);
    }
    return {};
}

std::expected<UnknownFieldManifest, UnknownFieldManifestError> UnknownFieldManifest::apply_surviving(
    const UnknownFieldManifest& manifest, Value& replacement) {
    // Taken before anything is added, so it shows which unknown fields the replacement brought
    // along itself.
    auto present = extract_v1(replacement);
    if (!present) {
        return std::unexpected(std::move(present).error());
    }
    UnknownFieldManifest surviving;
    for (const auto& [locator, value] : manifest.entries_) {
        auto container = overlay::resolve_container(replacement, locator.container);
        if (!container) {
            return refuse(std::move(container).error());
        }
        if (*container != nullptr) {
            surviving.entries_.emplace(locator, value);
        }
    }
    // Whatever the replacement already carries must be a surviving entry with an equal value. This
    // runs before the first change to the tree, so a refusal here leaves the replacement as it
    // was.
    for (const auto& [locator, value] : present->entries_) {
        const Value* kept = surviving.find(locator);
        if (kept == nullptr || !yaml::equal_ignoring_key_order(*kept, value)) {
            return refuse("replacement contains unauthorized unknown field '" + locator.field + "'");
        }
    }
    for (const auto& [locator, value] : surviving.entries_) {
        // Resolved afresh for each entry instead of keeping pointers from the first pass, since
        // adding a field to an outer mapping may move the values nested in it.
        auto container = overlay::resolve_container(replacement, locator.container);
        if (!container) {
            return refuse(std::move(container).error());
        }
        if (*container == nullptr) {
            return refuse("surviving unknown-field container disappeared");
        }
        Value& mapping = **container;
        const Value* existing = nullptr;
        for (const auto& [key, item] : mapping.entries) {
            if (is_key(key, locator.field)) {
                existing = &item;
                break;
            }
        }
        if (existing != nullptr) {
            if (!yaml::equal_ignoring_key_order(*existing, value)) {
                return refuse("unknown field '" + locator.field + "' collides with a different replacement value");
            }
            continue;
        }
        mapping.add(locator.field, value);
    }
    auto after = extract_v1(replacement);
    if (!after) {
        return std::unexpected(std::move(after).error());
    }
    // Extracting once more proves that the finished tree yields exactly the surviving set, with
    // nothing lost, added or altered on the way.
    if (!(*after == surviving)) {
        return refuse("unknown-field manifest changed while applying surviving fields");
    }
    return std::move(after).value();
}

}  // namespace qvt::merge_record::unknown_fields
