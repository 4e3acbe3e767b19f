#pragma once

// The two message shapes that many methods share: a request that holds nothing but its metadata
// and a response that holds nothing but its envelope. Each family names its own messages of these
// shapes as aliases, so one reader and one writer serve all of them.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::protocol {

struct MetaOnlyRequest {
    RequestMeta meta;

    static constexpr auto fields = std::tuple{field<1>(&MetaOnlyRequest::meta)};
    friend bool operator==(const MetaOnlyRequest&, const MetaOnlyRequest&) = default;
};

struct EnvelopeOnlyResponse {
    ResponseEnvelope envelope;

    static constexpr auto fields = std::tuple{field<1>(&EnvelopeOnlyResponse::envelope)};
    friend bool operator==(const EnvelopeOnlyResponse&, const EnvelopeOnlyResponse&) = default;
};

}  // namespace qvt::protocol
