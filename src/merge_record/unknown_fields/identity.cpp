/*
 * Reads scalars out of a yaml tree and condenses them into semantic identities: a kind, an ordered
 * list of named values and an occurrence number. The `support` readers find and check single
 * fields, the functions in `identity` string them together in a fixed order for each kind, and
 * `overlay` picks the function that matches a kind text. The first failure ends a computation and
 * travels up through QVT_TRY as a bare message. Nothing is kept between calls, and the pointers
 * handed out point into the caller's tree, which must outlive them.
 */
#include "merge_record/unknown_fields/identity.hpp"

#include <algorithm>

#include "yaml/value_writer.hpp"

namespace qvt::merge_record::unknown_fields {

using yaml::Value;
using yaml::ValueKind;

namespace {

// Serves both message labels and stored field names: "commit spec" and "author" give "commit
// spec.author".
std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out += '.';
    out += b;
    return out;
}

std::string missing(std::string_view label, std::string_view name) { return joined(label, name) + " is missing"; }

// Absent and null count as the same, also when the null sits under a tag. The pointer test must
// come first, since untagged needs a value to look at.
bool is_null(const Value* value) { return value == nullptr || untagged(*value).kind == ValueKind::Null; }

}  // namespace

// A tag without items ends the walk and is returned itself, still of kind Tagged, so callers have
// to check the kind of what they get. Without the emptiness test, front() would be called on an
// empty list.
const Value& untagged(const Value& value) {
    const Value* at = &value;
    while (at->kind == ValueKind::Tagged && !at->items.empty()) {
        at = &at->items.front();
    }
    return *at;
}

// The result refers into the tree, so a write through it changes the wrapped value and leaves the
// tags around it in place.
Value& untagged(Value& value) {
    Value* at = &value;
    while (at->kind == ValueKind::Tagged && !at->items.empty()) {
        at = &at->items.front();
    }
    return *at;
}

bool is_key(const Value& key, std::string_view name) {
    const Value& plain = untagged(key);
    return plain.kind == ValueKind::String && plain.string == name;
}

