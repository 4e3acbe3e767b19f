/*
 * Answers one observation request at a time: the request's kind picks the checks, these compare
 * what the record says with live repositories and files, and the resulting fact is bound to the
 * same snapshot and request. Participants are judged before the root's HEAD and managed files, so
 * acceptance is built on outcomes already confirmed. Recovery re-runs the same checks and recasts
 * drift as mismatched evidence. A difference from the record and a failure to read stay apart
 * throughout, as differing error codes or as false against an error. The caller's member cache,
 * when given, travels through the calls so that members already found exact need not be opened
 * again.
 */
#include "merge/integration/finalization_observer.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "base/utf8.hpp"
#include "filesystem/document_read.hpp"
#include "merge/authority/forward_observer.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/tokens.hpp"
#include "merge/integration/acceptance.hpp"
#include "merge/integration/candidate.hpp"
#include "runtime/par_map.hpp"

namespace qvt::merge::integration::finalization {

namespace v1 = merge_record::v1;
using authority::ExactObservationFact;
using authority::StoredV1Record;
using model::ErrorCode;
using model::ModelError;
using OK = authority::ObservationKind::Kind;

namespace {

// The key of the root's row in the record's participants. Participant checks treat a row as the
// root when either this name or its target kind says so.
constexpr std::string_view final_root_target = "@root";
// Must stay relative and use forward slashes: the same string is joined onto the root for worktree
// reads and handed to git as a path inside a commit. An absolute path would replace the root in
// the join.
constexpr std::string_view final_manifest_path = "qvt.conf/qvt.yml";

// Returns the bare unexpected, which converts into whatever Result the caller returns. The
// MergeDrift code matters as well as the text: recovery translates that code into
// RecoveryEvidenceMismatch.
std::unexpected<ModelError> root_drift(std::string_view message) {
    return std::unexpected(ModelError(ErrorCode::MergeDrift, std::string(message)).with_member("@root", "."));
}

// Same code as root drift, but carrying the participant's target and recorded path, so the error
// points at one repository.
std::unexpected<ModelError> member_drift(std::string_view message, const std::string& target,
                                         const v1::MergeParticipantRecord& row) {
    return std::unexpected(ModelError(ErrorCode::MergeDrift, std::string(message)).with_member(target, row.path));
}

// For a record that lacks something acceptance needs, as opposed to a live repository that moved.
// It names the merge and no member.
std::unexpected<ModelError> acceptance_rejected(const v1::MergeOperationRecordV1& record, std::string_view reason) {
    return std::unexpected(ModelError(ErrorCode::AcceptanceInputDrift,
                                      "merge '" + record.merge_id + "' acceptance rejected: " + std::string(reason)));
}

// A list of accepted states, so a state added to the enum later counts as not succeeded until it
// is named here.
bool final_row_succeeded(v1::ParticipantState state) {
    using enum v1::ParticipantState;
    return state == UpToDate || state == FastForwarded || state == Merged || state == Continued;
}

// A regular file (no link) holding exactly `expected`.
model::Result<bool> regular_file_equals(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                        std::string_view expected) {
    auto found = fs.metadata(path);
    if (!found) {
        // Absence is an answer (the file does not match), while another metadata failure is an
        // IoError. Folding the two together would report an unreadable file as drift.
        if (found.error().kind() == filesystem::IoErrorKind::NotFound) {
            return false;
        }
        return model::fail(ErrorCode::IoError, found.error().text());
    }
    // Asked before reading, so that a directory at this path gives false instead of a read error.
    if (found->kind != filesystem::FsKind::File) {
        return false;
    }
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        return model::fail(ErrorCode::IoError, bytes.error().text());
    }
    // The cast matters where char is signed: byte 0xC3 is 195 on the left but -61 on the right
    // without it, and any non-ASCII text would compare unequal. Differing lengths also give false.
    return std::ranges::equal(*bytes, expected, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Walks each chain from the root downwards: "qvt.conf/markers" looks at root/qvt.conf, then
// root/qvt.conf/markers. The root itself is not examined.
model::Result<void> real_directory_chains(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::initializer_list<std::string_view> chains) {
    for (std::string_view chain : chains) {
        std::filesystem::path prefix = root;
        for (const auto& component : std::filesystem::path(chain)) {
            prefix /= component;
            auto found = fs.metadata(prefix);
            if (!found) {
                if (found.error().kind() == filesystem::IoErrorKind::NotFound) {
                    // Nothing can exist below a missing component, so this chain passes; the break
                    // leaves the inner loop and the next chain is still walked.
                    break;
                }
                return model::fail(ErrorCode::IoError, found.error().text());
            }
            if (found->kind != filesystem::FsKind::Directory) {
                return root_drift("QVT-owned path parent '" + prefix.string() + "' is not a real directory");
            }
        }
    }
    return {};
}

// HEAD and the managed files can match the record while git is halfway through an operation of its
// own, so callers ask this in addition to comparing them.
model::Result<void> no_native_operation(const git::GitReader& git, const std::filesystem::path& root) {
    if (QVT_TRY(git.repository_state(root.string())) != git::GitRepositoryState::None) {
        return root_drift("workspace root has a native operation in progress");
    }
    return {};
}

// The manifest and lock file list in that order.
std::vector<git::GitCandidateFile> managed_pair(const std::string& manifest, const std::string& lock) {
    // Both arguments are plain strings, so a swapped call compiles and would compare the lock with
    // the manifest's bytes.
    return {{std::string(final_manifest_path), manifest}, {std::string(lock_file_path), lock}};
}

}  // namespace

model::Result<void> verify_metadata_path_parent(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return real_directory_chains(fs, root, {"qvt.conf"});
}

model::Result<void> verify_publication_path_parents(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root) {
    // The two chains are independent: a missing .git/info does not hide a bad marker directory. A
    // .git that is a file, as in a linked worktree, is refused as a parent that is not a
    // directory.
    return real_directory_chains(fs, root, {"qvt.conf/markers", ".git/info"});
}

model::Result<bool> exact_files(const filesystem::FileSystem& fs, const git::GitReader& git,
                                const std::filesystem::path& root, const std::vector<git::GitCandidateFile>& files) {
    // The index is settled first; on a mismatch the worktree is not read at all, so an unreadable
    // worktree file then goes unreported.
    if (!QVT_TRY(git.index_entries_match_candidate_files(root.string(), files, {}))) {
        return false;
    }
    bool all = true;
    for (const auto& file : files) {
        // The read stands left of && so that it runs even after an earlier mismatch. With a first
        // file that differs and a second that cannot be read, the answer is the IoError, not
        // false; the other operand order would hide it.
        all = QVT_TRY(regular_file_equals(fs, root / file.path, file.bytes)) && all;
    }
    return all;
}

// Reads from the commit and not from the worktree, so later edits to the checkout cannot change
// the text returned.
model::Result<std::string> committed_text(const git::GitReader& git, const std::filesystem::path& root,
                                          const std::string& commit, const std::string& path) {
    const auto refuse = [](std::string message) {
        return std::unexpected(ModelError(ErrorCode::AcceptanceInputDrift, std::move(message)).with_member("@root", "."));
    };
    // A failed git read passes through with its own error; an empty optional means the read worked
    // and the commit has no such path, which is refused as input drift.
    const std::optional<std::string> text = QVT_TRY(git.read_file_at_commit(root.string(), commit, path));
    if (!text) {
        return refuse("selected-root result is missing '" + path + "'");
    }
    if (auto bad = base::utf8_error(*text)) {
        return refuse("selected-root result '" + path + "' is not UTF-8: " + *bad);
    }
    return *text;
}

namespace {

// What one participant's live repository says of its recorded outcome.
enum class LiveOutcome : std::uint8_t { Exact, OnTop, Drift };

// The row pointer refers into the snapshot's record, so a read must not outlive that snapshot. The
// member flag is false for the root, which shuts it out of the OnTop outcome.
struct OutcomeRead {
    std::string target;
    const v1::MergeParticipantRecord* row = nullptr;
    bool member = false;
};

// One participant read where it lives: HEAD and status from one opening of the repository, its
// state, and for a member whose branch moved on, whether the result is still under it.
model::Result<LiveOutcome> read_live_outcome(const git::GitReader& git, const filesystem::FileSystem& fs,
                                             const std::filesystem::path& root, const OutcomeRead& read) {
    // The row must be set and must hold a resulting commit, which is dereferenced below; the
    // caller drops rows without one before it queues reads.
    const v1::MergeParticipantRecord& row = *read.row;
    // Errors from the calls below know nothing of the participant, so each is given its target and
    // recorded path on the way out.
    const auto named = [&](ModelError error) {
        return std::unexpected(std::move(error).with_member(read.target, row.path));
    };
    // The recorded path is validated before git is pointed at it; the calls below use the
    // validated result, not row.path.
    auto path = authority::observe::validated_participant_path_in(fs, root, read.target, row);
    if (!path) {
        return named(std::move(path).error());
    }
    auto seen = git.observe(path->string());
    if (!seen) {
        return named(std::move(seen).error());
    }
    auto state = git.repository_state(path->string());
    if (!state) {
        return named(std::move(state).error());
    }
    // A successful observation with no value leaves nothing to compare and counts as drift, not as
    // an error. The state is read before this test, so its failure is reported first.
    if (!*seen) {
        return LiveOutcome::Drift;
    }
    const git::GitHeadState& head = (*seen)->head;
    const git::GitStatus& status = (*seen)->status;
    // The test on head.commit is needed because two empty optionals compare equal. A single
    // untracked file is enough to make this false.
    const bool exact = *state == git::GitRepositoryState::None && !head.detached && head.commit &&
                       head.branch == row.target_branch && head.commit == row.resulting_commit &&
                       status.staged == 0 && status.unstaged == 0 && status.untracked == 0 && status.conflicted == 0;
    if (exact) {
        return LiveOutcome::Exact;
    }
    // The user's own work on top of a member's result (its branch moved on from it, or changes
    // in its checkout).
    if (read.member && *state == git::GitRepositoryState::None && !head.detached && head.commit &&
        head.branch == row.target_branch && status.conflicted == 0) {
        // Equal commits skip the ancestry query; such a member is here because its checkout is
        // dirty. For a result A: HEAD at A with one unstaged file is OnTop, HEAD at a child of A
        // is OnTop, and HEAD moved back to A's parent is Drift, because A is then no ancestor of
        // HEAD.
        auto descends = *head.commit == *row.resulting_commit
                            ? model::Result<bool>(true)
                            : git.is_ancestor(path->string(), *row.resulting_commit, *head.commit);
        if (!descends) {
            return named(std::move(descends).error());
        }
        return *descends ? LiveOutcome::OnTop : LiveOutcome::Drift;
    }
    return LiveOutcome::Drift;
}

}  // namespace

// Works in three passes: sort the rows into reads and at most one refusal from the record, do the
// reads, then judge the results in selection order. Keep the passes apart, since the error
// reported depends on that order.
model::Result<void> verify_participant_outcomes(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                const StoredV1Record& snapshot, bool include_root, MemberWork work,
                                                ExactMembers* members, MemberReuse reuse) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    // Asked once for the whole scan, so the members are either all reused or all opened.
    const bool members_known = members != nullptr && members->cover(snapshot, reuse);
    // The rows are judged in selection order and the first finding is the answer, as if each
    // participant were read in turn. The record's own refusals need no read: the participants
    // before the first of them are read side by side (this runs over every member at each
    // publication observation, and nearly all of its time is a stat of each tracked file), and
    // their findings taken in order before that refusal.
    std::vector<OutcomeRead> reads;
    // Held back until the earlier reads are judged. For targets a, b, c where b's row is
    // unsettled, only a is read: drift in a is returned if there is any, otherwise b's refusal,
    // and c is never opened.
    std::optional<std::unexpected<ModelError>> refused;
    for (const std::string& target : record.selected_targets) {
        const auto found = record.participants.find(target);
        if (found == record.participants.end()) {
            refused = acceptance_rejected(record, "selected participant '" + target + "' is missing");
            break;
        }
        const v1::MergeParticipantRecord& row = found->second;
        // Comes before the state tests, so with the root left out an unsettled root row does not
        // fail the scan.
        if (!include_root && (row.target_kind == v1::MergeTargetKind::Root || target == final_root_target)) {
            continue;
        }
        // A success state alone is not enough: a pending action or a recorded error means that the
        // row is not settled.
        if (!final_row_succeeded(row.state) || row.pending_action || row.error) {
            refused = member_drift("durable participant outcome is not successful and settled", target, row);
            break;
        }
        if (!row.resulting_commit) {
            refused = member_drift("durable resulting commit is missing", target, row);
            break;
        }
        const bool member = row.target_kind != v1::MergeTargetKind::Root && target != final_root_target;
        // Stands after the record's tests on purpose: reuse spares opening the repository, but the
        // member's row is still judged.
        if (member && members_known) {
            continue;
        }
        reads.push_back(OutcomeRead{target, &row, member});
    }
    const std::filesystem::path& root = snapshot.canonical_root;
    // The outer QVT_TRY covers the mapping itself. Each participant's own error stays in its slot,
    // and slot i must belong to reads[i] for the loop below to name the right participant.
    std::vector<model::Result<LiveOutcome>> outcomes = QVT_TRY(runtime::par_map_in_place(
        reads, [&](const OutcomeRead& read) { return read_live_outcome(git, fs, root, read); }));
    bool members_exact = true;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const OutcomeRead& read = reads[i];
        // Unwrapped here, in order, and not when the reads finish: if read 0 drifted and read 1
        // failed with an IoError, the drift is the answer.
        const LiveOutcome outcome = QVT_TRY(std::move(outcomes[i]));
        if (outcome == LiveOutcome::Exact) {
            continue;
        }
        // A member moved on from its result: the reverse lane keeps that work when asked to
        // preserve; a continue cannot publish it, and says which command keeps it.
        if (outcome == LiveOutcome::OnTop && work == MemberWork::LeftToReverseLane) {
            // Tolerated for this call, but remembered, so that the member set is not noted as
            // exact at the end.
            members_exact = false;
            continue;
        }
        return member_drift(outcome == LiveOutcome::OnTop
                                ? "live repository no longer exactly matches the successful outcome: work was "
                                  "made on top of the merge result; " +
                                      preserve_keeps_work_on_top(checked::AbortVolume::of(fs, root))
                                : std::string("live repository no longer exactly matches the successful outcome"),
                            read.target, *read.row);
    }
    // Reached when the participants before the refused one raised no finding. It returns ahead of
    // the note below, so a scan cut short is not recorded as complete.
    if (refused) {
        return *std::move(refused);
    }
    // A member with work on top blocks the note, because a later call relying on it would skip
    // that member as if it stood exactly at its result.
    if (members != nullptr && members_exact) {
        members->found_in(snapshot);
    }
    return {};
}

