#include "merge/lifecycle/rollback_preflight.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"
#include "checked/volume_ways.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/user_commits.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "merge/lifecycle/rollback_access.hpp"
#include "records/conf_integrity.hpp"
#include "runtime/par_map.hpp"

namespace qvt::merge::lifecycle::rollback {
namespace {

using PS = v1::ParticipantState;
namespace participants = integration::participants;

constexpr std::string_view kManifestPath = "qvt.conf/qvt.yml";
constexpr std::string_view kLockPath = "qvt.conf/qvt.lock.yml";

model::ModelError unreadable(std::string message) {
    return model::ModelError(model::ErrorCode::MergeRecordUnreadable, std::move(message));
}

bool root_selected(const v1::MergeOperationRecordV1& record) {
    return std::ranges::find(record.selected_targets, "@root") != record.selected_targets.end();
}

bool evidence_standing(const v1::MergeOperationRecordV1& record) {
    return record.publication && record.publication->candidate && record.publication->composition_commit &&
           !record.publication->evidence_rolled_back;
}

model::Result<bool> text_matches(const std::optional<std::string>& text, const std::string& digest) {
    const std::string hex = QVT_TRY(records::conf_integrity::sha256_hex(base::bytes_of(text.value_or(""))));
    return hex == digest;
}

model::Result<std::string> repo_path_of(const RollbackServices& services, const std::filesystem::path& root,
                                        const std::string& target, const v1::MergeParticipantRecord& row) {
    const std::filesystem::path path = QVT_TRY(services.participant_path(root, target, row));
    // A member directory removed since the merge stopped is said to be missing, naming the member,
    // before Git is asked about a repository that is not there.
    if (auto present = services.fs->metadata(path);
        !present && present.error().kind() == filesystem::IoErrorKind::NotFound) {
        return std::unexpected(
            participants::member_error(target, row, "member directory is missing; restore it and run the abort again"));
    }
    return path.string();
}

model::ModelError root_handoff_refusal(std::string message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::move(message)).with_member("@root", ".");
}

// The selected root of a merge whose publication evidence stands: the evidence can be taken back
// exactly, and what it retires to is the root participant's own result, clean outside the files
// the publication owns.
model::Result<void> check_root_handoff(const RollbackServices& services, const std::filesystem::path& root,
                                       const v1::MergeOperationRecordV1& record, const v1::MergeParticipantRecord& row) {
    QVT_TRY(integration::evidence::preflight_v1_evidence(*services.fs, *services.git, root, record));
    if (!row.resulting_commit) {
        return std::unexpected(root_handoff_refusal("selected-root publication handoff has no participant result commit"));
    }
    if (!record.accepted_workspace) {
        return std::unexpected(root_handoff_refusal("selected-root publication handoff has no accepted root base"));
    }
    const auto* attached = std::get_if<v1::AcceptedRootBaseV1::BornAttached>(&record.accepted_workspace->root.base.value);
    if (attached == nullptr || attached->symbolic_branch != record.publication->candidate->root_branch ||
        attached->commit != *row.resulting_commit) {
        return std::unexpected(
            root_handoff_refusal("publication evidence does not retire to the selected-root participant result"));
    }
    QVT_TRY(integration::root_metadata::selected_root_result_artifacts(*services.git, root, record));
    if (QVT_TRY(services.git->repository_state(root.string())) != git::GitRepositoryState::None) {
        return std::unexpected(root_handoff_refusal("selected-root publication handoff has a foreign native Git state"));
    }
    const std::vector<std::string> owned = QVT_TRY(participants::checkout_exclusions(record, "@root"));
    auto clean = services.git->checkout_matches_commit_except(root.string(), *row.resulting_commit, owned);
    if (!clean) {
        return std::unexpected(std::move(clean).error().with_member_fields("@root", "."));
    }
    if (!*clean) {
        return std::unexpected(
            root_handoff_refusal("selected-root checkout has unrelated dirt outside publication-owned paths"));
    }
    return {};
}

// A member's row says where its rollback resets the branch to; nothing else in the record holds
// that commit, so a hand-edited `before_commit` would send the branch to the wrong commit (or stop
// the rollback half done on an unknown one). The commit the row claims to have made fixes it: a
// merge result has exactly the before and the source (or the awaited MERGE_HEAD) as its parents,
// however it was committed; a fast-forward result is the source, descended from the before.
model::Result<void> check_row_lineage(const RollbackServices& services, const std::filesystem::path& root,
                                      const v1::MergeOperationRecordV1& record, const std::string& target,
                                      const v1::MergeParticipantRecord& row) {
    if ((row.state != PS::FastForwarded && row.state != PS::Merged && row.state != PS::Continued) ||
        !row.resulting_commit) {
        return {};
    }
    const std::string& result = *row.resulting_commit;
    const auto disagrees = [&](const std::string& detail) -> model::Result<void> {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                                                 "merge record '" + record.merge_id +
                                                     "' disagrees with itself: " + detail + "; nothing was changed")
                                   .with_member(target, row.path));
    };
    const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
    const git::GitReader& git = *services.git;
    if (!QVT_TRY(git.commit_exists(path, row.before_commit))) {
        return disagrees("before commit " + row.before_commit + " is not a commit of the repository (its result is " +
                         result + ")");
    }
    if (!QVT_TRY(git.commit_exists(path, result))) {
        // The user took the member back from its result and pruned it: nothing tells the result's
        // parents any more, and nothing needs them where the member stands exactly at its before
        // commit (the rollback moves nothing there). Anywhere else the rollback would start from
        // the result: the way back puts the member at its before commit first.
        if (QVT_TRY(authority::user_commits::at_before_commit(git, path, row))) {
            return {};
        }
        return std::unexpected(participants::member_error(
            target, row,
            QVT_TRY(authority::way_back::explain(git, *services.fs, path, target, row,
                                                 authority::way_back::Command::Abort,
                                                 "merge result " + result +
                                                     " is no longer in the member's repository"))));
    }
    if (row.state == PS::FastForwarded) {
        if (result != row.source_commit) {
            return disagrees("fast-forward result " + result + " is not its source commit " + row.source_commit);
        }
        if (!QVT_TRY(git.is_ancestor(path, row.before_commit, result))) {
            return disagrees("before commit " + row.before_commit + " is not an ancestor of its fast-forward result " +
                             result);
        }
        return {};
    }
    std::vector<std::string> sources{row.source_commit};
    if (row.expected_merge_head && *row.expected_merge_head != row.source_commit) {
        sources.push_back(*row.expected_merge_head);
    }
    for (const std::string& source : sources) {
        if (QVT_TRY(git.merge_commit_form(path, result, row.before_commit, source))) {
            return {};
        }
    }
    return disagrees("merge result " + result + " is not a merge of before commit " + row.before_commit +
                     " with source commit " + row.source_commit);
}

