/*
 * Composes what the root commit will carry from a record's frozen acceptance, and lists a stored
 * candidate as files. build_v1_candidate reparses the accepted texts, resolves the branch and base
 * commit, and compares them with the observed root head before it assembles marker, integrity data
 * and digests. candidate_files serves the later step, when candidate and marker path are already
 * in the record. The record is taken as const throughout, so storing the payload is up to the
 * caller.
 */
#include "merge/integration/candidate.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "merge/integration/complete_lock.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge/integration/marker.hpp"
#include "records/conf_integrity.hpp"
#include "records/encoding.hpp"
#include "records/marker.hpp"

namespace qvt::merge::integration {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using model::ModelError;

namespace {

constexpr std::string_view candidate_root_target = "@root";

std::unexpected<ModelError> candidate_refusal(std::string_view merge_id, std::string_view detail) {
    return std::unexpected(candidate_error(merge_id, detail));
}

// A view over the same memory, not a copy; the text must stay alive while the span is used.
std::span<const std::uint8_t> candidate_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ModelError candidate_error(std::string_view merge_id, std::string_view detail) {
    return ModelError(ErrorCode::CandidateIntegrityMismatch,
                      "merge '" + std::string(merge_id) + "' candidate rejected: " + std::string(detail));
}

// For source "feature" with ids "m1" and "o1" the subject is "qvt merge: feature", followed by an
// empty line, "QVT-Merge-ID: m1" and "QVT-Operation-ID: o1". The empty line keeps the ids out of
// the git subject, and no newline follows the last one.
std::string composition_message(std::string_view source_ref, std::string_view merge_id, std::string_view operation_id) {
    return "qvt merge: " + std::string(source_ref) + "\n\nQVT-Merge-ID: " + std::string(merge_id) +
           "\nQVT-Operation-ID: " + std::string(operation_id);
}

std::string composition_message(const v1::MergeOperationRecordV1& record) {
    return composition_message(record.source_ref, record.merge_id, record.operation_id);
}

// The manifest is taken from the metadata base, but the lock is the completed accepted one, not
// the lock text stored in that base. The workspace ids are compared again because both are parsed
// afresh from the stored text.
model::Result<std::pair<records::ManifestArtifact, records::LockArtifact>> candidate_artifacts(
    const v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) {
        return candidate_refusal(record.merge_id, "accepted workspace is missing");
    }
    const v1::AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    auto manifest =
        QVT_TRY(records::encoding::parse_yaml<records::ManifestArtifact>(accepted.metadata_base.manifest_exact_yaml));
    QVT_TRY(manifest.validate());
    auto lock = QVT_TRY(records::LockArtifact::from_yaml(accepted.lock.exact_yaml));
    if (manifest.workspace.id != record.workspace_id || lock.workspace_id != record.workspace_id) {
        return candidate_refusal(record.merge_id, "accepted metadata identifies a different workspace");
    }
    return std::pair{std::move(manifest), std::move(lock)};
}

model::Result<PublicationBase> publication_base(const v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) {
        return candidate_refusal(record.merge_id, "accepted workspace is missing");
    }
    const v1::RootPublicationInputV1& root = record.accepted_workspace->root;
    if (!root.publication_branch) {
        return candidate_refusal(record.merge_id, "accepted publication branch is missing");
    }
    const std::string& branch = *root.publication_branch;
    // The base must be attached to the very branch frozen for publication. A detached base, or one
    // on another branch, matches neither test and ends in the refusal.
    if (const auto* born = std::get_if<v1::AcceptedRootBaseV1::BornAttached>(&root.base.value);
        born != nullptr && born->symbolic_branch == branch) {
        return PublicationBase{branch, born->commit};
    }
    if (const auto* unborn = std::get_if<v1::AcceptedRootBaseV1::UnbornAttached>(&root.base.value);
        unborn != nullptr && unborn->symbolic_branch == branch) {
        // No commit means the branch is still unborn; the head check in build_v1_candidate then
        // expects the root to have none either.
        return PublicationBase{branch, std::nullopt};
    }
    return candidate_refusal(record.merge_id, "accepted root cannot publish on the frozen branch");
}

