/*
 * Reduces the merged commit-log events to one aggregate status and turns each event into its wire
 * record. The two halves share no state: the collector remembers the worst outcome seen per
 * repository, while project_merged_event works on a single event at a time. The collector must be
 * built with the planned targets, shown the groups and degradations, and asked for finish last,
 * since finish judges only what has been observed so far.
 */
#include "commit_log/aggregate.hpp"

#include <algorithm>
#include <limits>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace qvt::commit_log {

namespace {

using model::ErrorCode;

// Converts without overflow by testing against the limits before multiplying. 9223372036854775
// seconds is the largest value that passes; one more gives nullopt, so the wire field stays empty
// instead of holding a wrapped time. The division rounds toward zero, so the negative limit is the
// same number with a minus sign.
std::optional<std::int64_t> milliseconds(std::int64_t seconds) {
    constexpr std::int64_t factor = 1000;
    if (seconds > std::numeric_limits<std::int64_t>::max() / factor ||
        seconds < std::numeric_limits<std::int64_t>::min() / factor) {
        return std::nullopt;
    }
    return seconds * factor;
}

// Relies on both enums giving the same kind the same number. The optional is always filled; it
// only matches the type of the wire fields.
std::optional<protocol::SourceKind> wire_kind(records::ArtifactSourceKind kind) {
    return static_cast<protocol::SourceKind>(kind);
}

// Byte order with a proper prefix first: std::string's own comparison.
bool member_order(const CommitLogEntry& left, const CommitLogEntry& right) {
    // The target id decides first and the commit id breaks ties, so the order does not depend on
    // how the merge delivered the entries.
    if (left.target.id != right.target.id) {
        return left.target.id < right.target.id;
    }
    return left.commit < right.commit;
}

// Fills only the degradation payload and sets the kind to match, as project_merged_event does for
// an entry. Kind and payload have to be changed together.
protocol::LogOutputRecord degradation_record(const CommitLogDegradation& degradation) {
    protocol::LogDegradation wire;
    wire.member_id = degradation.target.id;
    wire.member_path = degradation.target.path;
    wire.source_kind = wire_kind(degradation.target.kind);
    wire.reason = wire_reason(degradation.reason);
    wire.operand = degradation.endpoint;
    wire.message = degradation.message;
    protocol::LogOutputRecord record;
    record.kind = protocol::LogOutputRecordKind::Degradation;
    record.degradation = std::move(wire);
    return record;
}

}  // namespace

CommitLogAggregateCollector::CommitLogAggregateCollector(const std::vector<CommitLogTarget>& targets, bool strict)
    : strict_(strict) {
    // outcomes_ and index_ are built together: the map holds positions in the vector, so outcomes_
    // must not be reordered or shrunk afterwards.
    outcomes_.reserve(targets.size());
    for (const CommitLogTarget& target : targets) {
        index_[target.id] = outcomes_.size();
        outcomes_.push_back(CommitLogMemberOutcome{target, 0});
    }
}

model::Result<std::size_t> CommitLogAggregateCollector::position(const std::string& id) const {
    const auto found = index_.find(id);
    if (found == index_.end()) {
        return model::fail(ErrorCode::InternalError, "commit-log event names a repository that was not planned");
    }
    return found->second;
}

// Only a repository at 0 is raised to 1, so a commit that arrives after a degradation does not
// hide it. An unknown id ends the call at once, with the entries before it already counted.
model::Result<void> CommitLogAggregateCollector::observe_group(const CommitLogGroup& group) {
    for (const CommitLogEntry& entry : group.entries) {
        const std::size_t at = QVT_TRY(position(entry.target.id));
        if (outcomes_[at].status == 0) {
            outcomes_[at].status = 1;
        }
    }
    return {};
}

