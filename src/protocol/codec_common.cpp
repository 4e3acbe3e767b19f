/*
 * Instantiates the framing codec for the two shared message shapes, decoding only the request and
 * encoding only the response.
 */
#include "protocol/codec_common.hpp"

namespace qvt::protocol {

DecodeResult<MetaOnlyRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<MetaOnlyRequest>) {
    return framing::decode_message<MetaOnlyRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const EnvelopeOnlyResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
