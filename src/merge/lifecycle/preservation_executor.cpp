/*
 * Carries out the one preservation step that the stored record names as pending, leaving the
 * record itself unchanged. `execute_preservation` first requires the Preserving state, a row equal
 * to the persisted one and an exact prefix of earlier steps, then finds the owner's plan and sends
 * the row down the backup, stash or reset path. Stash and reset split again: with a root
 * preservation spec the step goes through `execute_root_step`, without one a single checked
 * service call does the work. Only that plain stash can answer with a `CheckoutLeft`; every other
 * success gives nullopt.
 */
#include "merge/lifecycle/preservation_executor.hpp"

#include "checked/root/preservation_steps.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_cursor.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_root_spec.hpp"

namespace qvt::merge::lifecycle::preservation {
namespace {

namespace preserve = integration::preserve;
using Action = v1::PendingPreservationActionV1;
using SP = v1::PreservationStashPhaseV1;
using RP = v1::PreservationRefResetPhaseV1;

model::ModelError preserve_exec_refusal(std::string message) {
    return model::ModelError(model::ErrorCode::MergePhaseUnsupported, std::move(message));
}

// One root step from exactly before it. Publishing a missing markers directory takes a second call
// that makes it durable; it is made here, so that a completed parent step is always durable.
model::Result<void> execute_root_step(const rollback::RollbackServices& services,
                                      const preserve::V1PreservationOwnerPlan& plan,
                                      const git::GitRootPreservationSpec& spec,
                                      const checked::root::GitRootPreservationStep& step,
                                      const std::optional<std::string>& guard) {
    // Kept as a lambda because a parent step may need it twice: step and guard stay the same,
    // while the time is read anew for each call. Errors get the owner's plan attached.
    const auto run = [&] {
        auto done = checked::root::execute_root_preservation_step_checked(
            *services.fs, *services.git, *services.execution, *services.preservation, plan.repository_path, spec, step,
            guard, services.now_ms());
        if (!done) {
            return model::Result<checked::root::GitCheckedPreservationMutation>(
                std::unexpected(preserve::attach_v1(std::move(done).error(), plan)));
        }
        return done;
    };
    const checked::root::GitCheckedPreservationMutation made = QVT_TRY(run());
    // The repeat needs both a Parent object and a first call that reports the step as applied;
    // with any other object or outcome one call is enough. If the repeat fails, the whole step
    // fails, although the first call has already changed the directory.
    const auto* managed = std::get_if<checked::root::GitRootManagedStep>(&step);
    if (managed != nullptr && managed->object == checked::root::GitRootManagedObject::Parent &&
        std::holds_alternative<checked::root::GitRootStepApplied>(made)) {
        QVT_TRY(run());
    }
    return {};
}

model::Result<std::optional<CheckoutLeft>> execute_stash(const rollback::RollbackServices& services,
                                                         const authority::StoredV1Record& snapshot,
                                                         const std::vector<preserve::V1PreservationOwnerPlan>& plans,
                                                         const preserve::V1PreservationOwnerPlan& plan,
                                                         const Action::Stash& stash) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // Handled before the root spec is asked for, since the bundle row is written the same way for
    // a root and for a member. It takes the plans of all owners, not just this one's.
    if (stash.phase == SP::WriteBundle) {
        QVT_TRY(integration::checked_bundle::v1_write_bundle_checked(*services.fs, snapshot.canonical_root, *services.git,
                                                                     record, plans, stash.owner));
        return std::nullopt;
    }
    // Complete only marks the end of the phases, so being asked to execute it means the caller and
    // the journal disagree.
    if (stash.phase == SP::Complete) {
        return std::unexpected(preserve_exec_refusal("complete stash phase has no physical mutation"));
    }
    const auto spec =
        QVT_TRY(integration::preserve_artifacts::v1_root_preservation_spec(*services.git, record, plan, stash.head_commit));
    // With a spec, the journalled phase is translated into one checked root step, and the guard is
    // derived from the phase and the journalled pre-image hash.
    if (spec) {
        const checked::root::GitRootPreservationStep step =
            QVT_TRY(integration::preserve_cursor::stash_step(stash.phase, record.merge_id));
        QVT_TRY(execute_root_step(services, plan, *spec, step,
                                  integration::preserve_cursor::stash_guard(stash.phase, stash.preimage_sha256)));
        return std::nullopt;
    }
    // WriteBundle and Complete are dealt with above, so the phases stopped here are those that
    // move a root's managed objects and mean nothing without a spec.
    if (stash.phase != SP::CreateStash) {
        return std::unexpected(preserve_exec_refusal("non-root stash carries a root-only phase"));
    }
    // Head commit and pre-image hash come from the journal row rather than from a fresh reading,
    // so the call is held to the state that was recorded before the step.
    auto made = services.preservation->stash_for_merge_preservation_checked(
        plan.repository_path,
        git::GitCheckedPreservationInputs{plan.branch, stash.head_commit, stash.preimage_sha256, record.merge_id, true,
                                          services.now_ms()});
    if (!made) {
        return std::unexpected(preserve::attach_v1(std::move(made).error(), plan));
    }
    // The stash succeeded but brought no reading of the checkout, so there is none to pass on;
    // this is not an error.
    if (!made->left) {
        return std::nullopt;
    }
    return CheckoutLeft{plan.repository_path, std::move(*made->left)};
}

// Moves the owner's branch from `expected_commit` to `restore_commit`, both taken from the journal
// row, as is the branch name. A root with a spec goes through its phases one step per call
// instead.
model::Result<void> execute_reset(const rollback::RollbackServices& services, const v1::MergeOperationRecordV1& record,
                                  const preserve::V1PreservationOwnerPlan& plan, const Action::ResetAttachedRef& reset) {
    if (reset.phase == RP::Complete) {
        return std::unexpected(preserve_exec_refusal("complete reset phase has no physical mutation"));
    }
    const auto spec = QVT_TRY(
        integration::preserve_artifacts::v1_root_preservation_spec(*services.git, record, plan, reset.expected_commit));
    if (spec) {
        const checked::root::GitRootPreservationStep step = QVT_TRY(integration::preserve_cursor::reset_step(reset.phase));
        // A reset has no pre-image hash in its row, so the root step runs without a guard.
        return execute_root_step(services, plan, *spec, step, std::nullopt);
    }
    if (reset.phase != RP::ResetRef) {
        return std::unexpected(preserve_exec_refusal("non-root reset carries a root-only phase"));
    }
    auto moved = services.execution->set_branch_target_checked(plan.repository_path, reset.branch,
                                                               reset.expected_commit, reset.restore_commit,
                                                               services.now_ms());
    if (!moved) {
        return std::unexpected(preserve::attach_v1(std::move(moved).error(), plan));
    }
    return {};
}

}  // namespace

