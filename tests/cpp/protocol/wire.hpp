#pragma once

// Small builders for the message tests: a minimal envelope, hex of written bytes, plov values by
// hand, and the text a request decoding ends with.

#include "cbor/cbor.hpp"
#include "protocol/codec_common.hpp"
#include "protocol/framing.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include "support/hex.hpp"

namespace qvt::protocol::test {

inline std::string hex(const cbor::Bytes& bytes) { return qvt::test::to_hex(bytes, ""); }

// A method's request or response goes through its family's codec entry point, so that these tests
// instantiate the generic codec only for the parts they write or read on their own.
template <typename T>
std::string written(const T& message) {
    if constexpr (requires { encode(std::string_view("encode"), message); }) {
        const auto bytes = encode(std::string_view("encode"), message);
        return bytes ? hex(*bytes) : bytes.error().message;
    } else {
        return hex(cbor::encode(to_cbor(message)));
    }
}

// request id "r", schema "v0", the action and status given, everything else null or empty.
inline ResponseEnvelope envelope(ActionKind action, AggregateStatus status) {
    ResponseEnvelope out;
    out.meta.request_id = "r";
    out.meta.schema_version = "v0";
    out.meta.action = action;
    out.meta.aggregate_status = status;
    return out;
}

using cbor::Cbor;

inline Cbor I(std::int64_t v) { return Cbor::integer(v); }
inline Cbor T(std::string v) { return Cbor::text(std::move(v)); }
inline Cbor B(bool v) { return Cbor::boolean(v); }
inline Cbor Null() { return Cbor::null(); }
inline Cbor A(std::initializer_list<Cbor> items) { return Cbor::array(Cbor::Array(items)); }
inline Cbor M(std::initializer_list<std::pair<std::int64_t, Cbor>> pairs) { return Cbor::map(Cbor::Map(pairs)); }

// The map with key `key` set to `value` (added when absent).
inline Cbor with(const Cbor& map, std::int64_t key, Cbor value) {
    Cbor::Map pairs = *map.as_map();
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return Cbor::map(std::move(pairs));
        }
    }
    pairs.emplace_back(key, std::move(value));
    return Cbor::map(std::move(pairs));
}

inline Cbor without(const Cbor& map, std::int64_t key) {
    Cbor::Map pairs;
    for (const auto& [k, v] : *map.as_map()) {
        if (k != key) {
            pairs.emplace_back(k, v);
        }
    }
    return Cbor::map(std::move(pairs));
}

// A `RequestMeta` with its two required texts and every optional key null.
inline Cbor meta() {
    return M({{1, T("r")}, {2, T("v0")}, {3, Null()}, {4, Null()}, {5, Null()}, {6, Null()}, {7, Null()},
              {8, Null()}, {9, Null()}});
}

// "accepted", or the protocol error's text, of decoding `value` as T under "decode {name}".
template <typename Message>
std::string decoding(const Cbor& value, std::string_view name) {
    const cbor::Bytes bytes = cbor::encode(value);
    const std::string label = "decode " + std::string(name);
    const auto decoded = [&] {
        if constexpr (requires { decode(WireBytes(bytes), label, std::type_identity<Message>{}); }) {
            return decode(WireBytes(bytes), label, std::type_identity<Message>{});
        } else {
            return protocol::framing::decode_message<Message>(bytes, label);
        }
    }();
    return decoded ? std::string("accepted") : decoded.error().message;
}

// One refusal (or acceptance) of a request table.
struct Case {
    std::string what;
    Cbor value;
    std::string expected;  // "accepted" or the whole error text
};

}  // namespace qvt::protocol::test
