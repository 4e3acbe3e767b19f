#include "commands/merge/status_observe.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/participant_path.hpp"

namespace qvt::commands::merge {

using model::ErrorCode;
using model::ModelError;
using PS = mv1::ParticipantState;
namespace observe = qvt::merge::authority::observe;

namespace {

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

ModelError not_built(std::string what) {
    return ModelError(ErrorCode::UnsupportedOperation, what + " is not supported by this qvt-core build");
}

}  // namespace

model::Result<MergeStatusViewObservation> observe_status_view(const git::GitRepository& git,
                                                              const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root,
                                                              const merge_record::MergeStatusRecordView& view) {
    for (const auto& [target, row] : *view.participants) {
        QVT_TRY(observe::validated_participant_path_in(fs, root, target, row));
    }
    if (view.publication && view.publication->candidate) {
        // The candidate's files and evidence commit are classified against the allowed
        // publication prefixes, which this build does not have.
        return std::unexpected(not_built("merge status of a merge publishing its candidate"));
    }
    MergeStatusViewObservation out;
    for (const std::string& target : *view.selected_targets) {
        const auto row = view.participants->find(target);
        if (row == view.participants->end()) {
            return model::fail(ErrorCode::MergeRecordUnreadable, "merge record is missing participant '" + target + "'");
        }
        out.participants.emplace(target, QVT_TRY(observe::observe_participant(git, fs, root, target, row->second)));
    }
    const bool root_attempted = std::ranges::any_of(*view.participants, [](const auto& entry) {
        return entry.second.target_kind == mv1::MergeTargetKind::Root && entry.second.state != PS::Planned &&
               entry.second.state != PS::Unattempted;
    });
    out.operation_drift = *view.operation_drift;
    if (!root_attempted) {
        compare_digest(fs, root, "qvt.conf/qvt.lock.yml", view.baseline->lock_sha256,
                       mv1::OperationDriftKind::BaselineLockChanged, out.operation_drift);
        compare_digest(fs, root, "qvt.conf/qvt.yml", view.baseline->manifest_sha256,
                       mv1::OperationDriftKind::BaselineManifestChanged, out.operation_drift);
    }
    if (view.publication && view.state == mv1::OperationState::Finalizing && !root_attempted) {
        const git::GitHeadState head = QVT_TRY(git.head(root.string()));
        const bool matches = !head.detached && head.commit == view.baseline->root_head &&
                             (!view.baseline->root_branch || head.branch == view.baseline->root_branch);
        if (!matches) {
            push_operation_drift(out.operation_drift, mv1::OperationDriftKind::RootCandidateStateChanged,
                                 "workspace root HEAD does not match the recorded merge publication state");
        }
    }
    return out;
}

}  // namespace qvt::commands::merge
