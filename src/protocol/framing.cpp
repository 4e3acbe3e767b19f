/*
 * Guards the way in and out of the core: it compares declared message names, decodes bytes into
 * one plov value and searches request texts for NUL bytes. Name and decoding failures come back as
 * a ProtocolError, while the NUL search reports a model error. The `detail` helpers give codec
 * failures their common wording.
 */
#include "protocol/framing.hpp"

#include "base/strings.hpp"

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

// Decodes the bytes for this search alone and drops the result, so the caller still has to decode
// them for use.
model::Result<void> refuse_nul_in_request_texts(std::span<const std::uint8_t> bytes) {
    auto decoded = cbor::decode(bytes);
    if (!decoded) {
        return {};
    }
    // An explicit stack instead of recursion, so deep nesting does not use up the call stack. The
    // pointers lead into `decoded`, which stays unchanged during the walk; growth of the vector
    // does not affect them.
    std::vector<const cbor::Cbor*> pending{&*decoded};
    while (!pending.empty()) {
        const cbor::Cbor* item = pending.back();
        pending.pop_back();
        // The search covers the stored length of the string, so a NUL in the middle is found: in
        // a, NUL, b it is at position 1.
        if (const std::string* text = item->as_text(); text && text->find('\0') != std::string::npos) {
            return model::fail(model::ErrorCode::InvalidRequest,
                               "request text " + base::debug_quoted(base::bounded_operand(*text)) + " holds a NUL byte");
        }
        if (const cbor::Cbor::Array* array = item->as_array()) {
            for (const cbor::Cbor& element : *array) {
                pending.push_back(&element);
            }
        }
        if (const cbor::Cbor::Map* map = item->as_map()) {
            // Only the values are queued; keys are not examined.
            for (const auto& entry : *map) {
                pending.push_back(&entry.second);
            }
        }
    }
    return {};
}

namespace detail {

ProtocolError failed(std::string_view label) { return ProtocolError{std::string(label) + " failed"}; }

ProtocolError failed(std::string_view label, const cbor::DecodeError& error) {
    return ProtocolError{std::string(label) + " failed: " + error.debug()};
}

}  // namespace detail
}  // namespace qvt::protocol::framing
