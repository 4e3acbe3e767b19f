/*
 * Judges a legacy record by a chain of refusals, where an empty optional means that the record
 * contradicts itself. project() first calls coherent(), which checks the record and parses its
 * embedded baseline documents, then picks a route by publication, candidate and final state.
 * settled() works from the baseline lock, candidate_path() from the candidate's texts. Both
 * collect missing proofs as gaps: an empty set gives LegacyAccepted, a filled one LegacyEvidence.
 * Later functions dereference optionals and read states on the strength of earlier checks, so the
 * order of calls matters.
 */
#include "merge_record/v0/project.hpp"

#include <algorithm>
#include <set>

#include "merge_record/v0/audit.hpp"
#include "merge_record/v0/evidence.hpp"
#include "records/member_path.hpp"
#include "records/validation.hpp"

namespace qvt::merge_record::v0 {
namespace {

using archive::ArchivedMergeProjection;
using archive::LegacyAcceptanceGap;
using v1::OperationState;
using v1::ParticipantState;
using v1::PublicationStep;

constexpr std::string_view lock_path = "qvt.conf/qvt.lock.yml";
constexpr std::string_view marker_directory = "qvt.conf/markers";

// The size test refuses a bare prefix: "ws_" fails, while "ws_a" goes on to the portable check,
// which covers the whole value.
bool prefixed_id(std::string_view value, std::string_view prefix) {
    return value.starts_with(prefix) && value.size() > prefix.size() && records::validation::is_portable(value);
}

bool optional_digest(const std::optional<std::string>& value) { return !value || is_digest(*value); }
bool optional_commit(const std::optional<std::string>& value) { return !value || is_commit_id(*value); }

// Says that the publication left no trace of its own. It looks at neither the step nor the
// candidate, so project() tests both beside it.
bool trivial(const v1::PublicationProgress& p) {
    return !p.candidate_lock_sha256 && !p.candidate_marker_path && !p.root_merge_commit && !p.composition_commit &&
           !p.composition_tree && !p.preservation_prefix && p.candidate_hashes.empty() && p.root_preservation.empty() &&
           !p.evidence_rolled_back;
}

// Envelope, selection, participants and baseline documents: every rule that holds whatever the
// publication says.
bool coherent(const MergeOperationRecordV0& record, BaselineEvidence& documents) {
    if (record.schema != record_schema || record.record_schema_version != record_schema_version) {
        return false;
    }
    if (!prefixed_id(record.workspace_id, "ws_") || !prefixed_id(record.operation_id, "op_")) {
        return false;
    }
    if (record.merge_id.empty() || record.merge_id == "." || record.merge_id == ".." ||
        !records::validation::is_portable(record.merge_id)) {
        return false;
    }
    if (records::validation::is_blank(record.writer_version) || records::validation::is_blank(record.source_ref) ||
        records::validation::is_blank(record.created_at)) {
        return false;
    }
    const v1::MergeBaseline& baseline = record.baseline;
    // The lock and manifest digests must be present and well formed; the commit digests, root head
    // and root branch may be absent but not malformed.
    if (!is_digest(baseline.lock_sha256) || !is_digest(baseline.manifest_sha256) ||
        !optional_digest(baseline.lock_commit_sha256) || !optional_digest(baseline.manifest_commit_sha256) ||
        !optional_commit(baseline.root_head) || (baseline.root_branch && !short_branch(*baseline.root_branch))) {
        return false;
    }

    std::set<std::string> seen;
    for (const std::string& target : record.selected_targets) {
        if (!target_id(target) || !seen.insert(target).second || !record.participants.contains(target)) {
            return false;
        }
    }
    if (record.selected_targets.empty()) {
        return false;
    }
    // The root may be selected only as the last target: mem_a, @root passes, while @root, mem_a
    // fails because root + 1 is not the end.
    if (const auto root = std::ranges::find(record.selected_targets, root_target);
        root != record.selected_targets.end() && root + 1 != record.selected_targets.end()) {
        return false;
    }
    // Each selected target is distinct and has a participant by now, so equal sizes prove that
    // both hold the same ids. Two targets with three participants fail here.
    if (record.participants.size() != record.selected_targets.size()) {
        return false;
    }

    for (const auto& [id, p] : record.participants) {
        if (p.target_kind == v1::MergeTargetKind::Member) {
            if (id == root_target || !records::MemberPath::parse(p.path)) {
                return false;
            }
        } else if (id != root_target || p.path != ".") {
            return false;
        }
        if (!target_id(id) || !seen.contains(id) || !short_branch(p.target_branch) ||
            !is_commit_id(p.before_commit) || !is_commit_id(p.source_commit) || !commit_message(record, p.commit_message) ||
            !optional_commit(p.resulting_commit) || !optional_commit(p.expected_merge_head) ||
            !conflict_rows(p.conflict_snapshot) || !preservation_rows(p.preservation)) {
            return false;
        }
    }

    if (record.publication && !preservation_rows(record.publication->root_preservation)) {
        return false;
    }
    // Past this point a state other than Completed means Aborted, which later code relies on when
    // it tests completed alone.
    if (record.state != OperationState::Completed && record.state != OperationState::Aborted) {
        return false;
    }
    if (baseline.lock_commit_sha256.has_value() != baseline.manifest_commit_sha256.has_value()) {
        return false;
    }

    const bool completed = record.state == OperationState::Completed;
    for (const auto& [id, p] : record.participants) {
        if (p.pending_action) {
            return false;
        }
        const ParticipantState s = p.state;
        // The record's final state limits those of its participants: one rolled-back participant
        // refutes a completed record, one merged participant an aborted one.
        const bool allowed = completed ? (s == ParticipantState::UpToDate || s == ParticipantState::FastForwarded ||
                                          s == ParticipantState::Merged || s == ParticipantState::Continued)
                                       : (s == ParticipantState::Aborted || s == ParticipantState::RolledBack);
        if (!allowed) {
            return false;
        }
        if (p.resulting_commit) {
            const bool same = *p.resulting_commit == p.before_commit;
            // An up-to-date or aborted participant must have stayed on its before commit, and any
            // other must have left it. With before A, a merged result A is refused and an aborted
            // result A passes. An unrecorded result is not judged.
            if ((s == ParticipantState::UpToDate || s == ParticipantState::Aborted) ? !same : same) {
                return false;
            }
        }
        if (p.error && s != ParticipantState::Aborted) {
            return false;
        }
        // Conflict evidence belongs to an aborted participant that recorded a merge head, which
        // must be the source commit. Without that head, leftover conflict paths or snapshots
        // refuse the record, even for an aborted participant.
        if (s == ParticipantState::Aborted && p.expected_merge_head) {
            if (*p.expected_merge_head != p.source_commit) {
                return false;
            }
        } else if (p.expected_merge_head || !p.conflict_paths.empty() || !p.conflict_snapshot.empty()) {
            return false;
        }
    }

    // Missing text is no refusal and leaves the document unset. Text that is present must match
    // its digest before it is parsed, so later checks read exactly the recorded bytes.
    if (baseline.manifest_yaml) {
        if (!recorded_digest_matches(*baseline.manifest_yaml, baseline.manifest_sha256)) {
            return false;
        }
        auto manifest = records::ManifestArtifact::from_yaml(*baseline.manifest_yaml);
        if (!manifest || manifest->workspace.id != record.workspace_id) {
            return false;
        }
        documents.manifest = std::move(*manifest);
    }
    // A set documents.lock implies that baseline.lock_yaml is present and matches its digest;
    // settled() dereferences the text on that ground.
    if (baseline.lock_yaml) {
        if (!recorded_digest_matches(*baseline.lock_yaml, baseline.lock_sha256)) {
            return false;
        }
        auto lock = records::LockArtifact::from_yaml(*baseline.lock_yaml);
        if (!lock || lock->workspace_id != record.workspace_id) {
            return false;
        }
        documents.lock = std::move(*lock);
    }
    return true;
}

// Wraps an acceptance in the parts common to legacy projections. Reading any state but Completed
// as Aborted holds only after coherent() has refused the rest.
ArchivedMergeProjection projected(const MergeOperationRecordV0& record, archive::ArchivedAcceptanceProjection acceptance) {
    ArchivedMergeProjection out;
    out.acceptance = std::move(acceptance);
    out.record_version = 0;
    out.outcome = record.state == OperationState::Completed ? archive::ArchivedOutcome::Completed
                                                            : archive::ArchivedOutcome::Aborted;
    return out;
}

// Completed with nothing to publish: proven from the baseline alone.
std::optional<ArchivedMergeProjection> settled(const MergeOperationRecordV0& record, const BaselineEvidence& documents) {
    // This route has no candidate to supply a branch, so none is passed. A rejected root ends the
    // projection, whereas a root with nothing to project becomes a gap.
    const RootVerdict root = project_root(record, std::nullopt);
    if (root.rejected) {
        return std::nullopt;
    }
    std::set<LegacyAcceptanceGap> gaps;
    std::vector<archive::AcceptedMemberV1Projection> members;
    // Without a parsed baseline lock there is nothing to audit members against, so one missing
    // document opens two gaps.
    if (!documents.lock) {
        gaps.insert(LegacyAcceptanceGap::LockDigestUnrecorded);
        gaps.insert(LegacyAcceptanceGap::MemberAuditUnavailable);
    } else {
        // With no candidate, the baseline lock fills both places: the lock being accepted and the
        // baseline it is compared with.
        const AuditAnswer audit = complete_audit(record, documents.manifest, *documents.lock, documents.lock);
        if (std::holds_alternative<AuditRejected>(audit)) {
            return std::nullopt;
        }
        if (std::holds_alternative<AuditUnproven>(audit)) {
            gaps.insert(LegacyAcceptanceGap::MemberAuditUnavailable);
        } else {
            members = std::get<std::vector<archive::AcceptedMemberV1Projection>>(audit);
        }
    }
    if (!root.root) {
        gaps.insert(LegacyAcceptanceGap::RootStateUnresolved);
    }
    // An empty set means that the lock, the member list and the root were all obtained, which
    // makes the dereferences below valid.
    if (gaps.empty()) {
        archive::LegacyAccepted accepted;
        accepted.operation_baseline_lock_sha256 = record.baseline.lock_sha256;
        accepted.lock_exact_yaml = *record.baseline.lock_yaml;
        accepted.lock_sha256 = record.baseline.lock_sha256;
        accepted.members = std::move(members);
        accepted.root = *root.root;
        accepted.source = archive::LegacyWorkspaceSource::Baseline;
        return projected(record, std::move(accepted));
    }
    // The digest is handed over only with a parsed lock. If the text is missing, the evidence
    // shows no digest although the record has one, in line with the LockDigestUnrecorded gap.
    archive::LegacyEvidence held = evidence(
        record, record.baseline.lock_yaml,
        documents.lock ? std::optional<std::string>(record.baseline.lock_sha256) : std::nullopt,
        documents.lock ? &*documents.lock : nullptr, root.root, record.publication);
    held.gaps = std::move(gaps);
    return projected(record, std::move(held));
}

// The step a publication stopped at, read against the state the record ended in.
bool step_allowed(const MergeOperationRecordV0& record, const v1::PublicationProgress& p, bool composition) {
    const bool completed = record.state == OperationState::Completed;
    switch (p.step) {
        case PublicationStep::NotStarted:
        case PublicationStep::ValidatingResults:
            return false;
        case PublicationStep::PreparingCandidate:
            return !composition && !completed && !p.evidence_rolled_back;
        // An abort at this step may fall on either side of the composition commit, and the
        // rollback flag must agree: set when the commit exists, clear when it does not.
        case PublicationStep::CommittingEvidence:
            return composition ? (!completed && p.evidence_rolled_back) : (!completed && !p.evidence_rolled_back);
        case PublicationStep::PublishingCandidate:
        case PublicationStep::VerifyingPublication:
            return composition && !completed && p.evidence_rolled_back;
        case PublicationStep::Complete:
            // Without a composition commit, this step fits a completed record with no hashes. With
            // one, the rollback flag decides: clear for completed, set for aborted.
            if (!composition) {
                return completed && p.candidate_hashes.empty() && !p.evidence_rolled_back;
            }
            return completed ? !p.evidence_rolled_back : p.evidence_rolled_back;
    }
    return false;
}

// A publication candidate: proven from what it froze.
std::optional<ArchivedMergeProjection> candidate_path(const MergeOperationRecordV0& record,
                                                      const BaselineEvidence& documents) {
    // Both dereferences rest on project(), which comes here only after it has seen a publication
    // with a candidate.
    const v1::PublicationProgress& p = *record.publication;
    const v1::PublicationCandidate& c = *p.candidate;
    auto accepted_lock = records::LockArtifact::from_yaml(c.lock_yaml);
    auto baseline_lock = records::LockArtifact::from_yaml(c.baseline_lock_yaml);
    auto marker = records::MarkerArtifact::from_yaml(c.marker_yaml);
    if (!accepted_lock || !baseline_lock || !marker) {
        return std::nullopt;
    }
    // The marker has to repeat what the record and candidate say, down to the order of the
    // selected targets, and list the same members as the candidate lock.
    if (accepted_lock->workspace_id != record.workspace_id || baseline_lock->workspace_id != record.workspace_id ||
        marker->workspace_id != record.workspace_id || marker->qvt_commit_id != c.marker_id ||
        marker->created_by.actor_id != c.actor_id || marker->created_at != record.created_at ||
        !marker->root.branch || *marker->root.branch != c.root_branch ||
        marker->selected_targets != record.selected_targets || marker->members != accepted_lock->members) {
        return std::nullopt;
    }
    if (!recorded_digest_matches(c.baseline_boundary_text, c.baseline_boundary_sha256) ||
        !recorded_digest_matches(c.marker_yaml, c.marker_sha256) ||
        !recorded_digest_matches(c.boundary_text, c.boundary_sha256)) {
        return std::nullopt;
    }
    if (!preservation_prefix(p.preservation_prefix)) {
        return std::nullopt;
    }
    if (!validate_marker_merge(record, p, *marker, *accepted_lock)) {
        return std::nullopt;
    }
    // With no root merge commit, the candidate must start from the very lock bytes the operation
    // began with. A recorded root merge commit lifts this rule, so the two baseline locks may then
    // differ.
    if (!p.root_merge_commit && !recorded_digest_matches(c.baseline_lock_yaml, record.baseline.lock_sha256)) {
        return std::nullopt;
    }
    // A marker id of x gives qvt.conf/markers/x.yaml. The path is rebuilt from the id, so a
    // recorded path or hash row for another marker is refused.
    const std::string marker_path = std::string(marker_directory) + "/" + c.marker_id + ".yaml";
    if (p.candidate_marker_path && *p.candidate_marker_path != marker_path) {
        return std::nullopt;
    }
    const auto lock_digest = digest(c.lock_yaml);
    const auto marker_digest = digest(c.marker_yaml);
    if (!lock_digest || !marker_digest) {
        return std::nullopt;
    }
    // An unrecorded digest passes here and becomes a gap later; a recorded one that differs from
    // the actual bytes refuses the record.
    if (p.candidate_lock_sha256 && *p.candidate_lock_sha256 != *lock_digest) {
        return std::nullopt;
    }
    const auto root_participant = record.participants.find(std::string(root_target));
    const bool has_root = root_participant != record.participants.end();
    if (!has_root && p.root_merge_commit) {
        return std::nullopt;
    }
    if (has_root && p.root_merge_commit && root_participant->second.resulting_commit &&
        *p.root_merge_commit != *root_participant->second.resulting_commit) {
        return std::nullopt;
    }
    // Strict byte order puts the marker's row before the lock's, since "m" sorts before "q" after
    // the shared "qvt.conf/".
    if (!candidate_hash_order(p.candidate_hashes)) {
        return std::nullopt;
    }
    std::set<std::string> listed;
    for (const v1::PublicationCandidateHash& row : p.candidate_hashes) {
        const std::optional<std::string>* expected = nullptr;
        std::optional<std::string> lock_expected = lock_digest;
        std::optional<std::string> marker_expected = marker_digest;
        if (row.path == lock_path) {
            expected = &lock_expected;
        } else if (row.path == marker_path) {
            expected = &marker_expected;
        } else {
            return std::nullopt;
        }
        // Both digests were found present above, so the double dereference has a value whichever
        // path matched.
        if (!listed.insert(row.path).second || row.sha256 != **expected) {
            return std::nullopt;
        }
    }
    if (!optional_commit(p.composition_commit) || !optional_commit(p.composition_tree)) {
        return std::nullopt;
    }
    if (p.composition_commit.has_value() != p.composition_tree.has_value()) {
        return std::nullopt;
    }
    const bool composition = p.composition_commit.has_value();
    // Rows can name just two paths without repeats, so a count of two proves that both lock and
    // marker are covered. Without a composition commit there may be no rows and no rollback.
    if (composition ? p.candidate_hashes.size() != 2 : (!p.candidate_hashes.empty() || p.evidence_rolled_back)) {
        return std::nullopt;
    }
    // Completeness needs a recorded marker path, a composition commit, and a root merge commit if
    // the root is a participant. A selected root without that commit is therefore a gap, not a
    // contradiction.
    CandidateEvidence candidate{*accepted_lock, *baseline_lock, p.candidate_lock_sha256.has_value(), composition,
                                p.candidate_marker_path.has_value() && composition &&
                                    p.root_merge_commit.has_value() == has_root};
    if (!step_allowed(record, p, composition)) {
        return std::nullopt;
    }
    const RootVerdict root = project_root(record, c.root_branch);
    if (root.rejected) {
        return std::nullopt;
    }
    const AuditAnswer audit =
        complete_audit(record, documents.manifest, candidate.accepted_lock, candidate.baseline_lock);
    if (std::holds_alternative<AuditRejected>(audit)) {
        return std::nullopt;
    }
    std::set<LegacyAcceptanceGap> gaps;
    if (!candidate.has_candidate_lock_sha256) {
        gaps.insert(LegacyAcceptanceGap::LockDigestUnrecorded);
    }
    if (std::holds_alternative<AuditUnproven>(audit)) {
        gaps.insert(LegacyAcceptanceGap::MemberAuditUnavailable);
    }
    if (!root.root) {
        gaps.insert(LegacyAcceptanceGap::RootStateUnresolved);
    }
    if (!candidate.complete) {
        gaps.insert(LegacyAcceptanceGap::PublicationEvidenceIncomplete);
    }
    // No gaps means that the recorded lock digest, the audited members and the root all exist, so
    // the dereferences hold. The digest was matched against the candidate's lock text above.
    if (gaps.empty()) {
        archive::LegacyAccepted accepted;
        accepted.operation_baseline_lock_sha256 = record.baseline.lock_sha256;
        accepted.lock_exact_yaml = c.lock_yaml;
        accepted.lock_sha256 = *p.candidate_lock_sha256;
        accepted.members = std::get<std::vector<archive::AcceptedMemberV1Projection>>(audit);
        accepted.root = *root.root;
        accepted.source = archive::LegacyWorkspaceSource::Candidate;
        return projected(record, std::move(accepted));
    }
    archive::LegacyEvidence held =
        evidence(record, c.lock_yaml, p.candidate_lock_sha256, &candidate.accepted_lock, root.root, record.publication);
    held.gaps = std::move(gaps);
    return projected(record, std::move(held));
}

}  // namespace

archive::LegacyEvidence evidence(const MergeOperationRecordV0& record, const std::optional<std::string>& lock_exact_yaml,
                                 const std::optional<std::string>& lock_sha256, const records::LockArtifact* lock,
                                 const std::optional<archive::AcceptedRootProjection>& root,
                                 const std::optional<v1::PublicationProgress>& publication) {
    archive::LegacyEvidence out;
    // The lock may be null, as when settled() holds no baseline text; it is passed on to
    // legacy_members as it is.
    out.members = legacy_members(record, lock);
    if (publication) {
        for (const v1::PublicationCandidateHash& row : publication->candidate_hashes) {
            out.candidate_hashes.push_back({row.path, row.sha256});
        }
        out.composition_commit = publication->composition_commit;
        out.composition_tree = publication->composition_tree;
    }
    out.lock_exact_yaml = lock_exact_yaml;
    out.lock_sha256 = lock_sha256;
    out.root = root;
    return out;
}

std::optional<ArchivedMergeProjection> project(const MergeOperationRecordV0& record) {
    BaselineEvidence documents;
    if (!coherent(record, documents)) {
        return std::nullopt;
    }
    const bool completed = record.state == OperationState::Completed;
    // A completed merge must have a publication, if only a trivial one. An aborted merge without
    // one simply accepted nothing.
    if (!record.publication) {
        if (completed) {
            return std::nullopt;
        }
        return projected(record, archive::NotAccepted{});
    }
    const v1::PublicationProgress& p = *record.publication;
    if (!p.candidate) {
        if (completed) {
            // Completion without a candidate holds up only if there was nothing to publish: a
            // trivial publication at its last step and participants that are all up to date.
            if (!trivial(p) || p.step != PublicationStep::Complete) {
                return std::nullopt;
            }
            const bool all_up_to_date = std::ranges::all_of(record.participants, [](const auto& entry) {
                return entry.second.state == ParticipantState::UpToDate;
            });
            if (!all_up_to_date) {
                return std::nullopt;
            }
            return settled(record, documents);
        }
        // An abort without a candidate must have stopped at one of the first three steps; a later
        // step contradicts the missing candidate.
        if (trivial(p) && (p.step == PublicationStep::NotStarted || p.step == PublicationStep::ValidatingResults ||
                           p.step == PublicationStep::PreparingCandidate)) {
            return projected(record, archive::NotAccepted{});
        }
        return std::nullopt;
    }
    // A candidate needs something that moved: at least one advanced participant in a completed
    // merge, or one rolled back in an aborted merge. A merged participant with no recorded result
    // counts as moved.
    const bool moved = std::ranges::any_of(record.participants, [&](const auto& entry) {
        const v1::MergeParticipantRecord& participant = entry.second;
        if (completed) {
            return (participant.state == ParticipantState::FastForwarded ||
                    participant.state == ParticipantState::Merged || participant.state == ParticipantState::Continued) &&
                   (!participant.resulting_commit || *participant.resulting_commit != participant.before_commit);
        }
        return participant.state == ParticipantState::RolledBack;
    });
    if (!moved) {
        return std::nullopt;
    }
    return candidate_path(record, documents);
}

}  // namespace qvt::merge_record::v0
