/*
 * Compares a recorded publication with the live workspace root and answers with a fact: a decision
 * or proof for the next transition, the physical action that is due, or an ambiguity. observe
 * picks the check by the recorded step; the checks confirm members and root first, then the
 * evidence commit where one is recorded, and then classify files and index through live::snapshot.
 * verify_action asks again for an action that was already authorized. observe_reverse_handoff and
 * recovery_origin_is_exact put the same questions for the reverse lane and for recovery, and
 * answer with a handoff or a plain yes or no. ExactMembers lets an earlier finding about the
 * members be used again.
 */
#include "merge/integration/publication_observer.hpp"

#include <algorithm>
#include <utility>

#include "merge/integration/acceptance.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "merge_record/v1/candidate_rules.hpp"
#include "records/exclude_block.hpp"

namespace qvt::merge::integration {

// Whether the stored finding may stand in for a new look at the members. A finding for the same
// record needs equal rows; one for another version of it needs MemberReuse::SameRows and the same
// identity as well.
bool ExactMembers::cover(const authority::StoredV1Record& snapshot, MemberReuse reuse) const {
    if (!found_ || !found_->version.same_record(snapshot)) {
        // Here the finding is either absent or belongs to another version of the record. Absence
        // ends in false whatever the reuse mode.
        if (!found_ || reuse != MemberReuse::SameRows) {
            return false;
        }
        const authority::ProofBinding now = authority::ProofBinding::of(snapshot);
        const authority::ProofBinding& then = found_->version;
        // Equal rows are not enough across versions: root, open path, workspace, merge and
        // operation must all agree, or a finding from another merge with the same participants
        // would be accepted.
        if (!authority::same_path(now.canonical_root, then.canonical_root) ||
            !authority::same_path(now.open_path, then.open_path) || now.workspace_id != then.workspace_id ||
            now.merge_id != then.merge_id || now.operation_id != then.operation_id) {
            return false;
        }
    }
    // Compared on both routes. A record that just moved to its next publication step keeps its
    // finding under SameRows, while one whose participant row changed loses it.
    return found_->selected_targets == snapshot.record.selected_targets &&
           found_->participants == snapshot.record.participants;
}

// Makes no check of its own: the caller vouches that the members of `snapshot` were found exact. A
// new finding replaces the earlier one.
void ExactMembers::found_in(const authority::StoredV1Record& snapshot) {
    found_ = Found{authority::ProofBinding::of(snapshot), snapshot.record.selected_targets,
                   snapshot.record.participants};
}

}  // namespace qvt::merge::integration

