#include "merge_record/v1/validate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <set>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "merge_record/integration/intent.hpp"
#include "merge_record/v1/validate_acceptance.hpp"
#include "merge_record/v1/validate_journal.hpp"
#include "merge_record/v1/validate_publication.hpp"
#include "records/conf_integrity.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/member_path.hpp"
#include "records/validation.hpp"
#include "merge_record/v1/detail/targets.hpp"
#include "merge_record/v1/detail/text_memo.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::ModelError;
using model::Result;

namespace {

using detail::root_target;

bool lower_hex_of_length(std::string_view value, std::size_t length) {
    return value.size() == length && base::is_lower_hex(value);
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        out += part;
    }
    return out;
}

Result<void> check(bool ok, const MergeOperationRecordV1& record, std::string_view detail) {
    if (ok) {
        return {};
    }
    return std::unexpected(unreadable(record, detail));
}

std::string field_label(std::string_view key, std::string_view field) {
    return concat({"participants.", key, ".", field});
}

bool has_forbidden_branch_byte(std::string_view value) {
    return std::ranges::any_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x21 || byte == 0x7F || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
               c == '\\';
    });
}

// Carriage return and NUL break the commit object; a trailing line feed would not survive a
// round trip through Git.
bool canonical_body(std::string_view body) {
    return !records::validation::is_blank(body) && body.find('\r') == std::string_view::npos &&
           body.find('\0') == std::string_view::npos && !body.ends_with('\n');
}

bool is_target_id(std::string_view value) {
    return value == root_target ||
           (value.size() > 4 && value.starts_with("mem_") && records::validation::is_portable(value));
}

}  // namespace

bool is_lower_object_id(std::string_view value) {
    return lower_hex_of_length(value, 40) || lower_hex_of_length(value, 64);
}

bool is_lower_sha256(std::string_view value) { return lower_hex_of_length(value, 64); }

bool is_canonical_short_branch(std::string_view value) {
    if (value.empty() || value.starts_with("refs/") || value.starts_with('-') || value.ends_with('.') ||
        value.ends_with('/') || value.find("..") != std::string_view::npos ||
        value.find("@{") != std::string_view::npos || has_forbidden_branch_byte(value)) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = value.find('/', start);
        const std::string_view component =
            value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component.starts_with('.') || component.ends_with(".lock")) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

bool valid_signature(const PendingGitSignature& signature) {
    const auto clean = [](std::string_view text) {
        return !records::validation::is_blank(text) && text.find('\0') == std::string_view::npos &&
               text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
    };
    return clean(signature.name) && clean(signature.email) && signature.timezone_offset_minutes >= -1440 &&
           signature.timezone_offset_minutes <= 1440;
}

ModelError unreadable(const MergeOperationRecordV1& record, std::string_view detail) {
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      concat({"merge record '", record.merge_id, "' is unreadable: ", detail}));
}

Result<void> require_text(const MergeOperationRecordV1& record, std::string_view label, std::string_view value) {
    return check(!records::validation::is_blank(value), record, concat({label, " is empty"}));
}

Result<void> validate_oid(const MergeOperationRecordV1& record, std::string_view label, std::string_view value) {
    return check(is_lower_object_id(value), record, concat({label, " is not a lowercase Git object id"}));
}

Result<void> validate_sha256(const MergeOperationRecordV1& record, std::string_view label, std::string_view value) {
    return check(is_lower_sha256(value), record, concat({label, " is not a lowercase SHA-256"}));
}

Result<void> validate_optional_sha256(const MergeOperationRecordV1& record, std::string_view label,
                                      const std::optional<std::string>& value) {
    if (!value) {
        return {};
    }
    return validate_sha256(record, label, *value);
}

Result<void> validate_portable_id(const MergeOperationRecordV1& record, std::string_view label, std::string_view prefix,
                                  std::string_view value) {
    const bool ok =
        value.size() > prefix.size() && value.starts_with(prefix) && records::validation::is_portable(value);
    return check(ok, record, concat({label, " is not a portable ", prefix, " identifier"}));
}

Result<void> validate_target_id(const MergeOperationRecordV1& record, std::string_view label, std::string_view value) {
    return check(is_target_id(value), record, concat({label, " is not a portable mem_ identifier"}));
}

Result<void> validate_short_branch(const MergeOperationRecordV1& record, std::string_view label,
                                   std::string_view value) {
    return check(is_canonical_short_branch(value), record, concat({label, " is not a canonical short local branch"}));
}

