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

std::optional<std::string> sha256_of(std::string_view text) {
    auto digest = records::conf_integrity::sha256_hex(base::bytes_of(text));
    if (!digest) {
        return std::nullopt;
    }
    return *digest;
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

// A row is judged by itself and the record's merge and operation identifiers alone (the commit
// message's trailer names them): one equal to a row of a record that passed, under the same
// identifiers, passes too.
bool row_known_valid(const MergeOperationRecordV1& record, const MergeOperationRecordV1* valid,
                     const std::string& key, const MergeParticipantRecord& row) {
    if (valid == nullptr || valid->merge_id != record.merge_id || valid->operation_id != record.operation_id) {
        return false;
    }
    const auto found = valid->participants.find(key);
    return found != valid->participants.end() && found->second == row;
}

// `known`, where given, is told by place which rows were found equal to `valid`'s.
Result<void> validate_common_rows(const MergeOperationRecordV1& record, const MergeOperationRecordV1* valid,
                                  std::vector<bool>* known = nullptr);

}  // namespace

Result<void> validate_common_v1_record(const MergeOperationRecordV1& record) {
    return validate_common_rows(record, nullptr);
}

namespace {

Result<void> validate_common_rows(const MergeOperationRecordV1& record, const MergeOperationRecordV1* valid,
                                  std::vector<bool>* known) {
    QVT_TRY(check(record.schema == record_schema && record.record_schema_version == 1, record,
                  "the v1 envelope is inconsistent"));
    QVT_TRY(validate_portable_id(record, "workspace_id", "ws_", record.workspace_id));
    QVT_TRY(validate_portable_id(record, "operation_id", "op_", record.operation_id));
    const bool slug = !record.merge_id.empty() && record.merge_id != "." && record.merge_id != ".." &&
                      records::validation::is_portable(record.merge_id);
    QVT_TRY(check(slug, record, "merge_id is not a portable slug"));
    QVT_TRY(require_text(record, "writer_version", record.writer_version));
    QVT_TRY(require_text(record, "source_ref", record.source_ref));
    QVT_TRY(require_text(record, "created_at", record.created_at));

    const MergeBaseline& baseline = record.baseline;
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

    std::set<std::string_view> seen;
    for (const std::string& target : record.selected_targets) {
        QVT_TRY(validate_target_id(record, "selected target", target));
        QVT_TRY(check(seen.insert(target).second, record, concat({"selected target '", target, "' is duplicated"})));
        QVT_TRY(check(record.participants.contains(target), record,
                      concat({"selected target '", target, "' has no participant"})));
    }
    QVT_TRY(check(!record.selected_targets.empty(), record, "selected target set is empty"));
    const auto root = std::ranges::find(record.selected_targets, root_target);
    QVT_TRY(check(root == record.selected_targets.end() || root + 1 == record.selected_targets.end(), record,
                  "selected root is not the final target"));
    QVT_TRY(check(record.participants.size() == record.selected_targets.size(), record,
                  "participant keys do not equal selected targets"));

    if (known != nullptr) {
        known->assign(record.participants.size(), false);
    }
    std::size_t place = 0;
    for (const auto& [key, row] : record.participants) {
        if (row_known_valid(record, valid, key, row)) {
            if (known != nullptr) {
                (*known)[place] = true;
            }
        } else {
            QVT_TRY(validate_participant_row(record, key, row));
        }
        ++place;
    }
    QVT_TRY(validate_v1_baseline(record));
    if (record.accepted_workspace) {
        QVT_TRY(validate_accepted_workspace(record, *record.accepted_workspace));
    }
    if (record.publication) {
        QVT_TRY(validate_preservation_evidence(record, record.publication->root_preservation));
    }
    return validate_preservation_object_ids(record);
}

}  // namespace

namespace {

// Whether the baseline's bytes hash to the digests it names. The bytes never change while a
// merge's record is rewritten and validated at every step, so the last bytes this thread hashed
// are kept with their digests: the very same bytes (compared in full) are not hashed again.
bool baseline_digests_match(const std::string& manifest_yaml, const std::string& manifest_sha256,
                            const std::string& lock_yaml, const std::string& lock_sha256) {
    struct Hashed {
        std::string manifest_yaml;
        std::string lock_yaml;
        std::optional<std::string> manifest_sha256;
        std::optional<std::string> lock_sha256;
    };
    thread_local std::optional<Hashed> last;
    if (!last || last->manifest_yaml != manifest_yaml || last->lock_yaml != lock_yaml) {
        last.reset();
        last.emplace(Hashed{manifest_yaml, lock_yaml, sha256_of(manifest_yaml), sha256_of(lock_yaml)});
    }
    return last->manifest_sha256 == manifest_sha256 && last->lock_sha256 == lock_sha256;
}

// A baseline manifest and lock parsed from exactly these bytes.
struct ParsedBaselineArtifacts {
    std::string manifest_yaml;
    std::string lock_yaml;
    records::ManifestArtifact manifest;
    records::LockArtifact lock;
};

// The baseline's manifest and lock, parsed. A merge's baseline never changes while its record is
// rewritten and decoded again at every step, and parsing is a function of the bytes alone, so the
// last pair parsed by this thread is kept and reused for the very same bytes; every check below
// still runs on it at every decode.
Result<const ParsedBaselineArtifacts*> parsed_baseline_artifacts(const MergeOperationRecordV1& record,
                                                                  const std::string& manifest_yaml,
                                                                  const std::string& lock_yaml) {
    thread_local std::optional<ParsedBaselineArtifacts> last;
    if (last && last->manifest_yaml == manifest_yaml && last->lock_yaml == lock_yaml) {
        return &*last;
    }
    auto manifest = records::ManifestArtifact::from_yaml(manifest_yaml);
    QVT_TRY(check(manifest.has_value(), record, "baseline manifest bytes are invalid"));
    auto lock = records::LockArtifact::from_yaml(lock_yaml);
    QVT_TRY(check(lock.has_value(), record, "baseline lock bytes are invalid"));
    last.reset();
    last.emplace(ParsedBaselineArtifacts{manifest_yaml, lock_yaml, std::move(*manifest), std::move(*lock)});
    return &*last;
}

}  // namespace

