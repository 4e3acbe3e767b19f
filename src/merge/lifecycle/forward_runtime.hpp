#pragma once

// The forward lane of a merge (start, resume, continue): its observations go to the forward
// observer, and its physical actions are the participants' merges, each re-checked against the
// live repository just before the Git mutation and then run with exactly the inputs the record
// froze. Finalization and publication are not part of this build: their observations and steps
// are refused with a message that says the merge stays open.
//
//   ForwardRuntime runtime(*services.repository, *services.file_system, context);
//   auto ran = run_loop::run(services, records, root, merge_id, V1LifecycleRequest::Continue,
//                            &decision, runtime, events, &emitter);

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "git/merge/merge_types.hpp"
#include "merge/lifecycle/run_loop.hpp"
#include "merge_record/integration/intent.hpp"
#include "merge_record/v1/participant.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"

namespace qvt::merge::lifecycle {

class ForwardRuntime final : public V1Runtime {
public:
    // The references must outlive the runtime; it lives for one run.
    ForwardRuntime(const git::GitRepository& git, const filesystem::FileSystem& fs,
                   const operation::OperationContext& context)
        : git_(git), fs_(fs), context_(context) {}

    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override;
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                         const authority::StoredV1Record& snapshot,
                                                         const authority::PhysicalActionKind& action) override;

    // The members whose action this runtime ran (or tried to run) in this run.
    [[nodiscard]] const std::set<std::string, std::less<>>& executed_members() const { return executed_members_; }
    [[nodiscard]] bool siblings_preflighted() const { return siblings_preflighted_; }

private:
    const git::GitRepository& git_;
    const filesystem::FileSystem& fs_;
    const operation::OperationContext& context_;
    std::set<std::string, std::less<>> executed_members_;
    bool siblings_preflighted_ = false;
};

namespace forward {

// UnsupportedOperation "merge finalization is not supported by this qvt-core build; merge '{}' is
// open in .qvt/merge/{}.yaml": every participant is settled and the record waits for a build that
// finalizes it.
[[nodiscard]] model::ModelError finalization_not_built(std::string_view merge_id);

namespace execute {

// One participant's journalled action, run exactly as frozen: the live repository re-checked, the
// action decoded against its row, then the resolution commit or the prepared integration.
[[nodiscard]] model::Result<void> participant(const git::GitRepository& git, const filesystem::FileSystem& fs,
                                              const std::optional<model::OperationAttribution>& attribution,
                                              const authority::StoredV1Record& snapshot, std::string_view member_id,
                                              const merge_record::v1::PendingMergeAction& action);

// The backend's answer must be the one the frozen action allows: an up-to-date integration stays
// at `before_commit`, a fast-forward lands on `source_commit`, an expected conflict stops with
// conflicts and no commit, a merge commit gives a commit and no conflicts.
[[nodiscard]] model::Result<void> validate_result(const merge_record::v1::MergeParticipantRecord& row,
                                                  const merge_record::integration::PreparedIntegration& expected,
                                                  const git::GitIntegrateResult& result);

}  // namespace execute
}  // namespace forward
}  // namespace qvt::merge::lifecycle
