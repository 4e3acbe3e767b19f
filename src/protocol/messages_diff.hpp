/*
 * Declares the wire shapes of a diff exchange: a request with optional settings, a manifest
 * response made of file entries, summaries, targets and exclusions, and the records of the output
 * log. Each struct ties its members to integer keys through `fields`, and each enumeration has a
 * `WireEnum`; the generic codec works from these tables alone. `DiffRepoScope` recurs in most of
 * the nested shapes to say which repository a piece belongs to. The keys and enumerator values are
 * the contract with clients, whereas member names and their order in the struct are not sent.
 */
#pragma once

// Messages of `diff` and `DiffOutputRecord`, one record of a `diff.output` log. The response and
// the records are only written; the request is only read.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// Only `Patch` and `Raw` make a log; 8 and 9 (composite formats) are refused; the remaining
// values are accepted and treated alike (no log), and what they mean to a client is its own.
enum class DiffOutputFormat : std::uint8_t {
    // These numbers are sent as they stand, and the `count` of this enumeration relies on them
    // running from 0 to 10 without a gap.
    Patch = 0,
    Raw = 1,
    Format2 = 2,
    Format3 = 3,
    Format4 = 4,
    Format5 = 5,
    Format6 = 6,
    Format7 = 7,
    PatchWithRaw = 8,
    PatchWithStat = 9,
    Format10 = 10,
};
// `Default` is a wire value of its own. In `DiffOptions` the algorithm can also be null, so an
// absent choice and an explicit 0 remain distinguishable.
enum class DiffAlgorithm : std::uint8_t { Default = 0, Myers = 1, Minimal = 2, Patience = 3 };
enum class DiffWhitespaceMode : std::uint8_t { None = 0, IgnoreAll = 1, IgnoreChange = 2, IgnoreAtEol = 3, IgnoreBlankLines = 4 };
enum class DiffManifestMode : std::uint8_t { Full = 0, SummaryOnly = 1 };
enum class DiffComparisonKind : std::uint8_t {
    WorktreeToIndex = 0,
    IndexToRevision = 1,
    WorktreeToRevision = 2,
    RevisionToRevision = 3,
};
// Carried by `DiffExcludedTarget`, where it is required: an exclusion cannot be written without
// one of these values.
enum class DiffExclusionReason : std::uint8_t {
    NotInSnapshot = 0,
    UnusableInSnapshot = 1,
    RootNotInSnapshot = 2,
    MissingLocalTags = 3,
};
// The value 4 is never written.
enum class DiffFileStatus : std::uint8_t { Added = 0, Modified = 1, Deleted = 2, Renamed = 3, TypeChanged = 5, Conflicted = 6 };
// The kind tells which optional fields of a `DiffOutputRecord` to expect: `data` goes with
// Content, `stale` and the message with Stale.
enum class DiffOutputRecordKind : std::uint8_t { Content = 0, FileBegin = 1, FileEnd = 2, Stale = 3 };

