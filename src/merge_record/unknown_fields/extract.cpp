/*
 * Walks a parsed merge record and gathers the mapping entries whose keys the schema does not name,
 * each under a locator made of its container path and key. Walker descends from the root through
 * the known sections, and each step checks the shape of a mapping, compares its keys with a fixed
 * list and adds the rest to one shared manifest. List rows and some journal entries are located by
 * an identity computed from their content instead of by position. The first malformed section ends
 * the walk with a message and no manifest. extract_v0 and extract_v1 run the same walk with
 * different key lists, and v1 visits more sections.
 */
#include "merge_record/unknown_fields/extract.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "merge_record/unknown_fields/identity.hpp"

namespace qvt::merge_record::unknown_fields {

using yaml::Value;
using yaml::ValueKind;
using Known = std::span<const std::string_view>;

namespace support {

// Works on a copy, so one parent container can serve as the prefix for several children. With a
// container for "publication", child(container, "candidate") gives publication, candidate and
// leaves the parent as it was.
Container child(const Container& container, std::string_view name) {
    Container out = container;
    out.emplace_back(segment::Field{std::string(name)});
    return out;
}

// For keys that come from the data, such as participant names. The Key segment keeps them apart
// from schema names, so a participant called "error" is not confused with the field "error".
Container map_child(const Container& container, std::string_view key) {
    Container out = container;
    out.emplace_back(segment::Key{std::string(key)});
    return out;
}

// Adds a segment that names a row or entry by what it contains. Such a segment follows the field
// that holds the entry, and the unknown keys of the entry come after it.
Container identity_child(const Container& container, SemanticIdentity identity) {
    Container out = container;
    out.emplace_back(segment::Identity{std::move(identity)});
    return out;
}

// Looks at one mapping level only. Values under known keys are not searched here, so a caller has
// to step into them itself. An unknown value is handed over whole with all that is nested in it.
// With known keys "path" and "sha256", a row holding path, sha256 and note adds just note.
Checked<void> collect_unknown(const Value& mapping, Known known, const Container& container,
                              UnknownFieldManifest& manifest) {
    for (const auto& [key, value] : untagged(mapping).entries) {
        const Value& name = untagged(key);
        // Tested before the lookup, because a locator can only hold a string name. One key of
        // another kind fails the whole extraction.
        if (name.kind != ValueKind::String) {
            return std::unexpected(std::string("unknown field key is not a string"));
        }
        if (std::ranges::find(known, std::string_view(name.string)) != known.end()) {
            continue;
        }
        // The value is passed as it was parsed, not through untagged, while the name comes from
        // the unwrapped key. The insert can fail, and that error ends the walk too.
        QVT_TRY(manifest.insert(UnknownFieldLocator{container, name.string}, value));
    }
    return {};
}

// The set belongs to the caller and spans one list. insert reports false in second when an equal
// identity is already there, so the second of two equal rows is the one that fails.
Checked<void> require_unique(std::set<SemanticIdentity>& seen, const SemanticIdentity& identity,
                             std::string_view label) {
    if (!seen.insert(identity).second) {
        return std::unexpected(std::string(label) + " identity is duplicated");
    }
    return {};
}

}  // namespace support

namespace {

using support::child;
using support::collect_unknown;
using support::identity_child;
using support::map_child;

// The order matters: a v0 walk uses only the leading part of this array, which ends at
// "operation_drift". A v1-only key belongs after that point, as one placed earlier would count as
// known in v0 and push "operation_drift" out of the v0 range.
constexpr std::array root_keys{std::string_view("schema"),
                               std::string_view("record_schema_version"),
                               std::string_view("writer_version"),
                               std::string_view("workspace_id"),
                               std::string_view("merge_id"),
                               std::string_view("operation_id"),
                               std::string_view("state"),
                               std::string_view("source_ref"),
                               std::string_view("mode"),
                               std::string_view("created_at"),
                               std::string_view("baseline"),
                               std::string_view("selected_targets"),
                               std::string_view("participants"),
                               std::string_view("publication"),
                               std::string_view("operation_drift"),
                               std::string_view("accepted_workspace"),
                               std::string_view("recovery_context"),
                               std::string_view("pending_rollback"),
                               std::string_view("pending_preservation"),
                               std::string_view("preservation_publication_handoff")};
// Covers "schema" to "operation_drift". The five keys from "accepted_workspace" on are unknown to
// v0, so a v0 record that carries one has it collected at the root with its whole value.
constexpr std::size_t v0_root_key_count = 15;

// These lists must match what the record may hold at each level. A key left out is reported as
// unknown even when its value is walked elsewhere, and a key added here is no longer collected.
constexpr std::string_view baseline_keys[] = {"lock_sha256",        "manifest_sha256", "lock_yaml",
                                              "manifest_yaml",      "lock_commit_sha256",
                                              "manifest_commit_sha256", "root_head", "root_branch"};
constexpr std::string_view participant_keys[] = {
    "path",        "target_kind",         "target_branch",  "before_commit",     "source_commit",
    "commit_message", "state",            "resulting_commit", "expected_merge_head", "conflict_paths",
    "conflict_snapshot", "error",         "pending_action", "preservation",      "drift"};
// Shared by the conflict_snapshot rows of a participant and the candidate_hashes rows of the
// publication, so a change here affects both lists.
constexpr std::string_view path_digest_keys[] = {"path", "sha256"};
constexpr std::string_view error_keys[] = {"code", "message", "detail"};
constexpr std::string_view pending_action_keys[] = {"kind",           "target_branch",   "before_commit",
                                                    "source_commit",  "commit_message",  "expected_result",
                                                    "commit_spec"};
constexpr std::string_view commit_spec_keys[] = {"tree_oid", "author", "committer"};
constexpr std::string_view signature_keys[] = {"name", "email", "time_seconds", "timezone_offset_minutes"};
constexpr std::string_view drift_keys[] = {"kind",          "message",   "expected_branch",     "live_branch",
                                           "expected_head", "live_head", "expected_merge_head", "live_merge_head"};
constexpr std::string_view publication_keys[] = {
    "step",           "candidate_lock_sha256", "candidate_marker_path", "root_merge_commit",
    "composition_commit", "composition_tree",  "candidate_hashes",      "candidate",
    "evidence_rolled_back", "root_preservation", "preservation_prefix"};
constexpr std::string_view candidate_keys[] = {
    "marker_id",   "root_branch",          "actor_id",      "baseline_lock_yaml",
    "conf_integrity", "lock_yaml",         "marker_yaml",   "baseline_boundary_text",
    "boundary_text", "baseline_boundary_sha256", "marker_sha256", "boundary_sha256"};
constexpr std::string_view conf_integrity_keys[] = {"baseline", "yaml"};
constexpr std::string_view operation_drift_keys[] = {"kind", "message"};
// As with root_keys, the order carries meaning: v0 takes the leading entries only, so newer keys
// go at the end.
constexpr std::string_view preservation_keys[] = {"backup_ref", "backup_commit", "stash_id",
                                                  "stash_object_id", "noop_commit", "reset_commit"};
// Stops after "stash_object_id". In a v0 record, "noop_commit" and "reset_commit" are therefore
// collected as unknown.
constexpr std::size_t v0_preservation_key_count = 4;

constexpr std::string_view accepted_keys[] = {"operation_baseline_lock_sha256", "metadata_base", "lock",
                                              "member_audit", "root"};
constexpr std::string_view metadata_base_keys[] = {"source", "manifest_exact_yaml", "manifest_sha256",
                                                   "lock_exact_yaml", "lock_sha256"};
constexpr std::string_view accepted_lock_keys[] = {"exact_yaml", "sha256"};
constexpr std::string_view integration_keys[] = {"branch", "before_commit", "resulting_commit"};
constexpr std::string_view checkout_keys[] = {"branch", "commit"};
constexpr std::string_view lock_member_keys[] = {"path",   "source_id", "source_kind", "commit",      "branch",
                                                 "detached", "upstream", "dirty",      "materialized"};
constexpr std::string_view accepted_root_keys[] = {"base", "publication_branch", "baseline_artifact_hashes"};
constexpr std::string_view artifact_hash_keys[] = {"lock_worktree_sha256", "manifest_worktree_sha256",
                                                   "lock_commit_sha256", "manifest_commit_sha256"};
constexpr std::string_view recovery_keys[] = {"origin_state"};
constexpr std::string_view owner_participant_keys[] = {"kind", "member_id"};
// For kinds that carry no data. "kind" itself has to be listed, or the key that selects the list
// would be collected as unknown.
constexpr std::string_view kind_only[] = {"kind"};
constexpr std::string_view stash_object_id_keys[] = {"algorithm", "digest_hex"};
// The same pair as in candidate_handoff_keys but without "kind", because the handoff nested in a
// pending preservation is read as a plain mapping.
constexpr std::string_view handoff_part_keys[] = {"prefix", "index"};

// The known keys of one kind of a kind-dependent mapping.
struct KindKeys {
    std::string_view kind;
    // A view of one of the constant arrays in this file, which live as long as the program. The
    // table copies no keys.
    Known keys;
};

constexpr std::string_view metadata_source_root_keys[] = {"kind", "commit"};
constexpr KindKeys metadata_source_kinds[] = {{"selected_root_result", metadata_source_root_keys},
                                              {"operation_baseline", kind_only}};
constexpr std::string_view selected_keys[] = {"kind", "integration", "final_checkout", "lock_member"};
constexpr std::string_view unselected_present_keys[] = {"kind", "lock_member"};
// The same key can be known for one kind and unknown for another. "lock_member" is known under
// "selected" and "unselected_present", but under "absent" it is collected as unknown.
constexpr KindKeys acceptance_kinds[] = {
    {"absent", kind_only}, {"selected", selected_keys}, {"unselected_present", unselected_present_keys}};
constexpr std::string_view unborn_keys[] = {"kind", "symbolic_branch"};
constexpr std::string_view born_attached_keys[] = {"kind", "commit", "symbolic_branch"};
constexpr std::string_view born_detached_keys[] = {"kind", "commit"};
constexpr KindKeys root_base_kinds[] = {
    {"unborn_attached", unborn_keys}, {"born_attached", born_attached_keys}, {"born_detached", born_detached_keys}};
constexpr std::string_view metadata_rollback_keys[] = {"kind", "next_step"};
constexpr std::string_view participant_rollback_keys[] = {"kind", "member_id", "action", "terminal_state"};
// Both root-side rollbacks share one key list, so a key added to metadata_rollback_keys becomes
// known for the two kinds at once.
constexpr KindKeys rollback_kinds[] = {{"selected_root_metadata", metadata_rollback_keys},
                                       {"publication_evidence", metadata_rollback_keys},
                                       {"participant", participant_rollback_keys}};
constexpr std::string_view stash_keys[] = {"kind",        "owner",       "phase",           "stash_id",
                                           "stash_object_id", "message", "head_commit",     "preimage_sha256",
                                           "root_publication_handoff"};
constexpr std::string_view reset_keys[] = {"kind",   "owner",          "branch", "expected_commit",
                                           "restore_commit", "phase", "root_publication_handoff"};
constexpr std::string_view backup_keys[] = {"kind", "owner", "name", "target_commit"};
constexpr KindKeys preservation_kinds[] = {
    {"stash", stash_keys}, {"reset_attached_ref", reset_keys}, {"backup_ref", backup_keys}};
constexpr KindKeys owner_kinds[] = {{"publication_root", kind_only}, {"participant", owner_participant_keys}};
constexpr std::string_view candidate_handoff_keys[] = {"kind", "prefix", "index"};
constexpr KindKeys handoff_kinds[] = {
    {"candidate", candidate_handoff_keys}, {"evidence_pending", kind_only}, {"no_candidate", kind_only}};

// Lets an explicit null stand for a missing field. Only the fields guarded by this test get that
// leniency. A null where a list is expected without the guard, such as operation_drift, fails as
// not a sequence.
bool is_null(const Value& value) { return untagged(value).kind == ValueKind::Null; }

// Holds the state of one extraction. The steps add to manifest_ as they go, so after a failure it
// may be partly filled, and it is not cleared between walks. Use one Walker for one record:
// construct, walk, then take.
class Walker {
public:
    explicit Walker(bool v1) : v1_(v1) {}