Result<void> validate_commit_message(const MergeOperationRecordV1& record, std::string_view message) {
    const std::string trailer =
        concat({"\n\nQVT-Merge-ID: ", record.merge_id, "\nQVT-Operation-ID: ", record.operation_id});
    const std::string_view body =
        message.ends_with(trailer) ? message.substr(0, message.size() - trailer.size()) : std::string_view{};
    return check(canonical_body(body), record, "participant commit message is not canonical");
}

Result<void> validate_pending(const MergeOperationRecordV1& record, std::string_view key,
                              const PendingMergeAction& action) {
    QVT_TRY(validate_short_branch(record, "pending target branch", action.target_branch));
    QVT_TRY(validate_oid(record, "pending before commit", action.before_commit));
    QVT_TRY(validate_oid(record, "pending source commit", action.source_commit));
    if (action.commit_spec) {
        QVT_TRY(validate_oid(record, "pending tree oid", action.commit_spec->tree_oid));
    }
    return require_text(record, field_label(key, "pending_action.commit_message"), action.commit_message);
}

Result<void> validate_lock_member(const MergeOperationRecordV1& record, const AcceptedLockMemberV1& member) {
    if (auto path = records::MemberPath::parse(member.path); !path) {
        return std::unexpected(
            unreadable(record, concat({"accepted lock member path is invalid: ", path.error().message()})));
    }
    QVT_TRY(validate_portable_id(record, "accepted lock member source_id", "src_", member.source_id));
    if (member.commit) {
        QVT_TRY(validate_oid(record, "accepted lock member commit", *member.commit));
    }
    if (member.branch) {
        QVT_TRY(validate_short_branch(record, "accepted lock member branch", *member.branch));
    }
    return {};
}

Result<void> validate_preservation_evidence(const MergeOperationRecordV1& record,
                                            const std::vector<PreservationEvidence>& rows) {
    for (const PreservationEvidence& row : rows) {
        if (row.backup_ref) {
            QVT_TRY(require_text(record, "preservation backup ref", *row.backup_ref));
        }
        if (row.backup_commit) {
            QVT_TRY(validate_oid(record, "preservation backup commit", *row.backup_commit));
        }
        if (row.stash_id) {
            QVT_TRY(require_text(record, "preservation stash id", *row.stash_id));
        }
        if (row.stash_object_id) {
            QVT_TRY(validate_oid(record, "preservation stash object id", *row.stash_object_id));
        }
    }
    return {};
}

Result<void> validate_preservation_object_ids(const MergeOperationRecordV1& record) {
    if (!record.pending_preservation) {
        return {};
    }
    const auto* stash = std::get_if<PendingPreservationActionV1::Stash>(&record.pending_preservation->value);
    if (stash == nullptr || !stash->stash_object_id) {
        return {};
    }
    const GitObjectIdV1& id = *stash->stash_object_id;
    const std::size_t length = id.algorithm == GitObjectAlgorithmV1::Sha1 ? 40 : 64;
    return check(lower_hex_of_length(id.digest_hex, length), record,
                 "pending preservation object id is inconsistent with its algorithm");
}

