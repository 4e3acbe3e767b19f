/*
 * Declares one decoder, selected by its tag argument, and two encoders, selected by message type,
 * as ordinary functions, so including this header instantiates no codec.
 */
#pragma once

// Codec entry points of `diff`; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_diff.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<DiffRequest> decode(WireBytes bytes, std::string_view label,
                                               std::type_identity<DiffRequest>);
[[nodiscard]] EncodeResult encode(std::string_view label, const DiffManifestResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const DiffOutputRecord& message);

}  // namespace qvt::protocol
