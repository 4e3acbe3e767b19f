/*
 * Instantiates the framing codec for one request and two response records; the type of the message
 * argument alone picks between the two encoders.
 */
#include "protocol/codec_diff.hpp"

namespace qvt::protocol {

DecodeResult<DiffRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<DiffRequest>) {
    return framing::decode_message<DiffRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const DiffManifestResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const DiffOutputRecord& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