namespace qvt::merge::integration::publication {

namespace v1 = merge_record::v1;
namespace pub = authority::publication;
using authority::AuthorityIssuer;
using authority::ExactObservationFact;
using authority::PublicationPhysicalAction;
using authority::StoredV1Record;
using model::ErrorCode;
using model::ModelError;
using Step = v1::PublicationStep;
using Prefix = v1::PublicationPrefixV1;

namespace {

// The scope of the proofs issued here, except the completion of the whole operation, which is
// issued under "@operation".
constexpr std::string_view publication_scope_label = "@publication";

model::Result<ExactObservationFact> publication_ambiguity(const StoredV1Record& snapshot) {
    return finalization::ambiguity(snapshot);
}

ExactObservationFact completed_fact(authority::CompletedObservation observation) {
    return ExactObservationFact{std::move(observation)};
}

// Issues a proof bound to `snapshot` and wraps it as a completed observation. The payload
// parameter has the type that Proof::payload() returns, from which Proof cannot be deduced, so
// callers name it explicitly; a proof with nothing to carry takes authority::Unit.
template <typename Proof>
model::Result<ExactObservationFact> publication_proof(const StoredV1Record& snapshot, std::string scope,
                                                      std::string action, std::string phase,
                                                      typename std::decay_t<decltype(std::declval<Proof>().payload())>
                                                          payload) {
    Proof proof = QVT_TRY(Proof::issue(AuthorityIssuer(snapshot), std::move(scope), std::move(action),
                                       std::move(phase), std::move(payload)));
    return completed_fact(authority::CompletedObservation{authority::PublicationObservation{std::move(proof)}});
}

// An error, where the observing functions answer with an ambiguity: by now an action has been
// authorized, and it must not run on a root that no longer fits it.
std::unexpected<ModelError> action_drift() {
    return std::unexpected(
        ModelError(ErrorCode::MergeDrift, "workspace root changed after publication action authorization")
            .with_member("@root", "."));
}

// Git's status puts a space in the worktree column when the file equals its index entry, so a
// change that is fully staged does not count.
bool worktree_changed(const git::GitFileStatus& entry) { return entry.worktree_status != " "; }

// No status entry of a candidate path (nor a rename away from one) shows a worktree change.
model::Result<bool> candidate_worktree_clean(const PublicationContext& context, const std::filesystem::path& root,
                                             const std::vector<git::GitCandidateFile>& files) {
    // The status covers the whole root, but entries outside `files` are passed over, so edits to
    // other paths leave the answer true.
    const git::GitStatus status = QVT_TRY(context.git.status(root.string()));
    const auto is_candidate = [&](const std::string& path) {
        return std::ranges::any_of(files, [&](const git::GitCandidateFile& file) { return file.path == path; });
    };
    for (const git::GitFileStatus& entry : status.entries) {
        const bool touches = is_candidate(entry.path) || (entry.old_path && is_candidate(*entry.old_path));
        if (touches && worktree_changed(entry)) {
            return false;
        }
    }
    return true;
}

// True while no candidate file is written and the index is still in its starting form. An unknown
// prefix is an empty optional, which compares unequal to Baseline, so an unclassified root gives
// false.
bool at_baseline_pre(const live::Snapshot& live) {
    return live.prefix == Prefix::Baseline && live.index == IndexForm::Pre;
}

// A changed member makes these two inexact, and the step that asks them then goes to recovery, as
// the re-check before the next publication write would: they take a finding of the same rows.
model::Result<bool> pre_inputs_exact(const PublicationContext& context, const StoredV1Record& snapshot,
                                     MemberWork work = MemberWork::Drift) {
    // Turns the verification into a yes or no, which lets callers answer with an ambiguity. Where
    // observe calls verify_pre_evidence_inputs directly, a mismatch leaves as an error instead.
    return pub::verification_is_exact(verify_pre_evidence_inputs(context, snapshot, work, MemberReuse::SameRows));
}

model::Result<bool> post_inputs_exact(const PublicationContext& context, const StoredV1Record& snapshot,
                                      MemberWork work = MemberWork::Drift) {
    return pub::verification_is_exact(verify_post_evidence_inputs(context, snapshot, work, MemberReuse::SameRows));
}

// Post-evidence inputs exact and the recorded evidence still the root's HEAD.
model::Result<bool> post_evidence_live(const PublicationContext& context, const StoredV1Record& snapshot,
                                       MemberWork work = MemberWork::Drift) {
    // The inputs come first; if they are not exact, HEAD is not examined for the evidence commit.
    if (!QVT_TRY(post_inputs_exact(context, snapshot, work))) {
        return false;
    }
    return recorded_evidence_is_live(context, snapshot);
}

// Reads the root anew at each call, so the answer reflects the files and index of that moment and
// not an earlier snapshot.
model::Result<PublicationResolution> live_resolution(const PublicationContext& context,
                                                     const StoredV1Record& snapshot) {
    const live::Snapshot now = QVT_TRY(live::snapshot(context, snapshot));
    return pub::live::publication_resolution(snapshot.record, now.prefix, now.index);
}

// Both final steps come through here; `complete` affects nothing but which proof is issued at the
// end.
model::Result<ExactObservationFact> verify_publication(const PublicationContext& context,
                                                       const StoredV1Record& snapshot, bool complete) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.publication) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "publication verification requires publication progress");
    }
    // Stays false unless one of the two routes proves otherwise. Without a candidate there are no
    // published files to compare, so the pre-evidence inputs decide alone. With one, the evidence
    // commit must be live and the resolution must be Complete; an action still due counts as
    // inexact.
    bool exact = false;
    if (!record.publication->candidate) {
        exact = QVT_TRY(pre_inputs_exact(context, snapshot));
    } else if (QVT_TRY(post_evidence_live(context, snapshot))) {
        exact = QVT_TRY(live_resolution(context, snapshot)).kind == PublicationResolution::Kind::Complete;
    }
    if (!exact) {
        return publication_ambiguity(snapshot);
    }
    if (complete) {
        return publication_proof<authority::OperationCompletionProof>(snapshot, "@operation", "publication_complete",
                                                                      "verified", authority::Unit{});
    }
    return publication_proof<authority::VerifiedPublicationCompletion>(
        snapshot, std::string(publication_scope_label), "publication", "verified", authority::Unit{});
}

model::Result<ExactObservationFact> prepare_candidate(const PublicationContext& context,
                                                      const std::optional<model::OperationAttribution>& attribution,
                                                      const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const std::filesystem::path& root = snapshot.canonical_root;
    // The parents of the publication paths and the inputs are confirmed before anything is read
    // into the candidate, so it is not built from a root that has drifted.
    QVT_TRY(finalization::verify_publication_path_parents(context.fs, root));
    if (!QVT_TRY(pre_inputs_exact(context, snapshot))) {
        return publication_ambiguity(snapshot);
    }
    const auto [manifest, lock] = QVT_TRY(candidate_artifacts(record));
    const records::ExcludeCandidate exclude =
        QVT_TRY(records::workspace_exclude_candidate_in(context.fs, context.git, root, manifest, lock));
    CandidateInputs inputs;
    // The same HEAD goes into the candidate and into the conf-integrity baseline below, which ties
    // both to one commit.
    inputs.root_head = QVT_TRY(context.git.head(root.string()));
    // The identifier source may be unset in the context, since this is the one place that uses it.
    // Its absence here is an internal error and says nothing about the root.
    if (!context.marker_ids) {
        return model::fail(ErrorCode::InternalError, "publication candidate needs a marker identifier source");
    }
    inputs.marker_id = QVT_TRY(context.marker_ids());
    // Falls back to "unknown" both when there is no attribution and when the attribution names no
    // actor.
    inputs.actor_id = attribution && attribution->actor ? attribution->actor->actor_id : std::string("unknown");
    inputs.baseline_conf_integrity =
        QVT_TRY(integrity::capture_baseline(context.fs, root, context.git, inputs.root_head.commit));
    // The text before and after the change are both kept; live::snapshot later compares them to
    // tell whether the boundary changes at all.
    inputs.baseline_boundary_text = exclude.old_text;
    inputs.boundary_text = exclude.new_text;
    // The candidate leaves as the payload of a proof. Once the record holds it, observe takes the
    // other branch of PreparingCandidate.
    CandidatePayload built = QVT_TRY(build_v1_candidate(record, inputs));
    authority::CandidatePayload payload{std::move(built.candidate), std::move(built.marker_path),
                                        std::move(built.lock_sha256)};
    return publication_proof<authority::PreparedCandidate>(snapshot, std::string(publication_scope_label),
                                                           "prepare_candidate", "prepared", std::move(payload));
}

