#include "merge/lifecycle/rollback_preflight.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "records/conf_integrity.hpp"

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

// The bytes of a regular file at `relative` under the root, none when something else stands there.
model::Result<std::optional<std::string>> regular_file(const RollbackServices& services,
                                                       const std::filesystem::path& root, std::string_view relative) {
    const std::filesystem::path path = root / relative;
    auto metadata = services.fs->metadata(path);
    if (!metadata) {
        if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<std::string>{};
        }
        return std::unexpected(model::ModelError(model::ErrorCode::IoError, metadata.error().text()));
    }
    if (metadata->kind != filesystem::FsKind::File) {
        return std::optional<std::string>{};
    }
    auto bytes = services.fs->read(path);
    if (!bytes) {
        return std::unexpected(model::ModelError(model::ErrorCode::IoError, bytes.error().text()));
    }
    return std::optional<std::string>{std::string(bytes->begin(), bytes->end())};
}

model::Result<std::string> repo_path_of(const RollbackServices& services, const std::filesystem::path& root,
                                        const std::string& target, const v1::MergeParticipantRecord& row) {
    const std::filesystem::path path = QVT_TRY(services.participant_path(root, target, row));
    return path.string();
}

model::Result<void> check_participant(const RollbackServices& services, const std::filesystem::path& root,
                                      const v1::MergeOperationRecordV1& record, const std::string& target,
                                      const v1::MergeParticipantRecord& row) {
    if (target == "@root" && evidence_standing(record)) {
        return std::unexpected(publication_rollback_unsupported());
    }
    const git::GitRepository& git = *services.git;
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
            if (observed != participants::RollbackClass::Ambiguous) {
                return {};
            }
            // A conflicted file edited since the stop is work the abort would discard: say which.
            if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
                const std::optional<std::string> changed =
                    QVT_TRY(participants::changed_conflicted_file(git, path, row));
                if (changed) {
                    return std::unexpected(
                        model::ModelError(model::ErrorCode::DirtyMember,
                                          "conflicted file '" + *changed +
                                              "' changed since the merge stopped; `git merge --abort` discards it")
                            .with_member(target, row.path));
                }
            }
            return std::unexpected(participants::member_error(
                target, row, "participant is neither at the exact rollback before nor after state"));
        }
        case PS::Aborted:
        case PS::RolledBack: {
            const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
            const git::GitHeadState head = QVT_TRY(git.head(path));
            const git::GitStatus status = QVT_TRY(git.status(path));
            const git::GitRepositoryState state = QVT_TRY(git.repository_state(path));
            const bool exact = state == git::GitRepositoryState::None && !head.detached &&
                               head.branch == row.target_branch && head.commit == row.before_commit &&
                               status.staged == 0 && status.unstaged == 0 && status.untracked == 0 &&
                               status.conflicted == 0;
            if (!exact) {
                return std::unexpected(participants::member_error(
                    target, row, "completed rollback participant no longer matches its before commit"));
            }
            return {};
        }
        default: {
            const std::string path = QVT_TRY(repo_path_of(services, root, target, row));
            return participants::verify_v1_no_mutation_participant(git, path, record, target, row);
        }
    }
}

}  // namespace

model::Result<std::filesystem::path> RollbackServices::participant_path(
    const std::filesystem::path& root, std::string_view target, const v1::MergeParticipantRecord& participant) const {
    return authority::observe::validated_participant_path_in(*fs, root, target, participant);
}

model::ModelError publication_rollback_unsupported() {
    return model::ModelError(model::ErrorCode::UnsupportedOperation,
                             "rollback of a merge's publication is not supported by this qvt-core build; "
                             "nothing was written");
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

model::Result<bool> selected_root_metadata_at_baseline(const RollbackServices& services,
                                                       const std::filesystem::path& root,
                                                       const v1::MergeOperationRecordV1& record) {
    const std::optional<std::string> manifest = QVT_TRY(regular_file(services, root, kManifestPath));
    const std::optional<std::string> lock = QVT_TRY(regular_file(services, root, kLockPath));
    return manifest && lock && manifest == record.baseline.manifest_yaml && lock == record.baseline.lock_yaml;
}

model::Result<void> preflight_v1_rollback(const RollbackServices& services, const std::filesystem::path& root,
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
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return std::unexpected(unreadable("selected rollback participant '" + target + "' is missing"));
        }
        QVT_TRY(check_participant(services, root, record, target, row->second));
    }
    if (root_selected(record)) {
        for (const std::string_view artifact : {kManifestPath, kLockPath}) {
            if (!QVT_TRY(regular_file(services, root, artifact))) {
                return std::unexpected(model::ModelError(
                    model::ErrorCode::MergeRecoveryRequired,
                    "selected-root artifact '" + std::string(artifact) + "' is not a canonical regular file"));
            }
        }
    }
    return {};
}

}  // namespace qvt::merge::lifecycle::rollback
