#pragma once

// The integration a participant's journalled merge action stands for, rebuilt from the action
// and checked against the row it was frozen from. A row read back (to run it, to reconcile
// status, to validate the record) is acted on only when this rebuild succeeds.

#include <expected>
#include <string>
#include <variant>

#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/pending_action.hpp"

namespace qvt::merge_record::integration {

struct IntegrationIntent {
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;

    [[nodiscard]] static IntegrationIntent from_record(const v1::MergeParticipantRecord& row);
    [[nodiscard]] static IntegrationIntent from_pending(const v1::PendingMergeAction& action);
    friend bool operator==(const IntegrationIntent&, const IntegrationIntent&) = default;
};

struct PreparedIntegration {
    struct UpToDate {};
    struct FastForward {};
    struct Conflict {};
    // The commit a true merge creates, exactly as journalled.
    struct MergeCommit {
        v1::PendingCommitSpec commit;
    };
    // The commit that records a conflict resolution, exactly as journalled.
    struct Resolution {
        v1::PendingCommitSpec commit;
    };

    IntegrationIntent intent;
    std::variant<UpToDate, FastForward, Conflict, MergeCommit, Resolution> value;
};

inline constexpr std::string_view intent_inputs_mismatch =
    "pending action inputs do not match the frozen participant record";
inline constexpr std::string_view intent_merge_head_mismatch =
    "pending action source does not match the participant's expected merge head";
inline constexpr std::string_view intent_incomplete_result =
    "pending action lacks a complete result class and exact commit specification";

// The refusal is one of the three fixed texts above; the caller gives it its code.
[[nodiscard]] std::expected<PreparedIntegration, std::string_view> decode_for_participant(
    const v1::PendingMergeAction& action, const v1::MergeParticipantRecord& row);

}  // namespace qvt::merge_record::integration