// Expects publication progress to be present, which observe has established. With no commit
// recorded there are three answers: the commit is still to be made, it was made but not recorded,
// or the root fits neither.
model::Result<ExactObservationFact> committing_evidence(const PublicationContext& context,
                                                        const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.publication->composition_commit) {
        // The untouched starting point is asked for first. If it holds, the commit has not been
        // made and is the action due.
        if (QVT_TRY(evidence_base_is_live(context, snapshot))) {
            return ExactObservationFact{QVT_TRY(pub::publication_action(snapshot, PublicationPhysicalAction::EvidenceCommit))};
        }
        // The root is no longer at its starting point, which fits a finished commit as well as
        // drift. The post-evidence inputs and the search for the commit tell the two apart.
        if (!QVT_TRY(post_inputs_exact(context, snapshot))) {
            return publication_ambiguity(snapshot);
        }
        // Finds a commit that exists without being recorded, as when the process ended between the
        // two. It is then proved and recorded instead of being made a second time.
        std::optional<git::GitScopedCommitResult> found = QVT_TRY(observed_evidence(context, snapshot));
        if (!found) {
            return publication_ambiguity(snapshot);
        }
        return publication_proof<authority::VerifiedEvidenceResult>(snapshot, std::string(publication_scope_label),
                                                                    "record_evidence", "completed",
                                                                    pub::evidence_payload(record, std::move(*found)));
    }
    // With the commit recorded, the candidate files must still be unwritten and the index
    // unchanged, because publication starts from there. The files are not read unless the evidence
    // holds.
    if (!QVT_TRY(post_evidence_live(context, snapshot)) || !at_baseline_pre(QVT_TRY(live::snapshot(context, snapshot)))) {
        return publication_ambiguity(snapshot);
    }
    return publication_proof<authority::PreparedPublicationIntent>(
        snapshot, std::string(publication_scope_label), "begin_candidate_publication", "preflight", authority::Unit{});
}

// The directories of the candidate files the live root shows written, flushed. A write whose own
// flush failed (or never ran: the process ended between the rename and the flush) left its file
// in place; accepting the file as published before its directory is durable would let a power
// loss take back a file the record counts on. A flush with nothing pending costs next to nothing.
model::Result<void> flush_published(const PublicationContext& context, const StoredV1Record& snapshot,
                                    const live::Snapshot& now) {
    // Nothing is written at Baseline, so there is nothing to flush.
    if (!now.prefix || *now.prefix == Prefix::Baseline) {
        return {};
    }
    const std::filesystem::path& root = snapshot.canonical_root;
    // The commit marker and the conf-integrity marker share their directory.
    std::vector<std::filesystem::path> directories{(root / *snapshot.record.publication->candidate_marker_path).parent_path()};
    // The comparisons rely on the order of the enum: Marker before Lock before Boundary. At prefix
    // Lock the marker's and the lock's directories are flushed and the exclude file's is left out;
    // a stage added to the enum has to keep this order.
    if (*now.prefix >= Prefix::Lock) {
        directories.push_back((root / lock_file_path).parent_path());
    }
    if (*now.prefix >= Prefix::Boundary) {
        directories.push_back(records::workspace_exclude_path(root).parent_path());
    }
    for (const std::filesystem::path& directory : directories) {
        // The first failed flush ends the loop and the observation, so the caller gets an error in
        // place of an action or a completion. The message shows the directory relative to the
        // root.
        if (auto synced = context.fs.sync_directory(directory); !synced) {
            const std::string shown = directory.lexically_relative(root).generic_string();
            return model::fail(ErrorCode::IoError,
                               "could not flush the directory '" + shown + "' of a published file: " + synced.error().text());
        }
    }
    return {};
}

