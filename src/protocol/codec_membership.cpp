/*
 * Compiles the framing codec for nine request types and three response types. Bytes enter through
 * the decoder picked by the tag parameter, which is unnamed because only its type matters, and a
 * filled response leaves through the encoder picked by its own type. The functions share no state
 * and do not call one another, so they impose no order of calls.
 */
#include "protocol/codec_membership.hpp"

namespace qvt::protocol {

// This must stay a type distinct from `MetaOnlyRequest`. Were it turned into an alias, its tag
// would be the same type as the one in codec_common.cpp, and the two definitions would clash at
// link time, so this overload would have to go.
DecodeResult<LsRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<LsRequest>) {
    return framing::decode_message<LsRequest>(bytes, label);
}

DecodeResult<StatusRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<StatusRequest>) {
    return framing::decode_message<StatusRequest>(bytes, label);
}

DecodeResult<RepoSyncRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<RepoSyncRequest>) {
    return framing::decode_message<RepoSyncRequest>(bytes, label);
}

DecodeResult<CreateRepoRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<CreateRepoRequest>) {
    return framing::decode_message<CreateRepoRequest>(bytes, label);
}

DecodeResult<AddExistingRepoRequest> decode(WireBytes bytes, std::string_view label,
                                            std::type_identity<AddExistingRepoRequest>) {
    return framing::decode_message<AddExistingRepoRequest>(bytes, label);
}

DecodeResult<CreateWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                            std::type_identity<CreateWorkspaceRequest>) {
    return framing::decode_message<CreateWorkspaceRequest>(bytes, label);
}

DecodeResult<InitFromSourcesRequest> decode(WireBytes bytes, std::string_view label,
                                            std::type_identity<InitFromSourcesRequest>) {
    return framing::decode_message<InitFromSourcesRequest>(bytes, label);
}

DecodeResult<CloneRepoMemberRequest> decode(WireBytes bytes, std::string_view label,
                                            std::type_identity<CloneRepoMemberRequest>) {
    return framing::decode_message<CloneRepoMemberRequest>(bytes, label);
}

DecodeResult<RemoteIdentityRequest> decode(WireBytes bytes, std::string_view label,
                                           std::type_identity<RemoteIdentityRequest>) {
    return framing::decode_message<RemoteIdentityRequest>(bytes, label);
}

// The static type of the message selects this encoder; the label plays no part in the choice, so a
// wrong label changes no overload.
EncodeResult encode(std::string_view label, const LsResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const StatusResponse& message) {
    return framing::encode_message(label, message);
}

EncodeResult encode(std::string_view label, const RemoteIdentityResponse& message) {
    return framing::encode_message(label, message);
}

}  // namespace qvt::protocol
