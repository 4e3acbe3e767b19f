// Validation and text conversions of the manifest, lock, snapshot and commit marker.

#include <set>
#include <vector>

#include "records/encoding.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/member_path.hpp"
#include "records/snapshot.hpp"
#include "records/validation.hpp"

namespace qvt::records {

using model::ErrorCode;
using model::fail;
using model::Result;
namespace v = validation;

// ---- manifest ----

Result<void> ManifestArtifact::validate() const {
    // The checks run in order and the first failure ends them through QVT_TRY, so a caller sees
    // one error even when several members are wrong. Both from_yaml and to_yaml come through here,
    // so the same rules hold for reading and for writing.
    QVT_TRY(v::require_schema(schema, manifest_schema_v0));
    QVT_TRY(v::parse_id("workspace.id", "ws_", workspace.id));
    std::set<std::string> ids;
    // Filled with active members only, so an inactive member may keep a path that an active one
    // now uses.
    std::vector<MemberPath> active_paths;
    for (const ManifestMember& member : members) {
        QVT_TRY(v::parse_id("member.id", "mem_", member.id));
        QVT_TRY(v::parse_id("member.source_id", "src_", member.source_id));
        // The parsed path is dropped: this call only tests the text, and does so for inactive
        // members too. Active ones are parsed again below to fill active_paths.
        QVT_TRY(MemberPath::parse(member.path));
        if (member.desired) {
            const DesiredRefArtifact& desired = *member.desired;
            // local_only has two accepted states, absent and true. An explicit false is refused
            // here, so the count below meets it either as a real target or not at all.
            if (desired.local_only && !*desired.local_only) {
                return fail(ErrorCode::InvalidRequest, "desired.local_only must be true when present");
            }
            QVT_TRY(v::validate_optional_text("desired.branch", desired.branch));
            QVT_TRY(v::validate_optional_text("desired.commit", desired.commit));
            QVT_TRY(v::validate_optional_text("desired.git_tag", desired.git_tag));
            // Each target present adds one and the sum must be exactly 1. A branch alone passes, a
            // branch with a commit gives 2 and fails, and a desired block with nothing set gives 0
            // and fails as well. A member without a desired block skips the rule.
            const int targets = (desired.branch ? 1 : 0) + (desired.commit ? 1 : 0) + (desired.git_tag ? 1 : 0) +
                                (desired.local_only.value_or(false) ? 1 : 0);
            if (targets != 1) {
                return fail(ErrorCode::InvalidRequest, "desired ref must specify exactly one target");
            }
        }
        // The set starts afresh for each member, so two members may both have a remote called
        // origin while one member may not list it twice. This pass comes before the check for
        // empty text, so two remotes with empty names are reported as duplicates.
        std::set<std::string> remote_names;
        for (const RemoteArtifact& remote : member.remotes) {
            if (!remote_names.insert(remote.name).second) {
                return fail(ErrorCode::InvalidRequest, "duplicate remote name '" + remote.name + "'");
            }
        }
        for (const RemoteArtifact& remote : member.remotes) {
            QVT_TRY(v::require_non_empty("remote.name", remote.name));
            QVT_TRY(v::require_non_empty("remote.url", remote.url));
        }
        // Ids must be unique across active and inactive members alike; insert gives false in
        // second when the id was already there.
        if (!ids.insert(member.id).second) {
            return fail(ErrorCode::InvalidRequest, "duplicate member id '" + member.id + "'");
        }
        if (member.active) {
            active_paths.push_back(QVT_TRY(MemberPath::parse(member.path)));
        }
    }
    // Runs after the loop because a collision exists only between two paths: active members at
    // libs and libs/a each parse on their own, but are refused together.
    return validate_member_path_set(active_paths);
}

// Parsing settles the shape of the document and validate the rules between its fields, so a
// returned manifest has passed both.
Result<ManifestArtifact> ManifestArtifact::from_yaml(std::string_view text) {
    ManifestArtifact manifest = QVT_TRY(encoding::parse_yaml<ManifestArtifact>(text));
    QVT_TRY(manifest.validate());
    return manifest;
}

// Validation comes first, so a manifest that breaks a rule is never turned into text.
// manifest_header is put in front of the emitted body as plain text.
Result<std::string> ManifestArtifact::to_yaml() const {
    QVT_TRY(validate());
    const std::string body = QVT_TRY(encoding::emit_yaml(*this));
    return std::string(manifest_header) + body;
}

// ---- lock ----

Result<void> ResolvedMemberArtifact::validate(bool require_source_id) const {
    // require_source_id is where the callers differ: lock rows pass true, the rows of snapshots
    // and markers pass false. A source_id that is present must be well formed in either case.
    QVT_TRY(MemberPath::parse(path));
    if (require_source_id && !source_id) {
        return fail(ErrorCode::InvalidRequest, "resolved member source_id is required");
    }
    if (source_id) {
        QVT_TRY(v::parse_id("member.source_id", "src_", *source_id));
    }
    QVT_TRY(v::validate_optional_text("commit", commit));
    QVT_TRY(v::validate_optional_text("branch", branch));
    QVT_TRY(v::validate_optional_text("upstream", upstream));
    return {};
}

// A lock names two schemas, its own and the manifest's, and both must match before any id or row
// is looked at. The member id is the key of the row, so it is checked here and not by the row's
// own validate.
Result<void> LockArtifact::validate() const {
    QVT_TRY(v::require_schema(schema, lock_schema_v0));
    QVT_TRY(v::require_schema(manifest_schema, manifest_schema_v0));
    QVT_TRY(v::parse_id("workspace_id", "ws_", workspace_id));
    for (const auto& [id, row] : members) {
        QVT_TRY(v::parse_id("member id", "mem_", id));
        QVT_TRY(row.validate(true));
    }
    return {};
}

Result<LockArtifact> LockArtifact::from_yaml(std::string_view text) {
    LockArtifact lock = QVT_TRY(encoding::parse_yaml<LockArtifact>(text));
    QVT_TRY(lock.validate());
    return lock;
}

// ---- snapshot ----

Result<void> validate_member_record(std::string_view created_at, const CreatedByArtifact& created_by,
                                    const std::vector<std::string>& selected_members, const ResolvedMembers& members) {
    // created_at only has to be non-empty; its format is not examined here. Selected members are
    // checked for the form of their ids, and an empty list passes.
    QVT_TRY(v::require_non_empty("created_at", created_at));
    QVT_TRY(v::require_non_empty("created_by.actor_id", created_by.actor_id));
    for (const std::string& selected : selected_members) {
        QVT_TRY(v::parse_id("selected member", "mem_", selected));
    }
    for (const auto& [id, row] : members) {
        QVT_TRY(v::parse_id("member id", "mem_", id));
        QVT_TRY(row.validate(false));
    }
    return {};
}

// The snapshot's own fields are checked first, then the part it has in common with commit markers.
Result<void> SnapshotArtifact::validate_for_read() const {
    QVT_TRY(v::require_schema(schema, snapshot_schema_v0));
    QVT_TRY(v::parse_id("workspace_id", "ws_", workspace_id));
    QVT_TRY(v::require_slug(snapshot_id));
    return validate_member_record(created_at, created_by, selected_members, members);
}

// ---- commit marker ----

Result<void> MarkerMergeArtifact::validate() const {
    // Targets and participants must name the same set. The loop over targets looks for a row for
    // each one, and the loop over participants refuses a row that no target asked for: with
    // targets A and B and rows for A, B and C, the first loop passes and the second fails on C.
    QVT_TRY(v::require_non_empty("merge.merge_id", merge_id));
    QVT_TRY(v::require_non_empty("merge.operation_id", operation_id));
    QVT_TRY(v::require_non_empty("merge.source_ref", source_ref));
    if (selected_targets.empty()) {
        return fail(ErrorCode::InvalidRequest, "merge.selected_targets must contain at least one target");
    }
    std::set<std::string> selected;
    for (const std::string& target : selected_targets) {
        // "@root" is a fixed word and not a member id, so it skips the id check and must have a
        // row of the Root kind.
        const bool is_root = target == "@root";
        if (!is_root) {
            QVT_TRY(v::parse_id("merge selected target", "mem_", target));
        }
        if (!selected.insert(target).second) {
            return fail(ErrorCode::InvalidRequest, "duplicate merge selected target '" + target + "'");
        }
        const auto row = participants.find(target);
        if (row == participants.end()) {
            return fail(ErrorCode::InvalidRequest, "merge selected target '" + target + "' has no participant evidence");
        }
        const MarkerMergeTargetKind expected = is_root ? MarkerMergeTargetKind::Root : MarkerMergeTargetKind::Member;
        if (row->second.target_kind != expected) {
            return fail(ErrorCode::InvalidRequest, "merge participant '" + target + "' has the wrong target kind");
        }
    }
    for (const auto& [key, row] : participants) {
        if (key != "@root") {
            QVT_TRY(v::parse_id("merge participant", "mem_", key));
        }
        if (!selected.contains(key)) {
            return fail(ErrorCode::InvalidRequest, "merge participant '" + key + "' is not a selected target");
        }
        QVT_TRY(v::require_non_empty("merge participant target_branch", row.target_branch));
        QVT_TRY(v::require_non_empty("merge participant before_commit", row.before_commit));
        QVT_TRY(v::require_non_empty("merge participant source_commit", row.source_commit));
        QVT_TRY(v::require_non_empty("merge participant resulting_commit", row.resulting_commit));
    }
    QVT_TRY(v::validate_optional_text("merge.root_merge_commit", root_merge_commit));
    // The root merge commit and the @root row come together or not at all. The order of the next
    // three checks matters: the last one reads root_row->second, which is valid only because the
    // check before it has already returned when there is a commit but no row.
    const auto root_row = participants.find("@root");
    if (!root_merge_commit && root_row != participants.end()) {
        return fail(ErrorCode::InvalidRequest, "merge.root_merge_commit is required when @root participated");
    }
    if (root_merge_commit && root_row == participants.end()) {
        return fail(ErrorCode::InvalidRequest, "merge.root_merge_commit requires an explicit @root participant");
    }
    if (root_merge_commit && *root_merge_commit != root_row->second.resulting_commit) {
        return fail(ErrorCode::InvalidRequest, "merge.root_merge_commit does not match the @root result");
    }
    return {};
}

Result<void> MarkerArtifact::validate() const {
    QVT_TRY(v::require_schema(schema, marker_schema_v0));
    QVT_TRY(v::require_uuid_v7("qvt_commit_id", qvt_commit_id));
    QVT_TRY(v::parse_id("workspace_id", "ws_", workspace_id));
    if (origin_url_hash) {
        QVT_TRY(v::validate_origin_url_hash(*origin_url_hash));
    }
    if (root.path != ".") {
        return fail(ErrorCode::InvalidRequest, "marker root.path must be .");
    }
    QVT_TRY(v::validate_optional_text("root.before_commit", root.before_commit));
    QVT_TRY(v::validate_optional_text("root.branch", root.branch));
    for (const std::string& target : selected_targets) {
        QVT_TRY(v::validate_target_ref("selected target", target));
    }
    for (const std::string& target : committed_targets) {
        QVT_TRY(v::validate_target_ref("committed target", target));
    }
    if (merge) {
        // Vectors compare by length and order, so the same targets in another order do not match.
        // Once the lists are equal, the rules of merge->validate(), such as no duplicates, hold
        // for the marker's own list too.
        if (selected_targets != merge->selected_targets) {
            return fail(ErrorCode::InvalidRequest, "marker selected_targets must match merge selected_targets");
        }
        QVT_TRY(merge->validate());
    }
    // The list of selected members is passed empty because the marker's targets were checked above
    // by validate_target_ref, outside the shared member check.
    return validate_member_record(created_at, created_by, {}, members);
}

Result<MarkerArtifact> MarkerArtifact::from_yaml(std::string_view text) {
    MarkerArtifact marker = QVT_TRY(encoding::parse_yaml<MarkerArtifact>(text));
    QVT_TRY(marker.validate());
    return marker;
}

// The text is the emitter's output alone, with no header in front as the manifest has.
Result<std::string> MarkerArtifact::to_yaml() const {
    QVT_TRY(validate());
    return encoding::emit_yaml(*this);
}

}  // namespace qvt::records
