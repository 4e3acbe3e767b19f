/*
 * Turns merge records into protocol messages by copying fields and mapping enums case by case. Two
 * functions build a whole record projection, one from an open v1 record and one from an archive
 * projection; both describe an installed acceptance through the same helper, the open record after
 * archive::accepted_projection has brought its accepted workspace into the archive's form. The
 * smaller conversions are public as well, so that participant rows can be built from the same
 * pieces. Optional data that is absent in the source stays unset in the message. The functions
 * share no state and may be called in any order.
 */
#include "merge_record/response/record_projection.hpp"

#include "merge_record/archive/v1_project.hpp"
#include "merge_record/v1/wire_kinds.hpp"

namespace qvt::merge_record::record_projection {
namespace {

namespace p = protocol;

// The message carries the source kind as a bare number, so the numeric values of
// ArtifactSourceKind are visible to its readers: inserting an enumerator in the middle would
// change what existing numbers mean. The state enums below are mapped by name instead and do not
// have this tie.
std::int64_t source_kind_index(records::ArtifactSourceKind kind) { return static_cast<std::int64_t>(kind); }

// Filled by position, so the order here must follow the field order of the protocol struct.
p::MergeAcceptedIntegrationProjection integration_of(const archive::AcceptedIntegrationProjection& integration) {
    return {integration.branch, integration.before_commit, integration.resulting_commit};
}

p::MergeAcceptedMetadataBaseProjection metadata_base_of(const archive::AcceptedMetadataBaseProjection& base) {
    p::MergeAcceptedMetadataBaseProjection out;
    // The source kind is derived, not stored: a recorded root commit means the selected root's
    // result, none means the operation baseline. The same optional is copied to `source_commit`,
    // so the kind and the presence of a commit cannot disagree.
    out.source_kind = base.selected_root_commit ? p::MergeMetadataSourceKind::SelectedRootResult
                                                : p::MergeMetadataSourceKind::OperationBaseline;
    out.source_commit = base.selected_root_commit;
    out.manifest_exact_yaml = base.manifest_exact_yaml;
    out.manifest_sha256 = base.manifest_sha256;
    out.lock_exact_yaml = base.lock_exact_yaml;
    out.lock_sha256 = base.lock_sha256;
    return out;
}

// Installed and legacy acceptances both pass through here, so a member row reads the same in
// either. Order is kept, with one output row per input row.
std::vector<p::MergeAcceptedMemberV1Projection> members_of(const std::vector<archive::AcceptedMemberV1Projection>& in) {
    std::vector<p::MergeAcceptedMemberV1Projection> out;
    out.reserve(in.size());
    for (const archive::AcceptedMemberV1Projection& member : in) {
        out.push_back(project_member(member));
    }
    return out;
}

// An installed acceptance reads the same from an open record as from its archive.
p::MergeInstalledAcceptedWorkspaceProjection installed_of(const archive::V1Accepted& installed) {
    p::MergeAcceptedWorkspaceV1Projection workspace;
    workspace.operation_baseline_lock_sha256 = installed.operation_baseline_lock_sha256;
    workspace.metadata_base = metadata_base_of(installed.metadata_base);
    workspace.accepted_lock_exact_yaml = installed.lock_exact_yaml;
    workspace.accepted_lock_sha256 = installed.lock_sha256;
    workspace.member_audit = members_of(installed.members);
    workspace.root = project_root(installed.root);
    return p::MergeInstalledAcceptedWorkspaceProjection{0, std::move(workspace)};
}

// `kind` tells the reader which payload is set: `installed`, `legacy_workspace` or
// `legacy_evidence`, and none of them for NoAcceptance. An alternative added to the archive
// variant would compile and fall into the last branch, reported as no acceptance, so this chain
// has to grow with the variant.
p::MergeAcceptanceProjection acceptance_of(const archive::ArchivedAcceptanceProjection& acceptance) {
    p::MergeAcceptanceProjection out;
    if (const auto* installed = std::get_if<archive::V1Accepted>(&acceptance)) {
        out.kind = p::MergeAcceptanceKind::Installed;
        out.installed = installed_of(*installed);
    } else if (const auto* legacy = std::get_if<archive::LegacyAccepted>(&acceptance)) {
        out.kind = p::MergeAcceptanceKind::LegacyWorkspace;
        p::MergeLegacyAcceptedWorkspace workspace;
        workspace.operation_baseline_lock_sha256 = legacy->operation_baseline_lock_sha256;
        workspace.accepted_lock_exact_yaml = legacy->lock_exact_yaml;
        workspace.accepted_lock_sha256 = legacy->lock_sha256;
        workspace.member_audit = members_of(legacy->members);
        workspace.root = project_root(legacy->root);
        out.legacy_workspace = std::move(workspace);
        // An unset `legacy_source` means the archive does not say where the workspace came from;
        // it must not be read as Baseline.
        if (legacy->source) {
            out.legacy_source = *legacy->source == archive::LegacyWorkspaceSource::Candidate
                                    ? p::MergeLegacyWorkspaceSource::Candidate
                                    : p::MergeLegacyWorkspaceSource::Baseline;
        }
    } else if (const auto* evidence = std::get_if<archive::LegacyEvidence>(&acceptance)) {
        out.kind = p::MergeAcceptanceKind::LegacyEvidence;
        p::MergeLegacyAcceptanceEvidence held;
        held.accepted_lock_exact_yaml = evidence->lock_exact_yaml;
        held.accepted_lock_sha256 = evidence->lock_sha256;
        // Each optional fact is copied only when the archive holds it. A member with a state but
        // no integration therefore yields a row with `state` set and `integration` unset, and the
        // reader can tell a missing fact from an empty one.
        for (const archive::LegacyMemberEvidence& member : evidence->members) {
            p::MergeLegacyMemberEvidence row;
            row.member_id = member.member_id;
            row.participant = member.participated;
            if (member.participant_state) {
                row.state = to_protocol(*member.participant_state);
            }
            if (member.integration) {
                row.integration = integration_of(*member.integration);
            }
            if (member.lock_member) {
                row.lock_member = project_lock_member(*member.lock_member);
            }
            held.members.push_back(std::move(row));
        }
        if (evidence->root) {
            held.root = project_root(*evidence->root);
        }
        held.composition_commit = evidence->composition_commit;
        held.composition_tree = evidence->composition_tree;
        for (const archive::AcceptedCandidateHashProjection& hash : evidence->candidate_hashes) {
            held.candidate_hashes.push_back({hash.path, hash.sha256});
        }
        out.legacy_evidence = std::move(held);
        // The two enums use different names for the gaps, so the pairs are spelled out. There is
        // no default: a gap added to the archive enum without a case here would vanish from the
        // list, and a compiler's unhandled-enumerator warning is what points to it. Gaps are
        // filled only for legacy evidence.
        for (const archive::LegacyAcceptanceGap gap : evidence->gaps) {
            switch (gap) {
                case archive::LegacyAcceptanceGap::LockDigestUnrecorded:
                    out.gaps.push_back(p::MergeLegacyAcceptanceGap::AcceptedLockDigestMissing);
                    break;
                case archive::LegacyAcceptanceGap::MemberAuditUnavailable:
                    out.gaps.push_back(p::MergeLegacyAcceptanceGap::MemberAuditIncomplete);
                    break;
                case archive::LegacyAcceptanceGap::RootStateUnresolved:
                    out.gaps.push_back(p::MergeLegacyAcceptanceGap::RootInputMissing);
                    break;
                case archive::LegacyAcceptanceGap::PublicationEvidenceIncomplete:
                    out.gaps.push_back(p::MergeLegacyAcceptanceGap::CompositionEvidenceIncomplete);
                    break;
            }
        }
    } else {
        // Reached when the variant holds none of the three alternatives tested above.
        out.kind = p::MergeAcceptanceKind::NoAcceptance;
    }
    return out;
}

}  // namespace

// Mapping by name leaves the record's enum and the protocol's enum free to order their values
// differently; a cast would tie them together.
p::MergeParticipantState to_protocol(v1::ParticipantState state) {
    using S = v1::ParticipantState;
    switch (state) {
        case S::Planned: return p::MergeParticipantState::Planned;
        case S::UpToDate: return p::MergeParticipantState::UpToDate;
        case S::FastForwarded: return p::MergeParticipantState::FastForwarded;
        case S::Merged: return p::MergeParticipantState::Merged;
        case S::Conflicted: return p::MergeParticipantState::Conflicted;
        case S::Failed: return p::MergeParticipantState::Failed;
        case S::Unattempted: return p::MergeParticipantState::Unattempted;
        case S::Continued: return p::MergeParticipantState::Continued;
        case S::Aborted: return p::MergeParticipantState::Aborted;
        case S::RolledBack: return p::MergeParticipantState::RolledBack;
    }
    // Each case above returns, so this is reached only by a value outside the listed states, such
    // as one produced by a cast. It also spares the function a path without a return value.
    return p::MergeParticipantState::Planned;
}

p::MergePublicationStep to_protocol(v1::PublicationStep step) {
    using S = v1::PublicationStep;
    switch (step) {
        case S::NotStarted: return p::MergePublicationStep::NotStarted;
        case S::ValidatingResults: return p::MergePublicationStep::ValidatingResults;
        case S::PreparingCandidate: return p::MergePublicationStep::PreparingCandidate;
        case S::CommittingEvidence: return p::MergePublicationStep::CommittingEvidence;
        case S::PublishingCandidate: return p::MergePublicationStep::PublishingCandidate;
        case S::VerifyingPublication: return p::MergePublicationStep::VerifyingPublication;
        case S::Complete: return p::MergePublicationStep::Complete;
    }
    return p::MergePublicationStep::NotStarted;
}

p::MergeOperationState to_protocol(v1::OperationState state) {
    using S = v1::OperationState;
    switch (state) {
        case S::Executing: return p::MergeOperationState::Executing;
        case S::AwaitingResolution: return p::MergeOperationState::AwaitingResolution;
        case S::Halted: return p::MergeOperationState::Halted;
        case S::Finalizing: return p::MergeOperationState::Finalizing;
        case S::Preserving: return p::MergeOperationState::Preserving;
        case S::RollingBack: return p::MergeOperationState::RollingBack;
        case S::Completed: return p::MergeOperationState::Completed;
        case S::Aborted: return p::MergeOperationState::Aborted;
        case S::RecoveryRequired: return p::MergeOperationState::RecoveryRequired;
    }
    // Unlike the two mappings above, which fall back to their first state, an unlisted operation
    // state is reported as needing recovery.
    return p::MergeOperationState::RecoveryRequired;
}

p::MergeOperationDrift to_protocol(const v1::OperationDrift& drift) { return {v1::to_wire(drift.kind), drift.message}; }

// The target id and the source ref come from the caller: record_rows passes the key the row is
// stored under in the participant map, and one source ref for all rows of the record.
p::MergeRepoSummary to_protocol(const v1::MergeParticipantRecord& participant, std::string_view target_id,
                                std::string_view source_ref) {
    p::MergeRepoSummary out;
    out.target_id = std::string(target_id);
    out.target_kind = v1::to_wire(participant.target_kind);
    out.path = participant.path;
    out.source_ref = std::string(source_ref);
    out.source_commit = participant.source_commit;
    out.target_branch = participant.target_branch;
    out.before_commit = participant.before_commit;
    out.resulting_commit = participant.resulting_commit;
    out.state = to_protocol(participant.state);
    out.conflict_paths = participant.conflict_paths;
    for (const v1::ParticipantDrift& drift : participant.drift) {
        // Filled by position: kind and message, then an expected and a live value for the branch,
        // the head and the merge head. A change to the field order of the protocol struct has to
        // be followed here.
        out.drift.push_back({v1::to_wire(drift.kind), drift.message, drift.expected_branch, drift.live_branch,
                             drift.expected_head, drift.live_head, drift.expected_merge_head, drift.live_merge_head});
    }
    // A stored error is passed on whatever the state is, so readers should not expect one only on
    // a Failed row. The id and path are repeated in it, which lets the error be shown apart from
    // its row.
    if (participant.error) {
        p::QvtError error;
        error.code = participant.error->code;
        error.message = participant.error->message;
        error.member_id = std::string(target_id);
        error.member_path = participant.path;
        error.detail = participant.error->detail;
        // Taken from the summary, so `out.target_kind` must already have been filled above.
        error.target_kind = out.target_kind;
        out.error = std::move(error);
    }
    return out;
}

p::MergeAcceptedRootProjection project_root(const archive::AcceptedRootProjection& root) {
    p::MergeAcceptedRootProjection out;
    // No fallback follows this switch: a base kind without a case would leave `base_kind` at its
    // initial value. The branch and commit fields below are copied as they are and not checked
    // against the kind.
    switch (root.base_kind) {
        case archive::RootBaseKind::BornAttached: out.base_kind = p::MergeRootBaseKind::BornAttached; break;
        case archive::RootBaseKind::BornDetached: out.base_kind = p::MergeRootBaseKind::BornDetached; break;
        case archive::RootBaseKind::UnbornAttached: out.base_kind = p::MergeRootBaseKind::UnbornAttached; break;
    }
    out.commit = root.commit;
    out.symbolic_branch = root.symbolic_branch;
    out.publication_branch = root.publication_branch;
    out.lock_worktree_sha256 = root.lock_worktree_sha256;
    out.manifest_worktree_sha256 = root.manifest_worktree_sha256;
    out.lock_commit_sha256 = root.lock_commit_sha256;
    out.manifest_commit_sha256 = root.manifest_commit_sha256;
    return out;
}

p::MergeAcceptedLockMemberProjection project_lock_member(const archive::AcceptedLockMemberProjection& member) {
    p::MergeAcceptedLockMemberProjection out;
    out.path = member.path;
    out.source_id = member.source_id;
    out.source_kind = source_kind_index(member.source_kind);
    out.commit = member.commit;
    out.branch = member.branch;
    out.detached = member.detached;
    out.upstream = member.upstream;
    out.dirty = member.dirty;
    out.materialized = member.materialized;
    return out;
}

p::MergeAcceptedMemberV1Projection project_member(const archive::AcceptedMemberV1Projection& member) {
    p::MergeAcceptedMemberV1Projection out;
    out.member_id = member.member_id;
    switch (member.kind) {
        case archive::AcceptedMemberKind::Selected: out.kind = p::MergeMemberAcceptanceKind::Selected; break;
        case archive::AcceptedMemberKind::UnselectedPresent:
            out.kind = p::MergeMemberAcceptanceKind::UnselectedPresent;
            break;
        case archive::AcceptedMemberKind::Absent: out.kind = p::MergeMemberAcceptanceKind::Absent; break;
    }
    // The three optionals are converted by presence alone, without regard to `kind`: a member
    // marked Absent that still carries a lock entry would have it copied.
    if (member.integration) {
        out.integration = integration_of(*member.integration);
    }
    if (member.final_checkout) {
        // The checkout goes out under the protocol's name `final_check`, with branch and commit
        // given by position.
        out.final_check = p::MergeAcceptedCheckoutProjection{member.final_checkout->branch, member.final_checkout->commit};
    }
    if (member.lock_member) {
        out.lock_member = project_lock_member(*member.lock_member);
    }
    return out;
}

// Acceptance and recovery are filled independently, so a record with neither gives just version 1
// and `archived` false. `outcome` is left alone, since a merge that is still open has none to
// report.
p::MergeRecordProjection project_open_v1(const v1::MergeOperationRecordV1& record) {
    p::MergeRecordProjection out;
    out.record_version = 1;
    out.archived = false;
    // Without an accepted workspace `acceptance` stays unset. This differs from project_archived,
    // which fills it in every case and says NoAcceptance when there is nothing.
    if (record.accepted_workspace) {
        p::MergeAcceptanceProjection acceptance;
        acceptance.kind = p::MergeAcceptanceKind::Installed;
        acceptance.installed = installed_of(archive::accepted_projection(*record.accepted_workspace));
        out.acceptance = std::move(acceptance);
    }
    if (record.recovery_context) {
        p::RecoveryFacts facts;
        // The origin state has its own enum and is widened here to the protocol's operation state.
        // No case yields Completed, Aborted or RecoveryRequired.
        switch (record.recovery_context->origin_state) {
            case v1::RecoveryOriginStateV1::Executing: facts.origin_state = p::MergeOperationState::Executing; break;
            case v1::RecoveryOriginStateV1::AwaitingResolution:
                facts.origin_state = p::MergeOperationState::AwaitingResolution;
                break;
            case v1::RecoveryOriginStateV1::Halted: facts.origin_state = p::MergeOperationState::Halted; break;
            case v1::RecoveryOriginStateV1::Finalizing: facts.origin_state = p::MergeOperationState::Finalizing; break;
            case v1::RecoveryOriginStateV1::Preserving: facts.origin_state = p::MergeOperationState::Preserving; break;
            case v1::RecoveryOriginStateV1::RollingBack:
                facts.origin_state = p::MergeOperationState::RollingBack;
                break;
        }
        facts.accepted_workspace = record.accepted_workspace.has_value();
        // One pending action anywhere is enough: with three participants of which only the second
        // has one, the flag goes false, true, true. Which participant it was is not passed on.
        for (const auto& [id, participant] : record.participants) {
            facts.pending_action = facts.pending_action || participant.pending_action.has_value();
        }
        if (record.publication) {
            // Only the presence of the candidate and of the composition commit is handed over,
            // together with the step. A record without publication leaves these facts unset, which
            // is not the same as a publication still at NotStarted.
            facts.publication = p::PublicationProgressFacts{record.publication->candidate.has_value(),
                                                            record.publication->composition_commit.has_value(),
                                                            to_protocol(record.publication->step)};
        }
        // project_recovery receives these facts and not the record, so whatever it should weigh
        // has to be put into `facts` before this call.
        out.recovery = p::project_recovery(facts);
    }
    return out;
}

// The version is copied because an archive may be of either record version, while an open record
// here is version 1 by its type. An outcome other than Completed is reported as Aborted, and
// `recovery` is not filled for an archive.
p::MergeRecordProjection project_archived(const archive::ArchivedMergeProjection& projection) {
    p::MergeRecordProjection out;
    out.record_version = projection.record_version;
    out.archived = true;
    out.outcome = projection.outcome == archive::ArchivedOutcome::Completed ? p::MergeArchivedOutcome::Completed
                                                                            : p::MergeArchivedOutcome::Aborted;
    out.acceptance = acceptance_of(projection.acceptance);
    return out;
}

}  // namespace qvt::merge_record::record_projection
