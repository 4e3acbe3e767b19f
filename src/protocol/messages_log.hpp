/*
 * Splits a history query into a short exchange and a separate output. `LogRequest` carries the
 * query, `LogResponse` returns just a `log_id`, and the history itself consists of
 * `LogOutputRecord` values that the response does not contain. A record has a `kind` and two
 * optional payloads: an entry, which can cover commits of several members, or a degradation, which
 * says why a member's history could not be given. Several members are optional in the type
 * although the writer fills them, so reading is more tolerant than writing.
 */
#pragma once

// Messages of `log` and `LogOutputRecord`, the record a commit-history output is made of. The
// core both writes and reads the records: every record written must read back.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

enum class LogOutputRecordKind : std::uint8_t { Entry = 0, Degradation = 1 };
enum class LogMergeKind : std::uint8_t { Single = 0, Marker = 1, Heuristic = 2 };
// The value 1 has no name and is never written; a reader accepts it.
enum class LogDegradationReason : std::uint8_t {
    RepositoryUnavailable = 0,
    Unnamed1 = 1,
    UnbornHead = 2,
    UnresolvedRevision = 3,
    SnapshotUnavailable = 4,
    LockUnavailable = 5,
    NotGitMember = 6,
};

template <>
struct WireEnum<LogOutputRecordKind> {
    static constexpr std::string_view name = "LogOutputRecordKind";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<LogMergeKind> {
    static constexpr std::string_view name = "LogMergeKind";
    static constexpr std::size_t count = 3;
};
template <>
struct WireEnum<LogDegradationReason> {
    static constexpr std::string_view name = "LogDegradationReason";
    // Counts the unnamed value 1 as well. Counting just the six named reasons would give 6 and put
    // `NotGitMember`, whose value is 6, outside the range 0 to `count` - 1.
    static constexpr std::size_t count = 7;
};

// ---- request -----------------------------------------------------------------------------------

struct LogOptions {
    // Test for `<= 0` before using it as a bound. Taken literally, 0 would return no entries, and
    // -1 converted to an unsigned type would become a huge number.
    std::optional<std::int64_t> limit;  // 0 or below: no limit
    // Both time bounds are plain text here; nothing in the struct parses them or checks that
    // `since` comes before `until`.
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> author_pattern;
    std::optional<std::string> message_pattern;
    std::optional<bool> no_merges;
    std::optional<bool> first_parent;
    std::optional<bool> fail_on_degradation;
    // Needs `value_or(true)` when read, so that a sender who omits the key still gets coalesced
    // entries.
    std::optional<bool> coalesce;  // absent: true
    std::optional<bool> include_body;

    static constexpr auto fields = fields_list{
        field<1>(&LogOptions::limit),           field<2>(&LogOptions::since),
        field<3>(&LogOptions::until),           field<4>(&LogOptions::author_pattern),
        field<5>(&LogOptions::message_pattern), field<6>(&LogOptions::no_merges),
        field<7>(&LogOptions::first_parent),    field<8>(&LogOptions::fail_on_degradation),
        field<9>(&LogOptions::coalesce),        field<10>(&LogOptions::include_body),
    };
    friend bool operator==(const LogOptions&, const LogOptions&) = default;
};

struct LogRequest {
    static constexpr std::string_view wire_name = "LogRequest";
    RequestMeta meta;
    // Keeps key 2 typed as an optional text, so a request that sends it still decodes. Giving the
    // key to a value of another type would break such senders.
    std::optional<std::string> reserved_text;  // accepted, never read
    // Kept apart from `pathspecs`, so a text that could be a revision or a file needs no `--` to
    // settle it, as it would on Git's command line.
    std::vector<std::string> operands;
    std::vector<std::string> pathspecs;
    // Absence has two levels: no options at all, or options whose members are null. Code that
    // reads a setting must give both the same default, so `coalesce` is true in either case.
    std::optional<LogOptions> options;
    std::optional<bool> tagged;

    static constexpr auto fields = fields_list{
        field<1>(&LogRequest::meta),      field<2>(&LogRequest::reserved_text), field<3>(&LogRequest::operands),
        field<4>(&LogRequest::pathspecs), field<5>(&LogRequest::options),       field<6>(&LogRequest::tagged),
    };
    friend bool operator==(const LogRequest&, const LogRequest&) = default;
};

// ---- response ----------------------------------------------------------------------------------

struct LogOutputRef {
    // The one link from the response to its records, so a caller has to keep it to find the
    // output.
    std::string log_id;

    static constexpr auto fields = fields_list{field<1>(&LogOutputRef::log_id)};
    friend bool operator==(const LogOutputRef&, const LogOutputRef&) = default;
};

struct LogResponse {
    static constexpr std::string_view wire_name = "LogResponse";
    ResponseEnvelope envelope;
    LogOutputRef output;

