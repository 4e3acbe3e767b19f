#pragma once

// The integration a participant's journalled merge action stands for, rebuilt from the action
// and checked against the row it was frozen from. A row read back (to run it, to reconcile
// status, to validate the record) is acted on only when this rebuild succeeds.

#include <expected>
#include <string>
#include <variant>

#include "git/merge/merge_types.hpp"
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

    // Pairs the merge class the lifecycle observed with what preparing the merge froze; a pair
    // that does not belong together (a fast-forward class prepared as a merge commit, ...) is
    // refused with `intent_prepared_kind_mismatch`.
    [[nodiscard]] static std::expected<PreparedIntegration, std::string_view> from_merge(
        IntegrationIntent intent, git::GitMergeClass merge_class, const git::GitPreparedMerge& prepared);
    [[nodiscard]] static PreparedIntegration resolution(IntegrationIntent intent, const git::GitPreparedCommit& commit);

    // The journal row of this integration: the intent's four fields, the action kind and
    // expected result of the variant, and the exact commit when one is made. No extra keys.
    [[nodiscard]] v1::PendingMergeAction to_pending() const;
};

inline constexpr std::string_view intent_prepared_kind_mismatch = "prepared merge kind does not match its exact result";

inline constexpr std::string_view intent_inputs_mismatch =
    "pending action inputs do not match the frozen participant record";
inline constexpr std::string_view intent_merge_head_mismatch =
    "pending action source does not match the participant's expected merge head";
inline constexpr std::string_view intent_incomplete_result =
    "pending action lacks a complete result class and exact commit specification";

// Field by field, without extra keys; `prepared_commit` ignores extra keys.
[[nodiscard]] v1::PendingCommitSpec pending_commit_spec(const git::GitPreparedCommit& commit);
[[nodiscard]] git::GitPreparedCommit prepared_commit(const v1::PendingCommitSpec& spec);

// The refusal is one of the three fixed texts above; the caller gives it its code.
[[nodiscard]] std::expected<PreparedIntegration, std::string_view> decode_for_participant(
    const v1::PendingMergeAction& action, const v1::MergeParticipantRecord& row);

}  // namespace qvt::merge_record::integration
