#include "merge/lifecycle/preservation_observer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "git/lock_failure.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_cursor.hpp"
#include "merge/integration/preservation_root_spec.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge/lifecycle/reverse_entry.hpp"
#include "merge/lifecycle/rollback_access.hpp"
#include "merge/lifecycle/rollback_observer.hpp"

namespace qvt::merge::lifecycle::preservation {
namespace {

namespace au = authority;
namespace participants = integration::participants;
namespace preserve = integration::preserve;
using preserve::V1PreservationOwnerPlan;
using Kind = au::ObservationKind::Kind;
using PS = v1::ParticipantState;
using au::StoredV1Record;

model::ModelError preserve_entry_mismatch(std::string message) {
    return model::ModelError(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

model::ModelError with_target(model::ModelError error, const std::string& target, const v1::MergeParticipantRecord& row) {
    return preserve::attach_v1_parts(std::move(error), target, row.path);
}

// Every selected participant that keeps no work of the user's must be in a state the rollback
// after preservation takes back exactly: a conflict still exactly stopped or already aborted, or a
// repository the merge never changed.
model::Result<void> preflight_non_owners(const rollback::RollbackServices& services, const std::filesystem::path& root,
                                         const v1::MergeOperationRecordV1& anticipated,
                                         const std::vector<V1PreservationOwnerPlan>& plans) {
    for (const std::string& target : anticipated.selected_targets) {
        const bool owned = std::ranges::any_of(plans, [&](const V1PreservationOwnerPlan& plan) {
            const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&plan.owner.value);
            return member != nullptr && member->member_id == target;
        });
        if (owned) {
            continue;
        }
        const auto found = anticipated.participants.find(target);
        if (found == anticipated.participants.end()) {
            return std::unexpected(preserve_entry_mismatch("selected preservation participant '" + target + "' is missing")
                                       .with_member_fields(target, std::nullopt));
        }
        const v1::MergeParticipantRecord& row = found->second;
        switch (row.state) {
            case PS::FastForwarded:
            case PS::Merged:
            case PS::Continued:
                return std::unexpected(
                    preserve_entry_mismatch("successful participant is missing from the preservation owner set")
                        .with_member(target, row.path));
            case PS::Aborted:
            case PS::RolledBack:
                return std::unexpected(preserve_entry_mismatch("rollback-terminal participant cannot enter preservation")
                                           .with_member(target, row.path));
            case PS::Conflicted: {
                auto path = services.participant_path(root, target, row);
                if (!path) {
                    return std::unexpected(with_target(std::move(path).error(), target, row));
                }
                // What Git cannot keep is refused before the conflict's files are read.
                auto unkept = authority::way_back::unkept_file_kinds(*services.git, *services.fs, *path, row,
                                                                     authority::way_back::Command::Preserve);
                if (!unkept) {
                    return std::unexpected(with_target(std::move(unkept).error(), target, row));
                }
                if (*unkept) {
                    return std::unexpected(
                        preserve_entry_mismatch(**unkept).with_member(target, row.path));
                }
                auto observed = participants::observe_v1_participant_rollback(
                    *services.git, path->string(), anticipated, target, row, v1::ParticipantRollbackKindV1::AbortConflict);
                if (!observed) {
                    return std::unexpected(with_target(std::move(observed).error(), target, row));
                }
                if (*observed == participants::RollbackClass::Ambiguous) {
                    auto told = authority::way_back::explain(
                        *services.git, *services.fs, *path, target, row, authority::way_back::Command::Preserve,
                        "conflicted participant has no exact preservable rollback form");
                    if (!told) {
                        return std::unexpected(with_target(std::move(told).error(), target, row));
                    }
                    return std::unexpected(
                        model::ModelError(model::ErrorCode::MergeRecoveryRequired, *told).with_member(target, row.path));
                }
                break;
            }
            case PS::Planned:
            case PS::UpToDate:
            case PS::Failed:
            case PS::Unattempted: {
                if (target == "@root" && anticipated.publication && anticipated.publication->composition_commit) {
                    // The evidence commit moved a root the merge otherwise left alone: no owner
                    // keeps the root's work then, and the check below could only say it moved.
                    return std::unexpected(preserve_entry_mismatch(
                                               "the root took part as up to date and its publication has begun, so "
                                               "preserve has no owner for its files; set your own changes in the "
                                               "root aside with git (leave qvt.conf as the merge left it), then run "
                                               "abort without preserve")
                                               .with_member(target, row.path));
                }
                auto path = services.participant_path(root, target, row);
                if (!path) {
                    return std::unexpected(with_target(std::move(path).error(), target, row));
                }
                auto unchanged = participants::verify_v1_no_mutation_participant(
                    *services.git, *services.fs, path->string(), anticipated, target, row,
                    authority::way_back::Command::Preserve);
                if (!unchanged) {
                    return std::unexpected(with_target(std::move(unchanged).error(), target, row));
                }
                break;
            }
        }
    }
    return {};
}

// Every participant the preserving abort keeps work of or takes back: each change it makes there
// is one this user may make, and no checkout back to its before commit renames a path in letter
// case alone where its work tree folds case, asked before the first stash, so that the filesystem
// cannot stop the abort half way with some members kept and rolled back and others not.
model::Result<void> preflight_rollback_access(const rollback::RollbackServices& services,
                                              const std::filesystem::path& root,
                                              const v1::MergeOperationRecordV1& anticipated,
                                              const std::vector<V1PreservationOwnerPlan>& plans) {
    for (const std::string& target : anticipated.selected_targets) {
        const auto found = anticipated.participants.find(target);
        if (found == anticipated.participants.end()) {
            continue;
        }
        const v1::MergeParticipantRecord& row = found->second;
        if (row.state != PS::FastForwarded && row.state != PS::Merged && row.state != PS::Continued &&
            row.state != PS::Conflicted) {
            continue;
        }
        const bool owned = std::ranges::any_of(plans, [&](const V1PreservationOwnerPlan& plan) {
            const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&plan.owner.value);
            return member != nullptr && member->member_id == target;
        });
        const rollback::RollbackWrites writes = owned ? rollback::RollbackWrites::KeepWorkThenReset
                                                : row.state == PS::Conflicted ? rollback::RollbackWrites::AbortMerge
                                                                              : rollback::RollbackWrites::ResetBranch;
        const std::filesystem::path path = QVT_TRY(services.participant_path(root, target, row));
        QVT_TRY(rollback::check_rollback_access(*services.git, *services.fs, path, target, row, writes));
        if (row.state != PS::Conflicted) {
            QVT_TRY(rollback::refuse_case_only_moves_back(*services.git, *services.fs, path, target, row));
        }
    }
    return {};
}

// The evidence commit already holds the candidate's conf-integrity marker, which the publication
// writes to the worktree and the index only when it stages the candidate. Before the index holds
// it, the root's stash would take the publication's own marker for the user's work (or find the
// root's index other than its steps expect), and no rollback could tell the two apart afterwards;
// so preserve stops here, nothing written.
model::Result<void> require_conf_integrity_staged(const v1::MergeOperationRecordV1& planning,
                                                  const std::vector<V1PreservationOwnerPlan>& plans) {
    const v1::PublicationProgress* progress = planning.publication ? &*planning.publication : nullptr;
    if (progress == nullptr || !progress->composition_commit || !progress->candidate ||
        !progress->candidate->conf_integrity) {
        return {};
    }
    const v1::ConfIntegrityPublication& conf = *progress->candidate->conf_integrity;
    const bool changes = !conf.baseline || !std::ranges::equal(*conf.baseline, conf.yaml, [](std::uint8_t byte, char c) {
        return byte == static_cast<std::uint8_t>(c);
    });
    if (!changes) {
        return {};
    }
    for (const V1PreservationOwnerPlan& plan : plans) {
        if (plan.root_publication_handoff && plan.root_publication_handoff->index == v1::PublicationIndexFormV1::Pre) {
            return std::unexpected(
                model::ModelError(model::ErrorCode::MergePhaseUnsupported,
                                  "the root cannot be preserved before its publication has staged " +
                                      std::string(integration::integrity::marker_path) +
                                      ": its stash would keep the publication's own marker as your work. Abort "
                                      "without preserve takes the publication back; nothing was written")
                    .with_member(plan.owner_id, plan.member_path));
        }
    }
    return {};
}

// The global preflight of the entry: the preview and its handoff agree, nothing drifted that
// preservation cannot carry, every owner's pre-image can be taken and its bundle row is still to
// be written, and every other participant is left in an exact state.
model::Result<au::VerifiedPreservationEntryPreflight> preflight_entry_checks(
    const rollback::RollbackServices& services, const StoredV1Record& snapshot, const PreparedReverseEntryView& view,
    const au::ReverseEntryAuthorityPayload& handoff) {
    const au::AuthorityIssuer issuer(snapshot);
    const au::ReverseEntryInspectionPermit permit = QVT_TRY(au::ReverseEntryInspectionPermit::issue(issuer));
    if (!permit.matches(snapshot) || !view.matches(snapshot)) {
        return std::unexpected(reverse_entry::entry_error("reverse-entry inspection authority is stale"));
    }
    if (handoff.request != view.request || handoff.kind != view.kind || view.kind != au::ReverseEntryKind::Preservation ||
        handoff.anticipated_model_sha256 != view.anticipated_model_sha256) {
        return std::unexpected(preserve_entry_mismatch("preservation handoff does not match its preview"));
    }
    const v1::MergeOperationRecordV1& anticipated = view.anticipated;
    const bool drift_allowed = std::ranges::all_of(anticipated.operation_drift, [](const v1::OperationDrift& drift) {
        return drift.kind == v1::OperationDriftKind::RootCandidateMetadataInvalid ||
               drift.kind == v1::OperationDriftKind::RootCandidateStateChanged;
    });
    if (!drift_allowed) {
        return std::unexpected(
            model::ModelError(model::ErrorCode::MergeDrift, "operation drift prevents coordinated preservation entry"));
    }
    const std::filesystem::path& root = snapshot.canonical_root;
    QVT_TRY(rollback::validate_v1_participant_lineage(services, root, anticipated));
    QVT_TRY(integration::evidence::preflight_v1_evidence(*services.fs, *services.git, root, anticipated));
    v1::MergeOperationRecordV1 planning = anticipated;
    planning.preservation_publication_handoff = handoff.publication.to_record();
    const std::vector<V1PreservationOwnerPlan> plans =
        QVT_TRY(preserve::v1_preservation_owners(*services.fs, *services.git, root, planning,
                                                 services.owner_reads.get()));
    QVT_TRY(preflight_non_owners(services, root, anticipated, plans));
    QVT_TRY(preflight_rollback_access(services, root, anticipated, plans));
    QVT_TRY(require_conf_integrity_staged(planning, plans));
    for (const V1PreservationOwnerPlan& plan : plans) {
        QVT_TRY(integration::preserve_artifacts::v1_preservation_image(*services.fs, *services.git, planning, plan,
                                                                       plan.head_commit, services.owner_reads.get()));
    }
    // Nothing is kept yet, so the bundle of the empty owner prefix (no file) is the only exact one.
    if (!plans.empty()) {
        auto empty = integration::checked_bundle::v1_bundle_cursor_is_exact(*services.fs, root, *services.git, planning, {});
        if (!empty) {
            return std::unexpected(preserve::attach_v1(std::move(empty).error(), plans.front()));
        }
        if (!*empty) {
            return std::unexpected(preserve::owner_error(plans.front().owner, plans.front().member_path,
                                                         "preservation bundle path is not an exact empty entry prefix"));
        }
    }
    return au::VerifiedPreservationEntryPreflight::issue(
        issuer, "@operation", "preservation_entry_preflight", "verified",
        au::ReverseEntryAuthorityPayload{view.request, view.kind, view.anticipated_model_sha256, handoff.publication});
}

// The same, each abort its refusal names worded for the workspace's volume.
model::Result<au::VerifiedPreservationEntryPreflight> preflight_entry(const rollback::RollbackServices& services,
                                                                      const StoredV1Record& snapshot,
                                                                      const PreparedReverseEntryView& view,
                                                                      const au::ReverseEntryAuthorityPayload& handoff) {
    auto checked = preflight_entry_checks(services, snapshot, view, handoff);
    if (!checked) {
        return std::unexpected(rollback::aborts_worded(*services.fs, snapshot.canonical_root, std::move(checked).error()));
    }
    return checked;
}

model::Result<std::shared_ptr<const au::PreparedPreservationEntry>> prepare_preservation_entry(
    const StoredV1Record& snapshot, au::HandoffProof handoff, au::VerifiedPreservationEntryPreflight preflight) {
    const bool agree = handoff.matches(snapshot, "@publication", "handoff", "verified") &&
                       preflight.matches(snapshot, "@operation", "preservation_entry_preflight", "verified") &&
                       handoff.payload().kind == au::ReverseEntryKind::Preservation &&
                       au::authorities_agree(handoff.payload(), preflight.payload());
    if (!agree) {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                                                 "reverse-entry handoff or global preflight does not match the preview"));
    }
    auto entry = au::AuthorityIssuer(snapshot).bind("@operation", "begin_preservation", "preflight",
                                                    au::EntryPayload{au::RollbackEntryOrigin::Direct, handoff.payload()});
    if (!entry) {
        return std::unexpected(std::move(entry).error());
    }
    return std::make_shared<const au::PreparedPreservationEntry>(std::move(*entry), std::move(handoff),
                                                                 std::move(preflight));
}

