/*
 * Works out which kind of reverse entry a request may make from the stored state, and builds the
 * record as it would stand just before that entry. The preview copies the snapshot's record,
 * applies the participant step that comes along, if there is one, and keeps a hash of the result.
 * The view's match test later compares that hash and the snapshot's identity, so a view that was
 * altered or came from another snapshot does not match.
 */
#include "merge/lifecycle/reverse_entry.hpp"

#include <algorithm>

#include "merge/lifecycle/reduce.hpp"

namespace qvt::merge::lifecycle {
namespace {

using OS = v1::OperationState;

// In the forward states the request picks the kind: Halted with Abort gives DirectRollback, and
// Halted with Preserve gives Preservation.
model::Result<ReverseEntryKind> entry_kind(OS state, V1LifecycleRequest request) {
    switch (state) {
        case OS::Executing:
        case OS::AwaitingResolution:
        case OS::Halted:
        case OS::Finalizing:
            if (request == V1LifecycleRequest::Abort) {
                return ReverseEntryKind::DirectRollback;
            }
            if (request == V1LifecycleRequest::Preserve) {
                return ReverseEntryKind::Preservation;
            }
            return std::unexpected(reverse_entry::entry_error("request does not authorize preservation or rollback entry"));
        case OS::Preserving:
            // From Preserving, every request except Status gives ExhaustedRollback, Preserve
            // included.
            if (request == V1LifecycleRequest::Status) {
                return std::unexpected(reverse_entry::entry_error("status cannot prepare a reverse entry"));
            }
            return ReverseEntryKind::ExhaustedRollback;
        default:
            return std::unexpected(reverse_entry::entry_error("operation state does not authorize direct reverse entry"));
    }
}

// One open row in either journal, or a pending_action on a single participant, is enough to return
// false. A record without participants passes the last test.
bool action_free(const v1::MergeOperationRecordV1& record) {
    return !record.pending_preservation && !record.pending_rollback &&
           std::ranges::none_of(record.participants,
                                [](const auto& entry) { return entry.second.pending_action.has_value(); });
}

}  // namespace

bool PreparedReverseEntryView::matches(const StoredV1Record& snapshot) const {
    if (source_sha256 != snapshot.source_sha256 || workspace_id != snapshot.record.workspace_id ||
        merge_id != snapshot.record.merge_id || operation_id != snapshot.record.operation_id) {
        return false;
    }
    // Hashes the anticipated record again on each call, so a change made after the preview is
    // noticed. A hash that cannot be computed counts as no match, not as an error.
    auto digest = authority::payload_hash(anticipated);
    return digest.has_value() && *digest == anticipated_model_sha256;
}

namespace reverse_entry {

model::ModelError entry_error(std::string_view text) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 reverse-entry preview rejected: " + std::string(text));
}

model::Result<PreparedReverseEntryView> preview_reverse_entry(const StoredV1Record& snapshot,
                                                              V1LifecycleRequest request,
                                                              const ReversePredecessor& predecessor) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // Runs first, so a state or request that allows no entry is refused before the predecessor is
    // looked at.
    const ReverseEntryKind kind = QVT_TRY(entry_kind(record.state, request));
    v1::MergeOperationRecordV1 anticipated = record;
    if (std::holds_alternative<ReversePredecessor::None>(predecessor.value)) {
        if (!action_free(record)) {
            return std::unexpected(entry_error("reverse-entry preview requires an action-free predecessor"));
        }
    } else if (const auto* outcome = std::get_if<ReversePredecessor::Outcome>(&predecessor.value)) {
        // An outcome is taken only from Halted, whereas the abandonment check below admits all
        // four forward states: Executing with Abort passes there but is refused here.
        if (kind == ReverseEntryKind::ExhaustedRollback || record.state != OS::Halted || outcome->proof == nullptr) {
            return std::unexpected(entry_error("participant outcome is not a legal reverse-entry predecessor"));
        }
        auto stored = participant::record_outcome(snapshot, anticipated, *outcome->proof, true);
        if (!stored) {
            return std::unexpected(std::move(stored).error());
        }
    } else {
        const auto& abandonment = std::get<ReversePredecessor::Abandonment>(predecessor.value);
        if (kind == ReverseEntryKind::ExhaustedRollback || abandonment.proof == nullptr) {
            return std::unexpected(entry_error("participant abandonment is not legal after preservation"));
        }
        auto cleared = participant::abandon(snapshot, anticipated, *abandonment.proof);
        if (!cleared) {
            return std::unexpected(std::move(cleared).error());
        }
    }
    // Taken after the predecessor step, so the digest covers that step, and before `anticipated`
    // is moved into the view.
    auto digest = authority::payload_hash(anticipated);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    return PreparedReverseEntryView{record.workspace_id, record.merge_id,      record.operation_id,
                                    std::move(anticipated), snapshot.source_sha256, *digest,
                                    kind,                   request};
}

}  // namespace reverse_entry

}  // namespace qvt::merge::lifecycle