namespace support {

// The first matching entry in tree order wins. A key that is present with a null value still gives
// a pointer, and the value comes back with its tags on.
const Value* field(const Value& mapping, std::string_view name) {
    const Value& plain = untagged(mapping);
    if (plain.kind != ValueKind::Mapping) {
        return nullptr;
    }
    // The entry is bound by reference so that the returned address lies in the tree; with a copy
    // it would dangle after the loop.
    for (const auto& [key, value] : plain.entries) {
        if (is_key(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

// Tests presence alone: a null value passes here and is left to the caller to judge.
Checked<const Value*> required_field(const Value& mapping, std::string_view name, std::string_view label) {
    const Value* value = field(mapping, name);
    if (value == nullptr) {
        return std::unexpected(missing(label, name));
    }
    return value;
}

Checked<std::string> string_field(const Value& mapping, std::string_view name, std::string_view label) {
    const Value* value = QVT_TRY(required_field(mapping, name, label));
    const Value& plain = untagged(*value);
    if (plain.kind != ValueKind::String) {
        return std::unexpected(joined(label, name) + " is not a string");
    }
    return plain.string;
}

// Hands back the mapping inside the tags, so callers carry on with the plain value rather than the
// one they passed in.
Checked<const Value*> mapping(const Value& value, std::string_view label) {
    const Value& plain = untagged(value);
    if (plain.kind != ValueKind::Mapping) {
        return std::unexpected(std::string(label) + " is not a mapping");
    }
    return &plain;
}

// Numbers are kept as their decimal text, so 7 read as Unsigned and 7 read as Signed give the same
// identity, while the string "7" stays different through its own type. The value is not untagged
// first, which is why Tagged lands among the refused kinds.
Checked<IdentityValue> scalar_identity(const Value& value, std::string_view name) {
    switch (value.kind) {
        case ValueKind::Null:
            return IdentityValue{};
        case ValueKind::Boolean:
            return IdentityValue{value.boolean};
        case ValueKind::Unsigned:
            return IdentityValue{IdentityNumber{std::to_string(value.unsigned_value)}};
        case ValueKind::Signed:
            return IdentityValue{IdentityNumber{std::to_string(value.signed_value)}};
        case ValueKind::Float:
            return IdentityValue{IdentityNumber{yaml::float_text(value.float_value)}};
        case ValueKind::String:
            return IdentityValue{IdentityString{value.string}};
        case ValueKind::Sequence:
        case ValueKind::Mapping:
        case ValueKind::Tagged:
            break;
    }
    return std::unexpected(std::string(name) + " is not a scalar identity field");
}

// A missing key and an explicit null give the same identity, so a row stays recognisable when an
// optional null is written out or dropped.
Checked<IdentityValue> optional_identity(const Value& mapping, std::string_view name, std::string_view label) {
    const Value* value = field(mapping, name);
    if (value == nullptr) {
        return IdentityValue{};
    }
    return scalar_identity(*value, joined(label, name));
}

// The order of `fields` takes part in comparison, so each kind has to append its fields in the
// same order every time.
SemanticIdentity identity(std::string_view kind, std::vector<std::pair<std::string, IdentityValue>> fields,
                          std::uint64_t occurrence) {
    return SemanticIdentity{std::string(kind), std::move(fields), occurrence};
}

}  // namespace support

namespace identity {

namespace {

// A required key read under `label`, judged as a scalar named `scalar_name`.
Checked<IdentityValue> required_scalar(const Value& mapping, std::string_view name, std::string_view label,
                                       std::string_view scalar_name) {
    // The two failures are worded from different names: for an operation drift, an absent kind
    // reads "operation drift.kind is missing", a list in its place "operation drift kind is not a
    // scalar identity field".
    const Value* value = QVT_TRY(support::required_field(mapping, name, label));
    return support::scalar_identity(*value, scalar_name);
}

// Appends a null entry even when the key is absent, so the later fields keep their positions.
// `stored_as` changes the stored name alone; messages still use the key's own name.
Checked<void> append_optional(Fields& fields, const Value& mapping, std::string_view name, std::string_view label,
                              std::string stored_as = {}) {
    IdentityValue value = QVT_TRY(support::optional_identity(mapping, name, label));
    fields.emplace_back(stored_as.empty() ? std::string(name) : std::move(stored_as), std::move(value));
    return {};
}

void append_all(Fields& fields, Fields more) {
    for (auto& pair : more) {
        fields.push_back(std::move(pair));
    }
}

// Without a handoff one null field is added, otherwise a prefix and an index field. As the names
// differ, a row without a handoff cannot equal one that has it, even if prefix and index are both
// null.
Checked<void> append_handoff(Fields& fields, const Value& preservation) {
    const Value* handoff = support::field(preservation, "root_publication_handoff");
    if (is_null(handoff)) {
        fields.emplace_back("root_publication_handoff", IdentityValue{});
        return {};
    }
    const Value* mapping = QVT_TRY(support::mapping(*handoff, "pending preservation.root_publication_handoff"));
    fields.emplace_back("root_publication_handoff.prefix",
                        QVT_TRY(required_scalar(*mapping, "prefix", "root publication handoff",
                                                "root publication handoff.prefix")));
    fields.emplace_back("root_publication_handoff.index",
                        QVT_TRY(required_scalar(*mapping, "index", "root publication handoff",
                                                "root publication handoff.index")));
    return {};
}

}  // namespace

// Stops at the first name that fails, so the order of `names` decides which message is seen as
// well as the order of the stored fields.
Checked<Fields> required_scalars(const Value& mapping, std::initializer_list<std::string_view> names,
                                 std::string_view label) {
    Fields fields;
    for (std::string_view name : names) {
        fields.emplace_back(std::string(name), QVT_TRY(required_scalar(mapping, name, label, name)));
    }
    return fields;
}

// The path alone identifies the row; a change to its other keys leaves the identity as it was.
Checked<SemanticIdentity> candidate_hash(const Value& row) {
    return support::identity("candidate_hash", QVT_TRY(required_scalars(row, {"path"}, "candidate hash")));
}

// Here the digest counts too: the same path with another sha256 is another row.
Checked<SemanticIdentity> conflict(const Value& row) {
    return support::identity("conflict_evidence",
                             QVT_TRY(required_scalars(row, {"path", "sha256"}, "conflict evidence")));
}

Checked<SemanticIdentity> operation_drift(const Value& row) {
    Fields fields;
    fields.emplace_back("kind", QVT_TRY(required_scalar(row, "kind", "operation drift", "operation drift kind")));
    return support::identity("operation_drift", std::move(fields));
}

// Two rows with equal values in all seven fields get equal identities, both with occurrence 0;
// numbering them is left to the caller, with occurrence_among.
Checked<SemanticIdentity> participant_drift(const Value& row) {
    constexpr std::string_view label = "participant drift";
    Fields fields = QVT_TRY(required_scalars(row, {"kind"}, label));
    for (std::string_view name :
         {"expected_branch", "live_branch", "expected_head", "live_head", "expected_merge_head", "live_merge_head"}) {
        QVT_TRY(append_optional(fields, row, name, label));
    }
    return support::identity("participant_drift", std::move(fields));
}

Checked<SemanticIdentity> participant_error(const Value& error) {
    Fields fields;
    fields.emplace_back("code", QVT_TRY(required_scalar(error, "code", "participant error", "error code")));
    QVT_TRY(append_optional(fields, error, "detail", "participant error"));
    return support::identity("participant_error", std::move(fields));
}

// Both fields are optional, so absence is no failure: a participant with neither gives two nulls.
// The path is stored as "member_path".
Checked<SemanticIdentity> participant_error_scope(const Value& participant) {
    Fields fields;
    QVT_TRY(append_optional(fields, participant, "path", "participant", "member_path"));
    QVT_TRY(append_optional(fields, participant, "target_kind", "participant"));
    return support::identity("participant_error_scope", std::move(fields));
}

// The field count depends on the commit spec: five required fields, expected_result and one null
// make seven without it; with it, the null gives way to tree_oid and two times four signature
// fields, fifteen in all.
Checked<SemanticIdentity> pending_action(const Value& action) {
    constexpr std::string_view label = "pending action";
    Fields fields = QVT_TRY(
        required_scalars(action, {"kind", "target_branch", "before_commit", "source_commit", "commit_message"}, label));
    QVT_TRY(append_optional(fields, action, "expected_result", label));
    const Value* spec_value = support::field(action, "commit_spec");
    if (is_null(spec_value)) {
        fields.emplace_back("commit_spec", IdentityValue{});
        return support::identity("pending_action", std::move(fields));
    }
    const Value* spec = QVT_TRY(support::mapping(*spec_value, "pending action.commit_spec"));
    fields.emplace_back("commit_spec.tree_oid",
                        QVT_TRY(required_scalar(*spec, "tree_oid", "commit spec", "commit spec.tree_oid")));
    // Both people are required once a commit spec is present. Stored names look like
    // "commit_spec.author.name", while a missing key is reported as "author.name is missing".
    for (std::string_view person : {"author", "committer"}) {
        const Value* person_value = QVT_TRY(support::required_field(*spec, person, "commit spec"));
        const Value* signature = QVT_TRY(support::mapping(*person_value, joined("commit spec", person)));
        for (std::string_view key : {"name", "email", "time_seconds", "timezone_offset_minutes"}) {
            fields.emplace_back(joined(joined("commit_spec", person), key),
                                QVT_TRY(required_scalar(*signature, key, person, key)));
        }
    }
    return support::identity("pending_action", std::move(fields));
}

// `kind` is read as a string, not just as a scalar, because it also selects which fields follow.
Checked<SemanticIdentity> pending_rollback(const Value& rollback) {
    constexpr std::string_view label = "pending rollback";
    const std::string kind = QVT_TRY(support::string_field(rollback, "kind", label));
    Fields fields;
    fields.emplace_back("kind", IdentityString{kind});
    // Any other kind is accepted and identified by its kind alone.
    if (kind == "participant") {
        append_all(fields, QVT_TRY(required_scalars(rollback, {"member_id", "action", "terminal_state"}, label)));
    }
    return support::identity("pending_rollback", std::move(fields));
}

// The owner is read before the kind is judged, so a row with a bad owner and an unknown kind
// reports the owner.
Checked<SemanticIdentity> pending_preservation(const Value& preservation) {
    constexpr std::string_view label = "pending preservation";
    const std::string kind = QVT_TRY(support::string_field(preservation, "kind", label));
    Fields fields;
    fields.emplace_back("kind", IdentityString{kind});
    const Value* owner_value = QVT_TRY(support::required_field(preservation, "owner", label));
    const Value* owner = QVT_TRY(support::mapping(*owner_value, "pending preservation.owner"));
    const std::string owner_kind = QVT_TRY(support::string_field(*owner, "kind", "preservation owner"));
    fields.emplace_back("owner.kind", IdentityString{owner_kind});
    if (owner_kind == "participant") {
        fields.emplace_back("owner.member_id",
                            QVT_TRY(required_scalar(*owner, "member_id", "preservation owner", "owner.member_id")));
    } else {
        // Keeps the owner.member_id slot filled for owners that are not participants, so the
        // fields after it stay aligned.
        fields.emplace_back("owner.member_id", IdentityValue{});
    }
    // Each kind brings its own fields, and unlike in pending_rollback an unlisted kind is refused.
    // A backup_ref takes no handoff into its identity.
    if (kind == "stash") {
        append_all(fields, QVT_TRY(required_scalars(preservation, {"message", "head_commit", "preimage_sha256"}, label)));
        QVT_TRY(append_handoff(fields, preservation));
    } else if (kind == "reset_attached_ref") {
        append_all(fields,
                   QVT_TRY(required_scalars(preservation, {"branch", "expected_commit", "restore_commit"}, label)));
        QVT_TRY(append_handoff(fields, preservation));
    } else if (kind == "backup_ref") {
        append_all(fields, QVT_TRY(required_scalars(preservation, {"name", "target_commit"}, label)));
    } else {
        return std::unexpected(std::string("pending preservation kind is unknown"));
    }
    return support::identity("pending_preservation", std::move(fields));
}

Checked<SemanticIdentity> recovery_context(const Value& context) {
    Fields fields;
    fields.emplace_back("origin_state",
                        QVT_TRY(required_scalar(context, "origin_state", "recovery context", "recovery origin")));
    return support::identity("recovery_context", std::move(fields));
}

// Reads no row and cannot fail: the caller has to know the owner from where the row stands.
SemanticIdentity preservation_owner(std::string_view owner) {
    Fields fields;
    fields.emplace_back("owner", IdentityString{std::string(owner)});
    return support::identity("preservation_evidence", std::move(fields));
}

// Occurrence is left out of the comparison. With A, B, A already seen, another A gets 2 and
// another B gets 1. A row must be added to `seen` after this call, or it would count itself.
std::uint64_t occurrence_among(const std::vector<SemanticIdentity>& seen, const SemanticIdentity& row) {
    return static_cast<std::uint64_t>(std::ranges::count_if(
        seen, [&](const SemanticIdentity& earlier) { return earlier.kind == row.kind && earlier.fields == row.fields; }));
}

}  // namespace identity

namespace overlay {

// For the kinds in the table only the kind of `expected` is used, so the result may differ from it
// and carries occurrence 0; comparing the two is up to the caller.
Checked<SemanticIdentity> identity_for_mapping(const Value& mapping, const SemanticIdentity& expected) {
    using Compute = Checked<SemanticIdentity> (*)(const Value&);
    // Each text must equal the kind that its function stores in the identity, or a computed
    // identity would not lead back to the same function.
    static constexpr std::pair<std::string_view, Compute> row_kinds[] = {
        {"candidate_hash", &identity::candidate_hash},
        {"pending_action", &identity::pending_action},
        {"operation_drift", &identity::operation_drift},
        {"pending_rollback", &identity::pending_rollback},
        {"recovery_context", &identity::recovery_context},
        {"conflict_evidence", &identity::conflict},
        {"participant_drift", &identity::participant_drift},
        {"participant_error", &identity::participant_error},
        {"pending_preservation", &identity::pending_preservation},
        {"participant_error_scope", &identity::participant_error_scope},
    };
    for (const auto& [kind, compute] : row_kinds) {
        if (expected.kind == kind) {
            return compute(mapping);
        }
    }
    // Kept out of the table because the owner cannot be worked out from the row. One known key is
    // enough, even with a null value, and `expected` is then returned unchanged.
    if (expected.kind == "preservation_evidence") {
        // A preservation list holds one row per owner, so the owner alone addresses it; the row
        // only has to be one.
        for (std::string_view known : {"backup_ref", "backup_commit", "stash_id", "stash_object_id"}) {
            if (support::field(mapping, known) != nullptr) {
                return expected;
            }
        }
        return std::unexpected(std::string("preservation evidence row has no known fields"));
    }
    return std::unexpected("unknown semantic identity kind '" + expected.kind + "'");
}

}  // namespace overlay

}  // namespace qvt::merge_record::unknown_fields
