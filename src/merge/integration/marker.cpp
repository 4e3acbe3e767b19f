/*
 * Builds the merge section of a commit marker from a merge record in two passes. The first walks
 * the selected targets in record order and reduces the acceptance evidence of each, root or
 * member, to a target, branch and commit, stopping at the first disagreement with the participant
 * row. The second treats these as claims: it checks that selection, rows and claims cover the same
 * targets, copies the row data into the artifact and validates it. A separate query tells from the
 * acceptance evidence whether one target's commit moved. Failures are returned as error values.
 */
#include "merge/integration/marker.hpp"

#include <map>
#include <set>
#include <utility>
#include <variant>

namespace qvt::merge::integration {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using model::ModelError;

namespace {

// Reserved id that routes a target to the root checks. A row stored under this id must also be of
// the root kind, and no other row may be; marker_merge_from_view refuses either mix.
constexpr std::string_view marker_root_target = "@root";

// Returns std::unexpected rather than a Result, so that functions with different value types can
// return it directly.
std::unexpected<ModelError> marker_refusal(ErrorCode code, std::string message) {
    return std::unexpected(ModelError(code, std::move(message)));
}

// Needs a participant row that was already found, since the row supplies the path attached to the
// error; a lookup that fails has to use marker_refusal instead.
std::unexpected<ModelError> marker_refusal_for(ErrorCode code, std::string message, const std::string& target,
                                               const v1::MergeParticipantRecord& row) {
    return std::unexpected(ModelError(code, std::move(message)).with_member(target, row.path));
}

// Requires three places to tell the same story: the integration evidence, the final checkout and
// the participant row. Missing or unselected evidence makes the record unreadable, while evidence
// that is present but different is drift.
model::Result<VerifiedMergeParticipant> verify_member_target(const v1::AcceptedWorkspaceV1& accepted,
                                                             const std::string& target,
                                                             const v1::MergeParticipantRecord& row) {
    auto audit = accepted.member_audit.find(target);
    if (audit == accepted.member_audit.end()) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "acceptance row '" + target + "' is missing");
    }
    const auto* selected = std::get_if<v1::MemberAcceptanceV1::Selected>(&audit->second.value);
    if (selected == nullptr) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "acceptance row '" + target + "' is not selected");
    }
    const auto& integration = selected->integration;
    // For a row on main going from A to B, the integration must also say main, A and B, and the
    // final checkout must be main at B; a checkout at C is drift. The row's resulting commit is
    // optional, and an empty optional equals no string, so a row without a result fails here too.
    const bool agrees = integration.branch == row.target_branch && integration.before_commit == row.before_commit &&
                        row.resulting_commit == integration.resulting_commit &&
                        selected->final_checkout.branch == integration.branch &&
                        selected->final_checkout.commit == integration.resulting_commit;
    if (!agrees) {
        return marker_refusal_for(ErrorCode::MergeDrift, "accepted participant differs from its durable result", target,
                                  row);
    }
    return VerifiedMergeParticipant{target, integration.branch, integration.resulting_commit};
}

// The root has no member audit row. Its evidence is the metadata source, which holds the resulting
// commit, and the accepted base, which holds the branch and must be a born, attached one.
model::Result<VerifiedMergeParticipant> verify_root_target(const v1::AcceptedWorkspaceV1& accepted,
                                                           const std::string& target,
                                                           const v1::MergeParticipantRecord& row) {
    const auto* source = std::get_if<v1::AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value);
    if (source == nullptr) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected root acceptance metadata source is inconsistent");
    }
    const auto* base = std::get_if<v1::AcceptedRootBaseV1::BornAttached>(&accepted.root.base.value);
    if (base == nullptr) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected root acceptance base is inconsistent");
    }
    // The commit has to match in the metadata source, the base and the row, and the branch in the
    // base, the row and the publication branch. Both returned values are therefore backed by the
    // row as well.
    const bool agrees = source->commit == base->commit && row.target_branch == base->symbolic_branch &&
                        accepted.root.publication_branch == base->symbolic_branch &&
                        row.resulting_commit == source->commit;
    if (!agrees) {
        return marker_refusal_for(ErrorCode::MergeDrift, "accepted root differs from its durable result", target, row);
    }
    return VerifiedMergeParticipant{target, base->symbolic_branch, source->commit};
}

