#pragma once

// The checks a scoped commit of the workspace root's managed files is assembled from: the
// candidate rules, the attached branch and where it points, the candidate tree against its base,
// the created commit object and its publication. None of them changes the repository.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/merge/merge_types.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge {

using CandidateRefs = std::vector<const GitCandidateFile*>;

// The candidates in candidate order (ascending path bytes, stable) when the list is not empty,
// the message holds no NUL, every path is a normalized file path below "qvt.conf/" and none
// repeats; otherwise `InvalidRequest`.
[[nodiscard]] Result<CandidateRefs> validate_scoped_candidates(const std::vector<GitCandidateFile>& candidates,
                                                               const std::string& message);
// The full name of the local branch HEAD is attached to; `MergeDrift` otherwise.
[[nodiscard]] Result<std::string> scoped_attached_head_ref(git_repository* repository);
// The branch points at `expected`, or is unborn when nothing is expected; `MergeDrift` otherwise.
[[nodiscard]] Result<void> validate_scoped_expected_head(git_repository* repository, const std::string& reference,
                                                         const std::optional<git_oid>& expected);
// Each candidate is a mode-100644 blob of `tree` holding exactly its bytes.
[[nodiscard]] Result<void> verify_scoped_candidate_blobs(git_repository* repository, git_tree* tree,
                                                         std::span<const GitCandidateFile* const> candidates);
// The blobs as above, and `tree` differs from `base` (an empty tree when null) only at
// candidate paths.
[[nodiscard]] Result<void> verify_scoped_candidate_tree(git_repository* repository, git_tree* base, git_tree* tree,
                                                        std::span<const GitCandidateFile* const> candidates);
// The stored commit has exactly this parent list, tree, message, author and committer.
[[nodiscard]] Result<void> verify_scoped_commit_object(git_repository* repository, const git_oid& commit,
                                                       const std::optional<git_oid>& parent, const git_oid& tree,
                                                       const std::string& message, const git_signature& author,
                                                       const git_signature& committer);
// HEAD still attached to `reference`, which points at `commit`, whose tree is `tree` and still
// holds the candidates exactly.
[[nodiscard]] Result<void> verify_scoped_commit_publication(git_repository* repository, const std::string& reference,
                                                            const git_oid& commit, const git_oid& tree,
                                                            std::span<const GitCandidateFile* const> candidates);

// The SHA-256 of the bytes as 64 lowercase hex digits.
[[nodiscard]] Result<std::string> candidate_sha256(std::string_view bytes);
// `MergeDrift` with this text and no member.
[[nodiscard]] model::ModelError recovery_drift(std::string text);

// A reference transaction holding the locks of `references`, taken in the given order.
[[nodiscard]] Result<Libgit2Ptr<git_transaction, git_transaction_free>> lock_references(
    git_repository* repository, std::initializer_list<const std::string*> references);

}  // namespace qvt::git::merge
