#pragma once

// The one process-wide Git transport time-out, which may be chosen until the first backend
// exists, and the handlers of the two transport methods that read and choose it.
//
// libgit2 1.5 has no server time-out options, so nothing here hands the value to the library:
// the state only records the value, and the Git backend's transport callbacks enforce it as a
// deadline (`server_timeout_ms`). Where no callback checks it, no time-out is in force.

#include "model/error.hpp"
#include "protocol/messages_transport.hpp"

#include <cstdint>
#include <optional>

namespace qvt::runtime {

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

[[nodiscard]] model::Result<protocol::TransportCapabilitiesResponse> transport_capabilities(
    protocol::TransportCapabilitiesRequest request);
[[nodiscard]] model::Result<protocol::TransportRuntimeResponse> configure_transport_runtime(
    protocol::TransportRuntimeRequest request);

}  // namespace qvt::runtime