// Any single leftover is enough. The state is not consulted, so a row marked Merged that still
// lists a conflict path counts as unresolved.
bool marker_row_unresolved(const v1::MergeParticipantRecord& row) {
    return row.pending_action.has_value() || !row.drift.empty() || row.error.has_value() ||
           !row.conflict_paths.empty() || row.expected_merge_head.has_value();
}

// An allow-list: a state added to the enumeration later is refused until it is listed here.
// UpToDate counts as success although such a target need not have moved.
bool marker_row_succeeded(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == UpToDate || state == FastForwarded || state == Merged || state == Continued;
}

}  // namespace

// Does no checking of the selection itself. An empty or duplicated selection passes through the
// loop and is refused by marker_merge_from_view, which looks at the selection before the verified
// list.
model::Result<records::MarkerMergeArtifact> marker_merge_from_v1_acceptance(const v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "accepted workspace is missing");
    }
    const auto& accepted = *record.accepted_workspace;
    std::vector<VerifiedMergeParticipant> verified;
    verified.reserve(record.selected_targets.size());
    for (const auto& target : record.selected_targets) {
        auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable, "participant '" + target + "' is missing");
        }
        auto one = target == marker_root_target ? verify_root_target(accepted, target, row->second)
                                                : verify_member_target(accepted, target, row->second);
        // The error is handed on as it is, so its code and any member context survive the change
        // of result type.
        if (!one) {
            return std::unexpected(std::move(one).error());
        }
        verified.push_back(std::move(*one));
    }
    return marker_merge_from_view(record, verified);
}

// Checks run from the outside in: the selection, then the rows against it, then the verified list,
// then each row. Later steps rely on earlier ones, so their order also decides which error a
// record with several problems reports.
model::Result<records::MarkerMergeArtifact> marker_merge_from_view(const v1::MergeOperationRecordV1& record,
                                                                   const std::vector<VerifiedMergeParticipant>& verified) {
    const std::set<std::string> selected(record.selected_targets.begin(), record.selected_targets.end());
    if (selected.empty()) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected targets are empty");
    }
    // A set drops repeats, so a selection of a, b, a gives 2 against 3 and is refused.
    if (selected.size() != record.selected_targets.size()) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected targets contain duplicates");
    }
    // Equal sizes alone would accept rows a, c for a selection of a, b; the membership test on
    // each row key rules that out.
    bool rows_match = record.participants.size() == selected.size();
    for (const auto& [target, row] : record.participants) {
        rows_match = rows_match && selected.contains(target);
    }
    if (!rows_match) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable,
                              "participant records do not exactly match selected targets");
    }

    // Holds pointers into `verified`, not copies, so the map is valid only while the caller's
    // vector stays unchanged, which covers this call.
    std::map<std::string, const VerifiedMergeParticipant*> by_target;
    for (const auto& one : verified) {
        if (by_target.contains(one.target)) {
            return marker_refusal(ErrorCode::MergeRecoveryRequired,
                                  "verified participant '" + one.target + "' is duplicated");
        }
        if (!selected.contains(one.target)) {
            return marker_refusal(ErrorCode::MergeRecoveryRequired,
                                  "verified participant '" + one.target + "' was not selected");
        }
        by_target.emplace(one.target, &one);
    }

    records::MarkerMergeArtifact artifact;
    artifact.merge_id = record.merge_id;
    artifact.operation_id = record.operation_id;
    artifact.source_ref = record.source_ref;
    artifact.selected_targets = record.selected_targets;
    for (const auto& target : record.selected_targets) {
        auto row_at = record.participants.find(target);
        if (row_at == record.participants.end()) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable, "participant '" + target + "' is missing");
        }
        const auto& row = row_at->second;
        // Duplicates and strangers were refused above, so finding an entry for each selected
        // target here makes the verified list and the selection match one to one.
        auto verified_at = by_target.find(target);
        if (verified_at == by_target.end()) {
            return marker_refusal_for(ErrorCode::MergeRecoveryRequired,
                                      "verified participant '" + target + "' is missing", target, row);
        }
        // Comes before the state test, so a row with leftovers is reported as drift whatever its
        // state says.
        if (marker_row_unresolved(row)) {
            return marker_refusal_for(ErrorCode::MergeDrift, "participant has unresolved merge state", target, row);
        }
        if (!marker_row_succeeded(row.state)) {
            return marker_refusal_for(ErrorCode::MergeRecoveryRequired,
                                      "participant is in non-success state " + std::string(v1::display_name(row.state)),
                                      target, row);
        }
        // Guards the dereferences of the optional commit below.
        if (!row.resulting_commit) {
            return marker_refusal_for(ErrorCode::MergeRecordUnreadable,
                                      "participant '" + target + "' has no resulting commit", target, row);
        }
        const auto& proof = *verified_at->second;
        // Already true for entries made by marker_merge_from_v1_acceptance, but a caller may pass
        // its own list, and nothing from it is accepted without agreeing with the row.
        if (proof.branch != row.target_branch || proof.resulting_commit != *row.resulting_commit) {
            return marker_refusal_for(ErrorCode::MergeDrift,
                                      "verified branch or resulting commit differs from the durable result", target,
                                      row);
        }
        const bool is_root = row.target_kind == v1::MergeTargetKind::Root;
        // Compares two booleans, so it catches both a root row under a member id and a member row
        // under the root id.
        if (is_root != (target == marker_root_target)) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable,
                                  "participant '" + target + "' has an inconsistent target kind");
        }
        // When the root was not selected, root_merge_commit keeps its default value.
        if (is_root) {
            artifact.root_merge_commit = *row.resulting_commit;
        }
        artifact.participants.emplace(
            target, records::MarkerMergeParticipantArtifact{
                        is_root ? records::MarkerMergeTargetKind::Root : records::MarkerMergeTargetKind::Member,
                        row.target_branch, row.before_commit, row.source_commit, *row.resulting_commit});
    }
    if (artifact.participants.size() != record.selected_targets.size()) {
        return marker_refusal(ErrorCode::MergeRecoveryRequired, "verified participant set is incomplete");
    }
    // Runs last, on the filled artifact, so that no caller receives one that fails its own rules.
    QVT_TRY(artifact.validate());
    return artifact;
}