// The entry that comes with settling an action in flight, from the record as `predecessor` leaves
// it. An evidence commit made but not journalled would have to be recorded first, which settling
// the action cannot do in the same transition.
model::Result<au::EntryFact> participant_entry(const rollback::RollbackServices& services, const StoredV1Record& snapshot,
                                               const ReversePredecessor& predecessor) {
    const PreparedReverseEntryView view =
        QVT_TRY(reverse_entry::preview_reverse_entry(snapshot, au::V1LifecycleRequest::Preserve, predecessor));
    integration::publication::HandoffInspection inspected =
        QVT_TRY(rollback::publication_handoff(services, snapshot, view));
    if (std::holds_alternative<au::VerifiedEvidenceResult>(inspected.value)) {
        return std::unexpected(
            preserve_entry_mismatch("participant preservation entry must first record publication evidence"));
    }
    au::HandoffProof handoff = std::get<au::HandoffProof>(std::move(inspected.value));
    au::VerifiedPreservationEntryPreflight preflight =
        QVT_TRY(preflight_entry(services, snapshot, view, handoff.payload()));
    return au::EntryFact{au::EntryFact::Kind::Preservation, nullptr,
                         QVT_TRY(prepare_preservation_entry(snapshot, std::move(handoff), std::move(preflight)))};
}