    Checked<void> walk(const Value& root) {
        const Value* mapping = QVT_TRY(support::mapping(root, "merge record"));
        // Both branches are views of the same static array, so nothing is copied. For v0 the view
        // ends after the first 15 names.
        const Known root_known = v1_ ? Known(root_keys) : Known(root_keys).first(v0_root_key_count);
        // The empty container stands for the root of the record. Root keys are settled before the
        // sections, so an error in a root key is reported ahead of one deeper down.
        QVT_TRY(collect_unknown(*mapping, root_known, {}, manifest_));
        QVT_TRY(common(*mapping));
        if (v1_) {
            QVT_TRY(accepted(*mapping));
            QVT_TRY(journals(*mapping));
        }
        return {};
    }

    // Callable only on an rvalue, which makes the caller spell out that the walker is used up. The
    // manifest is moved out, not copied.
    UnknownFieldManifest take() && { return std::move(manifest_); }

private:
    // A mapping step: shape, then its unknown keys.
    Checked<const Value*> mapping_step(const Value& value, std::string_view label, Known known,
                                       const Container& container) {
        const Value* mapping = QVT_TRY(support::mapping(value, label));
        QVT_TRY(collect_unknown(*mapping, known, container, manifest_));
        // Handing back the unwrapped mapping lets the caller look up nested fields without
        // repeating the shape check.
        return mapping;
    }

