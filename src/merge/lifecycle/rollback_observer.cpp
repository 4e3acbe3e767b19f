/*
 * Turns a stored record and the live repositories into one answer about a rollback: a step is
 * done, has not started, is ambiguous, or the abort is refused with a reason. `observe` chooses
 * the path by the kind asked for: settling an in-flight merge action, entering the rollback,
 * following the journal cursor, or resuming a recovery. Entry, cursor and recovery first prove
 * through `prove_prefix` that what was taken back before still is, then judge the step at hand.
 * The memos behind the shared pointers of `RollbackServices` link the calls: a checkout once
 * proved is not read again while its row still matches. No journal row is advanced here; the
 * tokens returned are bound to the snapshot they were made from.
 */
#include "merge/lifecycle/rollback_observer.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "git/lock_failure.hpp"
#include "checked/volume_ways.hpp"
#include "merge/authority/forward_observer.hpp"
#include "merge/authority/pending_reconcile.hpp"
#include "merge/authority/rollback_intents.hpp"
#include "merge/integration/publication_observer.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "merge/lifecycle/reverse_entry.hpp"
#include "merge_record/v1/validate_journal.hpp"

namespace qvt::merge::lifecycle::rollback {
namespace {

namespace au = authority;
namespace participants = integration::participants;
namespace evidence = integration::evidence;
namespace root_metadata = integration::root_metadata;
using Position = au::RollbackAggregatePosition;
using PendingRow = v1::PendingRollbackActionV1;
using Kind = au::ObservationKind::Kind;
using PS = v1::ParticipantState;

// Used where a proof was asked for as such and fails: the verified prefix, the required aggregate,
// the recovery origin. The same drift met by `cursor` goes out as `MergeRecoveryRequired` through
// the next helper, so the two codes are not interchangeable for a caller that tells them apart.
model::ModelError recovery_mismatch(std::string message) {
    return model::ModelError(model::ErrorCode::RecoveryEvidenceMismatch, std::move(message));
}

model::ModelError recovery_required(std::string message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::move(message));
}

// The managed root files a terminal root participant is compared without.
git::GitCheckoutOverlay root_overlay() {
    const std::vector<std::string> managed = {"qvt.conf/qvt.lock.yml", "qvt.conf/qvt.yml"};
    return git::GitCheckoutOverlay{managed, managed, std::nullopt};
}

// "member '<id>' at '<path>': <text>", or "workspace root '@root' at '.': <text>".
std::string naming(const std::string& target, const v1::MergeParticipantRecord& row, const std::string& text) {
    // Just the text of this error is wanted: `with_member` sets the member's name and path into
    // the message, and the caller puts the string into an error with a code of its own choice.
    return model::ModelError(model::ErrorCode::RecoveryEvidenceMismatch, text).with_member(target, row.path).message();
}

// The rolled-back prefix behind `position` drifted because the user moved a target the abort had
// already taken back (a commit on it, an edit, a reset, as another front end's `git commit` makes
// it): `message`, then the first such target (the root among them), what differs and the commands
// that put it back at its before commit, the user's commits kept first, as the status's drift row
// of that target names them. `message` alone where no target is found moved (the root's metadata
// or evidence is then what drifted).
model::Result<std::string> drifted_prefix(const RollbackServices& services, const StoredV1Record& snapshot,
                                          const Position& position, std::string message) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // Compares the same rows with the same overlays as `prove_prefix`, but reads each one anew
    // instead of taking remembered answers. It runs after a proof has failed, so the extra Git
    // reads cost nothing on the normal path.
    for (const au::rollback_prefix::CompletedRow& done : au::rollback_prefix::completed_rows(record, position)) {
        const std::string& target = *done.target;
        const v1::MergeParticipantRecord& row = *done.row;
        const std::filesystem::path path = QVT_TRY(services.participant_path(snapshot.canonical_root, target, row));
        const git::GitCheckoutOverlay overlay = target == "@root" ? root_overlay() : git::GitCheckoutOverlay{};
        if (QVT_TRY(participants::terminal_v1_participant_is_exact(*services.git, path.string(), row, overlay))) {
            continue;
        }
        return naming(target, row,
                      QVT_TRY(au::way_back::explain(*services.git, *services.fs, path, target, row,
                                                    au::way_back::Command::Abort, message)));
    }
    // Second pass, in selection order: members whose row already says rolled back or aborted,
    // whether or not the position counts them as completed. `@root` is left to the first pass,
    // because the comparison here uses an empty overlay and would count the managed root files as
    // a difference.
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end() || target == "@root" ||
            (row->second.state != PS::RolledBack && row->second.state != PS::Aborted)) {
            continue;
        }
        const std::filesystem::path path = QVT_TRY(services.participant_path(snapshot.canonical_root, target, row->second));
        if (QVT_TRY(participants::terminal_v1_participant_is_exact(*services.git, path.string(), row->second, {}))) {
            continue;
        }
        // A member the merge never acted on (aborted, not rolled back) that the abort left with the
        // user's commits on top.
        const au::observe::ParticipantLiveState live =
            QVT_TRY(au::observe::read_live_participant(*services.git, path, target, row->second));
        // Such a member is not the cause of the drift and is passed over: on its target branch,
        // branch and head at one commit ahead of the record, clean, no Git operation under way.
        // One uncommitted edit is enough to have it named below. `live.head` is tested before the
        // comparison because two empty optionals compare equal.
        if (row->second.state == PS::Aborted && live.branch == row->second.target_branch && live.head && live.target_ref_commit == live.head &&
            live.head_relation == au::observe::HeadRelation::Advanced &&
            live.repository_state == git::GitRepositoryState::None && !live.status.dirty) {
            continue;
        }
        return naming(target, row->second,
                      QVT_TRY(au::way_back::explain(*services.git, *services.fs, path, target, row->second,
                                                    au::way_back::Command::Abort, message)));
    }
    return message;
}

// A resolution the continue committed holds the user's work: a plain abort would take its branch
// back and leave the commit reachable from no ref. Nothing is written; the answer names the two
// commands that go on without losing it.
model::ModelError resolution_would_be_lost(const std::string& member, const v1::MergeParticipantRecord& row,
                                           const std::string& commit) {
    return model::ModelError(model::ErrorCode::DirtyMember, au::pending::committed_resolution_would_be_lost(commit))
        .with_member(member, row.path);
}

// Runs on the anticipated record at a direct entry and on the stored one when a rollback is
// resumed. The entry from an exhausted preservation does not call it, since that one demands the
// preservation proof instead. The first match in selection order is the one named; a `Continued`
// row without a resulting commit passes.
model::Result<void> refuse_lost_resolutions(const v1::MergeOperationRecordV1& record) {
    for (const std::string& target : record.selected_targets) {
        const v1::MergeParticipantRecord* row = QVT_TRY(au::rollback::participant(record, target));
        if (row->state == PS::Continued && row->resulting_commit) {
            return std::unexpected(resolution_would_be_lost(target, *row, *row->resulting_commit));
        }
    }
    return {};
}

// The merge reached its evidence commit: its rollback is the publication's.
bool has_evidence(const v1::MergeOperationRecordV1& record) {
    // All three parts are needed. A publication with a candidate but no composition commit counts
    // as having no evidence, and `prove_prefix` then skips the evidence check whatever
    // `evidence_rolled_back` says.
    return record.publication && record.publication->candidate && record.publication->composition_commit;
}

// `row` is borrowed from the record it was looked up in, so the snapshot must outlive this value;
// `path` is a copy of its own, as text because the Git helpers take it that way.
struct LiveParticipant {
    const v1::MergeParticipantRecord* row = nullptr;
    std::string path;
};

model::Result<LiveParticipant> live_participant(const RollbackServices& services, const StoredV1Record& snapshot,
                                                const std::string& target) {
    const v1::MergeParticipantRecord* row = QVT_TRY(au::rollback::participant(snapshot.record, target));
    const std::filesystem::path path = QVT_TRY(services.participant_path(snapshot.canonical_root, target, *row));
    return LiveParticipant{row, path.string()};
}

