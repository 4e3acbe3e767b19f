#include "merge_record/integration/intent.hpp"

namespace qvt::merge_record::integration {

using v1::PendingMergeActionKind;
using v1::PendingMergeExpectedResult;

IntegrationIntent IntegrationIntent::from_record(const v1::MergeParticipantRecord& row) {
    return {row.target_branch, row.before_commit, row.source_commit, row.commit_message};
}

IntegrationIntent IntegrationIntent::from_pending(const v1::PendingMergeAction& action) {
    return {action.target_branch, action.before_commit, action.source_commit, action.commit_message};
}

std::expected<PreparedIntegration, std::string_view> decode_for_participant(
    const v1::PendingMergeAction& action, const v1::MergeParticipantRecord& row) {
    IntegrationIntent intent = IntegrationIntent::from_pending(action);
    if (intent != IntegrationIntent::from_record(row)) {
        return std::unexpected(intent_inputs_mismatch);
    }
    if (row.expected_merge_head && *row.expected_merge_head != action.source_commit) {
        return std::unexpected(intent_merge_head_mismatch);
    }
    const auto& result = action.expected_result;
    const bool spec = action.commit_spec.has_value();
    const auto result_is = [&](PendingMergeExpectedResult wanted) { return result && *result == wanted; };
    switch (action.kind) {
        case PendingMergeActionKind::VerifyUpToDate:
            if (!spec && (!result || *result == PendingMergeExpectedResult::Unchanged)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::UpToDate{}};
            }
            break;
        case PendingMergeActionKind::FastForward:
            if (!spec && (!result || *result == PendingMergeExpectedResult::FastForward)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::FastForward{}};
            }
            break;
        case PendingMergeActionKind::TrueMerge:
            if (!spec && result_is(PendingMergeExpectedResult::ExpectedConflict)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::Conflict{}};
            }
            if (spec && result_is(PendingMergeExpectedResult::Commit)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::MergeCommit{*action.commit_spec}};
            }
            break;
        case PendingMergeActionKind::ResolveConflict:
            if (spec && result_is(PendingMergeExpectedResult::Commit)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::Resolution{*action.commit_spec}};
            }
            break;
    }
    return std::unexpected(intent_incomplete_result);
}

}  // namespace qvt::merge_record::integration
