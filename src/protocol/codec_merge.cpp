/*
 * Instantiates the framing templates for the merge request and response behind plain functions,
 * with to_cbor_value converting the response directly instead of going through framing.
 */
#include "protocol/codec_merge.hpp"

namespace qvt::protocol {

DecodeResult<MergeRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<MergeRequest>) {
    return framing::decode_message<MergeRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const MergeResponse& message) {
    return framing::encode_message(label, message);
}

cbor::Cbor to_cbor_value(const MergeResponse& message) {
    return to_cbor(message);
}

}  // namespace qvt::protocol
