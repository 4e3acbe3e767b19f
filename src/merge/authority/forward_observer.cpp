/*
 * Answers a bound observation request about the forward part of a merge with one fact tied to that
 * request and snapshot. observe_forward sends it to one of three paths: freezing a member's next
 * Git action, reconciling an action already persisted, or checking that live state still fits a
 * recorded recovery origin. Error codes steer the outcome: those accepted by is_ambiguity_code
 * become a recovery entry during preparation, while others become a recorded failure or go
 * straight back to the caller. An executor calls verify_participant_action right before it acts,
 * after the prepared action has been persisted. The value functions at the end build the rows and
 * proofs that these paths share.
 */
#include "merge/authority/forward_observer.hpp"

#include <algorithm>

#include "merge/authority/dispatcher.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/way_back.hpp"
#include "merge/authority/user_commits.hpp"
#include "merge_record/integration/intent.hpp"

namespace qvt::merge::authority::forward {

using model::ErrorCode;
using model::ModelError;
using OK = ObservationKind::Kind;
using PS = v1::ParticipantState;
using Origin = v1::RecoveryOriginStateV1;
using Reconciled = pending::PendingActionReconciliation;
namespace integration = merge_record::integration;

namespace {

// "WorktreeModified" for worktree_modified: the CamelCase form of an enumerator's written name.
template <typename E>
std::string camel_name(E value) {
    // The value is used as an index, so the names table must follow the enumerators' order from
    // zero.
    const std::string_view written = v1::EnumNames<E>::names[static_cast<std::size_t>(value)];
    std::string out;
    bool upper = true;
    for (const char c : written) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The arithmetic holds for lower-case ASCII letters only: 'm' is 109, and 109 - 97 + 65
        // gives 77, 'M'. Each written name therefore needs such a letter at its start and after
        // each underscore.
        out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

// An empty list gives "[]", so a refusal with no known blocker still reads as a complete message.
std::string blocker_list(const std::vector<v1::ParticipantDriftKind>& kinds) {
    std::string out = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        out += (i == 0 ? "" : ", ") + camel_name(kinds[i]);
    }
    return out + "]";
}

// The code chosen here decides what happens next, not just the wording: in a preparation,
// MergeDrift or MergeRecoveryRequired puts the merge into recovery, while MergeValidationFailed
// does not.
ModelError forward_refusal(ErrorCode code, std::string message, std::string_view member_id,
                           const v1::MergeParticipantRecord& row) {
    return member_error(ModelError(code, std::move(message)), member_id, row.path);
}

// The merge command a request refused: an abort's or a preserve's recovery is verified here too.
way_back::Command refused_command(V1LifecycleRequest request) {
    switch (request) {
        case V1LifecycleRequest::Abort: return way_back::Command::Abort;
        case V1LifecycleRequest::Preserve: return way_back::Command::Preserve;
        // A resumed start goes forward just as a continue does, so both are told the continue's
        // way on.
        default: return way_back::Command::Continue;
    }
}

// `message` about a member's live state as the refused `command` tells it: what differs and the
// commands that put the member where the command goes on. A path that cannot be taken leaves
// `message` as it is; the refusal of the path is the participant's own observation's to tell.
model::Result<std::string> told_live(const git::GitReader& git, const filesystem::FileSystem& fs,
                                     const std::filesystem::path& root, std::string_view member_id,
                                     const v1::MergeParticipantRecord& row, std::string message,
                                     way_back::Command command = way_back::Command::Continue) {
    const auto repository = observe::validated_participant_path_in(fs, root, member_id, row);
    if (!repository) {
        return message;
    }
    return way_back::explain(git, fs, *repository, member_id, row, command, message);
}

// A conflicted member where the user put what Git cannot keep at a path its index holds: refused
// with the way that takes the file back, before anything is recorded.
model::Result<void> refuse_unkept_file_kinds(const git::GitReader& git, const filesystem::FileSystem& fs,
                                             const std::filesystem::path& root, std::string_view member_id,
                                             const v1::MergeParticipantRecord& row, way_back::Command command) {
    // An unusable path is not this check's finding, so it counts as success here and is left to
    // the participant's observation.
    const auto repository = observe::validated_participant_path_in(fs, root, member_id, row);
    if (!repository) {
        return {};
    }
    // MergeValidationFailed is not an ambiguity code, so the refusal leaves the record unchanged
    // and the user can repeat the command once the file is back.
    if (const auto unkept = QVT_TRY(way_back::unkept_file_kinds(git, fs, *repository, row, command))) {
        return std::unexpected(forward_refusal(ErrorCode::MergeValidationFailed, *unkept, member_id, row));
    }
    return {};
}

// Every fact in this file is bound here, to the snapshot it was read under and the request it
// answers.
model::Result<BoundExactObservation> bind_fact(const StoredV1Record& snapshot, const BoundObservationRequest& request,
                                               ExactObservationFact fact) {
    return BoundExactObservation::issue(snapshot, request, std::move(fact));
}

model::Result<BoundExactObservation> bind_completed(const StoredV1Record& snapshot,
                                                    const BoundObservationRequest& request,
                                                    ParticipantObservation observation) {
    return bind_fact(snapshot, request, ExactObservationFact{CompletedObservation{std::move(observation)}});
}

model::Result<BoundExactObservation> bind_ambiguous(const StoredV1Record& snapshot,
                                                    const BoundObservationRequest& request, std::string detail = {}) {
    // The origin is derived from the record's present state, so a record already in recovery or
    // finished yields an error here instead of a second recovery entry.
    RecoveryEntryProof origin = QVT_TRY(ambiguity(snapshot));
    return bind_fact(snapshot, request,
                     ExactObservationFact{ExactObservationFact::Ambiguous{std::move(origin), std::move(detail)}});
}

// A conflicted participant the user concluded as git teaches (resolve, `git add`, `git commit`):
// its branch at a merge of exactly the recorded before commit and merge head, no merge in progress.
// That commit is the resolution, frozen as it is (tree and signatures; its message is the user's),
// so the action observation finds it done and records it. Nothing when the live state is another
// (a read that fails too: the participant's own observation then says why); a resolution commit
// with a checkout that is not exactly its tree is refused, nothing written.
model::Result<std::optional<git::GitPreparedCommit>> resolution_the_user_committed(const git::GitReader& git,
                                                                                   const std::string& path,
                                                                                   std::string_view member_id,
                                                                                   const v1::MergeParticipantRecord& row) {
    using Found = std::optional<git::GitPreparedCommit>;
    // A merge still in progress means the user has not committed yet, so the normal resolution
    // path has to judge it.
    const auto state = git.repository_state(path);
    if (!state || *state != git::GitRepositoryState::None) {
        return Found();
    }
    // The commit counts only on the recorded target branch with HEAD attached. If HEAD still
    // equals before_commit, nothing was committed: that is the picture after a `git merge
    // --abort`, not a resolution.
    const auto head = git.head(path);
    if (!head || head->detached || head->branch != row.target_branch || !head->commit ||
        *head->commit == row.before_commit) {
        return Found();
    }
    const std::string& commit = *head->commit;
    // The recorded merge head is preferred, with the source commit standing in when the row has
    // none; the same fallback is used when a resolution is prepared, so both accept the same
    // second parent.
    auto form = git.merge_commit_form(path, commit, row.before_commit, row.expected_merge_head.value_or(row.source_commit));
    if (!form || !*form) {
        return Found();
    }
    // The empty list grants no exceptions, so the whole checkout is compared with the commit.
    const auto exact = git.checkout_matches_commit_except(path, commit, {});
    if (!exact) {
        return Found();
    }
    // Refused rather than reported as nothing found: falling through would send a concluded
    // conflict to the general observation, where it could be taken for drift and put the merge
    // into recovery.
    if (!*exact) {
        // Not an ambiguity: the record stays as it is and the user's commit where it is.
        return std::unexpected(forward_refusal(
            ErrorCode::MergeValidationFailed,
            "the merge commit " + commit +
                " concludes the conflict, but the checkout holds changes outside it; commit or stash them, then continue",
            member_id, row));
    }
    return std::move(*form);
}

// The next forward action of one participant, frozen as its pending action; any error goes to
// the caller's classification.
model::Result<v1::PendingMergeAction> prepare_next_action(const git::GitReader& git,
                                                          const filesystem::FileSystem& fs,
                                                          const std::optional<model::OperationAttribution>& attribution,
                                                          std::int64_t signed_at_ms,
                                                          const StoredV1Record& snapshot, std::string_view member_id,
                                                          const v1::MergeParticipantRecord& row) {
    const auto& record = snapshot.record;
    const std::filesystem::path& root = snapshot.canonical_root;
    // The user's own commit is looked for first, because a concluded conflict no longer stands as
    // the row describes it. A path that fails validation is passed over here and reported by the
    // observation below.
    if (const auto valid = observe::validated_participant_path_in(fs, root, member_id, row);
        valid && row.state == PS::Conflicted) {
        if (const auto committed = QVT_TRY(resolution_the_user_committed(git, valid->string(), member_id, row))) {
            // The found commit is wrapped as a pending action like any prepared resolution, so it
            // is persisted and reconciled by the same steps and needs no outcome path of its own.
            return integration::PreparedIntegration::resolution(integration::IntegrationIntent::from_record(row),
                                                                *committed)
                .to_pending();
        }
    }
    if (row.state == PS::Conflicted) {
        // Not an ambiguity: nothing is recorded, and the same continue goes on once the file is back.
        QVT_TRY(refuse_unkept_file_kinds(git, fs, root, member_id, row, way_back::Command::Continue));
    }
    // This live reading is what the rest of the function relies on: drift, readiness and the
    // blockers all come from it.
    const observe::MergeParticipantObservation observed =
        QVT_TRY(observe::observe_participant(git, fs, root, member_id, row));
    // A conflict without drift is one the user is still working on. It must be caught before the
    // next test, whose MergeDrift would turn an unfinished resolution into a recovery.
    if (row.state == PS::Conflicted && observed.drift.empty() && !observed.ready_to_continue) {
        return std::unexpected(forward_refusal(
            ErrorCode::MergeValidationFailed,
            QVT_TRY(told_live(git, fs, root, member_id, row, "conflict resolution is not ready")), member_id, row));
    }
    // Here the member differs from its row or cannot go on. MergeDrift makes observe_preparation
    // bind an ambiguity, with this message as its detail.
    if (!observed.drift.empty() || !observed.ready_to_continue) {
        return std::unexpected(forward_refusal(
            ErrorCode::MergeDrift,
            QVT_TRY(told_live(git, fs, root, member_id, row,
                                      "participant is not ready for its exact forward action; blockers: " +
                                          blocker_list(observed.continue_blockers))),
            member_id, row));
    }
    // Validated again because the first attempt above let a failure pass; from here on the path is
    // handed to Git, so a failure has to end the preparation.
    const std::string path = QVT_TRY(observe::validated_participant_path_in(fs, root, member_id, row)).string();
    integration::IntegrationIntent intent = integration::IntegrationIntent::from_record(row);
    switch (row.state) {
        case PS::Conflicted: {
            // The resolution is built on the recorded before commit and merge head, not on
            // whatever the branch holds now, so a moved branch cannot slip in as a parent.
            const git::GitPreparedCommit commit = QVT_TRY(git.prepare_merge_resolution_checked(
                path, git::GitMergeResolutionInputs{row.target_branch, row.before_commit,
                                                    row.expected_merge_head.value_or(row.source_commit), attribution,
                                                    signed_at_ms}));
            return integration::PreparedIntegration::resolution(std::move(intent), commit).to_pending();
        }
        case PS::Planned:
        case PS::Failed:
        case PS::Unattempted: {
            // Asked before the analysis so that a missing source commit gets a message of its own.
            if (!QVT_TRY(git.commit_exists(path, row.source_commit))) {
                return std::unexpected(forward_refusal(
                    ErrorCode::MergeDrift, "recorded merge source commit is not available locally", member_id, row));
            }
            // The analysis reads the live repository and must agree with the row on all three
            // points. If the row has before_commit A and the branch now stands at B, target
            // differs and the merge is refused as drift.
            const git::GitMergeAnalysis analysis = QVT_TRY(git.merge_analysis(path, row.target_branch, row.source_commit));
            if (analysis.branch != row.target_branch || analysis.target != row.before_commit ||
                analysis.source != row.source_commit) {
                return std::unexpected(forward_refusal(
                    ErrorCode::MergeDrift, "recorded merge inputs no longer match the live repository", member_id, row));
            }
            // A refusal here carries MergeValidationFailed, so for a fresh member it ends as a
            // recorded Failed row and not as a recovery.
            QVT_TRY(validate_mode(record.mode, analysis.merge_class));
            const bool no_ff = record.mode == v1::MergeExecutionMode::NoFf;
            // The observation above read the member clean (it is ready to continue) an instant ago,
            // and nothing of the merge ran on it since: the preparation takes that finding. A change
            // of the user's since then is no different from one made right after the preparation,
            // which the re-check right before the action's Git mutation reads afresh and refuses
            // before anything is run over it.
            const git::GitPreparedMerge prepared = QVT_TRY(git.prepare_merge_upstream_mode_checked(
                path,
                git::GitPrepareMergeInputs{row.target_branch, row.before_commit, row.source_commit, attribution,
                                           signed_at_ms, observed.ready_to_continue},
                no_ff));
            // Under NoFf a fast-forward is prepared as a real merge commit, so the pending action
            // must be a TrueMerge as well; otherwise reconciliation would look for the wrong
            // result. An up-to-date member stays up to date in every mode.
            const git::GitMergeClass kind = no_ff && analysis.merge_class == git::GitMergeClass::FastForward
                                                ? git::GitMergeClass::TrueMerge
                                                : analysis.merge_class;
            // The class and the prepared result are checked against each other here, before either
            // can be persisted as something to carry out.
            auto integration = integration::PreparedIntegration::from_merge(std::move(intent), kind, prepared);
            if (!integration) {
                return std::unexpected(forward_refusal(
                    ErrorCode::MergeRecoveryRequired,
                    "prepared merge result is inconsistent: " + std::string(integration.error()), member_id, row));
            }
            return integration->to_pending();
        }
        // States such as Merged or UpToDate have nothing left to prepare, and the dispatcher does
        // not ask for them; a request that still names one is an inconsistency and leads to
        // recovery.
        default:
            return std::unexpected(forward_refusal(
                ErrorCode::MergeRecoveryRequired,
                "participant state " + camel_name(row.state) + " has no forward action", member_id, row));
    }
}

// Sorts a failed preparation three ways. MergeDrift binds an ambiguity for any member;
// MergeValidationFailed on a Conflicted member goes back as a plain error; the same code on a
// Planned member becomes a fact that records it as Failed.
model::Result<BoundExactObservation> observe_preparation(const git::GitReader& git,
                                                         const filesystem::FileSystem& fs,
                                                         const std::optional<model::OperationAttribution>& attribution,
                                                         std::int64_t signed_at_ms,
                                                         const StoredV1Record& snapshot,
                                                         const BoundObservationRequest& request,
                                                         const std::string& member_id) {
    // A reference into the snapshot's record, which must outlive it; the same holds for every row
    // fetched through participant.
    const v1::MergeParticipantRecord& row = QVT_TRY(participant(snapshot.record, member_id)).get();
    auto action = prepare_next_action(git, fs, attribution, signed_at_ms, snapshot, member_id, row);
    if (!action) {
        ModelError error = std::move(action).error();
        if (is_ambiguity_code(error.code())) {
            // The recovery this enters is told with the refusal's way on.
            return bind_ambiguous(snapshot, request, error.message());
        }
        // A conflict must not become a Failed row: outcome_row would empty its conflict paths and
        // evidence, and the user could no longer continue from it.
        if (row.state == PS::Conflicted) {
            return std::unexpected(member_error(std::move(error), member_id, row.path));
        }
        ParticipantObservation failure =
            QVT_TRY(preparation_failure(snapshot, member_id, row, std::move(error)));
        return bind_completed(snapshot, request, std::move(failure));
    }
    // Only pending_action changes. State and error stay as they were, because nothing has been
    // done to the member yet and an interrupted run must still see where it started.
    v1::MergeParticipantRecord prepared_row = row;
    prepared_row.pending_action = std::move(*action);
    PreparedParticipantAction prepared = QVT_TRY(PreparedParticipantAction::issue(
        AuthorityIssuer(snapshot), member_id, "prepare_participant", "prepared",
        ParticipantActionPayload{member_id, std::move(prepared_row)}));
    return bind_completed(snapshot, request, ParticipantObservation{ParticipantObservation::Prepared{std::move(prepared)}});
}


model::Result<BoundExactObservation> observe_action(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                    const StoredV1Record& snapshot,
                                                    const BoundObservationRequest& request,
                                                    const std::string& member_id, bool keep_conflict_evidence,
                                                    const git::GitSettledRead* settled) {
    const v1::MergeParticipantRecord& row = QVT_TRY(participant(snapshot.record, member_id)).get();
    // Without a persisted action there is nothing to compare live state with, so the record itself
    // is reported as unreadable.
    if (!row.pending_action) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecordUnreadable,
                                               "participant action observation has no persisted action", member_id,
                                               row));
    }
    const v1::PendingMergeAction& action = *row.pending_action;
    // An already settled read may be passed in for this observation; verify_participant_action
    // does not pass one when it checks the same action.
    const Reconciled reconciled =
        QVT_TRY(pending::reconcile_pending_action(git, fs, snapshot.canonical_root, member_id, row, settled));
    const AuthorityIssuer issuer(snapshot);
    // One branch for each way the action can stand. The facts differ in who goes on: not started
    // hands the action to the executor, an outcome closes it, and an ambiguity opens a recovery.
    return std::visit(
        [&]<typename V>(const V& value) -> model::Result<BoundExactObservation> {
            const auto not_started = [&] {
                return bind_fact(snapshot, request,
                                 ExactObservationFact{NotStartedObservation{NotStartedObservation::Participant{
                                     member_id, action}}});
            };
            if constexpr (std::is_same_v<V, Reconciled::RetryPoint>) {
                // Verifying needs no Git change, so its retry point already is the result:
                // UpToDate at before_commit. Handing it to the executor would bring back the same
                // retry point each time.
                if (action.kind == v1::PendingMergeActionKind::VerifyUpToDate && !value.finish) {
                    ParticipantObservation outcome = QVT_TRY(participant_outcome(
                        issuer, member_id, outcome_row(row, PS::UpToDate, row.before_commit, {}, {})));
                    return bind_completed(snapshot, request, std::move(outcome));
                }
                return not_started();
            } else if constexpr (std::is_same_v<V, Reconciled::CompletedExactly>) {
                if (value.finish) {
                    // The result is decided but a half-step is left: the executor finishes it
                    // under the lease, and the next observation records the outcome.
                    return not_started();
                }
                // The commit comes from live state and the participant state from the action's
                // kind: a TrueMerge found complete gives Merged with that commit.
                ParticipantObservation outcome = QVT_TRY(participant_outcome(
                    issuer, member_id, outcome_row(row, state_reached_by(action.kind), value.commit, {}, {})));
                return bind_completed(snapshot, request, std::move(outcome));
            } else if constexpr (std::is_same_v<V, Reconciled::ExpectedConflict>) {
                // Only a true merge can leave a conflict behind, so conflict traces under another
                // kind do not come from this action.
                if (action.kind != v1::PendingMergeActionKind::TrueMerge) {
                    return bind_ambiguous(snapshot, request);
                }
                // The evidence was read along with the reconciliation and may itself have failed.
                // An ambiguity code then leads to recovery, and another error is returned with the
                // record untouched.
                auto evidence = conflict_evidence(value.snapshot);
                if (!evidence) {
                    ModelError error = std::move(evidence).error();
                    if (is_ambiguity_code(error.code())) {
                        return bind_ambiguous(snapshot, request);
                    }
                    return std::unexpected(member_error(std::move(error), member_id, row.path));
                }
                // The conflict is still recorded with its paths; only the per-file hashes are left
                // out.
                if (!keep_conflict_evidence) {
                    evidence->clear();
                }
                // A conflict has no resulting commit. outcome_row also stores the source commit as
                // the expected merge head, which the later resolution is checked against.
                ParticipantObservation outcome = QVT_TRY(participant_outcome(
                    issuer, member_id,
                    outcome_row(row, PS::Conflicted, std::nullopt, value.conflict_paths, std::move(*evidence))));
                return bind_completed(snapshot, request, std::move(outcome));
            } else {
                // The remaining case is an ambiguous result. Its detail is worded for the refused
                // command, since an abort needs a different way on than a continue.
                return bind_ambiguous(snapshot, request,
                                      pending::ambiguity_detail(value, refused_command(request.key().request)));
            }
        },
        reconciled.value);
}

