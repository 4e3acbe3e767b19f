/*
 * Declares decode overloads for request types and encode overloads for response types, all free
 * functions chosen by argument type. C++ cannot overload on return type, and the decoders share
 * the same bytes and label parameters, so the trailing std::type_identity argument is what selects
 * the request. The encoders need no such tag, because the message argument already tells them
 * apart.
 */
#pragma once

// Codec entry points of the membership and status methods; see protocol/codec_common.hpp.

#include "protocol/codec_common.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::protocol {

// A call such as `decode(bytes, label, std::type_identity<LsRequest>{})` picks this overload. The
// tag is empty and unnamed because only its type matters.
[[nodiscard]] DecodeResult<LsRequest> decode(WireBytes bytes, std::string_view label, std::type_identity<LsRequest>);
[[nodiscard]] DecodeResult<StatusRequest> decode(WireBytes bytes, std::string_view label,
                                                 std::type_identity<StatusRequest>);
[[nodiscard]] DecodeResult<RepoSyncRequest> decode(WireBytes bytes, std::string_view label,
                                                   std::type_identity<RepoSyncRequest>);
[[nodiscard]] DecodeResult<CreateRepoRequest> decode(WireBytes bytes, std::string_view label,
                                                     std::type_identity<CreateRepoRequest>);
[[nodiscard]] DecodeResult<AddExistingRepoRequest> decode(WireBytes bytes, std::string_view label,
                                                          std::type_identity<AddExistingRepoRequest>);
[[nodiscard]] DecodeResult<CreateWorkspaceRequest> decode(WireBytes bytes, std::string_view label,
                                                          std::type_identity<CreateWorkspaceRequest>);
[[nodiscard]] DecodeResult<InitFromSourcesRequest> decode(WireBytes bytes, std::string_view label,
                                                          std::type_identity<InitFromSourcesRequest>);
[[nodiscard]] DecodeResult<CloneRepoMemberRequest> decode(WireBytes bytes, std::string_view label,
                                                          std::type_identity<CloneRepoMemberRequest>);
[[nodiscard]] DecodeResult<RemoteIdentityRequest> decode(WireBytes bytes, std::string_view label,
                                                         std::type_identity<RemoteIdentityRequest>);
// The label comes first here but second in decode, so the argument order does not carry over
// between the two directions.
[[nodiscard]] EncodeResult encode(std::string_view label, const LsResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const StatusResponse& message);
[[nodiscard]] EncodeResult encode(std::string_view label, const RemoteIdentityResponse& message);

}  // namespace qvt::protocol
