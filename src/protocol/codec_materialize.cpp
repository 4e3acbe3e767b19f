/*
 * Holds the compiled codecs of four request types and one response type. Each decoder reads the
 * span without owning it, so the caller's buffer must stay alive for the whole call.
 */
#include "protocol/codec_materialize.hpp"

namespace qvt::protocol {

DecodeResult<MaterializeRequest> decode(WireBytes bytes, std::string_view label,
                                        std::type_identity<MaterializeRequest>) {
    return framing::decode_message<MaterializeRequest>(bytes, label);
}

DecodeResult<SnapshotRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<SnapshotRequest>) {
    return framing::decode_message<SnapshotRequest>(bytes, label);
}

DecodeResult<PullSnapshotRequest> decode(WireBytes bytes, std::string_view label,
                                         std::type_identity<PullSnapshotRequest>) {
    return framing::decode_message<PullSnapshotRequest>(bytes, label);
}

DecodeResult<CloneWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                           std::type_identity<CloneWorkspaceRequest>) {
    return framing::decode_message<CloneWorkspaceRequest>(bytes, label);
}

// On success the bytes come back in a vector the caller owns, independent of the message they were
// written from.
EncodeResult encode(std::string_view label, const ListSnapshotsResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