// The first selected target whose row carries a pending action.
model::Result<std::optional<std::string>> pending_owner(const v1::MergeOperationRecordV1& record) {
    // Rows outside selected_targets are not looked at, and a selected target without a row is an
    // error here, whereas the dispatcher skips it.
    for (const std::string& target : record.selected_targets) {
        const v1::MergeParticipantRecord& row = QVT_TRY(participant(record, target)).get();
        if (row.pending_action) {
            return std::optional<std::string>(target);
        }
    }
    return std::optional<std::string>();
}

// This code is not an ambiguity code, so a failed verification is reported and does not ask for
// another recovery entry from a record that is already in one.
ModelError origin_mismatch(std::string message) {
    return ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(message));
}

// An abort (plain or preserving) resumes from a forward origin to take the merge back, and takes
// two live forms the forward lane cannot go on from: a member the merge never acted on with the
// user's commits on top, which it leaves alone, and a conflicted member the user put back with
// `git merge --abort`, which stands where the abort of its conflict puts it.
model::Result<bool> abort_takes(const git::GitReader& git, const filesystem::FileSystem& fs,
                                const StoredV1Record& snapshot, const std::string& target,
                                const v1::MergeParticipantRecord& row) {
    // The root is never taken this way, nor is a member the merge has already changed: those need
    // a rollback, not to be left alone.
    if (target == "@root" || (row.state != PS::Conflicted && !user_commits::never_acted_on(row))) {
        return false;
    }
    const std::filesystem::path path =
        QVT_TRY(observe::validated_participant_path_in(fs, snapshot.canonical_root, target, row));
    if (row.state == PS::Conflicted) {
        // Being back at before_commit is enough for a conflicted member, because that is where
        // undoing its conflict would put it.
        return user_commits::at_before_commit(git, path.string(), row);
    }
    // Whether such commits exist is the whole answer here; which ones they are does not matter.
    return QVT_TRY(user_commits::on_top_of_before(git, path.string(), row)).has_value();
}

