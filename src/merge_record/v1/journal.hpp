/*
 * Declares plain value types that can be copied, compared member by member and turned into YAML
 * and back. Each type pairs serialize() with a static deserialize() that returns either a complete
 * object or an error. The unions wrap a std::variant in a member called value, so a caller
 * inspects that member to learn which kind it holds. Stash and reset entries carry a phase, and
 * next_stash and next_reset give the phase that follows it.
 */
#pragma once

// The write-ahead journal of a v1 record: the preservation or rollback action in flight with
// its phase cursor, the publication handoff between preservation and publication, and the state
// a recovery started from. Tagged unions are one mapping whose `kind` is written first and
// read wherever it stands; every field of a journal entry is written, absent ones as null.

#include <optional>
#include <string>
#include <variant>

#include "merge_record/v1/enums.hpp"

namespace qvt::merge_record::v1 {

// Equality covers both members, so the same digest text under two algorithms makes two different
// ids. A default-constructed id has an empty digest and names no object.
struct GitObjectIdV1 {
    GitObjectAlgorithmV1 algorithm = GitObjectAlgorithmV1::Sha1;
    std::string digest_hex;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<GitObjectIdV1> deserialize(const yaml::Value& value);
    friend bool operator==(const GitObjectIdV1&, const GitObjectIdV1&) = default;
};

// A default-constructed owner is a Participant with an empty member_id, since that is the first
// alternative. A Participant whose id is "@root" and a PublicationRoot are different owners and
// never compare equal.
struct PreservationOwnerV1 {
    struct Participant {
        std::string member_id;  // a member id, or "@root"
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    // Empty on purpose of the union: which alternative is held is all the information, so two of
    // them always compare equal.
    struct PublicationRoot {
        friend bool operator==(const PublicationRoot&, const PublicationRoot&) = default;
    };
    std::variant<Participant, PublicationRoot> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PreservationOwnerV1> deserialize(const yaml::Value& value);
    friend bool operator==(const PreservationOwnerV1&, const PreservationOwnerV1&) = default;
};

// Serves in two shapes: as a mapping of its own in the stash and reset entries, and as the
// Candidate alternative of a handoff, where its keys stand beside the kind.
struct PreservationPublicationCandidateV1 {
    PublicationPrefixV1 prefix = PublicationPrefixV1::Baseline;
    PublicationIndexFormV1 index = PublicationIndexFormV1::Pre;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PreservationPublicationCandidateV1> deserialize(const yaml::Value& value);
    friend bool operator==(const PreservationPublicationCandidateV1&, const PreservationPublicationCandidateV1&) =
        default;
};

struct PreservationPublicationHandoffV1 {
    struct NoCandidate {
        friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
    };
    struct EvidencePending {
        friend bool operator==(const EvidencePending&, const EvidencePending&) = default;
    };
    using Candidate = PreservationPublicationCandidateV1;
    // The first alternative is what a default-constructed handoff holds, so it starts as
    // NoCandidate. Moving the alternatives around would change that default but not the written
    // kinds, which serialize picks by type.
    std::variant<NoCandidate, EvidencePending, Candidate> value;

    // The (prefix, index) pair of a `Candidate`; none for the other kinds.
    [[nodiscard]] std::optional<PreservationPublicationCandidateV1> candidate_part() const;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PreservationPublicationHandoffV1> deserialize(const yaml::Value& value);
    friend bool operator==(const PreservationPublicationHandoffV1&, const PreservationPublicationHandoffV1&) = default;
};

// Only the stash and the reset have a phase. A backup ref has none, so its entry cannot record
// partial progress.
struct PendingPreservationActionV1 {
    struct BackupRef {
        PreservationOwnerV1 owner;
        std::string name;
        std::string target_commit;
        friend bool operator==(const BackupRef&, const BackupRef&) = default;
    };
    struct Stash {
        PreservationOwnerV1 owner;
        // CreateStash is the first phase for an entry that is not the root's. The root chain
        // begins at NormalizeParent, so a root entry that is to run all of it needs its phase set
        // explicitly.
        PreservationStashPhaseV1 phase = PreservationStashPhaseV1::CreateStash;
        std::optional<std::string> stash_id;
        std::optional<GitObjectIdV1> stash_object_id;
        std::string message;
        std::string head_commit;
        std::string preimage_sha256;
        // Holds only the pair, not the whole handoff. An absent value therefore cannot tell
        // NoCandidate from EvidencePending, just as with the result of candidate_part().
        std::optional<PreservationPublicationCandidateV1> root_publication_handoff;
        friend bool operator==(const Stash&, const Stash&) = default;
    };
    struct ResetAttachedRef {
        PreservationOwnerV1 owner;
        std::string branch;
        std::string expected_commit;
        std::string restore_commit;
        // As with the stash, the default fits an entry that is not the root's; the root chain
        // begins at PrepareParent.
        PreservationRefResetPhaseV1 phase = PreservationRefResetPhaseV1::ResetRef;
        std::optional<PreservationPublicationCandidateV1> root_publication_handoff;
        friend bool operator==(const ResetAttachedRef&, const ResetAttachedRef&) = default;
    };
    std::variant<BackupRef, Stash, ResetAttachedRef> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PendingPreservationActionV1> deserialize(const yaml::Value& value);
    friend bool operator==(const PendingPreservationActionV1&, const PendingPreservationActionV1&) = default;
};

// The phase after `phase`, none after the last; `root` tells a root entry, which alone runs the
// normalize, prepare and restore phases.
[[nodiscard]] std::optional<PreservationStashPhaseV1> next_stash(PreservationStashPhaseV1 phase, bool root);
// Both functions only compute: they leave the entry's phase alone, so the caller has to store the
// result.
[[nodiscard]] std::optional<PreservationRefResetPhaseV1> next_reset(PreservationRefResetPhaseV1 phase, bool root);

// A participant entry names its member, the action and the state it ends in, while the other two
// kinds consist of a single next_step. The two steps have different enumeration types and cannot
// be mixed up.
struct PendingRollbackActionV1 {
    struct Participant {
        std::string member_id;
        ParticipantRollbackKindV1 action = ParticipantRollbackKindV1::AbortConflict;
        ParticipantState terminal_state = ParticipantState::Aborted;
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    struct PublicationEvidence {
        EvidenceRollbackStepV1 next_step = EvidenceRollbackStepV1::EvidenceCommit;
        friend bool operator==(const PublicationEvidence&, const PublicationEvidence&) = default;
    };
    struct SelectedRootMetadata {
        RootMetadataRollbackStepV1 next_step = RootMetadataRollbackStepV1::Manifest;
        friend bool operator==(const SelectedRootMetadata&, const SelectedRootMetadata&) = default;
    };
    // A default-constructed action is a Participant with an empty member_id, not an empty action;
    // "nothing pending" has to be expressed outside this type.
    std::variant<Participant, PublicationEvidence, SelectedRootMetadata> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PendingRollbackActionV1> deserialize(const yaml::Value& value);
    friend bool operator==(const PendingRollbackActionV1&, const PendingRollbackActionV1&) = default;
};

// Written as a mapping with one key, not as a bare name. Its deserialize unwraps tags itself
// before it reads the field.
struct RecoveryContextV1 {
    RecoveryOriginStateV1 origin_state = RecoveryOriginStateV1::Executing;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<RecoveryContextV1> deserialize(const yaml::Value& value);
    friend bool operator==(const RecoveryContextV1&, const RecoveryContextV1&) = default;
};

}  // namespace qvt::merge_record::v1
