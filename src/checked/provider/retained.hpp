#pragma once

// Directories and files the provider holds open, each pinned to the facts it had when first
// opened: durable identity with the filesystem's object fact, rename domain and lookup mode.
// Later steps work through the open handle and re-check those facts instead of resolving a path
// a second time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "checked/catalog/platform.hpp"
#include "checked/provider/scanner.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"

namespace qvt::checked::provider {

using catalog::Bytes;
using catalog::ObjectIdentityFact;

struct RetainedDirectory {
    ObjectIdentityFact identity;
    Bytes rename_domain;
    filesystem::FsDirectory directory;
    std::uint8_t lookup_mode = 0;

    [[nodiscard]] CheckedFsResult<void> revalidate() const;
    // length, encode_identity, mode byte, length, rename domain.
    [[nodiscard]] Bytes encoded_snapshot_fact() const;
};

struct RetainedFile {
    ObjectIdentityFact identity;
    filesystem::FsFile file;
};

struct RetainedPlatformRoot {
    std::filesystem::path root_path;
    std::filesystem::path git_dir_path;
    std::filesystem::path common_dir_path;
    RetainedDirectory root;
    RetainedDirectory git_dir;
    RetainedDirectory common_dir;
    std::optional<RetainedDirectory> catalog_parent;
    std::optional<RetainedFile> index;
    filesystem::FileSystemPtr fs;
    std::shared_ptr<const git::GitReader> repository;
    CatalogNameBudgetV1 name_budget;

    [[nodiscard]] CheckedFsResult<void> revalidate() const;
};

// length, canonical identity, length, fact bytes (lengths u64 big-endian).
[[nodiscard]] Bytes encode_identity(const ObjectIdentityFact& fact);

[[nodiscard]] CheckedFsResult<RetainedDirectory> retain_opened(filesystem::FsDirectory directory);
[[nodiscard]] CheckedFsResult<RetainedDirectory> retain_ambient(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& path, std::string_view label);
struct RetainedChild {
    std::optional<RetainedDirectory> directory;
    CatalogNameBudgetV1 budget;
};
[[nodiscard]] CheckedFsResult<RetainedChild> retain_optional_child(const RetainedDirectory& parent,
                                                                   std::string_view name, std::string_view label);
[[nodiscard]] CheckedFsResult<RetainedChild> retain_required_child(const RetainedDirectory& parent);
[[nodiscard]] CheckedFsResult<std::optional<RetainedFile>> retain_index_file(const RetainedDirectory& git_directory);
[[nodiscard]] CheckedFsResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                                        const std::filesystem::path& path,
                                                                        std::string_view label);
[[nodiscard]] CheckedFsResult<CatalogNameBudgetV1> reject_equivalent_alias(const filesystem::FsDirectory& parent,
                                                                          std::string_view name, std::uint8_t mode,
                                                                          std::string_view label);
[[nodiscard]] CheckedFsResult<void> revalidate_repository_paths(const RetainedPlatformRoot& root);
// Io "open pre-catalog Git repository", the error's code name and message as the system text.
[[nodiscard]] CheckedFsError git_error(const model::ModelError& error);

// The identity fact of an open file or directory, encoded.
[[nodiscard]] CheckedFsResult<Bytes> file_identity_bytes(const filesystem::FsFile& file);
[[nodiscard]] CheckedFsResult<Bytes> directory_identity_bytes(const filesystem::FsDirectory& dir);

}  // namespace qvt::checked::provider
