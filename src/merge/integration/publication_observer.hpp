#pragma once

// The publication observer: where a finalizing merge's publication at the root stands, read
// from the live root alone. Each step is exactly before its next move (a physical action to
// authorise, or a transition), exactly after it, or neither, and then the merge goes to recovery.
// The same reading serves the re-check just before a publication action runs, the handoff of a
// publication-bearing record to an abort or a preserve, and recovery from a finalizing origin.
// Nothing here writes; the one side effect is that the forward observation flushes the directories
// of the candidate files it finds in place before it counts them as published.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/publication.hpp"
#include "merge/authority/tokens.hpp"
#include "merge_record/v1/participant.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration {

// What a member's own work on top of its result (its branch moved on from it, changes in its
// checkout) means to a check of the outcomes: drift for the forward lane, which would publish the
// result; for the reverse lanes it is theirs to judge (preserve keeps it, rollback refuses it).
enum class MemberWork : std::uint8_t { Drift, LeftToReverseLane };

// How far a check of the members takes a finding made earlier in its request.
enum class MemberReuse : std::uint8_t {
    // Only a finding in this very record version: for the checks that refuse the step when a member
    // changed, leaving the record where it stands.
    SameVersion,
    // A finding under the same participant rows, across the record versions that only recorded a
    // publication step since: for the checks whose finding of a changed member sends the merge to
    // recovery, as the re-check before the next publication write then does.
    SameRows,
};

// What a scan of this request found every member (each selected participant but the root) exactly
// at its outcome under: the record version and its participant rows. A forward run keeps one, empty
// when the run starts. The checks that follow read the root again but not every member, as far as
// their `MemberReuse` lets them, for nothing of the merge writes to a member between them and the
// transitions of finalization leave the rows as they are. What the user changes in a member
// meanwhile is still found before it could be published over: a member action takes the finding
// back, and the re-check right before each publication write forgets it and reads every member
// afresh.
class ExactMembers {
public:
    [[nodiscard]] bool cover(const authority::StoredV1Record& snapshot, MemberReuse reuse) const;
    void found_in(const authority::StoredV1Record& snapshot);
    void forget() { found_.reset(); }

private:
    struct Found {
        authority::ProofBinding version;
        std::vector<std::string> selected_targets;
        merge_record::v1::ParticipantMap participants;
    };
    std::optional<Found> found_;
};

}  // namespace qvt::merge::integration

namespace qvt::merge::integration::publication {

using authority::publication::live::IndexForm;
using authority::publication::live::PublicationResolution;

// A fresh UUIDv7 for the candidate's commit marker; the caller owns the clock and randomness.
using MarkerIdSource = std::function<model::Result<std::string>()>;

// The services every operation here reads through. `marker_ids` is used only to prepare a
// candidate; an empty one refuses that step.
// `members` is the forward run's finding of its members exact, if it keeps one.
struct PublicationContext {
    const git::GitReader& git;
    const filesystem::FileSystem& fs;
    MarkerIdSource marker_ids;
    ExactMembers* members;
};

// The fact of the record's publication step, not yet bound to a request: a transition, the
// not-started fact of the next physical action, or the ambiguous fact (recovery).
[[nodiscard]] model::Result<authority::ExactObservationFact> observe(
    const PublicationContext& context, const std::optional<model::OperationAttribution>& attribution,
    const authority::StoredV1Record& snapshot);

// The re-check right before `action` runs: the live root still names exactly that action.
// MergeDrift "workspace root changed after publication action authorization" otherwise.
[[nodiscard]] model::Result<void> verify_action(const PublicationContext& context,
                                                const authority::StoredV1Record& snapshot,
                                                authority::PublicationPhysicalAction action);

// What an abort or preserve takes over from a publication-bearing record: the handoff fact, or
// the evidence result that must be recorded first. A state that cannot be handed over exactly
// is MergeRecoveryRequired "publication state is not an exact reversible handoff".
struct ReverseHandoff {
    std::variant<authority::PublicationHandoffFact, authority::VerifiedEvidenceResult> value;
};
[[nodiscard]] model::Result<ReverseHandoff> observe_reverse_handoff(const PublicationContext& context,
                                                                    const authority::StoredV1Record& snapshot);

// The reverse entry's inspection of the publication: the handoff proof bound to the snapshot, or
// the evidence result to record first.
struct HandoffInspection {
    std::variant<authority::HandoffProof, authority::VerifiedEvidenceResult> value;
};
class PublicationHandoffVisitor {
public:
    explicit PublicationHandoffVisitor(PublicationContext context) : context_(std::move(context)) {}

    // `predecessor` is the snapshot on disk, `presented` the record the entry anticipates.
    [[nodiscard]] model::Result<HandoffInspection> inspect(const authority::StoredV1Record& predecessor,
                                                           const merge_record::v1::MergeOperationRecordV1& presented,
                                                           authority::V1LifecycleRequest request,
                                                           authority::ReverseEntryKind kind,
                                                           const base::Sha256Digest& anticipated_model_sha256) const;

private:
    PublicationContext context_;
};

// Whether a merge in recovery from finalizing stands exactly where its publication progress says.
[[nodiscard]] model::Result<bool> recovery_origin_is_exact(const PublicationContext& context,
                                                           const authority::StoredV1Record& snapshot);

// The verified evidence commit at the root's HEAD, when there is one.
[[nodiscard]] model::Result<std::optional<git::GitScopedCommitResult>> observed_evidence(
    const PublicationContext& context, const authority::StoredV1Record& snapshot);
// The recorded evidence is still the root's HEAD, the same commit, tree and candidate hashes.
[[nodiscard]] model::Result<bool> recorded_evidence_is_live(const PublicationContext& context,
                                                            const authority::StoredV1Record& snapshot);
// The root stands exactly before the evidence commit.
[[nodiscard]] model::Result<bool> evidence_base_is_live(const PublicationContext& context,
                                                        const authority::StoredV1Record& snapshot);
// After the evidence commit: the real publication directories, every member at its outcome and
// the frozen manifest. `work` and `reuse` as `finalization::verify_participant_outcomes` takes them.
[[nodiscard]] model::Result<void> verify_post_evidence_inputs(
    const PublicationContext& context, const authority::StoredV1Record& snapshot,
    MemberWork work = MemberWork::Drift, MemberReuse reuse = MemberReuse::SameVersion);
// Before it: every participant, the root included, at its outcome and the accepted root as frozen.
[[nodiscard]] model::Result<void> verify_pre_evidence_inputs(
    const PublicationContext& context, const authority::StoredV1Record& snapshot,
    MemberWork work = MemberWork::Drift, MemberReuse reuse = MemberReuse::SameVersion);

namespace live {

// How far the candidate files are written (none: no prefix of the candidate) and the index form.
struct Snapshot {
    std::optional<merge_record::v1::PublicationPrefixV1> prefix;
    IndexForm index = IndexForm::Ambiguous;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

[[nodiscard]] model::Result<Snapshot> snapshot(const PublicationContext& context,
                                               const authority::StoredV1Record& record);

}  // namespace live
}  // namespace qvt::merge::integration::publication
