/*
 * Defines two request/response pairs, one that asks which timeouts are available and one that sets
 * the server timeout. Neither request carries a `RequestMeta`; each brings its protocol version as
 * a plain string instead.
 */
#pragma once

// The messages of the two transport methods, which configure the Git transport of the whole
// process rather than act on a workspace.

#include "protocol/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::protocol {

// Nothing in these structs compares against this text; a handler has to do so itself.
inline constexpr std::string_view supported_protocol_version = "qvt.protocol/v0";

struct TransportCapabilitiesRequest {
    static constexpr std::string_view wire_name = "TransportCapabilitiesRequest";
    std::string protocol_version;

    static constexpr auto fields = fields_list{field<1>(&TransportCapabilitiesRequest::protocol_version)};
};

struct TransportCapabilitiesResponse {
    static constexpr std::string_view wire_name = "TransportCapabilitiesResponse";
    // Both flags start as false, so a capability is reported only once it is set.
    bool process_timeout = false;
    bool request_timeout = false;

    static constexpr auto fields = fields_list{
        field<1>(&TransportCapabilitiesResponse::process_timeout),
        field<2>(&TransportCapabilitiesResponse::request_timeout),
    };
};

struct TransportRuntimeRequest {
    static constexpr std::string_view wire_name = "TransportRuntimeRequest";
    std::int64_t server_timeout_ms = 0;
    // Key 2 here, but key 1 in the capabilities request, so the two requests cannot share one
    // layout.
    std::string protocol_version;

    static constexpr auto fields = fields_list{
        field<1>(&TransportRuntimeRequest::server_timeout_ms),
        field<2>(&TransportRuntimeRequest::protocol_version),
    };
};

struct TransportRuntimeResponse {
    static constexpr std::string_view wire_name = "TransportRuntimeResponse";
    // Milliseconds, signed and unchecked here, as in the request.
    std::int64_t server_timeout_ms = 0;

    static constexpr auto fields = fields_list{field<1>(&TransportRuntimeResponse::server_timeout_ms)};
};

}  // namespace qvt::protocol