    // The known keys of a kind-dependent mapping, its kind read under `label`.
    static Checked<Known> kind_keys(const Value& mapping, std::string_view label, std::span<const KindKeys> kinds,
                                    std::string_view unknown_message) {
        const std::string kind = QVT_TRY(support::string_field(mapping, "kind", label));
        for (const KindKeys& entry : kinds) {
            if (entry.kind == kind) {
                return entry.keys;
            }
        }
        // With no matching kind there is no key list to compare against, so an unknown kind fails
        // the extraction instead of having its fields collected.
        return std::unexpected(std::string(unknown_message));
    }

    // For mappings whose container is known up front. Where the container needs an identity
    // computed from the mapping, the callers run kind_keys and collect_unknown themselves and
    // build the container in between.
    Checked<const Value*> kind_step(const Value& value, std::string_view label, std::span<const KindKeys> kinds,
                                    std::string_view unknown_message, const Container& container) {
        const Value* mapping = QVT_TRY(support::mapping(value, label));
        const Known known = QVT_TRY(kind_keys(*mapping, label, kinds, unknown_message));
        QVT_TRY(collect_unknown(*mapping, known, container, manifest_));
        return mapping;
    }

    using Identify = std::function<Checked<SemanticIdentity>(const Value&)>;

    // A list step; `unique_label` empty means rows are numbered by occurrence instead.
    Checked<void> list_step(const Value& value, std::string_view list_label, std::string_view row_label,
                            const Identify& identify, std::string_view unique_label, Known known,
                            const Container& container) {
        const Value& list = untagged(value);
        if (list.kind != ValueKind::Sequence) {
            return std::unexpected(std::string(list_label) + " is not a sequence");
        }
        // Only one of the two is filled in a call: seen when rows must be unique, earlier when
        // repeats are allowed and numbered.
        std::set<SemanticIdentity> seen;
        std::vector<SemanticIdentity> earlier;
        for (const Value& row : list.items) {
            const Value* mapping = QVT_TRY(support::mapping(row, row_label));
            SemanticIdentity identity = QVT_TRY(identify(*mapping));
            if (unique_label.empty()) {
                const std::uint64_t occurrence = identity::occurrence_among(earlier, identity);
                // Stored before the occurrence is set, so later rows are compared with unnumbered
                // identities. Storing the numbered one would let its occurrence take part in that
                // comparison.
                earlier.push_back(identity);
                identity.occurrence = occurrence;
            } else {
                // Two rows with one identity would share a container, and an unknown key found in
                // both could not be traced to its row. The check runs even when neither row has
                // unknown keys.
                QVT_TRY(support::require_unique(seen, identity, unique_label));
            }
            // The identity is moved into the container here, so this has to stay its last use in
            // the loop.
            QVT_TRY(collect_unknown(*mapping, known, identity_child(container, std::move(identity)), manifest_));
        }
        return {};
    }

