/*
 * Collects archived merge records by deleting the backup refs a finished merge left in its
 * repositories and then discarding the archive. handle_gc takes the workspace mutator lock,
 * refuses while a merge is open, and either leaves the whole store to its own gc or sends one
 * merge id to collect_one. That path decodes the record once, checks the recorded backup refs
 * against the live repositories and the archive's worklist, builds the response, and only then
 * deletes. The archive goes last, so a failure on the way leaves the evidence for another run.
 */
#include "commands/merge/gc.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "merge/authority/participant_path.hpp"
#include "git/operation_services.hpp"
#include "merge_record/archive/cleanup.hpp"
#include "merge_record/archive/common.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/response/record_projection.hpp"
#include "merge_record/response/rows.hpp"
#include "merge_record/response/status_response.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/v1/enums.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::commands::merge {
namespace {

namespace mr = merge_record;
using model::ErrorCode;

// The participant id of the workspace root. The preflight handles it apart from the members
// because its path is the root itself.
constexpr std::string_view root_id = "@root";

// The error with the artifact's member fields, unless it already names a member.
model::ModelError attach_member(model::ModelError error, const std::string& member_id, const std::string& member_path) {
    // An error from a deeper layer may already name the member it concerns, and that more exact
    // naming wins.
    if (error.member_id()) {
        return error;
    }
    return std::move(error).with_member_fields(member_id, member_path);
}

model::ModelError owner_refusal(ErrorCode code, std::string message, const std::string& member_id,
                                const std::string& member_path) {
    return model::ModelError(code, std::move(message)).with_member(member_id, member_path);
}

// One holder of preservation evidence during the preflight: a member, the root participant or the
// publication. The label is a view, so the id or literal behind it must outlive the owner.
struct Owner {
    std::string member_id;
    std::string member_path;
    std::filesystem::path repo_path;
    std::string_view label;  // the backup ref's target segment
};

// Checks the evidence of one owner and adds at most one artifact. No evidence, or a stash without
// a backup ref, is a success that adds nothing. The seen set is shared by all owners of one
// record.
model::Result<void> preflight_owner_evidence(const git::GitReader& backend, const std::string& merge_id,
                                             const Owner& owner, const std::vector<mr::v1::PreservationEvidence>& rows,
                                             std::set<std::pair<std::string, std::string>>& seen,
                                             std::vector<BackupArtifact>& artifacts) {
    const auto refuse = [&](ErrorCode code, std::string message) {
        return std::unexpected(owner_refusal(code, std::move(message), owner.member_id, owner.member_path));
    };
    if (rows.empty()) {
        return {};
    }
    if (rows.size() > 1) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation owner has multiple evidence rows");
    }
    const mr::v1::PreservationEvidence& row = rows.front();
    // A ref and its commit, and a stash id and its object id, are recorded in pairs. A ref without
    // its commit could not be compared with the repository before it is deleted.
    if (row.backup_ref.has_value() != row.backup_commit.has_value() ||
        row.stash_id.has_value() != row.stash_object_id.has_value()) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation evidence is incomplete");
    }
    if (!row.backup_ref) {
        return {};
    }
    // The repositories are SHA-1: a commit id is 40 hex digits.
    if (row.backup_commit->size() != 40 || !base::is_hex(*row.backup_commit)) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation backup commit is not a canonical Git object id");
    }
    // The name is worked out again from merge id and label and must match exactly, so an altered
    // or damaged record cannot make the collection delete some other ref, such as a branch.
    if (*row.backup_ref != mr::archive::backup_ref_name(merge_id, owner.label)) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation ref '" + *row.backup_ref +
                                                            "' is not owned by merge '" + merge_id + "' target '" +
                                                            owner.member_id + "'");
    }
    // The key joins path and ref, so the same ref name may occur in two repositories but not twice
    // in one.
    if (!seen.emplace(owner.member_path, *row.backup_ref).second) {
        return refuse(ErrorCode::MergeRecordUnreadable, "duplicate preservation backup ref evidence");
    }
    auto observed = backend.observe_direct_ref(owner.repo_path.string(), *row.backup_ref);
    if (!observed) {
        return std::unexpected(attach_member(std::move(observed).error(), owner.member_id, owner.member_path));
    }
    // An absent ref was deleted by an earlier run (or by hand) and is accepted.
    if (observed->kind == git::GitDirectRefObservation::Kind::NotDirect) {
        return refuse(ErrorCode::MergeDrift, "preservation ref '" + *row.backup_ref + "' is not a direct ref");
    }
    // A ref that has moved holds something the record does not know of, so it is refused as drift
    // and not deleted.
    if (observed->kind == git::GitDirectRefObservation::Kind::Direct && observed->target != *row.backup_commit) {
        return refuse(ErrorCode::MergeDrift, "preservation ref '" + *row.backup_ref +
                                                 "' no longer points to recorded commit '" + *row.backup_commit + "'");
    }
    // An absent ref is added too. After a run that stopped halfway, the list must still equal the
    // archive's worklist, which names the refs already deleted.
    artifacts.push_back({owner.member_id, owner.member_path, owner.repo_path, *row.backup_ref, *row.backup_commit});
    return {};
}

