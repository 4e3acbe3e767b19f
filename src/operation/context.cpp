/*
 * Turns request metadata into the context a handler works from, and builds response envelopes out
 * of that context. A request built by of(), materialize() or tag() passes through context(), which
 * checks the selection, then whether SSH identity options fit this particular request, and then
 * calls from_meta(). That last step repeats the SSH check by action alone and validates the
 * attribution. The first failure is returned, so no partly filled context gets out.
 */
#include "operation/context.hpp"

#include <algorithm>
#include <array>

namespace qvt::operation {

using model::ErrorCode;
using protocol::ActionKind;

namespace {

constexpr std::array explicit_operand_actions{
    ActionKind::CreateWorkspace, ActionKind::InitFromSources, ActionKind::AddExistingRepo,
    ActionKind::CreateRepo,      ActionKind::ListSnapshots,   ActionKind::CloneRepoMember,
};

// The coarse list, by action only. It names the same actions that uses_network_credentials() can
// answer true for; an action added to just one of the two would still have its SSH identity
// options refused by context().
constexpr std::array network_actions{
    ActionKind::InitFromSources, ActionKind::Materialize,    ActionKind::Tag,
    ActionKind::PullHead,        ActionKind::PullSnapshot,   ActionKind::Push,
    ActionKind::CloneWorkspace,  ActionKind::CloneRepoMember,
};

template <std::size_t N>
bool contains(const std::array<ActionKind, N>& set, ActionKind action) {
    return std::ranges::find(set, action) != set.end();
}

constexpr std::int64_t materialize_branch_target = 5;

}  // namespace

Result<OperationContext> OperationContext::from_meta(std::string operation_id, const protocol::RequestMeta& meta,
                                                     ActionKind action) {
    // Callers can reach this without going through context(), so the check stands here too. It
    // knows only the action: a materialize request passes here whatever its target kind.
    if (meta.carries_ssh_identity() && !contains(network_actions, action)) {
        return model::fail(ErrorCode::UnsupportedOperation, "SSH identity options require a network operation");
    }
    OperationContext context;
    if (meta.attribution) {
        // QVT_TRY returns from this function when validation fails. Absent attribution is accepted
        // and stays empty.
        context.attribution = QVT_TRY(attribution_from_protocol(*meta.attribution));
    }
    context.operation_id = std::move(operation_id);
    context.request_id = meta.request_id;
    context.schema_version = meta.schema_version;
    context.dry_run = meta.is_dry_run();
    context.action = action;
    return context;
}

std::optional<protocol::OperationAttribution> OperationContext::wire_attribution() const {
    if (!attribution) {
        return std::nullopt;
    }
    return protocol::attribution_to_wire(*attribution);
}

OperationRequest OperationRequest::of(ActionKind action, protocol::RequestMeta meta) {
    OperationRequest request;
    request.action = action;
    request.meta = std::move(meta);
    return request;
}

// Use this rather than of() for materialize requests: without a target kind, the request counts as
// using the network.
OperationRequest OperationRequest::materialize(protocol::RequestMeta meta, std::int64_t target_kind) {
    OperationRequest request = of(ActionKind::Materialize, std::move(meta));
    request.materialize_target_kind = target_kind;
    return request;
}

OperationRequest OperationRequest::tag(protocol::RequestMeta meta, std::int64_t operation, bool names_remote) {
    OperationRequest request = of(ActionKind::Tag, std::move(meta));
    request.tag_operation = operation;
    request.tag_names_remote = names_remote;
    return request;
}

bool OperationRequest::uses_network_credentials() const {
    switch (action) {
        case ActionKind::InitFromSources:
        case ActionKind::PullHead:
        case ActionKind::PullSnapshot:
        case ActionKind::Push:
        case ActionKind::CloneWorkspace:
        case ActionKind::CloneRepoMember:
            return true;
        case ActionKind::Materialize:
            // A missing kind reads as 0, which differs from 5, so the request counts as using
            // network credentials.
            return materialize_target_kind.value_or(0) != materialize_branch_target;
        case ActionKind::Tag: {
            const std::int64_t op = tag_operation.value_or(0);
            // Operations 2 and 3 use credentials whether or not a remote is named, 1 and 4 only
            // when one is. Any other value, including the 0 used for a missing operation, does
            // not.
            return op == 2 || op == 3 || ((op == 1 || op == 4) && tag_names_remote);
        }
        default:
            return false;
    }
}

Result<OperationContext> OperationRequest::context(std::string operation_id) const {
    // Runs first, so a request with both a refused selection and misplaced SSH options reports
    // InvalidRequest, not UnsupportedOperation.
    QVT_TRY(validate_structural_selection(action, meta.selection));
    if (meta.carries_ssh_identity() && !uses_network_credentials()) {
        return model::fail(ErrorCode::UnsupportedOperation,
                           "SSH identity options require a network operation; this operation does not use network "
                           "credentials");
    }
    return OperationContext::from_meta(std::move(operation_id), meta, action);
}

Result<void> validate_structural_selection(ActionKind action, const std::optional<protocol::Selection>& selection) {
    // A selection that is present but names nothing is accepted, the same as no selection.
    if (selection && selection->names_something() && contains(explicit_operand_actions, action)) {
        return model::fail(ErrorCode::InvalidRequest,
                           std::string(protocol::action_kind_name(action)) +
                               " uses its explicit operands and does not accept target selection");
    }
    return {};
}

Result<model::OperationAttribution> attribution_from_protocol(const protocol::OperationAttribution& attribution) {
    model::OperationAttribution converted = protocol::attribution_to_model(attribution);
    // Validation runs on the converted form, so the rules live in the model type alone.
    QVT_TRY(converted.validate());
    return converted;
}

protocol::ResponseEnvelope response_envelope(const OperationContext& context, protocol::AggregateStatus status,
                                             std::vector<protocol::MemberResponse> members) {
    protocol::ResponseEnvelope envelope;
    envelope.meta.request_id = context.request_id;
    envelope.meta.schema_version = context.schema_version;
    envelope.meta.action = context.action;
    envelope.meta.aggregate_status = status;
    envelope.meta.operation_id = context.operation_id;
    // Converted back from the validated model form, not copied from the request.
    envelope.meta.attribution = context.wire_attribution();
    envelope.members = std::move(members);
    return envelope;
}

Result<protocol::ResponseEnvelope> response_envelope_for(std::string operation_id, const protocol::RequestMeta& meta,
                                                         protocol::AggregateStatus status,
                                                         std::vector<protocol::QvtError> errors) {
    const OperationContext context =
        QVT_TRY(OperationContext::from_meta(std::move(operation_id), meta, ActionKind::Merge));
    protocol::ResponseEnvelope envelope = response_envelope(context, status, {});
    envelope.errors = std::move(errors);
    return envelope;
}

}  // namespace qvt::operation
