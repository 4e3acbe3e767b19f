#pragma once

// The Git transport settings of the whole process: the two transport methods' messages, their
// handlers, and the one process-wide transport time-out that may be chosen until the first
// backend exists.
//
// libgit2 1.5 has no server time-out options, so nothing here hands the value to the library:
// the state only records the value, and the Git backend's transport callbacks enforce it as a
// deadline (`server_timeout_ms`). Where no callback checks it, no time-out is in force.

#include "model/error.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::protocol {

inline constexpr std::string_view supported_protocol_version = "qvt.protocol/v0";

struct TransportCapabilitiesRequest {
    std::string protocol_version;

    static constexpr auto fields = std::tuple{field<1>(&TransportCapabilitiesRequest::protocol_version)};
};

struct TransportCapabilitiesResponse {
    bool process_timeout = false;
    bool request_timeout = false;

    static constexpr auto fields = std::tuple{
        field<1>(&TransportCapabilitiesResponse::process_timeout),
        field<2>(&TransportCapabilitiesResponse::request_timeout),
    };
};

struct TransportRuntimeRequest {
    std::int64_t server_timeout_ms = 0;
    std::string protocol_version;

    static constexpr auto fields = std::tuple{
        field<1>(&TransportRuntimeRequest::server_timeout_ms),
        field<2>(&TransportRuntimeRequest::protocol_version),
    };
};

struct TransportRuntimeResponse {
    std::int64_t server_timeout_ms = 0;

    static constexpr auto fields = std::tuple{field<1>(&TransportRuntimeResponse::server_timeout_ms)};
};

namespace transport_support {

inline constexpr std::int32_t default_server_timeout_ms = 3000;

// Chooses the process-wide time-out. Refused once a backend exists, unless it is the value
// already in force.
[[nodiscard]] model::Result<void> configure_server_timeout_ms(std::int32_t ms);

// Called each time a backend is made: applies the default when nothing was chosen and freezes
// the state for the rest of the process.
void ensure_server_timeout();

// The time-out the transport callbacks enforce: the chosen value, the default once a backend
// froze it, nothing while no choice was made.
[[nodiscard]] std::optional<std::int32_t> server_timeout_ms();

}  // namespace transport_support

namespace transport_capabilities {

[[nodiscard]] model::Result<TransportCapabilitiesResponse> handle(TransportCapabilitiesRequest request);
[[nodiscard]] model::Result<TransportRuntimeResponse> configure_runtime(TransportRuntimeRequest request);

}  // namespace transport_capabilities

}  // namespace qvt::protocol
