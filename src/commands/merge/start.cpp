/*
 * Carries a merge start from request to answer, either as a preview or as a real start. Both paths
 * get their participants from plan_merge; the preview turns them straight into response rows,
 * while the real start draws a merge id, freezes the commit messages into the plan, builds the
 * record from it and checks its size before handing over to the router. The steps depend on that
 * order, since the messages need the id and the size check needs the final messages. After the
 * hand-over the plan is still used, to add predictions to the router's answer.
 */
#include "commands/merge/start.hpp"

#include <algorithm>

#include "checked/entry.hpp"
#include "commands/merge/validate.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/version.hpp"
#include "records/store.hpp"

namespace qvt::commands::merge {
namespace {

using git::GitMergeClass;
using protocol::MergeParticipantState;
namespace v1 = merge_record::v1;

// The switch has no default, so a compiler that warns on unhandled enumerators can point here when
// a merge class is added. Until handled, a new class would fall through to the final return and be
// reported as up to date.
protocol::MergeIntegrationPrediction start_prediction(GitMergeClass merge_class) {
    switch (merge_class) {
        case GitMergeClass::FastForward:
            return protocol::MergeIntegrationPrediction::FastForward;
        case GitMergeClass::TrueMerge:
            return protocol::MergeIntegrationPrediction::MergeCommit;
        case GitMergeClass::UpToDate:
            break;
    }
    return protocol::MergeIntegrationPrediction::UpToDate;
}

model::Result<protocol::MergeResponse> dry_run_response(const operation::OperationContext& context,
                                                        const protocol::RequestMeta& meta,
                                                        std::vector<protocol::MergeRepoSummary> summaries) {
    protocol::MergeResponse response;
    response.envelope = QVT_TRY(operation::response_envelope_for(context.operation_id, meta,
                                                                 protocol::AggregateStatus::Accepted, {}));
    // Completed and not open describe the preview itself: it has finished and leaves no record to
    // continue or abort. The participants stay Planned.
    response.state = protocol::MergeOperationState::Completed;
    response.open = false;
    // The rows are counted before they are moved into the response; after the move the vector can
    // no longer be relied on to hold them.
    for (const protocol::MergeRepoSummary& row : summaries) {
        response.counts.add(row.state);
    }
    response.participants = std::move(summaries);
    return response;
}

}  // namespace

protocol::MergeRepoSummary summary(const MergeParticipantPlan& participant, const std::string& source_ref) {
    protocol::MergeRepoSummary row;
    row.target_id = participant.target_id;
    row.target_kind = participant.is_root ? model::TargetKind::Root : model::TargetKind::Member;
    row.path = participant.path;
    row.source_ref = source_ref;
    row.source_commit = participant.source_commit;
    row.target_branch = participant.target_branch;
    row.before_commit = participant.before_commit;
    // A preview moves no branch, so the live head equals the commit the participant would start
    // from.
    row.live_head = participant.before_commit;
    row.state = MergeParticipantState::Planned;
    row.prediction = start_prediction(participant.prediction);
    // When this is false, an empty conflict list means the conflicts are unknown, not that the
    // merge would be free of them.
    row.prediction_complete = participant.conflicts_known;
    row.conflict_paths = participant.predicted_conflicts;
    return row;
}

model::Result<protocol::MergeResponse> handle_dry_run(const PlanningView& view, const std::filesystem::path& root,
                                                      const protocol::MergeRequest& request,
                                                      const operation::OperationContext& context) {
    const MergePlan plan = QVT_TRY(plan_merge(view, root, request));
    std::vector<protocol::MergeRepoSummary> summaries;
    for (const MergeParticipantPlan& participant : plan.participants) {
        summaries.push_back(summary(participant, plan.source_ref));
    }
    return dry_run_response(context, request.meta, std::move(summaries));
}

// Overwrites each provisional message in place. If the third of five participants is refused, the
// first two already hold final texts and the rest provisional ones, so the vector must not be used
// after an error.
model::Result<void> freeze_merge_messages(std::vector<MergeParticipantPlan>& participants,
                                          const std::optional<std::string>& custom_message,
                                          const std::string& source_ref, const std::string& merge_id,
                                          const operation::OperationContext& context) {
    for (MergeParticipantPlan& participant : participants) {
        participant.commit_message = QVT_TRY(final_member_commit_message(
            custom_message, source_ref, participant.target_branch, merge_id, context.operation_id));
    }
    return {};
}

model::Result<v1::MergeOperationRecordV1> create_record(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root, const MergePlan& plan,
                                                        const std::string& merge_id,
                                                        const std::function<std::int64_t()>& now_ms,
                                                        const operation::OperationContext& context) {
    // A merge start always writes the current record version.
    const std::uint32_t version = QVT_TRY(merge_record::select_record_version(
        merge_record::V1Semantics{plan.mode == v1::MergeExecutionMode::NoFf}));
    // Everything below builds a V1 record, so any other selected version has to stop here instead
    // of being stored under the wrong layout.
    if (version != v1::record_schema_version) {
        return model::fail(model::ErrorCode::InternalError, "merge start selected an unknown record version");
    }
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs, root));
    v1::MergeRecordStart start;
    start.workspace_id = manifest.workspace.id;
    start.merge_id = merge_id;
    start.operation_id = context.operation_id;
    start.source_ref = plan.source_ref;
    start.mode = plan.mode;
    start.baseline = plan.baseline;
    // Rows keep the plan's order, members first and the root last. Predictions and conflict paths
    // are not copied into the record; decorate_start_response takes the predictions from the plan
    // later.
    for (const MergeParticipantPlan& participant : plan.participants) {
        v1::PlannedParticipant row;
        row.target_id = participant.target_id;
        row.path = participant.path;
        row.target_kind = participant.is_root ? v1::MergeTargetKind::Root : v1::MergeTargetKind::Member;
        row.target_branch = participant.target_branch;
        row.before_commit = participant.before_commit;
        row.source_commit = participant.source_commit;
        row.commit_message = participant.commit_message;
        start.rows.push_back(std::move(row));
    }
    // The clock is read once, after the manifest read has succeeded, so a failed read never
    // consults it.
    start.created_at_ms = now_ms();
    return v1::MergeOperationRecordV1::start(start);
}

