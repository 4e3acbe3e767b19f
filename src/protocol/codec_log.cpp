/*
 * Decodes one request type and encodes one response type, each by forwarding its arguments
 * unchanged to the framing codec.
 */
#include "protocol/codec_log.hpp"

namespace qvt::protocol {

DecodeResult<LogRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<LogRequest>) {
    return framing::decode_message<LogRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const LogResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
