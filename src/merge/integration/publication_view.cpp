/*
 * Compares what Git and the root's files show with what the record's status view says, and writes
 * nothing. The small helpers turn the record into expectations: the candidate, its files, its
 * message and the parent commit. The evidence observation has three outcomes, exact, mismatch or
 * none, and the two predicates at the end build on it: a finalized root needs exact, an
 * interrupted rollback needs none. Both predicates check the record first, then the evidence
 * commit, then the file prefix, and last the Git status. False means the root does not stand
 * there, while an error means a read failed or the record lacks something needed to answer.
 */
#include "merge/integration/publication_view.hpp"

#include <algorithm>

#include "filesystem/document_read.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/complete_lock.hpp"
#include "merge_record/v1/candidate_rules.hpp"
#include "records/encoding.hpp"
#include "records/exclude_block.hpp"

namespace qvt::merge::integration {

namespace v1 = merge_record::v1;
using merge_record::MergeStatusRecordView;
using model::ErrorCode;
using model::ModelError;

namespace {

std::unexpected<ModelError> view_unreadable(std::string_view message) {
    return std::unexpected(ModelError(ErrorCode::MergeRecordUnreadable, std::string(message)));
}

bool view_row_succeeded(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == UpToDate || state == FastForwarded || state == Merged || state == Continued;
}

// The status touches candidate files only (and, when asked, only candidate files were renamed).
model::Result<bool> status_within_candidate(const git::GitReader& git, const std::filesystem::path& root,
                                            const MergeStatusRecordView& view, bool renamed_from_too) {
    // An operation in progress at the root answers no before the status is read.
    if (QVT_TRY(git.repository_state(root.string())) != git::GitRepositoryState::None) {
        return false;
    }
    const git::GitStatus status = QVT_TRY(git.status(root.string()));
    if (status.conflicted != 0) {
        return false;
    }
    const std::vector<git::GitCandidateFile> files = QVT_TRY(candidate_files_view(view));
    const auto is_candidate = [&](const std::string& path) {
        return std::ranges::any_of(files, [&](const git::GitCandidateFile& file) { return file.path == path; });
    };
    // An empty status passes. With `renamed_from_too`, a rename from `notes.txt` onto a candidate
    // path is refused because its old path is not a candidate; without it only the new path
    // counts.
    return std::ranges::all_of(status.entries, [&](const git::GitFileStatus& entry) {
        return is_candidate(entry.path) && (!renamed_from_too || !entry.old_path || is_candidate(*entry.old_path));
    });
}

bool is_exact(const std::optional<RootEvidenceObservation>& observed) {
    return observed && std::holds_alternative<RootEvidenceObservation::Exact>(observed->value);
}

}  // namespace

std::optional<std::string> file_sha256(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        return std::nullopt;
    }
    // The view carries the byte count, so a file with NUL bytes is still hashed whole.
    auto sum = digest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return sum ? std::optional<std::string>(std::move(*sum)) : std::nullopt;
}

// The returned pointer leads into `progress` itself and must not outlive the record behind the
// view.
model::Result<const v1::PublicationCandidate*> candidate_view(const v1::PublicationProgress* progress) {
    if (progress == nullptr) {
        return view_unreadable(v1::publication_progress_missing);
    }
    if (!progress->candidate) {
        return view_unreadable(v1::publication_candidate_missing);
    }
    return &*progress->candidate;
}

model::Result<std::vector<git::GitCandidateFile>> candidate_files_view(const MergeStatusRecordView& view) {
    // This also proves `view.publication` non-null, which the dereferences below rely on.
    const v1::PublicationCandidate* candidate = QVT_TRY(candidate_view(view.publication));
    if (!view.publication->candidate_marker_path) {
        return view_unreadable("candidate marker path is missing");
    }
    return candidate_files_of(*candidate, *view.publication->candidate_marker_path);
}

std::string composition_message_view(const MergeStatusRecordView& view) {
    return composition_message(view.source_ref, view.merge_id, view.operation_id);
}

model::Result<std::optional<v1::PublicationPrefixV1>> classify_candidate_publication_view(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const MergeStatusRecordView& view) {
    const v1::PublicationCandidate* candidate = QVT_TRY(candidate_view(view.publication));
    v1::CandidatePublicationObservation observation;
    // A file that gives no digest is handed on as an absent one, so it is left to the
    // classification and does not end the call with an error.
    observation.observed_lock_sha256 = file_sha256(fs, root / lock_file_path);
    observation.observed_marker_sha256 = file_sha256(fs, records::encoding::marker_path(root, candidate->marker_id));
    observation.observed_boundary_sha256 = file_sha256(fs, records::workspace_exclude_path(root));
    return v1::classify_candidate_publication_view(view, observation);
}

model::Result<std::optional<std::string>> evidence_parent_view(const MergeStatusRecordView& view) {
    auto root = QVT_TRY(view.selected_root_participant());
    if (root) {
        // A selected root without a result is an error, not a reason to fall back to the baseline:
        // that would name the commit from before the root's merge as parent. With the baseline at
        // A and the root merged to B the parent is B; with the root not selected it is A.
        if (!root->get().resulting_commit) {
            return view_unreadable("root participant has no resulting commit");
        }
        return root->get().resulting_commit;
    }
    return view.baseline->root_head;
}