namespace {

Result<void> validate_participant_row(const MergeOperationRecordV1& record, const std::string& key,
                                      const MergeParticipantRecord& row) {
    QVT_TRY(validate_target_id(record, "participant id", key));
    const bool identity =
        row.target_kind == MergeTargetKind::Root ? key == root_target && row.path == "." : key != root_target;
    QVT_TRY(check(identity, record, concat({"participant '", key, "' target identity is inconsistent"})));
    if (row.target_kind == MergeTargetKind::Member) {
        if (auto path = records::MemberPath::parse(row.path); !path) {
            return std::unexpected(
                unreadable(record, concat({"participant '", key, "' path is invalid: ", path.error().message()})));
        }
    }
    QVT_TRY(validate_short_branch(record, field_label(key, "target_branch"), row.target_branch));
    QVT_TRY(validate_oid(record, field_label(key, "before_commit"), row.before_commit));
    QVT_TRY(validate_oid(record, field_label(key, "source_commit"), row.source_commit));
    QVT_TRY(validate_commit_message(record, row.commit_message));
    if (row.resulting_commit) {
        QVT_TRY(validate_oid(record, field_label(key, "resulting_commit"), *row.resulting_commit));
    }
    if (row.expected_merge_head) {
        QVT_TRY(validate_oid(record, field_label(key, "expected_merge_head"), *row.expected_merge_head));
    }
    for (const ConflictFileEvidence& evidence : row.conflict_snapshot) {
        QVT_TRY(require_text(record, "conflict path", evidence.path));
        QVT_TRY(validate_sha256(record, "conflict evidence sha256", evidence.sha256));
    }
    if (row.pending_action) {
        QVT_TRY(validate_pending(record, key, *row.pending_action));
    }
    return validate_preservation_evidence(record, row.preservation);
}

Result<void> validate_accepted_workspace(const MergeOperationRecordV1& record, const AcceptedWorkspaceV1& accepted) {
    QVT_TRY(validate_sha256(record, "accepted_workspace.operation_baseline_lock_sha256",
                            accepted.operation_baseline_lock_sha256));
    QVT_TRY(validate_sha256(record, "accepted_workspace.metadata_base.manifest_sha256",
                            accepted.metadata_base.manifest_sha256));
    QVT_TRY(
        validate_sha256(record, "accepted_workspace.metadata_base.lock_sha256", accepted.metadata_base.lock_sha256));
    QVT_TRY(validate_sha256(record, "accepted_workspace.lock.sha256", accepted.lock.sha256));
    for (const auto& [id, member] : accepted.member_audit) {
        QVT_TRY(validate_portable_id(record, "accepted member id", "mem_", id));
        if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&member.value)) {
            QVT_TRY(validate_short_branch(record, "accepted integration branch", selected->integration.branch));
            QVT_TRY(validate_oid(record, "accepted before commit", selected->integration.before_commit));
            QVT_TRY(validate_oid(record, "accepted resulting commit", selected->integration.resulting_commit));
            QVT_TRY(validate_short_branch(record, "accepted checkout branch", selected->final_checkout.branch));
            QVT_TRY(validate_oid(record, "accepted checkout commit", selected->final_checkout.commit));
            QVT_TRY(validate_lock_member(record, selected->lock_member));
        } else if (const auto* present = std::get_if<MemberAcceptanceV1::UnselectedPresent>(&member.value)) {
            QVT_TRY(validate_lock_member(record, present->lock_member));
        }
    }
    return {};
}

}  // namespace

namespace {

// Which parts of a record equal those of a record that passed every pass. Each pass is a function
// of the record alone, so a check that reads only parts found equal passes again and is skipped;
// the checks that read a part that differs, alone or together with equal parts, run again, in the
// order of the whole validation, so the first refusal is the one the whole validation gives.
struct SameParts {
    // The envelope, the workspace, merge and operation identifiers, the source ref, the creation
    // time and the mode: what every row's commit message and pending action are judged against.
    bool identity = false;
    bool writer_version = false;
    bool baseline = false;
    bool selected = false;  // the selected targets, in order
    bool keys = false;      // the participant keys, in order
    std::vector<bool> rows;  // by place, when `keys`: the row equal to the valid record's
    bool every_row = false;
    bool accepted = false;
    bool publication = false;
    bool others = false;  // state, drift, recovery, journal entries, handoff and extra keys

    // A row judged by itself and the identity alone passed as a row of the valid record.
    [[nodiscard]] bool row(std::size_t place) const { return identity && keys && rows[place]; }
    [[nodiscard]] bool all() const {
        return identity && writer_version && baseline && selected && keys && every_row && accepted && publication &&
               others;
    }
};

SameParts same_parts(const MergeOperationRecordV1& valid, const MergeOperationRecordV1& record) {
    // Bound field by field, so that a field added to the record breaks the build here until it is
    // compared: a part left out would let a change to it pass unjudged.
    const auto& [v_schema, v_schema_version, v_writer, v_workspace, v_merge, v_operation, v_state, v_source, v_mode,
                 v_created, v_baseline, v_selected, v_rows, v_publication, v_drift, v_accepted, v_recovery,
                 v_rollback, v_preservation, v_handoff, v_extra] = valid;
    const auto& [r_schema, r_schema_version, r_writer, r_workspace, r_merge, r_operation, r_state, r_source, r_mode,
                 r_created, r_baseline, r_selected, r_rows, r_publication, r_drift, r_accepted, r_recovery,
                 r_rollback, r_preservation, r_handoff, r_extra] = record;
    SameParts same;
    same.identity = v_schema == r_schema && v_schema_version == r_schema_version && v_workspace == r_workspace &&
                    v_merge == r_merge && v_operation == r_operation && v_source == r_source && v_mode == r_mode &&
                    v_created == r_created;
    same.writer_version = v_writer == r_writer;
    same.baseline = v_baseline == r_baseline;
    same.selected = v_selected == r_selected;
    same.keys = v_rows.size() == r_rows.size();
    same.every_row = same.keys;
    if (same.keys) {
        same.rows.reserve(r_rows.size());
        for (auto left = v_rows.begin(), right = r_rows.begin(); right != r_rows.end(); ++left, ++right) {
            if (left->first != right->first) {
                same.keys = false;
                same.every_row = false;
                same.rows.clear();
                break;
            }
            const bool equal = left->second == right->second;
            same.rows.push_back(equal);
            same.every_row = same.every_row && equal;
        }
    }
    same.accepted = v_accepted == r_accepted;
    same.publication = v_publication == r_publication;
    same.others = v_state == r_state && v_drift == r_drift && v_recovery == r_recovery && v_rollback == r_rollback &&
                  v_preservation == r_preservation && v_handoff == r_handoff && v_extra == r_extra;
    return same;
}

// `same`, where given, names the parts equal to a record that passed: the checks that read only
// those are skipped.
Result<void> validate_common_rows(const MergeOperationRecordV1& record, const SameParts* same);
Result<void> validate_baseline_over(const MergeOperationRecordV1& record, const SameParts* same);

}  // namespace