// Cheap checks of the record come first, then the member with a pending action, then the live
// state of every other selected target. The first mismatch ends the check, and success means the
// merge may go back to its origin.
model::Result<void> verify_participant_origin(const git::GitReader& git, const filesystem::FileSystem& fs,
                                              const StoredV1Record& snapshot, Origin origin, way_back::Command refused) {
    const auto& record = snapshot.record;
    const std::optional<std::string> owner = QVT_TRY(pending_owner(record));
    // A pending action is settled before the merge waits for the user, so an owner together with
    // this origin means the record contradicts itself.
    if (origin == Origin::AwaitingResolution && owner) {
        return std::unexpected(origin_mismatch("durable participant owner does not match the recorded recovery origin"));
    }
    if (origin == Origin::Halted && !dispatcher::has_halt_cause(record)) {
        return std::unexpected(origin_mismatch("durable participant state does not match the recorded recovery origin"));
    }
    // The owner is judged by reconciling its action and not by comparing its row, because the
    // action may have run in part and live state then rightly differs from the row.
    if (owner) {
        const v1::MergeParticipantRecord& row = QVT_TRY(participant(record, *owner)).get();
        const Reconciled reconciled =
            QVT_TRY(pending::reconcile_pending_action(git, fs, snapshot.canonical_root, *owner, row));
        // Only ambiguity blocks the return. A retry point, an exact completion and an expected
        // conflict can each be carried on by the normal action observation afterwards.
        if (const auto* ambiguous = std::get_if<Reconciled::Ambiguous>(&reconciled.value)) {
            return std::unexpected(member_error(origin_mismatch(pending::ambiguity_detail(*ambiguous, refused)), *owner, row.path));
        }
        const auto* conflict = std::get_if<Reconciled::ExpectedConflict>(&reconciled.value);
        // A conflict whose evidence cannot be read would fail again as soon as it was to be
        // recorded, so it is refused while still in recovery.
        if (conflict != nullptr && !conflict->snapshot) {
            return std::unexpected(recovery_mismatch(conflict->snapshot.error(), *owner, row.path));
        }
    }
    // Waiting for a resolution needs at least one conflict the user can resolve: no pending action
    // and no error on its row. A conflict with an error belongs to a halt instead.
    if (origin == Origin::AwaitingResolution &&
        std::ranges::none_of(record.participants, [](const auto& entry) {
            return entry.second.state == PS::Conflicted && !entry.second.pending_action && !entry.second.error;
        })) {
        return std::unexpected(origin_mismatch("durable participant state does not match the recorded recovery origin"));
    }
    for (const std::string& target : record.selected_targets) {
        // Already judged above through its action; the row comparison would refuse a half-done
        // action as drift.
        if (owner && target == *owner) {
            continue;
        }
        const v1::MergeParticipantRecord& row = QVT_TRY(participant(record, target)).get();
        const observe::MergeParticipantObservation observed =
            QVT_TRY(observe::observe_participant(git, fs, snapshot.canonical_root, target, row));
        // Drift rules out a match for every state; the switch adds what a given state needs on
        // top.
        bool matches = observed.drift.empty();
        switch (row.state) {
            case PS::Planned:
            case PS::Failed:
            case PS::Unattempted: matches = matches && observed.ready_to_continue; break;
            // The conflict must still be the recorded one, but it need not be resolved: recovery
            // only returns to the origin, and readiness is tested when the resolution is prepared.
            case PS::Conflicted: matches = matches && observed.recorded_conflict_intact; break;
            // A member already taken back does not belong to a forward origin, however clean its
            // checkout is.
            case PS::Aborted:
            case PS::RolledBack: matches = false; break;
            // Finished members have no next action, so freedom from drift is enough for them.
            case PS::UpToDate:
            case PS::FastForwarded:
            case PS::Merged:
            case PS::Continued: break;
        }
        // Abort and preserve get a second chance. A conflicted member the user reset with `git
        // merge --abort` no longer matches its row, yet abort_takes accepts it at before_commit
        // and the check moves on to the next target.
        if (!matches && refused != way_back::Command::Continue) {
            matches = QVT_TRY(abort_takes(git, fs, snapshot, target, row));
        }
        if (!matches && refused == way_back::Command::Continue && row.state == PS::Conflicted) {
            // The conflict concluded by the user with `git commit` (the continue's way on names it to
            // keep the edits made on a staged resolution): the continue records that commit.
            const std::filesystem::path path =
                QVT_TRY(observe::validated_participant_path_in(fs, snapshot.canonical_root, target, row));
            matches = QVT_TRY(resolution_the_user_committed(git, path.string(), target, row)).has_value();
        }
        // Runs only after every accepted form has failed, so that a conflict blocked by such a
        // file gets the specific way back instead of the general mismatch below.
        if (!matches && row.state == PS::Conflicted) {
            QVT_TRY(refuse_unkept_file_kinds(git, fs, snapshot.canonical_root, target, row, refused));
        }
        // The message names what differs and the way on for the refused command, while the code
        // stays an evidence mismatch so that the record remains in recovery.
        if (!matches) {
            return std::unexpected(member_error(
                origin_mismatch(QVT_TRY(told_live(
                    git, fs, snapshot.canonical_root, target, row,
                    "live participant state does not exactly match the recorded recovery origin", refused))),
                target, row.path));
        }
    }
    return {};
}

