#pragma once

// libgit2 as inspection uses it: repositories opened at exactly one directory, error texts, and
// object ids converted between libgit2 and the contract. Handles and initialisation come from
// the Git area's wrappers.

#include <git2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "git/libgit2.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {

using git::ConfigPtr;
using git::IndexPtr;
using git::ReferencePtr;
using git::RepositoryPtr;

using git::ReflogPtr;
using ReferenceIteratorPtr = git::Libgit2Ptr<git_reference_iterator, git_reference_iterator_free>;
using ConfigIteratorPtr = git::Libgit2Ptr<git_config_iterator, git_config_iterator_free>;
using OdbPtr = git::Libgit2Ptr<git_odb, git_odb_free>;
using TagPtr = git::Libgit2Ptr<git_tag, git_tag_free>;
using CommitPtr = git::CommitPtr;
using TreePtr = git::TreePtr;
using StatusListPtr = git::StatusListPtr;

// Git's modes of a regular file, an executable file and a symbolic link, as the index and trees
// record them.
inline constexpr std::uint32_t mode_file = GIT_FILEMODE_BLOB;
inline constexpr std::uint32_t mode_executable = GIT_FILEMODE_BLOB_EXECUTABLE;
inline constexpr std::uint32_t mode_link = GIT_FILEMODE_LINK;

struct GitFailure {
    int code = GIT_ERROR;
    std::string message;  // libgit2's message alone
    std::string text;     // the message with "; class=Name (n); code=Name (n)" where known
};

// The failure libgit2 just reported for `code`.
[[nodiscard]] GitFailure last_failure(int code);

// Opens the repository whose Git directory or top directory is exactly `path`.
[[nodiscard]] std::expected<RepositoryPtr, GitFailure> open_exact(const std::filesystem::path& path, unsigned flags);

// The contract id of a libgit2 id, or the conversion error's display text.
[[nodiscard]] std::expected<ObjectId, std::string> to_contract_oid(ObjectFormat format, const git_oid& oid);
// The libgit2 id with the same bytes, or a message when libgit2 does not take that length.
[[nodiscard]] std::expected<git_oid, std::string> to_git_oid(const ObjectId& id);

}  // namespace qvt::repo_inspect