model::Result<std::optional<CheckoutLeft>> execute_preservation(const rollback::RollbackServices& services,
                                                                const authority::StoredV1Record& snapshot,
                                                                const Action& row) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // State and row are compared before any repository is read, so a stale or foreign request ends
    // without touching Git.
    if (record.state != v1::OperationState::Preserving) {
        return std::unexpected(preserve_exec_refusal("preservation execution is outside its checked lease or durable state"));
    }
    // The step must already be journalled exactly as it is about to run; otherwise a crash in the
    // middle would leave a change that the record does not explain.
    if (!record.pending_preservation || !(*record.pending_preservation == row)) {
        return std::unexpected(preserve_exec_refusal("preservation executor action does not match the persisted journal"));
    }
    // Has to pass before the first write: a later step builds on the earlier ones, for example a
    // reset on the backup ref and stash that hold the work it removes from the branch.
    QVT_TRY(integration::preserve_cursor::execution_prefix_is_exact(
        {services.git, services.fs, services.owner_reads.get()}, snapshot, row));
    const std::vector<preserve::V1PreservationOwnerPlan> plans = QVT_TRY(preserve::v1_preservation_owners(
        *services.fs, *services.git, snapshot.canonical_root, record, services.owner_reads.get()));
    // The explicit return type keeps this a reference into `row` instead of a copy, and it
    // compiles only while every action alternative has an `owner`.
    const v1::PreservationOwnerV1& owner =
        std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
    const auto index = integration::checked_bundle::owner_index(plans, owner);
    // The plans are computed again on each call, so the journalled owner may not be among them;
    // the index is used only after this test.
    if (!index) {
        return std::unexpected(preserve_exec_refusal("preservation owner is outside the frozen owner order"));
    }
    const preserve::V1PreservationOwnerPlan& plan = plans[*index];
    if (const auto* backup = std::get_if<Action::BackupRef>(&row.value)) {
        // The journalled target commit is passed both as the expected input and as the ref's
        // target, so the backup names the recorded commit and not whatever the branch points to
        // now.
        auto made = services.preservation->create_backup_ref_checked(
            plan.repository_path, git::GitBackupRefInputs{plan.branch, backup->target_commit}, backup->name,
            backup->target_commit);
        if (!made) {
            return std::unexpected(preserve::attach_v1(std::move(made).error(), plan));
        }
        return std::nullopt;
    }
    if (const auto* stash = std::get_if<Action::Stash>(&row.value)) {
        return execute_stash(services, snapshot, plans, plan, *stash);
    }
    // Backup and stash have returned by now, so std::get relies on the reset being the only
    // alternative left; a new kind of action needs its own branch above, or this throws.
    QVT_TRY(execute_reset(services, record, plan, std::get<Action::ResetAttachedRef>(row.value)));
    return std::nullopt;
}

}  // namespace qvt::merge::lifecycle::preservation