model::Result<BoundExactObservation> observe_recovery(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                      const StoredV1Record& snapshot,
                                                      const BoundObservationRequest& request) {
    const auto& context = snapshot.record.recovery_context;
    // Without the saved context it is unknown which state to return to, and it is not guessed from
    // the rows.
    if (!context) {
        return std::unexpected(origin_mismatch("recovery-required record has no exact origin context"));
    }
    const Origin origin = context->origin_state;
    switch (origin) {
        case Origin::Preserving:
        case Origin::RollingBack:
            return model::fail(ErrorCode::MergePhaseUnsupported,
                               "reverse-lifecycle recovery verification is owned by the preservation/rollback phase");
        case Origin::Finalizing:
            // Both lanes send a finalizing origin to the observer of finalization, which builds the
            // accepted workspace it is checked against.
            return model::fail(ErrorCode::MergePhaseUnsupported,
                               "finalizing recovery verification is owned by the finalization observer");
        // These three origins differ in what the record must show, not in how the members are
        // read, so one function verifies them all.
        case Origin::Executing:
        case Origin::AwaitingResolution:
        case Origin::Halted: break;
    }
    QVT_TRY(verify_participant_origin(git, fs, snapshot, origin, refused_command(request.key().request)));
    // Issued under "@operation" and not under a member id, because the proof speaks for the whole
    // merge; it carries the origin, the state the merge resumes from.
    VerifiedRecoveryOrigin verified = QVT_TRY(
        VerifiedRecoveryOrigin::issue(AuthorityIssuer(snapshot), "@operation", "resume_recovery", "verified", origin));
    return bind_fact(snapshot, request, ExactObservationFact{CompletedObservation{std::move(verified)}});
}

}  // namespace

