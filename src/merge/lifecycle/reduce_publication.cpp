/*
 * Computes the next publication progress of a merge record that is being finalized. The reducer
 * reads the stored snapshot, checks it against the transition it was given, and writes only to the
 * caller's clone. The two classify transitions create the progress, and the later ones need it to
 * exist in both records. Progress is told by the step together with which fields are filled,
 * because two of the transitions add data without moving the step. Within each arm the checks come
 * before the write, so a refused transition leaves the clone's publication as it was.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

namespace qvt::merge::lifecycle::detail {

// The publication progress advances one step per transition, each on its exact predecessor and
// under a token bound to "@publication"; one fixed refusal covers every mismatch.
namespace publication {
namespace {

model::ModelError mismatch_error() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 publication transition predecessor or authority mismatch");
}

// Turns a failed condition into the shared refusal, so that QVT_TRY leaves the calling function
// there and the lines after it may rely on what was checked.
model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(mismatch_error());
    }
    return {};
}

// The pointer refers into the record itself, so it is valid only while that record lives and its
// publication stays engaged.
model::Result<const v1::PublicationProgress*> progress(const v1::MergeOperationRecordV1& record) {
    QVT_TRY(require(record.publication.has_value()));
    return &*record.publication;
}

// Checks the clone separately from the snapshot, so a clone without publication is refused instead
// of an empty optional being dereferenced.
model::Result<v1::PublicationProgress*> progress_mut(v1::MergeOperationRecordV1& clone) {
    QVT_TRY(require(clone.publication.has_value()));
    return &*clone.publication;
}

template <typename Token>
model::Result<void> bound(const StoredV1Record& snapshot, const Token& token, std::string_view action,
                          std::string_view phase) {
    // The scope is fixed here, so an arm supplies only the action and phase names that set its
    // proof apart from another arm's.
    return require(token.matches(snapshot, "@publication", action, phase));
}

v1::PublicationProgress fresh(v1::PublicationStep step) {
    v1::PublicationProgress progress;
    progress.step = step;
    return progress;
}

}  // namespace

model::Result<void> reduce(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                           const authority::PublicationTransition& transition) {
    using PT = authority::PublicationTransition;
    using Step = v1::PublicationStep;
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    // This guard covers all the arms below: publication changes only while the stored record is
    // Finalizing and has an accepted workspace.
    QVT_TRY(require(pred.state == OS::Finalizing && pred.accepted_workspace.has_value()));
    return std::visit(
        [&](const auto& variant) -> model::Result<void> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, PT::ClassifyPublicationRequired>) {
                // Whether the payload tests true separates the two classify arms: it must here and
                // must not in ClassifyNoPublication, so a proof cannot serve the opposite outcome.
                // An existing progress is refused, so classification never overwrites one.
                QVT_TRY(require(!pred.publication && variant.proof.payload()));
                QVT_TRY(bound(snapshot, variant.proof, "classify_publication", "required"));
                clone.publication = fresh(Step::PreparingCandidate);
                return {};
            } else if constexpr (std::is_same_v<T, PT::ClassifyNoPublication>) {
                QVT_TRY(require(!pred.publication && !variant.proof.payload()));
                QVT_TRY(bound(snapshot, variant.proof, "classify_publication", "none"));
                // Goes to Complete at once. Every later arm expects some other step, so no
                // candidate or evidence can be recorded on this path.
                clone.publication = fresh(Step::Complete);
                return {};
            } else {
                // The checks below read `before`, which belongs to the snapshot; the writes go to
                // `after`, which belongs to the clone.
                const v1::PublicationProgress& before = *QVT_TRY(progress(pred));
                v1::PublicationProgress& after = *QVT_TRY(progress_mut(clone));
                if constexpr (std::is_same_v<T, PT::BeginResultValidation>) {
                    QVT_TRY(require(before.step == Step::NotStarted));
                    after.step = Step::ValidatingResults;
                } else if constexpr (std::is_same_v<T, PT::ValidatedPublicationRequired>) {
                    QVT_TRY(require(before.step == Step::ValidatingResults && variant.proof.payload()));
                    QVT_TRY(bound(snapshot, variant.proof, "validate_migrated_results", "publication_required"));
                    after.step = Step::PreparingCandidate;
                } else if constexpr (std::is_same_v<T, PT::ValidatedNoPublication>) {
                    QVT_TRY(require(before.step == Step::ValidatingResults && !variant.proof.payload()));
                    QVT_TRY(bound(snapshot, variant.proof, "validate_migrated_results", "no_publication"));
                    after.step = Step::Complete;
                } else if constexpr (std::is_same_v<T, PT::PrepareCandidate>) {
                    // The step stays at PreparingCandidate, and the filled candidate marks this
                    // part as done. Once it is stored, a second PrepareCandidate fails on
                    // `!before.candidate`, while BeginEvidence can pass only from then on.
                    QVT_TRY(require(before.step == Step::PreparingCandidate && !before.candidate));
                    QVT_TRY(bound(snapshot, variant.proof, "prepare_candidate", "prepared"));
                    const authority::CandidatePayload& payload = variant.proof.payload();
                    after.candidate = payload.candidate;
                    after.candidate_marker_path = payload.marker_path;
                    after.candidate_lock_sha256 = payload.lock_sha256;
                } else if constexpr (std::is_same_v<T, PT::BeginEvidence>) {
                    QVT_TRY(require(before.step == Step::PreparingCandidate && before.candidate &&
                                    !before.composition_commit));
                    QVT_TRY(bound(snapshot, variant.proof, "begin_evidence", "preflight"));
                    after.step = Step::CommittingEvidence;
                } else if constexpr (std::is_same_v<T, PT::RecordEvidence>) {
                    // The step does not move here either. With no composition_commit the evidence
                    // is accepted; once a commit is stored, another attempt is refused and
                    // BeginCandidatePublication becomes possible.
                    QVT_TRY(require(before.step == Step::CommittingEvidence && !before.composition_commit));
                    QVT_TRY(bound(snapshot, variant.proof, "record_evidence", "completed"));
                    const authority::EvidencePayload& payload = variant.proof.payload();
                    after.composition_commit = payload.composition_commit;
                    after.composition_tree = payload.composition_tree;
                    after.root_merge_commit = payload.root_merge_commit;
                    after.candidate_hashes = payload.candidate_hashes;
                } else if constexpr (std::is_same_v<T, PT::BeginCandidatePublication>) {
                    // Leaving CommittingEvidence takes a candidate, a commit, a tree and at least
                    // one candidate hash in the stored record. root_merge_commit is copied by
                    // RecordEvidence but is not a condition here.
                    QVT_TRY(require(before.step == Step::CommittingEvidence && before.candidate &&
                                    before.composition_commit && before.composition_tree &&
                                    !before.candidate_hashes.empty()));
                    QVT_TRY(bound(snapshot, variant.proof, "begin_candidate_publication", "preflight"));
                    after.step = Step::PublishingCandidate;
                } else if constexpr (std::is_same_v<T, PT::CandidatePublished>) {
                    QVT_TRY(require(before.step == Step::PublishingCandidate));
                    QVT_TRY(bound(snapshot, variant.proof, "candidate_publication", "completed"));
                    after.step = Step::VerifyingPublication;
                } else {
                    // An alternative added to the transition without a branch of its own stops the
                    // build here instead of being handled as PublicationVerified.
                    static_assert(std::is_same_v<T, PT::PublicationVerified>);
                    QVT_TRY(require(before.step == Step::VerifyingPublication));
                    QVT_TRY(bound(snapshot, variant.proof, "publication", "verified"));
                    after.step = Step::Complete;
                }
                return {};
            }
        },
        transition.value);
}

}  // namespace publication
}  // namespace qvt::merge::lifecycle::detail
