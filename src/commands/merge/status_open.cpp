/*
 * Answers the status of a merge from its record. For an open merge, the record is read and
 * decoded, the live repositories and workspace files are observed through observe_status_view, and
 * the record is read again; the answer goes out only when both readings match, so it never mixes
 * two versions of the record. A mismatch starts the round once more, and a second one ends in a
 * contention error. An archived merge is answered from its decoded record alone, with no live
 * observation. No lock is taken here: the comparison of the two readings is what detects a
 * concurrent change.
 */
#include "commands/merge/status_open.hpp"

#include "base/strings.hpp"
#include "commands/merge/status_observe.hpp"
#include "merge/authority/way_back.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/response/status_response.hpp"
#include "merge_record/status_view.hpp"
#include "merge_record/v1/wire_kinds.hpp"

namespace qvt::commands::merge {

using model::ErrorCode;

namespace {

// The span borrows the leaf's bytes without copying them, so it must not outlive the leaf.
std::span<const std::uint8_t> leaf_bytes(const merge_record::store::CanonicalRecordLeaf& leaf) {
    return {reinterpret_cast<const std::uint8_t*>(leaf.bytes->data()), leaf.bytes->size()};
}

// Both ways an attempt pair can fail end here: the record could no longer be read when the second
// attempt began, or its second reading differed again.
model::ModelError status_contention(std::string_view merge_id) {
    return model::ModelError(ErrorCode::MergeRecoveryRequired,
                             "checked v1 source '" + base::escaped_operand(merge_id) + "' changed during both status attempts");
}

protocol::MergePendingActionKind pending_kind_to_wire(mv1::PendingMergeActionKind kind) {
    using K = mv1::PendingMergeActionKind;
    using W = protocol::MergePendingActionKind;
    switch (kind) {
        case K::VerifyUpToDate: return W::VerifyUpToDate;
        case K::FastForward: return W::FastForward;
        case K::TrueMerge: return W::TrueMerge;
        case K::ResolveConflict: return W::ResolveConflict;
    }
    // Reached only by a value outside the enumerators, since the switch has no default. A new kind
    // needs its own case, or it would be reported as VerifyUpToDate.
    return W::VerifyUpToDate;
}

protocol::MergePendingActionStatus pending_outcome_to_wire(qvt::merge::authority::observe::PendingReconciliationOutcome outcome) {
    using O = qvt::merge::authority::observe::PendingReconciliationOutcome;
    using W = protocol::MergePendingActionStatus;
    switch (outcome) {
        case O::RetryPoint: return W::AtRetryPoint;
        case O::ExpectedConflict: return W::ExpectedConflict;
        case O::CompletedExactly: return W::Completed;
        case O::Ambiguous: return W::Ambiguous;
    }
    // An outcome outside the enumerators reads as Ambiguous, which does not claim that the action
    // completed or can be retried.
    return W::Ambiguous;
}

// Only a record in one of these states may stand beside an archived copy, and then only when the
// bytes are equal: a Completed record with an identical archive is accepted by
// acquire_open_status_v1, while a Finalizing one with an identical archive is refused.
bool is_terminal_state(mv1::OperationState state) {
    return state == mv1::OperationState::Completed || state == mv1::OperationState::Aborted;
}

// The record's own answer with the live columns of every row and the operation drift replaced
// by what was observed.
model::Result<protocol::MergeResponse> refreshed_response(const git::GitReader& git,
                                                          const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root,
                                                          const merge_record::store::StoredOpenRecord& snapshot,
                                                          const operation::OperationContext& context) {
    protocol::MergeResponse response = QVT_TRY(merge_record::response::to_v1_response(snapshot.record, context));
    auto viewed = observe_status_view(git, fs, root, merge_record::MergeStatusRecordView::of(snapshot.record));
    if (!viewed) {
        // The status answers no one command: what goes on is either.
        using qvt::merge::authority::way_back::Command;
        using qvt::merge::authority::way_back::going_on;
        return std::unexpected(qvt::merge::authority::way_back::naming_the_repository(
            std::move(viewed).error(), root, snapshot.record,
            going_on(Command::Continue) + " or " + going_on(Command::Abort, checked::AbortVolume::of(fs, root))));
    }
    const MergeStatusViewObservation& observed = *viewed;
    // The rows come from the record's answer and the observations are keyed by target id, so each
    // row must find its own. A row without one fails the whole status instead of going out with
    // recorded columns that look live.
    for (protocol::MergeRepoSummary& row : response.participants) {
        const auto found = observed.participants.find(row.target_id);
        if (found == observed.participants.end()) {
            return model::fail(ErrorCode::MergeRecordUnreadable, "selected participant is missing");
        }
        const MergeParticipantObservation& live = found->second;
        row.live_head = live.live_head;
        row.conflict_paths = live.live_conflict_paths;
        // The two flags answer different questions: ready is about continuing, consistent about
        // aborting. A lock file left in a member clears only ready_to_abort, so that row can show
        // consistent false with an empty drift list, and the reason then stands in the joined
        // notes below.
        row.ready = live.ready_to_continue;
        row.consistent = live.ready_to_abort;
        row.drift.clear();
        for (const mv1::ParticipantDrift& drift : live.drift) {
            row.drift.push_back({mv1::to_wire(drift.kind), drift.message, drift.expected_branch, drift.live_branch,
                                 drift.expected_head, drift.live_head, drift.expected_merge_head,
                                 drift.live_merge_head});
        }
        // Reset first, so that a row whose observation has no pending action shows none, whatever
        // the record's answer held.
        row.pending_action.reset();
        if (live.pending_action) {
            row.pending_action = protocol::MergePendingActionSummary{
                pending_kind_to_wire(live.pending_action->kind), pending_outcome_to_wire(live.pending_action->outcome),
                live.pending_action->message};
        }
    }
    // The observed list already starts from the record's own drift, so appending without this
    // clear could show a recorded drift twice.
    response.operation_drift.clear();
    for (const mv1::OperationDrift& drift : observed.operation_drift) {
        response.operation_drift.push_back({mv1::to_wire(drift.kind), drift.message});
    }
    if (!observed.abort_notes.empty()) {
        std::string notes;
        // Notes are joined with a separator only between them: "a" and "b" become "a; b". Without
        // notes the message of the record's answer is left as it was.
        for (const std::string& note : observed.abort_notes) notes += (notes.empty() ? "" : "; ") + note;
        response.envelope.meta.message = std::move(notes);
    }
    return response;
}

// The locations are compared as well as the decoded source, so a change to the archived copy
// between the two readings also counts.
bool same_reading(const OpenStatusAcquisition& a, const OpenStatusAcquisition& b) {
    return a.locations.open == b.locations.open && a.locations.archived == b.locations.archived &&
           a.snapshot.same_source_as(b.snapshot);
}

}  // namespace

model::Result<OpenStatusAcquisition> acquire_open_status_v1(const filesystem::FileSystem& fs,
                                                            const std::filesystem::path& root,
                                                            std::string_view merge_id) {
    // The escaped form is for messages only; every lookup and decode below takes merge_id as
    // given.
    const std::string id = base::escaped_operand(merge_id);
    merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, root, merge_id));
    std::optional<merge_record::store::StoredOpenRecord> snapshot;
    if (locations.open) {
        snapshot = QVT_TRY(
            qvt::merge::store::from_open_bytes_in(fs, root, locations.open->path, leaf_bytes(*locations.open)));
    }
    // Decoded even though the result is dropped: an archived copy that does not decode fails the
    // status here, also when the open record is fine. The contradiction check below relies on this
    // having passed.
    if (locations.archived) {
        QVT_TRY(merge_record::archive::decode_archived(*locations.archived->bytes, merge_id));
    }
    if (!snapshot) {
        return model::fail(ErrorCode::OperationNotFound, locations.archived
                                                              ? "open merge record '" + id + "' was not found"
                                                              : "merge record '" + id + "' was not found");
    }
    // An archive beside the open record is an archive move not yet finished, or a contradiction.
    if (locations.archived && !(is_terminal_state(snapshot->record.state) &&
                                *locations.archived->bytes == *locations.open->bytes)) {
        // The archived copy decoded above: it is an earlier merge's, archived under the id an
        // earlier build let this one take. A continue or an abort keeps it aside and goes on.
        const std::string kept = QVT_TRY(merge_record::store::earlier_archive_name(fs, root, merge_id));
        return model::fail(ErrorCode::MergeRecoveryRequired,
                           "open and archived copies of merge record '" + id +
                               "' are contradictory: the archived copy is an earlier merge's under the same id. " +
                               checked::AbortVolume::of(fs, root).abort("`qvt merge --abort`") +
                               " or `qvt merge --continue` ends the open merge and keeps that copy as '" +
                               base::shown_name((locations.archived->path.parent_path() / kept).string()) + "'");
    }
    // The snapshot is known to be set, since the not-found return above has taken the empty case.
    return OpenStatusAcquisition{std::move(locations), std::move(*snapshot)};
}

