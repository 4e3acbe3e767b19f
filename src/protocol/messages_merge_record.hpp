/*
 * Models what a response shows of a merge record, as structs with wire keys plus two functions
 * that reduce recovery facts to numbers. `MergeRecordProjection` is the top level and holds an
 * optional acceptance and an optional recovery part. The acceptance carries a kind and slots for
 * an installed workspace, a legacy workspace or legacy evidence, which share the member, lock and
 * root types. The two `Facts` structs are inputs only and have no `fields` table;
 * `project_recovery` takes them and returns the type of the recovery part.
 */
#pragma once

// Projections of a merge record into a `MergeResponse` (its key 10): the outcome, the accepted
// workspace (or what a legacy archive could prove of it) and where recovery stands. Only written.

#include "protocol/events.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// The merge record's participant states and publication steps, in the record's order.
enum class MergeParticipantState : std::uint8_t {
    // The explicit numbers have to keep matching the record's order. A new state belongs at the
    // end, as 10; inserting one earlier would shift the meaning of the values after it.
    Planned = 0,
    UpToDate = 1,
    FastForwarded = 2,
    Merged = 3,
    Conflicted = 4,
    Failed = 5,
    Unattempted = 6,
    Continued = 7,
    Aborted = 8,
    RolledBack = 9,
};
// Both recovery functions branch on this type, so a new step needs a place in each. Left out, it
// would get resume point 3 from the fallback while finalizing, and progress 4 once a candidate and
// a composition commit exist.
enum class MergePublicationStep : std::uint8_t {
    NotStarted = 0,
    ValidatingResults = 1,
    PreparingCandidate = 2,
    CommittingEvidence = 3,
    PublishingCandidate = 4,
    VerifyingPublication = 5,
    Complete = 6,
};
// `Completed` is value 0, so a record without an outcome has to leave
// `MergeRecordProjection::outcome` null; a zero value would read as completed.
enum class MergeArchivedOutcome : std::uint8_t { Completed = 0, Aborted = 1 };
// Tells a reader which slot of `MergeAcceptanceProjection` to look at. Value 0 is `Installed`,
// which is why that struct has to name `NoAcceptance` as its default: zero-initialising would
// claim an installed workspace.
enum class MergeAcceptanceKind : std::uint8_t { Installed = 0, LegacyWorkspace = 1, LegacyEvidence = 2, NoAcceptance = 3 };
enum class MergeLegacyWorkspaceSource : std::uint8_t { Candidate = 0, Baseline = 1 };
enum class MergeLegacyAcceptanceGap : std::uint8_t {
    // The numbers also fix the order of `MergeAcceptanceProjection::gaps`, which is sorted by
    // value. This one is the gap 0 that goes with a null `accepted_lock_sha256`.
    AcceptedLockDigestMissing = 0,
    MemberAuditIncomplete = 1,
    RootInputMissing = 2,
    CompositionEvidenceIncomplete = 3,
};
enum class MergeMetadataSourceKind : std::uint8_t { OperationBaseline = 0, SelectedRootResult = 1 };
// The kind limits what an audit row can hold: `Selected` may have an integration, a final check
// and a lock row, `UnselectedPresent` only the lock row, and `Absent` none of the three.
enum class MergeMemberAcceptanceKind : std::uint8_t { Selected = 0, UnselectedPresent = 1, Absent = 2 };
// Three kinds cover the combinations, because in Git a detached HEAD points straight at a commit
// and so cannot be unborn.
enum class MergeRootBaseKind : std::uint8_t { BornAttached = 0, BornDetached = 1, UnbornAttached = 2 };

// `#Type` turns the argument into text, so the wire name is the enum's exact spelling and renaming
// the enum renames it on the wire. A specialisation has to be declared where its template's
// namespace allows it, so the uses stay inside `qvt::protocol`. The body ends without a semicolon,
// which each use supplies.
#define QVT_MERGE_WIRE_ENUM(Type, Count)                \
    template <>                                         \
    struct WireEnum<Type> {                             \
        static constexpr std::string_view name = #Type; \
        static constexpr std::size_t count = Count;     \
    }

