// The transport time-out is process-wide and freezes for good once a backend exists, so the
// whole life of the state is one test.

#include "runtime/transport_settings.hpp"

#include <gtest/gtest.h>

namespace qvt::protocol {
namespace {

using model::ErrorCode;

constexpr const char* in_use =
    "transport timeout is process-wide and already in use; choose it before creating a backend";

// A successful call changes the state of the whole process, so the order of calls in the tests
// matters.
model::Result<TransportRuntimeResponse> configure(std::int64_t ms, std::string version = "qvt.protocol/v0") {
    return runtime::configure_transport_runtime(TransportRuntimeRequest{ms, std::move(version)});
}

TEST(TransportRuntime, CapabilitiesForTheExactVersionOnly) {
    const auto answer = runtime::transport_capabilities(TransportCapabilitiesRequest{"qvt.protocol/v0"});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->process_timeout);
    // The time-out can be set for the process but not for a single request.
    EXPECT_FALSE(answer->request_timeout);
    // Near misses show that the match is exact: another number, a trailing space, other letter
    // case, a cut-off string and an empty one.
    for (const char* version : {"qvt.protocol/v1", "qvt.protocol/v0 ", "QVT.protocol/v0", "qvt.protocol/v", ""}) {
        const auto refused = runtime::transport_capabilities(TransportCapabilitiesRequest{version});
        ASSERT_FALSE(refused) << version;
        EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation);
        EXPECT_EQ(refused.error().message(), "unsupported protocol version for transport capabilities");
    }
}

TEST(TransportRuntime, ChosenUntilTheFirstBackendThenFrozen) {
    struct Refusal {
        std::int64_t ms;
        const char* version;
        ErrorCode code;
        const char* message;
    };
    // The rows also fix the order of the checks. The first is wrong in version and sign, and the
    // version is reported. -2147483649 is negative too, but the range comes first. 2147483648 is
    // one above the largest 32-bit signed value.
    const Refusal refusals[] = {
        {-1, "qvt.protocol/v1", ErrorCode::UnsupportedOperation, "unsupported protocol version for transport runtime"},
        {2147483648, "qvt.protocol/v0", ErrorCode::InvalidRequest,
         "transport timeout is outside the supported millisecond range"},
        {-2147483649, "qvt.protocol/v0", ErrorCode::InvalidRequest,
         "transport timeout is outside the supported millisecond range"},
        {-1, "qvt.protocol/v0", ErrorCode::InvalidRequest, "transport timeout cannot be negative"},
    };
    for (const Refusal& r : refusals) {
        const auto answer = configure(r.ms, r.version);
        ASSERT_FALSE(answer) << r.ms;
        EXPECT_EQ(answer.error().code(), r.code);
        EXPECT_EQ(answer.error().message(), r.message);
    }
    // Still unset, so none of the refused requests stored a value. This has to come before the
    // first accepted one, as the test has no way back.
    EXPECT_EQ(runtime::server_timeout_ms(), std::nullopt);

    // Zero is a valid choice, and until the freeze each accepted value replaces the one before it.
    EXPECT_EQ(configure(0)->server_timeout_ms, 0);
    EXPECT_EQ(configure(5000)->server_timeout_ms, 5000);
    EXPECT_EQ(configure(7000)->server_timeout_ms, 7000);
    EXPECT_EQ(configure(7000)->server_timeout_ms, 7000);
    EXPECT_EQ(runtime::server_timeout_ms(), 7000);

    // The first backend keeps a chosen value rather than the default.
    runtime::ensure_server_timeout();
    EXPECT_EQ(runtime::server_timeout_ms(), 7000);
    // Asking for the value already in force still succeeds after the freeze. Only a different one
    // is refused.
    EXPECT_EQ(configure(7000)->server_timeout_ms, 7000);
    const auto changed = configure(3000);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(changed.error().message(), in_use);
    // Argument checks still come first.
    EXPECT_EQ(configure(-1).error().message(), "transport timeout cannot be negative");
    runtime::ensure_server_timeout();
    // A further backend changes nothing, and neither did the two refused requests.
    EXPECT_EQ(runtime::server_timeout_ms(), 7000);
}

}  // namespace
}  // namespace qvt::protocol