// The entry for the forward lane. Attribution and signing time reach only a preparation, where
// commits are built; keep_conflict_evidence and settled reach only the observation of an action.
model::Result<BoundExactObservation> observe_forward(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                     const std::optional<model::OperationAttribution>& attribution,
                                                     const StoredV1Record& snapshot,
                                                     const BoundObservationRequest& request,
                                                     bool keep_conflict_evidence,
                                                     std::int64_t signed_at_ms,
                                                     const git::GitSettledRead* settled) {
    const ObservationKind& kind = request.key().kind;
    switch (kind.kind) {
        case OK::ParticipantPreparation:
            return observe_preparation(git, fs, attribution, signed_at_ms, snapshot, request, kind.member_id);
        case OK::ParticipantAction:
            return observe_action(git, fs, snapshot, request, kind.member_id, keep_conflict_evidence, settled);
        case OK::Recovery:
            return observe_recovery(git, fs, snapshot, request);
        // Other kinds, such as acceptance, publication or the reverse cursors, are refused here,
        // so a routing mistake shows as an error and not as a wrong fact.
        default:
            return model::fail(ErrorCode::MergePhaseUnsupported, "v1 forward runtime received a non-forward observation");
    }
}

// Gives the same not-started fact as observe_action but reads no repository. The caller must
// already know that the action has not begun, since nothing here would notice a result that is
// already there.
model::Result<BoundExactObservation> prepared_action_not_started(const StoredV1Record& snapshot,
                                                                 const BoundObservationRequest& request,
                                                                 std::string_view member_id) {
    const v1::MergeParticipantRecord& row = QVT_TRY(participant(snapshot.record, member_id)).get();
    if (!row.pending_action) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecordUnreadable,
                                               "participant action observation has no persisted action", member_id,
                                               row));
    }
    return bind_fact(snapshot, request,
                     ExactObservationFact{NotStartedObservation{
                         NotStartedObservation::Participant{std::string(member_id), *row.pending_action}}});
}

