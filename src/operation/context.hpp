#pragma once

// The operation context every handler builds first from its request's metadata: who asks, what
// the operation is called, which action it performs, and whether it is a dry run. Building it is
// also the first gate: whole-workspace actions refuse a target selection, and SSH identity
// options are refused where no network credential is used.

#include "model/attribution.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qvt::operation {

using model::Result;

struct OperationContext {
    std::optional<model::OperationAttribution> attribution;
    std::string operation_id;
    std::string request_id;
    std::string schema_version;
    bool dry_run = false;
    // Never `Diff`: the diff command builds its envelope without a context.
    protocol::ActionKind action = protocol::ActionKind::Status;

    // Refuses SSH identity options for an action that uses no network credentials, then
    // converts and validates the attribution.
    [[nodiscard]] static Result<OperationContext> from_meta(std::string operation_id,
                                                            const protocol::RequestMeta& meta,
                                                            protocol::ActionKind action);

    [[nodiscard]] std::optional<protocol::OperationAttribution> wire_attribution() const;
};

// A decoded request as the context gate sees it: its action, its metadata and the two request
// values that decide whether it uses the network.
struct OperationRequest {
    protocol::ActionKind action = protocol::ActionKind::Status;
    protocol::RequestMeta meta;
    // `MaterializeTarget` key 1, for materialize requests.
    std::optional<std::int64_t> materialize_target_kind;
    // `TagRequest` key 2, and whether key 6 names a remote, for tag requests.
    std::optional<std::int64_t> tag_operation;
    bool tag_names_remote = false;

    [[nodiscard]] static OperationRequest of(protocol::ActionKind action, protocol::RequestMeta meta);
    [[nodiscard]] static OperationRequest materialize(protocol::RequestMeta meta, std::int64_t target_kind);
    [[nodiscard]] static OperationRequest tag(protocol::RequestMeta meta, std::int64_t operation, bool names_remote);

    [[nodiscard]] bool uses_network_credentials() const;
    [[nodiscard]] Result<OperationContext> context(std::string operation_id) const;
};

// Actions with explicit operands refuse a selection that names anything.
[[nodiscard]] Result<void> validate_structural_selection(protocol::ActionKind action,
                                                         const std::optional<protocol::Selection>& selection);

// The wire attribution copied into the core's form and validated.
[[nodiscard]] Result<model::OperationAttribution> attribution_from_protocol(
    const protocol::OperationAttribution& attribution);

// The envelope of a workspace command: metadata from the context, the rows, no errors.
[[nodiscard]] protocol::ResponseEnvelope response_envelope(const OperationContext& context,
                                                           protocol::AggregateStatus status,
                                                           std::vector<protocol::MemberResponse> members);

// The envelope of a merge response: a `Merge` context from the metadata (its failure is the
// result), no rows, the given errors.
[[nodiscard]] Result<protocol::ResponseEnvelope> response_envelope_for(std::string operation_id,
                                                                       const protocol::RequestMeta& meta,
                                                                       protocol::AggregateStatus status,
                                                                       std::vector<protocol::QvtError> errors);

}  // namespace qvt::operation