// Reads the live state on every call and remembers nothing. `pending_step` makes the same
// observation directly, because it has already looked the participant up for its earlier
// questions.
model::Result<participants::RollbackClass> participant_class(const RollbackServices& services,
                                                             const StoredV1Record& snapshot, const std::string& target,
                                                             v1::ParticipantRollbackKindV1 kind) {
    const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, target));
    return participants::observe_v1_participant_rollback(*services.git, live.path, snapshot.record, target, *live.row,
                                                         kind);
}

model::Result<participants::AbortInsideCall> abort_inside(const RollbackServices& services,
                                                          const StoredV1Record& snapshot, const std::string& target,
                                                          const LiveParticipant& live) {
    return participants::abort_inside_call(*services.git, live.path, snapshot.record, target, *live.row);
}

// Builds the refusal without testing whether it applies: the caller must have received `CutShort`
// from `abort_inside` first. The reset's counterpart below makes its own test, so the two are not
// called alike.
model::Result<model::ModelError> abort_cut_short(const RollbackServices& services, const std::string& target,
                                                 const LiveParticipant& live) {
    const std::vector<std::filesystem::path> locks = QVT_TRY(git::lock_files_in(*services.fs, live.path));
    return participants::abort_cut_short_error(
        *services.git, live.path, locks, target, *live.row, participants::CutShortCall::AbortMerge,
        checked::AbortVolume::of(*services.fs, checked::workspace_of(live.path, live.row->path)), *services.fs);
}

// The refusal of a reset a kill cut short inside its Git call, or none where the member is not in
// that state.
model::Result<std::optional<model::ModelError>> reset_cut_short(const RollbackServices& services,
                                                                const std::string& target, const LiveParticipant& live) {
    // One listing of the lock files serves both the decision and the text of the refusal, so the
    // commands shown to the user rest on the same files the decision did.
    const std::vector<std::filesystem::path> locks = QVT_TRY(git::lock_files_in(*services.fs, live.path));
    if (!QVT_TRY(participants::reset_cut_short(*services.git, live.path, locks, target, *live.row))) {
        // An empty optional means the member is not in that state and the caller goes on judging
        // it; an error of the result means the state could not be read, and that ends the
        // observation.
        return std::optional<model::ModelError>{};
    }
    return std::optional<model::ModelError>{QVT_TRY(participants::abort_cut_short_error(
        *services.git, live.path, locks, target, *live.row, participants::CutShortCall::Reset,
        checked::AbortVolume::of(*services.fs, checked::workspace_of(live.path, live.row->path)), *services.fs))};
}

model::Result<participants::RollbackClass> root_metadata_class(const RollbackServices& services,
                                                               const StoredV1Record& snapshot,
                                                               v1::RootMetadataRollbackStepV1 step) {
    return root_metadata::observe_v1_root_metadata_rollback(*services.fs, *services.git, snapshot.canonical_root,
                                                            snapshot.record, step, services.root_result_texts.get());
}

model::Result<participants::RollbackClass> evidence_class(const RollbackServices& services,
                                                          const StoredV1Record& snapshot,
                                                          v1::EvidenceRollbackStepV1 step) {
    return evidence::observe_v1_evidence_rollback(*services.fs, *services.git, snapshot.canonical_root, snapshot.record,
                                                  step);
}

// The step comes from the position in the normal lane and from the retained row in a recovery.
// Empty for other positions, in which case `prove_prefix` judges the root's metadata at step
// `Complete`.
std::optional<v1::RootMetadataRollbackStepV1> root_step_of(const Position& position) {
    if (position.kind == Position::Kind::SelectedRootMetadataPending) {
        return position.root_step;
    }
    if (position.kind == Position::Kind::RecoveryPending && position.recovery_row) {
        if (const auto* row = std::get_if<PendingRow::SelectedRootMetadata>(&position.recovery_row->value)) {
            return row->next_step;
        }
    }
    return std::nullopt;
}

model::Result<au::ExactObservationFact> completed(au::RollbackObservation observation) {
    return au::ExactObservationFact{au::CompletedObservation{std::move(observation)}};
}

// Lets a call site hand over the result of an `issue` call as it is: a token that could not be
// issued stays an error and never turns into a completed fact. A plain `RollbackObservation` takes
// the overload above.
template <typename T>
model::Result<au::ExactObservationFact> completed(model::Result<T> token) {
    if (!token) {
        return std::unexpected(std::move(token).error());
    }
    return completed(au::RollbackObservation{std::move(*token)});
}

model::Result<au::ExactObservationFact> exhaustion(const RollbackServices& services, const StoredV1Record& snapshot) {
    // The last proof reads every participant again, but for one read since the last action.
    RollbackServices whole = services;
    // Copying `services` copies shared pointers, so the memo is replaced rather than cleared;
    // clearing it would empty the one the rest of the command uses. The new map starts with what
    // was found since the last action. A member proved earlier than that is missing from it, and
    // `prove_prefix` reads its checkout again.
    whole.found_rolled_back = std::make_shared<RollbackServices::FoundRolledBack>(*services.found_since_action);
    // Starts empty, so `root_metadata_found` answers no and the root's files are read again when
    // the root is in the prefix. What the proof stores goes into this fresh object, not into the
    // caller's.
    whole.found_root_metadata = std::make_shared<std::optional<RollbackServices::FoundRootMetadata>>();
    au::VerifiedRollbackPrefix prefix = QVT_TRY(
        issue_verified_rollback_prefix(whole, snapshot, au::rollback_prefix::position(snapshot.record)));
    // Passed as a callable, so the files are digested at the moment `rollback_exhausted` calls it,
    // and a failure to read them travels back as its result. The two digest types are distinct,
    // hence the move field by field.
    const auto baseline = [&]() -> model::Result<au::observe::SelectedRootBaselineDigests> {
        root_metadata::SelectedRootBaselineDigests digests = QVT_TRY(
            root_metadata::observe_v1_selected_root_baseline(*services.fs, snapshot.canonical_root, snapshot.record));
        return au::observe::SelectedRootBaselineDigests{std::move(digests.manifest_sha256),
                                                        std::move(digests.lock_sha256)};
    };
    return completed(au::observe::rollback_exhausted(snapshot, std::move(prefix), baseline));
}

// No row pending: the journal cursor names the next step.
model::Result<au::ExactObservationFact> next_step(const RollbackServices& services, const StoredV1Record& snapshot) {
    // A branch that matches returns its intent, token or refusal, with one exception: root
    // metadata that already reads as `After` falls out of its switch. So `exhaustion` at the end
    // is reached when the cursor names no step, or when the one step it names turns out to be
    // done.
    const v1::RollbackCursor cursor = v1::rollback_cursor(snapshot.record);
    using C = v1::RollbackCursor;
    if (std::holds_alternative<C::EvidenceRollback>(cursor.value)) {
        auto intent = au::rollback::evidence_intent(snapshot);
        if (!intent) {
            return std::unexpected(std::move(intent).error());
        }
        return completed(std::move(*intent));
    }
    if (const auto* participant = std::get_if<C::ParticipantRollback>(&cursor.value)) {
        auto intent = au::rollback::participant_intent(snapshot, participant->member_id, participant->action,
                                                       participant->terminal_state);
        if (!intent) {
            return std::unexpected(std::move(intent).error());
        }
        return completed(std::move(*intent));
    }
    if (const auto* untouched = std::get_if<C::NoMutationAbort>(&cursor.value)) {
        // No Git step follows for this member, so this live check is all that stands before the
        // completion token. If it fails, its error is returned and no token is issued. It is given
        // the abort command so that the refusal can name the right way back.
        const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, untouched->member_id));
        QVT_TRY(participants::verify_v1_no_mutation_participant(*services.git, *services.fs, live.path, snapshot.record,
                                                                untouched->member_id, *live.row,
                                                                au::way_back::Command::Abort));
        return completed(au::observe::no_mutation_abort(snapshot));
    }
    if (std::holds_alternative<C::RootMetadataRollback>(cursor.value)) {
        // No row is journalled yet, so the whole metadata rollback is judged at once, as step
        // `Complete`. `Before` gives the intent to start it. `After` needs no journal row.
        // `Ambiguous` is refused as an error, because there is no pending row that could explain
        // files found between the two states.
        switch (QVT_TRY(root_metadata_class(services, snapshot, v1::RootMetadataRollbackStepV1::Complete))) {
            case participants::RollbackClass::Before: {
                auto intent = au::rollback::root_intent(snapshot);
                if (!intent) {
                    return std::unexpected(std::move(intent).error());
                }
                return completed(std::move(*intent));
            }
            case participants::RollbackClass::After:
                break;
            case participants::RollbackClass::Ambiguous:
                return std::unexpected(recovery_required("selected-root metadata is ambiguous between rollback actions"));
        }
    }
    return exhaustion(services, snapshot);
}

