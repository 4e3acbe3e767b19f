#pragma once

// The workspace repository's Git index, recorded losslessly: every entry with all its stat data,
// what each tracked path is in the worktree (never following a link), and the identity and
// content digest of the index file the backend read.

#include <optional>
#include <string>
#include <vector>

#include "checked/catalog/codec.hpp"
#include "checked/provider/retained.hpp"

namespace qvt::checked::provider {

struct IndexTimestampV1 {
    std::int32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const IndexTimestampV1&, const IndexTimestampV1&) = default;
};

struct LosslessIndexEntry {
    std::string path;
    std::string object_id;
    IndexTimestampV1 ctime;
    IndexTimestampV1 mtime;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t file_size = 0;
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;
    std::uint8_t stage = 0;
    friend bool operator==(const LosslessIndexEntry&, const LosslessIndexEntry&) = default;
};

enum class TrackedWorktreeKind : std::uint8_t { Absent = 0, File = 1, Symlink = 2, Directory = 3, Gitlink = 4, Other = 5 };

struct TrackedWorktreeEntry {
    std::string path;
    TrackedWorktreeKind kind = TrackedWorktreeKind::Absent;
    friend bool operator==(const TrackedWorktreeEntry&, const TrackedWorktreeEntry&) = default;
};

struct IndexSnapshotFacts {
    std::vector<LosslessIndexEntry> entries;  // by path, then stage
    std::vector<TrackedWorktreeEntry> tracked;  // by path, then kind
    std::optional<Bytes> index_identity;
    std::optional<Bytes> index_canonical_identity;
    std::optional<catalog::Digest32> index_digest;
    friend bool operator==(const IndexSnapshotFacts&, const IndexSnapshotFacts&) = default;
};

struct ObservedIndex {
    IndexSnapshotFacts facts;
    std::optional<RetainedFile> file;
};

// `root` holds the retained workspace root and Git directory.
[[nodiscard]] CheckedFsResult<ObservedIndex> observe_index(const RetainedPlatformRoot& root);
[[nodiscard]] CheckedFsResult<catalog::Digest32> hash_index_file(const RetainedFile& file);

}  // namespace qvt::checked::provider