model::Result<ExactObservationFact> publishing_candidate(const PublicationContext& context,
                                                         const StoredV1Record& snapshot) {
    if (!QVT_TRY(post_evidence_live(context, snapshot))) {
        return publication_ambiguity(snapshot);
    }
    // One snapshot serves both the resolution and the flush, so the directories flushed belong to
    // the state that was judged.
    const live::Snapshot now = QVT_TRY(live::snapshot(context, snapshot));
    const PublicationResolution next = QVT_TRY(pub::live::publication_resolution(snapshot.record, now.prefix, now.index));
    // Both Action and Complete count the files written so far as published, so the flush has to
    // come before either answer. An ambiguous root goes to recovery without it.
    if (next.kind != PublicationResolution::Kind::Ambiguous) {
        QVT_TRY(flush_published(context, snapshot, now));
    }
    // An observation yields at most one action. After it has run, the next observation sees the
    // new prefix or index and names what follows, until the resolution is Complete.
    switch (next.kind) {
        case PublicationResolution::Kind::Action:
            return ExactObservationFact{QVT_TRY(pub::publication_action(snapshot, next.action))};
        case PublicationResolution::Kind::Complete:
            return publication_proof<authority::VerifiedCandidatePublicationCompletion>(
                snapshot, std::string(publication_scope_label), "candidate_publication", "completed",
                authority::Unit{});
        case PublicationResolution::Kind::Ambiguous:
            break;
    }
    return publication_ambiguity(snapshot);
}

// Post-evidence inputs exact and the recorded evidence live, or the handoff refusal.
model::Result<void> require_post_evidence_handoff(const PublicationContext& context, const StoredV1Record& snapshot) {
    // Differs from the forward checks in passing LeftToReverseLane where they take Drift, and in
    // turning a "no" into a refusal.
    const bool exact = QVT_TRY(post_evidence_live(context, snapshot, MemberWork::LeftToReverseLane));
    return pub::require_handoff_exact(exact);
}

// The candidate handoff of the live pair; refused when the index is ambiguous, when the prefix
// is unknown, or when `accept` does not take the pair.
template <typename Accept>
model::Result<ReverseHandoff> candidate_handoff(const PublicationContext& context, const StoredV1Record& snapshot,
                                                Accept accept) {
    const live::Snapshot now = QVT_TRY(live::snapshot(context, snapshot));
    // The tests run in this order, so `accept` is called just for a pair with a known prefix and
    // an unambiguous index.
    if (now.index == IndexForm::Ambiguous || !now.prefix || !QVT_TRY(accept(now))) {
        return std::unexpected(pub::reverse_handoff_error());
    }
    // Ambiguous was refused above, so whatever is not Pre is reported as Staged. A further index
    // form would need its own case here.
    const auto index = now.index == IndexForm::Pre ? v1::PublicationIndexFormV1::Pre : v1::PublicationIndexFormV1::Staged;
    return ReverseHandoff{authority::PublicationHandoffFact::candidate(*now.prefix, index)};
}

// With `complete`, just a finished publication passes. Without it, an action still due passes as
// well as Complete, which covers a root whose last write is done while the record still says
// PublishingCandidate.
model::Result<bool> resolution_is(const StoredV1Record& snapshot, const live::Snapshot& now, bool complete) {
    const PublicationResolution next = QVT_TRY(pub::live::publication_resolution(snapshot.record, now.prefix, now.index));
    if (complete) {
        return next.kind == PublicationResolution::Kind::Complete;
    }
    return next.kind != PublicationResolution::Kind::Ambiguous;
}

}  // namespace

// Participants first, then the accepted root, and the first failure is returned. The parents of
// the publication paths are not part of this check: prepare_candidate, evidence_base_is_live and
// observe's PreparingCandidate verify them separately.
model::Result<void> verify_pre_evidence_inputs(const PublicationContext& context, const StoredV1Record& snapshot,
                                               MemberWork work, MemberReuse reuse) {
    QVT_TRY(finalization::verify_participant_outcomes(context.git, context.fs, snapshot, true, work, context.members,
                                                      reuse));
    return finalization::verify_accepted_root(context.git, context.fs, snapshot);
}

// Once the evidence commit exists, HEAD has moved past the accepted root, so the frozen manifest
// is verified in its place. That HEAD is the right commit is a separate question, answered by
// recorded_evidence_is_live.
model::Result<void> verify_post_evidence_inputs(const PublicationContext& context, const StoredV1Record& snapshot,
                                                MemberWork work, MemberReuse reuse) {
    QVT_TRY(finalization::verify_publication_path_parents(context.fs, snapshot.canonical_root));
    QVT_TRY(finalization::verify_participant_outcomes(context.git, context.fs, snapshot, false, work, context.members,
                                                      reuse));
    return finalization::verify_frozen_manifest(context.git, context.fs, snapshot);
}