// Judged from the row alone. An error beside a pending action marks an attempt that failed, so
// live state may have moved and the answer is no. VerifyUpToDate is excluded because its retry
// point is already an outcome, and ResolveConflict because it starts from a conflict and not from
// before_commit.
bool prepared_at_retry_point(const v1::MergeParticipantRecord& row) {
    if (!row.pending_action || row.error) {
        return false;
    }
    const bool from_before = row.state == PS::Planned || row.state == PS::Failed || row.state == PS::Unattempted;
    const v1::PendingMergeActionKind kind = row.pending_action->kind;
    // The action must start from the commit the row records: with row A and action A it qualifies,
    // with action B it does not.
    return from_before && row.pending_action->before_commit == row.before_commit &&
           (kind == v1::PendingMergeActionKind::FastForward || kind == v1::PendingMergeActionKind::TrueMerge);
}

// Tells the executor what is left to do: an empty result means the action runs from its start, a
// finish means only that remaining step. Every other finding is an error, so nothing is executed
// on it.
model::Result<std::optional<ParticipantActionFinish>> verify_participant_action(const git::GitReader& git,
                                                                               const filesystem::FileSystem& fs,
                                                                               const StoredV1Record& snapshot,
                                                                               std::string_view member_id,
                                                                               const v1::PendingMergeAction& action) {
    const v1::MergeParticipantRecord& row = QVT_TRY(participant(snapshot.record, member_id)).get();
    // The whole action is compared, not just its kind, so an executor holding an action from an
    // older snapshot is turned away before it touches the member.
    if (!row.pending_action || *row.pending_action != action) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired,
                                               "persisted participant action no longer matches its execution authority",
                                               member_id, row));
    }
    // No settled read is passed, as this check has to reflect the repository right before the
    // change.
    const Reconciled reconciled =
        QVT_TRY(pending::reconcile_pending_action(git, fs, snapshot.canonical_root, member_id, row));
    if (const auto* retry = std::get_if<Reconciled::RetryPoint>(&reconciled.value)) {
        return retry->finish;
    }
    // The result is already there and only a half-step remains; running the whole action again
    // would repeat finished work.
    if (const auto* completed = std::get_if<Reconciled::CompletedExactly>(&reconciled.value); completed && completed->finish) {
        return completed->finish;
    }
    if (const auto* ambiguous = std::get_if<Reconciled::Ambiguous>(&reconciled.value)) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired,
                                               "participant action is ambiguous: " + ambiguous->message, member_id,
                                               row));
    }
    // Reached when the action completed with nothing left over or ended in its expected conflict.
    // Both are for observe_action to record, and executing again would act on top of a result.
    return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired,
                                           "participant action already has an observable result and must be reconciled",
                                           member_id, row));
}