template <>
struct WireEnum<DiffOutputFormat> {
    static constexpr std::string_view name = "DiffOutputFormat";
    // Covers 0 to 10, so the refused formats 8 and 9 still pass the reader and have to be turned
    // away after decoding. A value of 11 already fails there with UnknownEnum.
    static constexpr std::size_t count = 11;
};
template <>
struct WireEnum<DiffAlgorithm> {
    static constexpr std::string_view name = "DiffAlgorithm";
    static constexpr std::size_t count = 4;
};
template <>
struct WireEnum<DiffWhitespaceMode> {
    static constexpr std::string_view name = "DiffWhitespaceMode";
    // Has to grow together with the enumeration: with a count of 5, a new enumerator 5 would be
    // refused as UnknownEnum on reading.
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<DiffManifestMode> {
    static constexpr std::string_view name = "DiffManifestMode";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<DiffComparisonKind> {
    static constexpr std::string_view name = "DiffComparisonKind";
    static constexpr std::size_t count = 4;
};
template <>
struct WireEnum<DiffExclusionReason> {
    static constexpr std::string_view name = "DiffExclusionReason";
    static constexpr std::size_t count = 4;
};
template <>
struct WireEnum<DiffFileStatus> {
    static constexpr std::string_view name = "DiffFileStatus";
    // Listed because the values have a gap at 4. A count of 6 would admit 4 and shut out
    // Conflicted (6); a count of 7 would admit 4 as well.
    static constexpr std::array values{DiffFileStatus::Added,   DiffFileStatus::Modified,    DiffFileStatus::Deleted,
                                       DiffFileStatus::Renamed, DiffFileStatus::TypeChanged, DiffFileStatus::Conflicted};
};
template <>
struct WireEnum<DiffOutputRecordKind> {
    static constexpr std::string_view name = "DiffOutputRecordKind";
    static constexpr std::size_t count = 4;
};

// ---- request -----------------------------------------------------------------------------------

// Every option is optional; a request without options reads as one whose options are all absent.
struct DiffOptions {
    std::optional<DiffOutputFormat> output_format;
    // The reader does not range-check integers, so a negative or huge number arrives here
    // unchanged. This holds for every integer option below, and limits are up to the code that
    // uses them.
    std::optional<std::int64_t> context_lines;
    std::optional<std::int64_t> inter_hunk_context;
    std::optional<DiffAlgorithm> algorithm;
    std::optional<DiffWhitespaceMode> whitespace;
    // Three states reach the service: null, false and true. Reading null as false loses the
    // difference between an option left out and one switched off.
    std::optional<bool> find_renames;
    std::optional<bool> find_copies;
    std::optional<std::int64_t> rename_threshold;
    std::optional<std::int64_t> rename_limit;
    std::optional<bool> binary;
    std::optional<bool> text;
    std::optional<bool> full_index;
    std::optional<std::int64_t> abbrev;
    std::optional<bool> reverse;
    std::optional<bool> nul_terminated;
    std::optional<std::string> src_prefix;
    std::optional<std::string> dst_prefix;
    std::optional<bool> no_prefix;
    std::optional<std::string> line_prefix;
    std::optional<std::string> ignore_submodules;
    std::optional<std::string> diff_filter;
    std::optional<DiffManifestMode> manifest_mode;
    std::optional<bool> include_entries;

    // Keys must ascend, or the build stops where the message is first read or written. The reader
    // requires every declared key, optional ones included, so a new key 24 would make it refuse
    // requests from senders that do not yet write it. A key that is reused for another member
    // changes the meaning of existing messages.
    static constexpr auto fields = fields_list{
        field<1>(&DiffOptions::output_format),     field<2>(&DiffOptions::context_lines),
        field<3>(&DiffOptions::inter_hunk_context), field<4>(&DiffOptions::algorithm),
        field<5>(&DiffOptions::whitespace),        field<6>(&DiffOptions::find_renames),
        field<7>(&DiffOptions::find_copies),       field<8>(&DiffOptions::rename_threshold),
        field<9>(&DiffOptions::rename_limit),      field<10>(&DiffOptions::binary),
        field<11>(&DiffOptions::text),             field<12>(&DiffOptions::full_index),
        field<13>(&DiffOptions::abbrev),           field<14>(&DiffOptions::reverse),
        field<15>(&DiffOptions::nul_terminated),   field<16>(&DiffOptions::src_prefix),
        field<17>(&DiffOptions::dst_prefix),       field<18>(&DiffOptions::no_prefix),
        field<19>(&DiffOptions::line_prefix),      field<20>(&DiffOptions::ignore_submodules),
        field<21>(&DiffOptions::diff_filter),      field<22>(&DiffOptions::manifest_mode),
        field<23>(&DiffOptions::include_entries),
    };
    friend bool operator==(const DiffOptions&, const DiffOptions&) = default;
};

struct DiffRequest {
    // The name that a caller's declared request name is compared with, byte for byte, so a change
    // of spelling or case breaks callers.
    static constexpr std::string_view wire_name = "DiffRequest";
    RequestMeta meta;
    // Keeps key 2 occupied so that the later keys hold their numbers. The codec still checks it: a
    // missing key, or a value that is neither text nor null, fails the whole request.
    std::optional<std::string> reserved_text;  // accepted, never read
    // Required, like `pathspecs`: a caller with nothing to name sends an empty list, since null is
    // refused with WrongType.
    std::vector<std::string> operands;
    std::vector<std::string> pathspecs;
    // Null and a `DiffOptions` with all fields null mean the same to the service, yet they differ
    // on the wire and compare unequal.
    std::optional<DiffOptions> options;
    std::optional<bool> cached;
    std::optional<bool> merge_base;
    std::optional<bool> tagged;

    static constexpr auto fields = fields_list{
        field<1>(&DiffRequest::meta),      field<2>(&DiffRequest::reserved_text), field<3>(&DiffRequest::operands),
        field<4>(&DiffRequest::pathspecs), field<5>(&DiffRequest::options),       field<6>(&DiffRequest::cached),
        field<7>(&DiffRequest::merge_base), field<8>(&DiffRequest::tagged),
    };
    friend bool operator==(const DiffRequest&, const DiffRequest&) = default;
};

// ---- response ----------------------------------------------------------------------------------

// The root has `root` true and the other fields null; a member has `root` null (never false).
struct DiffRepoScope {
    // Optional so that a member can leave it null. Writing false for a member would break clients
    // that take the mere presence of a value as the mark of the root.
    std::optional<bool> root;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    std::optional<SourceKind> source_kind;

    static constexpr auto fields = fields_list{
        field<1>(&DiffRepoScope::root),        field<2>(&DiffRepoScope::member_id),
        field<3>(&DiffRepoScope::member_path), field<4>(&DiffRepoScope::source_kind),
    };
    friend bool operator==(const DiffRepoScope&, const DiffRepoScope&) = default;
};

// Says what is compared with what. The kind is always written, so an object left untouched goes
// out as WorktreeToIndex (0) with null revisions.
struct DiffComparison {
    DiffComparisonKind kind = DiffComparisonKind::WorktreeToIndex;
    std::optional<std::string> old_revision;
    std::optional<std::string> new_revision;
    std::optional<bool> merge_base;  // true or null, never false

    static constexpr auto fields = fields_list{
        field<1>(&DiffComparison::kind),         field<2>(&DiffComparison::old_revision),
        field<3>(&DiffComparison::new_revision), field<4>(&DiffComparison::merge_base),
    };
    friend bool operator==(const DiffComparison&, const DiffComparison&) = default;
};

// One comparison as it was resolved: `scope` gives the repository and `comparison` the two sides.
// The tree and snapshot texts are null unless the builder fills them. Note that
// `comparison.merge_base` is a flag, while `merge_base_tree` here is a text.
struct DiffParsedTarget {
    std::string target;
    DiffRepoScope scope;
    DiffComparison comparison;
    std::vector<std::string> pathspecs;
    std::optional<std::string> old_tree;
    std::optional<std::string> new_tree;
    std::optional<std::string> merge_base_tree;
    std::optional<std::string> old_snapshot_id;
    std::optional<std::string> new_snapshot_id;

    static constexpr auto fields = fields_list{
        field<1>(&DiffParsedTarget::target),          field<2>(&DiffParsedTarget::scope),
        field<3>(&DiffParsedTarget::comparison),      field<4>(&DiffParsedTarget::pathspecs),
        field<5>(&DiffParsedTarget::old_tree),        field<6>(&DiffParsedTarget::new_tree),
        field<7>(&DiffParsedTarget::merge_base_tree), field<8>(&DiffParsedTarget::old_snapshot_id),
        field<9>(&DiffParsedTarget::new_snapshot_id),
    };
    friend bool operator==(const DiffParsedTarget&, const DiffParsedTarget&) = default;
};

struct DiffExcludedTarget {
    DiffRepoScope scope;
    // The default is a real reason with wire value 0, so a builder that forgets to set it reports
    // NotInSnapshot rather than failing.
    DiffExclusionReason reason = DiffExclusionReason::NotInSnapshot;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> message;

    static constexpr auto fields = fields_list{
        field<1>(&DiffExcludedTarget::scope),       field<2>(&DiffExcludedTarget::reason),
        field<3>(&DiffExcludedTarget::snapshot_id), field<4>(&DiffExcludedTarget::message),
    };
    friend bool operator==(const DiffExcludedTarget&, const DiffExcludedTarget&) = default;
};

// Used both in the manifest's `files` and as the `entry` of a log record, so a change to its keys
// affects both outputs.
struct DiffFileEntry {
    std::string file_id;
    DiffRepoScope scope;
    // Required and preset to Modified (1); an entry whose status is never set is therefore written
    // as a modification.
    DiffFileStatus status = DiffFileStatus::Modified;
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    // The modes are plain integers, and null is distinct from a mode of 0.
    std::optional<std::int64_t> old_mode;
    std::optional<std::int64_t> new_mode;
    std::optional<std::int64_t> similarity;
    // Line counts may be absent here, and null is not the same as 0. The summaries below use plain
    // integers and cannot express that difference.
    std::optional<std::int64_t> insertions;
    std::optional<std::int64_t> deletions;
    std::optional<bool> binary;  // true or null, never false

    static constexpr auto fields = fields_list{
        field<1>(&DiffFileEntry::file_id),     field<2>(&DiffFileEntry::scope),
        field<3>(&DiffFileEntry::status),      field<4>(&DiffFileEntry::old_path),
        field<5>(&DiffFileEntry::new_path),    field<6>(&DiffFileEntry::old_mode),
        field<7>(&DiffFileEntry::new_mode),    field<8>(&DiffFileEntry::similarity),
        field<9>(&DiffFileEntry::insertions),  field<10>(&DiffFileEntry::deletions),
        field<11>(&DiffFileEntry::binary),
    };
    friend bool operator==(const DiffFileEntry&, const DiffFileEntry&) = default;
};

// The flag and the counts are stored side by side and nothing here derives one from another:
// setting `files_changed` to 3 leaves `has_changes` false until it is set too.
struct DiffRepoSummary {
    DiffRepoScope scope;
    bool has_changes = false;
    std::int64_t files_changed = 0;
    std::int64_t insertions = 0;
    std::int64_t deletions = 0;
    std::int64_t entry_count = 0;

    static constexpr auto fields = fields_list{
        field<1>(&DiffRepoSummary::scope),         field<2>(&DiffRepoSummary::has_changes),
        field<3>(&DiffRepoSummary::files_changed), field<4>(&DiffRepoSummary::insertions),
        field<5>(&DiffRepoSummary::deletions),     field<6>(&DiffRepoSummary::entry_count),
    };
    friend bool operator==(const DiffRepoSummary&, const DiffRepoSummary&) = default;
};

// Totals over the repositories, with the per-repository figures beneath them. The totals are
// independent fields: appending a `DiffRepoSummary` to `repositories` leaves `repository_count`
// and the sums as they were, so the builder has to update both levels.
struct DiffSummary {
    bool has_changes = false;
    std::int64_t repository_count = 0;
    std::int64_t changed_repository_count = 0;
    std::int64_t files_changed = 0;
    std::int64_t insertions = 0;
    std::int64_t deletions = 0;
    // Not optional, so without repositories an empty list is written, not null.
    std::vector<DiffRepoSummary> repositories;

    static constexpr auto fields = fields_list{
        field<1>(&DiffSummary::has_changes),              field<2>(&DiffSummary::repository_count),
        field<3>(&DiffSummary::changed_repository_count), field<4>(&DiffSummary::files_changed),
        field<5>(&DiffSummary::insertions),               field<6>(&DiffSummary::deletions),
        field<7>(&DiffSummary::repositories),
    };
    friend bool operator==(const DiffSummary&, const DiffSummary&) = default;
};

struct DiffOutputLogRef {
    std::string log_id;
    // Required here, unlike in the request, so the reference always states a format. Since only
    // Patch and Raw make a log, 0 and 1 are the values to expect.
    DiffOutputFormat output_format = DiffOutputFormat::Patch;
    // The optional starts out holding 1, so 1 is written without being set; only an explicit reset
    // gives null.
    std::optional<std::int64_t> log_variant = 1;  // the diff service always writes 1

    static constexpr auto fields = fields_list{
        field<1>(&DiffOutputLogRef::log_id), field<2>(&DiffOutputLogRef::output_format),
        field<3>(&DiffOutputLogRef::log_variant),
    };
    friend bool operator==(const DiffOutputLogRef&, const DiffOutputLogRef&) = default;
};

struct DiffManifestResponse {
    // The counterpart of the request's name: the response name a caller declares must equal it
    // exactly.
    static constexpr std::string_view wire_name = "DiffManifestResponse";
    ResponseEnvelope envelope;
    std::vector<DiffFileEntry> files;
    // Written even when nothing was found: an untouched summary goes out as false, zeros and an
    // empty list.
    DiffSummary summary;
    std::vector<DiffParsedTarget> targets;
    std::optional<DiffOutputLogRef> output_log;  // present only when a log was written
    std::vector<DiffExcludedTarget> excluded;

    static constexpr auto fields = fields_list{
        field<1>(&DiffManifestResponse::envelope),   field<2>(&DiffManifestResponse::files),
        field<3>(&DiffManifestResponse::summary),    field<4>(&DiffManifestResponse::targets),
        field<5>(&DiffManifestResponse::output_log), field<6>(&DiffManifestResponse::excluded),
    };
    friend bool operator==(const DiffManifestResponse&, const DiffManifestResponse&) = default;
};

// ---- diff.output records -----------------------------------------------------------------------

struct DiffOutputRecord {
    // The preset is FileBegin (1), not the zero value: a content record must set its kind
    // explicitly, or its data goes out labelled as the start of a file.
    DiffOutputRecordKind kind = DiffOutputRecordKind::FileBegin;
    // Optional in this record, while the other shapes that hold a scope require it.
    std::optional<DiffRepoScope> scope;
    std::optional<std::string> file_id;
    std::optional<DiffFileEntry> entry;  // only with `include_entries`
    // A byte string rather than text, because file content need not be valid UTF-8 and has to pass
    // through unchanged.
    std::optional<cbor::Bytes> data;     // content records only
    std::optional<bool> stale;           // stale records only, true
    std::optional<std::string> message;  // stale records only

    // The writer puts out all seven keys for every record, so a content record still carries null
    // for `entry`, `stale` and `message` when they are unset. Readers should test for null, not
    // for a missing key.
    static constexpr auto fields = fields_list{
        field<1>(&DiffOutputRecord::kind),  field<2>(&DiffOutputRecord::scope), field<3>(&DiffOutputRecord::file_id),
        field<4>(&DiffOutputRecord::entry), field<5>(&DiffOutputRecord::data),  field<6>(&DiffOutputRecord::stale),
        field<7>(&DiffOutputRecord::message),
    };
    friend bool operator==(const DiffOutputRecord&, const DiffOutputRecord&) = default;
};

}  // namespace qvt::protocol
