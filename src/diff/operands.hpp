/*
 * Defines the parsed forms an operand passes through, from text halves to endpoints to a
 * comparison. split_range only cuts the text, parse_revision_arg gives the halves a meaning, and
 * parse_comparison_with_snapshot_ids combines up to two operands with the cached and merge-base
 * flags. The tagged functions return the same forms with tag names rewritten to full refs, next to
 * the plain names.
 */
#pragma once

// The revision operands of `diff` and of the commit log: Git's one-revision, two-revision and
// range forms, plus "+<id>" for a workspace snapshot wherever a revision may stand. Pure text
// work; the known snapshot identifiers are handed in.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/diff_types.hpp"
#include "model/error.hpp"

namespace qvt::diff {

// One side of a comparison. A leading "+" decides the kind in parse, which drops it: "+s1" gives
// Snapshot with the text "s1".
struct Endpoint {
    enum class Kind : std::uint8_t { Revision, Snapshot };
    Kind kind = Kind::Revision;
    std::string text;  // the revision text, or the snapshot identifier without "+"

    [[nodiscard]] static Endpoint parse(std::string_view text);
    [[nodiscard]] static Endpoint revision(std::string text) { return {Kind::Revision, std::move(text)}; }
    [[nodiscard]] static Endpoint snapshot(std::string id) { return {Kind::Snapshot, std::move(id)}; }
    [[nodiscard]] bool is_snapshot() const { return kind == Kind::Snapshot; }
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct RangeArg {
    Endpoint from;
    Endpoint to;
    // True for the three-dot form, false for two dots.
    bool symmetric = false;
    friend bool operator==(const RangeArg&, const RangeArg&) = default;
};

// `Single` or `Range`.
using ParsedRevisionArg = std::variant<Endpoint, RangeArg>;

// Which sides are set depends on the kind: TreeToTree has both, TreeToWorktree has old_side alone,
// IndexToWorktree has none, and TreeToIndex has old_side only if a revision was given.
struct ParsedComparison {
    std::optional<Endpoint> old_side;
    std::optional<Endpoint> new_side;
    bool merge_base = false;
    git::ComparisonKind kind = git::ComparisonKind::IndexToWorktree;
    friend bool operator==(const ParsedComparison&, const ParsedComparison&) = default;
};

// A range cut at its dots, before any meaning is given. An empty side stays empty here;
// parse_revision_arg is what turns it into HEAD.
struct SplitRange {
    std::string left;
    std::string right;
    bool symmetric = false;
    friend bool operator==(const SplitRange&, const SplitRange&) = default;
};

[[nodiscard]] std::optional<SplitRange> split_range(std::string_view text);
[[nodiscard]] ParsedRevisionArg parse_revision_arg(std::string_view text);
[[nodiscard]] std::optional<Endpoint> exact_snapshot_endpoint(std::string_view text,
                                                              const std::vector<std::string>& identifiers);
[[nodiscard]] bool legacy_id_participates_in_range(std::string_view operand, std::string_view id);
[[nodiscard]] model::Result<void> reject_ambiguous_legacy_snapshot_range(std::string_view operand,
                                                                         const std::vector<std::string>& identifiers);
[[nodiscard]] model::Result<ParsedRevisionArg> parse_revision_arg_with_snapshot_ids(
    std::string_view operand, const std::vector<std::string>& identifiers);
[[nodiscard]] model::Result<ParsedComparison> lower_two_endpoints(Endpoint a, Endpoint b, bool cached, bool merge_base);
[[nodiscard]] model::Result<ParsedComparison> parse_comparison_with_snapshot_ids(
    const std::vector<std::string>& revisions, bool cached, bool merge_base,
    const std::vector<std::string>& identifiers);

// Exact-tag mode: the endpoint becomes "refs/tags/<name>" and the name joins the list once.
[[nodiscard]] model::Result<void> qualify_tag(Endpoint& endpoint, std::vector<std::string>& tags);

struct TaggedComparison {
    ParsedComparison comparison;
    // The names without "refs/tags/", in order of first use and without duplicates.
    std::vector<std::string> tags;
};
[[nodiscard]] model::Result<TaggedComparison> parse_tagged_comparison(const std::vector<std::string>& operands,
                                                                      bool cached, bool merge_base);

struct TaggedRevisionArgs {
    // One item per operand, in the order given.
    std::vector<ParsedRevisionArg> args;
    std::vector<std::string> tags;
};
[[nodiscard]] model::Result<TaggedRevisionArgs> parse_tagged_revision_args(const std::vector<std::string>& operands);

}  // namespace qvt::diff