model::Result<std::optional<git::GitScopedCommitResult>> observed_evidence(const PublicationContext& context,
                                                                           const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const std::string root = snapshot.canonical_root.string();
    const PublicationBase base = QVT_TRY(publication_base(record));
    const git::GitHeadState head = QVT_TRY(context.git.head(root));
    const git::GitRepositoryState state = QVT_TRY(context.git.repository_state(root));
    // A commit is worth examining when no Git operation is in progress, HEAD is attached to the
    // expected branch and it stands somewhere other than the base. A HEAD still at the base gives
    // "none", not an error.
    const bool moved = state == git::GitRepositoryState::None && head.commit && !head.detached &&
                       head.branch == base.branch && head.commit != base.base_commit;
    if (!moved) {
        return std::optional<git::GitScopedCommitResult>();
    }
    const std::vector<git::GitCandidateFile> files = QVT_TRY(candidate_files(record));
    // Being on the branch is not proof: the commit at HEAD is verified against the base commit,
    // the candidate files and the composition message, so a user's own commit is not taken for the
    // evidence.
    auto verified = context.git.verify_qvt_paths_commit(root, git::GitScopedCommitInputs{base.base_commit, std::nullopt, std::nullopt},
                                                        *head.commit, files, composition_message(record));
    if (!verified) {
        const ErrorCode code = verified.error().code();
        // These two codes are read as "HEAD is not the evidence commit" and give an empty answer.
        // Other errors are passed on, so a repository that could not be read is not reported as
        // one without the commit.
        if (code == ErrorCode::MergeDrift || code == ErrorCode::AcceptanceInputDrift) {
            return std::optional<git::GitScopedCommitResult>();
        }
        return std::unexpected(std::move(verified).error());
    }
    return std::optional<git::GitScopedCommitResult>(std::move(*verified));
}

// Looks for the evidence commit afresh and compares it with what the record holds, so a matching
// commit id alone does not suffice.
model::Result<bool> recorded_evidence_is_live(const PublicationContext& context, const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.publication) {
        return model::fail(ErrorCode::MergeRecordUnreadable,
                           "recorded evidence verification requires publication progress");
    }
    const v1::PublicationProgress& progress = *record.publication;
    // No recorded commit is an ordinary "no"; the absence of publication progress above is an
    // error of the record.
    if (!progress.composition_commit) {
        return false;
    }
    const std::optional<git::GitScopedCommitResult> found = QVT_TRY(observed_evidence(context, snapshot));
    // Commit, tree and number of hashes have to agree, and a record without a tree gives false.
    if (!found || !progress.composition_tree || found->commit != *progress.composition_commit ||
        found->tree != *progress.composition_tree || found->hashes.size() != progress.candidate_hashes.size()) {
        return false;
    }
    // Hashes are compared position by position: the same paths and digests in another order count
    // as a difference.
    return std::ranges::equal(found->hashes, progress.candidate_hashes,
                              [](const git::GitCandidateHash& live, const v1::PublicationCandidateHash& recorded) {
                                  return live.path == recorded.path && live.sha256 == recorded.sha256;
                              });
}

// The precondition of the evidence commit: inputs exact, candidate files unwritten, index in its
// starting form. Bad path parents come out as an error, a mismatch in the rest as false.
model::Result<bool> evidence_base_is_live(const PublicationContext& context, const StoredV1Record& snapshot) {
    QVT_TRY(finalization::verify_publication_path_parents(context.fs, snapshot.canonical_root));
    if (!QVT_TRY(pre_inputs_exact(context, snapshot))) {
        return false;
    }
    return at_baseline_pre(QVT_TRY(live::snapshot(context, snapshot)));
}

namespace live {

// Classifies the root on two axes: how far the candidate files are written (prefix) and which form
// the index has. The prefix comes from three file digests; the index is compared with the baseline
// entries and the candidate entries, and a result that does not single out one of them is
// Ambiguous.
model::Result<Snapshot> snapshot(const PublicationContext& context, const StoredV1Record& record_snapshot) {
    const v1::MergeOperationRecordV1& record = record_snapshot.record;
    const std::filesystem::path& root = record_snapshot.canonical_root;
    const auto [progress, candidate] = QVT_TRY(pub::live::candidate_progress(record));
    if (!progress->candidate_marker_path) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires the recorded marker path");
    }
    const std::string& marker_path = *progress->candidate_marker_path;
    using Digest = pub::live::LiveFileDigest;
    const Digest lock = QVT_TRY(pub::live::regular_digest(context.fs, root / lock_file_path));
    const Digest marker = QVT_TRY(pub::live::regular_digest(context.fs, root / marker_path));
    const Digest boundary = QVT_TRY(pub::live::regular_digest(context.fs, records::workspace_exclude_path(root)));
    // The answer for files that cannot be classified; callers see it as a value, not as an error.
    const Snapshot ambiguous{};
    // Gives no digest for an absent file. Files that are not regular are turned away before this
    // is used, so an empty digest passed to the classification means absent.
    const auto digest_of = [](const Digest& file) -> std::optional<std::string> {
        if (const auto* digest = std::get_if<Digest::Digest>(&file.value)) {
            return digest->sha256;
        }
        return std::nullopt;
    };
    const auto absent_or_regular = [](const Digest& file) {
        return !std::holds_alternative<Digest::NotRegular>(file.value);
    };
    // The lock has to exist as a regular file at any stage, whereas the marker and the exclude
    // file may be absent.
    if (!std::holds_alternative<Digest::Digest>(lock.value) || !absent_or_regular(marker) ||
        !absent_or_regular(boundary)) {
        return ambiguous;
    }
    const std::optional<Prefix> prefix = QVT_TRY(v1::classify_candidate_publication_for_v1(
        record, v1::CandidatePublicationObservation{digest_of(lock), digest_of(marker), digest_of(boundary)}));
    if (!prefix) {
        return ambiguous;
    }