    // The row is identified by its owner alone, not by its content. That is why the list may hold
    // one row at most: a second would have the same container. An empty list is valid and adds
    // nothing.
    Checked<void> preservation_rows(const Value& value, const Container& container, std::string_view owner) {
        const Value& list = untagged(value);
        if (list.kind != ValueKind::Sequence) {
            return std::unexpected(std::string("preservation is not a sequence"));
        }
        if (list.items.empty()) {
            return {};
        }
        if (list.items.size() > 1) {
            return std::unexpected("preservation evidence owner '" + std::string(owner) + "' is duplicated");
        }
        const Known known = v1_ ? Known(preservation_keys) : Known(preservation_keys).first(v0_preservation_key_count);
        QVT_TRY(mapping_step(list.items.front(), "preservation evidence", known,
                             identity_child(container, identity::preservation_owner(owner))));
        return {};
    }

    // Sections present in both record versions. Each is looked up by name and skipped when absent,
    // so a missing section is not an error here.
    Checked<void> common(const Value& root) {
        if (const Value* baseline = support::field(root, "baseline")) {
            QVT_TRY(mapping_step(*baseline, "baseline", baseline_keys, child({}, "baseline")));
        }
        if (const Value* participants = support::field(root, "participants")) {
            const Value* mapping = QVT_TRY(support::mapping(*participants, "participants"));
            // The keys of this mapping are participant names, not schema fields, so there is no
            // known list to hold them against. Each entry is walked as a participant, and its key
            // becomes part of the container.
            for (const auto& [key, row] : mapping->entries) {
                const Value& name = untagged(key);
                if (name.kind != ValueKind::String) {
                    return std::unexpected(std::string("participant key is not a string"));
                }
                QVT_TRY(participant(name.string, row));
            }
        }
        if (const Value* publication = support::field(root, "publication"); publication && !is_null(*publication)) {
            QVT_TRY(publication_step(*publication));
        }
        if (const Value* drift = support::field(root, "operation_drift")) {
            QVT_TRY(list_step(*drift, "operation drift", "operation drift", &identity::operation_drift,
                              "operation drift", operation_drift_keys, child({}, "operation_drift")));
        }
        return {};
    }

