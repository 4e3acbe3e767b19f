#pragma once

// Root preservation, one step at a time. Setting the root's own work aside (a preservation
// stash) or moving its branch back (a branch reset) must carry the root's managed objects across
// exactly: the lock, the merge marker, their two index entries and the directory
// "qvt.conf/markers". The merge engine splits the work into single steps; each is observed as
// exactly before it, exactly after it, or ambiguous, executed only from exactly before, and
// verified exactly after. Nothing here guesses or repairs.
//
// The steps change files through the checked exact replacement and Git through the backend, so
// they take both services: every Git question goes through the given `GitReader`, and an
// execution changes Git through the preservation role (the root's index, its stash) and the
// merge execution role (its branch reset).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/merge/git_preservation.hpp"
#include "model/error.hpp"

namespace qvt::checked::root {

// The managed objects in the order of their values.
enum class GitRootManagedObject : std::uint8_t { Marker = 0, Lock = 1, Index = 2, Parent = 3 };

// Changes one managed object from its state in form `from` to its state in form `to` (indices
// into the specification's forms: 0 base, 1 target, 2 handoff).
struct GitRootManagedStep {
    std::uint8_t from = 0;
    std::uint8_t to = 0;
    GitRootManagedObject object = GitRootManagedObject::Marker;
};
// Puts the root's work into the preservation stash of `stash`.
struct GitRootCreateStash {
    std::string stash;
};
// Moves the attached branch from the base commit to the target commit.
struct GitRootResetBranch {};

using GitRootPreservationStep = std::variant<GitRootManagedStep, GitRootCreateStash, GitRootResetBranch>;

enum class GitRootStepObservation : std::uint8_t {
    Before = 0,
    After = 1,
    // The markers directory is in place but its durability barrier is still owed; only a
    // `Parent` step is ever observed so.
    ParentPublished = 2,
    Ambiguous = 3,
};

// A managed object was changed.
struct GitRootStepApplied {
    friend bool operator==(const GitRootStepApplied&, const GitRootStepApplied&) = default;
};
// The step was already complete; nothing was changed.
struct GitRootStepAlreadyAfter {
    friend bool operator==(const GitRootStepAlreadyAfter&, const GitRootStepAlreadyAfter&) = default;
};
struct GitRootStepStashed {
    git::GitStashPushResult stash;
};
struct GitRootStepBranchReset {
    git::GitBranchTargetUpdate update;
};
using GitCheckedPreservationMutation =
    std::variant<GitRootStepApplied, GitRootStepAlreadyAfter, GitRootStepStashed, GitRootStepBranchReset>;

// The root's normalized pre-image (managed files at the base form), refused with
// `PreservationEvidenceMismatch` "root preservation preparation requires the exact durable
// handoff" unless HEAD is attached to the branch at the base commit, no operation is in
// progress, the managed objects are exactly the handoff form and "info/exclude" is exactly the
// boundary. Its digest guards the stash and the steps that normalize before it.
[[nodiscard]] model::Result<git::GitPreservationImage> prepare_root_preservation_stash(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::string& path,
    const git::GitRootPreservationSpec& spec);

// `guard` is the digest `prepare_root_preservation_stash` answered, where the step needs it.
[[nodiscard]] model::Result<GitRootStepObservation> observe_root_preservation_step(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::string& path,
    const git::GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
    const std::optional<std::string>& guard);

// Acts only from exactly before; a step already after answers `GitRootStepAlreadyAfter` and
// writes nothing. A `Parent` step that creates the markers directory completes in two calls:
// the first publishes the directory, the second makes it durable. A stash is signed at
// `signed_at_ms` (the caller's clock, milliseconds since the epoch).
[[nodiscard]] model::Result<GitCheckedPreservationMutation> execute_root_preservation_step_checked(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitPreservation& preservation,
    const git::GitMergeExecution& merge, const std::string& path, const git::GitRootPreservationSpec& spec,
    const GitRootPreservationStep& step, const std::optional<std::string>& guard, std::int64_t signed_at_ms);

}  // namespace qvt::checked::root