// The user's own work on top of a member's merge result: its branch moved on from the result, or
// changes in its checkout. Taking the member back would discard it; preserve keeps it.
model::Result<bool> work_on_top(const git::GitReader& git, const std::string& path,
                                const v1::MergeParticipantRecord& row) {
    if (!row.resulting_commit || QVT_TRY(git.repository_state(path)) != git::GitRepositoryState::None) {
        return false;
    }
    const git::GitHeadState head = QVT_TRY(git.head(path));
    if (head.detached || head.branch != row.target_branch || !head.commit) {
        return false;
    }
    return *head.commit == *row.resulting_commit || QVT_TRY(git.is_ancestor(path, *row.resulting_commit, *head.commit));
}

// A participant's check reads that participant and nothing of the services' memory: the member
// it finds exactly before its own step is handed back for the caller to remember.
using FoundBefore = std::optional<RollbackServices::FoundBefore>;

model::Result<FoundBefore> check_participant(const RollbackServices& services, const std::filesystem::path& root,
                                             const v1::MergeOperationRecordV1& record, const std::string& target,
                                             const v1::MergeParticipantRecord& row) {
    if (target == "@root" && evidence_standing(record)) {
        QVT_TRY(check_root_handoff(services, root, record, row));
        // The evidence and then the root's own result are taken back: its branch moves.
        QVT_TRY(check_rollback_access(*services.git, *services.fs, root, target, row, RollbackWrites::ResetBranch));
        return FoundBefore{};
    }
    const git::GitReader& git = *services.git;
    if (row.state != PS::Aborted && row.state != PS::RolledBack) {
        const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
        if (const auto marked = QVT_TRY(authority::way_back::marked_entries(git, *services.fs, path, target, row,
                                                                            authority::way_back::Command::Abort))) {
            return std::unexpected(
                model::ModelError(model::ErrorCode::DirtyMember, *marked).with_member(target, row.path));
        }
        // The conflicted member's abort and the way back that keeps its work both meet such a file.
        if (row.state == PS::Conflicted) {
            if (const auto unkept = QVT_TRY(authority::way_back::unkept_file_kinds(
                    git, *services.fs, path, row, authority::way_back::Command::Abort))) {
                return std::unexpected(
                    model::ModelError(model::ErrorCode::DirtyMember, *unkept).with_member(target, row.path));
            }
        }
    }
    switch (row.state) {
        case PS::FastForwarded:
        case PS::Merged:
        case PS::Continued:
        case PS::Conflicted: {
            const auto kind = row.state == PS::Conflicted ? v1::ParticipantRollbackKindV1::AbortConflict
                                                          : v1::ParticipantRollbackKindV1::ResetIntegrated;
            const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
            const participants::RollbackClass observed =
                QVT_TRY(participants::observe_v1_participant_rollback(git, path, record, target, row, kind));
            if (observed == participants::RollbackClass::Before) {
                // Every change its step makes is one this user may make, so that no participant
                // is left half rolled back, and none before it moved, when the filesystem refuses.
                QVT_TRY(check_rollback_access(git, *services.fs, path, target, row,
                                              kind == v1::ParticipantRollbackKindV1::AbortConflict
                                                  ? RollbackWrites::AbortMerge
                                                  : RollbackWrites::ResetBranch));
            }
            if (observed == participants::RollbackClass::Before &&
                kind == v1::ParticipantRollbackKindV1::ResetIntegrated) {
                QVT_TRY(refuse_case_only_moves_back(git, *services.fs, path, target, row));
            }
            if (observed == participants::RollbackClass::Before && target != "@root") {
                // The root's comparison leaves out the files of the record's publication, which the
                // record entered may hold otherwise: only a member's answer is kept.
                return FoundBefore{RollbackServices::FoundBefore{row, kind}};
            }
            if (observed != participants::RollbackClass::Ambiguous) {
                return FoundBefore{};
            }
            // A reset of the rollback's own stopped between its checkout and its branch move (the
            // disk refused the index write, or a kill landed there) is no work of the user's: the
            // rollback finishes it.
            if (kind == v1::ParticipantRollbackKindV1::ResetIntegrated &&
                QVT_TRY(participants::reset_checked_out_branch_left(git, path, record, target, row))) {
                QVT_TRY(check_rollback_access(git, *services.fs, path, target, row, RollbackWrites::ResetBranch));
                return FoundBefore{};
            }
            if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
                const participants::AbortInsideCall inside =
                    QVT_TRY(participants::abort_inside_call(git, path, record, target, row));
                if (inside == participants::AbortInsideCall::CheckedOut ||
                    inside == participants::AbortInsideCall::FilesWritten) {
                    QVT_TRY(check_rollback_access(git, *services.fs, path, target, row, RollbackWrites::AbortMerge));
                    return FoundBefore{};
                }
            }
            if (kind == v1::ParticipantRollbackKindV1::ResetIntegrated && QVT_TRY(work_on_top(git, path, row))) {
                return std::unexpected(
                    model::ModelError(model::ErrorCode::DirtyMember,
                                      integration::finalization::work_on_top_would_be_lost(
                                          checked::AbortVolume::of(*services.fs, root)))
                        .with_member(target, row.path));
            }
            // A conflicted file edited since the stop is work the abort would discard: say which, and
            // the way back that keeps it first.
            if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
                const std::optional<std::string> changed =
                    QVT_TRY(participants::changed_conflicted_file(git, path, row));
                if (changed) {
                    return std::unexpected(
                        model::ModelError(model::ErrorCode::DirtyMember,
                                          QVT_TRY(authority::way_back::explain(
                                              git, *services.fs, path, target, row, authority::way_back::Command::Abort,
                                              "conflicted file '" + *changed + "' changed since the merge stopped")))
                            .with_member(target, row.path));
                }
            }
            return std::unexpected(participants::member_error(
                target, row,
                QVT_TRY(authority::way_back::explain(git, *services.fs, path, target, row,
                                                     authority::way_back::Command::Abort,
                                                     "participant is neither at the exact rollback before nor after state"))));
        }
        case PS::Aborted:
        case PS::RolledBack: {
            const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
            // A member an earlier abort left untouched keeps the user's commits on top.
            if (authority::user_commits::never_acted_on(row) &&
                QVT_TRY(authority::user_commits::on_top_of_before(git, path, row))) {
                return FoundBefore{};
            }
            const git::GitHeadState head = QVT_TRY(git.head(path));
            const git::GitStatus status = QVT_TRY(git.status(path));
            const git::GitRepositoryState state = QVT_TRY(git.repository_state(path));
            const bool exact = state == git::GitRepositoryState::None && !head.detached &&
                               head.branch == row.target_branch && head.commit == row.before_commit &&
                               status.staged == 0 && status.unstaged == 0 && status.untracked == 0 &&
                               status.conflicted == 0;
            if (!exact) {
                return std::unexpected(participants::member_error(
                    target, row,
                    QVT_TRY(authority::way_back::explain(
                        git, *services.fs, path, target, row, authority::way_back::Command::Abort,
                        "completed rollback participant no longer matches its before commit"))));
            }
            return FoundBefore{};
        }
        default: {
            const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
            QVT_TRY(participants::verify_v1_no_mutation_participant(git, *services.fs, path, record, target, row,
                                                                    authority::way_back::Command::Abort));
            return FoundBefore{};
        }
    }
}

}  // namespace

