/*
 * Checks a merge record's publication candidate against its accepted workspace, and works out how
 * far a publication has got from observed digests. validate_candidate_semantics_for_v1 tests
 * digests first, then parses the texts, then compares them with the evidence, using
 * accepted_result for each target's commit and marker_merge_is_exact for the marker's merge
 * section. Separately, classify_candidate_publication_view maps an observation to a prefix, and
 * publication_prefix_allowed_view tells whether that prefix fits the recorded step. The functions
 * only read the record or view they are given.
 */
#include "merge_record/v1/candidate_rules.hpp"

#include <algorithm>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "merge_record/v1/detail/targets.hpp"
#include "merge_record/v1/detail/text_memo.hpp"
#include "records/conf_integrity.hpp"
#include "records/lock.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::Result;

namespace {

bool selects_root(const MergeOperationRecordV1& record) {
    return std::ranges::find(record.selected_targets, detail::root_target) != record.selected_targets.end();
}

}  // namespace

std::optional<std::string> digest(std::string_view text) { return detail::text_sha256(text); }

// A digest that cannot be computed counts as a mismatch. The comparison is textual, so the letter
// case of the expected digest matters.
bool digest_matches(std::string_view text, std::string_view expected) {
    const std::optional<std::string> computed = digest(text);
    return computed && *computed == expected;
}

// Shared by the checks below, so the message names the merge but not which comparison failed.
model::ModelError candidate_integrity_error(const MergeOperationRecordV1& record) {
    return model::ModelError(ErrorCode::CandidateIntegrityMismatch,
                             "merge record '" + record.merge_id +
                                 "' candidate integrity check failed: candidate bytes or digest do not match "
                                 "accepted workspace");
}

// Finds the commit accepted for one target: the root's in the metadata source, a member's in its
// audit entry. A missing workspace, an unknown member and a target that was not accepted as
// selected all give the same integrity error.
Result<std::string> accepted_result(const MergeOperationRecordV1& record, std::string_view target) {
    if (!record.accepted_workspace) {
        return std::unexpected(candidate_integrity_error(record));
    }
    const AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    if (target == detail::root_target) {
        const auto* source = std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value);
        if (source == nullptr) {
            return std::unexpected(candidate_integrity_error(record));
        }
        return source->commit;
    }
    // The map's default comparator takes only std::string keys, hence the conversion from the
    // view.
    const auto entry = accepted.member_audit.find(std::string(target));
    if (entry == accepted.member_audit.end()) {
        return std::unexpected(candidate_integrity_error(record));
    }
    // Being in the audit is not enough: an UnselectedPresent or Absent entry has no result commit.
    const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&entry->second.value);
    if (selected == nullptr) {
        return std::unexpected(candidate_integrity_error(record));
    }
    return selected->integration.resulting_commit;
}

// True when the marker's merge section repeats the record's identity, targets and commits. Errors
// from accepted_result are folded into false, so the caller sees one outcome for every mismatch.
bool marker_merge_is_exact(const MergeOperationRecordV1& record, const records::MarkerArtifact& marker) {
    if (!marker.merge) {
        return false;
    }
    const records::MarkerMergeArtifact& merge = *marker.merge;
    // For distinct targets, the equal count together with the lookups below rules out extra
    // participants: targets {a, b} against participants {a, b, c} stop here, as 3 is not 2.
    if (merge.merge_id != record.merge_id || merge.operation_id != record.operation_id ||
        merge.source_ref != record.source_ref || merge.selected_targets != record.selected_targets ||
        merge.participants.size() != record.selected_targets.size()) {
        return false;
    }
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return false;
        }
        auto result = accepted_result(record, target);
        if (!result) {
            return false;
        }
        const auto entry = merge.participants.find(target);
        if (entry == merge.participants.end()) {
            return false;
        }
        const records::MarkerMergeParticipantArtifact& mp = entry->second;
        const auto kind = target == detail::root_target ? records::MarkerMergeTargetKind::Root
                                                        : records::MarkerMergeTargetKind::Member;
        // Branch and starting commits come from the record's participant row, but the result comes
        // from the accepted workspace, which ties the marker to both.
        if (mp.target_kind != kind || mp.target_branch != row->second.target_branch ||
            mp.before_commit != row->second.before_commit || mp.source_commit != row->second.source_commit ||
            mp.resulting_commit != *result) {
            return false;
        }
    }
    // The root merge commit must be present exactly when the root is selected; either one without
    // the other fails.
    if (!merge.root_merge_commit) {
        return !selects_root(record);
    }
    if (!selects_root(record)) {
        return false;
    }
    auto root_result = accepted_result(record, detail::root_target);
    return root_result && *root_result == *merge.root_merge_commit;
}