// What puts an owner's repository back into one of the two exact states of a step a crash cut
// inside its Git call: a stash saved before its checkout was cleaned, a branch moved before its
// checkout followed. A backup ref is one reference write (the owner planning refuses any other
// target before this is asked), and the root's managed-file phases have no one command to offer.
// A lock file a crash left there is named first, with its removal: the fix would fail on it. Files
// changed since beside a stash whose checkout was not cleaned (`beside`) are the user's: they are
// kept in a stash of their own first, and the preserve then finishes its own reset of the rest.
std::string recovery_fix(const v1::PendingPreservationActionV1& row, const std::string& member_path,
                         const std::string& first, const std::vector<std::string>& beside) {
    using SP = v1::PreservationStashPhaseV1;
    using RP = v1::PreservationRefResetPhaseV1;
    const std::string in = " in '" + member_path + "'";
    const std::string again = ", then abort with preserve again";
    if (std::holds_alternative<v1::PendingPreservationActionV1::BackupRef>(row.value)) {
        return {};
    }
    if (const auto* stash = std::get_if<v1::PendingPreservationActionV1::Stash>(&row.value)) {
        if (stash->phase == SP::CreateStash && !beside.empty()) {
            return "; the stash '" + stash->message + "' was made but its checkout was not cleaned, and files " +
                   "changed since are there beside what the stash holds: " + first + "run `" +
                   git::command_on_paths("stash push --include-untracked", beside) + "`" + in +
                   " to keep them in a stash of their own, then `qvt merge --abort --preserve` finishes cleaning " +
                   "the checkout and goes on";
        }
        if (stash->phase == SP::CreateStash) {
            return "; the stash '" + stash->message + "' was made but the checkout was not cleaned: " + first +
                   "once `git stash show " +
                   "--include-untracked stash@{0}`" + in + " shows all your uncommitted work, run `git reset --hard && " +
                   "git clean -fd` there" + again;
        }
        return {};
    }
    const auto& reset = std::get<v1::PendingPreservationActionV1::ResetAttachedRef>(row.value);
    if (reset.phase == RP::ResetRef) {
        return "; your work is kept in its backup ref and stash: " + first + "run `git reset --hard " +
               reset.restore_commit + "`" +
               in + " with branch '" + reset.branch + "' checked out" + again;
    }
    return {};
}