model::Result<std::filesystem::path> RollbackServices::participant_path(
    const std::filesystem::path& root, std::string_view target, const v1::MergeParticipantRecord& participant) const {
    return authority::observe::validated_participant_path_in(*fs, root, target, participant);
}

model::Result<void> validate_v1_baseline(const v1::MergeOperationRecordV1& record) {
    const v1::MergeBaseline& baseline = record.baseline;
    if (root_selected(record) && (!baseline.manifest_yaml || !baseline.lock_yaml)) {
        return std::unexpected(unreadable("selected-root rollback requires exact operation-baseline manifest and lock bytes"));
    }
    if (baseline.manifest_yaml && !QVT_TRY(text_matches(baseline.manifest_yaml, baseline.manifest_sha256))) {
        return std::unexpected(unreadable("operation-baseline '" + std::string(kManifestPath) +
                                          "' bytes do not match their digest"));
    }
    if (baseline.lock_yaml && !QVT_TRY(text_matches(baseline.lock_yaml, baseline.lock_sha256))) {
        return std::unexpected(unreadable("operation-baseline '" + std::string(kLockPath) +
                                          "' bytes do not match their digest"));
    }
    return {};
}

model::Result<void> validate_v1_participant_lineage(const RollbackServices& services, const std::filesystem::path& root,
                                                    const v1::MergeOperationRecordV1& record) {
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            continue;
        }
        if (const auto found = services.lineage_found->find(target);
            found != services.lineage_found->end() && found->second == row->second) {
            continue;
        }
        QVT_TRY(check_row_lineage(services, root, record, target, row->second));
        services.lineage_found->insert_or_assign(target, row->second);
    }
    return {};
}