// Whether the entry's preflight of this command found `member` exactly before the step now
// journalled for it, with the row it has now; the answer is taken once.
bool taken_found_before(const RollbackServices& services, const std::string& member,
                        const v1::MergeParticipantRecord& row, v1::ParticipantRollbackKindV1 kind) {
    // The answer is good for one observation. Once the executor has run the step, the member is no
    // longer before it; a kept entry would still say "not started" and the same step would be
    // asked for again.
    const auto found = services.found_before->find(member);
    if (found == services.found_before->end()) {
        return false;
    }
    // Worked out before the erase, which makes `found` invalid. The entry is dropped even when
    // kind or row differ, so an outdated finding cannot match at some later observation.
    const bool same = found->second.kind == kind && found->second.row == row;
    services.found_before->erase(found);
    return same;
}

// Judges the journalled row against the live state. `Before` means the step still has to run;
// `After` means it ran but the journal does not say so yet, whether the executor has just returned
// or the process died in between. That is why a restart needs no case of its own.
model::Result<au::ExactObservationFact> pending_step(const RollbackServices& services, const StoredV1Record& snapshot,
                                                     const PendingRow& row) {
    const au::AuthorityIssuer issuer(snapshot);
    const auto not_started = [&] {
        return au::ExactObservationFact{au::NotStartedObservation{au::NotStartedObservation::Rollback{row}}};
    };
    if (const auto* published = std::get_if<PendingRow::PublicationEvidence>(&row.value)) {
        using E = v1::EvidenceRollbackStepV1;
        // The journal holds the step that is next, so `After` here speaks of `next_step` itself
        // and not of the one before it. A reading that fits neither side goes to the ambiguity
        // below, which is made from the snapshot alone.
        switch (QVT_TRY(evidence_class(services, snapshot, published->next_step))) {
            case participants::RollbackClass::Before:
                return not_started();
            case participants::RollbackClass::After:
                // `Complete` is the end of the sequence and has no successor, so it must be caught
                // before the increment below; otherwise the cast would make a step value that does
                // not exist.
                if (published->next_step == E::Complete) {
                    return completed(au::VerifiedEvidenceRollbackCompletion::issue(
                        issuer, "@publication", "finish_evidence_rollback", "complete", au::Unit{}));
                }
                // The new pending row is the numeric successor: a step of underlying value 1 found
                // done is answered with a row of value 2. The order of the enumerators is
                // therefore the order of the rollback, and inserting or moving one changes which
                // step is journalled next. The root metadata steps below depend on their enum in
                // the same way.
                return completed(au::VerifiedEvidenceRollbackStep::issue(
                    issuer, "@publication", "advance_evidence_rollback", std::string(v1::yaml_name(published->next_step)),
                    PendingRow{PendingRow::PublicationEvidence{
                        static_cast<E>(static_cast<std::uint8_t>(published->next_step) + 1)}}));
            case participants::RollbackClass::Ambiguous:
                break;
        }
        return au::rollback::ambiguity(snapshot);
    }
    if (const auto* root = std::get_if<PendingRow::SelectedRootMetadata>(&row.value)) {
        using R = v1::RootMetadataRollbackStepV1;
        // Same reading as for the evidence, but with tokens under `@root` and step names of its
        // own. It must come before the participant case below, since the root can also have a
        // participant row for its checkout and branch.
        switch (QVT_TRY(root_metadata_class(services, snapshot, root->next_step))) {
            case participants::RollbackClass::Before:
                return not_started();
            case participants::RollbackClass::After:
                if (root->next_step == R::Complete) {
                    return completed(au::VerifiedRootMetadataRollbackCompletion::issue(
                        issuer, "@root", "finish_root_metadata_rollback", "complete", au::Unit{}));
                }
                return completed(au::VerifiedRootMetadataRollbackStep::issue(
                    issuer, "@root", "advance_root_metadata_rollback", std::string(v1::yaml_name(root->next_step)),
                    PendingRow{PendingRow::SelectedRootMetadata{static_cast<R>(static_cast<std::uint8_t>(root->next_step) + 1)}}));
            case participants::RollbackClass::Ambiguous:
                break;
        }
        return au::rollback::ambiguity(snapshot);
    }
    // The kind left after the two branches above. `std::get` throws if the variant holds something
    // else, so a new kind of row needs its own branch before this line.
    const auto& participant = std::get<PendingRow::Participant>(row.value);
    const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, participant.member_id));
    // Asked before anything is read from Git: where the entry's preflight has just found the
    // member in this very state, the first observation of its step costs no second reading.
    if (taken_found_before(services, participant.member_id, *live.row, participant.action)) {
        return not_started();
    }
    if (participant.action == v1::ParticipantRollbackKindV1::AbortConflict) {
        // A kill inside the abort's one Git call: past its checkout the step is still the one
        // under way, and running it again finishes it; in its middle only the user can go on. The
        // stopped conflict itself is the step not started, found by the same reading.
        switch (QVT_TRY(abort_inside(services, snapshot, participant.member_id, live))) {
            case participants::AbortInsideCall::CheckedOut:
            case participants::AbortInsideCall::FilesWritten:
            case participants::AbortInsideCall::StoppedConflict:
                return not_started();
            case participants::AbortInsideCall::CutShort:
                return std::unexpected(QVT_TRY(abort_cut_short(services, participant.member_id, live)));
            // Not inside the call, which also covers a step that has finished. The general reading
            // below tells those apart.
            case participants::AbortInsideCall::None:
                break;
        }
    }
    const participants::RollbackClass observed = QVT_TRY(participants::observe_v1_participant_rollback(
        *services.git, live.path, snapshot.record, participant.member_id, *live.row, participant.action));
    switch (observed) {
        case participants::RollbackClass::Before:
            return not_started();
        case participants::RollbackClass::After: {
            // The row as it will stand once this is journalled: the terminal state the pending row
            // promised, with the action cleared. The live row is copied, so the snapshot itself
            // stays as it was.
            v1::MergeParticipantRecord finished = *live.row;
            finished.state = participant.terminal_state;
            finished.pending_action.reset();
            // What was just read is the member's terminal check: a member compares its whole
            // checkout alike either way (only the root's leaves out other files).
            if (participant.member_id != "@root" &&
                (finished.state == PS::Aborted || finished.state == PS::RolledBack)) {
                // Stored under the finished row, not the present one. The next snapshot carries
                // the finished row, and `prove_prefix` uses a memo just where it matches the row
                // it sees, so an entry made from the present row would not serve.
                services.found_rolled_back->insert_or_assign(participant.member_id,
                                                             RollbackServices::TerminalCheckout::of(finished));
                // The second map holds what was read since the last action and seeds the closing
                // proof in `exhaustion`. Without this entry the member finished last would be read
                // once more there.
                services.found_since_action->insert_or_assign(participant.member_id,
                                                              RollbackServices::TerminalCheckout::of(finished));
            }
            return completed(au::VerifiedParticipantRollback::issue(
                issuer, participant.member_id, "finish_participant_rollback", "completed",
                au::ParticipantActionPayload{participant.member_id, std::move(finished)}));
        }
        // A reset's half-way states are asked for here, after the general reading, while those of
        // an abort were sorted out before it. Another action that ends up here goes straight to
        // the ambiguity at the end.
        case participants::RollbackClass::Ambiguous:
            // The journalled reset stopped between its checkout and its branch move: the step is
            // still the one under way, and running it again finishes it.
            if (participant.action == v1::ParticipantRollbackKindV1::ResetIntegrated) {
                if (QVT_TRY(participants::reset_checked_out_branch_left(*services.git, live.path, snapshot.record,
                                                                        participant.member_id, *live.row))) {
                    return not_started();
                }
                // Stopped inside its checkout: only the user can go on, and nothing is written.
                if (auto cut = QVT_TRY(reset_cut_short(services, participant.member_id, live))) {
                    return std::unexpected(std::move(*cut));
                }
            }
            break;
    }
    return au::rollback::ambiguity(snapshot);
}

