/*
 * Describes requests to bring a workspace to a chosen state, to record or fetch such a state, and
 * to clone a workspace, again as structs with keyed members. The chosen state is a
 * `MaterializeTarget`, a kind with an optional name; a snapshot is referred to by its
 * `snapshot_id` text. Of the responses, just `ListSnapshotsResponse` has data of its own, and the
 * others are aliases of the bare envelope. Commands without arguments reuse `MetaOnlyRequest` in
 * the same way.
 */
#pragma once

// Messages of `materialize`, `snapshot`, `pull_snapshot`, `capture`, `clone_workspace` and
// `list_snapshots`; `MaterializeTarget` is also the optional target of `init_from_sources`.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// `Unsupported` is accepted on the wire and refused by every command.
enum class MaterializeTargetKind : std::uint8_t { Lock = 0, Head = 1, Snapshot = 2, Tag = 3, Unsupported = 4, Branch = 5 };
enum class SnapshotSourceKind : std::uint8_t { Current = 0, Branch = 1 };

template <>
struct WireEnum<MaterializeTargetKind> {
    static constexpr std::string_view name = "MaterializeTargetKind";
    // `Unsupported` (4) has to be counted, because `Branch` follows it as 5: with a count of 5,
    // the last usable kind would fall outside the range.
    static constexpr std::size_t count = 6;
};
template <>
struct WireEnum<SnapshotSourceKind> {
    static constexpr std::string_view name = "SnapshotSourceKind";
    static constexpr std::size_t count = 2;
};

// Read only; no command reads `qualifier` but `init_from_sources`, which refuses it.
struct MaterializeTarget {
    MaterializeTargetKind kind = MaterializeTargetKind::Lock;
    // Null is possible with each kind, so a `Tag` or `Branch` target without a name fits the type
    // and must be refused by the command.
    std::optional<std::string> name;
    std::optional<std::string> qualifier;

    static constexpr auto fields = fields_list{
        field<1>(&MaterializeTarget::kind), field<2>(&MaterializeTarget::name), field<3>(&MaterializeTarget::qualifier),
    };
    friend bool operator==(const MaterializeTarget&, const MaterializeTarget&) = default;
};

struct MaterializeRequest {
    static constexpr std::string_view wire_name = "MaterializeRequest";
    RequestMeta meta;
    // Not optional: a default-made request already has a target, `Lock` without a name.
    MaterializeTarget target;

    static constexpr auto fields = fields_list{field<1>(&MaterializeRequest::meta), field<2>(&MaterializeRequest::target)};
    friend bool operator==(const MaterializeRequest&, const MaterializeRequest&) = default;
};

struct SnapshotSource {
    SnapshotSourceKind kind = SnapshotSourceKind::Current;
    // Not tied to `kind` here: `Branch` with a null branch can be represented, and so can
    // `Current` with a branch given.
    std::optional<std::string> branch;

    static constexpr auto fields = fields_list{field<1>(&SnapshotSource::kind), field<2>(&SnapshotSource::branch)};
    friend bool operator==(const SnapshotSource&, const SnapshotSource&) = default;
};

struct SnapshotRequest {
    static constexpr std::string_view wire_name = "SnapshotRequest";
    RequestMeta meta;
    std::string snapshot_id;
    // Gives three cases, not two: null, `Current` and `Branch`. Never replace null by a
    // default-made `SnapshotSource`, because its kind is `Current` and the request would then be
    // subject to the checks that null avoids.
    std::optional<SnapshotSource> source;  // absent: the observed state, without the `Current` checks

    static constexpr auto fields = fields_list{
        field<1>(&SnapshotRequest::meta), field<2>(&SnapshotRequest::snapshot_id), field<3>(&SnapshotRequest::source),
    };
    friend bool operator==(const SnapshotRequest&, const SnapshotRequest&) = default;
};

// Has the same members at keys 1 and 2 as a `SnapshotRequest` without a source. The content alone
// cannot tell fetching from recording, so the two depend on their `wire_name`.
struct PullSnapshotRequest {
    static constexpr std::string_view wire_name = "PullSnapshotRequest";
    RequestMeta meta;
    std::string snapshot_id;

    static constexpr auto fields = fields_list{
        field<1>(&PullSnapshotRequest::meta), field<2>(&PullSnapshotRequest::snapshot_id),
    };
    friend bool operator==(const PullSnapshotRequest&, const PullSnapshotRequest&) = default;
};

struct CloneWorkspaceRequest {
    static constexpr std::string_view wire_name = "CloneWorkspaceRequest";
    RequestMeta meta;
    std::string source;
    // Not optional, unlike `dest` in `CloneLocalWorkspaceRequest`: no null exists here to ask for
    // a default place, and an empty text is just a value the handler has to judge.
    std::string destination;

    static constexpr auto fields = fields_list{
        field<1>(&CloneWorkspaceRequest::meta), field<2>(&CloneWorkspaceRequest::source),
        field<3>(&CloneWorkspaceRequest::destination),
    };
    friend bool operator==(const CloneWorkspaceRequest&, const CloneWorkspaceRequest&) = default;
};

using CaptureRequest = MetaOnlyRequest;
// `CaptureRequest` and `ListSnapshotsRequest` are one C++ type, so a function overloaded on them
// would be defined twice. The command must be chosen by these names.
inline constexpr std::string_view capture_request_wire_name = "CaptureRequest";
using ListSnapshotsRequest = MetaOnlyRequest;
inline constexpr std::string_view list_snapshots_request_wire_name = "ListSnapshotsRequest";

// Sums up a snapshot for listing: it gives the number of members but not which they are.
struct SnapshotInfo {
    std::string snapshot_id;
    std::string created_at;
    std::string created_by;
    std::int64_t member_count = 0;

    static constexpr auto fields = fields_list{
        field<1>(&SnapshotInfo::snapshot_id), field<2>(&SnapshotInfo::created_at),
        field<3>(&SnapshotInfo::created_by),  field<4>(&SnapshotInfo::member_count),
    };
    friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

struct ListSnapshotsResponse {
    static constexpr std::string_view wire_name = "ListSnapshotsResponse";
    ResponseEnvelope envelope;
    // The handler always fills it: an empty array when there are no snapshots, never null.
    std::optional<std::vector<SnapshotInfo>> snapshots;

    // Key 2 stays optional in the type, so a reader must still allow for null when it unwraps the
    // list.
    static constexpr auto fields = fields_list{
        field<1>(&ListSnapshotsResponse::envelope), field<2>(&ListSnapshotsResponse::snapshots),
    };
    friend bool operator==(const ListSnapshotsResponse&, const ListSnapshotsResponse&) = default;
};

using MaterializeResponse = EnvelopeOnlyResponse;
// From here on, five commands answer with the same type. Code that holds such a response cannot
// learn from it which command it belongs to, so the name has to travel along separately.
inline constexpr std::string_view materialize_response_wire_name = "MaterializeResponse";
using SnapshotResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view snapshot_response_wire_name = "SnapshotResponse";
using PullSnapshotResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view pull_snapshot_response_wire_name = "PullSnapshotResponse";
using CaptureResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view capture_response_wire_name = "CaptureResponse";
using CloneWorkspaceResponse = EnvelopeOnlyResponse;
// `CloneLocalWorkspaceResponse` is the same C++ type too, so mixing up the two clone commands
// compiles without an error and shows only in the name used.
inline constexpr std::string_view clone_workspace_response_wire_name = "CloneWorkspaceResponse";

}  // namespace qvt::protocol
