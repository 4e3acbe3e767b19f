#pragma once

// What the publication observer saw, turned into record-bound values: the publication decision,
// the next physical action, the verified evidence and the handoff of a publication to a reverse
// entry. Also the reading of one live candidate file and the table that names the step after a
// live (files written, index form) pair. Reads at most one file; writes nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/merge/merge_types.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/tokens.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::publication {

// The completed fact of the first decision (no progress yet): phase "required" or "none".
[[nodiscard]] model::Result<CompletedObservation> decision(const StoredV1Record& snapshot, bool required);
// The same decision taken again at validating_results: "publication_required" or "no_publication".
[[nodiscard]] model::Result<CompletedObservation> migrated_decision(const StoredV1Record& snapshot, bool required);
// The not-started fact that authorises `action`.
[[nodiscard]] model::Result<NotStartedObservation> publication_action(const StoredV1Record& snapshot,
                                                                      PublicationPhysicalAction action);
// The evidence to record: the verified commit, its tree and hashes, and the selected root's result.
[[nodiscard]] EvidencePayload evidence_payload(const v1::MergeOperationRecordV1& record,
                                               git::GitScopedCommitResult verified);

// MergeRecoveryRequired "publication state is not an exact reversible handoff", naming the root.
[[nodiscard]] model::ModelError reverse_handoff_error();
[[nodiscard]] model::Result<void> require_handoff_exact(bool exact);
// A passed check is exact; a drift refusal (MergeDrift, AcceptanceInputDrift) is not; any other
// failure is returned as it is.
[[nodiscard]] model::Result<bool> verification_is_exact(model::Result<void> checked);

// The handoff a reverse entry carries, bound ("@publication", "handoff", "verified").
[[nodiscard]] model::Result<HandoffProof> issue_handoff(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                        ReverseEntryKind kind,
                                                        const base::Sha256Digest& anticipated_model_sha256,
                                                        PublicationHandoffFact fact);

namespace live {

// One live candidate file: no entry, an entry that is not a plain non-executable regular file
// (links included, never followed), or the lowercase hex SHA-256 of its bytes.
struct LiveFileDigest {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct NotRegular {
        friend bool operator==(const NotRegular&, const NotRegular&) = default;
    };
    struct Digest {
        std::string sha256;
        friend bool operator==(const Digest&, const Digest&) = default;
    };
    std::variant<Absent, NotRegular, Digest> value;
    friend bool operator==(const LiveFileDigest&, const LiveFileDigest&) = default;
};

// IoError with the filesystem's text for any failure but "not found".
[[nodiscard]] model::Result<LiveFileDigest> regular_digest(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& path);

// The progress and its prepared candidate; MergeRecordUnreadable when either is missing.
[[nodiscard]] model::Result<std::pair<const v1::PublicationProgress*, const v1::PublicationCandidate*>>
candidate_progress(const v1::MergeOperationRecordV1& record);

// How the root index stands against the publication: still the pre-publication files, exactly
// the candidate's (with a clean worktree on them), or neither.
enum class IndexForm : std::uint8_t { Pre = 0, Staged = 1, Ambiguous = 2 };

struct PublicationResolution {
    enum class Kind : std::uint8_t { Action = 0, Complete = 1, Ambiguous = 2 };
    Kind kind = Kind::Ambiguous;
    PublicationPhysicalAction action = PublicationPhysicalAction::WriteMarker;  // Action; never EvidenceCommit
    friend bool operator==(const PublicationResolution&, const PublicationResolution&) = default;
};

// The step after the live pair. No prefix (`std::nullopt`) means the files show no prefix of the
// candidate, which resolves to ambiguous like an ambiguous index.
[[nodiscard]] model::Result<PublicationResolution> publication_resolution(
    const v1::MergeOperationRecordV1& record, std::optional<v1::PublicationPrefixV1> prefix, IndexForm index);

}  // namespace live
}  // namespace qvt::merge::authority::publication