    // Walks one participant row. For a participant "a", an unknown key directly in the row lies
    // under participants, a. The nested parts extend that same container.
    Checked<void> participant(const std::string& key, const Value& value) {
        const Container row = map_child(child({}, "participants"), key);
        const Value* mapping = QVT_TRY(mapping_step(value, "participant", participant_keys, row));
        if (const Value* conflicts = support::field(*mapping, "conflict_snapshot")) {
            QVT_TRY(list_step(*conflicts, "conflict_snapshot", "conflict evidence", &identity::conflict,
                              "conflict evidence", path_digest_keys, child(row, "conflict_snapshot")));
        }
        if (const Value* error = support::field(*mapping, "error"); error && !is_null(*error)) {
            const Value* error_mapping = QVT_TRY(support::mapping(*error, "participant error"));
            // The scope is computed from the participant and the identity from the error itself.
            // The scope goes in before the "error" field, which gives participants, key, scope,
            // error, identity. This nesting is why mapping_step with a fixed container is not
            // used.
            SemanticIdentity scope = QVT_TRY(identity::participant_error_scope(*mapping));
            SemanticIdentity identity = QVT_TRY(identity::participant_error(*error_mapping));
            const Container container = identity_child(child(identity_child(row, std::move(scope)), "error"),
                                                       std::move(identity));
            QVT_TRY(collect_unknown(*error_mapping, error_keys, container, manifest_));
        }
        if (const Value* action = support::field(*mapping, "pending_action"); action && !is_null(*action)) {
            QVT_TRY(pending_action(*action, child(row, "pending_action")));
        }
        if (const Value* preservation = support::field(*mapping, "preservation")) {
            // The prefix keeps participant owners apart from the publication's "publication-root".
            // Participant "a" becomes "participant:a".
            QVT_TRY(preservation_rows(*preservation, child(row, "preservation"), "participant:" + key));
        }
        if (const Value* drift = support::field(*mapping, "drift")) {
            // The empty label selects numbering by occurrence, so a participant may list the same
            // drift more than once. Drift of the whole operation, by contrast, must be unique.
            QVT_TRY(list_step(*drift, "participant drift", "participant drift", &identity::participant_drift, {},
                              drift_keys, child(row, "drift")));
        }
        return {};
    }

