/*
 * Checks how a merge record in mid-operation is judged when it must be rolled back, have its work
 * preserved or be finalized. The tests start from the same valid executing record, edit a copy and
 * compare the answer, or the exact refusal code and text, with a table or a direct expectation.
 * Rollback is covered from two sides: which step the record's state calls for next, and whether a
 * pending action written into the record is that step. Preservation is covered by the shape of
 * evidence rows, their owners, and the handoffs that fit the progress of publication. The last
 * test moves one record through the finalization steps, so its statements depend on their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate_journal.hpp"
#include "merge_record/v1/validate_preservation.hpp"
#include "merge_record/v1/validate_publication.hpp"
#include "model/error.hpp"
#include "v1_validate_support.hpp"

// Evidence rows are written with designated initializers naming only the fields they hold; the
// rest stay absent on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qvt::merge_record::v1 {
namespace {

using PS = ParticipantState;
using Cursor = RollbackCursor;

// Three full-length object ids that differ in each digit, so a commit compared with the wrong
// field cannot match by chance. In the helpers below, kF is the result of an integrated row and k9
// the composition commit; kA mostly serves as a commit equal to neither.
const std::string kA(40, 'a');
const std::string kF(40, 'f');
const std::string k9(40, '9');

// Parses the data again on each call, so an edit made for one case cannot leak into the next. The
// tests rely on its rows "@root", "mem_a" and "mem_b".
MergeOperationRecordV1 base_record() {
    auto record = MergeOperationRecordV1::deserialize(test::parse_data("valid_executing.yaml"));
    // The error is streamed only when the check fails, so it is not read from a successful result.
    EXPECT_TRUE(record.has_value()) << record.error().message;
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // a failed read must still return something: an empty record.
    return record ? *record : MergeOperationRecordV1{};
}

// Sets a row's state with the evidence that state carries.
void set_state(MergeOperationRecordV1& record, const std::string& key, PS state) {
    // The key must have a row: at() throws for an unknown one instead of adding an empty row that
    // would change the record under test.
    MergeParticipantRecord& row = record.participants.at(key);
    row.state = state;
    // RolledBack belongs here too, because a row that was reset had a result first. The other
    // states leave resulting_commit as it was; nothing is cleared, so setting a second state on
    // the same row keeps the evidence of the first.
    if (state == PS::FastForwarded || state == PS::Merged || state == PS::Continued || state == PS::RolledBack) {
        row.resulting_commit = kF;
    }
    // A conflicted row has no result yet; it records the merge head it expects, which is the
    // commit being merged in.
    if (state == PS::Conflicted) {
        row.expected_merge_head = row.source_commit;
    }
}

// Evidence that has been committed and not rolled back. The cases below take away one part at a
// time, so what they omit is what changes the answer.
PublicationProgress standing_evidence() {
    PublicationProgress publication;
    publication.step = PublicationStep::PublishingCandidate;
    // The contents stay at their defaults, as most cases here depend on whether a candidate is
    // present; the changed-lock handoff case sets a text itself.
    publication.candidate = PublicationCandidate{};
    // This is the field that makes the evidence stand: with it reset, the cursor goes on to the
    // participants even though the candidate, tree and hashes remain.
    publication.composition_commit = k9;
    publication.composition_tree = kA;
    publication.candidate_hashes.push_back(PublicationCandidateHash{});
    return publication;
}

// The expected step for a row whose result was integrated: Merged and Continued both lead here,
// and the row must end as RolledBack.
Cursor::ParticipantRollback reset(const std::string& id) {
    return {id, ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack};
}

// The cursor names one next step. Standing evidence comes first, then the selected targets from
// last to first, skipping those already Aborted or RolledBack, and then the root's metadata if the
// root was selected.
TEST(RollbackCursor, JournalShapes) {
    struct Case {
        const char* name;
        std::function<void(MergeOperationRecordV1&)> edit;
        Cursor expected;
    };
    // The expected steps imply the order "mem_a", "mem_b", "@root" in the base selection: an
    // untouched "@root" hides a merged "mem_b", and "mem_a" is reached last. Most cases therefore
    // finish "@root" first.
    const Case cases[] = {
        {"root untouched goes first",
         [](auto& r) { set_state(r, "mem_b", PS::Merged); },
         {Cursor::NoMutationAbort{"@root"}}},
        {"last integrated target after the root",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
         },
         {reset("mem_b")}},
        {"a conflict is aborted",
         [](auto& r) {
             // With the two later targets finished, the walk reaches "mem_a". A conflict has no
             // result to reset, so the step is AbortConflict and ends in Aborted, not RolledBack.
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::RolledBack);
             set_state(r, "mem_a", PS::Conflicted);
         },
         {Cursor::ParticipantRollback{"mem_a", ParticipantRollbackKindV1::AbortConflict, PS::Aborted}}},
        {"continued is reset",
         [](auto& r) {
             // RolledBack lets the walk pass "@root" just as Aborted does in the cases above.
             set_state(r, "@root", PS::RolledBack);
             set_state(r, "mem_b", PS::Continued);
         },
         {reset("mem_b")}},
        {"failed and unattempted change nothing",
         [](auto& r) {
             // Unattempted is not a finished state: the cursor stops at the row and asks for an
             // abort without mutation, so that the row can still be brought to its end.
             set_state(r, "@root", PS::Unattempted);
             set_state(r, "mem_b", PS::Failed);
         },
         {Cursor::NoMutationAbort{"@root"}}},
        {"every target done with the root selected",
         [](auto& r) {
             // All three rows are finished, yet the rollback is not: because "@root" was selected,
             // its metadata is still to be restored.
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::RolledBack);
             set_state(r, "mem_a", PS::Aborted);
         },
         {Cursor::RootMetadataRollback{}}},
        {"every target done without the root",
         [](auto& r) {
             // The selection has to change along with the rows. If "@root" stayed selected without
             // a row, it would be answered like "mem_z" in the next case, with an abort without
             // mutation instead of Exhausted.
             r.selected_targets = {"mem_a", "mem_b"};
             r.participants.erase("@root");
             set_state(r, "mem_b", PS::RolledBack);
             set_state(r, "mem_a", PS::Aborted);
         },
         {Cursor::Exhausted{}}},
        {"a selected target without a row",
         [](auto& r) { r.selected_targets.push_back("mem_z"); },
         {Cursor::NoMutationAbort{"mem_z"}}},
        {"nothing selected", [](auto& r) { r.selected_targets.clear(); }, {Cursor::Exhausted{}}},
        {"standing evidence goes before any participant",
         [](auto& r) {
             // "@root" is left untouched and "mem_b" is merged, so two participant steps are
             // waiting; the evidence still goes before both.
             set_state(r, "mem_b", PS::Merged);
             r.publication = standing_evidence();
         },
         {Cursor::EvidenceRollback{}}},
        {"evidence rolled back",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
             r.publication = standing_evidence();
             // The flag alone retires the evidence. The composition commit stays recorded, and the
             // cursor moves on to "mem_b".
             r.publication->evidence_rolled_back = true;
         },
         {reset("mem_b")}},
        {"a candidate without its evidence commit",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
             r.publication = standing_evidence();
             // A candidate that never got its commit leaves no evidence to undo, so the
             // participants are next.
             r.publication->composition_commit.reset();
         },
         {reset("mem_b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeOperationRecordV1 record = base_record();
        c.edit(record);
        EXPECT_EQ(rollback_cursor(record), c.expected);
    }
}

// A pending action is checked in two stages, told apart by the refusal. It must first be the step
// the cursor gives, or the owner text is returned; then the record must hold what that step needs,
// or the result text is.
TEST(PendingRollback, MustBeTheCursorsStep) {
    using Pending = PendingRollbackActionV1;
    const std::string owner =
        "merge record 'merge-1' rollback evidence is invalid: rollback evidence has no unique owner or action step";
    const std::string result =
        "merge record 'merge-1' rollback evidence is invalid: participant, evidence, or selected-root rollback result "
        "is not exact";
    // Brings the selected targets to their end, which moves the cursor to the root metadata as
    // long as no evidence stands.
    const auto all_done = [](MergeOperationRecordV1& r) {
        set_state(r, "@root", PS::Aborted);
        set_state(r, "mem_b", PS::RolledBack);
        set_state(r, "mem_a", PS::Aborted);
    };
    struct Case {
        const char* name;
        std::function<void(MergeOperationRecordV1&)> edit;
        Pending pending;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"the cursor's participant",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
         },
         {Pending::Participant{"mem_b", ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}},
         ""},
        {"another participant",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
         },
         {Pending::Participant{"mem_a", ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}},
         owner},
        {"the wrong terminal state",
         [](auto& r) {
             // The participant and the kind of rollback both match the cursor; the terminal state
             // alone differs, and that is enough for the owner refusal.
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
         },
         {Pending::Participant{"mem_b", ParticipantRollbackKindV1::ResetIntegrated, PS::Aborted}},
         owner},
        {"a participant while evidence stands",
         [](auto& r) {
             set_state(r, "@root", PS::Aborted);
             set_state(r, "mem_b", PS::Merged);
             // The same pending action is accepted in the first case. Standing evidence moves the
             // cursor to the evidence, so the action is now out of turn.
             r.publication = standing_evidence();
         },
         {Pending::Participant{"mem_b", ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}},
         owner},
        {"a rollback where nothing mutated", [](auto&) {}, {Pending::SelectedRootMetadata{}}, owner},
        {"standing evidence",
         [](auto& r) { r.publication = standing_evidence(); },
         {Pending::PublicationEvidence{}},
         ""},
        {"evidence before its commit step",
         [](auto& r) {
             r.publication = standing_evidence();
             // The composition commit is still recorded, so the cursor does point at the evidence;
             // the step is too early for such a commit, hence the result refusal and not the owner
             // one.
             r.publication->step = PublicationStep::PreparingCandidate;
         },
         {Pending::PublicationEvidence{}},
         result},
        {"evidence without candidate hashes",
         [](auto& r) {
             r.publication = standing_evidence();
             r.publication->candidate_hashes.clear();
         },
         {Pending::PublicationEvidence{}},
         result},
        {"evidence already rolled back",
         [&](auto& r) {
             // With the targets finished and the evidence retired, the cursor is at the root
             // metadata. Rolling the evidence back a second time is therefore a wrong step, not a
             // wrong result.
             all_done(r);
             r.publication = standing_evidence();
             r.publication->evidence_rolled_back = true;
         },
         {Pending::PublicationEvidence{}},
         owner},
        {"root metadata after every target", all_done, {Pending::SelectedRootMetadata{}}, ""},
        {"root metadata without the lock text",
         [&](auto& r) {
             all_done(r);
             // The step is the right one, but restoring the root's metadata needs the baseline
             // lock text, so the refusal is about the result.
             r.baseline.lock_yaml.reset();
         },
         {Pending::SelectedRootMetadata{}},
         result},
        {"root metadata whose lock digest is one digit off",
         [&](auto& r) {
             all_done(r);
             // Changes the last digit whatever it was and keeps the length and the alphabet: a
             // final '0' becomes '1', and a final 'c' becomes '0'. The digest stays well formed
             // and can fail only by not matching the text.
             r.baseline.lock_sha256.back() = r.baseline.lock_sha256.back() == '0' ? '1' : '0';
         },
         {Pending::SelectedRootMetadata{}},
         result},
        // An abort that stopped after preparing a candidate but before its evidence commit.
        {"root metadata with a candidate but no evidence commit",
         [&](auto& r) {
             all_done(r);
             r.publication = standing_evidence();
             // Without the commit the evidence does not stand, so the cursor reaches the root
             // metadata, and the candidate left behind does not block it.
             r.publication->composition_commit.reset();
         },
         {Pending::SelectedRootMetadata{}},
         ""},
        {"root metadata over an operation-baseline accepted workspace",
         [&](auto& r) {
             all_done(r);
             // This case and the next differ in the metadata source alone: the default one is
             // refused, and a selected-root result is accepted.
             r.accepted_workspace = AcceptedWorkspaceV1{};
         },
         {Pending::SelectedRootMetadata{}},
         result},
        {"root metadata over a selected-root accepted workspace",
         [&](auto& r) {
             all_done(r);
             r.accepted_workspace = AcceptedWorkspaceV1{};
             r.accepted_workspace->metadata_base.source.value = AcceptedMetadataSourceV1::SelectedRootResult{kA};
         },
         {Pending::SelectedRootMetadata{}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeOperationRecordV1 record = base_record();
        c.edit(record);
        // Set after the edit, so the table keeps the state of the record apart from the action
        // judged against it.
        record.pending_rollback = c.pending;
        auto checked = validate_pending_rollback(record);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        // Stops here if the action was accepted, since the lines below read the error.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code(), model::ErrorCode::RollbackEvidenceMismatch);
        EXPECT_EQ(checked.error().message(), c.refusal);
    }
}

// The rows are judged for "mem_b" with the result kF as its anchor. Ref and commit go together, as
// do stash id and stash object. A reset must equal the anchor and needs another kind of evidence
// beside it; a no-op must not stand beside a stash.
TEST(PreservationEvidence, RowShapes) {
    const std::string not_exact =
        "merge record 'merge-1' preservation evidence is invalid: preservation ref, stash, root handoff, bundle, or "
        "branch result is not exact";
    const std::string no_owner =
        "merge record 'merge-1' preservation evidence is invalid: preservation evidence has no unique owner or action "
        "step";
    const std::string ref_b = "refs/qvt/merge/merge-1/mem_b/head";
    const std::string stash = "stash_merge-1";
    // Its first 40 digits equal the anchor kF, so a comparison by prefix would wrongly accept it.
    const std::string k64(64, 'f');
    struct Case {
        const char* name;
        std::vector<PreservationEvidence> rows;
        std::string refusal;  // empty: accepted
    };
    // An empty list is accepted as nothing preserved yet, while a list holding one empty row is
    // refused. A no-op is compared with the backup if there is one and otherwise with the anchor:
    // beside a backup at kA, a no-op at kA passes and one at kF, the anchor itself, does not.
    const Case cases[] = {
        {"no row", {}, ""},
        {"no-op at the anchor", {{.noop_commit = kF}}, ""},
        {"backup", {{.backup_ref = ref_b, .backup_commit = kA}}, ""},
        {"backup with its no-op", {{.backup_ref = ref_b, .backup_commit = kA, .noop_commit = kA}}, ""},
        {"stash with a backup",
         {{.backup_ref = ref_b, .backup_commit = kA, .stash_id = stash, .stash_object_id = k9}},
         ""},
        {"no-op and reset at the anchor", {{.noop_commit = kF, .reset_commit = kF}}, ""},
        {"stash and reset", {{.stash_id = stash, .stash_object_id = k9, .reset_commit = kF}}, ""},
        {"two rows", {{.noop_commit = kF}, {.noop_commit = kF}}, no_owner},
        {"empty row", {{}}, not_exact},
        {"backup of another merge",
         {{.backup_ref = "refs/qvt/merge/merge-2/mem_b/head", .backup_commit = kA}},
         not_exact},
        {"backup of another member",
         {{.backup_ref = "refs/qvt/merge/merge-1/mem_a/head", .backup_commit = kA}},
         not_exact},
        {"backup ref without its commit", {{.backup_ref = ref_b}}, not_exact},
        {"backup commit without its ref", {{.backup_commit = kA, .noop_commit = kF}}, not_exact},
        {"backup commit in upper case", {{.backup_ref = ref_b, .backup_commit = std::string(40, 'A')}}, not_exact},
        {"stash of another name", {{.stash_id = "stash_other", .stash_object_id = k9}}, not_exact},
        {"stash without its object", {{.stash_id = stash}}, not_exact},
        {"stash object without its id", {{.backup_ref = ref_b, .backup_commit = kA, .stash_object_id = k9}}, not_exact},
        {"stash with a no-op", {{.stash_id = stash, .stash_object_id = k9, .noop_commit = kF}}, not_exact},
        {"reset alone", {{.reset_commit = kF}}, not_exact},
        {"no-op away from the anchor", {{.noop_commit = kA}}, not_exact},
        {"no-op of 64 digits against a 40-digit anchor", {{.noop_commit = k64}}, not_exact},
        {"no-op away from the backup", {{.backup_ref = ref_b, .backup_commit = kA, .noop_commit = kF}}, not_exact},
        {"reset away from the anchor", {{.noop_commit = kF, .reset_commit = kA}}, not_exact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeOperationRecordV1 record = base_record();
        // Merged gives the row its result kF, which is the anchor the table counts on.
        set_state(record, "mem_b", PS::Merged);
        const PreservationOwnerV1 owner{PreservationOwnerV1::Participant{"mem_b"}};
        auto checked = validate_owner_evidence(record, owner, c.rows);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(checked.error().message(), c.refusal);
    }
}

// The root can own evidence in two ways, as the participant "@root" or as the publication root;
// this follows both through one record as it gains a result and then a composition commit.
TEST(PreservationEvidence, Owners) {
    MergeOperationRecordV1 record = base_record();
    const PreservationOwnerV1 root_participant{PreservationOwnerV1::Participant{"@root"}};
    const PreservationOwnerV1 publication_root{PreservationOwnerV1::PublicationRoot{}};
    const PreservationOwnerV1 missing{PreservationOwnerV1::Participant{"mem_z"}};

    // The two root owners share one ref, and its path says "root" without the "@" of the
    // participant key.
    EXPECT_EQ(expected_backup_ref(record, root_participant), "refs/qvt/merge/merge-1/root/head");
    EXPECT_EQ(expected_backup_ref(record, publication_root), "refs/qvt/merge/merge-1/root/head");

    // The root participant's anchor is its result until a composition commit is recorded.
    set_state(record, "@root", PS::Merged);
    EXPECT_EQ(owner_anchor(record, root_participant), kF);
    // The publication root does not borrow the participant's result, so it has no anchor before a
    // composition commit exists.
    EXPECT_EQ(owner_anchor(record, publication_root), std::nullopt);
    EXPECT_EQ(owner_anchor(record, missing), std::nullopt);
    record.publication = standing_evidence();
    // From here the composition commit k9 replaces the row's own result kF, because the root now
    // stands on the commit made on top of it.
    EXPECT_EQ(owner_anchor(record, root_participant), k9);
    EXPECT_EQ(owner_anchor(record, publication_root), k9);

    // A publication-root row while "@root" is a participant has no unique owner.
    auto checked = validate_owner_evidence(record, publication_root, {{.noop_commit = k9}});
    // The no-op given is at k9, the very anchor of this owner, so the refusal comes from the
    // ownership and not from the commit.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(),
              "merge record 'merge-1' preservation evidence is invalid: preservation evidence has no unique owner or "
              "action step");
    EXPECT_FALSE(validate_owner_evidence(record, missing, {{.noop_commit = k9}}).has_value());

    // A complete backup whose ref names another merge is not taken as this record's target; the
    // same commit under the exact ref is, just below.
    record.participants.at("@root").preservation = {
        {.backup_ref = "refs/qvt/merge/merge-2/root/head", .backup_commit = kA}};
    EXPECT_EQ(recorded_backup_target(record, root_participant), std::nullopt);
    record.participants.at("@root").preservation = {
        {.backup_ref = "refs/qvt/merge/merge-1/root/head", .backup_commit = kA, .noop_commit = kA}};
    EXPECT_EQ(recorded_backup_target(record, root_participant), kA);
    EXPECT_TRUE(has_noop_marker(record, root_participant));

    const PreservationPublicationHandoffV1 handoff{
        PreservationPublicationCandidateV1{PublicationPrefixV1::Marker, PublicationIndexFormV1::Staged}};
    // The candidate part is handed to the root alone: "mem_a" gets nothing from the same handoff,
    // and a handoff without a candidate gives nothing even to the publication root.
    EXPECT_EQ(expected_root_handoff(handoff, root_participant), handoff.candidate_part());
    EXPECT_EQ(expected_root_handoff(handoff, PreservationOwnerV1{PreservationOwnerV1::Participant{"mem_a"}}),
              std::nullopt);
    EXPECT_EQ(
        expected_root_handoff(PreservationPublicationHandoffV1{PreservationPublicationHandoffV1::EvidencePending{}},
                              publication_root),
        std::nullopt);
}

}  // namespace
}  // namespace qvt::merge_record::v1

namespace qvt::merge_record::v1 {
namespace {

// Which handoff fits depends on the publication step together with the parts recorded so far, so
// the cases vary both. Cases with the same progress and different handoffs show where the boundary
// lies.
TEST(HandoffCompatibility, ByPublicationProgress) {
    using H = PreservationPublicationHandoffV1;
    using P = PublicationPrefixV1;
    using I = PublicationIndexFormV1;
    const H none_yet{H::NoCandidate{}};
    const H pending{H::EvidencePending{}};
    const auto cand = [](P prefix, I index) { return H{PreservationPublicationCandidateV1{prefix, index}}; };
    struct Case {
        const char* name;
        std::function<void(MergeOperationRecordV1&)> edit;
        H handoff;
        bool compatible;
    };
    // Builds an edit that starts from complete evidence and removes the parts named false. The
    // returned function captures by value because it runs long after the parameters of this call
    // are gone.
    const auto at = [](PublicationStep step, bool candidate, bool composition, bool hashes) {
        return [=](MergeOperationRecordV1& r) {
            r.publication = standing_evidence();
            r.publication->step = step;
            if (!candidate) {
                r.publication->candidate.reset();
            }
            // Commit and tree are removed as a pair, so no case describes a tree without its
            // commit.
            if (!composition) {
                r.publication->composition_commit.reset();
                r.publication->composition_tree.reset();
            }
            if (!hashes) {
                r.publication->candidate_hashes.clear();
            }
        };
    };
    // Matches the accepted staged-marker case except for the lock text: a staged index that stops
    // at the marker no longer fits once the lock has changed too.
    const auto changed_lock = [](MergeOperationRecordV1& r) {
        r.publication = standing_evidence();
        r.publication->candidate->lock_yaml = "changed";
    };
    using S = PublicationStep;
    // While evidence is being committed, the commit and its hashes count together: neither
    // recorded means pending, both mean a candidate at the baseline, and one without the other
    // fits neither handoff tried here. Publishing accepts an index before staging; verifying
    // accepts the staged boundary and refuses an unstaged one.
    const Case cases[] = {
        {"no publication", [](auto&) {}, none_yet, true},
        {"no publication, evidence pending", [](auto&) {}, pending, false},
        {"validating", at(S::ValidatingResults, false, false, false), none_yet, true},
        {"preparing without candidate", at(S::PreparingCandidate, false, false, false), none_yet, true},
        {"preparing with candidate", at(S::PreparingCandidate, true, false, false), cand(P::Baseline, I::Pre), true},
        {"preparing with candidate, no candidate handoff", at(S::PreparingCandidate, true, false, false), none_yet,
         false},
        {"committing, nothing recorded", at(S::CommittingEvidence, true, false, false), pending, true},
        {"committing, hashes without a commit", at(S::CommittingEvidence, true, false, true), pending, false},
        {"committing, recorded", at(S::CommittingEvidence, true, true, true), cand(P::Baseline, I::Pre), true},
        {"committing, recorded without hashes", at(S::CommittingEvidence, true, true, false), cand(P::Baseline, I::Pre),
         false},
        {"publishing, any prefix before staging", at(S::PublishingCandidate, true, true, true), cand(P::Lock, I::Pre),
         true},
        {"publishing, staged boundary", at(S::PublishingCandidate, true, true, true), cand(P::Boundary, I::Staged),
         true},
        {"publishing, staged lock", at(S::PublishingCandidate, true, true, true), cand(P::Lock, I::Staged), false},
        {"publishing, staged marker with unchanged texts", at(S::PublishingCandidate, true, true, true),
         cand(P::Marker, I::Staged), true},
        {"publishing, staged marker with a changed lock", changed_lock, cand(P::Marker, I::Staged), false},
        {"publishing without candidate", at(S::PublishingCandidate, false, true, true), cand(P::Lock, I::Pre), false},
        {"verifying, staged boundary", at(S::VerifyingPublication, true, true, true), cand(P::Boundary, I::Staged),
         true},
        {"verifying, before staging", at(S::VerifyingPublication, true, true, true), cand(P::Marker, I::Pre), false},
        {"complete without candidate", at(S::Complete, false, false, false), none_yet, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeOperationRecordV1 record = base_record();
        c.edit(record);
        EXPECT_EQ(preservation_handoff_is_compatible(record, c.handoff), c.compatible);
    }
}

// One record is changed step by step, and each expectation builds on the edits before it, so
// moving a block changes what the later ones test.
TEST(FinalizationNextAction, ByStep) {
    MergeOperationRecordV1 record = base_record();
    // The base record is still executing, which is no state to finalize from, so an error is
    // returned instead of an action name.
    auto refused = finalization_next_action_for_v1(record);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message(), "merge 'merge-1' is not ready for finalization");

    record.state = OperationState::RecoveryRequired;
    // The origin tells that the merge was interrupted while finalizing; together with the recovery
    // state it opens the way to an action, and without a publication that is the first one.
    record.recovery_context = RecoveryContextV1{RecoveryOriginStateV1::Finalizing};
    EXPECT_EQ(finalization_next_action_for_v1(record), "validate_results");
    record.publication = standing_evidence();
    record.publication->step = PublicationStep::CommittingEvidence;
    EXPECT_EQ(finalization_next_action_for_v1(record), "publish_candidate");
    // At the same step the composition commit decides: recorded, the candidate can be published;
    // absent, the evidence has to be created or adopted first.
    record.publication->composition_commit.reset();
    EXPECT_EQ(finalization_next_action_for_v1(record), "create_or_adopt_evidence");
    record.publication->step = PublicationStep::Complete;
    EXPECT_EQ(finalization_next_action_for_v1(record), "verify_publication");
    // At the Complete step the candidate decides: with one there is a publication to verify,
    // without one there was nothing to publish.
    record.publication->candidate.reset();
    EXPECT_EQ(finalization_next_action_for_v1(record), "complete_no_publication");
    // The state of the operation outweighs the publication left in the record: once completed,
    // archiving is what remains.
    record.state = OperationState::Completed;
    EXPECT_EQ(finalization_next_action_for_v1(record), "archive_completed");
}

}  // namespace
}  // namespace qvt::merge_record::v1