model::Result<ExactObservationFact> acceptance(const git::GitReader& git, const filesystem::FileSystem& fs,
                                               const StoredV1Record& snapshot, ExactMembers* members) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const std::filesystem::path& root = snapshot.canonical_root;
    // Comes first because the manifest compared further down lies under this directory.
    QVT_TRY(verify_metadata_path_parent(fs, root));
    QVT_TRY(verify_participant_outcomes(git, fs, snapshot, true, MemberWork::Drift, members));

    std::optional<CommittedRootMetadata> committed;
    if (const auto root_row = record.participants.find(std::string(final_root_target));
        root_row != record.participants.end()) {
        // The participant scan walks selected_targets, while this lookup goes straight to the
        // participants map, so the commit is tested again before it is dereferenced.
        if (!root_row->second.resulting_commit) {
            return acceptance_rejected(record, "selected root has no resulting commit");
        }
        const std::string& commit = *root_row->second.resulting_commit;
        std::string manifest = QVT_TRY(committed_text(git, root, commit, std::string(final_manifest_path)));
        std::string lock = QVT_TRY(committed_text(git, root, commit, std::string(lock_file_path)));
        committed = CommittedRootMetadata{commit, std::move(manifest), std::move(lock)};
    } else {
        // The root has no row of its own, so it has no result to stand at; it must still be where
        // the operation began.
        QVT_TRY(no_native_operation(git, root));
        const git::GitHeadState head = QVT_TRY(git.head(root.string()));
        const v1::MergeBaseline& baseline = record.baseline;
        // With a recorded branch, HEAD must be attached to it at the recorded commit; two absent
        // commits compare equal, so a branch without commits matches a baseline without a head.
        // With only a commit, HEAD must be detached there. With neither, this stays false and the
        // root is reported as drifted.
        bool head_ok = false;
        if (baseline.root_branch) {
            head_ok = !head.detached && head.branch == baseline.root_branch && head.commit == baseline.root_head;
        } else if (baseline.root_head) {
            head_ok = head.detached && head.commit == baseline.root_head;
        }
        // Missing baseline bytes are reported ahead of the HEAD verdict, since without them there
        // is nothing to compare the files with.
        if (!baseline.manifest_yaml) {
            return acceptance_rejected(record, "operation baseline manifest bytes are missing");
        }
        if (!baseline.lock_yaml) {
            return acceptance_rejected(record, "operation baseline lock bytes are missing");
        }
        const bool files_ok =
            QVT_TRY(exact_files(fs, git, root, managed_pair(*baseline.manifest_yaml, *baseline.lock_yaml)));
        if (!head_ok || !files_ok) {
            return root_drift("workspace root no longer exactly matches the accepted operation baseline");
        }
    }

    const authority::AuthorityIssuer issuer(snapshot);
    auto built = build_v1_acceptance(record, committed);
    if (!built) {
        AcceptanceRefusal refusal = std::move(built).error();
        // Only invalid root metadata can become a drift fact to record; any other refusal goes
        // back as a plain error.
        if (!refusal.root_metadata_invalid) {
            return std::unexpected(std::move(refusal.error));
        }
        const v1::OperationDrift drift{v1::OperationDriftKind::RootCandidateMetadataInvalid, refusal.error.message()};
        // Recorded once: the row already there says why the merge cannot finalize.
        if (std::ranges::find(record.operation_drift, drift) != record.operation_drift.end()) {
            return std::unexpected(std::move(refusal.error));
        }
        auto bound = authority::BoundOperationDrift::issue(issuer, "@operation", "record_drift", "observed", drift);
        if (!bound) {
            return std::unexpected(std::move(bound).error());
        }
        // The fact carries the drift to be recorded and the original error side by side, so the
        // reason survives next to the sealed row.
        return ExactObservationFact{ExactObservationFact::Drift{std::move(*bound), std::move(refusal.error)}};
    }
    auto proof = authority::PreparedAcceptedWorkspace::issue(issuer, "@operation", "freeze_acceptance", "prepared",
                                                              std::move(built->accepted));
    if (!proof) {
        return std::unexpected(std::move(proof).error());
    }
    return ExactObservationFact{authority::CompletedObservation{std::move(*proof)}};
}

