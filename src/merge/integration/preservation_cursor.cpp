/*
 * Works out which preservation step of a merge comes next and refuses a record whose steps are out
 * of order. The owner plans are rebuilt from the record and live state on each call. With an
 * action pending, that action's prefix is verified and its progress observed; otherwise the owners
 * are walked to the first one that needs a step. Backups and stashes are finished for all owners
 * before the first reset is offered. The checks before execution and during recovery use the same
 * prefix verification, so the three entry points share one idea of a valid order.
 */
#include "merge/integration/preservation_cursor.hpp"

#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_root_spec.hpp"
#include "merge_record/v1/validate_preservation.hpp"

namespace qvt::merge::integration::preserve_cursor {
namespace {

using Action = v1::PendingPreservationActionV1;
using authority::PreservationCursorPosition;
using SP = v1::PreservationStashPhaseV1;

model::ModelError cursor_owner_error(const V1PreservationOwnerPlan& plan, std::string_view message) {
    return preserve::owner_error(plan.owner, plan.member_path, message);
}

// Stash and reset actions carry a phase that becomes part of the position; what is left is taken
// as a backup, which has none.
PreservationCursorPosition row_position(const Action& row) {
    if (const auto* stash = std::get_if<Action::Stash>(&row.value)) {
        return PreservationCursorPosition::stash(stash->phase);
    }
    if (const auto* reset = std::get_if<Action::ResetAttachedRef>(&row.value)) {
        return PreservationCursorPosition::reset(reset->phase);
    }
    return PreservationCursorPosition::backup_ref();
}

// The owners before `pending`, each with its backup and stash done.
model::Result<void> earlier_artifacts_done(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                           const std::vector<V1PreservationOwnerPlan>& owners) {
    for (const V1PreservationOwnerPlan& owner : owners) {
        // The backup is tested first, and the stash check is not run for an owner whose backup is
        // incomplete.
        if (!QVT_TRY(backup_complete(record, owner)) ||
            !QVT_TRY(preserve_phase::stash_complete(services, record, owner))) {
            return std::unexpected(cursor_owner_error(owner, "preservation cursor skips an unfinished earlier artifact"));
        }
    }
    return {};
}

}  // namespace

// `seen` may be null, and the image is then taken here. A caller that passes one must have taken
// it against the plan's rollback anchor, because its hash goes into the action as the pre-image.
model::Result<ExactObservationFact> stash_intent(const PhaseServices& services, const StoredV1Record& snapshot,
                                                 const V1PreservationOwnerPlan& plan, const git::GitPreservationImage* seen) {
    const git::GitPreservationImage image =
        seen != nullptr ? *seen
                        : QVT_TRY(preserve_artifacts::v1_preservation_image(*services.fs, *services.git, snapshot.record,
                                                                            plan, plan.rollback_anchor, services.reads));
    // A stash of a clean owner would hold nothing, and expected_bundle refuses a stash without
    // staged, unstaged or untracked changes.
    if (!(image.staged || image.unstaged || image.untracked)) {
        return std::unexpected(cursor_owner_error(plan, "clean owner cannot begin a preservation stash"));
    }
    // An owner with a root publication handoff starts one phase earlier, at NormalizeParent; the
    // others go straight to CreateStash.
    const SP first = plan.root_publication_handoff ? SP::NormalizeParent : SP::CreateStash;
    // Built once and used for the prefix and the payload, while the action takes the same `first`,
    // so all three name one phase.
    const PreservationCursorPosition position = PreservationCursorPosition::stash(first);
    authority::VerifiedPreservationCursorPrefix prefix = QVT_TRY(issue_prefix(snapshot, plan, position));
    // The message has to equal the one expected_bundle builds, or the finished stash would be
    // refused when its bundle row is derived. The anchor and the pre-image hash fix what the stash
    // is to be made from.
    Action row{Action::Stash{plan.owner, first, std::nullopt, std::nullopt,
                             "qvt:" + v1::expected_stash_id(snapshot.record) + ": merge preservation",
                             plan.rollback_anchor, image.preimage_sha256, plan.root_publication_handoff}};
    authority::PreservationPayload payload{plan.owner, position, std::move(row), std::nullopt, std::nullopt};
    auto bound = authority::AuthorityIssuer(snapshot).bind(authority::owner_scope(plan.owner), "begin_stash",
                                                           "cursor_checked", std::move(payload));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    auto proof = std::make_shared<const authority::PreservationStepProof>(std::move(*bound), std::move(prefix));
    return ExactObservationFact{authority::CompletedObservation{
        authority::PreservationObservation{authority::PreservationObservation::Kind::StashIntent, std::move(proof), nullptr}}};
}

model::Result<V1PreservationOwnerPlan> plan_for_action(const std::vector<V1PreservationOwnerPlan>& plans,
                                                      const Action& row) {
    // The generic lambda works for each kind of action that has an `owner` member. Its explicit
    // reference return type avoids a copy; the reference points into `row`.
    const v1::PreservationOwnerV1& owner =
        std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
    const auto index = checked_bundle::owner_index(plans, owner);
    if (!index) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "pending preservation owner is outside the frozen owner order"));
    }
    return plans[*index];
}