    Checked<void> pending_action(const Value& value, const Container& field) {
        const Value* mapping = QVT_TRY(support::mapping(value, "pending action"));
        // The identity goes into the container before any keys are collected, so the unknown keys
        // of the action and of its nested commit spec both hang from this particular action.
        const Container container = identity_child(field, QVT_TRY(identity::pending_action(*mapping)));
        QVT_TRY(collect_unknown(*mapping, pending_action_keys, container, manifest_));
        const Value* spec = support::field(*mapping, "commit_spec");
        if (spec == nullptr || is_null(*spec)) {
            return {};
        }
        const Container spec_container = child(container, "commit_spec");
        const Value* spec_mapping = QVT_TRY(mapping_step(*spec, "commit spec", commit_spec_keys, spec_container));
        // Each name serves as the lookup key, the label in messages and the container segment. A
        // signature that is missing is skipped, but one that is present gets no null check.
        for (std::string_view person : {"author", "committer"}) {
            if (const Value* signature = support::field(*spec_mapping, person)) {
                QVT_TRY(mapping_step(*signature, person, signature_keys, child(spec_container, person)));
            }
        }
        return {};
    }

    // The caller has already ruled out null. The publication is a single mapping, so its container
    // is just the field name. Only its candidate_hashes rows and its root_preservation row add an
    // identity.
    Checked<void> publication_step(const Value& value) {
        const Container container = child({}, "publication");
        const Value* mapping = QVT_TRY(mapping_step(value, "publication", publication_keys, container));
        if (const Value* hashes = support::field(*mapping, "candidate_hashes")) {
            QVT_TRY(list_step(*hashes, "candidate hashes", "candidate hash", &identity::candidate_hash,
                              "candidate hash", path_digest_keys, child(container, "candidate_hashes")));
        }
        if (const Value* candidate = support::field(*mapping, "candidate"); candidate && !is_null(*candidate)) {
            const Container candidate_container = child(container, "candidate");
            const Value* candidate_mapping =
                QVT_TRY(mapping_step(*candidate, "publication candidate", candidate_keys, candidate_container));
            // Nested in the candidate block because it belongs to that mapping. Without a
            // candidate it is not looked for.
            if (const Value* conf = support::field(*candidate_mapping, "conf_integrity"); conf && !is_null(*conf)) {
                QVT_TRY(mapping_step(*conf, "configuration integrity publication", conf_integrity_keys,
                                     child(candidate_container, "conf_integrity")));
            }
        }
        if (const Value* preservation = support::field(*mapping, "root_preservation")) {
            // Uses the same row rules as a participant's preservation, with a fixed owner name
            // because there is only one publication.
            QVT_TRY(preservation_rows(*preservation, child(container, "root_preservation"), "publication-root"));
        }
        return {};
    }

