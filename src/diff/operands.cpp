/*
 * Turns revision operands into the two sides and the kind of a comparison, or into a list of
 * endpoints and ranges. Where snapshot identifiers are given, an operand is first matched whole
 * against them, then checked for an old-style identifier that makes its dots ambiguous, and only
 * then split as a range. Tagged parsing uses no identifiers and afterwards rewrites each endpoint
 * to a full tag ref. Refusals come back as InvalidRequest errors.
 */
#include "diff/operands.hpp"

#include <algorithm>

#include "records/validation.hpp"

namespace qvt::diff {

using model::ErrorCode;
using model::fail;

namespace {

model::ModelError refuse(std::string message) {
    return model::ModelError(ErrorCode::InvalidRequest, std::move(message));
}

// An identifier that still passes the slug rule but would be turned down for a new snapshot.
bool is_legacy_id(std::string_view id) {
    return records::validation::require_slug(id).has_value() && !records::validation::validate_snapshot_id_for_creation(id).has_value();
}

Endpoint endpoint_of_whole(std::string_view text, const std::vector<std::string>& identifiers) {
    if (auto exact = exact_snapshot_endpoint(text, identifiers)) {
        return *exact;
    }
    return Endpoint::parse(text);
}

bool has_empty_side(std::string_view operand) {
    const auto range = split_range(operand);
    return range && (range->left.empty() || range->right.empty());
}

}  // namespace

Endpoint Endpoint::parse(std::string_view text) {
    if (text.starts_with('+')) {
        return snapshot(std::string(text.substr(1)));
    }
    return revision(std::string(text));
}

// Three dots are tried before two, since "a...b" also contains "..". It gives a and b with
// symmetric set; "a..b" gives the same sides without it. Four dots in a row match neither: in
// "a....b" the text after the first three starts with a dot, and so does the text after the first
// two, so the result is nullopt. Sides may be empty.
std::optional<SplitRange> split_range(std::string_view text) {
    if (const std::size_t at = text.find("..."); at != std::string_view::npos) {
        const std::string_view after = text.substr(at + 3);
        if (after.empty() || after.front() != '.') {
            return SplitRange{std::string(text.substr(0, at)), std::string(after), true};
        }
    }
    if (const std::size_t at = text.find(".."); at != std::string_view::npos) {
        const std::string_view before = text.substr(0, at);
        const std::string_view after = text.substr(at + 2);
        if ((after.empty() || after.front() != '.') && (before.empty() || before.back() != '.')) {
            return SplitRange{std::string(before), std::string(after), false};
        }
    }
    return std::nullopt;
}

ParsedRevisionArg parse_revision_arg(std::string_view text) {
    const auto range = split_range(text);
    if (!range) {
        return Endpoint::parse(text);
    }
    // A missing side stands for HEAD, so "..main" runs from HEAD to main.
    auto side = [](const std::string& part) {
        return part.empty() ? Endpoint::revision("HEAD") : Endpoint::parse(part);
    };
    return RangeArg{side(range->left), side(range->right), range->symmetric};
}

std::optional<Endpoint> exact_snapshot_endpoint(std::string_view text, const std::vector<std::string>& identifiers) {
    if (!text.starts_with('+')) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(1);
    for (const std::string& id : identifiers) {
        if (id == rest) {
            return Endpoint::snapshot(id);
        }
    }
    return std::nullopt;
}

// Compares text only, without splitting. For the operand "+a...b" both "a" and "a." match, because
// the middle dots can belong to the operator or to the identifier.
bool legacy_id_participates_in_range(std::string_view operand, std::string_view id) {
    const std::string plus = "+" + std::string(id);
    return operand.starts_with(plus + "..") || operand.ends_with(".." + plus) || operand.starts_with(plus + "...") ||
           operand.ends_with("..." + plus);
}

model::Result<void> reject_ambiguous_legacy_snapshot_range(std::string_view operand,
                                                           const std::vector<std::string>& identifiers) {
    const std::string* chosen = nullptr;
    for (const std::string& id : identifiers) {
        if (!is_legacy_id(id) || !legacy_id_participates_in_range(operand, id)) {
            continue;
        }
        // The longest matching identifier is named in the error; between equal lengths the later
        // one in the list wins.
        if (chosen == nullptr || id.size() >= chosen->size()) {
            chosen = &id;
        }
    }
    if (chosen == nullptr) {
        return {};
    }
    return std::unexpected(refuse("snapshot id '" + *chosen + "' is ambiguous as a revision-range endpoint; use '+" +
                                  *chosen +
                                  "' standalone or create a range-safe snapshot id without adjacent, leading, or "
                                  "trailing dots"));
}

model::Result<ParsedRevisionArg> parse_revision_arg_with_snapshot_ids(std::string_view operand,
                                                                      const std::vector<std::string>& identifiers) {
    // The whole match has to come first: an identifier with dots, given alone as "+a..b", is a
    // snapshot here and would otherwise be refused or split into a range.
    if (auto exact = exact_snapshot_endpoint(operand, identifiers)) {
        return ParsedRevisionArg(*exact);
    }
    QVT_TRY(reject_ambiguous_legacy_snapshot_range(operand, identifiers));
    return parse_revision_arg(operand);
}

model::Result<ParsedComparison> lower_two_endpoints(Endpoint a, Endpoint b, bool cached, bool merge_base) {
    if (cached) {
        return std::unexpected(refuse("--cached accepts at most one revision operand"));
    }
    return ParsedComparison{std::move(a), std::move(b), merge_base, git::ComparisonKind::TreeToTree};
}

model::Result<ParsedComparison> parse_comparison_with_snapshot_ids(const std::vector<std::string>& revisions,
                                                                   bool cached, bool merge_base,
                                                                   const std::vector<std::string>& identifiers) {
    const std::size_t n = revisions.size();
    if (n == 0) {
        // Without operands the merge-base flag counts only with cached, because index against
        // worktree has no tree to take a base from.
        return ParsedComparison{std::nullopt, std::nullopt, cached && merge_base,
                                cached ? git::ComparisonKind::TreeToIndex : git::ComparisonKind::IndexToWorktree};
    }
    if (n >= 3) {
        return std::unexpected(refuse("diff accepts at most two revision operands"));
    }
    const ParsedRevisionArg first = QVT_TRY(parse_revision_arg_with_snapshot_ids(revisions[0], identifiers));
    if (const auto* range = std::get_if<RangeArg>(&first)) {
        if (n == 2) {
            return std::unexpected(refuse("a range operand cannot be combined with another revision"));
        }
        if (cached) {
            return std::unexpected(refuse("--cached does not accept a range operand"));
        }
        // Three dots ask for the merge base by themselves, so "a...b" sets it even when the flag
        // is off.
        return ParsedComparison{range->from, range->to, merge_base || range->symmetric,
                                git::ComparisonKind::TreeToTree};
    }
    if (n == 1) {
        return ParsedComparison{endpoint_of_whole(revisions[0], identifiers), std::nullopt, merge_base,
                                cached ? git::ComparisonKind::TreeToIndex : git::ComparisonKind::TreeToWorktree};
    }
    // The first operand had this check while it was parsed; the second has not been looked at yet.
    QVT_TRY(reject_ambiguous_legacy_snapshot_range(revisions[1], identifiers));
    return lower_two_endpoints(endpoint_of_whole(revisions[0], identifiers),
                               endpoint_of_whole(revisions[1], identifiers), cached, merge_base);
}

// Call it once per endpoint, with the bare name still in place: "v1" is listed as "v1" and then
// becomes "refs/tags/v1", and a second call would prefix it again. The refusal comes before either
// argument is changed.
model::Result<void> qualify_tag(Endpoint& endpoint, std::vector<std::string>& tags) {
    if (endpoint.is_snapshot()) {
        return std::unexpected(refuse("--tagged does not accept QVT '+'-prefixed operands"));
    }
    if (std::find(tags.begin(), tags.end(), endpoint.text) == tags.end()) {
        tags.push_back(endpoint.text);
    }
    endpoint.text = "refs/tags/" + endpoint.text;
    return {};
}

model::Result<TaggedComparison> parse_tagged_comparison(const std::vector<std::string>& operands, bool cached,
                                                        bool merge_base) {
    if (operands.empty()) {
        return std::unexpected(refuse("--tagged requires at least one tag operand"));
    }
    // Checked on the raw text, because parsing fills an empty side with HEAD, which would then be
    // qualified as "refs/tags/HEAD".
    if (has_empty_side(operands.front())) {
        return std::unexpected(refuse("--tagged requires both sides of a range to name a tag"));
    }
    TaggedComparison out;
    // With no identifiers the snapshot matching finds nothing, but an operand that starts with "+"
    // still parses as a snapshot and is refused by qualify_tag.
    out.comparison = QVT_TRY(parse_comparison_with_snapshot_ids(operands, cached, merge_base, {}));
    if (out.comparison.old_side) {
        QVT_TRY(qualify_tag(*out.comparison.old_side, out.tags));
    }
    if (out.comparison.new_side) {
        QVT_TRY(qualify_tag(*out.comparison.new_side, out.tags));
    }
    if (out.tags.empty()) {
        return std::unexpected(refuse("--tagged requires at least one tag operand"));
    }
    return out;
}

// Keeps one entry in args per operand, while tags gathers distinct names: "v1..v2" and "v2" give
// two args and the tags v1, v2. The first bad operand fails the whole call.
model::Result<TaggedRevisionArgs> parse_tagged_revision_args(const std::vector<std::string>& operands) {
    if (operands.empty()) {
        return std::unexpected(refuse("--tagged requires at least one tag operand"));
    }
    TaggedRevisionArgs out;
    for (const std::string& operand : operands) {
        if (has_empty_side(operand)) {
            return std::unexpected(refuse("--tagged requires both sides of a range to name a tag"));
        }
        ParsedRevisionArg arg = parse_revision_arg(operand);
        if (auto* single = std::get_if<Endpoint>(&arg)) {
            QVT_TRY(qualify_tag(*single, out.tags));
        } else {
            auto& range = std::get<RangeArg>(arg);
            QVT_TRY(qualify_tag(range.from, out.tags));
            QVT_TRY(qualify_tag(range.to, out.tags));
        }
        out.args.push_back(std::move(arg));
    }
    return out;
}

}  // namespace qvt::diff
