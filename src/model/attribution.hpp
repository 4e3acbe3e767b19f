#pragma once

// Who acts on a request and which Git identities sign for it, checked before the core signs
// commits or labels events with them. Every refusal is InvalidRequest.

#include "base/utf8.hpp"
#include "model/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::model {

struct OperationActor {
    std::string actor_id;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> authority;

    [[nodiscard]] Result<void> validate() const;
    friend bool operator==(const OperationActor&, const OperationActor&) = default;
};

struct GitObjectIdentity {
    std::string name;
    std::string email;
    std::optional<std::int64_t> time_ms;
    std::optional<std::int64_t> timezone_offset_minutes;

    [[nodiscard]] Result<void> validate() const;
    friend bool operator==(const GitObjectIdentity&, const GitObjectIdentity&) = default;
};

struct OperationAttribution {
    std::optional<OperationActor> actor;
    std::optional<GitObjectIdentity> git_author;
    std::optional<GitObjectIdentity> git_committer;
    std::optional<std::string> credential_ref;

    [[nodiscard]] Result<void> validate() const;
    friend bool operator==(const OperationAttribution&, const OperationAttribution&) = default;
};

// A name or e-mail that Git can put into a signature: not blank, no '<', '>' or control
// characters, and something left once the characters Git strips from the edges are gone.
[[nodiscard]] Result<void> validate_git_identity_field(std::string_view label, std::string_view value);

// Characters Git strips from the edges of a signature field: everything up to U+0020 and
// '"', '\'', ',', ':', ';', '<', '>', '\\'.
[[nodiscard]] bool is_git_signature_edge_character(char32_t c);

// Unicode White_Space (not C's isspace, which misses U+0085, U+00A0, U+2000… and U+3000).
using base::is_unicode_white_space;

// The text without Unicode White_Space at both ends; `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace qvt::model
