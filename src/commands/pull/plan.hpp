#pragma once

// The planned pull of one member, decided before anything is changed, and the response rows and
// aggregate statuses made from plans. Pure data and pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/merge/merge_types.hpp"
#include "protocol/envelope.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::pull {

// Where an integration comes from: the remote-tracking ref and both commits as planned.
struct PullHeadSource {
    std::string remote_ref;
    std::string local_commit;
    std::string remote_commit;

    friend bool operator==(const PullHeadSource&, const PullHeadSource&) = default;
};

// The actions, in their fixed order (the variant index is the action's value).
struct LocalOnly {};
struct UpToDate {
    std::optional<git::GitPreparedMerge> prepared;
    PullHeadSource source;
};
struct NoFetchRemote {};
struct FetchOnly {};
struct FastForward {
    git::GitPreparedMerge prepared;
    PullHeadSource source;
};
struct Merge {
    git::GitPreparedMerge prepared;
    PullHeadSource source;
};
struct SkippedConflict {
    std::vector<std::string> paths;
};
struct Rebase {
    PullHeadSource source;
};
struct Reset {
    PullHeadSource source;
};

using PullHeadAction =
    std::variant<LocalOnly, UpToDate, NoFetchRemote, FetchOnly, FastForward, Merge, SkippedConflict, Rebase, Reset>;

[[nodiscard]] inline std::size_t action_value(const PullHeadAction& action) { return action.index(); }

// The description a plan shows, when it has one.
[[nodiscard]] std::optional<std::string> planned_message(const PullHeadAction& action);

struct PullHeadPlan {
    PullHeadAction action;
    std::string member_id;
    std::string branch;
    // The lock row as read before the pull; its path locates the member.
    records::ResolvedMemberArtifact resolved;

    [[nodiscard]] protocol::MemberResponse planned_response() const;
};

// The row of an applied plan; `conflicts` are the paths a stopped rebase left.
[[nodiscard]] protocol::MemberResponse pull_result_response(const records::ManifestMember& member,
                                                            const records::ResolvedMemberArtifact& row,
                                                            const PullHeadPlan& plan,
                                                            const std::vector<std::string>& conflicts);

// A dry run's answer, from the member plans alone.
[[nodiscard]] protocol::AggregateStatus pull_aggregate_status(const std::vector<PullHeadPlan>& plans);
// An applied pull's answer; the root counts only when nothing else changed.
[[nodiscard]] protocol::AggregateStatus pull_response_aggregate(const std::vector<protocol::MemberResponse>& rows,
                                                                bool root_changed);

}  // namespace qvt::commands::pull