// Compares owner, ref and commit as sets, so order and repeated entries do not matter. A ref
// missing on either side refuses the collection, as does one with another commit.
model::Result<void> require_worklist_artifacts(const std::string& merge_id,
                                               const mr::archive::ArchivedCleanupWorklist& worklist,
                                               const std::vector<BackupArtifact>& artifacts) {
    std::set<std::tuple<std::string, std::string, std::string>> listed;
    for (const mr::archive::ArchivedBackupRefOwner& owner : worklist.backup_refs) {
        listed.emplace(owner.owner, owner.backup_ref, owner.backup_commit);
    }
    std::set<std::tuple<std::string, std::string, std::string>> proven;
    for (const BackupArtifact& artifact : artifacts) {
        proven.emplace(artifact.member_id, artifact.backup_ref, artifact.backup_commit);
    }
    if (listed != proven) {
        return std::unexpected(mr::archive::archived_unreadable_reason(
            merge_id, std::nullopt, mr::archive::cleanup_failure_text(mr::archive::CleanupFailure::Contradictory)));
    }
    return {};
}

// Collects one named archive. Every check and the whole response come before the first deletion,
// so a refusal up to that point leaves refs and archive as they were.
model::Result<protocol::MergeResponse> collect_one(const git::OperationServices& services,
                                                   const mr::store::MergeStore& store,
                                                   const std::filesystem::path& root, const std::string& merge_id,
                                                   const operation::OperationContext& context) {
    const mr::store::CanonicalMergeLocations locations =
        QVT_TRY(mr::store::acquire_canonical_merge_locations_in(*services.file_system, root, merge_id));
    if (!locations.archived) {
        return model::fail(ErrorCode::OperationNotFound,
                           "archived merge record '" + base::escaped_operand(merge_id) + "' was not found");
    }
    // A reference into locations, which therefore has to stay alive while the bytes are decoded.
    const std::string& bytes = *locations.archived->bytes;
    auto common = mr::archive::decode_archived_common(bytes);
    if (!common) {
        return model::fail(ErrorCode::ArchivedRecordUnreadable, "archived merge record '" + base::escaped_operand(merge_id) + "' is unreadable");
    }
    // The artifacts found here drive the later deletion, so what was checked and what is deleted
    // are the same list.
    const std::vector<BackupArtifact> artifacts =
        QVT_TRY(preflight_backup_artifacts(*services.repository, *services.file_system, root, common->record));
    // The one parse above serves every check; the store removes the archive without reading it again.
    const mr::archive::CheckedArchivedRecord checked = QVT_TRY(mr::archive::check_archived(*common, merge_id));
    // The archive's cleanup worklist decides which refs go; the preflight proved each of them
    // against the live repository, so the two must name the same refs.
    QVT_TRY(require_worklist_artifacts(merge_id, checked.cleanup, artifacts));
    // The response describes the state after the collection, though nothing has been deleted yet;
    // it is returned only if the deletions and the discard succeed.
    const mr::v0::MergeOperationRecordV0 after = post_gc_record(common->record);
    mr::response::MergeRecordRows rows =
        QVT_TRY(mr::response::record_rows(after.selected_targets, after.participants, after.publication, after.source_ref));
    protocol::MergeResponse response =
        QVT_TRY(mr::response::archived_status_response(merge_id, checked.projection, context));
    // The projection supplies the general part of the response; participants, preservations and
    // drift are then replaced by the rows of the reduced record, which no longer list the
    // participants' backup refs.
    response.participants = std::move(rows.summaries);
    response.preservations = std::move(rows.preservations);
    response.operation_drift.clear();
    for (const mr::v1::OperationDrift& drift : after.operation_drift) {
        response.operation_drift.push_back(mr::record_projection::to_protocol(drift));
    }
    // The recorded commit goes along with each deletion as the value expected there. The first
    // failure ends the run with refs already deleted, and the archive still in place lets a later
    // run take up the rest.
    for (const BackupArtifact& artifact : artifacts) {
        auto deleted = services.repository->delete_backup_ref_checked(artifact.repo_path.string(), artifact.backup_ref,
                                                                      artifact.backup_commit);
        if (!deleted) {
            return std::unexpected(attach_member(std::move(deleted).error(), artifact.member_id, artifact.member_path));
        }
    }
    // Must stay after the loop: the archive is the record of which refs belong to this merge, and
    // without it a remaining ref could not be checked or collected this way.
    QVT_TRY(store.discard_archived(root, merge_id));
    return response;
}

}  // namespace