    // Reached for v1 records only. In v0 the whole section has already been collected as one
    // unknown root value, so it must not be walked again.
    Checked<void> accepted(const Value& root) {
        const Value* value = support::field(root, "accepted_workspace");
        if (value == nullptr || is_null(*value)) {
            return {};
        }
        const Container container = child({}, "accepted_workspace");
        const Value* mapping = QVT_TRY(mapping_step(*value, "accepted workspace", accepted_keys, container));
        if (const Value* base = support::field(*mapping, "metadata_base")) {
            const Container base_container = child(container, "metadata_base");
            const Value* base_mapping =
                QVT_TRY(mapping_step(*base, "accepted metadata base", metadata_base_keys, base_container));
            // The source has its own kind, and its allowed keys depend on it: "commit" is known
            // for "selected_root_result" but unknown for "operation_baseline".
            if (const Value* source = support::field(*base_mapping, "source")) {
                QVT_TRY(kind_step(*source, "accepted metadata source", metadata_source_kinds,
                                  "accepted metadata source kind is unknown", child(base_container, "source")));
            }
        }
        if (const Value* lock = support::field(*mapping, "lock")) {
            QVT_TRY(mapping_step(*lock, "accepted lock", accepted_lock_keys, child(container, "lock")));
        }
        if (const Value* audit = support::field(*mapping, "member_audit")) {
            QVT_TRY(member_audit(*audit, child(container, "member_audit")));
        }
        if (const Value* accepted_root = support::field(*mapping, "root")) {
            const Container root_container = child(container, "root");
            const Value* root_mapping =
                QVT_TRY(mapping_step(*accepted_root, "accepted root", accepted_root_keys, root_container));
            if (const Value* base = support::field(*root_mapping, "base")) {
                QVT_TRY(kind_step(*base, "accepted root base", root_base_kinds, "accepted root base kind is unknown",
                                  child(root_container, "base")));
            }
            if (const Value* hashes = support::field(*root_mapping, "baseline_artifact_hashes")) {
                QVT_TRY(mapping_step(*hashes, "root artifact hashes", artifact_hash_keys,
                                     child(root_container, "baseline_artifact_hashes")));
            }
        }
        return {};
    }

    // Like participants, this mapping is keyed by names from the data, so its own keys are not
    // checked against a list. A key that is not a string still fails, as it could not form a
    // container segment.
    Checked<void> member_audit(const Value& value, const Container& container) {
        const Value* mapping = QVT_TRY(support::mapping(value, "member audit"));
        for (const auto& [key, acceptance] : mapping->entries) {
            const Value& name = untagged(key);
            if (name.kind != ValueKind::String) {
                return std::unexpected(std::string("member-audit key is not a string"));
            }
            const Container entry = map_child(container, name.string);
            const Value* entry_mapping = QVT_TRY(kind_step(acceptance, "member acceptance", acceptance_kinds,
                                                           "member acceptance kind is unknown", entry));
            // Walked whatever the kind, so a key a newer writer put inside is kept too.
            if (const Value* integration = support::field(*entry_mapping, "integration")) {
                QVT_TRY(mapping_step(*integration, "accepted integration", integration_keys,
                                     child(entry, "integration")));
            }
            if (const Value* checkout = support::field(*entry_mapping, "final_checkout")) {
                QVT_TRY(mapping_step(*checkout, "accepted checkout", checkout_keys, child(entry, "final_checkout")));
            }
            if (const Value* lock_member = support::field(*entry_mapping, "lock_member")) {
                QVT_TRY(mapping_step(*lock_member, "accepted lock member", lock_member_keys,
                                     child(entry, "lock_member")));
            }
        }
        return {};
    }

