#include "commands/merge/status_observe.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/pending_reconcile.hpp"
#include "merge/authority/way_back.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "merge/integration/publication_view.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge_record/v1/candidate_rules.hpp"

namespace qvt::commands::merge {

using model::ErrorCode;
using model::ModelError;
using PS = mv1::ParticipantState;
namespace observe = qvt::merge::authority::observe;
namespace integration = qvt::merge::integration;
namespace way_back = qvt::merge::authority::way_back;

namespace {

constexpr std::string_view status_root_target = "@root";

void push_operation_drift(std::vector<mv1::OperationDrift>& drifts, mv1::OperationDriftKind kind, std::string message) {
    if (std::ranges::none_of(drifts, [&](const mv1::OperationDrift& row) { return row.kind == kind; })) {
        drifts.push_back({kind, std::move(message)});
    }
}

// A file that cannot be read counts as changed.
void compare_digest(const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                    const std::string& expected, mv1::OperationDriftKind kind, std::vector<mv1::OperationDrift>& drifts) {
    if (auto bytes = fs.read(root / relative)) {
        if (auto digest = base::sha256(*bytes); digest && base::hex_lower(*digest) == expected) {
            return;
        }
    }
    push_operation_drift(drifts, kind,
                         "workspace artifact '" + std::string(relative) + "' changed from the recorded merge baseline");
}

// The candidate's files on disk stand at a prefix the recorded publication step allows. Once an
// abort has rolled the evidence back the step still names how far the publication went, but the
// files stand at the baseline again.
model::Result<bool> candidate_files_at_allowed_prefix(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& root,
                                                      const merge_record::MergeStatusRecordView& view) {
    const auto prefix = QVT_TRY(integration::classify_candidate_publication_view(fs, root, view));
    if (!prefix) {
        return false;
    }
    if (view.publication->evidence_rolled_back) {
        return *prefix == mv1::PublicationPrefixV1::Baseline;
    }
    return mv1::publication_prefix_allowed_view(view, *prefix);
}

// Whether the root's HEAD contradicts the publication the record describes: an evidence commit
// that is not the candidate's, none where one is recorded, or another than the recorded one.
model::Result<bool> root_evidence_drifted(const git::GitReader& git, const std::filesystem::path& root,
                                          const merge_record::MergeStatusRecordView& view) {
    const std::optional<std::string>& recorded = view.publication->composition_commit;
    const auto evidence = QVT_TRY(integration::observe_root_evidence_view(git, root, view));
    if (!evidence) {
        return recorded.has_value();
    }
    const auto* exact = std::get_if<integration::RootEvidenceObservation::Exact>(&evidence->value);
    if (exact == nullptr) {
        return true;
    }
    return recorded && *recorded != exact->commit.commit;
}

// Without a candidate the root must still be where the merge found it.
model::Result<bool> root_head_left_baseline(const git::GitReader& git, const std::filesystem::path& root,
                                            const merge_record::MergeStatusRecordView& view) {
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    const bool matches = !head.detached && head.commit == view.baseline->root_head &&
                         (!view.baseline->root_branch || head.branch == view.baseline->root_branch);
    return !matches;
}

// Work made on top of a member's merge result, as the live observation shows it: on its branch, no
// Git operation under way, and HEAD moved on from the result or changes in its checkout, nothing
// else drifted. A plain abort refuses to discard it.
bool work_on_top(const mv1::MergeParticipantRecord& row, const MergeParticipantObservation& live) {
    using DK = mv1::ParticipantDriftKind;
    if (row.state != PS::FastForwarded && row.state != PS::Merged && row.state != PS::Continued) {
        return false;
    }
    bool work = false;
    for (const mv1::ParticipantDrift& drift : live.drift) {
        if (drift.kind == DK::HeadAdvanced || drift.kind == DK::IndexModified || drift.kind == DK::WorktreeModified) {
            work = true;
        } else if (drift.kind != DK::TargetRefChanged) {
            return false;
        }
    }
    return work;
}

// The user's work in a member is what a plain abort that enters the rollback refuses to discard:
// a conflict resolution the merge committed, whether the continue recorded it (the row continued)
// or was stopped before it could (the pending resolution completed exactly), and work made on top
// of a merge result. Once the abort is under way the reverse lane has taken charge of it, and
// nothing is added.
void block_abort_over_users_work(const merge_record::MergeStatusRecordView& view, const checked::AbortVolume& volume,
                                 MergeStatusViewObservation& out) {
    using OS = mv1::OperationState;
    if (view.state == OS::Preserving || view.state == OS::RollingBack || view.state == OS::Completed ||
        view.state == OS::Aborted) {
        return;
    }
    // The root's evidence commit is the abort's own to hand back, not the user's work.
    const bool evidence_standing = view.publication != nullptr && view.publication->candidate &&
                                   view.publication->composition_commit && !view.publication->evidence_rolled_back;
    for (const std::string& target : *view.selected_targets) {
        const mv1::MergeParticipantRecord& row = view.participants->at(target);
        MergeParticipantObservation& live = out.participants.at(target);
        std::optional<std::string> commit;
        if (row.state == PS::Continued && row.resulting_commit) {
            commit = row.resulting_commit;
        } else if (row.pending_action && row.pending_action->kind == mv1::PendingMergeActionKind::ResolveConflict &&
                   live.pending_action &&
                   live.pending_action->outcome == observe::PendingReconciliationOutcome::CompletedExactly) {
            commit = live.live_head;
        }
        if (commit) {
            live.ready_to_abort = false;
            if (std::ranges::find(live.abort_blockers, mv1::ParticipantDriftKind::HeadAdvanced) ==
                live.abort_blockers.end()) {
                live.abort_blockers.push_back(mv1::ParticipantDriftKind::HeadAdvanced);
            }
        } else if (live.ready_to_abort || !work_on_top(row, live) || (target == status_root_target && evidence_standing)) {
            continue;
        }
        const std::string why = commit ? qvt::merge::authority::pending::committed_resolution_would_be_lost(*commit)
                                       : integration::finalization::work_on_top_would_be_lost(volume);
        out.abort_notes.push_back(ModelError(ErrorCode::DirtyMember, why).with_member(target, row.path).message());
    }
}

// A lock file a stopped Git process left in a repository stops the abort's Git step there (the
// core never removes one, since only the user can tell it from a live one): the row is not
// abortable until it is gone, and the note names the command that removes it.
model::Result<void> block_abort_over_left_locks(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                const merge_record::MergeStatusRecordView& view,
                                                MergeStatusViewObservation& out) {
    const checked::AbortVolume volume = checked::AbortVolume::of(fs, root);
    for (const std::string& target : *view.selected_targets) {
        const mv1::MergeParticipantRecord& row = view.participants->at(target);
        const std::vector<std::filesystem::path> locks = QVT_TRY(git::lock_files_in(fs, root / row.path));
        if (locks.empty()) {
            continue;
        }
        out.participants.at(target).ready_to_abort = false;
        out.abort_notes.push_back(git::left_locks_notice(locks, row.path) + ", then " +
                                  volume.abort("`qvt merge --abort`") + " goes on");
    }
    return {};
}

// A FIFO, socket or device the user put at a path the conflicted member's index holds stops its
// continue and its abort alike, before anything moves: the row is neither continuable nor abortable
// until it is gone, and the note names the way that takes the file back, as both commands do.
model::Result<void> block_over_unkept_files(const git::GitReader& git, const filesystem::FileSystem& fs,
                                            const std::filesystem::path& root,
                                            const merge_record::MergeStatusRecordView& view,
                                            MergeStatusViewObservation& out) {
    namespace way_back = qvt::merge::authority::way_back;
    for (const std::string& target : *view.selected_targets) {
        const mv1::MergeParticipantRecord& row = view.participants->at(target);
        if (row.state != PS::Conflicted) {
            continue;
        }
        const auto path = observe::validated_participant_path_in(fs, root, target, row);
        if (!path) {
            continue;  // the row's own observation already says what is wrong with its path
        }
        const auto unkept = QVT_TRY(way_back::unkept_file_kinds(git, fs, *path, row, way_back::Command::Abort));
        if (!unkept) {
            continue;
        }
        MergeParticipantObservation& live = out.participants.at(target);
        live.ready_to_abort = false;
        live.ready_to_continue = false;
        out.abort_notes.push_back(ModelError(ErrorCode::DirtyMember, *unkept).with_member(target, row.path).message());
    }
    return {};
}

}  // namespace

void apply_exact_root_finalization_override(MergeParticipantObservation& observation) {
    observation.live_conflict_paths.clear();
    observation.drift.clear();
    observation.continue_blockers.clear();
    observation.abort_blockers.clear();
    observation.ready_to_continue = true;
    observation.ready_to_abort = true;
}

model::Result<void> normalize_interrupted_root_rollback(const merge_record::MergeStatusRecordView& view,
                                                        std::map<std::string, MergeParticipantObservation>& participants,
                                                        std::vector<mv1::OperationDrift>& operation_drift) {
    const auto root_row = QVT_TRY(view.selected_root_participant());
    if (!root_row) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "root evidence exists without a durable root participant");
    }
    const auto observed = participants.find(std::string(status_root_target));
    if (observed == participants.end()) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "root evidence exists without a root status observation");
    }
    std::erase_if(operation_drift, [](const mv1::OperationDrift& row) {
        return row.kind == mv1::OperationDriftKind::RootCandidateStateChanged;
    });
    MergeParticipantObservation& live = observed->second;
    live.live_head = root_row->get().resulting_commit;
    live.live_conflict_paths.clear();
    live.drift.clear();
    live.abort_blockers.clear();
    live.ready_to_abort = true;
    return {};
}