Result<void> validate_common_v1_record(const MergeOperationRecordV1& record) {
    return validate_common_rows(record, nullptr);
}

namespace {

Result<void> validate_common_rows(const MergeOperationRecordV1& record, const SameParts* same) {
    // These read the envelope, the identifiers, the source ref and the creation time only.
    if (same == nullptr || !same->identity) {
        QVT_TRY(check(record.schema == record_schema && record.record_schema_version == 1, record,
                      "the v1 envelope is inconsistent"));
        QVT_TRY(validate_portable_id(record, "workspace_id", "ws_", record.workspace_id));
        QVT_TRY(validate_portable_id(record, "operation_id", "op_", record.operation_id));
        const bool slug = !record.merge_id.empty() && record.merge_id != "." && record.merge_id != ".." &&
                          records::validation::is_portable(record.merge_id);
        QVT_TRY(check(slug, record, "merge_id is not a portable slug"));
    }
    if (same == nullptr || !same->writer_version) {
        QVT_TRY(require_text(record, "writer_version", record.writer_version));
    }
    if (same == nullptr || !same->identity) {
        QVT_TRY(require_text(record, "source_ref", record.source_ref));
        QVT_TRY(require_text(record, "created_at", record.created_at));
    }

    const MergeBaseline& baseline = record.baseline;
    if (same == nullptr || !same->baseline) {
        QVT_TRY(validate_sha256(record, "baseline.lock_sha256", baseline.lock_sha256));
        QVT_TRY(validate_sha256(record, "baseline.manifest_sha256", baseline.manifest_sha256));
        QVT_TRY(validate_optional_sha256(record, "baseline.lock_commit_sha256", baseline.lock_commit_sha256));
        QVT_TRY(validate_optional_sha256(record, "baseline.manifest_commit_sha256", baseline.manifest_commit_sha256));
        if (baseline.root_head) {
            QVT_TRY(validate_oid(record, "baseline.root_head", *baseline.root_head));
        }
        if (baseline.root_branch) {
            QVT_TRY(validate_short_branch(record, "baseline.root_branch", *baseline.root_branch));
        }
    }

    // These read the selected targets and the participant keys only.
    if (same == nullptr || !same->selected || !same->keys) {
        // Duplicates found by a sorted copy: a search per target would cost the square of the
        // members.
        std::vector<std::string_view> sorted(record.selected_targets.begin(), record.selected_targets.end());
        std::ranges::sort(sorted);
        for (const std::string& target : record.selected_targets) {
            QVT_TRY(validate_target_id(record, "selected target", target));
            // The first repeat in list order is the one named, as a search of the targets before
            // it would find.
            const auto [first, last] = std::ranges::equal_range(sorted, std::string_view(target));
            const bool repeated = last - first > 1;
            if (repeated) {
                const auto earlier = std::ranges::find(record.selected_targets, target);
                QVT_TRY(check(&*earlier == &target, record, concat({"selected target '", target, "' is duplicated"})));
            }
            QVT_TRY(check(record.participants.contains(target), record,
                          concat({"selected target '", target, "' has no participant"})));
        }
        QVT_TRY(check(!record.selected_targets.empty(), record, "selected target set is empty"));
        const auto root = std::ranges::find(record.selected_targets, root_target);
        QVT_TRY(check(root == record.selected_targets.end() || root + 1 == record.selected_targets.end(), record,
                      "selected root is not the final target"));
        QVT_TRY(check(record.participants.size() == record.selected_targets.size(), record,
                      "participant keys do not equal selected targets"));
    }

    std::size_t place = 0;
    for (const auto& [key, row] : record.participants) {
        // A row is judged by itself, its key and the identity alone (the commit message's trailer
        // names the merge and operation): one equal to a row of the valid record under the same
        // key and identity passed there.
        if (same == nullptr || !same->row(place)) {
            QVT_TRY(validate_participant_row(record, key, row));
        }
        ++place;
    }
    QVT_TRY(validate_baseline_over(record, same));
    if (record.accepted_workspace && (same == nullptr || !same->accepted)) {
        QVT_TRY(validate_accepted_workspace(record, *record.accepted_workspace));
    }
    if (record.publication && (same == nullptr || !same->publication)) {
        QVT_TRY(validate_preservation_evidence(record, record.publication->root_preservation));
    }
    return validate_preservation_object_ids(record);
}

}  // namespace