// Whether what lies behind `position` is still exactly rolled back, without the aggregate's payload.
model::Result<bool> prefix_is_exact(const RollbackServices& services, const StoredV1Record& snapshot,
                                    const Position& position);

// The prefix is proved before the current step is looked at. Judging or running a step on top of a
// target that has moved away from its before commit would carry the rollback on from a state the
// journal does not describe.
model::Result<au::ExactObservationFact> cursor(const RollbackServices& services, const StoredV1Record& snapshot) {
    const Position position = au::rollback_prefix::position(snapshot.record);
    const bool exact = QVT_TRY(prefix_is_exact(services, snapshot, position));
    const auto& pending = snapshot.record.pending_rollback;
    if (!exact) {
        // The same drift has two outcomes. With no row pending nothing is half done, so the answer
        // is an error that names the moved target and the way back. With a row pending the step
        // may be half done, so the answer is an ambiguity made from the snapshot.
        if (!pending) {
            return std::unexpected(recovery_required(
                QVT_TRY(drifted_prefix(services, snapshot, position, "live rollback aggregate prefix has drifted"))));
        }
        return au::rollback::ambiguity(snapshot);
    }
    if (!pending) {
        return next_step(services, snapshot);
    }
    return pending_step(services, snapshot, *pending);
}

// What the publication hands over to the rollback: the handoff proof, or the evidence commit's
// result that must be journalled before the rollback may begin.
class RollbackPublicationHandoff final
    : public SealedReverseEntryVisitor<integration::publication::HandoffInspection> {
public:
    explicit RollbackPublicationHandoff(const RollbackServices& services)
        : visitor_(integration::publication::PublicationContext{*services.git, *services.fs, {}, nullptr}) {}

    [[nodiscard]] model::Result<integration::publication::HandoffInspection> inspect(
        const StoredV1Record& snapshot, const v1::MergeOperationRecordV1& anticipated, au::V1LifecycleRequest request,
        au::ReverseEntryKind kind, const base::Sha256Digest& digest) const override {
        return visitor_.inspect(snapshot, anticipated, request, kind, digest);
    }

private:
    integration::publication::PublicationHandoffVisitor visitor_;
};

// Both members are references, so an object of this class must not outlive the call it is made
// for. The callers build it as an argument of `visit_reverse_entry` and move `handoff` on after
// that call has returned.
class RollbackEntryHandoffVisitor final : public SealedReverseEntryVisitor<au::VerifiedRollbackEntryPreflight> {
public:
    RollbackEntryHandoffVisitor(const RollbackServices& services, const au::HandoffProof& handoff)
        : services_(services), handoff_(handoff) {}

    [[nodiscard]] model::Result<au::VerifiedRollbackEntryPreflight> inspect(
        const StoredV1Record& snapshot, const v1::MergeOperationRecordV1& anticipated, au::V1LifecycleRequest request,
        au::ReverseEntryKind kind, const base::Sha256Digest& digest) const override {
        const au::ReverseEntryAuthorityPayload& handoff = handoff_.payload();
        // The handoff must have been made for this request, this kind of entry and this digest of
        // the anticipated record. Otherwise a proof obtained for one preview could open another.
        // Comparing comes first because it costs nothing, while the preflights below go to the
        // repositories.
        if (handoff.request != request || handoff.kind != kind || handoff.anticipated_model_sha256 != digest) {
            return std::unexpected(recovery_required("rollback handoff does not match the preview"));
        }
        // Both preflights look at the record as it will be on entry, and either one can end the
        // entry before a token exists. At this point no participant has been moved, so a refusal
        // here leaves the members as they are.
        QVT_TRY(preflight_v1_rollback(services_, snapshot.canonical_root, anticipated));
        QVT_TRY(evidence::preflight_v1_evidence(*services_.fs, *services_.git, snapshot.canonical_root, anticipated));
        // Made by hand instead of through `rollback_prefix::position`, because the rollback has
        // not begun. Mind the two records in play: the preflights examine `anticipated`, while the
        // prefix is proved from `snapshot` and its proof is bound to that.
        Position entry;
        entry.kind = Position::Kind::ReverseEntry;
        au::VerifiedRollbackPrefix prefix = QVT_TRY(issue_verified_rollback_prefix(services_, snapshot, entry));
        return au::VerifiedRollbackEntryPreflight::issue(
            au::AuthorityIssuer(snapshot), "@operation", "rollback_entry_preflight", "verified",
            au::ReverseEntryAuthorityPayload{request, kind, digest, handoff.publication}, std::move(prefix));
    }

private:
    const RollbackServices& services_;
    const au::HandoffProof& handoff_;
};

model::Result<std::shared_ptr<const au::PreparedRollbackEntry>> prepare_direct_rollback_entry(
    const StoredV1Record& snapshot, const PreparedReverseEntryView& view, au::HandoffProof handoff,
    au::VerifiedRollbackEntryPreflight preflight) {
    // These two refer into `handoff` and `preflight`. `handed` is still needed for the entry
    // payload, so both arguments may be moved only in the final return.
    const au::ReverseEntryAuthorityPayload& handed = handoff.payload();
    const au::ReverseEntryAuthorityPayload& checked = preflight.bound.payload();
    // The payloads agreeing is not enough: these calls also tie the preflight to this snapshot and
    // to the names it was issued under, so one made from an earlier record does not pass.
    const bool preflight_matches =
        preflight.bound.matches(snapshot, "@operation", "rollback_entry_preflight", "verified") &&
        preflight.prefix.matches(snapshot);
    // Three parties must say the same: the preview, the handoff and the preflight. Request, kind
    // and digest are compared with the preview; the publication is compared between the other two.
    // A handoff for digest A and a preflight for digest B fail here even if each is sound by
    // itself.
    const bool agree = view.kind == au::ReverseEntryKind::DirectRollback && handed.request == view.request &&
                       handed.anticipated_model_sha256 == view.anticipated_model_sha256 && handed.kind == view.kind &&
                       checked.request == view.request && checked.kind == view.kind &&
                       checked.anticipated_model_sha256 == view.anticipated_model_sha256 &&
                       handed.publication == checked.publication &&
                       handoff.matches(snapshot, "@publication", "handoff", "verified") && preflight_matches;
    if (!agree) {
        return std::unexpected(recovery_required("reverse-entry handoff or global preflight does not match the preview"));
    }
    auto entry = au::AuthorityIssuer(snapshot).bind("@operation", "begin_rollback", "preflight",
                                                    au::EntryPayload{au::RollbackEntryOrigin::Direct, handed});
    if (!entry) {
        return std::unexpected(std::move(entry).error());
    }
    // The last part is the preservation proof. A direct abort has none and leaves it empty;
    // `prepare_exhausted_rollback_entry` fills it.
    return std::make_shared<const au::PreparedRollbackEntry>(std::move(*entry), std::move(handoff),
                                                             std::move(preflight), std::nullopt);
}

using RollbackEntryToken = std::shared_ptr<const au::PreparedRollbackEntry>;

// The token that enters rollback from the record as `predecessor` leaves it: the publication
// handoff, then the rollback preflight of that anticipated record. A publication whose evidence
// commit is made but not yet journalled answers with that evidence instead.
model::Result<std::variant<RollbackEntryToken, au::VerifiedEvidenceResult>> prepare_entry_or_evidence(
    const RollbackServices& services, const StoredV1Record& snapshot, const ReversePredecessor& predecessor) {
    // The preview is the record as it will look once `predecessor` has been applied, and
    // everything below is judged against it. With `None` that is the entry from the stored record;
    // with an outcome or an abandonment the in-flight action counts as settled.
    const PreparedReverseEntryView view =
        QVT_TRY(reverse_entry::preview_reverse_entry(snapshot, au::V1LifecycleRequest::Abort, predecessor));
    // Asked of the anticipated record, so that a resolution whose outcome is being settled in this
    // same transition is caught too; the stored row may not say `Continued` yet. It comes before
    // the handoff and the preflight, whose work would be wasted on an abort that is refused.
    QVT_TRY(refuse_lost_resolutions(view.anticipated));
    const au::AuthorityIssuer issuer(snapshot);
    integration::publication::HandoffInspection inspected = QVT_TRY(publication_handoff(services, snapshot, view));
    if (auto* evidence = std::get_if<au::VerifiedEvidenceResult>(&inspected.value)) {
        return std::move(*evidence);
    }
    au::HandoffProof handoff = std::get<au::HandoffProof>(std::move(inspected.value));
    // A permit is moved into the visit and spent there. The one `publication_handoff` issued for
    // its own visit is gone, so the preflight needs a second.
    au::ReverseEntryInspectionPermit preflight_permit = QVT_TRY(au::ReverseEntryInspectionPermit::issue(issuer));
    au::VerifiedRollbackEntryPreflight preflight = QVT_TRY(reverse_entry::visit_reverse_entry(
        std::move(preflight_permit), snapshot, view, RollbackEntryHandoffVisitor{services, handoff}));
    return QVT_TRY(prepare_direct_rollback_entry(snapshot, view, std::move(handoff), std::move(preflight)));
}