// The count is typed by hand and has to be the highest enumerator plus one: `RolledBack = 9` gives
// 10.
QVT_MERGE_WIRE_ENUM(MergeParticipantState, 10);
QVT_MERGE_WIRE_ENUM(MergePublicationStep, 7);
QVT_MERGE_WIRE_ENUM(MergeArchivedOutcome, 2);
QVT_MERGE_WIRE_ENUM(MergeAcceptanceKind, 4);
QVT_MERGE_WIRE_ENUM(MergeLegacyWorkspaceSource, 2);
QVT_MERGE_WIRE_ENUM(MergeLegacyAcceptanceGap, 4);
QVT_MERGE_WIRE_ENUM(MergeMetadataSourceKind, 2);
QVT_MERGE_WIRE_ENUM(MergeMemberAcceptanceKind, 3);
QVT_MERGE_WIRE_ENUM(MergeRootBaseKind, 3);

#undef QVT_MERGE_WIRE_ENUM

// ---- recovery ----------------------------------------------------------------------------------

struct MergeRecoveryProjection {
    std::int64_t origin_state = 0;  // a `MergeOperationState` from `Executing` to `RollingBack`
    // Not a plain ladder: 7 stands for a completed publication without a candidate, while one with
    // a candidate and a composition commit ends at 6.
    std::int64_t publication_progress = 0;
    // `project_recovery` writes the same 14 into each projection it builds, so this member does
    // not tell one recovery from another.
    std::int64_t recovery_code = 14;
    // Runs from 0 to 11: 0 or 1 for `Executing`, 1 for `Halted`, 2 for `AwaitingResolution`, 3 to
    // 9 within `Finalizing`, 10 for `Preserving` and 11 for `RollingBack`.
    std::int64_t resume_point = 0;

    static constexpr auto fields = fields_list{
        field<1>(&MergeRecoveryProjection::origin_state),  field<2>(&MergeRecoveryProjection::publication_progress),
        field<3>(&MergeRecoveryProjection::recovery_code), field<4>(&MergeRecoveryProjection::resume_point),
    };
    friend bool operator==(const MergeRecoveryProjection&, const MergeRecoveryProjection&) = default;
};

// What the recovery summary needs of a record's publication progress.
struct PublicationProgressFacts {
    bool candidate = false;
    // The progress number takes this into account only when `candidate` is true; a commit without
    // a candidate changes nothing there.
    bool composition_commit = false;
    MergePublicationStep step = MergePublicationStep::NotStarted;
};

// What the recovery summary needs of an open record with a recovery context.
struct RecoveryFacts {
    MergeOperationState origin_state = MergeOperationState::Executing;
    // Read only while `publication` is empty. Once publication facts exist they decide alone, so
    // an accepted workspace with a step of `NotStarted` and no candidate still gives progress 1.
    bool accepted_workspace = false;
    // Only `Executing` looks at this: true gives resume point 0, false gives 1.
    bool pending_action = false;  // some participant has a pending action
    std::optional<PublicationProgressFacts> publication;
};

// How far acceptance and publication had come (0 to 7).
[[nodiscard]] std::int64_t recovery_publication_progress(bool accepted_workspace,
                                                         const std::optional<PublicationProgressFacts>& publication);
// The projection of a recovery context; none for an origin state outside `Executing`..`RollingBack`.
[[nodiscard]] std::optional<MergeRecoveryProjection> project_recovery(const RecoveryFacts& facts);

// ---- accepted workspace ------------------------------------------------------------------------

struct MergeAcceptedIntegrationProjection {
    std::string branch;
    std::string before_commit;
    std::string resulting_commit;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedIntegrationProjection::branch),
        field<2>(&MergeAcceptedIntegrationProjection::before_commit),
        field<3>(&MergeAcceptedIntegrationProjection::resulting_commit),
    };
    friend bool operator==(const MergeAcceptedIntegrationProjection&, const MergeAcceptedIntegrationProjection&) = default;
};

// Holds a branch and a commit without the earlier state, so a reader can set `commit` against the
// `resulting_commit` of the integration in the same audit row.
struct MergeAcceptedCheckoutProjection {
    std::string branch;
    std::string commit;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedCheckoutProjection::branch), field<2>(&MergeAcceptedCheckoutProjection::commit),
    };
    friend bool operator==(const MergeAcceptedCheckoutProjection&, const MergeAcceptedCheckoutProjection&) = default;
};

// Pairs a path with a digest, so content can be compared without being carried in the response.
struct MergeAcceptedCandidateHashProjection {
    std::string path;
    std::string sha256;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedCandidateHashProjection::path), field<2>(&MergeAcceptedCandidateHashProjection::sha256),
    };
    friend bool operator==(const MergeAcceptedCandidateHashProjection&,
                           const MergeAcceptedCandidateHashProjection&) = default;
};

