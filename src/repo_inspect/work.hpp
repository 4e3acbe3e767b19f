#pragma once

// Work observation: what uncommitted work one accepted repository holds that its history does
// not: changed, staged, untracked and ignored paths, index entries whose flags hide their
// worktree state, valid sparse-checkout absences, an unfinished native operation and the number
// of native stash entries. Strictly read-only: the index is neither refreshed nor written.

#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {

// Unknown (with one reason) only when the repository cannot be opened; everything else that
// cannot be read is listed in the observation's own `unknown`.
[[nodiscard]] Observation<WorkObservation> observe_work(const RepositoryInfo& info);

}  // namespace qvt::repo_inspect