model::Result<RollbackEntryToken> prepare_rollback_entry(const RollbackServices& services,
                                                         const StoredV1Record& snapshot,
                                                         const ReversePredecessor& predecessor) {
    auto prepared = QVT_TRY(prepare_entry_or_evidence(services, snapshot, predecessor));
    // The caller is settling a participant and wants an entry token for that same transition,
    // which has no place for publication evidence. So the case that `direct_entry` can answer is
    // an error here.
    if (std::holds_alternative<au::VerifiedEvidenceResult>(prepared)) {
        return std::unexpected(
            recovery_required("rollback entry must record publication evidence before participant retirement"));
    }
    return std::get<RollbackEntryToken>(std::move(prepared));
}

model::Result<au::ExactObservationFact> direct_entry(const RollbackServices& services, const StoredV1Record& snapshot) {
    auto prepared = QVT_TRY(prepare_entry_or_evidence(services, snapshot, ReversePredecessor{ReversePredecessor::None{}}));
    // Answered as a completed publication step and not as an entry: no rollback token is returned
    // with it, and the entry has to be asked for again once the evidence is in the record.
    if (auto* evidence = std::get_if<au::VerifiedEvidenceResult>(&prepared)) {
        return au::ExactObservationFact{au::CompletedObservation{au::PublicationObservation{std::move(*evidence)}}};
    }
    return au::ExactObservationFact{au::CompletedObservation{std::get<RollbackEntryToken>(std::move(prepared))}};
}

// The outcome of an in-flight action, recorded before the reverse lane; a halted merge enters it
// in the same transition.
model::Result<au::ExactObservationFact> outcome_with_entry(const StoredV1Record& snapshot, const std::string& member,
                                                           v1::MergeParticipantRecord finished,
                                                           const SettlementEntry& entry) {
    au::ParticipantObservation observed =
        QVT_TRY(au::forward::participant_outcome(au::AuthorityIssuer(snapshot), member, std::move(finished)));
    auto& outcome = std::get<au::ParticipantObservation::Outcome>(observed.value);
    // For a halted merge the entry is previewed from the record as this outcome leaves it, so the
    // callback is lent a pointer into `observed`, which must stay in place until it has returned.
    // In other states the entry is left as `participant_outcome` gave it, and the outcome is
    // recorded alone.
    if (snapshot.record.state == v1::OperationState::Halted) {
        outcome.entry = QVT_TRY(entry(ReversePredecessor{ReversePredecessor::Outcome{&outcome.outcome}}));
    }
    return au::ExactObservationFact{au::CompletedObservation{std::move(observed)}};
}

model::Result<au::ExactObservationFact> participant_ambiguity(const StoredV1Record& snapshot,
                                                              std::string detail = {}) {
    au::RecoveryEntryProof origin = QVT_TRY(au::forward::ambiguity(snapshot));
    return au::ExactObservationFact{au::ExactObservationFact::Ambiguous{std::move(origin), std::move(detail)}};
}

// A crash between the two halves of a Git step leaves a state the forward lane finishes, and the
// abort cannot take back from: nothing is written, and the answer names the commands that put
// the repository where the abort can go on, the removal of a lock file the crash left first.
model::ModelError half_step_left(const RollbackServices& services, const StoredV1Record& snapshot,
                                 const std::string& member, const v1::MergeParticipantRecord& row,
                                 const au::pending::ParticipantActionFinish& finish) {
    using FK = au::pending::ParticipantActionFinish::Kind;
    // A merge's state files alone, at the commit the member had before the merge, name no commit made.
    const std::string what = finish.kind == FK::MoveRef
                                 ? "its checkout landed but branch '" + finish.branch + "' was not moved"
                             : finish.to_commit == row.before_commit
                                 ? "no commit was made but git's merge state was left on branch '" + finish.branch + "'"
                                 : "its commit is on branch '" + finish.branch + "' but git's merge state was left";
    // The reset goes to the commit the branch stands at now. Take a step from commit A to commit
    // B: if the branch was not moved it is still at A, and resetting to A drops the checkout that
    // landed. If just the merge state was left, the branch is at B, and resetting to B clears that
    // state without moving the branch.
    const std::string commit = finish.kind == FK::MoveRef ? finish.from_commit : finish.to_commit;
    auto path = services.participant_path(snapshot.canonical_root, member, row);
    // Every way out of this function is an error, so a failure to find the path or to list the
    // lock files simply takes the place of the longer refusal.
    if (!path) return std::move(path).error();
    auto locks = git::lock_files_in(*services.fs, *path);
    if (!locks) return std::move(locks).error();
    return recovery_required("the merge action of member '" + member + "' was cut short: " + what + "; " +
                             git::lock_removal_step(*locks, row.path) + "run `git reset --hard " + commit + "` in '" +
                             row.path + "', then " +
                             checked::AbortVolume::of(*services.fs, snapshot.canonical_root).abort("`qvt merge --abort`") +
                             " takes the merge back")
        .with_member(member, row.path);
}

}  // namespace

