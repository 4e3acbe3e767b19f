#pragma once

// The codec entry points of the protocol messages a method reads and writes. Each family has a
// header and a source of its own, the only place that instantiates the generic field-table codec
// for its requests and responses; callers instantiate nothing. This one serves the two shared
// shapes, and with them every method whose messages are aliases of them.

#include "protocol/framing.hpp"
#include "protocol/messages_common.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvt::protocol {

using WireBytes = std::span<const std::uint8_t>;
template <typename T>
using DecodeResult = framing::ProtocolResult<T>;
using EncodeResult = framing::ProtocolResult<std::vector<std::uint8_t>>;

// decode(bytes, "decode LsRequest", std::type_identity<LsRequest>{}): the message, or the error
// framing::decode_message gives. encode(label, message): the bytes, or "{label} failed".
[[nodiscard]] DecodeResult<MetaOnlyRequest> decode(WireBytes bytes, std::string_view label,
                                                   std::type_identity<MetaOnlyRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const EnvelopeOnlyResponse& message);

// The decoder its family declares for T. A type without one does not compile, rather than
// instantiate the generic codec in the caller.
template <typename T>
[[nodiscard]] DecodeResult<T> decode_as(WireBytes bytes, std::string_view label) {
    return decode(bytes, label, std::type_identity<T>{});
}

}  // namespace qvt::protocol
