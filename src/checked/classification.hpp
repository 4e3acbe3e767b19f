#pragma once

// Where a checked mutation stands, decided from disk alone: the evidence of the managed file's
// family that is present, and the point of the mutation the evidence and the leaf show together.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "checked/authority.hpp"

namespace qvt::checked {

enum class ExactOperation : std::uint8_t { Replace = 0, Create = 1, Remove = 2 };

// The shape of a request; nothing for a Missing source without goal or any Invalid source.
[[nodiscard]] std::optional<ExactOperation> exact_operation(const CheckedArtifactFact& source, bool has_goal);

// One accepted evidence file: its entry name and the identity observed for it.
struct FamilyFile {
    std::string name;
    filesystem::FsLegacyObjectIdentity identity;
    friend bool operator==(const FamilyFile&, const FamilyFile&) = default;
};

struct FamilyResidue {
    std::optional<CheckedArtifactAuthority> authority;
    std::optional<FamilyFile> source;
    std::optional<FamilyFile> goal;
    bool ambiguous = false;  // never acted on
};

// A family is refused as ambiguous beyond these bounds, before any entry is observed.
inline constexpr std::size_t family_entry_limit = 64;
inline constexpr std::uint64_t family_byte_limit = 1048576;

enum class ManagedForm : std::uint8_t {
    Absent = 0,
    AtSource = 1,
    AtGoal = 2,
    IsSourceEvidence = 3,
    IsGoalEvidence = 4,
    Foreign = 5,
};

enum class ExactClassification : std::uint8_t {
    NoopComplete = 0,
    Untouched = 1,
    Authorized = 2,
    GoalStaged = 3,
    SourceDetached = 4,
    GoalPublished = 5,
    SourceLinked = 6,
    GoalLinked = 7,
    CleanupPending = 8,
    AlreadyGoal = 9,
    Ambiguous = 10,
};

enum class CheckedArtifactState : std::uint8_t { NotStarted = 0, Complete = 1, Resumable = 2, Ambiguous = 3 };

[[nodiscard]] CheckedArtifactState public_state(ExactClassification classification);

[[nodiscard]] ManagedForm managed_form(const LeafObservation& leaf, const CheckedArtifactFact& source,
                                       const CheckedArtifactFact& goal, const FamilyResidue& residue);
[[nodiscard]] ExactClassification classify_table(ExactOperation operation, bool authority, bool source_file,
                                                 bool goal_file, ManagedForm form);

}  // namespace qvt::checked
