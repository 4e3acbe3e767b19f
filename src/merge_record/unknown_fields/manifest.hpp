#pragma once

// The keys of a merge record that this version does not know, kept with their values so that a
// rewrite puts each back at the same semantic place. A kept key is addressed by the path of the
// mapping that held it: named members, data keys (participants, member ids) and list rows
// recognised by their own fields, never by position, so a key follows its row when rows move
// and disappears with it. Identities live in memory only and are never written.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/error.hpp"  // QVT_TRY
#include "yaml/value.hpp"

namespace qvt::merge_record::unknown_fields {

// null, boolean, number (by its text), string; a number never equals a string of the same text.
struct IdentityNumber {
    std::string text;
    auto operator<=>(const IdentityNumber&) const = default;
};
struct IdentityString {
    std::string text;
    auto operator<=>(const IdentityString&) const = default;
};
using IdentityValue = std::variant<std::monostate, bool, IdentityNumber, IdentityString>;

struct SemanticIdentity {
    std::string kind;
    std::vector<std::pair<std::string, IdentityValue>> fields;  // in the kind's order
    std::uint64_t occurrence = 0;  // numbers equal participant drift rows; 0 otherwise
    auto operator<=>(const SemanticIdentity&) const = default;
};

namespace segment {
struct Field {
    std::string name;
    auto operator<=>(const Field&) const = default;
};
struct Key {
    std::string key;
    auto operator<=>(const Key&) const = default;
};
struct Identity {
    SemanticIdentity identity;
    auto operator<=>(const Identity&) const = default;
};
}  // namespace segment

using ContainerSegment = std::variant<segment::Field, segment::Key, segment::Identity>;
using Container = std::vector<ContainerSegment>;

struct UnknownFieldLocator {
    Container container;  // empty: the record's root mapping
    std::string field;
    auto operator<=>(const UnknownFieldLocator&) const = default;
};

struct UnknownFieldManifestError {
    std::string detail;
    friend bool operator==(const UnknownFieldManifestError&, const UnknownFieldManifestError&) = default;
};

// Internal steps fail with the bare message; the public operations wrap it.
template <typename T>
using Checked = std::expected<T, std::string>;

class UnknownFieldManifest {
public:
    using Entries = std::map<UnknownFieldLocator, yaml::Value>;

    [[nodiscard]] const Entries& entries() const { return entries_; }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] const yaml::Value* find(const UnknownFieldLocator& locator) const;

    // Fails with "unknown-field locator is not unique" when the locator is already held.
    [[nodiscard]] Checked<void> insert(UnknownFieldLocator locator, yaml::Value value);

    // A new manifest without the fields of the retired drift row of one participant; the later
    // rows of its identity group move down one occurrence.
    [[nodiscard]] static std::expected<UnknownFieldManifest, UnknownFieldManifestError>
    after_participant_drift_retirement(const UnknownFieldManifest& manifest, std::string_view participant_key,
                                       const SemanticIdentity& retired);
    // Admits the unknown keys a derived accepted-workspace audit carries in its lock member rows;
    // any other new or changed key is refused. Entries added before a failure stay.
    [[nodiscard]] static std::expected<void, UnknownFieldManifestError> authorize_derived_accepted_lock_members(
        UnknownFieldManifest& manifest, const UnknownFieldManifest& derived);
    // Puts every kept field whose container still exists back into `replacement` and returns the
    // rewritten record's manifest. On failure `replacement` may hold part of the insertions.
    [[nodiscard]] static std::expected<UnknownFieldManifest, UnknownFieldManifestError> apply_surviving(
        const UnknownFieldManifest& manifest, yaml::Value& replacement);

    // The same locators with equal values (mapping key order does not count).
    friend bool operator==(const UnknownFieldManifest& a, const UnknownFieldManifest& b);

private:
    Entries entries_;
};

}  // namespace qvt::merge_record::unknown_fields