// Compares against the frozen workspace, not the baseline that acceptance may have used, and does
// not look at the other participants.
model::Result<void> verify_accepted_root(const git::GitReader& git, const filesystem::FileSystem& fs,
                                         const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    const std::filesystem::path& root = snapshot.canonical_root;
    QVT_TRY(verify_metadata_path_parent(fs, root));
    if (!record.accepted_workspace) {
        return acceptance_rejected(record, "accepted workspace is missing");
    }
    const v1::AcceptedWorkspaceV1& accepted = *record.accepted_workspace;
    QVT_TRY(no_native_operation(git, root));
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    // One rule for each kind of base: attached to its branch at its commit, detached at its
    // commit, or, in the final branch, attached to a branch that has no commit yet. That last case
    // is a plain else, so a further alternative would fall into it.
    const bool head_ok = std::visit(
        [&](const auto& base) {
            using Base = std::decay_t<decltype(base)>;
            if constexpr (std::is_same_v<Base, v1::AcceptedRootBaseV1::BornAttached>) {
                return !head.detached && head.branch == base.symbolic_branch && head.commit == base.commit;
            } else if constexpr (std::is_same_v<Base, v1::AcceptedRootBaseV1::BornDetached>) {
                return head.detached && head.commit == base.commit;
            } else {
                return !head.detached && !head.commit && head.branch == base.symbolic_branch;
            }
        },
        accepted.root.base.value);
    // The input acceptance read, not the complete lock publication will write.
    const bool files_ok = QVT_TRY(exact_files(
        fs, git, root, managed_pair(accepted.metadata_base.manifest_exact_yaml, accepted.metadata_base.lock_exact_yaml)));
    if (!head_ok || !files_ok) {
        return root_drift("workspace root no longer exactly matches the frozen accepted input");
    }
    return {};
}

