/*
 * Declares the decoders of two request types and the encoder of one response type.
 */
#pragma once

// Codec entry points of the local family methods; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_local_family.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<LocalFamilyRequest> decode(WireBytes bytes, std::string_view label,
                                                      std::type_identity<LocalFamilyRequest>);
[[nodiscard]] DecodeResult<CloneLocalWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                                              std::type_identity<CloneLocalWorkspaceRequest>);
// The label comes first here but second in the decoders, which matches the parameter order of the
// framing function behind each.
[[nodiscard]] EncodeResult encode(std::string_view label, const LocalFamilyResponse& message);

}  // namespace qvt::protocol
