#pragma once

// Codec entry points of `merge`; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<MergeRequest> decode(WireBytes bytes, std::string_view label,
                                                std::type_identity<MergeRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const MergeResponse& message);
// The response as a plov value, as the operation record keeps it.
[[nodiscard]] cbor::Cbor to_cbor_value(const MergeResponse& message);

}  // namespace qvt::protocol