model::Result<protocol::MergeResponse> open_status(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                   const std::filesystem::path& root, std::string_view merge_id,
                                                   const operation::OperationContext& context) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto first = acquire_open_status_v1(fs, root, merge_id);
        if (!first) {
            // On the first attempt the error is the real answer, such as a record that was not
            // found. On the second, the record was readable moments earlier, so a failure means it
            // changed meanwhile: a merge archived during the first attempt reports contention, not
            // a missing record.
            if (attempt == 0) {
                return std::unexpected(std::move(first).error());
            }
            return std::unexpected(status_contention(merge_id));
        }
        // A failed observation returns at once and is not retried, even if the record was changing
        // at the time.
        protocol::MergeResponse response = QVT_TRY(refreshed_response(git, fs, root, first->snapshot, context));
        // This reading must come after the observation, or a change made while the repositories
        // were being observed would go unnoticed. If it fails, its error is dropped and the
        // attempt counts as a changed record.
        auto second = acquire_open_status_v1(fs, root, merge_id);
        if (second && same_reading(*first, *second)) {
            return response;
        }
    }
    return std::unexpected(status_contention(merge_id));
}

// Looks at the archived copy only, so an open record under the same id does not stop it from being
// returned.
model::Result<ValidatedArchivedMerge> acquire_archived(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root, std::string_view merge_id) {
    const merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, root, merge_id));
    if (!locations.archived) {
        return model::fail(ErrorCode::OperationNotFound,
                           "archived merge record '" + base::escaped_operand(merge_id) + "' was not found");
    }
    // Copied because the locations are local and const; the caller receives these exact bytes
    // together with the record decoded from them.
    std::string bytes = *locations.archived->bytes;
    merge_record::archive::ValidatedArchivedRecord record =
        QVT_TRY(merge_record::archive::decode_archived(bytes, merge_id));
    return ValidatedArchivedMerge{std::move(bytes), std::move(record)};
}

// Tells whether an open record was located, without decoding it as acquire_open_status_v1 does. A
// failed lookup comes back as an error, not as false.
model::Result<bool> open_record_present(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view merge_id) {
    const merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, root, merge_id));
    return locations.open.has_value();
}

// Takes neither a Git reader nor a filesystem: the record must already have been decoded by
// acquire_archived, and nothing is read again.
model::Result<protocol::MergeResponse> archived_status(std::string_view merge_id, const ValidatedArchivedMerge& archived,
                                                       const operation::OperationContext& context) {
    return merge_record::response::archived_terminal_response(merge_id, archived.record, context);
}

}  // namespace qvt::commands::merge