// The two kinds of target take the before commit from different places: the root from its
// participant row, a member from the integration evidence. The participant row of a member is not
// consulted.
model::Result<bool> selected_v1_result_changed(const v1::MergeOperationRecordV1& record, const std::string& target) {
    if (target == marker_root_target) {
        auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected root participant is missing");
        }
        if (!record.accepted_workspace) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable, "accepted workspace is missing");
        }
        const auto* source = std::get_if<v1::AcceptedMetadataSourceV1::SelectedRootResult>(
            &record.accepted_workspace->metadata_base.source.value);
        if (source == nullptr) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable,
                                  "selected root acceptance metadata source is inconsistent");
        }
        // Must hold before the comparison below, which mixes the row's before commit with the
        // source's result. A row without a resulting commit is refused here as well.
        if (row->second.resulting_commit != source->commit) {
            return marker_refusal(ErrorCode::MergeRecordUnreadable,
                                  "selected root acceptance differs from its durable result");
        }
        return source->commit != row->second.before_commit;
    }
    // Stays null when either the workspace or the audit row is absent, so one refusal below covers
    // both cases. A row of another kind is refused on the spot with its own message.
    const v1::MemberAcceptanceV1::Selected* selected = nullptr;
    if (record.accepted_workspace) {
        auto audit = record.accepted_workspace->member_audit.find(target);
        if (audit != record.accepted_workspace->member_audit.end()) {
            selected = std::get_if<v1::MemberAcceptanceV1::Selected>(&audit->second.value);
            if (selected == nullptr) {
                return marker_refusal(ErrorCode::MergeRecordUnreadable, "acceptance row '" + target + "' is not selected");
            }
        }
    }
    if (selected == nullptr) {
        return marker_refusal(ErrorCode::MergeRecordUnreadable, "selected acceptance row '" + target + "' is missing");
    }
    return selected->integration.resulting_commit != selected->integration.before_commit;
}

}  // namespace qvt::merge::integration
