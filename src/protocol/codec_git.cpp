/*
 * Turns wire bytes into six request types and three response types into wire bytes, each through
 * one forwarding call to the framing codec. No function here keeps state or checks a field, so an
 * error from framing reaches the caller unchanged. The label is the caller's own text and is
 * passed on as it is.
 */
#include "protocol/codec_git.hpp"

namespace qvt::protocol {

DecodeResult<BranchRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<BranchRequest>) {
    return framing::decode_message<BranchRequest>(bytes, label);
}

DecodeResult<CommitRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<CommitRequest>) {
    return framing::decode_message<CommitRequest>(bytes, label);
}

DecodeResult<StageRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<StageRequest>) {
    return framing::decode_message<StageRequest>(bytes, label);
}

DecodeResult<TagRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<TagRequest>) {
    return framing::decode_message<TagRequest>(bytes, label);
}

DecodeResult<StashRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<StashRequest>) {
    return framing::decode_message<StashRequest>(bytes, label);
}

DecodeResult<PushRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<PushRequest>) {
    return framing::decode_message<PushRequest>(bytes, label);
}

// Three of the six requests have a response type encoded here; giving another one its own response
// type takes an overload in both this source and its header.
EncodeResult encode(std::string_view label, const BranchResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const TagResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const StashResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
