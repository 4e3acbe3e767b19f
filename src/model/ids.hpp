#pragma once

// Prefixed identifiers: a fixed prefix and a non-empty tail of ASCII letters, digits, '.', '_'
// and '-'. "@root" names the workspace root and is never a MemberId.

#include "model/error.hpp"

#include <string>
#include <string_view>

namespace qvt::model {

// The candidate itself when it starts with `prefix`, is longer than it and holds only portable
// characters; otherwise InvalidRequest "id must start with {prefix} and contain only portable
// characters".
[[nodiscard]] Result<std::string> parse_id(std::string_view prefix, std::string_view text);

template <typename Tag>
class PrefixedId {
public:
    static constexpr std::string_view prefix = Tag::prefix;

    [[nodiscard]] static Result<PrefixedId> parse_str(std::string_view text) {
        auto parsed = parse_id(prefix, text);
        if (!parsed) {
            return std::unexpected(std::move(parsed).error());
        }
        return PrefixedId(std::move(*parsed));
    }

    [[nodiscard]] const std::string& as_str() const { return value_; }

    friend bool operator==(const PrefixedId&, const PrefixedId&) = default;
    friend auto operator<=>(const PrefixedId&, const PrefixedId&) = default;

private:
    explicit PrefixedId(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

struct MemberIdTag {
    static constexpr std::string_view prefix = "mem_";
};
struct WorkspaceIdTag {
    static constexpr std::string_view prefix = "ws_";
};
struct SourceIdTag {
    static constexpr std::string_view prefix = "src_";
};

using MemberId = PrefixedId<MemberIdTag>;
using WorkspaceId = PrefixedId<WorkspaceIdTag>;
using SourceId = PrefixedId<SourceIdTag>;

}  // namespace qvt::model