namespace {

// Whether the baseline's bytes hash to the digests they name; each distinct text is hashed once.
bool baseline_digests_match(const std::string& manifest_yaml, const std::string& manifest_sha256,
                            const std::string& lock_yaml, const std::string& lock_sha256) {
    return detail::text_sha256(manifest_yaml) == manifest_sha256 && detail::text_sha256(lock_yaml) == lock_sha256;
}

}  // namespace

Result<void> validate_v1_baseline(const MergeOperationRecordV1& record) {
    const MergeBaseline& baseline = record.baseline;
    QVT_TRY(check(baseline.manifest_yaml.has_value(), record, "baseline manifest bytes are missing"));
    QVT_TRY(check(baseline.lock_yaml.has_value(), record, "baseline lock bytes are missing"));
    QVT_TRY(check(baseline_digests_match(*baseline.manifest_yaml, baseline.manifest_sha256, *baseline.lock_yaml,
                                         baseline.lock_sha256),
                  record, "baseline bytes do not match their digests"));
    // Parsed once per distinct text: a merge's baseline is the same bytes at every transition.
    const auto manifest = detail::parsed_manifest(*baseline.manifest_yaml);
    QVT_TRY(check(manifest != nullptr, record, "baseline manifest bytes are invalid"));
    const auto lock = detail::parsed_lock(*baseline.lock_yaml);
    QVT_TRY(check(lock != nullptr, record, "baseline lock bytes are invalid"));
    QVT_TRY(check(manifest->workspace.id == record.workspace_id && lock->workspace_id == record.workspace_id, record,
                  "baseline workspace identity changed"));

    std::vector<std::string_view> selected;
    for (const std::string& target : record.selected_targets) {
        if (target != root_target) {
            selected.push_back(target);
        }
    }
    // Looked up by a sorted copy: a search of the list per manifest member would cost the square
    // of the members at every transition.
    std::vector<std::string_view> sorted_selected = selected;
    std::ranges::sort(sorted_selected);
    std::vector<const records::ManifestMember*> members;
    for (const records::ManifestMember& member : manifest->members) {
        if (member.active && std::ranges::binary_search(sorted_selected, std::string_view(member.id))) {
            members.push_back(&member);
        }
    }
    const bool in_order =
        std::ranges::equal(selected, members, {}, {}, [](const records::ManifestMember* member) { return member->id; });
    QVT_TRY(check(in_order, record, "selected members are not active baseline members in manifest order"));

    for (const records::ManifestMember* member : members) {
        bool same = record.participants.at(member->id).path == member->path;
        if (auto row = lock->members.find(member->id); row != lock->members.end()) {
            same = same && row->second.path == member->path && row->second.source_id == member->source_id &&
                   row->second.source_kind == member->type;
        }
        QVT_TRY(check(same, record, "selected member baseline identity changed"));
    }

    if (auto row = record.participants.find(std::string(root_target)); row != record.participants.end()) {
        const bool same = baseline.root_head == row->second.before_commit &&
                          baseline.root_branch == row->second.target_branch && baseline.lock_commit_sha256 &&
                          baseline.manifest_commit_sha256;
        return check(same, record, "selected root baseline checkout changed");
    }
    return check(baseline.root_head || baseline.root_branch, record,
                 "baseline root checkout is neither born nor unborn-attached");
}

