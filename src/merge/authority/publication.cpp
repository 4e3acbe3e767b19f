/*
 * Binds what was seen of a publication to one stored record and works out the next step from the
 * files on disk. Each issuing function builds an AuthorityIssuer from the snapshot it is given, so
 * the proof it returns belongs to that record, and a refused issue goes back to the caller as an
 * error. The `live` functions hold no state: one turns a single file into a comparable value,
 * another maps how much of the candidate is written, together with the state of the index, to an
 * action, to completion or to ambiguity. Since one step is named per call, the pair has to be
 * observed afresh after each action.
 */
#include "merge/authority/publication.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "filesystem/document_read.hpp"

namespace qvt::merge::authority::publication {

using model::ErrorCode;
using model::ModelError;

namespace {

// The resolver checks a publication action's proof against this same text written as a literal, so
// changing it here alone makes every such proof fail there.
constexpr std::string_view publication_scope = "@publication";

template <typename Proof>
model::Result<CompletedObservation> completed_publication(Proof proof) {
    return CompletedObservation{PublicationObservation{std::move(proof)}};
}

}  // namespace

// The phase text and the payload both come from `required`, so they cannot disagree. The resolver
// branches on the payload alone: true becomes ClassifyPublicationRequired, false
// ClassifyNoPublication.
model::Result<CompletedObservation> decision(const StoredV1Record& snapshot, bool required) {
    const AuthorityIssuer issuer(snapshot);
    BoundPublicationDecision proof = QVT_TRY(BoundPublicationDecision::issue(
        issuer, std::string(publication_scope), "classify_publication", required ? "required" : "none", required));
    return completed_publication(std::move(proof));
}

// The proof type is what separates this from the first decision: VerifiedResults leads the
// resolver to the two Validated transitions, where BoundPublicationDecision leads to the two
// Classify ones.
model::Result<CompletedObservation> migrated_decision(const StoredV1Record& snapshot, bool required) {
    const AuthorityIssuer issuer(snapshot);
    VerifiedResults proof = QVT_TRY(VerifiedResults::issue(issuer, std::string(publication_scope),
                                                           "validate_migrated_results",
                                                           required ? "publication_required" : "no_publication",
                                                           required));
    return completed_publication(std::move(proof));
}

// The phase is the action's own name, and the resolver recomputes it from the payload before it
// accepts the proof. A proof issued for WriteLock therefore matches only under WriteLock's name.
model::Result<NotStartedObservation> publication_action(const StoredV1Record& snapshot,
                                                        PublicationPhysicalAction action) {
    const AuthorityIssuer issuer(snapshot);
    PublicationActionProof proof = QVT_TRY(PublicationActionProof::issue(
        issuer, std::string(publication_scope), "publication_action", std::string(phase_name(action)), action));
    return NotStartedObservation{NotStartedObservation::Publication{std::move(proof)}};
}

EvidencePayload evidence_payload(const v1::MergeOperationRecordV1& record, git::GitScopedCommitResult verified) {
    EvidencePayload payload;
    // A record without a "@root" participant is valid here; `root_merge_commit` then keeps its
    // default value.
    if (const auto root = record.participants.find("@root"); root != record.participants.end()) {
        payload.root_merge_commit = root->second.resulting_commit;
    }
    payload.composition_commit = std::move(verified.commit);
    payload.composition_tree = std::move(verified.tree);
    payload.candidate_hashes.reserve(verified.hashes.size());
    // Paths and digests are moved out of `verified`, which is owned by value, and keep their
    // order.
    for (auto& hash : verified.hashes) {
        payload.candidate_hashes.push_back(v1::PublicationCandidateHash{std::move(hash.path), std::move(hash.sha256)});
    }
    return payload;
}

ModelError reverse_handoff_error() {
    return ModelError(ErrorCode::MergeRecoveryRequired, "publication state is not an exact reversible handoff")
        .with_member("@root", ".");
}

model::Result<void> require_handoff_exact(bool exact) {
    if (!exact) {
        return std::unexpected(reverse_handoff_error());
    }
    return {};
}

// Separates "checked, and the answer is no" from "could not be checked". A MergeDrift error
// becomes false, while an IoError stays an error, so a failed read is not mistaken for a changed
// repository.
model::Result<bool> verification_is_exact(model::Result<void> checked) {
    if (checked) {
        return true;
    }
    const ErrorCode code = checked.error().code();
    if (code == ErrorCode::MergeDrift || code == ErrorCode::AcceptanceInputDrift) {
        return false;
    }
    return std::unexpected(std::move(checked).error());
}

// Request, entry kind, expected model digest and fact travel in one payload, so the proof covers
// them as a unit and none can be swapped alone.
model::Result<HandoffProof> issue_handoff(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                          ReverseEntryKind kind, const base::Sha256Digest& anticipated_model_sha256,
                                          PublicationHandoffFact fact) {
    ReverseEntryAuthorityPayload payload{request, kind, anticipated_model_sha256, fact};
    return HandoffProof::issue(AuthorityIssuer(snapshot), std::string(publication_scope), "handoff", "verified",
                               std::move(payload));
}

namespace live {

model::Result<LiveFileDigest> regular_digest(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto found = fs.metadata(path);
    if (!found) {
        // Absence is a normal answer and comes back as a value. A file that disappears after this
        // check but before the read below ends as an IoError instead.
        if (found.error().kind() == filesystem::IoErrorKind::NotFound) {
            return LiveFileDigest{LiveFileDigest::Absent{}};
        }
        return model::fail(ErrorCode::IoError, found.error().text());
    }
    // The executable bit counts as a difference in itself: such a file is NotRegular even if its
    // bytes equal the candidate's, and its content is not read.
    if (found->kind != filesystem::FsKind::File || found->executable) {
        return LiveFileDigest{LiveFileDigest::NotRegular{}};
    }
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        return model::fail(ErrorCode::IoError, bytes.error().text());
    }
    const auto digest = base::sha256(*bytes);
    if (!digest) {
        return model::fail(ErrorCode::IoError, "cannot digest '" + path.string() + "'");
    }
    return LiveFileDigest{LiveFileDigest::Digest{base::hex_lower(*digest)}};
}

// Both pointers point into `record`. They hold only while it lives and its publication progress is
// not replaced, so do not pass a temporary.
model::Result<std::pair<const v1::PublicationProgress*, const v1::PublicationCandidate*>> candidate_progress(
    const v1::MergeOperationRecordV1& record) {
    if (!record.publication) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires publication progress");
    }
    if (!record.publication->candidate) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires a prepared candidate");
    }
    return std::pair{&*record.publication, &*record.publication->candidate};
}

