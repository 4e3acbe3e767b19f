#pragma once

// A merge start: the plan is frozen, the merge identifier drawn, every participant's commit
// message frozen and the first record built in memory, then handed to the lifecycle, which
// writes it and runs the merge. Nothing here writes. A dry run plans only and answers with the
// predicted participants.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/framework/guard.hpp"
#include "commands/merge/plan.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

// Where a started merge goes on: the lifecycle writes the record as the open record and drives
// it until it stops or ends.
class V1Router {
public:
    virtual ~V1Router() = default;
    [[nodiscard]] virtual model::Result<protocol::MergeResponse> start(const std::filesystem::path& root,
                                                                       merge_record::v1::MergeOperationRecordV1 record,
                                                                       bool filesystem_strict,
                                                                       const operation::OperationContext& context,
                                                                       operation::EventEmitter& emitter) const = 0;
};

// The side effects a start reads: the workspace files and repositories, the identifier source of
// the operation and the wall clock.
struct StartEnvironment {
    PlanningView view;
    operation::IdSource& ids;
    std::function<std::int64_t()> now_ms;
};

// The guard, when held, is released just before the hand-over (and on every early return).
[[nodiscard]] model::Result<protocol::MergeResponse> handle_start_durable(
    const StartEnvironment& env, const std::filesystem::path& root, const protocol::MergeRequest& request,
    const operation::OperationContext& context, operation::EventEmitter& emitter, const V1Router& router,
    std::optional<framework::WorkspaceMutationGuard> guard);

// Every participant's final commit message, in plan order; the first refusal drops the plan.
[[nodiscard]] model::Result<void> freeze_merge_messages(std::vector<MergeParticipantPlan>& participants,
                                                        const std::optional<std::string>& custom_message,
                                                        const std::string& source_ref, const std::string& merge_id,
                                                        const operation::OperationContext& context);

// The first record: `executing`, every participant `planned`, the workspace id read again from
// the manifest now.
[[nodiscard]] model::Result<merge_record::v1::MergeOperationRecordV1> create_record(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const MergePlan& plan,
    const std::string& merge_id, const std::function<std::int64_t()>& now_ms,
    const operation::OperationContext& context);

[[nodiscard]] model::Result<protocol::MergeResponse> handle_dry_run(const PlanningView& view,
                                                                    const std::filesystem::path& root,
                                                                    const protocol::MergeRequest& request,
                                                                    const operation::OperationContext& context);

[[nodiscard]] protocol::MergeRepoSummary summary(const MergeParticipantPlan& participant,
                                                 const std::string& source_ref);

// The lifecycle's answer with each row's prediction, and where its branch now stands.
[[nodiscard]] protocol::MergeResponse decorate_start_response(protocol::MergeResponse response,
                                                              const std::vector<MergeParticipantPlan>& participants);

}  // namespace qvt::commands::merge
