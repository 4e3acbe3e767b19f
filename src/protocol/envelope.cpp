/*
 * Implements the helpers around the response envelope: naming actions, building progress records,
 * appending transport observations and carrying response metadata inside a ModelError. The
 * metadata travels as a private ErrorDetail subclass, which with_response_meta attaches and
 * response_meta_of recovers by dynamic_cast.
 */
#include "protocol/envelope.hpp"

#include <array>
#include <memory>

namespace qvt::protocol {
namespace {

// Being in the unnamed namespace, this type can be named only here, so other code has to go
// through the two accessor functions.
struct ResponseMetaDetail final : model::ErrorDetail {
    explicit ResponseMetaDetail(ResponseMeta value) : meta(std::move(value)) {}
    ResponseMeta meta;
};

}  // namespace

std::string_view action_kind_name(ActionKind kind) {
    // Indexed by the enumerator's number, so the order must follow ActionKind: Merge is 25 and
    // names[25] is "Merge". A value of 30 or more makes at() throw std::out_of_range.
    static constexpr std::array<std::string_view, 30> names{
        "CreateWorkspace", "InitFromSources", "AddExistingRepo", "CreateRepo",     "Materialize",
        "Status",          "Snapshot",        "Tag",             "PullHead",       "PullSnapshot",
        "Push",            "Capture",         "Commit",          "Stage",          "Ls",
        "Forall",          "RepoSync",        "Stash",           "Branch",         "CloneWorkspace",
        "ListSnapshots",   "Diff",            "CloneRepoMember", "DetachRepoMember", "AttachRepoMember",
        "Merge",           "Log",             "CloneLocalWorkspace", "LocalFamily", "RemoteIdentity",
    };
    return names.at(std::to_underlying(kind));
}

GitTransferProgress transfer_progress(std::int64_t received_objects, std::int64_t total_objects,
                                      std::int64_t received_bytes, std::int64_t indexed_deltas,
                                      std::int64_t total_deltas) {
    GitTransferProgress progress;
    // The test for a positive total keeps 0 of 0 objects in the receiving phase. With 100 objects,
    // 99 received is still receiving and 100 is resolving deltas.
    progress.phase = (total_objects > 0 && received_objects >= total_objects) ? TransferPhase::ResolvingDeltas
                                                                              : TransferPhase::ReceivingObjects;
    progress.received_objects = received_objects;
    progress.total_objects = total_objects;
    progress.received_bytes = received_bytes;
    progress.indexed_deltas = indexed_deltas;
    progress.total_deltas = total_deltas;
    return progress;
}

void attach_transport(ResponseEnvelope& envelope, std::vector<TransportObservation> observations) {
    if (observations.empty()) {
        return;
    }
    auto& list = envelope.meta.transport;
    if (!list) {
        list.emplace();
    }
    for (TransportObservation& observation : observations) {
        list->push_back(std::move(observation));
    }
}

cbor::Bytes encode_response_meta(const ResponseMeta& meta) { return cbor::encode(to_cbor(meta)); }

model::ModelError with_response_meta(model::ModelError error, ResponseMeta meta) {
    return std::move(error).with_detail(std::make_shared<const ResponseMetaDetail>(std::move(meta)));
}

// Yields null both when there is no detail and when the detail has another type. The result points
// into the detail object, so it must not outlive it.
const ResponseMeta* response_meta_of(const model::ModelError& error) {
    const auto* detail = dynamic_cast<const ResponseMetaDetail*>(error.detail().get());
    return detail != nullptr ? &detail->meta : nullptr;
}

}  // namespace qvt::protocol