// Continuing one member commits its resolution, so every other selected target has to be ready
// first; a sibling found unready afterwards would leave the merge further along and blocked. The
// first unready one ends the check.
model::Result<void> preflight_continue_siblings(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                const StoredV1Record& snapshot, std::string_view member_id) {
    const auto& record = snapshot.record;
    for (const std::string& target : record.selected_targets) {
        // The continued member is left out because its own preparation observes it, with rules
        // that fit a conflict.
        if (target == member_id) {
            continue;
        }
        const v1::MergeParticipantRecord& row = QVT_TRY(participant(record, target)).get();
        const observe::MergeParticipantObservation observed =
            QVT_TRY(observe::observe_participant(git, fs, snapshot.canonical_root, target, row));
        if (!observed.ready_to_continue) {
            return std::unexpected(forward_refusal(
                ErrorCode::MergeDrift,
                QVT_TRY(told_live(git, fs, snapshot.canonical_root, target, row,
                                          "participant is not ready to continue; blockers: " +
                                              blocker_list(observed.continue_blockers))),
                target, row));
        }
    }
    return {};
}

// --- Values ------------------------------------------------------------------------------------

model::Result<std::reference_wrapper<const v1::MergeParticipantRecord>> participant(
    const v1::MergeOperationRecordV1& record, std::string_view member_id) {
    // The wrapper returned refers into the record passed in, so that record must not be a
    // temporary.
    const auto found = record.participants.find(std::string(member_id));
    if (found == record.participants.end()) {
        return model::fail(ErrorCode::MergeRecordUnreadable,
                           "merge record is missing participant '" + std::string(member_id) + "'");
    }
    return std::cref(found->second);
}

// Gives the success state of a finished action only; a conflict is set by observe_action itself.
PS state_reached_by(v1::PendingMergeActionKind kind) {
    switch (kind) {
        case v1::PendingMergeActionKind::VerifyUpToDate: return PS::UpToDate;
        case v1::PendingMergeActionKind::FastForward: return PS::FastForwarded;
        case v1::PendingMergeActionKind::TrueMerge: return PS::Merged;
        case v1::PendingMergeActionKind::ResolveConflict: return PS::Continued;
    }
    return PS::UpToDate;
}

model::Result<std::vector<v1::ConflictFileEvidence>> conflict_evidence(
    const model::Result<git::GitMergeConflictSnapshot>& taken) {
    // The error is handed on unchanged, because the caller still needs its code to choose between
    // recovery and a plain error.
    if (!taken) {
        return std::unexpected(taken.error());
    }
    std::vector<v1::ConflictFileEvidence> evidence;
    for (const git::GitConflictFileSnapshot& file : taken->files) {
        v1::ConflictFileEvidence entry;
        entry.path = file.path;
        entry.sha256 = file.sha256;
        evidence.push_back(std::move(entry));
    }
    return evidence;
}

// Takes the error by value and adds the member's id and path, so that a message about one of
// several repositories says which one it means.
ModelError member_error(ModelError error, std::string_view member_id, std::string_view member_path) {
    return std::move(error).with_member(std::string(member_id), std::string(member_path));
}

// The switch between recovery and plain failure. A preparation ending in DirtyMember enters
// recovery; one ending in MergeValidationFailed does not. Adding a code here changes what
// observe_preparation, observe_action and recovery_mismatch do with it.
bool is_ambiguity_code(ErrorCode code) {
    return code == ErrorCode::DirtyMember || code == ErrorCode::MergeDrift || code == ErrorCode::MergeRecoveryRequired ||
           code == ErrorCode::AcceptanceInputDrift;
}