// Decides what became of a merge action that was still in flight when the abort came. The order of
// the branches is part of the rule: a resolution that would be lost is refused first, then
// half-finished steps, then come the retry point, the conflict and the completed action. Whatever
// is left becomes an ambiguity. `entry` supplies the token of the lane being entered, so this
// function does not need to know which one it is.
model::Result<au::ExactObservationFact> settle_participant_action(const RollbackServices& services,
                                                                  const StoredV1Record& snapshot, const std::string& member,
                                                                  const SettlementEntry& entry, bool preserving) {
    using Reconciled = au::pending::PendingActionReconciliation;
    const v1::MergeParticipantRecord* row = QVT_TRY(au::rollback::participant(snapshot.record, member));
    // Without a pending action there is nothing to reconcile, and the row gives no kind from which
    // to derive a resulting state. The member is named in the refusal.
    if (!row->pending_action) {
        return std::unexpected(recovery_required("abort participant has no retained forward owner").with_member(member, row->path));
    }
    const v1::PendingMergeActionKind kind = row->pending_action->kind;
    // One reconciliation feeds all the branches below, so they judge the same state of the
    // repository and cannot contradict one another if it changes meanwhile.
    const Reconciled reconciled =
        QVT_TRY(au::pending::reconcile_pending_action(*services.git, *services.fs, snapshot.canonical_root, member, *row));
    // A committed resolution is the user's work whatever half-step its continue left: a plain abort
    // refuses before anything else, as it does once the record says so, and names the commands
    // that keep it (a way that reset the member first would lead to the same refusal).
    if (const auto* done = std::get_if<Reconciled::CompletedExactly>(&reconciled.value);
        done != nullptr && kind == v1::PendingMergeActionKind::ResolveConflict && !preserving) {
        return std::unexpected(resolution_would_be_lost(member, *row, done->commit));
    }
    // Two levels: a null pointer when this kind of result carries no such field, and an empty
    // optional when it does but nothing is left to finish. Just the filled optional is a half
    // step, hence the double dereference.
    if (const auto* finish = reconciled.finish(); finish != nullptr && finish->has_value()) {
        return std::unexpected(half_step_left(services, snapshot, member, *row, **finish));
    }
    if (std::holds_alternative<Reconciled::RetryPoint>(reconciled.value)) {
        // This kind needs no new commit, so standing at the retry point already is its result: the
        // member is recorded as `UpToDate` with its before commit as the resulting one. For the
        // other kinds the retry point means the action left nothing to record, and it is abandoned
        // below.
        if (kind == v1::PendingMergeActionKind::VerifyUpToDate) {
            return outcome_with_entry(snapshot, member,
                                      au::forward::outcome_row(*row, PS::UpToDate, row->before_commit, {}, {}), entry);
        }
        au::VerifiedParticipantNotStarted not_started =
            QVT_TRY(au::VerifiedParticipantNotStarted::issue(au::AuthorityIssuer(snapshot), member));
        // The predecessor holds a pointer to `not_started`, so the entry is prepared while the
        // token is still here and the token is moved into the fact afterwards. If the entry is
        // refused, the abandonment is not reported either.
        au::EntryFact entered = QVT_TRY(entry(ReversePredecessor{ReversePredecessor::Abandonment{&not_started}}));
        return au::ExactObservationFact{au::ExactObservationFact::Abandonment{std::move(entered), std::move(not_started)}};
    }
    if (const auto* conflict = std::get_if<Reconciled::ExpectedConflict>(&reconciled.value)) {
        // A stopped conflict is an expected result of a true merge. Found under another kind of
        // action it does not explain the journalled step, so it is treated as ambiguous and not
        // recorded as that action's outcome.
        if (kind != v1::PendingMergeActionKind::TrueMerge) {
            return participant_ambiguity(snapshot);
        }
        auto evidence = au::forward::conflict_evidence(conflict->snapshot);
        // Errors are sorted here. A code that speaks of an unclear state becomes an ambiguity
        // fact, which the lane can record; other failures remain errors, with the member added.
        if (!evidence) {
            if (au::forward::is_ambiguity_code(evidence.error().code())) {
                return participant_ambiguity(snapshot);
            }
            return std::unexpected(au::forward::member_error(std::move(evidence).error(), member, row->path));
        }
        // A conflicted row has no resulting commit, hence the empty value. The conflict paths and
        // the evidence go into the row instead, and the member is then rolled back from that row
        // like a conflict recorded earlier.
        return outcome_with_entry(
            snapshot, member,
            au::forward::outcome_row(*row, PS::Conflicted, std::nullopt, conflict->conflict_paths, std::move(*evidence)),
            entry);
    }
    // The same alternative was tested above, so a conflict resolution gets here just in the
    // preserving abort, where the user's commit is kept first. The state recorded follows from the
    // kind of action, and the commit is the one found in the repository.
    if (const auto* done = std::get_if<Reconciled::CompletedExactly>(&reconciled.value)) {
        return outcome_with_entry(
            snapshot, member, au::forward::outcome_row(*row, au::forward::state_reached_by(kind), done->commit, {}, {}),
            entry);
    }
    const auto* ambiguous = std::get_if<Reconciled::Ambiguous>(&reconciled.value);
    // Affects the wording alone: the detail names the command that was refused. A result that is
    // not `Ambiguous` but matched no branch gives an ambiguity with an empty detail.
    const auto refused = preserving ? au::way_back::Command::Preserve : au::way_back::Command::Abort;
    return participant_ambiguity(snapshot, ambiguous != nullptr ? au::pending::ambiguity_detail(*ambiguous, refused) : "");
}

namespace {

// The root's metadata as this command's proof of the prefix last found it, while no step of its
// own is under way: the record it was found with still says the same of it.
std::optional<RollbackServices::FoundRootMetadata> root_metadata_fact(const v1::MergeOperationRecordV1& record) {
    const auto root = record.participants.find("@root");
    if (root == record.participants.end()) {
        return std::nullopt;
    }
    // Stays empty when the record has no accepted workspace, so that "none" can be told from any
    // real metadata base when the two are compared later.
    std::optional<v1::AcceptedMetadataBaseV1> accepted;
    if (record.accepted_workspace) {
        accepted = record.accepted_workspace->metadata_base;
    }
    return RollbackServices::FoundRootMetadata{root->second, record.baseline, std::move(accepted)};
}

bool root_metadata_found(const RollbackServices& services, const v1::MergeOperationRecordV1& record) {
    // The finding holds while the root's row, the baseline and the accepted metadata base are
    // unchanged. Progress of other members does not touch these, so their steps do not force the
    // root's files to be read again; a new state in the root's own row does.
    const std::optional<RollbackServices::FoundRootMetadata>& found = *services.found_root_metadata;
    if (!found) {
        return false;
    }
    const auto root = record.participants.find("@root");
    if (root == record.participants.end() || !(found->root_row == root->second) || !(found->baseline == record.baseline)) {
        return false;
    }
    // Both sides must agree on whether there is an accepted workspace at all. An empty optional
    // never equals a value, so a finding without a base fails against a record that has one; the
    // other branch covers the opposite case.
    return record.accepted_workspace ? found->accepted == record.accepted_workspace->metadata_base : !found->accepted;
}

// `services` is const, but the memo lies behind a shared pointer, so this write is seen by later
// observations that use the same services.
void keep_root_metadata_found(const RollbackServices& services, const v1::MergeOperationRecordV1& record) {
    *services.found_root_metadata = root_metadata_fact(record);
}

}  // namespace

namespace {

// Compared with every done target of every step: the length first, not a C string's.
constexpr std::string_view root_target = "@root";

// What the proof of the rolled-back prefix found, the prefix pointing into the snapshot's record.
struct FoundPrefix {
    std::vector<au::rollback_prefix::CompletedRow> done;
    // False both where there is no evidence and where it has not been rolled back yet; neither is
    // a failure. A failed proof gives no `FoundPrefix` at all.
    bool evidence_complete = false;
    std::optional<v1::RootMetadataRollbackStepV1> projection;
};

// None when what lies behind `position` is no longer exactly rolled back. A rollback step asks
// this of the whole prefix before it acts, so it looks each done target up once and copies no
// name; the aggregate's names and digest are made only for the proofs that carry them.
model::Result<std::optional<FoundPrefix>> prove_prefix(const RollbackServices& services, const StoredV1Record& snapshot,
                                                       const Position& position) {
    using Found = std::optional<FoundPrefix>;
    const v1::MergeOperationRecordV1& record = snapshot.record;
    FoundPrefix found;
    found.done = au::rollback_prefix::completed_rows(record, position);
    bool root_done = std::ranges::any_of(found.done, [](const auto& done) { return *done.target == root_target; });
    // Fixed before `root_done` can change below. A root whose own rollback is still pending may
    // count as done for the evidence check, but it is not part of the prefix, and its metadata is
    // not projected.
    const bool root_in_prefix = root_done;
    if (!root_done) {
        // The root's own pending rollback, once exactly after, counts the root as rolled back; its
        // metadata is then not examined here.
        const PendingRow* row = position.kind == Position::Kind::RecoveryPending && position.recovery_row
                                    ? &*position.recovery_row
                                    : nullptr;
        const auto* recovering = row != nullptr ? std::get_if<PendingRow::Participant>(&row->value) : nullptr;
        // The root can be the pending member in the normal lane or in a recovery, and the action
        // is taken from whichever names it. A live reading of `Before` or `Ambiguous` leaves
        // `root_done` false, and the evidence is then checked in full.
        const bool root_pending = (position.kind == Position::Kind::ParticipantPending && position.member_id == "@root") ||
                                  (recovering != nullptr && recovering->member_id == "@root");
        if (root_pending) {
            const auto root_row = record.participants.find("@root");
            if (root_row == record.participants.end()) {
                return std::unexpected(recovery_mismatch("selected-root rollback participant disappeared"));
            }
            const v1::ParticipantRollbackKindV1 kind =
                recovering != nullptr ? recovering->action : position.participant_kind;
            root_done = QVT_TRY(participant_class(services, snapshot, "@root", kind)) == participants::RollbackClass::After;
        }
    }
    // Looked at when the journal says the evidence is fully rolled back. While that is still under
    // way, `pending_step` judges its current step, and demanding `After` for the whole here would
    // report drift in the middle of normal work.
    if (has_evidence(record) && record.publication->evidence_rolled_back) {
        // Once the root itself is rolled back its files are its own again: only the boundary and the
        // marker are the evidence's to have left behind.
        const bool exact =
            root_done ? QVT_TRY(evidence::v1_evidence_residue_after_selected_root_is_exact(*services.fs,
                                                                                        snapshot.canonical_root, record))
                      : QVT_TRY(evidence_class(services, snapshot, v1::EvidenceRollbackStepV1::Complete)) ==
                            participants::RollbackClass::After;
        if (!exact) {
            // An empty value, not an error: the reading worked and the prefix has drifted. The
            // callers decide whether that becomes a refusal or an ambiguity.
            return Found{};
        }
        found.evidence_complete = true;
    }
    if (root_in_prefix) {
        const std::optional<v1::RootMetadataRollbackStepV1> pending_root_step = root_step_of(position);
        const v1::RootMetadataRollbackStepV1 step = pending_root_step.value_or(v1::RootMetadataRollbackStepV1::Complete);
        // The remembered finding is not used while a metadata step is under way, because the files
        // change between one observation and the next. For the same reason the result is stored
        // below just when no step is pending.
        const bool kept = !pending_root_step && root_metadata_found(services, record);
        if (!kept) {
            // Both `Before` and `After` pass. The root's checkout may be back while its metadata
            // rollback has yet to begin, and that is no drift; `next_step` tells the two apart
            // when the cursor gets there.
            if (QVT_TRY(root_metadata_class(services, snapshot, step)) == participants::RollbackClass::Ambiguous) {
                return Found{};
            }
            if (!pending_root_step) {
                keep_root_metadata_found(services, record);
            }
        }
        found.projection = step;
    }
    for (const au::rollback_prefix::CompletedRow& done : found.done) {
        const std::string& target = *done.target;
        const v1::MergeParticipantRecord& row = *done.row;
        // The entry counts just for the same row. If the record now says something else of this
        // target, the checkout is read again and the entry replaced.
        if (const auto memo = services.found_rolled_back->find(target);
            memo != services.found_rolled_back->end() && memo->second.matches(row)) {
            continue;
        }
        const std::filesystem::path path = QVT_TRY(services.participant_path(snapshot.canonical_root, target, row));
        // The managed files of the root are left out of this comparison because their own steps
        // roll them back, possibly later than the checkout; the metadata check above has judged
        // them. Other members are compared whole.
        const git::GitCheckoutOverlay overlay = target == root_target ? root_overlay() : git::GitCheckoutOverlay{};
        if (!QVT_TRY(participants::terminal_v1_participant_is_exact(*services.git, path.string(), row, overlay))) {
            return Found{};
        }
        // Stored after an exact reading, so a target that fails leaves no entry of its own and is
        // read again next time. Both maps are filled: one spares later proofs in this command, the
        // other seeds the closing proof.
        services.found_rolled_back->insert_or_assign(target, RollbackServices::TerminalCheckout::of(row));
        services.found_since_action->insert_or_assign(target, RollbackServices::TerminalCheckout::of(row));
    }
    return Found{std::move(found)};
}

model::Result<bool> prefix_is_exact(const RollbackServices& services, const StoredV1Record& snapshot,
                                    const Position& position) {
    return QVT_TRY(prove_prefix(services, snapshot, position)).has_value();
}

}  // namespace