// The full owner list may be passed even when only some owners are done, because expected_bundle
// skips those without a recorded stash.
model::Result<void> verify_bundle_prefix(const PhaseServices& services, const StoredV1Record& snapshot,
                                         const std::vector<V1PreservationOwnerPlan>& plans) {
    auto exact = checked_bundle::v1_bundle_cursor_is_exact(*services.fs, snapshot.canonical_root, *services.git,
                                                           snapshot.record, plans);
    // An empty list has no last element, so back() may be used only after the empty test; the
    // error then stays without an owner.
    if (!exact) {
        return std::unexpected(plans.empty() ? std::move(exact).error()
                                             : preserve::attach_v1(std::move(exact).error(), plans.back()));
    }
    if (*exact) {
        return {};
    }
    // With no owners the expected bundle has no rows and stands for an absent file, so a mismatch
    // means that a file is there.
    if (plans.empty()) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "preservation bundle exists for an empty owner set"));
    }
    return std::unexpected(
        cursor_owner_error(plans.back(), "preservation bundle does not match the exact durable cursor prefix"));
}

// Checks the bundle file first, then what the kind of pending action requires of the owners: a
// backup or stash looks at the earlier owners, a reset at the artifacts of all of them.
model::Result<void> verify_pending_prefix(const PhaseServices& services, const StoredV1Record& snapshot,
                                          const std::vector<V1PreservationOwnerPlan>& plans,
                                          const V1PreservationOwnerPlan& pending_plan, const Action& row) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const auto* stash = std::get_if<Action::Stash>(&row.value);
    // Relies on the order of the phase enumeration. From RestoreIndex to WriteBundle the file may
    // stand before or after this owner, so both states pass and only an ambiguous file is refused.
    // Outside that range it must match exactly. A phase inserted between the two falls under the
    // looser rule.
    if (stash != nullptr && stash->phase >= SP::RestoreIndex && stash->phase <= SP::WriteBundle) {
        auto seen = checked_bundle::v1_bundle_observation(*services.fs, snapshot.canonical_root, *services.git, record,
                                                          plans, pending_plan.owner);
        if (!seen) {
            return std::unexpected(preserve::attach_v1(std::move(seen).error(), pending_plan));
        }
        if (*seen == checked_bundle::BundleObservation::Ambiguous) {
            return std::unexpected(cursor_owner_error(
                pending_plan, "preservation bundle is neither the exact prior nor completed owner prefix"));
        }
    } else {
        QVT_TRY(verify_bundle_prefix(services, snapshot, plans));
    }
    const std::size_t at = checked_bundle::owner_index(plans, pending_plan.owner).value_or(plans.size());
    const std::vector<V1PreservationOwnerPlan> earlier(plans.begin(), plans.begin() + static_cast<std::ptrdiff_t>(at));
    // Earlier owners must be finished, and this owner must have no recorded backup yet: a pending
    // backup beside a recorded one would mean the step had been both completed and left open.
    if (std::holds_alternative<Action::BackupRef>(row.value)) {
        QVT_TRY(earlier_artifacts_done(services, record, earlier));
        const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, pending_plan.owner));
        if (evidence != nullptr && evidence->backup_ref) {
            return std::unexpected(cursor_owner_error(pending_plan, "pending backup follows durable backup evidence"));
        }
        return {};
    }
    if (stash != nullptr) {
        QVT_TRY(earlier_artifacts_done(services, record, earlier));
        // Within one owner the backup comes before the stash, the same order in which
        // observe_cursor offers them.
        if (!QVT_TRY(backup_complete(record, pending_plan))) {
            return std::unexpected(cursor_owner_error(pending_plan, "pending stash precedes its backup-ref position"));
        }
        return {};
    }
    // Takes all plans, not just the earlier ones, because observe_cursor offers no reset until its
    // first loop has found nothing left to do for any owner.
    QVT_TRY(earlier_artifacts_done(services, record, plans));
    // The publication root resets after every participant; a participant after those before it.
    std::size_t before = at;
    if (std::holds_alternative<v1::PreservationOwnerV1::PublicationRoot>(pending_plan.owner.value)) {
        before = static_cast<std::size_t>(std::ranges::find_if(plans, [](const V1PreservationOwnerPlan& plan) {
                                              return std::holds_alternative<v1::PreservationOwnerV1::PublicationRoot>(
                                                  plan.owner.value);
                                          }) -
                                          plans.begin());
    }
    // With plans m1, m2 and then the publication root, a pending reset of m2 gives a limit of 1
    // and needs m1 reset; a pending reset of the root gives 2 and needs both.
    for (std::size_t i = 0; i < before && i < plans.size(); ++i) {
        if (!QVT_TRY(preserve_phase::reset_complete(services, record, plans[i]))) {
            return std::unexpected(cursor_owner_error(pending_plan, "pending reset skips an earlier reset owner"));
        }
    }
    return {};
}