model::Result<CandidatePayload> build_v1_candidate(const v1::MergeOperationRecordV1& record,
                                                   const CandidateInputs& inputs) {
    // An existing candidate also makes the record not ready, so a second call cannot compose a
    // replacement for one already stored.
    const bool ready = record.state == v1::OperationState::Finalizing && record.publication &&
                       record.publication->step == v1::PublicationStep::PreparingCandidate &&
                       !record.publication->candidate;
    if (!ready) {
        return candidate_refusal(record.merge_id, "record is not candidate-ready");
    }
    if (!record.accepted_workspace) {
        return candidate_refusal(record.merge_id, "accepted workspace is missing");
    }
    const v1::AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    auto [manifest, lock] = QVT_TRY(candidate_artifacts(record));
    const PublicationBase base = QVT_TRY(publication_base(record));
    const git::GitHeadState& head = inputs.root_head;
    // The head must be exactly the frozen base. If "main" was frozen at "c1", then "main" at "c2",
    // another branch at "c1" or a detached "c1" all count as drift, because the candidate would be
    // built on the wrong parent.
    if (head.detached || head.commit != base.base_commit || head.branch != base.branch) {
        return std::unexpected(ModelError(ErrorCode::MergeDrift, "workspace root changed after acceptance was frozen")
                                   .with_member(std::string(candidate_root_target), "."));
    }
    records::MarkerMergeArtifact merge_section = QVT_TRY(marker_merge_from_v1_acceptance(record));

    records::MarkerArtifact marker;
    marker.schema = std::string(records::marker_schema_v0);
    marker.qvt_commit_id = inputs.marker_id;
    marker.workspace_id = record.workspace_id;
    marker.created_at = record.created_at;
    marker.created_by = records::CreatedByArtifact{inputs.actor_id};
    // Records the commit the root stood on before publication; it is empty for an unborn branch.
    marker.root = records::MarkerRootArtifact{".", base.base_commit, base.branch};
    marker.selected_targets = record.selected_targets;
    for (const std::string& target : record.selected_targets) {
        // A target whose change cannot be decided is published as changed.
        auto changed = selected_v1_result_changed(record, target);
        if (!changed || *changed) {
            marker.committed_targets.push_back(target);
        }
    }
    // The root is listed as committed even when it was not selected or did not change. A single
    // selected and changed target "a" gives "a", "@root"; the search avoids listing the root
    // twice.
    if (std::ranges::find(marker.committed_targets, candidate_root_target) == marker.committed_targets.end()) {
        marker.committed_targets.emplace_back(candidate_root_target);
    }
    marker.members = lock.members;
    marker.merge = std::move(merge_section);
    std::string marker_yaml = QVT_TRY(marker.to_yaml());

    v1::ConfIntegrityPublication conf;
    // Computed over the exact accepted texts, not over a new rendering of the parsed manifest and
    // lock, so it matches the frozen bytes.
    conf.yaml = QVT_TRY(records::conf_integrity::conf_integrity_for_bytes(
        candidate_bytes(accepted.metadata_base.manifest_exact_yaml), candidate_bytes(accepted.lock.exact_yaml)));
    conf.baseline = inputs.baseline_conf_integrity;

    CandidatePayload payload;
    v1::PublicationCandidate& candidate = payload.candidate;
    candidate.marker_id = inputs.marker_id;
    candidate.root_branch = base.branch;
    candidate.actor_id = inputs.actor_id;
    candidate.conf_integrity = std::move(conf);
    // This is the lock of the metadata base: for a selected root it is the one from the root's
    // result commit, not the operation baseline's.
    candidate.baseline_lock_yaml = accepted.metadata_base.lock_exact_yaml;
    candidate.lock_yaml = accepted.lock.exact_yaml;
    candidate.baseline_boundary_text = inputs.baseline_boundary_text;
    candidate.boundary_text = inputs.boundary_text;
    candidate.baseline_boundary_sha256 = QVT_TRY(digest(candidate.baseline_boundary_text));
    // Hashed before marker_yaml is moved into the candidate below; swapping the two would hash a
    // moved-from string.
    candidate.marker_sha256 = QVT_TRY(digest(marker_yaml));
    candidate.boundary_sha256 = QVT_TRY(digest(candidate.boundary_text));
    candidate.marker_yaml = std::move(marker_yaml);
    // The path is returned beside the candidate, and candidate_files later expects to find one in
    // the record. A marker id "x1" gives the file name "x1.yaml".
    payload.marker_path = std::string(markers_directory) + "/" + inputs.marker_id + ".yaml";
    payload.lock_sha256 = QVT_TRY(digest(candidate.lock_yaml));
    return payload;
}

// Each level is checked before it is dereferenced, and each gap has its own message, so a refusal
// shows how far publication had got.
model::Result<std::vector<git::GitCandidateFile>> candidate_files(const v1::MergeOperationRecordV1& record) {
    if (!record.publication) {
        return candidate_refusal(record.merge_id, "publication progress is missing");
    }
    if (!record.publication->candidate) {
        return candidate_refusal(record.merge_id, "publication candidate is missing");
    }
    if (!record.publication->candidate_marker_path) {
        return candidate_refusal(record.merge_id, "candidate marker path is missing");
    }
    return candidate_files_of(*record.publication->candidate, *record.publication->candidate_marker_path);
}

// Needs no record, so it also works on a candidate that has not been stored yet. The lock comes
// first, then the marker, then whatever append_candidate adds for the integrity data.
std::vector<git::GitCandidateFile> candidate_files_of(const v1::PublicationCandidate& candidate,
                                                      std::string_view marker_path) {
    std::vector<git::GitCandidateFile> files;
    files.push_back(git::GitCandidateFile{std::string(lock_file_path), candidate.lock_yaml});
    files.push_back(git::GitCandidateFile{std::string(marker_path), candidate.marker_yaml});
    integrity::append_candidate(candidate, files);
    return files;
}

}  // namespace qvt::merge::integration