model::Result<std::optional<au::RollbackAggregatePayload>> classify_rollback_aggregate(const RollbackServices& services,
                                                                                     const StoredV1Record& snapshot,
                                                                                     const Position& position) {
    using Payload = std::optional<au::RollbackAggregatePayload>;
    std::optional<FoundPrefix> found = QVT_TRY(prove_prefix(services, snapshot, position));
    // An empty optional is passed on as "drifted", apart from a failed reading, so that a caller
    // can choose its own answer.
    if (!found) {
        return Payload{};
    }
    // What was proved points into the snapshot's record, while the payload travels inside a token.
    // It therefore gets copies of the names, in the order of the completed rows.
    std::vector<std::string> names;
    names.reserve(found->done.size());
    for (const au::rollback_prefix::CompletedRow& done : found->done) {
        names.push_back(*done.target);
    }
    auto payload = au::RollbackAggregatePayload::with_projection(position, std::move(names), found->evidence_complete,
                                                                 found->projection);
    if (!payload) {
        return std::unexpected(std::move(payload).error());
    }
    return Payload{std::move(*payload)};
}

model::Result<au::VerifiedRollbackPrefix> issue_verified_rollback_prefix(const RollbackServices& services,
                                                                         const StoredV1Record& snapshot,
                                                                         const Position& position) {
    auto aggregate = QVT_TRY(classify_rollback_aggregate(services, snapshot, position));
    // The search for the moved target runs on this failing path alone. If the explanation cannot
    // be made, its own error is returned in place of the drift message; either way no token is
    // issued.
    if (!aggregate) {
        return std::unexpected(recovery_mismatch(
            QVT_TRY(drifted_prefix(services, snapshot, position, "live rollback aggregate prefix has drifted"))));
    }
    return au::VerifiedRollbackPrefix::issue(au::AuthorityIssuer(snapshot), std::move(*aggregate));
}

// The same proof as for the verified prefix, with the same refusal, but without building names,
// payload or token. It suits a caller that needs the assurance and has nothing to carry forward.
model::Result<void> require_rollback_aggregate(const RollbackServices& services, const StoredV1Record& snapshot) {
    const Position position = au::rollback_prefix::position(snapshot.record);
    if (!QVT_TRY(prefix_is_exact(services, snapshot, position))) {
        return std::unexpected(recovery_mismatch(
            QVT_TRY(drifted_prefix(services, snapshot, position, "live rollback aggregate prefix has drifted"))));
    }
    return {};
}

model::Result<au::VerifiedRecoveryOrigin> verify_recovery_origin(const RollbackServices& services,
                                                                 const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.recovery_context) {
        return std::unexpected(recovery_mismatch("rolling-back recovery has no retained origin context"));
    }
    if (record.recovery_context->origin_state != v1::RecoveryOriginStateV1::RollingBack) {
        return std::unexpected(recovery_mismatch("rollback verifier received a different recovery origin"));
    }
    // Taken from the retained row through `recovery_position`, not `position`: a record in
    // recovery has to be placed where its rollback was interrupted, and what lies behind that
    // point must still be rolled back.
    const Position position = QVT_TRY(au::rollback_prefix::recovery_position(record));
    if (!QVT_TRY(prefix_is_exact(services, snapshot, position))) {
        return std::unexpected(recovery_mismatch(
            QVT_TRY(drifted_prefix(services, snapshot, position, "live rollback aggregate prefix has drifted"))));
    }
    const PendingRow& row = *record.pending_rollback;
    // Less is asked here than in `pending_step`: the state must be exactly before or exactly after
    // the retained step, and it does not matter which. The cursor settles that once the rollback
    // has been resumed.
    bool exact = false;
    if (const auto* published = std::get_if<PendingRow::PublicationEvidence>(&row.value)) {
        exact = QVT_TRY(evidence_class(services, snapshot, published->next_step)) != participants::RollbackClass::Ambiguous;
    } else if (const auto* root = std::get_if<PendingRow::SelectedRootMetadata>(&row.value)) {
        exact = QVT_TRY(root_metadata_class(services, snapshot, root->next_step)) != participants::RollbackClass::Ambiguous;
    } else {
        const auto& participant = std::get<PendingRow::Participant>(row.value);
        if (!record.participants.contains(participant.member_id)) {
            return std::unexpected(recovery_mismatch("rolling-back recovery participant is missing"));
        }
        if (participant.action == v1::ParticipantRollbackKindV1::AbortConflict) {
            const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, participant.member_id));
            const participants::AbortInsideCall inside =
                QVT_TRY(abort_inside(services, snapshot, participant.member_id, live));
            if (inside == participants::AbortInsideCall::CutShort) {
                return std::unexpected(QVT_TRY(abort_cut_short(services, participant.member_id, live)));
            }
            // The stopped conflict is the step's exact before state: it is not read again.
            exact = inside == participants::AbortInsideCall::CheckedOut ||
                    inside == participants::AbortInsideCall::FilesWritten ||
                    inside == participants::AbortInsideCall::StoppedConflict;
        }
        // Also the way for an abort that is not inside its Git call: one that has finished reads
        // as `After` here and is accepted. Where the earlier reading has already settled the
        // matter, the repository is not read a second time.
        if (!exact) {
            exact = QVT_TRY(participant_class(services, snapshot, participant.member_id, participant.action)) !=
                    participants::RollbackClass::Ambiguous;
        }
        // Last chance for a reset: checkout done and branch not moved can be finished by running
        // it again, so it counts as exact. A reset stopped inside its checkout gets its own
        // refusal, which says more than the general one below.
        if (!exact && participant.action == v1::ParticipantRollbackKindV1::ResetIntegrated) {
            const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, participant.member_id));
            exact = QVT_TRY(participants::reset_checked_out_branch_left(*services.git, live.path, record,
                                                                        participant.member_id, *live.row));
            if (!exact) {
                if (auto cut = QVT_TRY(reset_cut_short(services, participant.member_id, live))) {
                    return std::unexpected(std::move(*cut));
                }
            }
        }
    }
    if (!exact) {
        constexpr std::string_view neither = "live rollback state is neither the exact before nor after state";
        // A member's step: the member named, with the way back that keeps every change of it first
        // and puts it where the abort goes on.
        if (const auto* participant = std::get_if<PendingRow::Participant>(&row.value)) {
            const LiveParticipant live = QVT_TRY(live_participant(services, snapshot, participant->member_id));
            return std::unexpected(
                recovery_mismatch(QVT_TRY(au::way_back::explain(*services.git, *services.fs, live.path,
                                                                participant->member_id, *live.row,
                                                                au::way_back::Command::Abort, neither)))
                    .with_member(participant->member_id, live.row->path));
        }
        // Evidence and root metadata have no member checkout to lead back, so they get the bare
        // statement.
        return std::unexpected(recovery_mismatch(std::string(neither)));
    }
    return au::VerifiedRecoveryOrigin::issue(au::AuthorityIssuer(snapshot), "@operation", "resume_recovery", "verified",
                                             v1::RecoveryOriginStateV1::RollingBack);
}

