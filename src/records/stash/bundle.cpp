/*
 * Turns a stash bundle into YAML and back, and holds the rules a bundle must meet in either
 * direction. Reading parses the text to a node tree, fills the structs through tables of fields
 * and validates the result; writing validates first, then builds the tree and emits it. The word
 * tables are shared by both directions, and the key names in the readers must agree with those in
 * bundle_node. A new field therefore needs a line in the reader, one in the writer and, if it has
 * rules, one in validate.
 */
#include "records/stash/bundle.hpp"

#include <array>
#include <set>

#include "records/member_path.hpp"
#include "records/validation.hpp"
#include "yaml/document.hpp"
#include "yaml/fields.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"

namespace qvt::records::stash {
namespace {

using model::ErrorCode;
using model::fail;
using model::Result;
using yaml::Field;
using yaml::Node;
using yaml::ReadStatus;
using yaml::UnknownKeys;
namespace f = yaml;

// The writer uses the enum's numeric value as an index into these tables, so each must list its
// words in the order of its enum. Reordering one side alone would store a different state under
// the old word.
constexpr std::array<std::string_view, 3> participation_words = {"stashed", "empty", "skipped"};
// "empty" is also a participation word; the two do not clash because each field is read against
// its own table.
constexpr std::array<std::string_view, 5> lifecycle_words = {"unattempted", "saving", "saved", "empty", "failed"};
constexpr std::array<std::string_view, 6> restore_words = {"pending", "applied", "popped", "dropped", "noop", "missing"};

// "@root" is the one value accepted that is not a mem_ id, so it is let through before the id
// check.
Result<void> root_or_member(std::string_view field, std::string_view value) {
    if (value == "@root") {
        return {};
    }
    return parse_id(field, "mem_", value);
}

// ---- reading ----

ReadStatus read_dirty(const Node& node, const std::string& path, StashDirtySummary& out) {
    // Each entry ties a key to the member of `out` that receives its value, so read_struct fills
    // the struct directly. The other readers work the same way.
    const Field fields[] = {f::bool_field("staged", out.staged), f::bool_field("unstaged", out.unstaged),
                            f::bool_field("untracked", out.untracked), f::bool_field("ignored", out.ignored)};
    return yaml::read_struct(node, path, "StashDirtySummary", fields, UnknownKeys::Refuse);
}

ReadStatus read_error(const Node& node, const std::string& path, StashErrorDetail& out) {
    const Field fields[] = {f::text_field("code", out.code), f::text_field("message", out.message)};
    return yaml::read_struct(node, path, "StashErrorDetail", fields, UnknownKeys::Refuse);
}

ReadStatus read_warning(const Node& node, const std::string& path, StashWarning& out) {
    const Field fields[] = {f::text_field("code", out.code), f::text_field("message", out.message),
                            f::optional_text_field("member_id", out.member_id)};
    return yaml::read_struct(node, path, "StashWarning", fields, UnknownKeys::Refuse);
}

ReadStatus read_drift(const Node& node, const std::string& path, StashDrift& out) {
    const Field fields[] = {f::text_field("code", out.code), f::text_field("message", out.message),
                            f::text_field("member_id", out.member_id)};
    return yaml::read_struct(node, path, "StashDrift", fields, UnknownKeys::Refuse);
}

ReadStatus read_member(const Node& node, const std::string& path, StashBundleMember& out) {
    // The nested summary and error are handed to their own readers. Words and types are settled
    // here, while rules on the content, such as the form of ids, wait for StashBundle::validate.
    const Field fields[] = {
        f::text_field("member_id", out.member_id),
        f::text_field("path", out.path),
        f::variant_field("participation", out.participation, participation_words, false),
        f::variant_field("push_lifecycle", out.push_lifecycle, lifecycle_words, false),
        f::variant_field("restore_state", out.restore_state, restore_words, false),
        f::optional_text_field("branch_before", out.branch_before),
        f::optional_text_field("head_before", out.head_before),
        f::text_field("full_stash_message", out.full_stash_message),
        f::record_field("dirty_summary", out.dirty_summary, read_dirty),
        f::optional_text_field("native_stash_object_id", out.native_stash_object_id),
        f::optional_text_field("native_stash_display_ref", out.native_stash_display_ref),
        f::optional_record_field("error", out.error, read_error),
    };
    return yaml::read_struct(node, path, "StashBundleMember", fields, UnknownKeys::Refuse);
}

ReadStatus read_bundle_node(const Node& node, StashBundle& out) {
    // warnings and drift pass an extra false that members does not. bundle_node leaves those two
    // keys out when their lists are empty, so a written bundle may lack them.
    const Field fields[] = {
        f::text_field("schema", out.schema),
        f::text_field("workspace_id", out.workspace_id),
        f::text_field("stash_id", out.stash_id),
        f::text_field("created_at", out.created_at),
        f::text_field("message_suffix", out.message_suffix),
        f::bool_field("include_untracked", out.include_untracked),
        f::bool_field("include_ignored", out.include_ignored),
        f::text_list_field("selected_members", out.selected_members),
        f::record_list_field("members", out.members, read_member),
        f::record_list_field("warnings", out.warnings, read_warning, false),
        f::record_list_field("drift", out.drift, read_drift, false),
    };
    return yaml::read_struct(node, "", "StashBundle", fields, UnknownKeys::Refuse);
}

// ---- writing ----

Node optional_or_null(const std::optional<std::string>& value) {
    return value ? Node::string(*value) : Node::null();
}

Node word(std::string_view text) { return Node::string(std::string(text)); }

// Builds the tree in a fixed order of keys, so equal bundles give equal trees. It checks nothing
// itself and relies on to_yaml having validated the bundle.
Node bundle_node(const StashBundle& bundle) {
    Node root = Node::mapping();
    root.add("schema", Node::string(bundle.schema));
    root.add("workspace_id", Node::string(bundle.workspace_id));
    root.add("stash_id", Node::string(bundle.stash_id));
    root.add("created_at", Node::string(bundle.created_at));
    root.add("message_suffix", Node::string(bundle.message_suffix));
    root.add("include_untracked", Node::boolean(bundle.include_untracked));
    root.add("include_ignored", Node::boolean(bundle.include_ignored));
    root.add("selected_members", f::text_list_node(bundle.selected_members));
    Node members = Node::sequence();
    for (const StashBundleMember& member : bundle.members) {
        Node m = Node::mapping();
        m.add("member_id", Node::string(member.member_id));
        m.add("path", Node::string(member.path));
        // The enum value is the index: a participation with value 1 is written as "empty".
        m.add("participation", word(participation_words[static_cast<std::size_t>(member.participation)]));
        m.add("push_lifecycle", word(lifecycle_words[static_cast<std::size_t>(member.push_lifecycle)]));
        m.add("restore_state", word(restore_words[static_cast<std::size_t>(member.restore_state)]));
        m.add("branch_before", optional_or_null(member.branch_before));
        m.add("head_before", optional_or_null(member.head_before));
        m.add("full_stash_message", Node::string(member.full_stash_message));
        Node dirty = Node::mapping();
        dirty.add("staged", Node::boolean(member.dirty_summary.staged));
        dirty.add("unstaged", Node::boolean(member.dirty_summary.unstaged));
        dirty.add("untracked", Node::boolean(member.dirty_summary.untracked));
        dirty.add("ignored", Node::boolean(member.dirty_summary.ignored));
        m.add("dirty_summary", std::move(dirty));
        // An absent value leaves no key behind, unlike branch_before and head_before above.
        if (member.native_stash_object_id) {
            m.add("native_stash_object_id", Node::string(*member.native_stash_object_id));
        }
        if (member.native_stash_display_ref) {
            m.add("native_stash_display_ref", Node::string(*member.native_stash_display_ref));
        }
        if (member.error) {
            Node e = Node::mapping();
            e.add("code", Node::string(member.error->code));
            // The message goes through escaped_invalid_utf8 before it is stored, so text with
            // invalid bytes reads back in its escaped form and not as the original bytes. Warnings
            // and drift treat their messages the same way; codes are stored as they are.
            e.add("message", Node::string(base::escaped_invalid_utf8(member.error->message)));
            m.add("error", std::move(e));
        }
        members.push(std::move(m));
    }
    root.add("members", std::move(members));
    // An empty list writes no key at all, and so does an empty drift list below.
    if (!bundle.warnings.empty()) {
        Node warnings = Node::sequence();
        for (const StashWarning& warning : bundle.warnings) {
            Node w = Node::mapping();
            w.add("code", Node::string(warning.code));
            w.add("message", Node::string(base::escaped_invalid_utf8(warning.message)));
            if (warning.member_id) {
                w.add("member_id", Node::string(*warning.member_id));
            }
            warnings.push(std::move(w));
        }
        root.add("warnings", std::move(warnings));
    }
    if (!bundle.drift.empty()) {
        Node drift = Node::sequence();
        for (const StashDrift& entry : bundle.drift) {
            Node d = Node::mapping();
            d.add("code", Node::string(entry.code));
            d.add("message", Node::string(base::escaped_invalid_utf8(entry.message)));
            d.add("member_id", Node::string(entry.member_id));
            drift.push(std::move(d));
        }
        root.add("drift", std::move(drift));
    }
    return root;
}

}  // namespace

// Forwards to the shared record checks, so ids in bundles follow the same rules as those in
// manifests and locks.
Result<void> parse_id(std::string_view field, std::string_view prefix, std::string_view value) {
    return records::validation::parse_id(field, prefix, value);
}

Result<void> require_non_empty(std::string_view field, std::string_view value) {
    return records::validation::require_non_empty(field, value);
}

Result<void> validate_object_id(std::string_view field, std::string_view value) {
    // Git object ids are 40 hex digits with SHA-1 and 64 with SHA-256. An abbreviated id such as
    // abc1234 is refused for its length before its digits matter.
    if ((value.size() != 40 && value.size() != 64) || !base::is_hex(value)) {
        return fail(ErrorCode::InvalidRequest, std::string(field) + " must be a 40 or 64 character Git object id");
    }
    return {};
}

Result<void> validate_optional_text(const std::optional<std::string>& value) {
    if (!value) {
        return {};
    }
    // The field name in the error is fixed, so this check suits native_stash_display_ref only. An
    // absent value passes, but a present one must not be empty.
    return require_non_empty("native_stash_display_ref", *value);
}

Result<void> StashErrorDetail::validate() const {
    QVT_TRY(require_non_empty("error.code", code));
    return require_non_empty("error.message", message);
}

Result<void> StashWarning::validate() const {
    QVT_TRY(require_non_empty("warning.code", code));
    QVT_TRY(require_non_empty("warning.message", message));
    // The member id is optional here and may be "@root"; only another value has to be a mem_ id. A
    // drift entry, by contrast, must have one.
    if (member_id && *member_id != "@root") {
        QVT_TRY(parse_id("warning.member_id", "mem_", *member_id));
    }
    return {};
}

Result<void> StashDrift::validate() const {
    QVT_TRY(require_non_empty("drift.code", code));
    QVT_TRY(require_non_empty("drift.message", message));
    return root_or_member("drift.member_id", member_id);
}

// Selected members and member records must name the same set, each name once. The loop over
// records refuses duplicates and names that were not selected, and a later loop finds selected
// names without a record. The order of the two lists may differ.
Result<void> StashBundle::validate() const {
    QVT_TRY(records::validation::require_schema(schema, stash_bundle_schema_v0));
    QVT_TRY(parse_id("workspace_id", "ws_", workspace_id));
    QVT_TRY(parse_id("stash_id", "stash_", stash_id));
    QVT_TRY(require_non_empty("created_at", created_at));
    QVT_TRY(require_non_empty("message_suffix", message_suffix));
    // Has to be complete before the records are read, because each record is looked up in it.
    std::set<std::string> selected;
    for (const std::string& entry : selected_members) {
        QVT_TRY(root_or_member("selected_members", entry));
        if (!selected.insert(entry).second) {
            return fail(ErrorCode::InvalidRequest, "duplicate selected stash member '" + entry + "'");
        }
    }
    std::set<std::string> recorded;
    for (const StashBundleMember& member : members) {
        // The root is handled apart because its path is ".", which MemberPath::parse refuses as a
        // leading "." component.
        if (member.member_id == "@root") {
            if (member.path != ".") {
                return fail(ErrorCode::InvalidRequest, "root stash member path must be '.'");
            }
        } else {
            QVT_TRY(parse_id("member_id", "mem_", member.member_id));
            QVT_TRY(records::MemberPath::parse(member.path));
        }
        // The word table includes "skipped", so a document holding it can be parsed and is stopped
        // here. A bundle in memory with such a member cannot be written either.
        if (member.participation == StashParticipation::Skipped) {
            return fail(ErrorCode::InvalidRequest, "persisted stash members must not be skipped");
        }
        if (member.branch_before) {
            QVT_TRY(require_non_empty("branch_before", *member.branch_before));
        }
        if (member.head_before) {
            QVT_TRY(validate_object_id("head_before", *member.head_before));
        }
        // Required for every record, whatever its participation or lifecycle, while the object id
        // and display ref may be absent.
        QVT_TRY(require_non_empty("full_stash_message", member.full_stash_message));
        if (member.native_stash_object_id) {
            QVT_TRY(validate_object_id("native_stash_object_id", *member.native_stash_object_id));
        }
        QVT_TRY(validate_optional_text(member.native_stash_display_ref));
        if (member.error) {
            QVT_TRY(member.error->validate());
        }
        // The duplicate test comes before the lookup in selected, so a repeated record is reported
        // as a duplicate.
        if (!recorded.insert(member.member_id).second) {
            return fail(ErrorCode::InvalidRequest, "duplicate stash member record '" + member.member_id + "'");
        }
        if (!selected.contains(member.member_id)) {
            return fail(ErrorCode::InvalidRequest,
                        "stash member '" + member.member_id + "' was not part of selected_members");
        }
    }
    // Catches the opposite gap: with @root and one member selected but only the member recorded,
    // the loop above passes and this one fails on @root.
    for (const std::string& entry : selected_members) {
        if (!recorded.contains(entry)) {
            return fail(ErrorCode::InvalidRequest, "selected stash member '" + entry + "' has no member record");
        }
    }
    for (const StashWarning& warning : warnings) {
        QVT_TRY(warning.validate());
    }
    for (const StashDrift& entry : drift) {
        QVT_TRY(entry.validate());
    }
    return {};
}

Result<std::string> StashBundle::to_yaml() const {
    // Nothing is built or emitted until the bundle has passed the same rules that from_yaml
    // applies, so a failure to emit afterwards counts as InternalError and not as bad input.
    QVT_TRY(validate());
    auto text = yaml::emit_document(bundle_node(*this));
    if (!text) {
        return fail(ErrorCode::InternalError, "failed to serialize stash bundle YAML: " + text.error());
    }
    return std::move(*text);
}

Result<StashBundle> StashBundle::from_yaml(std::string_view text) {
    // Text that is not YAML and YAML of the wrong shape both give ManifestInvalid with the same
    // opening words. A document that reads well but breaks a rule returns the error from validate
    // unchanged.
    auto node = yaml::parse_document(text);
    if (!node) {
        return fail(ErrorCode::ManifestInvalid, "failed to parse stash bundle YAML: " + node.error());
    }
    StashBundle bundle;
    // The bundle may be partly filled when reading fails; it is local and dropped on that path, so
    // callers receive either a validated bundle or an error.
    if (auto status = read_bundle_node(*node, bundle); !status) {
        return fail(ErrorCode::ManifestInvalid, "failed to parse stash bundle YAML: " + status.error().message);
    }
    QVT_TRY(bundle.validate());
    return bundle;
}

}  // namespace qvt::records::stash
