/*
 * Lets callers decode four request types and encode one response type without instantiating the
 * framing codec.
 */
#pragma once

// Codec entry points of the snapshot and materialize methods; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_materialize.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<MaterializeRequest> decode(WireBytes bytes, std::string_view label,
                                                      std::type_identity<MaterializeRequest>);
// For example, `decode_as<SnapshotRequest>(bytes, label)` passes
// `std::type_identity<SnapshotRequest>{}` as third argument. That matches this overload exactly
// and no other, since tags of different types do not convert into one another.
[[nodiscard]] DecodeResult<SnapshotRequest> decode(WireBytes bytes, std::string_view label,
                                                   std::type_identity<SnapshotRequest>);
[[nodiscard]] DecodeResult<PullSnapshotRequest> decode(WireBytes bytes, std::string_view label,
                                                       std::type_identity<PullSnapshotRequest>);
[[nodiscard]] DecodeResult<CloneWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                                         std::type_identity<CloneWorkspaceRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const ListSnapshotsResponse& message);

}  // namespace qvt::protocol
