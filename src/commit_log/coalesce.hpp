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

// The times a group's entries span, as the lowest and the highest.
struct TimeExtent {
    std::int64_t low = 0;
    std::int64_t high = 0;

    [[nodiscard]] static TimeExtent of(std::int64_t time) { return {time, time}; }
    [[nodiscard]] TimeExtent with(std::int64_t time) const;
    // high - low, saturated: the difference of extreme 64-bit times would overflow.
    [[nodiscard]] std::int64_t spread() const;
};

// Whether an unmarked entry joins an unmarked group: the same message and author as the group's
// first entry, and both the committer and the author times of all of them within the heuristic
// window. The caller has already ruled out a second entry of one repository.
[[nodiscard]] bool joins_by_likeness(const CommitLogEntry& first, const TimeExtent& committer,
                                     const TimeExtent& author, const CommitLogEntry& entry);

// The identity of a finished group, from the marker its entries share: an unmarked group of more
// than one entry is a heuristic one.
[[nodiscard]] GroupIdentity group_identity(MarkerIdentity marker, std::size_t entry_count);

// One entry as it goes out without coalescing: a valid marker is not kept, a broken one still shows.
[[nodiscard]] CommitLogGroup uncoalesced_group(CommitLogEntry entry);

[[nodiscard]] CommitLogGroup finished_group(std::vector<CommitLogEntry> entries, GroupIdentity identity);

}  // namespace qvt::commit_log