    // Sections that record work in progress, read for v1 only. Each may be absent or null on its
    // own, and none is required by the presence of another.
    Checked<void> journals(const Value& root) {
        if (const Value* context = support::field(root, "recovery_context"); context && !is_null(*context)) {
            const Value* mapping = QVT_TRY(support::mapping(*context, "recovery context"));
            // The identity of the context is part of the path, so the unknown keys found in it are
            // bound to that context and not just to the field name.
            const Container container =
                identity_child(child({}, "recovery_context"), QVT_TRY(identity::recovery_context(*mapping)));
            QVT_TRY(collect_unknown(*mapping, recovery_keys, container, manifest_));
        }
        if (const Value* rollback = support::field(root, "pending_rollback"); rollback && !is_null(*rollback)) {
            const Value* mapping = QVT_TRY(support::mapping(*rollback, "pending rollback"));
            // The kind is resolved before the identity is computed, so an unknown kind gives its
            // own message instead of whatever the identity step would report.
            const Known known =
                QVT_TRY(kind_keys(*mapping, "pending rollback", rollback_kinds, "pending rollback kind is unknown"));
            const Container container =
                identity_child(child({}, "pending_rollback"), QVT_TRY(identity::pending_rollback(*mapping)));
            QVT_TRY(collect_unknown(*mapping, known, container, manifest_));
        }
        if (const Value* preservation = support::field(root, "pending_preservation");
            preservation && !is_null(*preservation)) {
            QVT_TRY(pending_preservation(*preservation));
        }
        if (const Value* handoff = support::field(root, "preservation_publication_handoff");
            handoff && !is_null(*handoff)) {
            QVT_TRY(kind_step(*handoff, "preservation publication handoff", handoff_kinds,
                              "preservation publication handoff kind is unknown",
                              child({}, "preservation_publication_handoff")));
        }
        return {};
    }

    // Mixes the two schemes: the top level depends on the kind and is located by identity, while
    // the nested parts use plain field containers below it. They are looked up whatever the kind,
    // so a malformed nested part fails even under a kind that does not list it.
    Checked<void> pending_preservation(const Value& value) {
        const Value* mapping = QVT_TRY(support::mapping(value, "pending preservation"));
        const Known known = QVT_TRY(
            kind_keys(*mapping, "pending preservation", preservation_kinds, "pending preservation kind is unknown"));
        const Container container =
            identity_child(child({}, "pending_preservation"), QVT_TRY(identity::pending_preservation(*mapping)));
        QVT_TRY(collect_unknown(*mapping, known, container, manifest_));
        // Unlike the two fields after it, owner has no null guard, so an explicit null is passed
        // on to the mapping check.
        if (const Value* owner = support::field(*mapping, "owner")) {
            QVT_TRY(kind_step(*owner, "preservation owner", owner_kinds, "preservation owner kind is unknown",
                              child(container, "owner")));
        }
        if (const Value* id = support::field(*mapping, "stash_object_id"); id && !is_null(*id)) {
            QVT_TRY(mapping_step(*id, "stash object id", stash_object_id_keys, child(container, "stash_object_id")));
        }
        if (const Value* handoff = support::field(*mapping, "root_publication_handoff"); handoff && !is_null(*handoff)) {
            QVT_TRY(mapping_step(*handoff, "root publication handoff", handoff_part_keys,
                                 child(container, "root_publication_handoff")));
        }
        return {};
    }

    // Chooses the length of the root and preservation key lists, and whether accepted and journals
    // run at all.
    bool v1_;
    // Collects across all steps, which is why they return only success or an error and not results
    // that need merging.
    UnknownFieldManifest manifest_;
};

// Both entry points come through here, so they share one error path. The walk's text is wrapped in
// the error type, and a partly filled manifest is dropped with the walker.
std::expected<UnknownFieldManifest, UnknownFieldManifestError> run(const Value& root, bool v1) {
    Walker walker(v1);
    if (auto walked = walker.walk(root); !walked) {
        return std::unexpected(UnknownFieldManifestError{std::move(walked).error()});
    }
    // take is rvalue-qualified, so the walker has to be moved to call it. It is not used after
    // this.
    return std::move(walker).take();
}

}  // namespace

std::expected<UnknownFieldManifest, UnknownFieldManifestError> extract_v1(const Value& root) { return run(root, true); }

// Root keys that v0 does not know are kept as whole values and not descended into. A
// "pending_rollback" in such a record becomes a single manifest entry, whatever its kind or shape.
std::expected<UnknownFieldManifest, UnknownFieldManifestError> extract_v0(const Value& root) {
    return run(root, false);
}

}  // namespace qvt::merge_record::unknown_fields