model::Result<void> CommitLogAggregateCollector::observe_degradation(const CommitLogDegradation& degradation) {
    // Set before the lookup, and never cleared, so in strict mode finish reports Failed after any
    // degradation, even a mild one.
    degraded_ = true;
    const std::size_t at = QVT_TRY(position(degradation.target.id));
    std::uint8_t& status = outcomes_[at].status;
    // Failed is final. Without this return, a later milder degradation of the same repository
    // would lower 3 to 2.
    if (status == 3) {
        return {};
    }
    // These three reasons mean the repository could not deliver its history, so it counts as
    // failed. The others, such as an unborn HEAD or a revision that does not resolve, only mark it
    // degraded, and finish does not hold that against the result unless strict is set.
    switch (degradation.reason) {
        case CommitLogDegradationReason::NotGitMember:
        case CommitLogDegradationReason::RepositoryUnavailable:
        case CommitLogDegradationReason::HistoryFailure: status = 3; break;
        default: status = 2; break;
    }
    return {};
}

protocol::AggregateStatus CommitLogAggregateCollector::finish() const {
    if (strict_ && degraded_) {
        return protocol::AggregateStatus::Failed;
    }
    const auto has = [&](std::uint8_t status) {
        return std::any_of(outcomes_.begin(), outcomes_.end(),
                           [&](const CommitLogMemberOutcome& outcome) { return outcome.status == status; });
    };
    // A failure is Partial only if another repository is still at 1. Outcomes 1 and 3 give
    // Partial, 2 and 3 give Failed, 0 and 3 give Failed, and 1 and 2 give Ok. A repository that
    // emitted commits and then failed stands at 3 and no longer counts as a 1.
    if (has(3)) {
        return has(1) ? protocol::AggregateStatus::Partial : protocol::AggregateStatus::Failed;
    }
    return protocol::AggregateStatus::Ok;
}

namespace {

// Text as the wire carries it; `lossy` is set when it had to be repaired. Every field, a name as
// a subject, is repaired alike: each byte that is not UTF-8 written as its octal escape, as every
// other answer shows such bytes, so none is lost or read in another encoding. Valid text, nearly
// all of it, is copied whole.
std::string wire_text(std::string_view bytes, bool& lossy) {
    if (base::valid_utf8(bytes)) {
        return std::string(bytes);
    }
    // The flag is only ever raised here, never reset, so one variable can be passed through
    // several fields and ends up true if any of them was repaired.
    lossy = true;
    return base::escaped_invalid_utf8(bytes);
}

protocol::GitObjectIdentity project_identity(const CommitLogIdentity& identity, bool& lossy) {
    protocol::GitObjectIdentity wire;
    wire.name = wire_text(identity.name, lossy);
    wire.email = wire_text(identity.email, lossy);
    wire.time_ms = milliseconds(identity.time);
    wire.timezone_offset_minutes = identity.offset;
    return wire;
}

}  // namespace

// For callers that have no use for the repair flag: the text is repaired all the same, but nothing
// reports it.
protocol::GitObjectIdentity project_identity(const CommitLogIdentity& identity) {
    bool lossy = false;
    return project_identity(identity, lossy);
}

protocol::LogDegradationReason wire_reason(CommitLogDegradationReason reason) {
    switch (reason) {
        case CommitLogDegradationReason::NotGitMember: return protocol::LogDegradationReason::NotGitMember;
        case CommitLogDegradationReason::RepositoryUnavailable:
            return protocol::LogDegradationReason::RepositoryUnavailable;
        case CommitLogDegradationReason::UnbornHead: return protocol::LogDegradationReason::UnbornHead;
        case CommitLogDegradationReason::UnresolvedRevision: return protocol::LogDegradationReason::UnresolvedRevision;
        case CommitLogDegradationReason::SnapshotEndpoint: return protocol::LogDegradationReason::SnapshotUnavailable;
        case CommitLogDegradationReason::LockEndpoint: return protocol::LogDegradationReason::LockUnavailable;
        // A history failure shares its wire reason with an unavailable repository, so on the wire
        // only the message can tell the two apart.
        case CommitLogDegradationReason::HistoryFailure: return protocol::LogDegradationReason::RepositoryUnavailable;
    }
    // Reached only if the value matches no enumerator; a new enumerator without its own case would
    // also end up here.
    return protocol::LogDegradationReason::RepositoryUnavailable;
}

