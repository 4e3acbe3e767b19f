/*
 * Declares the decode and encode overloads for the transport capabilities and runtime messages.
 * The std::type_identity tag selects which request to decode, since the other parameters are
 * identical; the encoders are selected by the response type itself.
 */
#pragma once

// Codec entry points of the transport methods; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_transport.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<TransportCapabilitiesRequest> decode(WireBytes bytes, std::string_view label,
                                                                std::type_identity<TransportCapabilitiesRequest>);
[[nodiscard]] DecodeResult<TransportRuntimeRequest> decode(WireBytes bytes, std::string_view label,
                                                           std::type_identity<TransportRuntimeRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const TransportCapabilitiesResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const TransportRuntimeResponse& message);

}  // namespace qvt::protocol