// One row of the accepted lock; an unknown branch state is null, never an empty text or false.
struct MergeAcceptedLockMemberProjection {
    std::string path;
    std::string source_id;
    // A plain integer, so the type does not hold it to the range 0 to 4; the code that fills the
    // row has to.
    std::int64_t source_kind = 0;  // 0 git, 1 archive, 2 package, 3 local, 4 generated
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    // True and false are findings, null makes none. Reading it with `value_or(false)` would turn
    // an unknown into a claim, so readers have to keep the third state; the same goes for `dirty`
    // and `materialized`.
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    std::optional<bool> materialized;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedLockMemberProjection::path),     field<2>(&MergeAcceptedLockMemberProjection::source_id),
        field<3>(&MergeAcceptedLockMemberProjection::source_kind), field<4>(&MergeAcceptedLockMemberProjection::commit),
        field<5>(&MergeAcceptedLockMemberProjection::branch),   field<6>(&MergeAcceptedLockMemberProjection::detached),
        field<7>(&MergeAcceptedLockMemberProjection::upstream), field<8>(&MergeAcceptedLockMemberProjection::dirty),
        field<9>(&MergeAcceptedLockMemberProjection::materialized),
    };
    friend bool operator==(const MergeAcceptedLockMemberProjection&, const MergeAcceptedLockMemberProjection&) = default;
};

// One row of `member_audit`, used by both the v1 workspace and the legacy workspace, so a change
// to its keys alters both.
struct MergeAcceptedMemberV1Projection {
    std::string member_id;
    MergeMemberAcceptanceKind kind = MergeMemberAcceptanceKind::Selected;
    std::optional<MergeAcceptedIntegrationProjection> integration;  // `Selected` only
    std::optional<MergeAcceptedCheckoutProjection> final_check;     // `Selected` only
    std::optional<MergeAcceptedLockMemberProjection> lock_member;   // `Selected`, `UnselectedPresent`

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedMemberV1Projection::member_id),   field<2>(&MergeAcceptedMemberV1Projection::kind),
        field<3>(&MergeAcceptedMemberV1Projection::integration), field<4>(&MergeAcceptedMemberV1Projection::final_check),
        field<5>(&MergeAcceptedMemberV1Projection::lock_member),
    };
    friend bool operator==(const MergeAcceptedMemberV1Projection&, const MergeAcceptedMemberV1Projection&) = default;
};

// Shared by the v1 workspace, the legacy workspace and the legacy evidence. The worktree digests
// are plain strings and the commit digests optional: files in a worktree can be hashed even when
// the root has no commit, as with `UnbornAttached`.
struct MergeAcceptedRootProjection {
    MergeRootBaseKind base_kind = MergeRootBaseKind::BornAttached;
    std::optional<std::string> commit;
    // A detached HEAD has no symbolic branch, so `BornDetached` has none to name here.
    // `publication_branch` is a separate optional, and neither can be inferred from the other.
    std::optional<std::string> symbolic_branch;
    std::optional<std::string> publication_branch;
    std::string lock_worktree_sha256;
    std::string manifest_worktree_sha256;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedRootProjection::base_kind),
        field<2>(&MergeAcceptedRootProjection::commit),
        field<3>(&MergeAcceptedRootProjection::symbolic_branch),
        field<4>(&MergeAcceptedRootProjection::publication_branch),
        field<5>(&MergeAcceptedRootProjection::lock_worktree_sha256),
        field<6>(&MergeAcceptedRootProjection::manifest_worktree_sha256),
        field<7>(&MergeAcceptedRootProjection::lock_commit_sha256),
        field<8>(&MergeAcceptedRootProjection::manifest_commit_sha256),
    };
    friend bool operator==(const MergeAcceptedRootProjection&, const MergeAcceptedRootProjection&) = default;
};

