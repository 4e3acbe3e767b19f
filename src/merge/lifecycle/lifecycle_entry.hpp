#pragma once

// The front of a v1 merge's lifecycle. A start writes the planned record as the open record and
// drives it forward in the same call; a later command on the open record (continue, abort, status,
// the refusal of gc) comes through `handle_v1_command`. Both answer through `respond`: the live
// status of a record that waits, or the archived status of one that ended.
//
//   const start::V1Entry entry{services, responder, {}};
//   auto response = start::handle_start_durable_v1(entry, root, std::move(record), strict, context, emitter);

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "merge/lifecycle/run_loop.hpp"
#include "merge/store/lease.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge::lifecycle::start {

// The answers the merge command gives about one merge: its open record with every participant
// observed live, whether the open record is still there, and its archived record.
class V1Responder {
public:
    virtual ~V1Responder() = default;
    [[nodiscard]] virtual model::Result<protocol::MergeResponse> open_status(
        const std::filesystem::path& root, std::string_view merge_id,
        const operation::OperationContext& context) const = 0;
    [[nodiscard]] virtual model::Result<bool> open_record_present(const std::filesystem::path& root,
                                                                  std::string_view merge_id) const = 0;
    [[nodiscard]] virtual model::Result<protocol::MergeResponse> archived_status(
        const std::filesystem::path& root, std::string_view merge_id,
        const operation::OperationContext& context) const = 0;
};

// The reverse lane's runtime, which archives a terminal record; empty where this build has none.
using ReverseRuntimeFactory =
    std::function<std::unique_ptr<V1Runtime>(const operation::OperationContext& context)>;

struct V1Entry {
    const store::LeaseServices& services;
    const V1Responder& responder;
    ReverseRuntimeFactory reverse_runtime;
};

// Writes the record under the start lease, gives the lease up, reports the record, then runs it
// forward from its start. The answer carries the volume's crash-recovery support.
[[nodiscard]] model::Result<protocol::MergeResponse> handle_start_durable_v1(
    const V1Entry& entry, const std::filesystem::path& root, merge_record::v1::MergeOperationRecordV1 record,
    bool filesystem_strict, const operation::OperationContext& context, operation::EventEmitter& emitter);

// A command on the open merge `open_merge_id`: continue runs it forward, status answers it live,
// gc is refused while it is open, abort runs the reverse lane (the answer is the archive's once the
// aborted record is archived, the open record's where the run stopped on the way).
[[nodiscard]] model::Result<protocol::MergeResponse> handle_v1_command(const V1Entry& entry,
                                                                       const std::filesystem::path& root,
                                                                       std::string_view open_merge_id,
                                                                       const protocol::MergeRequest& request,
                                                                       const operation::OperationContext& context,
                                                                       operation::EventEmitter& emitter);

// The answer for a run that stopped with `kind`: the live status of a waiting record, the
// archived status of an ended one (archived first when the run left it open).
[[nodiscard]] model::Result<protocol::MergeResponse> respond(const V1Entry& entry, const store::CheckedV1Store& records,
                                                             const std::filesystem::path& root,
                                                             std::string_view merge_id, DispositionKind kind,
                                                             const operation::OperationContext& context,
                                                             LifecycleEvents& events);

}  // namespace qvt::merge::lifecycle::start