// Answers with at most one step per call. An empty answer means that no step is left, which is
// different from an error.
model::Result<std::optional<ExactObservationFact>> observe_cursor(const PhaseServices& services,
                                                                  const StoredV1Record& snapshot) {
    using Answer = std::optional<ExactObservationFact>;
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const std::vector<V1PreservationOwnerPlan> plans = QVT_TRY(preserve::v1_preservation_owners(
        *services.fs, *services.git, snapshot.canonical_root, record, services.reads));
    // A pending action takes precedence over the search below, so no new step is offered while one
    // is open.
    if (record.pending_preservation) {
        const Action& row = *record.pending_preservation;
        const V1PreservationOwnerPlan plan = QVT_TRY(plan_for_action(plans, row));
        // Has to pass before issue_prefix runs, so that no verified prefix is issued for a
        // position the live state contradicts.
        QVT_TRY(verify_pending_prefix(services, snapshot, plans, plan, row));
        authority::VerifiedPreservationCursorPrefix prefix = QVT_TRY(issue_prefix(snapshot, plan, row_position(row)));
        return Answer(QVT_TRY(preserve_phase::observe_pending(services, snapshot, plans, plan, row, std::move(prefix))));
    }
    // With nothing pending there is no half-way state to allow for, and the file must match the
    // recorded stashes exactly.
    QVT_TRY(verify_bundle_prefix(services, snapshot, plans));
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const V1PreservationOwnerPlan& plan = plans[i];
        if (!QVT_TRY(backup_complete(record, plan))) {
            // Runs before the intent is built, so a conflict with later owners is reported instead
            // of a new step for this one.
            QVT_TRY(reject_later_durable_owner(record, plans, i));
            return Answer(QVT_TRY(backup_intent(snapshot, plan)));
        }
        // Declared inside the loop so that an image of one owner cannot be used for the next. It
        // stays empty if the check finishes without taking one.
        std::optional<git::GitPreservationImage> seen;
        if (!QVT_TRY(preserve_phase::stash_complete(services, record, plan, &seen))) {
            QVT_TRY(reject_later_durable_owner(record, plans, i));
            // Nothing was written since the check looked: from the same commit, what it saw is the pre-image.
            const bool same_base = seen && plan.head_commit == plan.rollback_anchor;
            // With head and anchor both at A the image is reused; with head at B and anchor at A
            // it was taken from another commit, so null is passed and stash_intent takes a new
            // one.
            return Answer(QVT_TRY(stash_intent(services, snapshot, plan, same_base ? &*seen : nullptr)));
        }
        // Asked only once backup and stash are both complete, so the no-op intent never stands in
        // for unfinished work.
        if (QVT_TRY(artifact_noop_needed(record, plan))) {
            return Answer(QVT_TRY(artifact_noop_intent(snapshot, plan)));
        }
    }
    // Reached only when the first loop ran through all owners without returning, so each backup
    // and stash is complete by now.
    for (const V1PreservationOwnerPlan& plan : plans) {
        if (!QVT_TRY(preserve_phase::reset_complete(services, record, plan))) {
            return Answer(QVT_TRY(reset_intent(snapshot, plan)));
        }
        if (QVT_TRY(reset_noop_needed(record, plan))) {
            return Answer(QVT_TRY(reset_noop_intent(snapshot, plan)));
        }
    }
    return Answer();
}

// Takes the action from the caller instead of reading the record's pending one, and rebuilds the
// plans, so the answer reflects the state at the time of the call.
model::Result<void> execution_prefix_is_exact(const PhaseServices& services, const StoredV1Record& snapshot,
                                              const Action& row) {
    const std::vector<V1PreservationOwnerPlan> plans = QVT_TRY(preserve::v1_preservation_owners(
        *services.fs, *services.git, snapshot.canonical_root, snapshot.record, services.reads));
    const V1PreservationOwnerPlan plan = QVT_TRY(plan_for_action(plans, row));
    return verify_pending_prefix(services, snapshot, plans, plan, row);
}

// Gives false only when the observation is ambiguous. A broken prefix, a missing pending action or
// a failed read comes back as an error, so callers have to handle three outcomes.
model::Result<bool> pending_recovery_is_exact(const PhaseServices& services, const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.pending_preservation) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "preserving recovery has no retained preservation journal"));
    }
    const Action& row = *record.pending_preservation;
    const std::vector<V1PreservationOwnerPlan> plans = QVT_TRY(preserve::v1_preservation_owners(
        *services.fs, *services.git, snapshot.canonical_root, record, services.reads));
    const V1PreservationOwnerPlan plan = QVT_TRY(plan_for_action(plans, row));
    QVT_TRY(verify_pending_prefix(services, snapshot, plans, plan, row));
    authority::VerifiedPreservationCursorPrefix prefix = QVT_TRY(issue_prefix(snapshot, plan, row_position(row)));
    const ExactObservationFact fact =
        QVT_TRY(preserve_phase::observe_pending(services, snapshot, plans, plan, row, std::move(prefix)));
    return !std::holds_alternative<ExactObservationFact::PreservationAmbiguous>(fact.value);
}

}  // namespace qvt::merge::integration::preserve_cursor