struct MergeAcceptedMetadataBaseProjection {
    MergeMetadataSourceKind source_kind = MergeMetadataSourceKind::OperationBaseline;
    std::optional<std::string> source_commit;  // `SelectedRootResult` only
    // The text has to stay exactly as it was, byte for byte. SHA-256 changes with any byte, so
    // parsing the YAML and writing it out again could leave the text and the digest beside it out
    // of step.
    std::string manifest_exact_yaml;
    std::string manifest_sha256;
    std::string lock_exact_yaml;
    std::string lock_sha256;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedMetadataBaseProjection::source_kind),
        field<2>(&MergeAcceptedMetadataBaseProjection::source_commit),
        field<3>(&MergeAcceptedMetadataBaseProjection::manifest_exact_yaml),
        field<4>(&MergeAcceptedMetadataBaseProjection::manifest_sha256),
        field<5>(&MergeAcceptedMetadataBaseProjection::lock_exact_yaml),
        field<6>(&MergeAcceptedMetadataBaseProjection::lock_sha256),
    };
    friend bool operator==(const MergeAcceptedMetadataBaseProjection&,
                           const MergeAcceptedMetadataBaseProjection&) = default;
};

// The operation's baseline lock appears only as a digest, the accepted lock as text and digest.
// Comparing the two digests shows whether the lock changed without needing the baseline text.
struct MergeAcceptedWorkspaceV1Projection {
    std::string operation_baseline_lock_sha256;
    MergeAcceptedMetadataBaseProjection metadata_base;
    std::string accepted_lock_exact_yaml;
    std::string accepted_lock_sha256;
    std::vector<MergeAcceptedMemberV1Projection> member_audit;
    MergeAcceptedRootProjection root;

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptedWorkspaceV1Projection::operation_baseline_lock_sha256),
        field<2>(&MergeAcceptedWorkspaceV1Projection::metadata_base),
        field<3>(&MergeAcceptedWorkspaceV1Projection::accepted_lock_exact_yaml),
        field<4>(&MergeAcceptedWorkspaceV1Projection::accepted_lock_sha256),
        field<5>(&MergeAcceptedWorkspaceV1Projection::member_audit),
        field<6>(&MergeAcceptedWorkspaceV1Projection::root),
    };
    friend bool operator==(const MergeAcceptedWorkspaceV1Projection&,
                           const MergeAcceptedWorkspaceV1Projection&) = default;
};

struct MergeInstalledAcceptedWorkspaceProjection {
    std::int64_t format = 0;  // the v1 accepted-workspace format
    // Optional, so the struct can state a format without a payload; readers have to test it even
    // when an installed workspace is given.
    std::optional<MergeAcceptedWorkspaceV1Projection> workspace;

    static constexpr auto fields = fields_list{
        field<1>(&MergeInstalledAcceptedWorkspaceProjection::format),
        field<2>(&MergeInstalledAcceptedWorkspaceProjection::workspace),
    };
    friend bool operator==(const MergeInstalledAcceptedWorkspaceProjection&,
                           const MergeInstalledAcceptedWorkspaceProjection&) = default;
};

// ---- legacy archives ---------------------------------------------------------------------------

struct MergeLegacyAcceptedWorkspace {
    std::string operation_baseline_lock_sha256;
    std::string accepted_lock_exact_yaml;
    std::string accepted_lock_sha256;
    std::vector<MergeAcceptedMemberV1Projection> member_audit;
    MergeAcceptedRootProjection root;

    // The parts match the v1 workspace without its `metadata_base`, so the keys after 1 are one
    // lower: `accepted_lock_exact_yaml` is key 2 here and key 3 there, `root` is 5 and 6. A reader
    // of one cannot decode the other.
    static constexpr auto fields = fields_list{
        field<1>(&MergeLegacyAcceptedWorkspace::operation_baseline_lock_sha256),
        field<2>(&MergeLegacyAcceptedWorkspace::accepted_lock_exact_yaml),
        field<3>(&MergeLegacyAcceptedWorkspace::accepted_lock_sha256),
        field<4>(&MergeLegacyAcceptedWorkspace::member_audit),
        field<5>(&MergeLegacyAcceptedWorkspace::root),
    };
    friend bool operator==(const MergeLegacyAcceptedWorkspace&, const MergeLegacyAcceptedWorkspace&) = default;
};

struct MergeLegacyMemberEvidence {
    std::string member_id;
    // Kept apart from `state` so that a member outside the merge is not mistaken for one that is
    // `Planned`, which is value 0.
    bool participant = false;
    std::optional<MergeParticipantState> state;  // null when `participant` is false
    std::optional<MergeAcceptedIntegrationProjection> integration;
    std::optional<MergeAcceptedLockMemberProjection> lock_member;