namespace {

Result<void> validate_baseline_over(const MergeOperationRecordV1& record, const SameParts* same) {
    if (same == nullptr || !(same->identity && same->baseline && same->selected && same->keys)) {
        return validate_v1_baseline(record);
    }
    // The digests, the parsing, the workspace identity and the manifest order of the selected
    // members read only the baseline, the workspace id and the selection, all equal to the valid
    // record's: they pass again. A selected member's identity reads its row's path as well, and
    // the root's checkout its row: those are compared again for the rows that differ. Every
    // participant key is a selected target, as it was in the valid record.
    const auto manifest = detail::parsed_manifest(*record.baseline.manifest_yaml);
    const auto lock = detail::parsed_lock(*record.baseline.lock_yaml);
    if (manifest == nullptr || lock == nullptr) {
        return validate_v1_baseline(record);
    }
    std::size_t place = 0;
    for (const auto& [key, row] : record.participants) {
        if (same->rows[place++] || key == root_target) {
            continue;
        }
        for (const records::ManifestMember& member : manifest->members) {
            if (!member.active || member.id != key) {
                continue;
            }
            bool equal = row.path == member.path;
            if (auto locked = lock->members.find(member.id); locked != lock->members.end()) {
                equal = equal && locked->second.path == member.path && locked->second.source_id == member.source_id &&
                        locked->second.source_kind == member.type;
            }
            QVT_TRY(check(equal, record, "selected member baseline identity changed"));
        }
    }
    const MergeBaseline& baseline = record.baseline;
    place = 0;
    for (const auto& [key, row] : record.participants) {
        if (key == root_target) {
            if (same->rows[place]) {
                break;
            }
            const bool equal = baseline.root_head == row.before_commit && baseline.root_branch == row.target_branch &&
                               baseline.lock_commit_sha256 && baseline.manifest_commit_sha256;
            return check(equal, record, "selected root baseline checkout changed");
        }
        ++place;
    }
    return {};
}

}  // namespace

namespace {

bool mode_in(MergeExecutionMode mode, std::initializer_list<MergeExecutionMode> allowed) {
    return std::ranges::find(allowed, mode) != allowed.end();
}

bool action_legal(MergeExecutionMode mode, ParticipantState state, const PendingMergeAction& action) {
    using enum MergeExecutionMode;
    const auto result = action.expected_result;
    const bool spec = action.commit_spec.has_value();
    const bool open_state = state == ParticipantState::Planned || state == ParticipantState::Failed ||
                            state == ParticipantState::Unattempted;
    switch (action.kind) {
        case PendingMergeActionKind::VerifyUpToDate:
            return result == PendingMergeExpectedResult::Unchanged && !spec && open_state;
        case PendingMergeActionKind::FastForward:
            return result == PendingMergeExpectedResult::FastForward && !spec && mode_in(mode, {Normal, FfOnly}) &&
                   open_state;
        case PendingMergeActionKind::TrueMerge:
            return ((result == PendingMergeExpectedResult::ExpectedConflict && !spec) ||
                    (result == PendingMergeExpectedResult::Commit && spec)) &&
                   mode_in(mode, {Normal, NoFf}) && open_state;
        case PendingMergeActionKind::ResolveConflict:
            return result == PendingMergeExpectedResult::Commit && spec && mode_in(mode, {Normal, NoFf}) &&
                   state == ParticipantState::Conflicted;
    }
    return false;
}

}  // namespace

namespace {

// A row's action is judged by the row, its key and the mode alone (the identity): one equal to a
// row of the valid record under the same identity passed there.
Result<void> validate_actions_over(const MergeOperationRecordV1& record, const SameParts* same) {
    std::size_t place = 0;
    for (const auto& [key, row] : record.participants) {
        const bool known = same != nullptr && same->row(place);
        ++place;
        if (!row.pending_action || known) {
            continue;
        }
        const auto fail = [&](std::string_view detail) -> Result<void> {
            return model::fail(
                ErrorCode::MergeRecordUnreadable,
                concat({"merge record '", record.merge_id, "' participant '", key, "' action is invalid: ", detail}));
        };
        const PendingMergeAction& action = *row.pending_action;
        if (!integration::decode_for_participant(action, row)) {
            return fail("pending integration intent does not equal the frozen participant");
        }
        if (!action_legal(record.mode, row.state, action)) {
            return fail("pending action violates the frozen mode, result, commit-spec, or state matrix");
        }
        if (action.commit_spec &&
            !(is_lower_object_id(action.commit_spec->tree_oid) && valid_signature(action.commit_spec->author) &&
              valid_signature(action.commit_spec->committer))) {
            return fail("pending commit specification is not canonical");
        }
    }
    return {};
}

}  // namespace

Result<void> validate_v1_actions(const MergeOperationRecordV1& record) { return validate_actions_over(record, nullptr); }