// One pairing is refused: FfOnly with a TrueMerge. FfOnly with a fast-forward or an up-to-date
// member passes, and so does every class in the other modes.
model::Result<void> validate_mode(v1::MergeExecutionMode mode, git::GitMergeClass merge_class) {
    if (mode == v1::MergeExecutionMode::FfOnly && merge_class == git::GitMergeClass::TrueMerge) {
        return model::fail(ErrorCode::MergeValidationFailed, "ff_only cannot prepare a true merge");
    }
    return {};
}

// While a recovery is being verified the record is already in recovery, where ambiguity refuses a
// new entry, so an ambiguity code is rewritten as an evidence mismatch. Other codes keep their
// meaning.
ModelError recovery_mismatch(ModelError error, std::string_view member_id, std::string_view member_path) {
    if (is_ambiguity_code(error.code())) {
        return member_error(ModelError(ErrorCode::RecoveryEvidenceMismatch, error.message()), member_id, member_path);
    }
    return member_error(std::move(error), member_id, member_path);
}

// Builds the row that replaces the old one when an action or a preparation ends. Whatever belongs
// to the step just ended is overwritten or cleared, so no stale error or pending action can be
// taken up again by the dispatcher.
v1::MergeParticipantRecord outcome_row(const v1::MergeParticipantRecord& row, PS state,
                                       std::optional<std::string> resulting_commit,
                                       std::vector<std::string> conflict_paths,
                                       std::vector<v1::ConflictFileEvidence> conflict_snapshot) {
    v1::MergeParticipantRecord out = row;
    out.state = state;
    out.resulting_commit = std::move(resulting_commit);
    // Only a conflict still waits for a merge head. For source commit S, a Conflicted row expects
    // S, while a Merged or Failed row expects nothing.
    out.expected_merge_head = state == PS::Conflicted ? std::optional<std::string>(row.source_commit) : std::nullopt;
    out.conflict_paths = std::move(conflict_paths);
    out.conflict_snapshot = std::move(conflict_snapshot);
    out.error.reset();
    out.pending_action.reset();
    return out;
}

model::Result<ParticipantObservation> participant_outcome(const AuthorityIssuer& issuer, std::string member_id,
                                                          v1::MergeParticipantRecord row) {
    // A copy of its own, because member_id is moved into the payload within the same call and the
    // order in which arguments are evaluated is not fixed.
    std::string scope = member_id;
    VerifiedParticipantOutcome outcome = QVT_TRY(VerifiedParticipantOutcome::issue(
        issuer, std::move(scope), "participant_outcome", "completed",
        ParticipantActionPayload{std::move(member_id), std::move(row)}));
    return ParticipantObservation{ParticipantObservation::Outcome{EntryFact{}, std::move(outcome)}};
}

// Carries the failed row together with the targets behind it that are still untouched, so that one
// fact covers the failure and the halt.
model::Result<ParticipantObservation> preparation_failure(const StoredV1Record& snapshot, std::string member_id,
                                                          const v1::MergeParticipantRecord& row, ModelError error) {
    const ModelError named = member_error(std::move(error), member_id, row.path);
    // outcome_row clears the error, so the new one has to be set after this call.
    v1::MergeParticipantRecord failed = outcome_row(row, PS::Failed, std::nullopt, {}, {});
    failed.error = v1::MergeRecordError{named.code(), named.message(), std::nullopt};
    std::vector<std::string> later;
    const auto& selected = snapshot.record.selected_targets;
    const auto position = std::ranges::find(selected, member_id);
    // Only targets behind the failed one and still Planned are collected. With a, b, c and d,
    // where b fails, c is Planned and d is Failed, the list holds just c. An id that is not among
    // the targets leaves the list empty.
    if (position != selected.end()) {
        for (auto it = std::next(position); it != selected.end(); ++it) {
            const auto found = snapshot.record.participants.find(*it);
            if (found != snapshot.record.participants.end() && found->second.state == PS::Planned) {
                later.push_back(*it);
            }
        }
    }
    // Copied before the call for the same reason as in participant_outcome: the payload takes
    // member_id by move.
    std::string scope = member_id;
    PreparedFailureHaltBatch failure = QVT_TRY(PreparedFailureHaltBatch::issue(
        AuthorityIssuer(snapshot), std::move(scope), "preparation_failure", "verified",
        ParticipantFailurePayload{std::move(member_id), std::move(failed), std::move(later)}));
    return ParticipantObservation{ParticipantObservation::PreparationFailure{std::move(failure)}};
}

// The origin keeps the state the merge was in when the doubt arose, which observe_recovery later
// verifies and returns to.
model::Result<RecoveryEntryProof> ambiguity(const StoredV1Record& snapshot) {
    using OS = v1::OperationState;
    Origin origin = Origin::Executing;
    switch (snapshot.record.state) {
        case OS::Executing: origin = Origin::Executing; break;
        case OS::AwaitingResolution: origin = Origin::AwaitingResolution; break;
        case OS::Halted: origin = Origin::Halted; break;
        case OS::Finalizing: origin = Origin::Finalizing; break;
        case OS::Preserving: origin = Origin::Preserving; break;
        case OS::RollingBack: origin = Origin::RollingBack; break;
        // A finished merge has nothing to recover, and one already in recovery holds its origin in
        // recovery_context; a new entry would replace that origin with the recovery state itself.
        case OS::Completed:
        case OS::Aborted:
        case OS::RecoveryRequired:
            return std::unexpected(authority_error("terminal/recovery state has no new ambiguity origin"));
    }
    return RecoveryEntryProof::issue(AuthorityIssuer(snapshot), "@operation", "enter_recovery", "ambiguous", origin);
}

}  // namespace qvt::merge::authority::forward
