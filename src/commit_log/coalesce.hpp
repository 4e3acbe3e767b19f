#pragma once

// Which commits of a history belong to one workspace operation. A workspace commit ends its
// message with a trailer block naming the operation ("QVT-Commit-ID: <uuid v7>"); commits of
// different repositories with the same valid marker form one group. Commits without a marker
// group only when they look like one operation: same message, same author, within 10 seconds.
// A commit whose trailer block is broken stands alone, flagged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commit_log/entry.hpp"

namespace qvt::commit_log {

struct MarkerIdentity {
    enum class Kind : std::uint8_t { Unmarked, Invalid, Marker };
    Kind kind = Kind::Unmarked;
    std::string commit_id;  // only for Marker
    friend bool operator==(const MarkerIdentity&, const MarkerIdentity&) = default;
};

[[nodiscard]] MarkerIdentity marker_identity(std::string_view message);
[[nodiscard]] bool canonical_uuid_v7(std::string_view text);
[[nodiscard]] bool valid_origin_url_hash(std::string_view line);

// Heuristic grouping windows, in seconds.
inline constexpr std::int64_t heuristic_window_seconds = 10;

struct GroupIdentity {
    enum class Kind : std::uint8_t { Single, Heuristic, Marker, Opaque };
    Kind kind = Kind::Single;
    std::string commit_id;  // only for Marker
    friend bool operator==(const GroupIdentity&, const GroupIdentity&) = default;
};

struct CommitLogGroup {
    std::vector<CommitLogEntry> entries;  // never empty
    GroupIdentity identity;
    std::int64_t time = 0;  // the largest committer time of the entries
    friend bool operator==(const CommitLogGroup&, const CommitLogGroup&) = default;
};

namespace coalesce {

struct PendingGroup {
    enum class Identity : std::uint8_t { Unmarked, Opaque, Marker };
    std::vector<CommitLogEntry> entries;
    Identity identity = Identity::Unmarked;
    std::string commit_id;  // only for Marker

    [[nodiscard]] static PendingGroup marker(CommitLogEntry entry, std::string commit_id);
    [[nodiscard]] static PendingGroup opaque(CommitLogEntry entry);
    [[nodiscard]] static PendingGroup unmarked(CommitLogEntry entry);

    [[nodiscard]] bool accepts_repository(const CommitLogEntry& entry) const;
    [[nodiscard]] bool accepts_heuristic(const CommitLogEntry& entry) const;
    [[nodiscard]] CommitLogGroup finish() &&;
};

}  // namespace coalesce

[[nodiscard]] CommitLogGroup finished_group(std::vector<CommitLogEntry> entries, GroupIdentity identity);
[[nodiscard]] std::vector<CommitLogGroup> assemble_commit_log_groups(std::vector<CommitLogEntry> entries,
                                                                     bool coalesce);

}  // namespace qvt::commit_log
