/*
 * Compares one merge participant's record with its repository and tells whether the merge can be
 * continued or aborted there. observe_participant leads: it validates the path, reads the live
 * state once, and has classify_participant turn the differences into drift rows, blockers and two
 * readiness flags without touching git. A pending action then goes through reconciliation, while a
 * conflicted row without drift gets an exact check of its native merge. That order matters, since
 * the later steps rely on the flags the classification set and can withdraw them. Where a way back
 * is known, its text is added to the drift messages last.
 */
#include "merge/authority/participant_live.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/pending_reconcile.hpp"
#include "merge/authority/user_commits.hpp"
#include "merge/authority/way_back.hpp"

namespace qvt::merge::authority::observe {

using model::ErrorCode;
using model::ModelError;
using DK = mv1::ParticipantDriftKind;
using PS = mv1::ParticipantState;

ModelError tag_participant_error(ModelError error, std::string_view target_id, const mv1::MergeParticipantRecord& row) {
    // An error that already names a member keeps it, so tagging twice on the way up does not
    // replace the inner, more exact name.
    if (error.member_id()) {
        return error;
    }
    return std::move(error).with_member_fields(std::string(target_id), row.path);
}

namespace {

// A participant whose before state is what it should be at: nothing integrated yet, or undone.
bool before_state(PS state) {
    return state == PS::Planned || state == PS::Conflicted || state == PS::Failed || state == PS::Unattempted ||
           state == PS::Aborted || state == PS::RolledBack;
}

// A row without its own merge head was merged from its source commit, so that commit is what
// MERGE_HEAD must show.
std::string expected_merge_head_of(const mv1::MergeParticipantRecord& row) {
    return row.expected_merge_head.value_or(row.source_commit);
}

std::string_view foreign_state_name(git::GitRepositoryState state) {
    using S = git::GitRepositoryState;
    switch (state) {
        case S::Revert: return "revert";
        case S::RevertSequence: return "revert_sequence";
        case S::CherryPick: return "cherry_pick";
        case S::CherryPickSequence: return "cherry_pick_sequence";
        case S::Bisect: return "bisect";
        case S::Rebase: return "rebase";
        case S::RebaseInteractive: return "rebase_interactive";
        case S::RebaseMerge: return "rebase_merge";
        case S::ApplyMailbox: return "apply_mailbox";
        case S::ApplyMailboxOrRebase: return "apply_mailbox_or_rebase";
        // Neither is foreign: classify_participant handles both before it asks for a name.
        case S::None:
        case S::Merge: break;
    }
    return "unknown";
}

// Keeps a kind from being listed again when the classification has already put it there.
void add_live_blocker(std::vector<DK>& blockers, DK kind) {
    if (std::ranges::find(blockers, kind) == blockers.end()) {
        blockers.push_back(kind);
    }
}

// Aborting checks the conflicted files out again: one edited since the merge stopped (its
// recorded digest no longer matches) would be lost, so the abort is refused until it is kept
// elsewhere. Editing them is how a conflict is resolved, so continuing is not affected. A
// snapshot refused because the index is no longer the conflict's blocks the abort too; one that
// cannot be taken for another reason leaves the verdict to the abort itself. `live` is the snapshot
// read now, taken wherever the row records one and the abort is otherwise ready.
void block_abort_over_edited_conflicts(const mv1::MergeParticipantRecord& row,
                                       const std::optional<model::Result<git::GitMergeConflictSnapshot>>& taken,
                                       MergeParticipantObservation& observation) {
    // Nothing to compare, nothing left to block, or no snapshot read: the verdict stays as it is.
    if (row.conflict_snapshot.empty() || !observation.ready_to_abort || !taken) {
        return;
    }
    const model::Result<git::GitMergeConflictSnapshot>& live = *taken;
    if (!live) {
        // An index no longer the conflict's holds a staged resolution, which the abort refuses to
        // discard (the continue commits it).
        if (live.error().code() == ErrorCode::DirtyMember) {
            observation.ready_to_abort = false;
            add_live_blocker(observation.abort_blockers, DK::IndexModified);
        }
        return;
    }
    for (const mv1::ConflictFileEvidence& recorded : row.conflict_snapshot) {
        // Path and digest must both match, so a recorded file that is gone from the live conflict
        // counts as edited too. One such file is enough to refuse the abort.
        const bool unchanged = std::ranges::any_of(live->files, [&](const git::GitConflictFileSnapshot& file) {
            return file.path == recorded.path && file.sha256 == recorded.sha256;
        });
        if (!unchanged) {
            observation.ready_to_abort = false;
            add_live_blocker(observation.abort_blockers, DK::WorktreeModified);
            return;
        }
    }
}

// A conflicted row's native conflict checked exactly: first as the recorded conflict (abort),
// then, when that holds and the participant looks ready, as a fully staged resolution.
model::Result<void> apply_conflict_validation(const git::GitReader& git, const filesystem::FileSystem& fs,
                                              const std::filesystem::path& repository, std::string_view target_id,
                                              const mv1::MergeParticipantRecord& row, const ParticipantLiveState& live,
                                              MergeParticipantObservation& observation) {
    // What differs and the way on from the merge in progress there, the user's files kept aside first.
    const auto way_on = [&]() -> model::Result<std::string> {
        // Runs only when a message needs it, as finding the way reads the repository again. If it
        // fails, the whole check returns that error instead of a drift row without a way on.
        const way_back::Way way = QVT_TRY(way_back::find(git, fs, repository, target_id, row, live, way_back::Command::Continue));
        return "; " + way_back::what_differs(row, live) + "; " + way.status_text();
    };
    const git::GitMergeRecoveryInputs inputs{row.before_commit, expected_merge_head_of(row)};
    // Where the abort's check will want the conflict's snapshot, it is read with the check of the
    // conflict, the work tree once.
    std::optional<model::Result<git::GitMergeConflictSnapshot>> taken;
    // Starts out as success; one of the two branches below replaces it when the check fails.
    model::Result<void> exact;
    // The flag is still true on entry for a conflicted row without drift, so in practice the
    // recorded snapshot decides which branch runs.
    if (!row.conflict_snapshot.empty() && observation.ready_to_abort) {
        if (auto checked = git.checked_merge_conflict_snapshot(repository.string(), inputs); checked) {
            taken = std::move(*checked);
        } else {
            // A failed check lands in the same place as the plain validation's below, so the
            // handling after it need not know which of the two ran.
            exact = std::unexpected(std::move(checked).error());
        }
    } else {
        exact = git.validate_merge_recovery_state(repository.string(), inputs, false);
    }
    if (!exact) {
        // A resolution staged beyond the conflicted paths (the file renamed, a path the merge
        // settled changed again) is no longer the recorded conflict, yet it is the user's staged
        // resolution all the same: the continue commits it; the abort keeps it first.
        if (observation.ready_to_continue && git.validate_merge_recovery_state(repository.string(), inputs, true)) {
            // The conflict counts as intact here although the first check failed, because the
            // second one accepted the index as a full resolution. Continuing stays open; aborting
            // is closed, as it would throw the staged work away.
            observation.recorded_conflict_intact = true;
            observation.ready_to_abort = false;
            add_live_blocker(observation.abort_blockers, DK::IndexModified);
            return {};
        }
        // The index is neither the recorded conflict nor a finished resolution, so both ways are
        // closed. The message is built before the row is added, so a failure in way_on leaves the
        // observation unchanged.
        observation.drift.push_back(participant_drift(
            DK::IndexModified, target_id, row, live,
            "the merge in progress is no longer the recorded conflict (" + exact.error().message() + ")" +
                QVT_TRY(way_on())));
        observation.ready_to_continue = false;
        add_live_blocker(observation.continue_blockers, DK::IndexModified);
        observation.ready_to_abort = false;
        add_live_blocker(observation.abort_blockers, DK::IndexModified);
        return {};
    }
    observation.recorded_conflict_intact = true;
    block_abort_over_edited_conflicts(row, taken, observation);
    // With conflicted or unstaged files left the resolution is plainly unfinished, and the strict
    // check would only repeat that as drift.
    if (!observation.ready_to_continue) {
        return {};
    }
    // A resolution that is not fully staged closes the continue alone; readiness to abort stays as
    // decided above.
    if (auto resolved = git.validate_merge_recovery_state(repository.string(), inputs, true); !resolved) {
        observation.drift.push_back(participant_drift(
            DK::IndexModified, target_id, row, live,
            "finish staging the recorded merge resolution (" + resolved.error().message() + ")" + QVT_TRY(way_on())));
        observation.ready_to_continue = false;
        add_live_blocker(observation.continue_blockers, DK::IndexModified);
    }
    return {};
}

}  // namespace

// Tells where the branch should stand according to the record: at the before commit for rows with
// nothing integrated, else at the merge result. Up-to-date, fast-forwarded, merged and continued
// rows therefore need a resulting commit, and one without it is reported as an unreadable record.
model::Result<std::string> expected_head(const mv1::MergeParticipantRecord& row) {
    if (before_state(row.state)) {
        return row.before_commit;
    }
    if (!row.resulting_commit) {
        return model::fail(ErrorCode::MergeRecordUnreadable,
                           "merge participant '" + row.path + "' has no resulting commit");
    }
    return *row.resulting_commit;
}

mv1::ParticipantDrift participant_drift(DK kind, std::string_view target_id, const mv1::MergeParticipantRecord& row,
                                        const ParticipantLiveState& live, std::string_view detail) {
    mv1::ParticipantDrift drift;
    drift.kind = kind;
    drift.message = "participant '" + std::string(target_id) + "' at '" + row.path + "': " + std::string(detail);
    drift.expected_branch = row.target_branch;
    drift.live_branch = live.branch;
    // A row whose expected head cannot be told still gets its drift; the field simply keeps its
    // default.
    if (auto head = expected_head(row)) {
        drift.expected_head = std::move(*head);
    }
    drift.live_head = live.head;
    // Copied as recorded, without the fallback to the source commit that the comparisons use.
    drift.expected_merge_head = row.expected_merge_head;
    if (live.native_merge) {
        drift.live_merge_head = live.native_merge->merge_head;
    }
    return drift;
}

model::Result<std::vector<FlaggedEntry>> flagged_entries(const git::GitReader& git, const std::string& path) {
    // The index format's bits: assume-valid in the entry's flags, skip-worktree and intent-to-add
    // in its extended flags.
    constexpr std::uint16_t assume_valid = 0x8000;
    constexpr std::uint16_t skip_worktree = 0x4000;
    constexpr std::uint16_t intent_to_add = 0x2000;
    std::vector<FlaggedEntry> flagged;
    for (const git::GitIndexEntry& entry : QVT_TRY(git.repository_index(path)).entries) {
        const FlaggedEntry marked{entry.path, (entry.flags_extended & intent_to_add) != 0,
                                  (entry.flags & assume_valid) != 0, (entry.flags_extended & skip_worktree) != 0};
        // Entries without a mark are dropped, so an empty result means git's status can be
        // believed for this index.
        if (marked.intent_to_add || marked.assume_unchanged || marked.skip_worktree) {
            flagged.push_back(marked);
        }
    }
    return flagged;
}

// Gathers what classify_participant needs. With `settled`, HEAD, repository state and status come
// from that earlier read, which also supplies the written conflict; the target ref, the objects
// and the index flags are read from git either way.
model::Result<ParticipantLiveState> read_live_participant(const git::GitReader& git,
                                                          const std::filesystem::path& repository,
                                                          std::string_view target_id,
                                                          const mv1::MergeParticipantRecord& row,
                                                          const git::GitSettledRead* settled) {
    // Fails first on a row without its needed result, before git is asked anything.
    const std::string expected = QVT_TRY(expected_head(row));
    const std::string path = repository.string();
    ParticipantLiveState live;
    const git::GitHeadState head =
        settled != nullptr ? settled->head : QVT_TRY(tag_participant_read(git.head(path), target_id, row));
    live.branch = head.branch;
    live.head = head.commit;
    live.target_ref_commit = QVT_TRY(tag_participant_read(git.read_ref(path, "refs/heads/" + row.target_branch), target_id, row));

    // The labels end up in the drift messages, so they are worded for the user.
    std::vector<std::pair<std::string, std::string>> recorded = {{"before commit", row.before_commit},
                                                                 {"source commit", row.source_commit}};
    if (row.resulting_commit) {
        recorded.emplace_back("resulting commit", *row.resulting_commit);
    }
    if (row.expected_merge_head) {
        recorded.emplace_back("expected merge head", *row.expected_merge_head);
    }
    if (row.pending_action) {
        recorded.emplace_back("pending before commit", row.pending_action->before_commit);
        recorded.emplace_back("pending source commit", row.pending_action->source_commit);
    }
    // One commit can stand in several fields. It is looked up once and reported under its first
    // label: a missing commit that is both source and expected merge head appears as "source
    // commit".
    std::vector<std::string> checked;
    for (const auto& [label, oid] : recorded) {
        if (std::ranges::find(checked, oid) != checked.end()) {
            continue;
        }
        checked.push_back(oid);
        if (!QVT_TRY(tag_participant_read(git.commit_exists(path, oid), target_id, row))) {
            live.missing_objects.push_back({label, oid});
        }
    }
    const auto missing = [&](const std::string& oid) {
        return std::ranges::any_of(live.missing_objects, [&](const MissingObject& m) { return m.oid == oid; });
    };
    // A HEAD that is also a recorded commit has been checked by now; skipping it when missing
    // avoids a second entry for the same object.
    if (live.head && !missing(*live.head) && !QVT_TRY(tag_participant_read(git.commit_exists(path, *live.head), target_id, row))) {
        live.missing_objects.push_back({"live HEAD", *live.head});
    }

    // Equality is tested before missing objects because comparing two ids needs no object. The
    // ancestry questions after that do, so a missing end gives Unknown rather than an error from
    // git.
    if (!live.head) {
        live.head_relation = HeadRelation::NoHead;
    } else if (*live.head == expected) {
        live.head_relation = HeadRelation::Same;
    } else if (missing(expected) || missing(*live.head)) {
        live.head_relation = HeadRelation::Unknown;
    } else if (QVT_TRY(tag_participant_read(git.is_ancestor(path, expected, *live.head), target_id, row))) {
        // The expected commit is an ancestor of HEAD: commits were added on top of it.
        live.head_relation = HeadRelation::Advanced;
    } else if (QVT_TRY(tag_participant_read(git.is_ancestor(path, *live.head, expected), target_id, row))) {
        // The reverse: HEAD lies behind the expected commit.
        live.head_relation = HeadRelation::Rewound;
    } else {
        live.head_relation = HeadRelation::Diverged;
    }

    live.repository_state = settled != nullptr
                                ? settled->state
                                : QVT_TRY(tag_participant_read(git.repository_state(path), target_id, row));
    if (live.repository_state == git::GitRepositoryState::Merge) {
        // An unreadable merge state does not fail the read. Its message is kept, and the
        // classification reports it as drift of a conflicted row.
        auto merge = git.merge_state(path);
        if (merge) {
            live.native_merge = std::move(*merge);
        } else {
            live.native_merge_error = merge.error().message();
        }
    }
    live.status = settled != nullptr ? settled->status : QVT_TRY(tag_participant_read(git.status(path), target_id, row));
    if (settled != nullptr) {
        live.written_conflict = settled->conflict;
    }
    // The sides git's merge set aside beside a path in conflict (`<path>~<label>`, where a directory
    // took the path) are the conflict's own: while the recorded conflict holds exactly, the only
    // untracked files are those, and none is a file the record does not hold.
    const git::GitMergeRecoveryInputs conflict{row.before_commit, expected_merge_head_of(row)};
    // All of this must hold before untracked files are forgiven: the row is conflicted, the merge
    // in progress is the recorded one, and the exact check passes. The cheap tests come first, so
    // the repository is validated just when there are untracked files to explain.
    if (row.state == PS::Conflicted && live.status.untracked > 0 &&
        live.repository_state == git::GitRepositoryState::Merge && live.native_merge &&
        live.native_merge->merge_head == conflict.expected_merge_head &&
        git.validate_merge_recovery_state(path, conflict, false)) {
        std::erase_if(live.status.entries, [](const git::GitFileStatus& entry) {
            return entry.worktree_status == "?" && !entry.repository;
        });
        // Without this the classification would report a modified worktree and close both ways.
        // The dirty flag stays as read, which does no harm here, because the tests using it also
        // require that no merge is in progress.
        live.status.untracked = 0;
    }
    live.flagged = QVT_TRY(tag_participant_read(flagged_entries(git, path), target_id, row));
    return live;
}

// Works from the record and the live state alone. First it collects every difference as drift,
// then it derives the flags; drift closes the continue, but some states may be aborted in spite of
// it.
MergeParticipantObservation classify_participant(std::string_view target_id, const mv1::MergeParticipantRecord& row,
                                                 const ParticipantLiveState& live) {
    std::vector<mv1::ParticipantDrift> drift;
    const auto add = [&](DK kind, std::string_view detail) {
        drift.push_back(participant_drift(kind, target_id, row, live, detail));
    };
    const bool conflicted = row.state == PS::Conflicted;
    // An unreadable expectation becomes an empty one, which the comparisons below treat as not
    // matching.
    const std::optional<std::string> expected = [&]() -> std::optional<std::string> {
        auto head = expected_head(row);
        return head ? std::optional(*head) : std::nullopt;
    }();

    for (const MissingObject& object : live.missing_objects) {
        // A lost merge result gets its own words without a call to restore it, since a member
        // already back at its before commit can be aborted without it.
        if (row.resulting_commit && object.oid == *row.resulting_commit) {
            add(DK::ObjectMissing, "merge result " + object.oid + " is no longer in the member's repository");
            continue;
        }
        add(DK::ObjectMissing, "recorded " + object.label + " object " + object.oid +
                                   " is missing; restore the object before recovery");
    }
    // A detached HEAD has no branch and counts as changed too.
    if (!live.branch || *live.branch != row.target_branch) {
        add(DK::BranchChanged, "the recorded target branch is not checked out");
    }
    // Checked apart from HEAD, because on another branch HEAD may have moved while the target
    // branch still stands where it should.
    if (!live.target_ref_commit || live.target_ref_commit != expected) {
        add(DK::TargetRefChanged, "the target branch is not at its recorded commit");
    }
    if (live.head_relation != HeadRelation::Same) {
        // No HEAD at all and an unknown relation both end in the last case, reported as a missing
        // object with the words "is not at".
        const DK kind = live.head_relation == HeadRelation::Advanced  ? DK::HeadAdvanced
                        : live.head_relation == HeadRelation::Rewound ? DK::HeadRewound
                        : live.head_relation == HeadRelation::Diverged ? DK::HeadDiverged
                                                                       : DK::ObjectMissing;
        const bool from_before = before_state(row.state);
        const std::string_view moved = live.head_relation == HeadRelation::Advanced  ? "moved on from"
                                       : live.head_relation == HeadRelation::Rewound ? "moved back from"
                                       : live.head_relation == HeadRelation::Diverged ? "diverged from"
                                                                                      : "is not at";
        // For a planned row with new commits this reads "HEAD moved on from its recorded before
        // commit".
        add(kind, "HEAD " + std::string(moved) + (from_before ? " its recorded before commit" : " its recorded result"));
    }
    using RS = git::GitRepositoryState;
    if (live.repository_state == RS::None) {
        // For other rows no operation is the normal state, so only a conflicted row misses its
        // merge here.
        if (conflicted) {
            add(DK::MergeStateMissing, "the recorded native merge is no longer active; an exact clean before state remains abortable");
        }
    } else if (live.repository_state == RS::Merge) {
        if (!conflicted) {
            add(DK::NewIntegrationState, "a merge the record does not hold is in progress");
        } else if (!live.native_merge) {
            add(DK::MergeStateMissing,
                live.native_merge_error.value_or("the recorded native merge's state cannot be read"));
        } else if (live.native_merge->merge_head != expected_merge_head_of(row)) {
            // Another merge was started in place of the recorded one; its index says nothing about
            // the recorded conflict.
            add(DK::MergeHeadChanged, "MERGE_HEAD is not the recorded merge head");
        }
    } else {
        add(DK::ForeignIntegrationState,
            "an unrelated " + std::string(foreign_state_name(live.repository_state)) + " operation is in progress");
    }
    // A stopped merge has staged and conflicted entries by nature, so a conflicted row is not
    // blamed for them.
    if (!conflicted && (live.status.staged > 0 || live.status.conflicted > 0)) {
        add(DK::IndexModified, "the index holds changes the record does not");
    }
    // Unstaged edits in a conflicted row are the user resolving it and are weighed separately
    // below. Untracked files count in both cases.
    if (live.status.untracked > 0 || (!conflicted && live.status.unstaged > 0)) {
        add(DK::WorktreeModified, "the worktree holds changes or files the record does not");
    }
    // One row per entry, naming the first mark that applies: with extended flags 0x6000, both
    // intent-to-add and skip-worktree, it says intent-to-add.
    for (const FlaggedEntry& entry : live.flagged) {
        add(DK::IndexModified, "index entry '" + base::shown_name(entry.path) + "' is marked " +
                                   (entry.intent_to_add ? "intent-to-add" : entry.assume_unchanged ? "assume-unchanged" : "skip-worktree") +
                                   ", which hides its changes from git's status");
    }

    const bool no_operation = live.repository_state == RS::None;
    // Marked entries count as unclean even when status shows nothing, because status may be
    // missing their changes.
    const bool clean = !live.status.dirty && live.flagged.empty();
    // The first test guards against two empty optionals, which would compare equal.
    const bool target_ref_matches = live.target_ref_commit && live.target_ref_commit == expected;
    // Everything is just where the record says, with nothing in progress. Drift is not consulted,
    // so a conflicted row the user has already undone passes this although it reports its merge as
    // missing.
    const bool exact = live.branch == row.target_branch && live.head && live.head == expected && target_ref_matches &&
                       live.missing_objects.empty() && no_operation && clean;
    const bool merge_head_matches = conflicted && live.repository_state == RS::Merge && live.native_merge &&
                                    live.native_merge->merge_head == expected_merge_head_of(row);
    // Open conflicts or unstaged edits mean the resolution is not finished. That is expected work
    // rather than drift, so it blocks the continue without adding a drift row.
    const bool unresolved_conflict_work = conflicted && (live.status.conflicted > 0 || live.status.unstaged > 0);

    MergeParticipantObservation out;
    std::vector<DK> kinds;
    for (const auto& row_drift : drift) {
        kinds.push_back(row_drift.kind);
    }
    // Must be taken before drift is moved into the result at the end.
    const bool quiet = drift.empty();
    if (live.native_merge) {
        out.live_conflict_paths = live.native_merge->conflict_paths;
    }
    out.live_head = live.head;
    // Each drift row contributes its kind, so a kind may appear twice, for instance when two
    // objects are missing.
    out.continue_blockers = kinds;
    if (conflicted) {
        out.ready_to_continue = quiet && merge_head_matches && !unresolved_conflict_work;
        if (unresolved_conflict_work) {
            // No drift row stands for unfinished work, so without this the continue would be
            // refused with no blocker to show.
            add_live_blocker(out.continue_blockers, DK::IndexModified);
            out.ready_to_continue = false;
        }
    } else {
        out.ready_to_continue = quiet && no_operation && clean;
    }
    // A member the merge never acted on, its branch moved on from its before commit by the user's own
    // commits, attached, clean and with no operation: the abort leaves it as the user left it.
    const bool users_on_top = user_commits::never_acted_on(row) && live.branch == row.target_branch && live.head &&
                              live.target_ref_commit == live.head && live.head_relation == HeadRelation::Advanced &&
                              live.missing_objects.empty() && no_operation && clean;
    // A member the merge acted on, put back by the user exactly at its before commit, its merge result
    // since pruned: the abort takes it as rolled back, the missing result proving nothing it needs.
    const bool back_without_result =
        row.resulting_commit && *row.resulting_commit != row.before_commit && live.missing_objects.size() == 1 &&
        live.missing_objects.front().oid == *row.resulting_commit && live.branch == row.target_branch &&
        live.head == row.before_commit && live.target_ref_commit == row.before_commit && no_operation && clean;
    // The abort takes a member it never changed back only from exactly where it was.
    switch (row.state) {
        // The merge has done nothing here, so the user's own later commits are no obstacle either.
        case PS::Planned:
        case PS::Unattempted: out.ready_to_abort = exact || users_on_top; break;
        // No allowance for commits on top: these rows must stand exactly at the expected commit.
        case PS::Failed:
        case PS::UpToDate: out.ready_to_abort = exact; break;
        // The result must be in place with nothing on top, or the user has already put the member
        // back at its before commit and the result object is gone.
        case PS::FastForwarded:
        case PS::Merged:
        case PS::Continued: out.ready_to_abort = exact || (no_operation && clean && quiet) || back_without_result; break;
        // Already undone: the target branch at its before commit is enough, even with another
        // branch checked out or a dirty worktree.
        case PS::Aborted:
        case PS::RolledBack: out.ready_to_abort = target_ref_matches || (no_operation && clean && quiet); break;
        // Either the conflict has been undone to a clean before state, or the recorded merge is
        // still in progress without drift. apply_conflict_validation may withdraw the second.
        case PS::Conflicted: out.ready_to_abort = exact || (merge_head_matches && quiet); break;
    }
    // A ready abort lists no blockers even when drift was found, as with user commits on top of a
    // planned row.
    if (!out.ready_to_abort) {
        out.abort_blockers = kinds;
    }
    out.drift = std::move(drift);
    return out;
}

// Stands in for the classification when there is no repository to read. Live fields stay empty,
// and the one way forward is to put the directory back.
MergeParticipantObservation missing_repository_observation(std::string_view target_id,
                                                           const mv1::MergeParticipantRecord& row,
                                                           const checked::AbortVolume& volume) {
    const auto drift_row = [&](DK kind, std::string message) {
        mv1::ParticipantDrift drift;
        drift.kind = kind;
        drift.message = std::move(message);
        drift.expected_branch = row.target_branch;
        // The before commit is used whatever the state, unlike in participant_drift.
        drift.expected_head = row.before_commit;
        drift.expected_merge_head = row.expected_merge_head;
        return drift;
    };
    const std::string who = "participant '" + std::string(target_id) + "' at '" + row.path + "'";
    MergeParticipantObservation out;
    out.drift.push_back(
        drift_row(DK::RepositoryMissing, who + " is missing; put it back at '" + row.path + "', then " +
                                             way_back::going_on(way_back::Command::Continue) + " or " +
                                             way_back::going_on(way_back::Command::Abort, volume)));
    if (row.pending_action) {
        out.drift.push_back(drift_row(DK::PendingActionAmbiguous,
                                      who + ": pending action cannot be reconciled because the repository is missing"));
    }
    out.continue_blockers = {DK::RepositoryMissing};
    // The action cannot be shown to have run or not, so it is reported as ambiguous instead of
    // being guessed from the record.
    if (row.pending_action) {
        out.pending_action = PendingActionObservation{std::string(pending::kPendingRepositoryMissing),
                                                      row.pending_action->kind,
                                                      PendingReconciliationOutcome::Ambiguous};
    }
    // Only an up-to-date or unattempted member with nothing pending can be aborted without its
    // repository. A merely planned one is refused as well.
    if (row.pending_action || (row.state != PS::UpToDate && row.state != PS::Unattempted)) {
        out.abort_blockers = {DK::RepositoryMissing};
    } else {
        out.ready_to_abort = true;
    }
    return out;
}

model::Result<bool> participant_repository_present(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                   const std::filesystem::path& repository, std::string_view target_id,
                                                   const mv1::MergeParticipantRecord& row) {
    const auto metadata = fs.metadata(repository);
    // A failed metadata read counts as absent, the same as a file in the directory's place. Errors
    // from the git test that follows are passed on.
    if (!metadata || metadata->kind != filesystem::FsKind::Directory) {
        return false;
    }
    return tag_participant_read(git.is_repository(repository.string()), target_id, row);
}

model::Result<MergeParticipantObservation> observe_participant(const git::GitReader& git,
                                                               const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& root,
                                                               std::string_view target_id,
                                                               const mv1::MergeParticipantRecord& row,
                                                               std::optional<way_back::Command> only) {
    // With `only` set the advice is turned towards that one command; without it the status wording
    // is used.
    const auto way_text = [&](const way_back::Way& way) {
        return only ? way.towards(*only).text() : way.status_text();
    };
    // Comes first, so that neither the file system test nor git is pointed at a path that was not
    // validated.
    const std::filesystem::path repository = QVT_TRY(validated_participant_path_in(fs, root, target_id, row));
    if (!QVT_TRY(participant_repository_present(git, fs, repository, target_id, row))) {
        return missing_repository_observation(target_id, row, checked::AbortVolume::of(fs, root));
    }
    // Without a settled read, so all of the state is read from git at this point.
    const ParticipantLiveState live = QVT_TRY(read_live_participant(git, repository, target_id, row));
    MergeParticipantObservation observation = classify_participant(target_id, row, live);
    // Every drift row tells what differs and the way back, the user's commits kept first. A pending
    // action's reconciliation tells its own, from where the action starts.
    if (!observation.drift.empty() && !row.pending_action) {
        const way_back::Way way = QVT_TRY(way_back::find(git, fs, repository, target_id, row, live, way_back::Command::Abort));
        const std::string told = "; " + way_back::what_differs(row, live) + "; " + way_text(way);
        // A way that names a commit the repository no longer holds is no way: a missing object's row
        // then says only what is missing.
        const bool reachable = way.to.empty() || std::ranges::none_of(live.missing_objects, [&](const MissingObject& m) {
            return m.oid == way.to;
        });
        for (mv1::ParticipantDrift& drift : observation.drift) {
            // Only missing-object rows depend on reachability; the others get the text even if the
            // commit it names is gone.
            if (drift.kind != DK::ObjectMissing || reachable) drift.message += told;
        }
    }
    if (row.pending_action) {
        const pending::PendingActionReconciliation reconciliation =
            QVT_TRY(pending::reconcile_pending_action_from_live(git, fs, repository, target_id, row, live));
        // Applied before the way back is added, so the loop below runs over the drift rows as the
        // reconciliation leaves them.
        QVT_TRY(pending::apply_pending_observation(row, reconciliation, observation));
        // An ambiguous action's way back, from where the action starts, told on each drift row.
        const auto* ambiguous = std::get_if<pending::PendingActionReconciliation::Ambiguous>(&reconciliation.value);
        if (ambiguous != nullptr && ambiguous->way) {
            const std::string told = "; " + ambiguous->differs + "; " + way_text(*ambiguous->way);
            for (mv1::ParticipantDrift& drift : observation.drift) {
                // Missing-object rows keep to what is missing, and the ambiguous-action row is
                // left as it is, so the same advice is not attached there.
                if (drift.kind != DK::ObjectMissing && drift.kind != DK::PendingActionAmbiguous) drift.message += told;
            }
        }
    } else if (row.state == PS::Conflicted && observation.drift.empty()) {
        // Reached with no drift, which for a conflicted row means the recorded merge is in
        // progress with the right merge head. With drift the exact check would add nothing, as
        // both ways have been judged already.
        QVT_TRY(apply_conflict_validation(git, fs, repository, target_id, row, live, observation));
    }
    return observation;
}

}  // namespace qvt::merge::authority::observe
