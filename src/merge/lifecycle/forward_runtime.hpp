#pragma once

// The forward lane of a merge (start, resume, continue): participant observations go to the
// forward observer, finalization and publication observations to the finalization observer, and
// its physical actions are the participants' merges and the publication writes at the root, each
// re-checked against the live state just before it runs and then run with exactly the inputs the
// record froze.
//
//   const auto& repository = *services.repository;
//   ForwardRuntime runtime(repository, repository, repository, repository, *services.file_system, context,
//                          services.now_ms);
//   auto ran = run_loop::run(services, records, root, merge_id, V1LifecycleRequest::Continue,
//                            &decision, runtime, events, &emitter);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/merge/git_preservation.hpp"
#include "git/merge/merge_types.hpp"
#include "merge/integration/publication_observer.hpp"
#include "merge/lifecycle/run_loop.hpp"
#include "merge_record/integration/intent.hpp"
#include "merge_record/v1/participant.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"
#include "operation/context.hpp"

namespace qvt::merge::lifecycle {

using integration::publication::MarkerIdSource;

class ForwardRuntime final : public V1Runtime {
public:
    // The references must outlive the runtime; it lives for one run. Git is read through `git`;
    // the participants' merges change it through `execution`, the publication's evidence commit
    // through `preservation` and its staging through `work`. Without `marker_ids` a publication
    // candidate cannot be prepared. `now_ms` times the commits the run signs.
    ForwardRuntime(const git::GitReader& git, const git::GitLocalWork& work, const git::GitMergeExecution& execution,
                   const git::GitPreservation& preservation, const filesystem::FileSystem& fs,
                   const operation::OperationContext& context, operation::RequestClock now_ms,
                   MarkerIdSource marker_ids = {})
        : git_(git),
          work_(work),
          execution_(execution),
          preservation_(preservation),
          fs_(fs),
          context_(context),
          marker_ids_(std::move(marker_ids)),
          now_ms_(now_ms) {}

    // A continue first proves that every row it would build on agrees in Git with the commits it
    // records, as an abort does: a record edited by hand is refused before anything is written.
    [[nodiscard]] model::Result<void> enter(const authority::StoredV1Record& snapshot,
                                            authority::V1LifecycleRequest request) override;
    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override;
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                         const authority::StoredV1Record& snapshot,
                                                         const authority::PhysicalActionKind& action) override;

    // The members whose action this runtime ran (or tried to run) in this run.
    [[nodiscard]] const std::set<std::string, std::less<>>& executed_members() const { return executed_members_; }
    [[nodiscard]] bool siblings_preflighted() const { return siblings_preflighted_; }

private:
    const git::GitReader& git_;
    const git::GitLocalWork& work_;
    const git::GitMergeExecution& execution_;
    const git::GitPreservation& preservation_;
    const filesystem::FileSystem& fs_;
    const operation::OperationContext& context_;
    MarkerIdSource marker_ids_;
    operation::RequestClock now_ms_;
    std::set<std::string, std::less<>> executed_members_;
    bool siblings_preflighted_ = false;
    // The rows under which a scan of this run found every member exactly at its outcome: the
    // publication checks that follow read the root again, not every member, until a member action
    // or the re-check before a publication write (which reads every member afresh).
    integration::ExactMembers exact_members_;
    // The participant whose action the last observation prepared from a live read that found it
    // exactly at that action's retry point, with the row it froze. Only the very next observation
    // takes it (the action's own, after nothing but the transition that recorded the action); any
    // other observation or any execution drops it.
    struct PreparedAtRetryPoint {
        std::string member_id;
        merge_record::v1::MergeParticipantRecord row;
    };
    std::optional<PreparedAtRetryPoint> prepared_;
    // What the execution of a participant's action read of it right after its Git change, with the
    // row the action ran under. Only the very next observation takes it (the action's own outcome,
    // with nothing run in between); any other observation or any execution drops it.
    struct SettledByAction {
        std::string member_id;
        merge_record::v1::MergeParticipantRecord row;
        git::GitSettledRead read;
    };
    std::optional<SettledByAction> settled_;
    // A publication write of this run that failed: once its file turns out to be in place all the
    // same (only its directory's flush failed), the run ends with this error instead of counting
    // the file as published.
    struct FailedPublication {
        authority::PublicationPhysicalAction action;
        model::ModelError error;
    };
    std::optional<FailedPublication> failed_publication_;
};

namespace forward {

// Marker identifiers (UUIDv7) at the clock the caller passes, with random bits from `ids`.
[[nodiscard]] MarkerIdSource marker_ids_from(operation::RequestClock now_ms, std::shared_ptr<operation::IdSource> ids);

namespace execute {

// One publication write at the root, exactly as the frozen candidate describes it: the evidence
// commit of the candidate files on the publication base, the commit marker, the lock, the managed
// exclude block, or the conf-integrity marker and the staging of the candidate files. The caller
// has re-checked the live root against the action.
[[nodiscard]] model::Result<void> publication(const git::GitLocalWork& work, const git::GitPreservation& preservation,
                                              const filesystem::FileSystem& fs,
                                              const std::optional<model::OperationAttribution>& attribution,
                                              const authority::StoredV1Record& snapshot,
                                              authority::PublicationPhysicalAction action, std::int64_t signed_at_ms);

// One participant's journalled action, run exactly as frozen: the live repository re-checked, the
// action decoded against its row, then the resolution commit or the prepared integration. A branch
// it moves is logged at `signed_at_ms` (the run's clock). Answers what the integration's own check
// read of the member right after its change, where it ran one (a clean integration).
[[nodiscard]] model::Result<std::optional<git::GitSettledRead>> participant(
    const git::GitReader& git, const git::GitMergeExecution& execution, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const authority::StoredV1Record& snapshot,
    std::string_view member_id, const merge_record::v1::PendingMergeAction& action, std::int64_t signed_at_ms);

// The backend's answer must be the one the frozen action allows: an up-to-date integration stays
// at `before_commit`, a fast-forward lands on `source_commit`, an expected conflict stops with
// conflicts and no commit, a merge commit gives a commit and no conflicts.
[[nodiscard]] model::Result<void> validate_result(const merge_record::v1::MergeParticipantRecord& row,
                                                  const merge_record::integration::PreparedIntegration& expected,
                                                  const git::GitIntegrateResult& result);

}  // namespace execute
}  // namespace forward
}  // namespace qvt::merge::lifecycle
