#pragma once

// The name of a checked action: a 32-byte action digest over a small canonical request, which
// carries a 32-byte binding of the action's owner. Equal requests always give equal names; any
// change of owner, kind or payload gives another action directory and another reservation.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checked/control/parents.hpp"

namespace qvt::checked::control {

struct CheckedActionOwnerV1 {
    struct Workspace {
        std::string workspace_id;
    };
    // No caller in this system builds this form; its framing is fixed all the same.
    struct General {
        std::string first;
        std::string second;
        std::string third;
        Digest32 value{};
    };
    std::variant<Workspace, General> form;
    std::uint8_t owner_class = 0;
};

[[nodiscard]] Digest32 request_owner_binding(const CheckedActionOwnerV1& owner);

struct ActionStateV1 {
    std::uint64_t word = 0;
    Digest32 digest{};
    friend bool operator==(const ActionStateV1&, const ActionStateV1&) = default;
};

enum class CheckedActionKind : std::uint8_t { Nothing = 0, SingleFile = 1, SingleFileAliased = 2, ParentOnly = 3 };

struct CheckedActionRequestV1 {
    Digest32 owner_binding{};
    CheckedActionKind kind = CheckedActionKind::Nothing;
    std::uint8_t authority_class = 0;
    std::optional<std::vector<std::string>> target_components;
    std::optional<ActionStateV1> source_state;
    std::optional<ActionStateV1> goal_state;
    std::uint8_t purposes = 0;  // bit p for managed-parent purpose p
    friend bool operator==(const CheckedActionRequestV1&, const CheckedActionRequestV1&) = default;
};

// The stream the action digest hashes; a list over the 16-bit counts is cut at 65,535 entries
// or bytes, which no request built here comes near.
[[nodiscard]] Bytes action_digest_material(const CheckedActionRequestV1& request);
[[nodiscard]] Digest32 action_digest(const CheckedActionRequestV1& request);

struct CheckedManagedActionV1 {
    CheckedActionRequestV1 request;
    ManagedParentBootstrapRequest parents;

    // Ambiguous "checked action identity" / "workspace ID" for an identifier outside
    // "ws_" + [A-Za-z0-9._-], 4 to 255 bytes, whose tail is neither "." nor "..".
    [[nodiscard]] static CheckedFsResult<CheckedManagedActionV1> for_merge_start(std::string_view workspace_id);
    // The parent-only action of a given parent request (the merge start's, in this system).
    [[nodiscard]] static CheckedFsResult<CheckedManagedActionV1> parent_only(const CheckedActionOwnerV1& owner,
                                                                             ManagedParentBootstrapRequest parents);
};

[[nodiscard]] std::uint8_t purpose_bits(const ManagedParentBootstrapRequest& parents);

}  // namespace qvt::checked::control