    static constexpr auto fields = fields_list{field<1>(&LogResponse::envelope), field<2>(&LogResponse::output)};
    friend bool operator==(const LogResponse&, const LogResponse&) = default;
};

// ---- output records ----------------------------------------------------------------------------

struct LogEntryMember {
    std::string member_id;                   // "@root" for the root
    std::string member_path;                 // "." for the root
    std::optional<SourceKind> source_kind;   // always written; `Git` for the root
    std::string commit_id;
    // In Git the number of parents tells the kind of commit: none for a first commit, one for an
    // ordinary commit, two or more for a merge. The order counts too, as the first parent is the
    // line that was merged into, so the list must not be sorted.
    std::vector<std::string> parent_ids;

    static constexpr auto fields = fields_list{
        field<1>(&LogEntryMember::member_id), field<2>(&LogEntryMember::member_path),
        field<3>(&LogEntryMember::source_kind), field<4>(&LogEntryMember::commit_id),
        field<5>(&LogEntryMember::parent_ids),
    };
    friend bool operator==(const LogEntryMember&, const LogEntryMember&) = default;
};

struct LogMergeProvenance {
    LogMergeKind kind = LogMergeKind::Single;
    // Compare with "marker-invalid" before treating the text as an identifier, since both share
    // this member.
    std::optional<std::string> marker;  // the workspace commit identifier, or "marker-invalid"

    static constexpr auto fields = fields_list{field<1>(&LogMergeProvenance::kind), field<2>(&LogMergeProvenance::marker)};
    friend bool operator==(const LogMergeProvenance&, const LogMergeProvenance&) = default;
};

// One entry can stand for commits in several repositories. Each element of `members` has its own
// commit id and parents, while author, committer, summary and times exist once for the whole
// entry. An uncoalesced history fits the same shape with one element.
struct LogEntry {
    std::vector<LogEntryMember> members;
    LogMergeProvenance provenance;
    GitObjectIdentity author;
    GitObjectIdentity committer;
    std::string summary;
    // Null and an empty text are different values, so a body that was left out can be told from
    // one that is empty.
    std::optional<std::string> body;
    // Counts in milliseconds, the three members below in seconds. For example, 1,700,000,000
    // seconds is 1,700,000,000,000 milliseconds, which no longer fits 32 bits.
    std::optional<std::int64_t> time_ms;
    std::int64_t author_seconds = 0;
    std::int64_t committer_seconds = 0;
    std::int64_t time_seconds = 0;
    std::optional<bool> lossy;  // always written by the service

    static constexpr auto fields = fields_list{
        field<1>(&LogEntry::members),        field<2>(&LogEntry::provenance),
        field<3>(&LogEntry::author),         field<4>(&LogEntry::committer),
        field<5>(&LogEntry::summary),        field<6>(&LogEntry::body),
        field<7>(&LogEntry::time_ms),        field<8>(&LogEntry::author_seconds),
        field<9>(&LogEntry::committer_seconds), field<10>(&LogEntry::time_seconds),
        field<11>(&LogEntry::lossy),
    };
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Keys 1 to 3 match those of `LogEntryMember`, so a reader can identify the member in the same way
// for both payloads.
struct LogDegradation {
    std::string member_id;
    std::string member_path;
    // Test it before use, as the assurance given for `LogEntryMember` is not repeated here.
    std::optional<SourceKind> source_kind;
    LogDegradationReason reason = LogDegradationReason::RepositoryUnavailable;
    std::optional<std::string> operand;
    std::optional<std::string> message;

    static constexpr auto fields = fields_list{
        field<1>(&LogDegradation::member_id), field<2>(&LogDegradation::member_path),
        field<3>(&LogDegradation::source_kind), field<4>(&LogDegradation::reason),
        field<5>(&LogDegradation::operand),   field<6>(&LogDegradation::message),
    };
    friend bool operator==(const LogDegradation&, const LogDegradation&) = default;
};

// The reader does not check that `kind` matches the filled field.
struct LogOutputRecord {
    // A default-made record says `Entry` while both payloads are null. A consumer should therefore
    // test the optional it is about to use and not rely on `kind` alone.
    LogOutputRecordKind kind = LogOutputRecordKind::Entry;
    std::optional<LogEntry> entry;
    std::optional<LogDegradation> degradation;

    static constexpr auto fields = fields_list{
        field<1>(&LogOutputRecord::kind), field<2>(&LogOutputRecord::entry), field<3>(&LogOutputRecord::degradation),
    };
    friend bool operator==(const LogOutputRecord&, const LogOutputRecord&) = default;
};

}  // namespace qvt::protocol