// Each early return below is a failed precondition for the final comparison; success carries no
// value.
Result<void> validate_candidate_semantics_for_v1(const MergeOperationRecordV1& record) {
    const auto integrity = [&]() -> Result<void> { return std::unexpected(candidate_integrity_error(record)); };
    if (!record.publication || !record.publication->candidate) {
        return integrity();
    }
    const PublicationProgress& progress = *record.publication;
    const PublicationCandidate& candidate = *progress.candidate;
    const std::optional<std::string> lock_digest = digest(candidate.lock_yaml);
    // For a marker_id of `m7` the recorded path must be `qvt.conf/markers/m7.yaml`.
    const std::string marker_path = "qvt.conf/markers/" + candidate.marker_id + ".yaml";

    // Stays none when the root is not selected, has no participant row or has no resulting commit
    // yet.
    std::optional<std::string> root_result;
    if (selects_root(record)) {
        if (const auto row = record.participants.find(std::string(detail::root_target));
            row != record.participants.end()) {
            root_result = row->second.resulting_commit;
        }
    }
    // Until the composition commit, its tree and the candidate hashes are all recorded, the
    // progress must hold no root merge commit. Afterwards it must hold the root's result, or still
    // none when the root has none.
    const bool composed = progress.composition_commit && progress.composition_tree && !progress.candidate_hashes.empty();
    const std::optional<std::string> expected_root_merge = composed ? root_result : std::nullopt;
    if (!lock_digest || progress.candidate_lock_sha256 != lock_digest || progress.candidate_marker_path != marker_path ||
        progress.root_merge_commit != expected_root_merge) {
        return integrity();
    }
    // Without a root result the candidate must build on the lock the operation started from. With
    // one, its baseline may be the root's merged lock, so this digest is not compared.
    if (!root_result && !digest_matches(candidate.baseline_lock_yaml, record.baseline.lock_sha256)) {
        return integrity();
    }
    if (!digest_matches(candidate.baseline_boundary_text, candidate.baseline_boundary_sha256) ||
        !digest_matches(candidate.marker_yaml, candidate.marker_sha256) ||
        !digest_matches(candidate.boundary_text, candidate.boundary_sha256)) {
        return integrity();
    }
    if (!record.accepted_workspace || record.accepted_workspace->root.publication_branch != candidate.root_branch) {
        return integrity();
    }
    const AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    // Parsing supplies the workspace ids, members and marker fields compared below; matching
    // digests alone do not show that a text can be parsed.
    const auto baseline_lock = detail::parsed_lock(candidate.baseline_lock_yaml);
    const auto candidate_lock = detail::parsed_lock(candidate.lock_yaml);
    const auto marker = detail::parsed_marker(candidate.marker_yaml);
    if (!baseline_lock || !candidate_lock || !marker) {
        return integrity();
    }
    // Optional: a candidate without this text passes. When present, it must equal the text
    // recomputed from the accepted manifest and the candidate's lock.
    if (candidate.conf_integrity) {
        const std::string text = QVT_TRY(records::conf_integrity::conf_integrity_for_bytes(
            base::bytes_of(accepted.metadata_base.manifest_exact_yaml), base::bytes_of(candidate.lock_yaml)));
        if (text != candidate.conf_integrity->yaml) {
            return integrity();
        }
    }
    // Remains none for UnbornAttached, so the marker of an unborn root must have no before_commit.
    std::optional<std::string> root_before;
    if (const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&accepted.root.base.value)) {
        root_before = attached->commit;
    } else if (const auto* detached = std::get_if<AcceptedRootBaseV1::BornDetached>(&accepted.root.base.value)) {
        root_before = detached->commit;
    }
    // Lists the targets whose result moved off before_commit, in selection order. A target going
    // from `a1` to `a1` is left out; one going from `a1` to `b2` is listed.
    std::vector<std::string> committed;
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return integrity();
        }
        const std::string result = QVT_TRY(accepted_result(record, target));
        if (result != row->second.before_commit) {
            committed.push_back(target);
        }
    }
    // The root is expected in the list even when it did not move or was not selected, and is then
    // appended last: if only `lib` moved, the list is `lib` followed by the root target.
    if (std::ranges::find(committed, detail::root_target) == committed.end()) {
        committed.emplace_back(detail::root_target);
    }
    const records::MarkerArtifact& mk = *marker;
    // The order of committed_targets counts, since it is compared with the vector built above. An
    // origin_url_hash in the marker fails the check whatever its value.
    const bool exact = candidate.baseline_lock_yaml == accepted.metadata_base.lock_exact_yaml &&
                       candidate.lock_yaml == accepted.lock.exact_yaml &&
                       baseline_lock->workspace_id == record.workspace_id &&
                       candidate_lock->workspace_id == record.workspace_id && mk.workspace_id == record.workspace_id &&
                       mk.qvt_commit_id == candidate.marker_id && !mk.origin_url_hash &&
                       mk.created_at == record.created_at && mk.created_by.actor_id == candidate.actor_id &&
                       mk.root.path == "." && mk.root.before_commit == root_before &&
                       mk.root.branch == candidate.root_branch && mk.selected_targets == record.selected_targets &&
                       mk.committed_targets == committed && mk.members == candidate_lock->members &&
                       marker_merge_is_exact(record, mk);
    if (!exact) {
        return integrity();
    }
    return {};
}