namespace {

model::Result<void> preflight_checks(const RollbackServices& services, const std::filesystem::path& root,
                                     const v1::MergeOperationRecordV1& record) {
    const bool blocking_drift = std::ranges::any_of(record.operation_drift, [](const v1::OperationDrift& drift) {
        return drift.kind != v1::OperationDriftKind::RootCandidateMetadataInvalid &&
               drift.kind != v1::OperationDriftKind::RootCandidateStateChanged;
    });
    if (blocking_drift) {
        return std::unexpected(
            model::ModelError(model::ErrorCode::MergeDrift, "operation drift prevents coordinated rollback entry"));
    }
    QVT_TRY(rollback::validate_v1_baseline(record));
    QVT_TRY(validate_v1_participant_lineage(services, root, record));
    // Each participant's check reads only that participant, so the checks run side by side, as
    // `status` reads members. The answer is still the one of the checks made in turn: the first
    // refusal in selection order, whichever read ends first, and only the members checked before
    // it are remembered as found exactly before their step.
    std::vector<model::Result<FoundBefore>> checks = QVT_TRY(runtime::par_map_in_place(
        record.selected_targets, [&](const std::string& target) -> model::Result<FoundBefore> {
            const auto row = record.participants.find(target);
            if (row == record.participants.end()) {
                return std::unexpected(unreadable("selected rollback participant '" + target + "' is missing"));
            }
            auto checked = check_participant(services, root, record, target, row->second);
            if (!checked && checked.error().code() == model::ErrorCode::DirtyMember &&
                !checked.error().message().starts_with("member '")) {
                // A comparison of one repository refuses without naming it in its text; the member
                // is named here, so that the way it gives runs where it belongs.
                model::ModelError named = model::ModelError(checked.error().code(), checked.error().message())
                                              .with_member(target, row->second.path);
                if (checked.error().detail()) {
                    named = std::move(named).with_detail(checked.error().detail());
                }
                return std::unexpected(std::move(named));
            }
            return checked;
        }));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (FoundBefore found = QVT_TRY(std::move(checks[i]))) {
            services.found_before->insert_or_assign(record.selected_targets[i], std::move(*found));
        }
    }
    if (root_selected(record)) {
        for (const std::string_view artifact : {kManifestPath, kLockPath}) {
            const integration::artifact_facts::ArtifactFact fact =
                QVT_TRY(integration::artifact_facts::observe(*services.fs, root, artifact));
            if (!std::holds_alternative<integration::artifact_facts::ArtifactFact::Present>(fact.value)) {
                return std::unexpected(model::ModelError(
                    model::ErrorCode::MergeRecoveryRequired,
                    "selected-root artifact '" + std::string(artifact) + "' is not a canonical regular file"));
            }
        }
    }
    return {};
}

}  // namespace

model::ModelError aborts_worded(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               model::ModelError error) {
    const checked::AbortVolume volume = checked::AbortVolume::of(fs, root);
    if (!volume.elsewhere()) {
        return error;
    }
    std::string message = volume.worded(error.message());
    return std::move(error).with_message(std::move(message));
}

model::Result<void> preflight_resumed_root_artifacts(const RollbackServices& services,
                                                     const std::filesystem::path& root,
                                                     const v1::MergeOperationRecordV1& record) {
    if (!root_selected(record)) {
        return {};
    }
    // What the files hold is judged by the steps that read them; only a read that fails is refused
    // here.
    for (const std::string_view artifact : {kManifestPath, kLockPath}) {
        QVT_TRY(integration::artifact_facts::observe(*services.fs, root, artifact));
    }
    return {};
}

model::Result<void> preflight_v1_rollback(const RollbackServices& services, const std::filesystem::path& root,
                                          const v1::MergeOperationRecordV1& record) {
    auto checked = preflight_checks(services, root, record);
    if (!checked) {
        return std::unexpected(aborts_worded(*services.fs, root, std::move(checked).error()));
    }
    return checked;
}

}  // namespace qvt::merge::lifecycle::rollback