// Example with an unchanged lock file and a changed boundary, index still Pre: Baseline gives
// WriteMarker, Marker skips the lock and gives WriteBoundary, Boundary gives StageIndex. Once the
// index is Staged, Boundary gives Complete.
model::Result<PublicationResolution> publication_resolution(const v1::MergeOperationRecordV1& record,
                                                            std::optional<v1::PublicationPrefixV1> prefix,
                                                            IndexForm index) {
    const auto [progress, candidate] = QVT_TRY(candidate_progress(record));
    (void)progress;
    using enum v1::PublicationPrefixV1;
    using R = PublicationResolution;
    const auto act = [](PublicationPhysicalAction action) { return R{R::Kind::Action, action}; };
    // Relies on the default `kind` being Ambiguous; another default would change the answer of
    // every fallback below.
    const R ambiguous{};
    const R complete{R::Kind::Complete};
    if (!prefix || index == IndexForm::Ambiguous) {
        return ambiguous;
    }
    // Text equal to its baseline needs no write, so its step is passed over once the marker is in
    // place.
    const bool lock_unchanged = candidate->lock_yaml == candidate->baseline_lock_yaml;
    const bool boundary_unchanged = candidate->boundary_text == candidate->baseline_boundary_text;
    const bool staged = index == IndexForm::Staged;
    switch (*prefix) {
        case Baseline:
            return staged ? ambiguous : act(PublicationPhysicalAction::WriteMarker);
        case Marker:
            // A staged index after the marker alone is complete only if neither file had anything
            // to change. Otherwise the index claims content that the files do not show yet.
            if (staged) {
                return lock_unchanged && boundary_unchanged ? complete : ambiguous;
            }
            if (!lock_unchanged) {
                return act(PublicationPhysicalAction::WriteLock);
            }
            return boundary_unchanged ? act(PublicationPhysicalAction::StageIndex)
                                      : act(PublicationPhysicalAction::WriteBoundary);
        case Lock:
            return staged ? ambiguous : act(PublicationPhysicalAction::WriteBoundary);
        case Boundary:
            return staged ? complete : act(PublicationPhysicalAction::StageIndex);
    }
    return ambiguous;
}

}  // namespace live
}  // namespace qvt::merge::authority::publication