// The one command that goes on with a merge an abort took charge of (its record rolling back or
// preserving, or sent to recovery from there): only that abort; none for any other merge.
std::optional<way_back::Command> reverse_lane(const merge_record::MergeStatusRecordView& view) {
    using OS = mv1::OperationState;
    using Origin = mv1::RecoveryOriginStateV1;
    const std::optional<Origin> origin = view.record != nullptr && view.record->recovery_context
                                             ? std::optional(view.record->recovery_context->origin_state)
                                             : std::nullopt;
    if (view.state == OS::Preserving || (view.state == OS::RecoveryRequired && origin == Origin::Preserving)) {
        return way_back::Command::Preserve;
    }
    if (view.state == OS::RollingBack || (view.state == OS::RecoveryRequired && origin == Origin::RollingBack)) {
        return way_back::Command::Abort;
    }
    return std::nullopt;
}

// A member the abort's own rollback left half done (its checkout written, not yet its index, its
// branch move or the removal of the merge's state: a full disk or a kill stopped it there) is the
// abort's step under way, never the user's work: its row shows no drift, and the note says the
// abort finishes it.
model::Result<void> note_own_half_steps(const git::GitReader& git, const filesystem::FileSystem& fs,
                                        const std::filesystem::path& root,
                                        const merge_record::MergeStatusRecordView& view, way_back::Command lane,
                                        MergeStatusViewObservation& out) {
    namespace participants = integration::participants;
    if (view.record == nullptr) {
        return {};
    }
    for (const std::string& target : *view.selected_targets) {
        const mv1::MergeParticipantRecord& row = view.participants->at(target);
        MergeParticipantObservation& live = out.participants.at(target);
        if (row.pending_action) {
            continue;
        }
        const std::filesystem::path repository = QVT_TRY(observe::validated_participant_path_in(fs, root, target, row));
        if (!QVT_TRY(observe::participant_repository_present(git, fs, repository, target, row))) {
            continue;
        }
        bool own = false;
        // Cut short inside its checkout: the way the abort names, the user's files kept first.
        std::optional<participants::CutShortCall> cut;
        const std::vector<std::filesystem::path> locks = QVT_TRY(git::lock_files_in(fs, repository));
        if (row.state == PS::FastForwarded || row.state == PS::Merged || row.state == PS::Continued) {
            own = QVT_TRY(participants::reset_checked_out_branch_left(git, repository.string(), *view.record, target, row));
            if (!own && QVT_TRY(participants::reset_cut_short(git, repository.string(), locks, target, row))) {
                cut = participants::CutShortCall::Reset;
            }
        } else if (row.state == PS::Conflicted) {
            const participants::AbortInsideCall inside =
                QVT_TRY(participants::abort_inside_call(git, repository.string(), *view.record, target, row));
            own = inside == participants::AbortInsideCall::CheckedOut ||
                  inside == participants::AbortInsideCall::FilesWritten;
            if (inside == participants::AbortInsideCall::CutShort) {
                cut = participants::CutShortCall::AbortMerge;
            }
        }
        if (cut) {
            const model::ModelError refusal =
                QVT_TRY(participants::abort_cut_short_error(git, repository, locks, target, row, *cut,
                                                            checked::AbortVolume::of(fs, root), fs));
            live.drift.clear();
            live.abort_blockers.clear();
            live.ready_to_abort = false;
            out.abort_notes.push_back(refusal.message());
            continue;
        }
        if (!own) {
            continue;
        }
        live.drift.clear();
        live.abort_blockers.clear();
        live.ready_to_abort = true;
        out.abort_notes.push_back(
            ModelError(ErrorCode::MergeRecoveryRequired,
                       "the abort's own step here stopped part-way (its checkout written, not yet the rest of "
                       "it), which the abort finishes: " +
                           way_back::going_on(lane, checked::AbortVolume::of(fs, root)))
                .with_member(target, row.path)
                .message());
    }
    return {};
}

