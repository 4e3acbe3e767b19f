/*
 * Converts a planned integration of one target branch between the form Git preparation yields, the
 * typed PreparedIntegration, and the pending action kept in a merge record. from_merge and
 * resolution build the typed value, to_pending flattens it into kind, expected result and optional
 * commit spec, and decode_for_participant rebuilds it after checking it against the participant's
 * row. The two directions must agree: a combination that to_pending writes has to be one that
 * decode_for_participant accepts. Refusals are returned as fixed texts.
 */
#include "merge_record/integration/intent.hpp"

#include <type_traits>

namespace qvt::merge_record::integration {

using v1::PendingMergeActionKind;
using v1::PendingMergeExpectedResult;

// Takes the same four inputs in the same order as from_pending. decode_for_participant compares
// the two results, so an input added to one has to be added to the other, or valid actions would
// stop matching their rows.
IntegrationIntent IntegrationIntent::from_record(const v1::MergeParticipantRecord& row) {
    return {row.target_branch, row.before_commit, row.source_commit, row.commit_message};
}

IntegrationIntent IntegrationIntent::from_pending(const v1::PendingMergeAction& action) {
    return {action.target_branch, action.before_commit, action.source_commit, action.commit_message};
}

namespace {

// Field-by-field counterpart of prepared_signature. A field missed in either one would be lost
// when a prepared commit goes into a record and comes back, and the commit would then differ from
// the one prepared.
v1::PendingGitSignature pending_signature(const git::GitPreparedSignature& signature) {
    v1::PendingGitSignature out;
    out.name = signature.name;
    out.email = signature.email;
    out.time_seconds = signature.time_seconds;
    out.timezone_offset_minutes = signature.timezone_offset_minutes;
    return out;
}

git::GitPreparedSignature prepared_signature(const v1::PendingGitSignature& signature) {
    return {signature.name, signature.email, signature.time_seconds, signature.timezone_offset_minutes};
}

}  // namespace

// Copies the tree and both signatures, with their times and offsets. The commit message is not
// among them; it travels in the intent.
v1::PendingCommitSpec pending_commit_spec(const git::GitPreparedCommit& commit) {
    v1::PendingCommitSpec spec;
    spec.tree_oid = commit.tree_oid;
    spec.author = pending_signature(commit.author);
    spec.committer = pending_signature(commit.committer);
    return spec;
}

git::GitPreparedCommit prepared_commit(const v1::PendingCommitSpec& spec) {
    return {spec.tree_oid, prepared_signature(spec.author), prepared_signature(spec.committer)};
}

// Accepts a preparation only when its kind fits the class found for the merge. Class FastForward
// with a prepared Commit, for example, leaves the switch and returns the mismatch text.
std::expected<PreparedIntegration, std::string_view> PreparedIntegration::from_merge(
    IntegrationIntent intent, git::GitMergeClass merge_class, const git::GitPreparedMerge& prepared) {
    using git::GitMergeClass;
    using git::GitPreparedMergeKind;
    switch (merge_class) {
        case GitMergeClass::UpToDate:
            if (prepared.kind == GitPreparedMergeKind::UpToDate) {
                return PreparedIntegration{std::move(intent), UpToDate{}};
            }
            break;
        case GitMergeClass::FastForward:
            if (prepared.kind == GitPreparedMergeKind::FastForward) {
                return PreparedIntegration{std::move(intent), FastForward{}};
            }
            break;
        case GitMergeClass::TrueMerge:
            // A true merge has two valid outcomes, a conflict or a finished commit, unlike the
            // other classes, which have one.
            if (prepared.kind == GitPreparedMergeKind::Conflict) {
                return PreparedIntegration{std::move(intent), Conflict{}};
            }
            // The commit is tested as well as the kind, because it is dereferenced on the next
            // line. Kind Commit without a commit ends as a mismatch.
            if (prepared.kind == GitPreparedMergeKind::Commit && prepared.commit) {
                return PreparedIntegration{std::move(intent), MergeCommit{pending_commit_spec(*prepared.commit)}};
            }
            break;
    }
    return std::unexpected(intent_prepared_kind_mismatch);
}

// Cannot be refused: the caller supplies the commit that settles the conflict, and there is no
// merge class to compare it with.
PreparedIntegration PreparedIntegration::resolution(IntegrationIntent intent, const git::GitPreparedCommit& commit) {
    return PreparedIntegration{std::move(intent), Resolution{pending_commit_spec(commit)}};
}

v1::PendingMergeAction PreparedIntegration::to_pending() const {
    v1::PendingMergeAction action;
    action.target_branch = intent.target_branch;
    action.before_commit = intent.before_commit;
    action.source_commit = intent.source_commit;
    action.commit_message = intent.commit_message;
    // The first three arms leave `commit_spec` unset, and decode_for_participant rejects such
    // actions if a spec is present.
    std::visit(
        [&action](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, UpToDate>) {
                action.kind = PendingMergeActionKind::VerifyUpToDate;
                action.expected_result = PendingMergeExpectedResult::Unchanged;
            } else if constexpr (std::is_same_v<V, FastForward>) {
                action.kind = PendingMergeActionKind::FastForward;
                action.expected_result = PendingMergeExpectedResult::FastForward;
            } else if constexpr (std::is_same_v<V, Conflict>) {
                // Conflict and MergeCommit share the kind TrueMerge, so the expected result is
                // what tells them apart on reading.
                action.kind = PendingMergeActionKind::TrueMerge;
                action.expected_result = PendingMergeExpectedResult::ExpectedConflict;
            } else if constexpr (std::is_same_v<V, MergeCommit>) {
                action.kind = PendingMergeActionKind::TrueMerge;
                action.expected_result = PendingMergeExpectedResult::Commit;
                action.commit_spec = variant.commit;
            } else {
                // Stands for Resolution. An alternative added to the variant would land here too
                // and, if it has a `commit` member, be recorded as ResolveConflict without a
                // compile error, so give it its own arm above.
                action.kind = PendingMergeActionKind::ResolveConflict;
                action.expected_result = PendingMergeExpectedResult::Commit;
                action.commit_spec = variant.commit;
            }
        },
        value);
    return action;
}