    // The starting index has the baseline lock, the baseline conf-integrity entries and no entry
    // for the merge marker. The marker's path is listed as absent, so an index that already holds
    // it does not match.
    std::vector<git::GitCandidateFile> pre_files{{std::string(lock_file_path), candidate->baseline_lock_yaml}};
    std::vector<std::string> pre_absent;
    integrity::append_baseline(*candidate, pre_files, pre_absent);
    pre_absent.push_back(marker_path);
    const bool index_pre = QVT_TRY(context.git.index_entries_match_candidate_files(root.string(), pre_files, pre_absent));

    // Both flags can be true when the candidate leaves the conf-integrity state as it was, which
    // is why the tests below look at the pair.
    const integrity::ConfIntegrityStates conf = QVT_TRY(integrity::states(context.fs, root, *candidate));
    // A conf-integrity state that is neither the old nor the new one spoils just the index form;
    // the prefix is still reported.
    if (!conf.matches_baseline && !conf.matches_candidate) {
        return Snapshot{prefix, IndexForm::Ambiguous};
    }
    if (conf.matches_candidate && !conf.matches_baseline) {
        // A conf-integrity state that is already the candidate's is accepted when the other files
        // are done: at Boundary, or at Marker if lock and boundary do not change. With a lock that
        // does change, prefix Marker and this state together are out of order and therefore
        // ambiguous.
        const bool nothing_else_to_write = candidate->lock_yaml == candidate->baseline_lock_yaml &&
                                           candidate->boundary_text == candidate->baseline_boundary_text;
        if (!(*prefix == Prefix::Boundary || (*prefix == Prefix::Marker && nothing_else_to_write))) {
            return Snapshot{prefix, IndexForm::Ambiguous};
        }
    }
    const std::vector<git::GitCandidateFile> files = candidate_files_of(*candidate, marker_path);
    bool index_candidate = false;
    // The index cannot count as Staged before the conf-integrity files have the candidate's form,
    // so it is not compared until then.
    if (conf.matches_candidate) {
        index_candidate = QVT_TRY(context.git.index_entries_match_candidate_files(root.string(), files, {}));
    }
    const bool clean = QVT_TRY(candidate_worktree_clean(context, root, files));
    // The worktree is not consulted here: files written but not yet staged differ from the index,
    // which is the expected picture in the middle of a publication.
    if (index_pre && !index_candidate) {
        return Snapshot{prefix, IndexForm::Pre};
    }
    // Staged also asks for a clean worktree, since a candidate file edited after staging no longer
    // has the content the index shows. If both index comparisons hold, or neither does, the result
    // below is Ambiguous.
    if (!index_pre && index_candidate && clean) {
        return Snapshot{prefix, IndexForm::Staged};
    }
    return Snapshot{prefix, IndexForm::Ambiguous};
}

}  // namespace live

// The entry point for a forward step. A recorded step leads to one check, and its fact allows a
// transition, names an action or reports ambiguity; for steps that verify the inputs directly,
// drift comes out as an error.
model::Result<ExactObservationFact> observe(const PublicationContext& context,
                                            const std::optional<model::OperationAttribution>& attribution,
                                            const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // No progress recorded yet: whether a publication is needed at all is decided from the frozen
    // record, after the inputs have been verified.
    if (!record.publication) {
        QVT_TRY(verify_pre_evidence_inputs(context, snapshot));
        const bool required = QVT_TRY(classify_frozen_v1_publication(record));
        return completed_fact(QVT_TRY(pub::decision(snapshot, required)));
    }
    const v1::PublicationProgress& progress = *record.publication;
    switch (progress.step) {
        case Step::NotStarted:
            QVT_TRY(verify_pre_evidence_inputs(context, snapshot));
            return completed_fact(
                authority::CompletedObservation{authority::PublicationObservation{authority::PublicationObservation::RootVerified{}}});
        case Step::ValidatingResults: {
            QVT_TRY(verify_pre_evidence_inputs(context, snapshot));
            const bool required = QVT_TRY(classify_frozen_v1_publication(record));
            return completed_fact(QVT_TRY(pub::migrated_decision(snapshot, required)));
        }
        case Step::PreparingCandidate:
            // This step is observed twice: first to build the candidate, then, once the record
            // carries it, to confirm that the root is still untouched and issue the intent for the
            // evidence commit.
            if (!progress.candidate) {
                return prepare_candidate(context, attribution, snapshot);
            }
            QVT_TRY(finalization::verify_publication_path_parents(context.fs, snapshot.canonical_root));
            QVT_TRY(verify_pre_evidence_inputs(context, snapshot));
            if (!at_baseline_pre(QVT_TRY(live::snapshot(context, snapshot)))) {
                return publication_ambiguity(snapshot);
            }
            return publication_proof<authority::PreparedEvidenceIntent>(
                snapshot, std::string(publication_scope_label), "begin_evidence", "preflight", authority::Unit{});
        case Step::CommittingEvidence:
            return committing_evidence(context, snapshot);
        case Step::PublishingCandidate:
            return publishing_candidate(context, snapshot);
        case Step::VerifyingPublication:
            return verify_publication(context, snapshot, false);
        case Step::Complete:
            return verify_publication(context, snapshot, true);
    }
    // Every case above returns, so this is reached just for a step value outside the enum's named
    // ones.
    return publication_ambiguity(snapshot);
}

