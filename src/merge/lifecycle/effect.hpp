#pragma once

// What a reduced transition declares it did: its kind number and typed subject. The footprint
// check compares that declaration with the fields that really changed, and the unknown-field
// overlay asks it which record containers the transition removed.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "merge/authority/payloads.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle {

namespace v1 = merge_record::v1;
using authority::ParticipantDriftIdentity;

enum class ParticipantField : std::uint8_t { PendingAction = 0, Outcome = 1, Error = 2, Preservation = 3, Drift = 4 };
enum class PublicationField : std::uint8_t {
    Decision = 0,
    Candidate = 1,
    Evidence = 2,
    Step = 3,
    Preservation = 4,
    EvidenceRollback = 5,
};

// One changeable field group of the record.
struct KnownField {
    enum class Group : std::uint8_t {
        WriterVersion = 0,
        OperationState = 1,
        RecoveryContext = 2,
        Acceptance = 3,
        PendingRollback = 4,
        PendingPreservation = 5,
        PreservationPublicationHandoff = 6,
        Participant = 7,
        Publication = 8,
        OperationDrift = 9,
    };
    Group group = Group::WriterVersion;
    std::string member_id;                                          // Participant
    ParticipantField participant = ParticipantField::PendingAction;  // Participant
    PublicationField publication = PublicationField::Decision;       // Publication

    [[nodiscard]] static KnownField of(Group group) { return {group, {}, {}, {}}; }
    [[nodiscard]] static KnownField of_participant(std::string member_id, ParticipantField field);
    [[nodiscard]] static KnownField of_publication(PublicationField field);
    // "OperationState", "Participant { member_id: \"m\", field: Drift }", "Publication(Step)".
    [[nodiscard]] std::string text() const;
    friend bool operator<(const KnownField& a, const KnownField& b);
    friend bool operator==(const KnownField& a, const KnownField& b) { return !(a < b) && !(b < a); }
};

using KnownFieldSet = std::set<KnownField>;
// "{OperationState, Publication(Step)}".
[[nodiscard]] std::string set_text(const KnownFieldSet& fields);

// A record container whose unknown fields go away with it.
struct RetiredContainer {
    enum class Kind : std::uint8_t {
        RecoveryContext = 0,
        ParticipantPendingAction = 1,
        ParticipantConflictSnapshot = 2,
        ParticipantError = 3,
        PendingRollback = 4,
        PendingPreservation = 5,
        ParticipantDriftRow = 6,
        OperationDriftRow = 7,
    };
    Kind kind = Kind::RecoveryContext;
    std::string member_id;
    std::optional<ParticipantDriftIdentity> identity;   // ParticipantDriftRow
    v1::OperationDriftKind drift_kind = v1::OperationDriftKind::BaselineLockChanged;  // OperationDriftRow
    friend bool operator==(const RetiredContainer&, const RetiredContainer&) = default;
};

struct TransitionEffect {
    struct OperationWide {};
    struct Participant {
        std::string member_id;
    };
    struct ParticipantFailure {
        std::string member_id;
        std::vector<std::string> later_unattempted;
    };
    struct PreservationOwner {
        std::optional<std::string> member_id;  // none: the publication root
    };
    struct ParticipantDrift {
        std::string member_id;
        ParticipantDriftIdentity identity;
    };
    struct OperationDrift {
        v1::OperationDriftKind kind = v1::OperationDriftKind::BaselineLockChanged;
    };
    using Subject = std::variant<OperationWide, Participant, ParticipantFailure, PreservationOwner, ParticipantDrift,
                                 OperationDrift>;

    std::uint8_t kind = 0;  // 0-54
    Subject subject;

    [[nodiscard]] static TransitionEffect operation_wide(std::uint8_t kind) { return {kind, OperationWide{}}; }
    [[nodiscard]] static TransitionEffect participant(std::uint8_t kind, std::string member_id);
    [[nodiscard]] static TransitionEffect participant_drift(std::uint8_t kind, std::string member_id,
                                                            ParticipantDriftIdentity identity);

    // The containers the transition removes, in order.
    [[nodiscard]] model::Result<std::vector<RetiredContainer>> retired() const;
    // The current writer version was installed, then the footprint check.
    [[nodiscard]] model::Result<void> verify_known_diff(const v1::MergeOperationRecordV1& predecessor,
                                                        const v1::MergeOperationRecordV1& reduced) const;
};

// The writer version every reduction installs: this module's version.
[[nodiscard]] std::string_view current_writer_version();

namespace footprint {

// Refuses a reduced record unless exactly the fields the effect names changed and nothing
// immutable did.
[[nodiscard]] model::Result<void> verify(const TransitionEffect& effect, const v1::MergeOperationRecordV1& predecessor,
                                         const v1::MergeOperationRecordV1& reduced);

// The fields that differ between the two records, writer version left out; fails on immutable data.
[[nodiscard]] model::Result<KnownFieldSet> changed_fields(const v1::MergeOperationRecordV1& predecessor,
                                                          const v1::MergeOperationRecordV1& reduced);

// "v1 transition effect rejected: {reason}" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError rejected(std::string_view reason);

}  // namespace footprint

}  // namespace qvt::merge::lifecycle