// A member's stash step whose one stash is made, on the commit it was made on, with files beside it
// that it does not hold as they are now: those files. None for any other step or state (the root's
// steps are the checked layer's, its managed files among what it finds).
model::Result<std::vector<std::string>> paths_beside_the_stash(const rollback::RollbackServices& services,
                                                               const v1::MergeOperationRecordV1& record,
                                                               const V1PreservationOwnerPlan& plan,
                                                               const v1::PendingPreservationActionV1& row) {
    const auto* stash = std::get_if<v1::PendingPreservationActionV1::Stash>(&row.value);
    if (stash == nullptr || stash->phase != v1::PreservationStashPhaseV1::CreateStash || plan.member_path == ".") {
        return std::vector<std::string>{};
    }
    const auto attach = [&](model::ModelError error) { return preserve::attach_v1(std::move(error), plan); };
    auto stashes = services.git->preservation_stashes(plan.repository_path, record.merge_id);
    if (!stashes) {
        return std::unexpected(attach(std::move(stashes).error()));
    }
    if (stashes->size() != 1 || stashes->front().message != stash->message ||
        stashes->front().head_commit != stash->head_commit || stashes->front().preimage_sha256 != stash->preimage_sha256) {
        return std::vector<std::string>{};
    }
    auto beside = services.git->paths_beside_preservation_stash(plan.repository_path, stashes->front().stash_object_id);
    if (!beside) {
        return std::unexpected(attach(std::move(beside).error()));
    }
    return beside->value_or(std::vector<std::string>{});
}