// Repeats the checks for an authorized action, because the root may have changed since it was
// observed. It succeeds just when the action is still the one due.
model::Result<void> verify_action(const PublicationContext& context, const StoredV1Record& snapshot,
                                  PublicationPhysicalAction action) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.publication) {
        return model::fail(ErrorCode::MergeRecordUnreadable, std::string(v1::publication_progress_missing));
    }
    const v1::PublicationProgress& progress = *record.publication;
    // The evidence commit belongs to CommittingEvidence without a recorded commit, the other
    // actions to PublishingCandidate. Any other pairing of step and action falls through to the
    // drift error.
    if (progress.step == Step::CommittingEvidence && !progress.composition_commit &&
        action == PublicationPhysicalAction::EvidenceCommit) {
        if (QVT_TRY(evidence_base_is_live(context, snapshot))) {
            return {};
        }
        return action_drift();
    }
    if (progress.step == Step::PublishingCandidate && action != PublicationPhysicalAction::EvidenceCommit) {
        // A failure of the inputs leaves with its own error; evidence that is no longer live, or a
        // different resolution, ends in the general drift error below.
        QVT_TRY(verify_post_evidence_inputs(context, snapshot));
        if (QVT_TRY(recorded_evidence_is_live(context, snapshot))) {
            const PublicationResolution next = QVT_TRY(live_resolution(context, snapshot));
            // Being in an Action state is not enough. If the authorized write is already in place,
            // the resolution names a later action and this one is refused instead of being
            // repeated.
            if (next.kind == PublicationResolution::Kind::Action && next.action == action) {
                return {};
            }
        }
    }
    return action_drift();
}

// Establishes where the publication stands when the merge turns to its reverse lane. The result is
// either a handoff fact or, for an evidence commit that was made but not recorded, the proof that
// records it; a root that fits no known point is refused.
model::Result<ReverseHandoff> observe_reverse_handoff(const PublicationContext& context,
                                                      const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const auto no_candidate = [] { return ReverseHandoff{authority::PublicationHandoffFact{}}; };
    const v1::PublicationProgress* progress = record.publication ? &*record.publication : nullptr;
    const bool has_candidate = progress != nullptr && progress->candidate.has_value();
    // The last three steps count as "before" just when no candidate was recorded.
    // CommittingEvidence and PublishingCandidate are left out, so without a candidate they still
    // go through the switch.
    const bool before_candidate = progress == nullptr || progress->step == Step::NotStarted ||
                                  progress->step == Step::ValidatingResults ||
                                  (!has_candidate && (progress->step == Step::PreparingCandidate ||
                                                      progress->step == Step::VerifyingPublication ||
                                                      progress->step == Step::Complete));
    if (before_candidate) {
        // With neither progress nor an accepted workspace, the participants are verified on their
        // own; the full pre-evidence check would also ask for the accepted root.
        if (progress == nullptr && !record.accepted_workspace) {
            const bool exact = QVT_TRY(pub::verification_is_exact(finalization::verify_participant_outcomes(
                context.git, context.fs, snapshot, true, MemberWork::LeftToReverseLane)));
            QVT_TRY(pub::require_handoff_exact(exact));
        } else {
            const bool exact = QVT_TRY(pre_inputs_exact(context, snapshot, MemberWork::LeftToReverseLane));
            QVT_TRY(pub::require_handoff_exact(exact));
        }
        return no_candidate();
    }
    // Gives at_baseline_pre the Result<bool> form that candidate_handoff expects of its `accept`.
    const auto at_baseline = [](const live::Snapshot& now) -> model::Result<bool> { return at_baseline_pre(now); };
    switch (progress->step) {
        case Step::PreparingCandidate: {
            const bool exact = QVT_TRY(pre_inputs_exact(context, snapshot, MemberWork::LeftToReverseLane));
            QVT_TRY(pub::require_handoff_exact(exact));
            return candidate_handoff(context, snapshot, at_baseline);
        }
        case Step::CommittingEvidence: {
            if (progress->composition_commit) {
                QVT_TRY(require_post_evidence_handoff(context, snapshot));
                return candidate_handoff(context, snapshot, at_baseline);
            }
            // The commit has not been made and the root is unchanged, so the handoff says the
            // evidence is pending and carries no prefix or index form.
            if (QVT_TRY(evidence_base_is_live(context, snapshot))) {
                return ReverseHandoff{authority::PublicationHandoffFact{authority::PublicationHandoffFact::Kind::EvidencePending}};
            }
            const bool exact = QVT_TRY(post_inputs_exact(context, snapshot, MemberWork::LeftToReverseLane));
            QVT_TRY(pub::require_handoff_exact(exact));
            // The base has moved and no commit is recorded. Either HEAD is verifiably the evidence
            // commit or the handoff is refused.
            std::optional<git::GitScopedCommitResult> found = QVT_TRY(observed_evidence(context, snapshot));
            if (!found) {
                return std::unexpected(pub::reverse_handoff_error());
            }
            authority::VerifiedEvidenceResult proof = QVT_TRY(authority::VerifiedEvidenceResult::issue(
                AuthorityIssuer(snapshot), std::string(publication_scope_label), "record_evidence", "completed",
                pub::evidence_payload(record, std::move(*found))));
            return ReverseHandoff{std::move(proof)};
        }
        case Step::PublishingCandidate:
        case Step::VerifyingPublication:
        case Step::Complete: {
            QVT_TRY(require_post_evidence_handoff(context, snapshot));
            // VerifyingPublication and Complete claim a finished publication and are held to it;
            // PublishingCandidate may stand at any stage that can be resolved.
            const bool complete = progress->step != Step::PublishingCandidate;
            return candidate_handoff(context, snapshot, [&](const live::Snapshot& now) {
                return resolution_is(snapshot, now, complete);
            });
        }
        case Step::NotStarted:
        case Step::ValidatingResults:
            break;
    }
    // The two early steps already returned through before_candidate and are listed to keep the
    // switch exhaustive.
    return std::unexpected(pub::reverse_handoff_error());
}