// Reverses to_pending, but trusts neither side alone: the action must first match the row it is
// meant for, and then its kind, result and spec must form a known combination.
std::expected<PreparedIntegration, std::string_view> decode_for_participant(
    const v1::PendingMergeAction& action, const v1::MergeParticipantRecord& row) {
    IntegrationIntent intent = IntegrationIntent::from_pending(action);
    // Compares branch, both commits and message at once. The row may have changed since the action
    // was planned, and a plan for other inputs must not be taken up.
    if (intent != IntegrationIntent::from_record(row)) {
        return std::unexpected(intent_inputs_mismatch);
    }
    // The row's merge head is optional. When absent nothing is compared; when present it must
    // equal the commit being merged in.
    if (row.expected_merge_head && *row.expected_merge_head != action.source_commit) {
        return std::unexpected(intent_merge_head_mismatch);
    }
    const auto& result = action.expected_result;
    const bool spec = action.commit_spec.has_value();
    // False when the action has no expected result, so the cases that use it insist on one.
    const auto result_is = [&](PendingMergeExpectedResult wanted) { return result && *result == wanted; };
    switch (action.kind) {
        case PendingMergeActionKind::VerifyUpToDate:
            // A missing result is accepted here and for FastForward, since those kinds have one
            // possible outcome. A present result must still be the matching one: VerifyUpToDate
            // with FastForward is refused.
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
            // TrueMerge needs an explicit result because the kind leaves the outcome open.
            // ExpectedConflict must come without a spec and Commit with one, so Commit with no
            // spec falls through to the incomplete-result text.
            if (!spec && result_is(PendingMergeExpectedResult::ExpectedConflict)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::Conflict{}};
            }
            if (spec && result_is(PendingMergeExpectedResult::Commit)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::MergeCommit{*action.commit_spec}};
            }
            break;
        case PendingMergeActionKind::ResolveConflict:
            // The spec is required because the Resolution is built from it; the result must be
            // stated too, although this kind has one outcome.
            if (spec && result_is(PendingMergeExpectedResult::Commit)) {
                return PreparedIntegration{std::move(intent), PreparedIntegration::Resolution{*action.commit_spec}};
            }
            break;
    }
    return std::unexpected(intent_incomplete_result);
}

}  // namespace qvt::merge_record::integration
