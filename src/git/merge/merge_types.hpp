#pragma once

// Values that the backend hands between its callers and the merge execution, preservation and
// diff layers without reading them. Those layers give them their fields; until they land the
// operations that take or answer them refuse with `UnsupportedOperation`.

#include "git/diff_types.hpp"

namespace qvt::git {

// Merge execution.
struct GitPreparedMerge {};
struct GitMergeAnalysis {};
struct GitMergeSimulation {};
struct GitNativeMergeState {};
struct GitConflictFileSnapshot {};
struct GitMergeConflictSnapshot {};
struct GitIntegrateResult {};
struct GitPreparedCommit {};
struct GitMergeUpstreamInputs {};
struct GitPrepareMergeInputs {};
struct GitExecutePreparedMergeInputs {};
struct GitMergeRecoveryInputs {};
struct GitMergeResolutionInputs {};
struct GitBranchTargetInputs {};
struct GitMergeStepOutcome {};

// Preservation and evidence.
struct GitBackupRefInputs {};
struct GitPreservationInputs {};
struct GitPreservationStashEvidence {};
struct GitPreservationImage {};
struct GitCheckoutOverlay {};
struct GitRootPreservationSpec {};
struct GitRootManagedIndexExpectation {};
struct GitRootManagedIndexFacts {};
struct GitRootManagedIndexRewritePlan {};
struct GitRootPreservationStepInputs {};
struct GitRootPreservationObservation {};
struct GitCandidateFile {};
struct GitCandidateHash {};
struct GitScopedCommitInputs {};
struct GitScopedCommitResult {};


}  // namespace qvt::git