    static constexpr auto fields = fields_list{
        field<1>(&MergeLegacyMemberEvidence::member_id),   field<2>(&MergeLegacyMemberEvidence::participant),
        field<3>(&MergeLegacyMemberEvidence::state),       field<4>(&MergeLegacyMemberEvidence::integration),
        field<5>(&MergeLegacyMemberEvidence::lock_member),
    };
    friend bool operator==(const MergeLegacyMemberEvidence&, const MergeLegacyMemberEvidence&) = default;
};

// Looser than `MergeLegacyAcceptedWorkspace`: the lock text, its digest and the root are each
// optional, so partial proof can be stated piece by piece. Readers have to test each one, as none
// implies another through the type.
struct MergeLegacyAcceptanceEvidence {
    std::optional<std::string> accepted_lock_exact_yaml;
    std::optional<std::string> accepted_lock_sha256;  // null exactly when gap 0 is listed
    std::vector<MergeLegacyMemberEvidence> members;
    std::optional<MergeAcceptedRootProjection> root;
    std::optional<std::string> composition_commit;
    std::optional<std::string> composition_tree;
    std::vector<MergeAcceptedCandidateHashProjection> candidate_hashes;

    static constexpr auto fields = fields_list{
        field<1>(&MergeLegacyAcceptanceEvidence::accepted_lock_exact_yaml),
        field<2>(&MergeLegacyAcceptanceEvidence::accepted_lock_sha256),
        field<3>(&MergeLegacyAcceptanceEvidence::members),
        field<4>(&MergeLegacyAcceptanceEvidence::root),
        field<5>(&MergeLegacyAcceptanceEvidence::composition_commit),
        field<6>(&MergeLegacyAcceptanceEvidence::composition_tree),
        field<7>(&MergeLegacyAcceptanceEvidence::candidate_hashes),
    };
    friend bool operator==(const MergeLegacyAcceptanceEvidence&, const MergeLegacyAcceptanceEvidence&) = default;
};

// ---- acceptance and the record -----------------------------------------------------------------

struct MergeAcceptanceProjection {
    // The type does not enforce that the kind and the slots below agree, so code that builds an
    // acceptance has to set both together.
    MergeAcceptanceKind kind = MergeAcceptanceKind::NoAcceptance;
    std::optional<MergeInstalledAcceptedWorkspaceProjection> installed;
    std::optional<MergeLegacyAcceptedWorkspace> legacy_workspace;
    std::optional<MergeLegacyWorkspaceSource> legacy_source;
    std::optional<MergeLegacyAcceptanceEvidence> legacy_evidence;
    // With a fixed order and no duplicates, equal sets of gaps also compare equal with `==`: gaps
    // 2 and 0 are held as 0, 2.
    std::vector<MergeLegacyAcceptanceGap> gaps;  // ascending, each once; written as plain integers

    static constexpr auto fields = fields_list{
        field<1>(&MergeAcceptanceProjection::kind),
        field<2>(&MergeAcceptanceProjection::installed),
        field<3>(&MergeAcceptanceProjection::legacy_workspace),
        field<4>(&MergeAcceptanceProjection::legacy_source),
        field<5>(&MergeAcceptanceProjection::legacy_evidence),
        field<6>(&MergeAcceptanceProjection::gaps),
    };
    friend bool operator==(const MergeAcceptanceProjection&, const MergeAcceptanceProjection&) = default;
};

struct MergeRecordProjection {
    // The default fits a current record, so code that projects a legacy one has to set 0 itself,
    // along with `archived`, which starts as false.
    std::int64_t record_version = 1;  // 0 for an archived legacy record
    bool archived = false;
    std::optional<MergeArchivedOutcome> outcome;
    std::optional<MergeAcceptanceProjection> acceptance;
    // Has the return type of `project_recovery`, so an empty result can be stored as it is and
    // means that there is no recovery part.
    std::optional<MergeRecoveryProjection> recovery;

    static constexpr auto fields = fields_list{
        field<1>(&MergeRecordProjection::record_version), field<2>(&MergeRecordProjection::archived),
        field<3>(&MergeRecordProjection::outcome),        field<4>(&MergeRecordProjection::acceptance),
        field<5>(&MergeRecordProjection::recovery),
    };
    friend bool operator==(const MergeRecordProjection&, const MergeRecordProjection&) = default;
};

}  // namespace qvt::protocol
