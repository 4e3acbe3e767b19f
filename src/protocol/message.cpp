/*
 * Holds the non-template readers beneath the generic codec: a linear key lookup and strict type
 * checks that never convert one kind into another.
 */
#include "protocol/message.hpp"

namespace qvt::protocol {
namespace detail {

// Null means the key is missing; a key present with a null value still gives a pointer. With key 1
// held twice, the first pair wins. The result points into `pairs` and lives no longer than it.
const cbor::Cbor* find_key(const cbor::Cbor::Map& pairs, std::int64_t key) {
    for (const auto& pair : pairs) {
        if (pair.first == key) {
            return &pair.second;
        }
    }
    return nullptr;
}

std::expected<std::int64_t, cbor::DecodeError> read_int(const cbor::Cbor& value) {
    if (const std::int64_t* v = value.as_int()) {
        return *v;
    }
    return std::unexpected(cbor::DecodeError::wrong_type("int"));
}

}  // namespace detail

std::expected<std::string, cbor::DecodeError> Codec<std::string>::read(const cbor::Cbor& value) {
    if (const std::string* v = value.as_text()) {
        return *v;
    }
    return std::unexpected(cbor::DecodeError::wrong_type("text"));
}

std::expected<bool, cbor::DecodeError> Codec<bool>::read(const cbor::Cbor& value) {
    if (const bool* v = value.as_bool()) {
        return *v;
    }
    return std::unexpected(cbor::DecodeError::wrong_type("bool"));
}

}  // namespace qvt::protocol