model::Result<MergeStatusViewObservation> observe_status_view(const git::GitReader& git,
                                                              const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root,
                                                              const merge_record::MergeStatusRecordView& view) {
    for (const auto& [target, row] : *view.participants) {
        QVT_TRY(observe::validated_participant_path_in(fs, root, target, row));
    }
    MergeStatusViewObservation out;
    const std::optional<way_back::Command> lane = reverse_lane(view);
    for (const std::string& target : *view.selected_targets) {
        const auto row = view.participants->find(target);
        if (row == view.participants->end()) {
            return model::fail(ErrorCode::MergeRecordUnreadable, "merge record is missing participant '" + target + "'");
        }
        out.participants.emplace(target, QVT_TRY(observe::observe_participant(git, fs, root, target, row->second, lane)));
    }
    if (lane) {
        QVT_TRY(note_own_half_steps(git, fs, root, view, *lane, out));
    }
    const bool root_attempted = std::ranges::any_of(*view.participants, [](const auto& entry) {
        return entry.second.target_kind == mv1::MergeTargetKind::Root && entry.second.state != PS::Planned &&
               entry.second.state != PS::Unattempted;
    });
    const bool has_candidate = view.publication != nullptr && view.publication->candidate.has_value();
    out.operation_drift = *view.operation_drift;

    // The publication rewrites the lock; with a candidate it is judged against the candidate's
    // prefixes instead of the baseline.
    if (has_candidate) {
        if (!QVT_TRY(candidate_files_at_allowed_prefix(fs, root, view))) {
            push_operation_drift(out.operation_drift, mv1::OperationDriftKind::RootCandidateStateChanged,
                                 "workspace root candidate artifacts do not match an allowed publication prefix");
        }
        if (!root_attempted) {
            compare_digest(fs, root, "qvt.conf/qvt.yml", view.baseline->manifest_sha256,
                           mv1::OperationDriftKind::BaselineManifestChanged, out.operation_drift);
        }
    } else if (!root_attempted) {
        compare_digest(fs, root, "qvt.conf/qvt.lock.yml", view.baseline->lock_sha256,
                       mv1::OperationDriftKind::BaselineLockChanged, out.operation_drift);
        compare_digest(fs, root, "qvt.conf/qvt.yml", view.baseline->manifest_sha256,
                       mv1::OperationDriftKind::BaselineManifestChanged, out.operation_drift);
    }

    if (view.publication != nullptr && view.state == mv1::OperationState::Finalizing &&
        (has_candidate || !root_attempted)) {
        const bool drifted = has_candidate ? QVT_TRY(root_evidence_drifted(git, root, view))
                                           : QVT_TRY(root_head_left_baseline(git, root, view));
        if (drifted) {
            push_operation_drift(out.operation_drift, mv1::OperationDriftKind::RootCandidateStateChanged,
                                 "workspace root HEAD does not match the recorded merge publication state");
        }
    }

    // The root's own observation measures it against its merge result, which an exact
    // publication has moved past on purpose.
    if (QVT_TRY(integration::root_finalization_is_exact_view(fs, git, root, view))) {
        if (const auto found = out.participants.find(std::string(status_root_target)); found != out.participants.end()) {
            apply_exact_root_finalization_override(found->second);
        }
    }
    if (QVT_TRY(integration::interrupted_evidence_rollback_is_exact_view(fs, git, root, view))) {
        QVT_TRY(normalize_interrupted_root_rollback(view, out.participants, out.operation_drift));
    }
    block_abort_over_users_work(view, checked::AbortVolume::of(fs, root), out);
    QVT_TRY(block_abort_over_left_locks(fs, root, view, out));
    QVT_TRY(block_over_unkept_files(git, fs, root, view, out));
    return out;
}

}  // namespace qvt::commands::merge
