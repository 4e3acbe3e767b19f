/*
 * Offers six decoders and three encoders as plain overloads. The decoders share their name and
 * first two parameters, so the tag at the end is what tells them apart. `decode_as<T>` reaches
 * them by argument-dependent lookup through that tag, which is why they may be declared after the
 * template but must be visible where it is used.
 */
#pragma once

// Codec entry points of the Git methods; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::protocol {

[[nodiscard]] DecodeResult<BranchRequest> decode(WireBytes bytes, std::string_view label,
                                                 std::type_identity<BranchRequest>);
[[nodiscard]] DecodeResult<CommitRequest> decode(WireBytes bytes, std::string_view label,
                                                 std::type_identity<CommitRequest>);
[[nodiscard]] DecodeResult<StageRequest> decode(WireBytes bytes, std::string_view label,
                                                std::type_identity<StageRequest>);
[[nodiscard]] DecodeResult<TagRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<TagRequest>);
[[nodiscard]] DecodeResult<StashRequest> decode(WireBytes bytes, std::string_view label,
                                                std::type_identity<StashRequest>);
[[nodiscard]] DecodeResult<PushRequest> decode(WireBytes bytes, std::string_view label,
                                               std::type_identity<PushRequest>);
// A failure comes back inside the result, so a dropped return value would hide it; `[[nodiscard]]`
// stands on the declaration and need not be repeated on the definition.
[[nodiscard]] EncodeResult encode(std::string_view label, const BranchResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const TagResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const StashResponse& message);

}  // namespace qvt::protocol
