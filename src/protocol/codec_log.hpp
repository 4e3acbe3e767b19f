#pragma once

// Codec entry points of `log`; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_log.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<LogRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<LogRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const LogResponse& message);

}  // namespace qvt::protocol
