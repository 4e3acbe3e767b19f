/*
 * Flattens a v1 record into the projection types and refuses, by returning nothing, a record whose
 * parts disagree. project_v1 drives it: the state fixes the outcome, the accepted workspace, if
 * there is one, is copied with its metadata base, members and root, and the publication candidate
 * is then checked against the record. Root bases and member audits are variants in the record;
 * here they become a kind plus optionals, where an empty optional means that the alternative has
 * no such value.
 */
#include "merge_record/archive/v1_project.hpp"

#include "merge_record/v0/evidence.hpp"
#include "records/lock.hpp"
#include "records/marker.hpp"

namespace qvt::merge_record::archive {
namespace {

AcceptedRootProjection root_projection(const v1::RootPublicationInputV1& root) {
    AcceptedRootProjection out;
    out.lock_worktree_sha256 = root.baseline_artifact_hashes.lock_worktree_sha256;
    out.manifest_worktree_sha256 = root.baseline_artifact_hashes.manifest_worktree_sha256;
    out.lock_commit_sha256 = root.baseline_artifact_hashes.lock_commit_sha256;
    out.manifest_commit_sha256 = root.baseline_artifact_hashes.manifest_commit_sha256;
    out.publication_branch = root.publication_branch;
    // A born attached base fills both optionals, a detached one only the commit, an unborn one
    // only the branch. `base_kind` starts as BornAttached, so an alternative added to the variant
    // without a branch here would come out as BornAttached with neither value.
    if (const auto* attached = std::get_if<v1::AcceptedRootBaseV1::BornAttached>(&root.base.value)) {
        out.base_kind = RootBaseKind::BornAttached;
        out.commit = attached->commit;
        out.symbolic_branch = attached->symbolic_branch;
    } else if (const auto* detached = std::get_if<v1::AcceptedRootBaseV1::BornDetached>(&root.base.value)) {
        out.base_kind = RootBaseKind::BornDetached;
        out.commit = detached->commit;
    } else if (const auto* unborn = std::get_if<v1::AcceptedRootBaseV1::UnbornAttached>(&root.base.value)) {
        out.base_kind = RootBaseKind::UnbornAttached;
        out.symbolic_branch = unborn->symbolic_branch;
    }
    return out;
}

// With no publication or no candidate there is nothing to compare, which counts as agreement. Once
// a candidate exists, its marker and its lock must both parse; YAML that does not is treated as a
// disagreement, not skipped.
bool publication_agrees(const v1::MergeOperationRecordV1& record) {
    if (!record.publication || !record.publication->candidate) {
        return true;
    }
    const v1::PublicationCandidate& candidate = *record.publication->candidate;
    auto marker = records::MarkerArtifact::from_yaml(candidate.marker_yaml);
    if (!marker) {
        return false;
    }
    auto lock = records::LockArtifact::from_yaml(candidate.lock_yaml);
    if (!lock) {
        return false;
    }
    // Presents the v1 record in the form the v0 marker check takes. The values are matched by
    // position, so their order must follow MergeRecordView.
    const v0::MergeRecordView view{record.created_at,       record.merge_id,     record.operation_id, record.source_ref,
                                   record.selected_targets, record.participants, record.baseline};
    return v0::validate_marker_merge_view(view, *record.publication, *marker, *lock,
                                          record.publication->composition_commit.has_value());
}

}  // namespace

AcceptedLockMemberProjection project_v1_lock_member(const v1::AcceptedLockMemberV1& member) {
    AcceptedLockMemberProjection out;
    out.path = member.path;
    out.source_id = member.source_id;
    out.source_kind = member.source_kind;
    out.commit = member.commit;
    out.branch = member.branch;
    out.upstream = member.upstream;
    out.detached = member.detached;
    out.dirty = member.dirty;
    out.materialized = member.materialized;
    return out;
}

AcceptedMemberV1Projection project_v1_member(const std::string& member_id, const v1::MemberAcceptanceV1& acceptance) {
    AcceptedMemberV1Projection out;
    out.member_id = member_id;
    if (const auto* selected = std::get_if<v1::MemberAcceptanceV1::Selected>(&acceptance.value)) {
        out.kind = AcceptedMemberKind::Selected;
        out.integration = AcceptedIntegrationProjection{selected->integration.branch, selected->integration.before_commit,
                                                        selected->integration.resulting_commit};
        out.final_checkout = AcceptedCheckoutProjection{selected->final_checkout.branch, selected->final_checkout.commit};
        out.lock_member = project_v1_lock_member(selected->lock_member);
    } else if (const auto* present = std::get_if<v1::MemberAcceptanceV1::UnselectedPresent>(&acceptance.value)) {
        out.kind = AcceptedMemberKind::UnselectedPresent;
        out.lock_member = project_v1_lock_member(present->lock_member);
    } else {
        // Reached by everything but the two alternatives tested above, with all three optionals
        // left empty; a new alternative would be read as Absent until it gets its own branch.
        out.kind = AcceptedMemberKind::Absent;
    }
    return out;
}

V1Accepted accepted_projection(const v1::AcceptedWorkspaceV1& accepted) {
    V1Accepted out;
    out.operation_baseline_lock_sha256 = accepted.operation_baseline_lock_sha256;
    const v1::AcceptedMetadataBaseV1& base = accepted.metadata_base;
    if (const auto* selected = std::get_if<v1::AcceptedMetadataSourceV1::SelectedRootResult>(&base.source.value)) {
        out.metadata_base.selected_root_commit = selected->commit;
    }
    out.metadata_base.manifest_exact_yaml = base.manifest_exact_yaml;
    out.metadata_base.manifest_sha256 = base.manifest_sha256;
    out.metadata_base.lock_exact_yaml = base.lock_exact_yaml;
    out.metadata_base.lock_sha256 = base.lock_sha256;
    // This lock pair belongs to the acceptance itself and is kept apart from the metadata base's
    // pair above, whose fields have the same names.
    out.lock_exact_yaml = accepted.lock.exact_yaml;
    out.lock_sha256 = accepted.lock.sha256;
    // The audit is a map ordered by member id: the ascending order the projection promises.
    for (const auto& [member_id, acceptance] : accepted.member_audit) {
        out.members.push_back(project_v1_member(member_id, acceptance));
    }
    out.root = root_projection(accepted.root);
    return out;
}

std::optional<ArchivedMergeProjection> project_v1(const v1::MergeOperationRecordV1& record) {
    ArchivedMergeProjection out;
    out.record_version = 1;
    switch (record.state) {
        case v1::OperationState::Completed:
            if (!record.accepted_workspace) {
                return std::nullopt;
            }
            out.outcome = ArchivedOutcome::Completed;
            break;
        // An abort needs no acceptance but may have one: an aborted record with an accepted
        // workspace gives outcome Aborted together with a V1Accepted acceptance.
        case v1::OperationState::Aborted:
            out.outcome = ArchivedOutcome::Aborted;
            break;
        // Every other state is refused as not terminal, including one added later without its own
        // case.
        default:
            return std::nullopt;
    }
    if (record.accepted_workspace) {
        out.acceptance = accepted_projection(*record.accepted_workspace);
    } else {
        out.acceptance = NotAccepted{};
    }
    // Runs for aborted records too, so a candidate that disagrees discards a projection that is
    // otherwise complete.
    if (!publication_agrees(record)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace qvt::merge_record::archive
