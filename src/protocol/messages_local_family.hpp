/*
 * Carries requests to manage a family of local workspace copies and to add a copy to it, as
 * structs whose `fields` lists pair keys with members. One request type serves the three family
 * ops, chosen by `op`, and `LocalFamilyResponse` answers with member rows. Cloning has its own
 * request and gets back a bare envelope, so its response has no typed data about the new clone.
 */
#pragma once

// Messages of `local_family` (list, dispose of one member, disband) and
// `clone_local_workspace` (make a new local clone of the workspace).

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

enum class LocalFamilyOp : std::uint8_t { List = 0, Dispose = 1, Disband = 2 };
enum class FamilyMemberKind : std::uint8_t { Checkout = 0, Bare = 1 };
enum class FamilyMemberState : std::uint8_t { Creating = 0, Ready = 1, Disposing = 2 };
// Kept apart from `FamilyMemberState`, and a row carries both. `Ready` is 0 here and 1 there, so
// neither may be cast to the other.
enum class ListState : std::uint8_t {
    Ready = 0,
    Incomplete = 1,
    InterruptedDisposal = 2,
    Missing = 3,
    PointerRemoved = 4,
    Mismatched = 5,
    Malformed = 6,
    Unobserved = 7,
};
// `Bare` is 2 here but 1 in `FamilyMemberKind`; turning a mode into a kind needs a mapping.
enum class LocalCloneMode : std::uint8_t { Verbatim = 0, Clean = 1, Bare = 2 };

template <>
struct WireEnum<LocalFamilyOp> {
    static constexpr std::string_view name = "LocalFamilyOp";
    static constexpr std::size_t count = 3;
};
template <>
struct WireEnum<FamilyMemberKind> {
    static constexpr std::string_view name = "FamilyMemberKind";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<FamilyMemberState> {
    static constexpr std::string_view name = "FamilyMemberState";
    static constexpr std::size_t count = 3;
};
template <>
struct WireEnum<ListState> {
    static constexpr std::string_view name = "ListState";
    // Eight values, 0 to 7. A further state belongs at the end as 8, with `count` raised to 9;
    // reusing a number would make peers misread it.
    static constexpr std::size_t count = 8;
};
template <>
struct WireEnum<LocalCloneMode> {
    static constexpr std::string_view name = "LocalCloneMode";
    static constexpr std::size_t count = 3;
};

struct LocalFamilyRequest {
    static constexpr std::string_view wire_name = "LocalFamilyRequest";
    RequestMeta meta;
    LocalFamilyOp op = LocalFamilyOp::List;
    // May be null for each op, so a `Dispose` that names nothing still fits the type and has to be
    // caught by the handler.
    std::optional<std::string> name;
    std::optional<bool> keep;
    // A list of texts in place of one force flag, so a caller names the hazards it accepts one by
    // one. The empty list, the default, names none.
    std::vector<std::string> force_hazards;
    // The type gives no unit and allows negative numbers, and null stays distinct from 0.
    std::optional<std::int64_t> wait;

    static constexpr auto fields = fields_list{
        field<1>(&LocalFamilyRequest::meta),          field<2>(&LocalFamilyRequest::op),
        field<3>(&LocalFamilyRequest::name),          field<4>(&LocalFamilyRequest::keep),
        field<5>(&LocalFamilyRequest::force_hazards), field<6>(&LocalFamilyRequest::wait),
    };
    friend bool operator==(const LocalFamilyRequest&, const LocalFamilyRequest&) = default;
};

struct LocalFamilyMemberEntry {
    std::string name;
    FamilyMemberKind kind = FamilyMemberKind::Checkout;
    // Starts as `Ready`, which is 1, not as the enum's zero value `Creating`. A default-made row
    // and a zeroed one therefore mean different things.
    FamilyMemberState state = FamilyMemberState::Ready;
    ListState list_state = ListState::Ready;
    std::string path;
    std::optional<std::string> last_error;
    std::optional<std::string> owner;

    static constexpr auto fields = fields_list{
        field<1>(&LocalFamilyMemberEntry::name),       field<2>(&LocalFamilyMemberEntry::kind),
        field<3>(&LocalFamilyMemberEntry::state),      field<4>(&LocalFamilyMemberEntry::list_state),
        field<5>(&LocalFamilyMemberEntry::path),       field<6>(&LocalFamilyMemberEntry::last_error),
        field<7>(&LocalFamilyMemberEntry::owner),
    };
    friend bool operator==(const LocalFamilyMemberEntry&, const LocalFamilyMemberEntry&) = default;
};

struct LocalFamilyResponse {
    static constexpr std::string_view wire_name = "LocalFamilyResponse";
    ResponseEnvelope envelope;
    // Not optional, unlike the lists in the branch, tag and stash responses: having no rows is an
    // empty array, never null.
    std::vector<LocalFamilyMemberEntry> members;
    std::optional<std::string> root_path;

    static constexpr auto fields = fields_list{
        field<1>(&LocalFamilyResponse::envelope),
        field<2>(&LocalFamilyResponse::members),
        field<3>(&LocalFamilyResponse::root_path),
    };
    friend bool operator==(const LocalFamilyResponse&, const LocalFamilyResponse&) = default;
};

// Key 7 is not part of this message: a map without it is complete.
struct CloneLocalWorkspaceRequest {
    static constexpr std::string_view wire_name = "CloneLocalWorkspaceRequest";
    RequestMeta meta;
    std::string name;
    std::optional<std::string> dest;
    LocalCloneMode mode = LocalCloneMode::Verbatim;
    std::optional<std::string> branch;
    std::optional<std::string> copy_source;
    std::optional<std::string> owner;
    std::optional<std::int64_t> wait;

    // The numbering jumps from 6 to 8 and must stay so. If `owner` moved to 7 and `wait` to 8, a
    // peer using the present keys would find a number at key 8, where it expects the owner's text.
    static constexpr auto fields = fields_list{
        field<1>(&CloneLocalWorkspaceRequest::meta),        field<2>(&CloneLocalWorkspaceRequest::name),
        field<3>(&CloneLocalWorkspaceRequest::dest),        field<4>(&CloneLocalWorkspaceRequest::mode),
        field<5>(&CloneLocalWorkspaceRequest::branch),      field<6>(&CloneLocalWorkspaceRequest::copy_source),
        field<8>(&CloneLocalWorkspaceRequest::owner),       field<9>(&CloneLocalWorkspaceRequest::wait),
    };
    friend bool operator==(const CloneLocalWorkspaceRequest&, const CloneLocalWorkspaceRequest&) = default;
};

using CloneLocalWorkspaceResponse = EnvelopeOnlyResponse;
// The response shares its C++ type with the other envelope-only responses, so this constant is
// what names it.
inline constexpr std::string_view clone_local_workspace_response_wire_name = "CloneLocalWorkspaceResponse";

}  // namespace qvt::protocol