// Groups need at least one entry, because the first in member order lends the record its author,
// committer and message. The entries are sorted through pointers, which leaves the const group
// untouched and copies no messages.
model::Result<protocol::LogOutputRecord> project_merged_event(const CommitLogMergedEvent& event, bool include_body) {
    if (const auto* degradation = std::get_if<CommitLogDegradation>(&event)) {
        return degradation_record(*degradation);
    }
    const CommitLogGroup& group = std::get<CommitLogGroup>(event);
    if (group.entries.empty()) {
        return model::fail(ErrorCode::InternalError, "commit-log group is empty");
    }
    std::vector<const CommitLogEntry*> ordered;
    ordered.reserve(group.entries.size());
    for (const CommitLogEntry& entry : group.entries) {
        ordered.push_back(&entry);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const CommitLogEntry* left, const CommitLogEntry* right) {
        return member_order(*left, *right);
    });
    const CommitLogEntry& representative = *ordered.front();

    // The first newline splits the message. "Fix\nmore" gives subject "Fix" and body "more";
    // "Fix\n\nmore" gives the body "\nmore", keeping the blank line; "Fix" alone gives no body.
    // The views point into the representative entry, which outlives them.
    const std::string_view message = representative.message;
    const std::size_t newline = message.find('\n');
    const std::string_view subject = message.substr(0, newline);
    const std::optional<std::string_view> body =
        newline == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(message.substr(newline + 1));

    protocol::LogEntry wire;
    for (const CommitLogEntry* entry : ordered) {
        protocol::LogEntryMember member;
        member.member_id = entry->target.id;
        member.member_path = entry->target.path;
        member.source_kind = wire_kind(entry->target.kind);
        member.commit_id = entry->commit;
        member.parent_ids = entry->parents;
        wire.members.push_back(std::move(member));
    }
    switch (group.identity.kind) {
        case GroupIdentity::Kind::Single: wire.provenance = {protocol::LogMergeKind::Single, std::nullopt}; break;
        case GroupIdentity::Kind::Marker:
            wire.provenance = {protocol::LogMergeKind::Marker, group.identity.commit_id};
            break;
        case GroupIdentity::Kind::Heuristic: wire.provenance = {protocol::LogMergeKind::Heuristic, std::nullopt}; break;
        // The wire has no merge kind for a broken marker, so such a commit goes out as Single with
        // the text "marker-invalid" where a valid marker would carry its id.
        case GroupIdentity::Kind::Opaque:
            wire.provenance = {protocol::LogMergeKind::Single, std::string("marker-invalid")};
            break;
    }
    bool lossy = false;
    wire.author = project_identity(representative.author, lossy);
    wire.committer = project_identity(representative.committer, lossy);
    wire.summary = wire_text(subject, lossy);
    // The body is repaired only when it was asked for, so bad bytes in an omitted body do not set
    // lossy. A message ending right after its subject's newline has an empty body, which is left
    // out.
    if (include_body && body) {
        std::string decoded = wire_text(*body, lossy);
        if (!decoded.empty()) {
            wire.body = std::move(decoded);
        }
    }
    // The milliseconds may be missing when the time is too large to convert; the seconds below
    // always carry the exact value. The group's time is its latest committer time, which may
    // belong to an entry other than the representative.
    wire.time_ms = milliseconds(group.time);
    wire.author_seconds = representative.author.time;
    wire.committer_seconds = representative.committer.time;
    wire.time_seconds = group.time;
    wire.lossy = lossy;

    protocol::LogOutputRecord record;
    record.kind = protocol::LogOutputRecordKind::Entry;
    record.entry = std::move(wire);
    return record;
}

}  // namespace qvt::commit_log