model::Result<HandoffInspection> PublicationHandoffVisitor::inspect(
    const StoredV1Record& predecessor, const v1::MergeOperationRecordV1& presented,
    authority::V1LifecycleRequest request, authority::ReverseEntryKind kind,
    const base::Sha256Digest& anticipated_model_sha256) const {
    // Without publication progress and outside Finalizing, an empty handoff fact is issued without
    // looking at the root.
    if (!presented.publication && presented.state != v1::OperationState::Finalizing) {
        return HandoffInspection{QVT_TRY(pub::issue_handoff(predecessor, request, kind, anticipated_model_sha256,
                                                            authority::PublicationHandoffFact{}))};
    }
    // Every field, the unknown keys included, is the predecessor's: a publication-bearing entry
    // carries no participant step with it.
    if (!(presented == predecessor.record)) {
        return model::fail(ErrorCode::MergeRecoveryRequired,
                           "publication-bearing reverse entry must use an action-free predecessor");
    }
    ReverseHandoff handoff = QVT_TRY(observe_reverse_handoff(context_, predecessor));
    // An unrecorded evidence commit takes precedence: its proof is returned as it is and no
    // handoff is issued on this pass.
    if (auto* evidence = std::get_if<authority::VerifiedEvidenceResult>(&handoff.value)) {
        return HandoffInspection{std::move(*evidence)};
    }
    return HandoffInspection{QVT_TRY(pub::issue_handoff(predecessor, request, kind, anticipated_model_sha256,
                                                        std::get<authority::PublicationHandoffFact>(handoff.value)))};
}

// Answers for recovery whether the root still stands at a point the recorded step allows. A
// mismatch is false, where observe_reverse_handoff would refuse.
model::Result<bool> recovery_origin_is_exact(const PublicationContext& context, const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const v1::PublicationProgress* progress = record.publication ? &*record.publication : nullptr;
    // Any step without a candidate is judged by the pre-evidence inputs alone, CommittingEvidence
    // and PublishingCandidate included.
    if (progress == nullptr || progress->step == Step::NotStarted || progress->step == Step::ValidatingResults ||
        !progress->candidate) {
        return pre_inputs_exact(context, snapshot);
    }
    switch (progress->step) {
        case Step::PreparingCandidate:
            if (!QVT_TRY(pre_inputs_exact(context, snapshot))) {
                return false;
            }
            return at_baseline_pre(QVT_TRY(live::snapshot(context, snapshot)));
        case Step::CommittingEvidence:
            // The recorded commit divides this step: before it the root must be at the starting
            // point, after it the evidence must be live. The candidate files are unwritten in both
            // cases.
            if (!progress->composition_commit) {
                return evidence_base_is_live(context, snapshot);
            }
            if (!QVT_TRY(post_evidence_live(context, snapshot))) {
                return false;
            }
            return at_baseline_pre(QVT_TRY(live::snapshot(context, snapshot)));
        case Step::PublishingCandidate:
        case Step::VerifyingPublication:
        case Step::Complete: {
            if (!QVT_TRY(post_evidence_live(context, snapshot))) {
                return false;
            }
            const live::Snapshot now = QVT_TRY(live::snapshot(context, snapshot));
            // The two later steps require a finished publication, while PublishingCandidate also
            // accepts one with an action still due.
            return resolution_is(snapshot, now, progress->step != Step::PublishingCandidate);
        }
        case Step::NotStarted:
        case Step::ValidatingResults:
            break;
    }
    return false;
}

}  // namespace qvt::merge::integration::publication