model::Result<au::BoundExactObservation> observe(const RollbackServices& services, const StoredV1Record& snapshot,
                                                 const au::BoundObservationRequest& request) {
    const au::ObservationKey& key = request.key();
    const bool abort = key.request == au::V1LifecycleRequest::Abort;
    // Starts as a refusal that the cases below overwrite. An unknown kind, or an entry or
    // participant action requested by something other than an abort, therefore comes out as this
    // error without a branch of its own.
    model::Result<au::ExactObservationFact> fact = std::unexpected(recovery_required("rollback lane received a non-rollback observation"));
    switch (key.kind.kind) {
        case Kind::ParticipantAction:
            if (abort) {
                // The lambda captures by reference and is called before this call returns. It
                // makes a rollback entry for whatever predecessor the settlement arrives at, and
                // the final `false` says that nothing is preserved first, which turns on the
                // refusal of committed resolutions.
                fact = settle_participant_action(
                    services, snapshot, key.kind.member_id,
                    [&](const ReversePredecessor& predecessor) -> model::Result<au::EntryFact> {
                        return au::EntryFact{au::EntryFact::Kind::Rollback,
                                             QVT_TRY(prepare_rollback_entry(services, snapshot, predecessor)), nullptr};
                    },
                    false);
            }
            break;
        case Kind::RollbackEntry:
            if (abort) {
                fact = direct_entry(services, snapshot);
            }
            break;
        // Unlike the two cases above, the cursor and the recovery do not look at the request: a
        // record already rolling back is judged from its journal whatever command came.
        case Kind::RollbackCursor:
            fact = cursor(services, snapshot);
            break;
        case Kind::Recovery: {
            auto origin = verify_recovery_origin(services, snapshot);
            if (!origin) {
                return std::unexpected(std::move(origin).error());
            }
            fact = au::ExactObservationFact{au::CompletedObservation{std::move(*origin)}};
            break;
        }
        default:
            break;
    }
    if (!fact) {
        return std::unexpected(std::move(fact).error());
    }
    // Ties the fact to both the snapshot and the request, so the receiver can tell which question
    // and which record it answers.
    return au::BoundExactObservation::issue(snapshot, request, std::move(*fact));
}

// For a rollback that has already begun: the lost-resolution refusal and the participants'
// preflight, in the order of a direct entry, but on the stored record because there is no
// anticipated one to preview.
model::Result<void> preflight_resumed_rollback(const RollbackServices& services, const StoredV1Record& snapshot) {
    QVT_TRY(refuse_lost_resolutions(snapshot.record));
    return preflight_v1_rollback(services, snapshot.canonical_root, snapshot.record);
}

model::Result<integration::publication::HandoffInspection> publication_handoff(const RollbackServices& services,
                                                                             const StoredV1Record& snapshot,
                                                                             const PreparedReverseEntryView& view) {
    // Issued afresh for this one visit and moved into it. The answer holds either the handoff or
    // evidence still to be journalled, so a caller must rule out the evidence before it takes the
    // handoff.
    au::ReverseEntryInspectionPermit permit = QVT_TRY(au::ReverseEntryInspectionPermit::issue(au::AuthorityIssuer(snapshot)));
    return reverse_entry::visit_reverse_entry(std::move(permit), snapshot, view, RollbackPublicationHandoff{services});
}

// Entry after a preserving abort has kept the user's work. It follows the direct entry with three
// differences: the preview must be of kind `ExhaustedRollback`, the exhaustion proof must be
// current, and unjournalled publication evidence is an error and not an answer.
model::Result<std::shared_ptr<const au::PreparedRollbackEntry>> prepare_exhausted_rollback_entry(
    const RollbackServices& services, const StoredV1Record& snapshot, au::PreservationExhaustionProof exhaustion) {
    const PreparedReverseEntryView view = QVT_TRY(
        reverse_entry::preview_reverse_entry(snapshot, au::V1LifecycleRequest::Abort, ReversePredecessor{ReversePredecessor::None{}}));
    integration::publication::HandoffInspection inspected = QVT_TRY(publication_handoff(services, snapshot, view));
    if (std::holds_alternative<au::VerifiedEvidenceResult>(inspected.value)) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "preservation exhaustion cannot defer publication evidence"));
    }
    au::HandoffProof handoff = std::get<au::HandoffProof>(std::move(inspected.value));
    au::ReverseEntryInspectionPermit permit = QVT_TRY(au::ReverseEntryInspectionPermit::issue(au::AuthorityIssuer(snapshot)));
    au::VerifiedRollbackEntryPreflight preflight = QVT_TRY(
        reverse_entry::visit_reverse_entry(std::move(permit), snapshot, view, RollbackEntryHandoffVisitor{services, handoff}));
    const au::ReverseEntryAuthorityPayload& handed = handoff.payload();
    // Mixing the parts of two previews is ruled out as in the direct entry; here
    // `authorities_agree` compares the two payloads with each other instead of listing the fields.
    // The prefix must belong to this snapshot as well.
    const bool agree = view.kind == au::ReverseEntryKind::ExhaustedRollback && handed.kind == view.kind &&
                       handed.request == view.request &&
                       handed.anticipated_model_sha256 == view.anticipated_model_sha256 &&
                       au::authorities_agree(handed, preflight.bound.payload()) &&
                       preflight.prefix.matches(snapshot);
    if (!agree) {
        return std::unexpected(recovery_required("reverse-entry handoff or global preflight does not match the preview"));
    }
    // The proof was made elsewhere and handed in, so it is checked against this snapshot. If the
    // record has moved on since it was issued, the claim that everything is preserved no longer
    // speaks of this record, and the rollback must not start on it.
    if (!exhaustion.matches(snapshot, "@operation", "preservation_exhausted", "verified")) {
        return std::unexpected(recovery_required("preservation exhaustion authority is stale"));
    }
    // The origin is the one part of this payload that differs from the direct entry's, and it lets
    // the receiver tell that preservation came before. `handed` refers into `handoff`, so the
    // payload is built before the moves below.
    auto entry = au::AuthorityIssuer(snapshot).bind("@operation", "begin_rollback", "preflight",
                                                    au::EntryPayload{au::RollbackEntryOrigin::FromPreserving, handed});
    if (!entry) {
        return std::unexpected(std::move(entry).error());
    }
    return std::make_shared<const au::PreparedRollbackEntry>(std::move(*entry), std::move(handoff), std::move(preflight),
                                                             std::move(exhaustion));
}

}  // namespace qvt::merge::lifecycle::rollback
