/*
 * Turns pull plans into response rows and folds plans or rows into one aggregate status, touching
 * no repository. A table keyed by the variant index holds the status and change kind of each
 * action: a planned row reads its planned columns, a result row its applied one. Both kinds of row
 * share the message function and the row builder, so a dry run and a real pull describe an action
 * in the same words. The table and the threshold below it depend on the order of the variant's
 * alternatives.
 */
#include "commands/pull/plan.hpp"

#include "base/strings.hpp"
#include "commands/framework/response.hpp"

namespace qvt::commands::pull {

namespace {

using protocol::MemberStatus;
using protocol::PlannedChangeKind;

// The planned pair fills the row of a plan not yet applied; the applied status holds for an action
// that ran and left no conflicts.
struct ActionTraits {
    MemberStatus planned_status;
    PlannedChangeKind planned_kind;
    MemberStatus applied_status;
};

// Indexed by the action's value.
constexpr ActionTraits action_traits[] = {
    {MemberStatus::Noop, PlannedChangeKind::NoChange, MemberStatus::Noop},        // LocalOnly
    {MemberStatus::Noop, PlannedChangeKind::NoChange, MemberStatus::Noop},        // UpToDate
    {MemberStatus::Noop, PlannedChangeKind::NoChange, MemberStatus::Noop},        // NoFetchRemote
    {MemberStatus::Planned, PlannedChangeKind::Fetch, MemberStatus::Ok},          // FetchOnly
    {MemberStatus::Planned, PlannedChangeKind::FastForward, MemberStatus::Ok},    // FastForward
    {MemberStatus::Planned, PlannedChangeKind::Merge, MemberStatus::Ok},          // Merge
    {MemberStatus::Skipped, PlannedChangeKind::NoChange, MemberStatus::Skipped},  // SkippedConflict
    {MemberStatus::Planned, PlannedChangeKind::Rebase, MemberStatus::Ok},         // Rebase
    {MemberStatus::Planned, PlannedChangeKind::Reset, MemberStatus::Ok},          // Reset
};
// An action added to the variant without a row here stops the build. Only the counts are compared,
// so the order has to be kept by hand.
static_assert(std::size(action_traits) == std::variant_size_v<PullHeadAction>);

// Index of FetchOnly. The actions before it, LocalOnly, UpToDate and NoFetchRemote (0 to 2),
// change nothing; it has to move with the variant's order.
constexpr std::size_t fetch_only_value = 3;

protocol::MemberResponse pull_row(std::string id, std::string path, MemberStatus status) {
    protocol::MemberResponse row;
    row.member_id = std::move(id);
    row.member_path = std::move(path);
    row.source_kind = protocol::SourceKind::Git;
    row.status = status;
    row.target_kind = model::TargetKind::Member;
    return row;
}

}  // namespace

std::optional<std::string> planned_message(const PullHeadAction& action) {
    if (std::holds_alternative<NoFetchRemote>(action)) {
        return "no fetch remote configured; skipping pull";
    }
    if (std::holds_alternative<FetchOnly>(action)) {
        return "fetched; not integrated (fetch-only)";
    }
    // With the paths a.txt and b.txt the message ends in "conflict in: a.txt, b.txt".
    if (const auto* skipped = std::get_if<SkippedConflict>(&action)) {
        return "skipped predicted merge conflict in: " + base::join(skipped->paths, ", ");
    }
    return std::nullopt;
}

protocol::MemberResponse PullHeadPlan::planned_response() const {
    const ActionTraits& traits = action_traits[action_value(action)];
    protocol::MemberResponse row = pull_row(member_id, resolved.path, traits.planned_status);
    protocol::PlannedChange change;
    change.kind = traits.planned_kind;
    // This is the commit of the lock row read before the pull, not the one the pull would arrive
    // at.
    change.commit = resolved.commit;
    change.summary = planned_message(action);
    row.planned = std::move(change);
    return row;
}

protocol::MemberResponse pull_result_response(const records::ManifestMember& member,
                                              const records::ResolvedMemberArtifact& row, const PullHeadPlan& plan,
                                              const std::vector<std::string>& conflicts) {
    MemberStatus status = action_traits[action_value(plan.action)].applied_status;
    std::optional<std::string> description = planned_message(plan.action);
    // Conflicts override both the table's status and the plan's message: a Rebase stopped at a.txt
    // and b.txt turns from Ok into Conflicted, with "integration left 2 conflicted path(s)" and
    // both names.
    if (!conflicts.empty()) {
        status = MemberStatus::Conflicted;
        description = "integration left " + std::to_string(conflicts.size()) +
                      " conflicted path(s); resolve and continue: " + base::join(conflicts, ", ");
    }
    protocol::MemberResponse response = pull_row(member.id, row.path, status);
    response.resolved = framework::protocol_state(member, row);
    // In a result the planned slot only carries the description, hence NoChange. A clean
    // FastForward has no description and leaves the slot empty.
    if (description) {
        protocol::PlannedChange change;
        change.kind = PlannedChangeKind::NoChange;
        change.commit = row.commit;
        change.summary = std::move(description);
        response.planned = std::move(change);
    }
    // With conflicts left the lock state stays unset, so the row does not claim that member and
    // lock agree.
    if (conflicts.empty()) {
        response.lock_state = protocol::LockState::Matches;
    }
    return response;
}

protocol::AggregateStatus pull_aggregate_status(const std::vector<PullHeadPlan>& plans) {
    bool changes = false;
    for (const PullHeadPlan& plan : plans) {
        // One skipped member settles the answer, whatever the other plans hold.
        if (std::holds_alternative<SkippedConflict>(plan.action)) {
            return protocol::AggregateStatus::Partial;
        }
        changes = changes || action_value(plan.action) >= fetch_only_value;
    }
    return changes ? protocol::AggregateStatus::Accepted : protocol::AggregateStatus::Noop;
}

protocol::AggregateStatus pull_response_aggregate(const std::vector<protocol::MemberResponse>& rows,
                                                  bool root_changed) {
    bool skipped = false;
    bool changed = false;
    for (const protocol::MemberResponse& row : rows) {
        // Conflicted outranks everything and returns at once, while a skip is only noted, since a
        // later row may still be conflicted.
        if (row.status == MemberStatus::Conflicted) {
            return protocol::AggregateStatus::Conflicted;
        }
        skipped = skipped || row.status == MemberStatus::Skipped;
        // A Skipped row sets this flag too, which is harmless because the skip is tested first
        // below.
        changed = changed || row.status != MemberStatus::Noop;
    }
    if (skipped) {
        return protocol::AggregateStatus::Partial;
    }
    if (changed || root_changed) {
        return protocol::AggregateStatus::Ok;
    }
    return protocol::AggregateStatus::Noop;
}

}  // namespace qvt::commands::pull
