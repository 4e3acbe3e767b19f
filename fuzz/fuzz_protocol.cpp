// Request decoding as the module does it: the first byte picks one request type of the method
// table, the rest is the framed message. A message that decodes must encode, decode again to an
// equal message and encode to the same bytes.

#include "check.hpp"

#include "protocol/framing.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/messages_diff.hpp"
#include "protocol/messages_git.hpp"
#include "protocol/messages_local_family.hpp"
#include "protocol/messages_log.hpp"
#include "protocol/messages_materialize.hpp"
#include "protocol/messages_membership.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_transport.hpp"
#include "protocol/request_meta.hpp"

#include <concepts>
#include <span>
#include <tuple>

namespace {

namespace p = qvt::protocol;
namespace framing = qvt::protocol::framing;

// Each request message of the method table once (several rows share MetaOnlyRequest and
// LsRequest).
using Requests = std::tuple<p::MetaOnlyRequest, p::LsRequest, p::StatusRequest, p::RepoSyncRequest,
                            p::CreateRepoRequest, p::AddExistingRepoRequest, p::CreateWorkspaceRequest,
                            p::InitFromSourcesRequest, p::RemoteIdentityRequest, p::CloneRepoMemberRequest,
                            p::SnapshotRequest, p::MaterializeRequest, p::CloneWorkspaceRequest,
                            p::PullSnapshotRequest, p::TagRequest, p::BranchRequest, p::StashRequest,
                            p::StageRequest, p::CommitRequest, p::PushRequest, p::DiffRequest, p::LogRequest,
                            p::MergeRequest, p::LocalFamilyRequest, p::CloneLocalWorkspaceRequest,
                            p::TransportCapabilitiesRequest, p::TransportRuntimeRequest>;

template <typename Request>
void round_trip(std::span<const std::uint8_t> bytes) {
    auto decoded = framing::decode_message<Request>(bytes, "decode request");
    if (!decoded) {
        return;
    }
    auto encoded = framing::encode_message("encode request", *decoded);
    QVT_FUZZ_CHECK(encoded.has_value());
    auto again = framing::decode_message<Request>(*encoded, "decode request");
    QVT_FUZZ_CHECK(again.has_value());
    if constexpr (std::equality_comparable<Request>) {
        QVT_FUZZ_CHECK(*again == *decoded);
    }
    auto re_encoded = framing::encode_message("encode request", *again);
    QVT_FUZZ_CHECK(re_encoded.has_value());
    QVT_FUZZ_CHECK(*re_encoded == *encoded);
}

template <std::size_t... I>
void dispatch(std::size_t index, std::span<const std::uint8_t> bytes, std::index_sequence<I...>) {
    ((index == I ? round_trip<std::tuple_element_t<I, Requests>>(bytes) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::size_t count = std::tuple_size_v<Requests>;
    dispatch(data[0] % count, std::span<const std::uint8_t>(data + 1, size - 1), std::make_index_sequence<count>{});
    return 0;
}
