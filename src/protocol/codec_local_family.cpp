/*
 * Binds the framing codec to two request types and one response type.
 */
#include "protocol/codec_local_family.hpp"

namespace qvt::protocol {

DecodeResult<LocalFamilyRequest> decode(WireBytes bytes, std::string_view label,
                                        std::type_identity<LocalFamilyRequest>) {
    return framing::decode_message<LocalFamilyRequest>(bytes, label);
}

DecodeResult<CloneLocalWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                                std::type_identity<CloneLocalWorkspaceRequest>) {
    // The message type cannot be deduced from the bytes, so it is written out here and has to
    // agree with the tag and the return type.
    return framing::decode_message<CloneLocalWorkspaceRequest>(bytes, label);
}

EncodeResult encode(std::string_view label, const LocalFamilyResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
