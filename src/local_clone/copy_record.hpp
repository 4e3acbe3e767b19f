#pragma once

// The copy record `.qvt/local-clone-copy.yml` of a local clone: per repository, the protected
// history roots and the uncommitted work that came along with the copy, each work entry with a
// fingerprint of the copied file. Evidence for a later reader; written once by the install.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::local_clone::copy_record {

inline constexpr std::string_view schema = "qvt.local-clone-copy/v1";
inline constexpr std::string_view relative_path = ".qvt/local-clone-copy.yml";

struct Fingerprint {
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
    std::uint64_t inode = 0;
    // Read without following a symbolic link; nothing when the metadata cannot be read.
    [[nodiscard]] static std::optional<Fingerprint> of(const std::filesystem::path& path);
};

struct CopiedEntry {
    std::string path;
    Fingerprint fingerprint;
    repo_inspect::WorkKind kind = repo_inspect::WorkKind::Untracked;
};

struct RepositoryCopy {
    repo_inspect::RepoKey key;
    std::vector<repo_inspect::ProtectedRoot> roots;
    std::vector<CopiedEntry> entries;
};

struct CopyRecord {
    std::string family_id;
    std::string allocation_id;
    std::string source_path;
    std::string mode;
    std::vector<RepositoryCopy> repositories;
};

// Bytes 0x20..0x7E except '%' as they are; every other byte as '%' and two uppercase hex digits.
[[nodiscard]] std::string escape_path(std::string_view bytes);
[[nodiscard]] std::string encode_source(const repo_inspect::RootSource& source);
[[nodiscard]] std::string_view kind_spelling(repo_inspect::WorkKind kind);
// The working-tree root joined with the entry's path less one trailing "/"; nothing when empty.
[[nodiscard]] std::optional<std::filesystem::path> entry_path(const std::filesystem::path& worktree,
                                                              std::string_view path);

[[nodiscard]] std::expected<std::string, std::string> encode(const CopyRecord& record);
// A durable staged write through `file_system`: a fresh temporary beside the record (never
// through a planted link) renamed over it; `.qvt` is created when missing and must not be a
// symbolic link.
[[nodiscard]] std::expected<void, std::string> write(const filesystem::FileSystem& file_system,
                                                     const std::filesystem::path& clone_root, const CopyRecord& record);

}  // namespace qvt::local_clone::copy_record