// Looks at neither HEAD nor the lock, so it still holds after either of them has changed; the
// manifest must match in both index and worktree.
model::Result<void> verify_frozen_manifest(const git::GitReader& git, const filesystem::FileSystem& fs,
                                           const StoredV1Record& snapshot) {
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.accepted_workspace) {
        return acceptance_rejected(record, "accepted workspace is missing");
    }
    const std::vector<git::GitCandidateFile> manifest = {
        {std::string(final_manifest_path), record.accepted_workspace->metadata_base.manifest_exact_yaml}};
    if (!QVT_TRY(exact_files(fs, git, snapshot.canonical_root, manifest))) {
        return root_drift("workspace manifest no longer matches the frozen accepted input");
    }
    return {};
}

model::Result<void> verify_finalization_recovery_origin(const git::GitReader& git,
                                                        const filesystem::FileSystem& fs,
                                                        const StoredV1Record& snapshot) {
    if (!snapshot.record.accepted_workspace) {
        // Called without a member cache, so every selected member is opened again. The fact is
        // discarded: the caller needs to know only whether an error came back.
        auto accepted = acceptance(git, fs, snapshot);
        if (!accepted) {
            ModelError error = std::move(accepted).error();
            // Just these two codes speak of evidence that differs. Others, such as IoError, pass
            // unchanged, so a failed read is not mistaken for a mismatch. The member's id and path
            // are carried over to the new error.
            if (error.code() == ErrorCode::MergeDrift || error.code() == ErrorCode::AcceptanceInputDrift) {
                return std::unexpected(ModelError(ErrorCode::RecoveryEvidenceMismatch, error.message())
                                           .with_member_fields(error.member_id(), error.member_path()));
            }
            return std::unexpected(std::move(error));
        }
        return {};
    }
    // The marker identifier source is never drawn on: recovery prepares nothing.
    const publication::PublicationContext context{git, fs, {}, nullptr};
    if (!QVT_TRY(publication::recovery_origin_is_exact(context, snapshot))) {
        return model::fail(ErrorCode::RecoveryEvidenceMismatch,
                           "live publication state does not exactly match the recorded finalizing origin");
    }
    return {};
}