Result<void> validate_v1_baseline(const MergeOperationRecordV1& record) {
    const MergeBaseline& baseline = record.baseline;
    QVT_TRY(check(baseline.manifest_yaml.has_value(), record, "baseline manifest bytes are missing"));
    QVT_TRY(check(baseline.lock_yaml.has_value(), record, "baseline lock bytes are missing"));
    QVT_TRY(check(baseline_digests_match(*baseline.manifest_yaml, baseline.manifest_sha256, *baseline.lock_yaml,
                                         baseline.lock_sha256),
                  record, "baseline bytes do not match their digests"));
    const ParsedBaselineArtifacts* parsed =
        QVT_TRY(parsed_baseline_artifacts(record, *baseline.manifest_yaml, *baseline.lock_yaml));
    const records::ManifestArtifact* manifest = &parsed->manifest;
    const records::LockArtifact* lock = &parsed->lock;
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

Result<void> validate_v1_actions(const MergeOperationRecordV1& record) {
    for (const auto& [key, row] : record.participants) {
        if (!row.pending_action) {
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

bool states_fit(OperationState effective, const ParticipantMap& participants) {
    const auto any = [&](auto pred) {
        return std::ranges::any_of(participants, [&](const auto& entry) { return pred(entry.second); });
    };
    const auto all_in = [&](std::initializer_list<PS> allowed) {
        return std::ranges::all_of(participants, [&](const auto& entry) {
            return std::ranges::find(allowed, entry.second.state) != allowed.end();
        });
    };
    const auto has = [&](PS state) {
        return any([&](const MergeParticipantRecord& row) { return row.state == state; });
    };
    switch (effective) {
        case OperationState::Executing:
        case OperationState::Preserving:
            return !has(PS::Aborted) && !has(PS::RolledBack);
        case OperationState::AwaitingResolution:
            return has(PS::Conflicted) &&
                   !any([](const MergeParticipantRecord& row) { return row.error.has_value(); }) &&
                   all_in({PS::UpToDate, PS::FastForwarded, PS::Merged, PS::Conflicted, PS::Continued});
        case OperationState::Halted:
            return any([](const MergeParticipantRecord& row) {
                       return row.state == PS::Failed || (row.state == PS::Conflicted && row.error.has_value());
                   }) &&
                   !has(PS::Planned) && !has(PS::Aborted) && !has(PS::RolledBack);
        case OperationState::Finalizing:
        case OperationState::Completed:
            return all_in({PS::UpToDate, PS::FastForwarded, PS::Merged, PS::Continued});
        case OperationState::RollingBack:
            return true;
        case OperationState::Aborted:
            return all_in({PS::Aborted, PS::RolledBack});
        case OperationState::RecoveryRequired:
            return false;
    }
    return false;
}

bool journal_fits(OperationState effective, const MergeOperationRecordV1& record) {
    const auto pending = std::ranges::count_if(
        record.participants, [](const auto& entry) { return entry.second.pending_action.has_value(); });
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

Result<void> validate_v1_lifecycle(const MergeOperationRecordV1& record) {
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
    if (!std::ranges::all_of(record.participants, [](const auto& entry) { return row_evidence_fits(entry.second); })) {
        return fail();
    }
    OperationState effective = record.state;
    if (record.state == OperationState::RecoveryRequired) {
        if (!record.recovery_context) {
            return fail();
        }
        effective = origin_state(record.recovery_context->origin_state);
    }
    if (!states_fit(effective, record.participants) || !journal_fits(effective, record)) {
        return fail();
    }
    return {};
}

Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record) {
    // A transition validates the record it is about to write, and the store decodes the very
    // same record again from the bytes it wrote and from the next load. The passes are a function
    // of the record alone, so the last record this thread found valid is kept and an equal one
    // is valid without running them again; any other record runs every pass. A transition
    // changes a row or two of the record before it, so of the participant rows only those that
    // differ from the last valid record's are judged again.
    thread_local std::optional<MergeOperationRecordV1> last_valid;
    if (last_valid && *last_valid == record) {
        return ValidatedV1Record(std::move(record));
    }
    std::vector<bool> known;
    QVT_TRY(validate_common_rows(record, last_valid ? &*last_valid : nullptr, &known));
    QVT_TRY(validate_v1_actions(record));
    QVT_TRY(validate_v1_lifecycle(record));
    QVT_TRY(validate_v1_acceptance(record));
    QVT_TRY(validate_v1_publication(record));
    QVT_TRY(validate_v1_journal(record));
    // Remembered without copying again the rows found equal to the ones held: a transition
    // changes a row or two of a record that grows with the workspace.
    const bool same_rows = last_valid && last_valid->participants.size() == record.participants.size() &&
                           std::ranges::equal(last_valid->participants, record.participants, {},
                                              [](const auto& entry) -> const std::string& { return entry.first; },
                                              [](const auto& entry) -> const std::string& { return entry.first; });
    if (!same_rows) {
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
        if (!known[place]) {
            row->second = value;
        }
        ++place;
        ++row;
    }
    last_valid->participants = std::move(held);
    return ValidatedV1Record(std::move(record));
}

}  // namespace qvt::merge_record::v1