// A preservation that went to recovery goes on only from an exact state of its journalled step.
model::Result<au::VerifiedRecoveryOrigin> verify_preserving_recovery(const rollback::RollbackServices& services,
                                                                     const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const auto mismatch = [](std::string message) {
        return model::ModelError(model::ErrorCode::RecoveryEvidenceMismatch, std::move(message));
    };
    if (!record.recovery_context) {
        return std::unexpected(mismatch("preserving recovery has no retained origin context"));
    }
    if (record.recovery_context->origin_state != v1::RecoveryOriginStateV1::Preserving) {
        return std::unexpected(mismatch("preservation verifier received a different recovery origin"));
    }
    const integration::preserve_phase::PhaseServices phase{services.git, services.fs, services.owner_reads.get()};
    if (!QVT_TRY(integration::preserve_cursor::pending_recovery_is_exact(phase, snapshot))) {
        const v1::PendingPreservationActionV1& row = *record.pending_preservation;
        const std::vector<V1PreservationOwnerPlan> plans =
            QVT_TRY(preserve::v1_preservation_owners(*services.fs, *services.git, snapshot.canonical_root, record,
                                                     services.owner_reads.get()));
        const V1PreservationOwnerPlan plan = QVT_TRY(integration::preserve_cursor::plan_for_action(plans, row));
        const std::vector<std::filesystem::path> locks = QVT_TRY(git::lock_files_in(
            *services.fs, plan.member_path == "." ? snapshot.canonical_root : snapshot.canonical_root / plan.member_path));
        const std::vector<std::string> beside = QVT_TRY(paths_beside_the_stash(services, record, plan, row));
        return std::unexpected(
            mismatch("live preservation state is neither the exact before nor after state" +
                     recovery_fix(row, plan.member_path, git::lock_removal_step(locks, plan.member_path), beside))
                .with_member(plan.owner_id, plan.member_path));
    }
    return au::VerifiedRecoveryOrigin::issue(au::AuthorityIssuer(snapshot), "@operation", "resume_recovery", "verified",
                                             v1::RecoveryOriginStateV1::Preserving);
}