model::Result<authority::BoundExactObservation> observe_finalization_recovery(
    const git::GitReader& git, const filesystem::FileSystem& fs, const StoredV1Record& snapshot,
    const authority::BoundObservationRequest& request) {
    const auto& recovery = snapshot.record.recovery_context;
    // The recovery context is tested before its origin is read, and a request of the wrong kind is
    // turned away before any repository is touched.
    if (request.key().kind.kind != OK::Recovery || !recovery ||
        recovery->origin_state != v1::RecoveryOriginStateV1::Finalizing) {
        return model::fail(ErrorCode::MergePhaseUnsupported,
                           "v1 finalization runtime received a non-finalization observation");
    }
    // Must precede the issue below: the proof states that the origin was verified, and this call
    // is what establishes it.
    QVT_TRY(verify_finalization_recovery_origin(git, fs, snapshot));
    auto verified = authority::VerifiedRecoveryOrigin::issue(authority::AuthorityIssuer(snapshot), "@operation",
                                                             "resume_recovery", "verified",
                                                             v1::RecoveryOriginStateV1::Finalizing);
    if (!verified) {
        return std::unexpected(std::move(verified).error());
    }
    return authority::BoundExactObservation::issue(
        snapshot, request, ExactObservationFact{authority::CompletedObservation{std::move(*verified)}});
}

