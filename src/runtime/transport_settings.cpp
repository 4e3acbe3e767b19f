/*
 * Keeps one timeout for the whole process: configure_server_timeout_ms may replace it freely until
 * ensure_server_timeout freezes it, and after that only the value already held is accepted. The
 * functions that touch the value take the same mutex, so a choice and the freeze cannot
 * interleave. The two request handlers check the protocol version first, and the runtime one then
 * passes its value on to configure_server_timeout_ms.
 */
#include "runtime/transport_settings.hpp"

#include <limits>
#include <mutex>

namespace qvt::runtime {
namespace {

using model::ErrorCode;

// One per process. Every field changes only under `mutex`, and nothing inside the critical
// sections can throw, so the state is never left half-updated.
struct TimeoutState {
    std::mutex mutex;
    bool configured = false;
    std::int32_t value = 0;
    bool frozen = false;
};

TimeoutState& state() {
    static TimeoutState instance;
    return instance;
}

}  // namespace

model::Result<void> configure_server_timeout_ms(std::int32_t ms) {
    if (ms < 0) {
        return model::fail(ErrorCode::InvalidRequest, "transport timeout cannot be negative");
    }
    TimeoutState& s = state();
    const std::lock_guard lock(s.mutex);
    // `configured` has to be part of the test because `value` starts at 0: without it a first
    // choice of 0 would look unchanged, and server_timeout_ms would go on returning nothing.
    const bool same = s.configured && s.value == ms;
    if (s.frozen) {
        // Repeating the frozen value succeeds: with 3000 in force, 3000 is accepted and 5000 is
        // refused.
        if (same) {
            return {};
        }
        return model::fail(ErrorCode::UnsupportedOperation,
                           "transport timeout is process-wide and already in use; choose it before creating a backend");
    }
    if (!same) {
        s.configured = true;
        s.value = ms;
    }
    return {};
}

void ensure_server_timeout() {
    TimeoutState& s = state();
    const std::lock_guard lock(s.mutex);
    if (!s.configured) {
        s.configured = true;
        s.value = default_server_timeout_ms;
    }
    s.frozen = true;
}

std::optional<std::int32_t> server_timeout_ms() {
    TimeoutState& s = state();
    const std::lock_guard lock(s.mutex);
    if (!s.configured) {
        return std::nullopt;
    }
    return s.value;
}


model::Result<protocol::TransportCapabilitiesResponse> transport_capabilities(protocol::TransportCapabilitiesRequest request) {
    if (request.protocol_version != protocol::supported_protocol_version) {
        return model::fail(ErrorCode::UnsupportedOperation, "unsupported protocol version for transport capabilities");
    }
    return protocol::TransportCapabilitiesResponse{true, false};
}

model::Result<protocol::TransportRuntimeResponse> configure_transport_runtime(protocol::TransportRuntimeRequest request) {
    if (request.protocol_version != protocol::supported_protocol_version) {
        return model::fail(ErrorCode::UnsupportedOperation, "unsupported protocol version for transport runtime");
    }
    // This must come before the cast, which would otherwise change a larger value silently;
    // 2147483647 is the highest that passes.
    if (!std::in_range<std::int32_t>(request.server_timeout_ms)) {
        return model::fail(ErrorCode::InvalidRequest, "transport timeout is outside the supported millisecond range");
    }
    QVT_TRY(configure_server_timeout_ms(static_cast<std::int32_t>(request.server_timeout_ms)));
    return protocol::TransportRuntimeResponse{request.server_timeout_ms};
}

}  // namespace qvt::runtime