namespace {

using PS = ParticipantState;

bool row_evidence_fits(const MergeParticipantRecord& row) {
    const bool lists_empty = row.conflict_paths.empty() && row.conflict_snapshot.empty();
    const auto moved = [&] { return row.resulting_commit && *row.resulting_commit != row.before_commit; };
    const bool quiet = !row.expected_merge_head && lists_empty;
    switch (row.state) {
        case PS::Planned:
        case PS::Unattempted:
            return !row.resulting_commit && quiet && !row.error;
        case PS::UpToDate:
            return row.resulting_commit == row.before_commit && quiet && !row.error;
        case PS::FastForwarded:
        case PS::Merged:
        case PS::Continued:
        case PS::RolledBack:
            return moved() && quiet && !row.error;
        case PS::Conflicted:
            return !row.resulting_commit && row.expected_merge_head == row.source_commit;
        case PS::Failed:
            return !row.resulting_commit && quiet && row.error.has_value();
        case PS::Aborted:
            return (!row.resulting_commit || *row.resulting_commit == row.before_commit) &&
                   (row.expected_merge_head ? *row.expected_merge_head == row.source_commit : lists_empty);
    }
    return false;
}

// What the lifecycle rules ask of the rows as a whole, gathered in one walk over them.
struct RowStates {
    std::uint32_t present = 0;  // one bit per participant state some row is in
    bool any_error = false;
    bool halt_cause = false;  // a failed row, or a conflicted one with an error
    std::size_t pending = 0;  // rows with a pending action

    explicit RowStates(const ParticipantMap& participants) {
        for (const auto& [key, row] : participants) {
            present |= bit(row.state);
            any_error = any_error || row.error.has_value();
            halt_cause = halt_cause || row.state == PS::Failed || (row.state == PS::Conflicted && row.error.has_value());
            pending += row.pending_action.has_value() ? 1U : 0U;
        }
    }
    [[nodiscard]] static std::uint32_t bit(PS state) { return std::uint32_t{1} << static_cast<unsigned>(state); }
    [[nodiscard]] bool has(PS state) const { return (present & bit(state)) != 0; }
    [[nodiscard]] bool all_in(std::initializer_list<PS> allowed) const {
        std::uint32_t mask = 0;
        for (PS state : allowed) {
            mask |= bit(state);
        }
        return (present & ~mask) == 0;
    }
};

bool states_fit(OperationState effective, const RowStates& rows) {
    switch (effective) {
        case OperationState::Executing:
        case OperationState::Preserving:
            return !rows.has(PS::Aborted) && !rows.has(PS::RolledBack);
        case OperationState::AwaitingResolution:
            return rows.has(PS::Conflicted) && !rows.any_error &&
                   rows.all_in({PS::UpToDate, PS::FastForwarded, PS::Merged, PS::Conflicted, PS::Continued});
        case OperationState::Halted:
            return rows.halt_cause && !rows.has(PS::Planned) && !rows.has(PS::Aborted) && !rows.has(PS::RolledBack);
        case OperationState::Finalizing:
        case OperationState::Completed:
            return rows.all_in({PS::UpToDate, PS::FastForwarded, PS::Merged, PS::Continued});
        case OperationState::RollingBack:
            return true;
        case OperationState::Aborted:
            return rows.all_in({PS::Aborted, PS::RolledBack});
        case OperationState::RecoveryRequired:
            return false;
    }
    return false;
}

bool journal_fits(OperationState effective, const MergeOperationRecordV1& record, const RowStates& rows) {
    const std::size_t pending = rows.pending;
    const bool action_allowed = effective == OperationState::Executing || effective == OperationState::Halted;
    if (pending >= 2 || (pending == 1 && !action_allowed)) {
        return false;
    }
    const bool rollback_allowed = effective == OperationState::RollingBack;
    const bool preservation_allowed = effective == OperationState::Preserving;
    return (!record.pending_rollback || rollback_allowed) && (!record.pending_preservation || preservation_allowed);
}

OperationState origin_state(RecoveryOriginStateV1 origin) {
    switch (origin) {
        case RecoveryOriginStateV1::Executing:
            return OperationState::Executing;
        case RecoveryOriginStateV1::AwaitingResolution:
            return OperationState::AwaitingResolution;
        case RecoveryOriginStateV1::Halted:
            return OperationState::Halted;
        case RecoveryOriginStateV1::Finalizing:
            return OperationState::Finalizing;
        case RecoveryOriginStateV1::Preserving:
            return OperationState::Preserving;
        case RecoveryOriginStateV1::RollingBack:
            return OperationState::RollingBack;
    }
    return OperationState::RecoveryRequired;
}

}  // namespace