// Needs neither git nor the filesystem: the entry proof comes from the snapshot alone, and its
// refusal is passed on.
model::Result<ExactObservationFact> ambiguity(const StoredV1Record& snapshot) {
    // The same recovery entry as the forward lane's: the record's state is the origin.
    authority::RecoveryEntryProof proof = QVT_TRY(authority::forward::ambiguity(snapshot));
    return ExactObservationFact{ExactObservationFact::Ambiguous{std::move(proof), {}}};
}

model::Result<authority::BoundExactObservation> observe_finalization(
    const git::GitReader& git, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const StoredV1Record& snapshot,
    const authority::BoundObservationRequest& request, const publication::MarkerIdSource& marker_ids,
    ExactMembers* members) {
    // Empty until a case fills it. Each case either assigns it or returns, which makes the
    // dereference after the switch valid; a new case must keep to that.
    std::optional<ExactObservationFact> fact;
    switch (request.key().kind.kind) {
        // Runs the same directory and participant checks that open acceptance, but compares no
        // baseline and builds no workspace. The proof carries an empty Unit because passing is all
        // it has to say.
        case OK::ParticipantsComplete: {
            QVT_TRY(verify_metadata_path_parent(fs, snapshot.canonical_root));
            QVT_TRY(verify_participant_outcomes(git, fs, snapshot, true, MemberWork::Drift, members));
            const authority::AuthorityIssuer issuer(snapshot);
            auto proof = authority::VerifiedParticipants::issue(issuer, "@operation", "enter_finalizing", "executing",
                                                                authority::Unit{});
            if (!proof) {
                return std::unexpected(std::move(proof).error());
            }
            fact = ExactObservationFact{authority::CompletedObservation{std::move(*proof)}};
            break;
        }
        case OK::Acceptance:
            fact = QVT_TRY(acceptance(git, fs, snapshot, members));
            break;
        case OK::Publication:
            fact = QVT_TRY(publication::observe(publication::PublicationContext{git, fs, marker_ids, members},
                                                attribution, snapshot));
            break;
        default:
            return model::fail(ErrorCode::MergePhaseUnsupported,
                               "v1 finalization runtime received a non-finalization observation");
    }
    // Binds the fact to the snapshot and the request it answers. A check that failed has returned
    // its error by now, so no observation is issued for it.
    return authority::BoundExactObservation::issue(snapshot, request, std::move(*fact));
}

}  // namespace qvt::merge::integration::finalization