// Clears the backup fields and keeps what still describes a stash. A row with a backup and a full
// stash pair survives with the stash alone; a row with only a backup disappears.
std::vector<mr::v1::PreservationEvidence> retain_remaining_stashes(std::vector<mr::v1::PreservationEvidence> rows) {
    std::vector<mr::v1::PreservationEvidence> kept;
    for (mr::v1::PreservationEvidence& row : rows) {
        row.backup_ref.reset();
        row.backup_commit.reset();
        if (row.stash_id && row.stash_object_id) {
            kept.push_back(std::move(row));
        }
    }
    return kept;
}

// Takes the record by value and changes that copy, so the caller's decoded record keeps its backup
// evidence.
mr::v0::MergeOperationRecordV0 post_gc_record(mr::v0::MergeOperationRecordV0 record) {
    for (auto& [id, participant] : record.participants) {
        participant.preservation = retain_remaining_stashes(std::move(participant.preservation));
    }
    return record;
}

// Gathers the backup refs of a finished record and proves them against the repositories without
// changing anything. The first refusal ends the walk, so the caller gets either the full list or
// an error.
model::Result<std::vector<BackupArtifact>> preflight_backup_artifacts(const git::GitReader& backend,
                                                                      const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root,
                                                                      const mr::v0::MergeOperationRecordV0& record) {
    // In any other state the merge may still need its backups for a continue or an abort, so just
    // these two states may be collected.
    if (record.state != mr::v1::OperationState::Completed && record.state != mr::v1::OperationState::Aborted) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "cannot collect open merge '" + record.merge_id +
                                                                 "' in state " +
                                                                 std::string(mr::v1::display_name(record.state)));
    }
    std::vector<BackupArtifact> artifacts;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& [id, participant] : record.participants) {
        // Left for the step after the loop, which uses the workspace root directly and does not
        // derive a path from the participant.
        if (id == root_id) {
            continue;
        }
        const std::filesystem::path repo = QVT_TRY(qvt::merge::authority::observe::validated_participant_path_in(fs, root, id, participant));
        // Both arms views, or the conditional builds a temporary string the view outlives.
        const std::string_view label =
            participant.target_kind == mr::v1::MergeTargetKind::Root ? std::string_view("root") : std::string_view(id);
        QVT_TRY(preflight_owner_evidence(backend, record.merge_id, Owner{id, participant.path, repo, label},
                                         participant.preservation, seen, artifacts));
    }
    if (const auto root_participant = record.participants.find(std::string(root_id));
        root_participant != record.participants.end()) {
        QVT_TRY(preflight_owner_evidence(backend, record.merge_id, Owner{std::string(root_id), ".", root, "root"},
                                         root_participant->second.preservation, seen, artifacts));
    }
    // The publication's root preservation keeps a backup ref of its own in the root repository.
    if (record.publication) {
        // Uses the same owner and seen set as the root participant. Both would have to carry the
        // same ref name, so a record in which both list a backup ref is refused as a duplicate.
        QVT_TRY(preflight_owner_evidence(backend, record.merge_id, Owner{std::string(root_id), ".", root, "root"},
                                         record.publication->root_preservation, seen, artifacts));
    }
    return artifacts;
}

model::Result<protocol::MergeResponse> handle_gc(const git::OperationServices& services,
                                                 const mr::store::MergeStore& store, const std::filesystem::path& root,
                                                 const std::optional<std::string>& merge_id,
                                                 const operation::OperationContext& context) {
    // Taken before the look at the open record and held until return. Otherwise another command
    // could open a merge between that check and the deletions.
    const runtime::WorkspaceMutatorLock lock =
        QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), root));
    if (const auto open = QVT_TRY(mr::classify_open_record(*services.file_system, root))) {
        // The refusal for an old record comes first, so that its own message is not hidden by the
        // general one below.
        QVT_TRY(open->refuse_if_pre_014());
        return model::fail(ErrorCode::OpenOperation,
                           "cannot collect archived merge records while merge '" + open->merge_id + "' is open");
    }
    // Without an id the store collects by its own rules and the reply is an idle status that lists
    // no merge; the backup checks above belong to the path for a named merge.
    if (!merge_id) {
        QVT_TRY(store.gc(root, std::nullopt));
        return mr::response::idle_status_response(context);
    }
    return collect_one(services, store, root, *merge_id, context);
}

}  // namespace qvt::commands::merge