namespace {

// Turns a null publication into an unreadable-record error, so callers may dereference the pointer
// they get. It points at the view's progress and is not owned.
Result<const PublicationProgress*> progress_of(const MergeStatusRecordView& view) {
    if (view.publication == nullptr) {
        return model::fail(ErrorCode::MergeRecordUnreadable, std::string(publication_progress_missing));
    }
    return view.publication;
}

// The candidate changes neither the lock nor the boundary, so its marker alone is published.
bool marker_only(const PublicationProgress& progress, const PublicationCandidate& candidate) {
    // A digest missing on either side yields false, so an incomplete record is not taken for a
    // marker-only one.
    const std::optional<std::string> baseline_lock = digest(candidate.baseline_lock_yaml);
    return progress.candidate_lock_sha256 && baseline_lock && *progress.candidate_lock_sha256 == *baseline_lock &&
           candidate.boundary_sha256 == candidate.baseline_boundary_sha256;
}

}  // namespace

// Before publishing, only Baseline fits. Once verification starts, the result must be Boundary, or
// Marker for a candidate that changes nothing else.
Result<bool> publication_prefix_allowed_view(const MergeStatusRecordView& view, PublicationPrefixV1 prefix) {
    const PublicationProgress* progress = QVT_TRY(progress_of(view));
    switch (progress->step) {
        case PublicationStep::NotStarted:
        case PublicationStep::ValidatingResults:
        case PublicationStep::PreparingCandidate:
        case PublicationStep::CommittingEvidence:
            return prefix == PublicationPrefixV1::Baseline;
        // While the candidate is being published, the observation may fall between any two stages,
        // so no prefix is ruled out.
        case PublicationStep::PublishingCandidate:
            return true;
        case PublicationStep::VerifyingPublication:
        case PublicationStep::Complete:
            switch (prefix) {
                case PublicationPrefixV1::Boundary:
                    return true;
                // When lock and boundary are unchanged, the classifier tests Marker before
                // Boundary, so a finished publication is reported as Marker. Refusing it here
                // would reject that finished state.
                case PublicationPrefixV1::Marker:
                    if (!progress->candidate) {
                        return model::fail(ErrorCode::MergeRecordUnreadable, std::string(publication_candidate_missing));
                    }
                    return marker_only(*progress, *progress->candidate);
                case PublicationPrefixV1::Baseline:
                case PublicationPrefixV1::Lock:
                    return false;
            }
            break;
    }
    // Reached when the step, or the prefix in the last two steps, matches none of the cases above.
    return false;
}

