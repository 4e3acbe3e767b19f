#pragma once

// A strict reader of the Git index file. libgit2 reads an index leniently and hides what it does
// not understand; the root preservation steps must know exactly what the index holds, so this
// reader takes the file byte by byte and refuses every form they could not reproduce exactly:
// conflicts, flagged entries, noncanonical paths and every extension but the cache tree and the
// resolve-undo record. It never writes the index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge::index_format {

struct RawEntry {
    // Relative to the work tree, without the terminating NUL.
    std::string path;
    // Lowercase hexadecimal object name.
    std::string oid;
    std::uint32_t mode = 0;
    // As stored: bit 15 assume-valid, bit 14 extended, bits 12-13 stage, bits 0-11 name length.
    std::uint16_t flags = 0;
    std::uint16_t extended_flags = 0;
    std::uint8_t stage = 0;

    friend bool operator==(const RawEntry&, const RawEntry&) = default;
};

struct CacheTreeNode {
    // Empty for the root; otherwise the directory path from the root, '/'-separated.
    std::string path;
    // -1 for an invalidated node.
    std::int32_t entry_count = 0;

    friend bool operator==(const CacheTreeNode&, const CacheTreeNode&) = default;
};

struct RawIndex {
    // File order, strictly increasing by path bytes.
    std::vector<RawEntry> entries;
    // Pre-order; absent when the file has no cache tree.
    std::optional<std::vector<CacheTreeNode>> cache_tree;
    std::uint32_t version = 0;
};

// The hash of the repository's object format: 20 bytes (SHA-1) or 32 (SHA-256).
enum class IndexHash : std::uint8_t { Sha1 = 20, Sha256 = 32 };

// Reads `<git dir>/index` whole through `file_system`. A read failure is `IoError`; every
// refusal is `PreservationEvidenceMismatch`.
[[nodiscard]] Result<RawIndex> read(const filesystem::FileSystem& file_system, git_repository* repository);
// The same checks over bytes already in memory.
[[nodiscard]] Result<RawIndex> parse(std::span<const std::uint8_t> bytes, IndexHash hash);
// The nodes of one cache-tree payload, in pre-order.
[[nodiscard]] Result<std::vector<CacheTreeNode>> parse_cache_tree(std::span<const std::uint8_t> payload,
                                                                  IndexHash hash);
// After managed entries were rewritten, the cache tree's root and every node that is an
// ancestor directory of a managed path must be invalidated (entry count -1).
[[nodiscard]] Result<void> require_managed_tree_invalidation(const RawIndex& index,
                                                             const std::vector<std::string>& managed_paths);

}  // namespace qvt::git::merge::index_format