model::Result<std::optional<RootEvidenceObservation>> observe_root_evidence_view(const git::GitReader& git,
                                                                                  const std::filesystem::path& root,
                                                                                  const MergeStatusRecordView& view) {
    const RootEvidenceObservation mismatch{RootEvidenceObservation::Mismatch{}};
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    const v1::PublicationProgress* progress = view.publication;
    // Once a candidate is frozen its branch is the one expected, before that the baseline's. Where
    // neither gives a branch, only a detached HEAD is refused.
    const std::optional<std::string> expected_branch =
        progress != nullptr && progress->candidate ? std::optional(progress->candidate->root_branch)
                                                   : view.baseline->root_branch;
    if (head.detached || (expected_branch && head.branch != expected_branch)) {
        return mismatch;
    }
    const std::optional<std::string> parent = QVT_TRY(evidence_parent_view(view));
    if (!head.commit) {
        // An unborn HEAD fits only a record that expects no parent; where one is expected, its
        // absence is a mismatch.
        return parent ? std::optional(mismatch) : std::nullopt;
    }
    // This must stay ahead of the check on the recorded composition commit. A rollback that has
    // moved HEAD back to the parent still has that commit recorded, and has to read as no
    // evidence, not as a mismatch.
    if (head.commit == parent) {
        return std::nullopt;
    }
    // With parent B and C recorded, a HEAD at D stops here. When no composition commit is recorded
    // yet, D goes on to the full verification.
    if (progress != nullptr && progress->composition_commit && progress->composition_commit != head.commit) {
        return mismatch;
    }
    // Without a candidate or its marker path, a HEAD away from the parent ends in an
    // unreadable-record error, not a mismatch.
    const std::vector<git::GitCandidateFile> files = QVT_TRY(candidate_files_view(view));
    auto verified = git.verify_qvt_paths_commit(root.string(), git::GitScopedCommitInputs{parent, std::nullopt, std::nullopt},
                                                *head.commit, files, composition_message_view(view));
    // Any failure of the verification counts as a mismatch, whereas errors from the reads above
    // are passed on.
    if (!verified) {
        return mismatch;
    }
    return RootEvidenceObservation{RootEvidenceObservation::Exact{std::move(*verified)}};
}

model::Result<bool> root_finalization_is_exact_view(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                    const std::filesystem::path& root,
                                                    const MergeStatusRecordView& view) {
    if (view.publication == nullptr || !view.publication->candidate) {
        return false;
    }
    // An abort that took the root back keeps the candidate in the record: a root row no longer in
    // a successful state is not finalized, and not an inconsistent record either.
    const bool root_selected = std::ranges::find(*view.selected_targets, "@root") != view.selected_targets->end();
    if (const auto row = view.participants->find("@root");
        root_selected && row != view.participants->end() && !view_row_succeeded(row->second.state)) {
        return false;
    }
    // No selected root means no here, although `evidence_parent_view` answers that case from the
    // baseline.
    if (!QVT_TRY(view.selected_root_participant())) {
        return false;
    }
    if (!is_exact(QVT_TRY(observe_root_evidence_view(git, root, view)))) {
        return false;
    }
    const auto prefix = QVT_TRY(classify_candidate_publication_view(fs, root, view));
    // Matching some prefix is not enough: it must also be one the record allows at its present
    // step. The rollback check below accepts any prefix.
    if (!prefix || !QVT_TRY(v1::publication_prefix_allowed_view(view, *prefix))) {
        return false;
    }
    return status_within_candidate(git, root, view, false);
}

model::Result<bool> interrupted_evidence_rollback_is_exact_view(const filesystem::FileSystem& fs,
                                                                const git::GitReader& git,
                                                                const std::filesystem::path& root,
                                                                const MergeStatusRecordView& view) {
    const v1::PublicationProgress* progress = view.publication;
    if (progress == nullptr) {
        return false;
    }
    const auto root_row = view.participants->find("@root");
    if (root_row == view.participants->end()) {
        return false;
    }
    // These fields mark the window between undoing the evidence commit and recording that: the
    // commit is still on record and `evidence_rolled_back` not yet set.
    if (view.state != v1::OperationState::RollingBack || !progress->candidate || !progress->composition_commit ||
        progress->evidence_rolled_back) {
        return false;
    }
    const v1::MergeParticipantRecord& row = root_row->second;
    const bool root_selected = std::ranges::find(*view.selected_targets, "@root") != view.selected_targets->end();
    if (row.target_kind != v1::MergeTargetKind::Root || row.path != "." || !root_selected ||
        !view_row_succeeded(row.state)) {
        return false;
    }
    // Any value refuses, exact or mismatch. With parent B and recorded commit C, only a HEAD at B
    // gets past this; at C the commit is still in place, and at D something else is.
    if (QVT_TRY(observe_root_evidence_view(git, root, view))) {
        return false;
    }
    if (!QVT_TRY(classify_candidate_publication_view(fs, root, view))) {
        return false;
    }
    return status_within_candidate(git, root, view, true);
}

}  // namespace qvt::merge::integration
