#pragma once

// The restrictions a `log` request puts on the commits it shows: committer-time bounds, author
// and message patterns, no merge commits. Every repository's history checks each commit it reads
// against one shared value; rejected commits never reach the merge.
//
// Patterns are PCRE2 expressions matched against raw bytes (no UTF mode), with a match limit:
// a pattern that backtracks without end cannot stall a history, it ends it as a degradation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commit_log/entry.hpp"
#include "model/error.hpp"

namespace qvt::commit_log {

// A compiled pattern, immutable once made; shared by every copy of the filters.
class CompiledPattern {
public:
    ~CompiledPattern();
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    // Nothing when the engine gave up (match limit or resources): the text of its error.
    [[nodiscard]] std::expected<bool, std::string> found_in(std::string_view subject) const;

    [[nodiscard]] static model::Result<std::shared_ptr<const CompiledPattern>> compile(std::string_view option,
                                                                                       std::string_view pattern);

private:
    CompiledPattern(void* code, void* context) : code_(code), context_(context) {}
    void* code_ = nullptr;     // pcre2_code_8
    void* context_ = nullptr;  // pcre2_match_context_8 with the match limit, read-only, shared by matches
};

// The engine's budget of backtracking steps per match.
inline constexpr std::uint32_t pattern_match_limit = 1'000'000;

enum class FilterVerdict : std::uint8_t { Pass, Reject };

struct CommitLogFilters {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::shared_ptr<const CompiledPattern> author;
    std::shared_ptr<const CompiledPattern> message;
    bool no_merges = false;
    bool first_parent = false;

    // The checks that need only the committer time and the parent count: a history applies them
    // before it reads the rest of a commit.
    [[nodiscard]] bool admits(std::int64_t committer_time, std::size_t parent_count) const;
    // A pattern the engine cannot finish is not a verdict: the error names it.
    [[nodiscard]] std::expected<FilterVerdict, std::string> allows(const CommitLogEntry& entry) const;
};

namespace filter {

[[nodiscard]] model::Result<std::int64_t> parse_filter_time(std::string_view text);
// Absent pattern: the filter is off.
[[nodiscard]] model::Result<std::shared_ptr<const CompiledPattern>> compile(std::string_view option,
                                                                            const std::optional<std::string>& pattern);

}  // namespace filter

}  // namespace qvt::commit_log