// Measures the record as rendered text, so it must run after the messages are frozen and before
// the hand-over; the "Nothing was written" wording depends on that position. A size exactly at the
// limit is accepted.
model::Result<void> require_record_fits(const v1::MergeOperationRecordV1& record,
                                        const std::optional<std::string>& custom_message) {
    auto text = v1::render_record(record);
    if (!text) {
        return model::fail(model::ErrorCode::InternalError, std::move(text).error());
    }
    constexpr std::uint64_t limit = checked::merge_store_record_create_limit;
    if (text->size() <= limit) {
        return {};
    }
    const std::string sizes = "the merge record of its " + std::to_string(record.participants.size()) +
                              " participants would be " + std::to_string(text->size()) + " bytes, over the " +
                              std::to_string(limit) + "-byte limit of a new merge record";
    // A custom message is repeated in every row, so its cost grows with the participants: 2,000
    // bytes across 50 rows is roughly 100,000 bytes. The error therefore names the message when
    // there is one, and only the record size otherwise.
    if (custom_message) {
        return model::fail(model::ErrorCode::MergeValidationFailed,
                           "merge commit message of " + std::to_string(custom_message->size()) +
                               " bytes is too large: each participant's row carries it, and " + sizes +
                               ". Nothing was written");
    }
    return model::fail(model::ErrorCode::MergeValidationFailed,
                       "merge start refused: " + sizes + ". Nothing was written");
}

protocol::MergeResponse decorate_start_response(protocol::MergeResponse response,
                                                const std::vector<MergeParticipantPlan>& participants) {
    // Rows are paired with plans by position, not by target id, so the response must keep the
    // plan's order. The smaller size bounds the loop: with three rows and two plans, the third row
    // stays as the router returned it.
    const std::size_t rows = std::min(response.participants.size(), participants.size());
    for (std::size_t i = 0; i < rows; ++i) {
        protocol::MergeRepoSummary& row = response.participants[i];
        const MergeParticipantPlan& plan = participants[i];
        row.prediction = start_prediction(plan.prediction);
        row.prediction_complete = plan.conflicts_known;
        switch (row.state) {
            case MergeParticipantState::UpToDate:
            case MergeParticipantState::FastForwarded:
            case MergeParticipantState::Merged:
                row.live_head = row.resulting_commit;
                break;
            // A conflicted merge has produced no commit, so the branch still stands where the plan
            // found it.
            case MergeParticipantState::Conflicted:
                row.live_head = plan.before_commit;
                break;
            // For the remaining states the head is cleared, so the answer doesn't claim a position
            // it has no basis for.
            default:
                row.live_head.reset();
                break;
        }
    }
    return response;
}

model::Result<protocol::MergeResponse> handle_start_durable(const StartEnvironment& env,
                                                            const std::filesystem::path& root,
                                                            const protocol::MergeRequest& request,
                                                            const operation::OperationContext& context,
                                                            operation::EventEmitter& emitter, const V1Router& router,
                                                            std::optional<framework::WorkspaceMutationGuard> guard) {
    // The preview leaves before the open-record check and before an id is drawn, so it can be
    // answered while another merge is open.
    if (request.meta.is_dry_run()) {
        return handle_dry_run(env.view, root, request, context);
    }
    if (auto open = QVT_TRY(merge_record::classify_open_record(env.view.fs, root))) {
        // The older-record refusal comes first, so such a record gets its own error instead of the
        // general one about an open merge.
        QVT_TRY(open->refuse_if_pre_014());
        return std::unexpected(framework::open_merge_start_error(open->merge_id));
    }
    // Planning precedes the id draw, so a refused plan uses up no identifier. The plan is mutable
    // because the messages are frozen into it below.
    MergePlan plan = QVT_TRY(plan_merge(env.view, root, request));
    const std::string merge_id = env.ids.next_id("merge").text;
    // The front door judged the id a start draws first; an identifier source of another kind is
    // judged here, before the lifecycle makes the store's directories.
    QVT_TRY(validate_merge_id_names(request.meta.request_id, merge_id));
    QVT_TRY(refuse_taken_merge_id(env.view.fs, root, request.meta.request_id, merge_id));
    QVT_TRY(freeze_merge_messages(plan.participants, request.message, plan.source_ref, merge_id, context));
    v1::MergeOperationRecordV1 record = QVT_TRY(create_record(env.view.fs, root, plan, merge_id, env.now_ms, context));
    QVT_TRY(require_record_fits(record, request.message));
    // The lifecycle takes its own lease on the same lock; holding ours would refuse it.
    guard.reset();
    // The record is moved away here, but the plan is kept for decorating the answer. An absent
    // strictness setting counts as false.
    protocol::MergeResponse response = QVT_TRY(
        router.start(root, std::move(record), request.filesystem_strict.value_or(false), context, emitter));
    return decorate_start_response(std::move(response), plan.participants);
}

}  // namespace qvt::commands::merge
