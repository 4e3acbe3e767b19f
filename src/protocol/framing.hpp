#pragma once

// The glue through which every request enters the core and every answer leaves it. Each
// failure is a protocol error, raised by the module as a ValueError with exactly its text.

#include "cbor/cbor.hpp"
#include "model/error.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::protocol::framing {

struct ProtocolError {
    std::string message;
};

template <typename T>
using ProtocolResult = std::expected<T, ProtocolError>;

// "{method} expects {expected}, got {declared}" unless the names are byte-for-byte equal.
[[nodiscard]] ProtocolResult<void> require_request(std::string_view method, std::string_view declared,
                                                   std::string_view expected);
// "{method} returns {expected}, got {declared}" unless the names are byte-for-byte equal.
[[nodiscard]] ProtocolResult<void> require_response(std::string_view method, std::string_view declared,
                                                    std::string_view expected);
// The one plov item the bytes hold, or "decode CBOR failed" (the reason is not reported).
[[nodiscard]] ProtocolResult<cbor::Cbor> decode_cbor(std::span<const std::uint8_t> bytes);

// InvalidRequest when a text anywhere in the request holds a NUL byte: a path, pathspec,
// revision or Git argument would be cut there by the C interfaces below and name something the
// caller never wrote. Bytes that do not decode pass: decoding reports them.
[[nodiscard]] model::Result<void> refuse_nul_in_request_texts(std::span<const std::uint8_t> bytes);

namespace detail {
[[nodiscard]] ProtocolError failed(std::string_view label);
[[nodiscard]] ProtocolError failed(std::string_view label, const cbor::DecodeError& error);
}  // namespace detail

// Labels: "decode StatusRequest", "encode StatusResponse", "encode accepted response", ...
// These instantiate the generic codec for T: a method's requests and responses go through their
// family's non-template entry points instead (protocol/codec_*.hpp).
template <typename T>
[[nodiscard]] ProtocolResult<T> decode_message(std::span<const std::uint8_t> bytes, std::string_view label) {
    auto value = decode_cbor(bytes);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    try {
        auto message = protocol::from_cbor<T>(*value);
        if (!message) {
            return std::unexpected(detail::failed(label, message.error()));
        }
        return std::move(*message);
    } catch (...) {
        return std::unexpected(detail::failed(label));
    }
}

template <typename T>
[[nodiscard]] ProtocolResult<std::vector<std::uint8_t>> encode_message(std::string_view label, const T& message) {
    cbor::Cbor value;
    try {
        value = protocol::to_cbor(message);
    } catch (...) {
        return std::unexpected(detail::failed(label));
    }
    return cbor::encode(value);
}

}  // namespace qvt::protocol::framing