namespace {

// A row's evidence is judged by the row alone: one equal to a row of the valid record passed
// there. The rules over all rows read one summary of them, gathered again each time.
Result<void> validate_lifecycle_over(const MergeOperationRecordV1& record, const SameParts* same) {
    const auto fail = [&]() -> Result<void> {
        ErrorCode code = ErrorCode::MergeRecordUnreadable;
        std::string_view detail = "operation state does not match participant or action state";
        if (record.state == OperationState::Completed) {
            code = ErrorCode::TerminalEvidenceMismatch;
            detail = "completed record retains an unfinished participant or action";
        } else if (record.state == OperationState::Aborted) {
            code = ErrorCode::TerminalRollbackMismatch;
            detail = "aborted record retains an unfinished participant or action";
        } else if (record.state == OperationState::RecoveryRequired) {
            code = ErrorCode::RecoveryEvidenceMismatch;
            detail = "recovery origin does not match participant or action state";
        }
        return model::fail(code, concat({"merge record '", record.merge_id, "' is invalid: ", detail}));
    };
    std::size_t place = 0;
    for (const auto& [key, row] : record.participants) {
        const bool known = same != nullptr && same->keys && same->rows[place];
        ++place;
        if (!known && !row_evidence_fits(row)) {
            return fail();
        }
    }
    OperationState effective = record.state;
    if (record.state == OperationState::RecoveryRequired) {
        if (!record.recovery_context) {
            return fail();
        }
        effective = origin_state(record.recovery_context->origin_state);
    }
    const RowStates rows(record.participants);
    if (!states_fit(effective, rows) || !journal_fits(effective, record, rows)) {
        return fail();
    }
    return {};
}

}  // namespace

Result<void> validate_v1_lifecycle(const MergeOperationRecordV1& record) { return validate_lifecycle_over(record, nullptr); }

namespace {

// Every pass, in order; with `same`, the checks that read only parts equal to the valid
// record's are skipped. The acceptance, publication and journal passes run whole: they read
// nearly every part, the texts they parse and hash are kept per distinct text, and they are
// cheap while their sections are absent, which is the whole of a merge's per-member steps.
Result<void> validate_passes(const MergeOperationRecordV1& record, const SameParts* same) {
    QVT_TRY(validate_common_rows(record, same));
    QVT_TRY(validate_actions_over(record, same));
    QVT_TRY(validate_lifecycle_over(record, same));
    QVT_TRY(validate_v1_acceptance(record));
    QVT_TRY(validate_v1_publication(record));
    return validate_v1_journal(record);
}

}  // namespace

Result<ValidatedV1Record> validate_v1_record_whole(MergeOperationRecordV1 record) {
    QVT_TRY(validate_passes(record, nullptr));
    return ValidatedV1Record(std::move(record));
}

Result<ValidatedV1Record> validate_v1_record_after(const ValidatedV1Record& previous, MergeOperationRecordV1 record) {
    const SameParts same = same_parts(previous.record(), record);
    if (!same.all()) {
        QVT_TRY(validate_passes(record, &same));
    }
    return ValidatedV1Record(std::move(record));
}

Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record) {
    // A transition validates the record it is about to write, and the store decodes the very
    // same record again from the bytes it wrote and from the next load. The last record this
    // thread found valid is kept as the valid record the next one is judged against: an equal
    // record passes without a check, and a transition's record, which differs from it in a row or
    // two, is judged only where it differs and where what differs is read.
    thread_local std::optional<MergeOperationRecordV1> last_valid;
    if (!last_valid) {
        QVT_TRY(validate_passes(record, nullptr));
        last_valid.emplace(record);
        return ValidatedV1Record(std::move(record));
    }
    const SameParts same = same_parts(*last_valid, record);
    if (same.all()) {
        return ValidatedV1Record(std::move(record));
    }
    QVT_TRY(validate_passes(record, &same));
    // Remembered without copying again the rows equal to the ones held: a transition changes a
    // row or two of a record that grows with the workspace.
    if (!same.keys) {
        last_valid.reset();
        last_valid.emplace(record);
        return ValidatedV1Record(std::move(record));
    }
    ParticipantMap held = std::move(last_valid->participants);
    ParticipantMap rows = std::move(record.participants);
    record.participants = ParticipantMap{};
    *last_valid = record;  // everything but the rows
    record.participants = std::move(rows);
    std::size_t place = 0;
    auto row = held.begin();
    for (const auto& [key, value] : record.participants) {
        if (!same.rows[place]) {
            row->second = value;
        }
        ++place;
        ++row;
    }
    last_valid->participants = std::move(held);
    return ValidatedV1Record(std::move(record));
}

}  // namespace qvt::merge_record::v1
