/*
 * Binds the framing templates to the two transport requests and their two responses, so each
 * overload is a one-line forward and the label is passed on unchanged.
 */
#include "protocol/codec_transport.hpp"

namespace qvt::protocol {

DecodeResult<TransportCapabilitiesRequest> decode(WireBytes bytes, std::string_view label,
                                                  std::type_identity<TransportCapabilitiesRequest>) {
    // The message type is named explicitly because nothing in bytes or label would let the
    // template deduce it.
    return framing::decode_message<TransportCapabilitiesRequest>(bytes, label);
}

DecodeResult<TransportRuntimeRequest> decode(WireBytes bytes, std::string_view label,
                                             std::type_identity<TransportRuntimeRequest>) {
    return framing::decode_message<TransportRuntimeRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const TransportCapabilitiesResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const TransportRuntimeResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