model::Result<au::ExactObservationFact> observe_entry(const rollback::RollbackServices& services,
                                                      const StoredV1Record& snapshot) {
    const PreparedReverseEntryView view = QVT_TRY(reverse_entry::preview_reverse_entry(
        snapshot, au::V1LifecycleRequest::Preserve, ReversePredecessor{ReversePredecessor::None{}}));
    integration::publication::HandoffInspection inspected =
        QVT_TRY(rollback::publication_handoff(services, snapshot, view));
    if (auto* evidence = std::get_if<au::VerifiedEvidenceResult>(&inspected.value)) {
        // The evidence commit is made but not journalled: it is recorded first, and the entry
        // observed again.
        return au::ExactObservationFact{au::CompletedObservation{au::PublicationObservation{std::move(*evidence)}}};
    }
    au::HandoffProof handoff = std::get<au::HandoffProof>(std::move(inspected.value));
    au::VerifiedPreservationEntryPreflight preflight =
        QVT_TRY(preflight_entry(services, snapshot, view, handoff.payload()));
    std::shared_ptr<const au::PreparedPreservationEntry> entry =
        QVT_TRY(prepare_preservation_entry(snapshot, std::move(handoff), std::move(preflight)));
    return au::ExactObservationFact{au::CompletedObservation{std::move(entry)}};
}

// The next owner step, or, once every owner is done, the entry into the rollback.
model::Result<au::ExactObservationFact> observe_cursor(const rollback::RollbackServices& services,
                                                       const StoredV1Record& snapshot) {
    std::optional<au::ExactObservationFact> next =
        QVT_TRY(integration::preserve_cursor::observe_cursor({services.git, services.fs, services.owner_reads.get()},
                                                             snapshot));
    if (next) {
        return std::move(*next);
    }
    au::PreservationExhaustionProof exhausted = QVT_TRY(au::PreservationExhaustionProof::issue(
        au::AuthorityIssuer(snapshot), "@operation", "preservation_exhausted", "verified", au::Unit{}));
    std::shared_ptr<const au::PreparedRollbackEntry> entry =
        QVT_TRY(rollback::prepare_exhausted_rollback_entry(services, snapshot, std::move(exhausted)));
    return au::ExactObservationFact{au::CompletedObservation{
        au::PreservationObservation{au::PreservationObservation::Kind::RollbackEntry, nullptr, std::move(entry)}}};
}

}  // namespace

model::Result<au::BoundExactObservation> observe(const rollback::RollbackServices& services,
                                                 const StoredV1Record& snapshot,
                                                 const au::BoundObservationRequest& request) {
    const au::ObservationKey& key = request.key();
    const bool preserve = key.request == au::V1LifecycleRequest::Preserve;
    model::Result<au::ExactObservationFact> fact =
        std::unexpected(preserve_entry_mismatch("preservation lane received another observation"));
    switch (key.kind.kind) {
        case Kind::PreservationEntry:
            if (preserve) {
                fact = observe_entry(services, snapshot);
            }
            break;
        case Kind::PreservationCursor:
            fact = observe_cursor(services, snapshot);
            break;
        case Kind::ParticipantAction:
            if (preserve) {
                fact = rollback::settle_participant_action(
                    services, snapshot, key.kind.member_id,
                    [&](const ReversePredecessor& predecessor) { return participant_entry(services, snapshot, predecessor); },
                    true);
            }
            break;
        case Kind::Recovery: {
            au::VerifiedRecoveryOrigin origin = QVT_TRY(verify_preserving_recovery(services, snapshot));
            fact = au::ExactObservationFact{au::CompletedObservation{std::move(origin)}};
            break;
        }
        default:
            break;
    }
    if (!fact) {
        return std::unexpected(std::move(fact).error());
    }
    return au::BoundExactObservation::issue(snapshot, request, std::move(*fact));
}

}  // namespace qvt::merge::lifecycle::preservation
