/*
 * Reads the operation marker out of commit messages and decides how commits are grouped and
 * labelled. marker_identity sorts a message into unmarked, invalid or marked; joins_by_likeness is
 * the test for unmarked commits, and group_identity turns the marker and entry count into the
 * label of a group. Both grouped and single commits end in finished_group, which sets the group's
 * time.
 */
#include "commit_log/coalesce.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "base/strings.hpp"

namespace qvt::commit_log {

namespace {

constexpr std::string_view marker_key = "QVT-Commit-ID";
constexpr std::string_view commit_line_prefix = "QVT-Commit-ID: ";
constexpr std::string_view workspace_line_prefix = "QVT-Workspace-ID: ";
constexpr std::string_view origin_line_prefix = "QVT-Origin-URL-Hash: sha256:";

// Deliberately looser than the exact prefix: letter case is ignored, and the key may be followed
// by a tab, space, colon, equals sign or nothing. "qvt-commit-id=x" thus counts as a marker line
// and makes the message invalid instead of unmarked, while "QVT-Commit-IDs" does not count.
bool is_marker_line(std::string_view line) {
    if (line.size() < marker_key.size()) {
        return false;
    }
    for (std::size_t index = 0; index < marker_key.size(); ++index) {
        if (base::ascii_lower(line[index]) != base::ascii_lower(marker_key[index])) {
            return false;
        }
    }
    if (line.size() == marker_key.size()) {
        return true;
    }
    const char next = line[marker_key.size()];
    return next == '\t' || next == ' ' || next == ':' || next == '=';
}

}  // namespace

// Expects lower-case 8-4-4-4-12 form, with the version digit 7 at index 14 and the variant digit
// at index 19. Upper-case digits are refused, so one id has a single spelling and markers can be
// compared as plain text.
bool canonical_uuid_v7(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return false;
        } else if (index == 14) {
            if (c != '7') return false;
        } else if (index == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        } else if (!base::is_lower_hex(std::string_view(&c, 1))) {
            return false;
        }
    }
    return true;
}

bool valid_origin_url_hash(std::string_view line) {
    // 92 is the prefix's 28 characters plus 64 hex digits, the length of a SHA-256 digest.
    if (line.size() != 92 || !line.starts_with(origin_line_prefix)) {
        return false;
    }
    const std::string_view digest = line.substr(origin_line_prefix.size());
    return base::is_lower_hex(digest);
}

MarkerIdentity marker_identity(std::string_view message) {
    const MarkerIdentity invalid{MarkerIdentity::Kind::Invalid, {}};
    std::optional<std::string_view> marker_line;
    std::size_t start = 0;
    // The whole message is scanned, not just its end, so a second marker line anywhere makes it
    // invalid. The loop ends after the last line, which may lack a newline.
    while (true) {
        const std::size_t end = message.find('\n', start);
        const std::string_view line =
            message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (is_marker_line(line)) {
            if (marker_line) {
                return invalid;
            }
            marker_line = line;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (!marker_line) {
        return MarkerIdentity{};
    }
    // The trailer is what follows the last blank line. In "Fix\n\nQVT-Commit-ID:
    // <id>\nQVT-Workspace-ID: w\n" the blank is found at 3 and the paragraph starts at 5. One
    // final newline is dropped; a message ending in two leaves an empty paragraph and is invalid.
    const std::size_t blank = message.rfind("\n\n");
    if (blank == std::string_view::npos) {
        return invalid;
    }
    std::string_view paragraph = message.substr(blank + 2);
    if (paragraph.ends_with('\n')) {
        paragraph.remove_suffix(1);
    }
    const std::size_t first_break = paragraph.find('\n');
    if (paragraph.empty() || first_break == std::string_view::npos) {
        return invalid;
    }
    const std::string_view line1 = paragraph.substr(0, first_break);
    // The single marker line found above must open the trailer; one in the subject or further down
    // fails here.
    if (line1 != *marker_line || line1.size() < commit_line_prefix.size() || !line1.starts_with(commit_line_prefix)) {
        return invalid;
    }
    const std::string_view rest = paragraph.substr(first_break + 1);
    const std::size_t second_break = rest.find('\n');
    const std::string_view line2 = rest.substr(0, second_break);
    if (!line2.starts_with(workspace_line_prefix) || line2.size() <= workspace_line_prefix.size()) {
        return invalid;
    }
    const std::string_view id = line1.substr(commit_line_prefix.size());
    if (!canonical_uuid_v7(id)) {
        return invalid;
    }
    // The origin hash line is optional, but if anything follows the workspace line it must be
    // exactly that one line.
    if (second_break != std::string_view::npos) {
        const std::string_view line3 = rest.substr(second_break + 1);
        if (line3.find('\n') != std::string_view::npos || !valid_origin_url_hash(line3)) {
            return invalid;
        }
    }
    return MarkerIdentity{MarkerIdentity::Kind::Marker, std::string(id)};
}

TimeExtent TimeExtent::with(std::int64_t time) const {
    return {std::min(low, time), std::max(high, time)};
}

std::int64_t TimeExtent::spread() const {
    // With low at -1 and high at the maximum, the limit is the maximum minus 1, so the result
    // saturates. Adding a negative low to the maximum cannot overflow, and for a low of zero or
    // more the plain subtraction fits.
    if (low < 0 && high > std::numeric_limits<std::int64_t>::max() + low) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return high - low;
}

bool joins_by_likeness(const CommitLogEntry& first, const TimeExtent& committer, const TimeExtent& author,
                       const CommitLogEntry& entry) {
    // The window bounds the whole extent, not the gap to the nearest entry, so a chain of close
    // commits cannot stretch a group. With committer times 100 to 106, an entry at 96 spans 10 and
    // may join; one at 95 spans 11 and may not.
    return entry.message == first.message && entry.author.name == first.author.name &&
           entry.author.email == first.author.email &&
           committer.with(entry.committer.time).spread() <= heuristic_window_seconds &&
           author.with(entry.author.time).spread() <= heuristic_window_seconds;
}

GroupIdentity group_identity(MarkerIdentity marker, std::size_t entry_count) {
    switch (marker.kind) {
        case MarkerIdentity::Kind::Unmarked:
            return {entry_count > 1 ? GroupIdentity::Kind::Heuristic : GroupIdentity::Kind::Single, {}};
        case MarkerIdentity::Kind::Invalid: return {GroupIdentity::Kind::Opaque, {}};
        case MarkerIdentity::Kind::Marker: break;
    }
    return {GroupIdentity::Kind::Marker, std::move(marker.commit_id)};
}

CommitLogGroup uncoalesced_group(CommitLogEntry entry) {
    // The marker is read before the entry is moved away, since the message goes with it.
    const bool invalid = marker_identity(entry.message).kind == MarkerIdentity::Kind::Invalid;
    std::vector<CommitLogEntry> one;
    one.push_back(std::move(entry));
    return finished_group(std::move(one),
                          GroupIdentity{invalid ? GroupIdentity::Kind::Opaque : GroupIdentity::Kind::Single, {}});
}

CommitLogGroup finished_group(std::vector<CommitLogEntry> entries, GroupIdentity identity) {
    CommitLogGroup group;
    group.identity = std::move(identity);
    // Starting from the lowest value lets times before 1970, which are negative, win the maximum.
    // An empty list would leave that value as the group's time.
    group.time = std::numeric_limits<std::int64_t>::min();
    for (const CommitLogEntry& entry : entries) {
        group.time = std::max(group.time, entry.committer.time);
    }
    group.entries = std::move(entries);
    return group;
}

}  // namespace qvt::commit_log