// The prefixes follow the order marker, lock, boundary: each later one has one more artifact in
// its candidate state.
Result<std::optional<PublicationPrefixV1>> classify_candidate_publication_view(
    const MergeStatusRecordView& view, const CandidatePublicationObservation& observation) {
    const PublicationProgress* progress = QVT_TRY(progress_of(view));
    if (!progress->candidate) {
        return model::fail(ErrorCode::MergeRecordUnreadable, std::string(publication_candidate_missing));
    }
    const PublicationCandidate& candidate = *progress->candidate;
    const std::optional<std::string> baseline_lock = digest(candidate.baseline_lock_yaml);
    const std::optional<std::string>& candidate_lock = progress->candidate_lock_sha256;

    bool lock_is_baseline = false;
    bool lock_is_candidate = false;
    // An unobserved lock is not taken as the baseline; it matches the candidate only when no
    // candidate digest is recorded.
    if (!observation.observed_lock_sha256) {
        lock_is_candidate = !candidate_lock;
    } else {
        // Both flags are true when the candidate leaves the lock unchanged, which makes the order
        // of the tests below matter.
        lock_is_baseline = baseline_lock && *observation.observed_lock_sha256 == *baseline_lock;
        lock_is_candidate = candidate_lock && *observation.observed_lock_sha256 == *candidate_lock;
    }
    const bool marker_is_candidate =
        observation.observed_marker_sha256 && *observation.observed_marker_sha256 == candidate.marker_sha256;
    bool boundary_is_baseline = false;
    bool boundary_is_candidate = false;
    // A missing boundary equals a baseline whose text is empty, but does not count as the
    // candidate's boundary.
    if (!observation.observed_boundary_sha256) {
        boundary_is_baseline = candidate.baseline_boundary_text.empty();
    } else {
        boundary_is_baseline = *observation.observed_boundary_sha256 == candidate.baseline_boundary_sha256;
        boundary_is_candidate = *observation.observed_boundary_sha256 == candidate.boundary_sha256;
    }
    using P = PublicationPrefixV1;
    // Requires that no marker was observed at all; a marker with a foreign digest fits none of the
    // four prefixes.
    if (lock_is_baseline && !observation.observed_marker_sha256 && boundary_is_baseline) {
        return std::optional<P>(P::Baseline);
    }
    if (lock_is_baseline && marker_is_candidate && boundary_is_baseline) {
        return std::optional<P>(P::Marker);
    }
    // Must precede the Lock test. If the lock changes but the boundary does not, both tests hold
    // once the lock is written, and Lock would be refused after publishing although nothing
    // remains to be done.
    if (lock_is_candidate && marker_is_candidate && boundary_is_candidate) {
        return std::optional<P>(P::Boundary);
    }
    if (lock_is_candidate && marker_is_candidate && boundary_is_baseline) {
        return std::optional<P>(P::Lock);
    }
    // A successful result holding none: the observation is a mix that no prefix explains, as
    // opposed to a record that cannot be read.
    return std::optional<P>{};
}

Result<std::optional<PublicationPrefixV1>> classify_candidate_publication_for_v1(
    const MergeOperationRecordV1& record, const CandidatePublicationObservation& observation) {
    return classify_candidate_publication_view(MergeStatusRecordView::of(record), observation);
}

}  // namespace qvt::merge_record::v1
