#pragma once

// The two message shapes that many methods share: a request that holds nothing but its metadata
// and a response that holds nothing but its envelope. Each family names its own messages of these
// shapes as aliases, so one reader and one writer serve all of them.
//
// A method checks the message names its caller declares against wire names given once: a message
// of its own shape carries it (`LsRequest::wire_name`); a shared shape cannot, so each alias has
// its own constant beside it (`capture_request_wire_name`).

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::protocol {

struct MetaOnlyRequest {
    RequestMeta meta;

    static constexpr auto fields = fields_list{field<1>(&MetaOnlyRequest::meta)};
    friend bool operator==(const MetaOnlyRequest&, const MetaOnlyRequest&) = default;
};

struct EnvelopeOnlyResponse {
    ResponseEnvelope envelope;

    static constexpr auto fields = fields_list{field<1>(&EnvelopeOnlyResponse::envelope)};
    friend bool operator==(const EnvelopeOnlyResponse&, const EnvelopeOnlyResponse&) = default;
};

}  // namespace qvt::protocol
