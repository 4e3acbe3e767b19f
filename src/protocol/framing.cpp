#include "protocol/framing.hpp"

namespace qvt::protocol::framing {

ProtocolResult<void> require_request(std::string_view method, std::string_view declared, std::string_view expected) {
    if (declared == expected) {
        return {};
    }
    return std::unexpected(
        ProtocolError{std::string(method) + " expects " + std::string(expected) + ", got " + std::string(declared)});
}

ProtocolResult<void> require_response(std::string_view method, std::string_view declared, std::string_view expected) {
    if (declared == expected) {
        return {};
    }
    return std::unexpected(
        ProtocolError{std::string(method) + " returns " + std::string(expected) + ", got " + std::string(declared)});
}

ProtocolResult<cbor::Cbor> decode_cbor(std::span<const std::uint8_t> bytes) {
    // The reason stays out of the error text: callers match the bare "decode CBOR failed".
    auto decoded = cbor::decode(bytes);
    if (!decoded) {
        return std::unexpected(detail::failed("decode CBOR"));
    }
    return std::move(*decoded);
}

namespace detail {

ProtocolError failed(std::string_view label) { return ProtocolError{std::string(label) + " failed"}; }

ProtocolError failed(std::string_view label, const cbor::DecodeError& error) {
    return ProtocolError{std::string(label) + " failed: " + error.debug()};
}

}  // namespace detail
}  // namespace qvt::protocol::framing
