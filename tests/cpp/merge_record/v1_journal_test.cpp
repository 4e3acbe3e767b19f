/*
 * Checks how the journal parts of a merge record, its pending actions, owners, handoffs and
 * recovery context, are read from YAML and written back. Most tests are tables of RoundTripCase
 * that check_cases runs for one type: a row gives an input and either the exact text expected
 * after writing or the error expected from reading. Beside the tables, a few comparisons make sure
 * that values differing in one detail are unequal. The phase cursors next_stash and next_reset
 * involve no YAML and are followed step by step from a first phase to the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "merge_record/v1/journal.hpp"
#include "v1_support.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::RoundTripCase;
using test::check_cases;

TEST(MergeRecordV1Journal, ObjectIdsAndOwners) {
    // A row holds the input, the text expected after writing it back, and the error; nullptr in
    // the second place marks an input that has to be refused. Written keys come in a fixed order
    // and unknown ones are dropped, so the first row turns `digest_hex, algorithm, x` into
    // `algorithm, digest_hex`. The 40 plain digits read as a string and are written in quotes,
    // while a plain `5` is an integer and is refused.
    const RoundTripCase ids[] = {
        {"{digest_hex: d, algorithm: sha256, x: 1}", "{algorithm: sha256, digest_hex: d}"},
        // The width against the algorithm is the validator's business.
        {"{algorithm: sha256, digest_hex: 0123456789012345678901234567890123456789}",
         "{algorithm: sha256, digest_hex: '0123456789012345678901234567890123456789'}"},
        {"{}", nullptr, "missing field `algorithm`"},
        {"{algorithm: SHA1, digest_hex: d}", nullptr, "unknown variant `SHA1`, expected `sha1` or `sha256`"},
        {"{algorithm: 1, digest_hex: d}", nullptr, "invalid type: integer `1`, expected string or map"},
        {"{algorithm: {sha1: ~}, digest_hex: d}", nullptr, "invalid type: map, expected string or map"},
        {"{algorithm: sha1, digest_hex: 5}", nullptr, "invalid type: integer `5`, expected a string"},
        {"abc", nullptr, "invalid type: string \"abc\", expected struct GitObjectIdV1"},
    };
    check_cases<GitObjectIdV1>(ids);
    // `kind` decides which other keys count. `member_id` is required for a participant but is
    // ignored and not written for publication_root. A `kind` that is no string gives `expected
    // variant identifier`, unlike the algorithm above, whose error says `expected string or map`.
    const RoundTripCase owners[] = {
        {"{kind: participant, member_id: '@root'}", "{kind: participant, member_id: '@root'}"},
        {"{member_id: mem_a, kind: participant, note: x}", "{kind: participant, member_id: mem_a}"},
        {"{kind: publication_root}", "{kind: publication_root}"},
        {"{kind: publication_root, member_id: mem_a}", "{kind: publication_root}"},
        {"{member_id: m}", nullptr, "missing field `kind`"},
        {"{kind: participant}", nullptr, "missing field `member_id`"},
        {"{kind: Participant}", nullptr, "unknown variant `Participant`, expected `participant` or `publication_root`"},
        {"{kind: 1.5}", nullptr, "invalid type: floating point `1.5`, expected variant identifier"},
        {"{kind: participant, member_id: [a]}", nullptr, "invalid type: sequence, expected a string"},
        {"~", nullptr, "invalid type: unit value, expected internally tagged enum PreservationOwnerV1"},
        {"participant", nullptr,
         "invalid type: string \"participant\", expected internally tagged enum PreservationOwnerV1"},
    };
    check_cases<PreservationOwnerV1>(owners);
}

TEST(MergeRecordV1Journal, PublicationHandoff) {
    // Only `candidate` carries prefix and index. With `no_candidate` the same two keys are
    // accepted and dropped on writing. When both are missing for a candidate, the error names
    // `prefix`, the first in written order.
    const RoundTripCase cases[] = {
        {"{kind: candidate, prefix: boundary, index: staged}", "{kind: candidate, prefix: boundary, index: staged}"},
        {"{index: pre, prefix: marker, kind: candidate}", "{kind: candidate, prefix: marker, index: pre}"},
        {"{kind: no_candidate, prefix: marker, index: pre}", "{kind: no_candidate}"},
        {"{kind: evidence_pending}", "{kind: evidence_pending}"},
        {"{kind: candidate, prefix: lock}", nullptr, "missing field `index`"},
        {"{kind: candidate}", nullptr, "missing field `prefix`"},
        {"{kind: Candidate}", nullptr,
         "unknown variant `Candidate`, expected one of `no_candidate`, `evidence_pending`, `candidate`"},
        {"{kind: candidate, prefix: Boundary, index: pre}", nullptr,
         "unknown variant `Boundary`, expected one of `baseline`, `marker`, `lock`, `boundary`"},
        {"{kind: candidate, prefix: lock, index: unstaged}", nullptr,
         "unknown variant `unstaged`, expected `pre` or `staged`"},
        {"{kind: candidate, prefix: 1, index: pre}", nullptr, "invalid type: integer `1`, expected string or map"},
        {"no_candidate", nullptr,
         "invalid type: string \"no_candidate\", expected internally tagged enum PreservationPublicationHandoffV1"},
        {"!h {kind: no_candidate}", nullptr,
         "invalid type: enum, expected internally tagged enum PreservationPublicationHandoffV1"},
    };
    check_cases<PreservationPublicationHandoffV1>(cases);
    // The candidate part on its own is a plain struct without `kind`, so its type error names a
    // struct and not an internally tagged enum.
    const RoundTripCase parts[] = {
        {"{index: staged, prefix: lock, x: 1}", "{prefix: lock, index: staged}"},
        {"{prefix: lock}", nullptr, "missing field `index`"},
        {"5", nullptr, "invalid type: integer `5`, expected struct PreservationPublicationCandidateV1"},
    };
    check_cases<PreservationPublicationCandidateV1>(parts);
    using H = PreservationPublicationHandoffV1;
    // candidate_part takes the prefix and index out of a candidate handoff; a handoff of another
    // kind has none to give, as the next check shows.
    EXPECT_EQ((H{H::Candidate{PublicationPrefixV1::Lock, PublicationIndexFormV1::Staged}}.candidate_part()),
              (PreservationPublicationCandidateV1{PublicationPrefixV1::Lock, PublicationIndexFormV1::Staged}));
    EXPECT_EQ(H{H::EvidencePending{}}.candidate_part(), std::nullopt);
    // Neither alternative carries data, so equality has to compare which one is held.
    EXPECT_NE(H{H::EvidencePending{}}, H{H::NoCandidate{}});
}

// Kept in written form, `kind` before `member_id`, because the strings built from it serve both as
// input and as expected output.
constexpr const char* participant_a = "{kind: participant, member_id: mem_a}";

TEST(MergeRecordV1Journal, PendingPreservationWritesEveryField) {
    // A field without a value is written as null and not left out, so this text has all nine keys
    // of a stash action.
    const std::string stash = std::string("{kind: stash, owner: ") + participant_a +
                              ", phase: create_stash, stash_id: null, stash_object_id: null, message: msg, "
                              "head_commit: h, preimage_sha256: p, root_publication_handoff: null}";
    // The same action with `message` moved to the front, the three null keys left out and two
    // unknown keys added; it has to be written exactly like the text above. `branch` is a key of
    // reset_attached_ref, but for a stash it is just another unknown key.
    const std::string stash_short = std::string("{message: msg, kind: stash, owner: ") + participant_a +
                                    ", phase: create_stash, head_commit: h, preimage_sha256: p, branch: x, note: y}";
    // The handoff is given here by prefix and index alone, without a `kind`.
    const std::string stash_full =
        "{kind: stash, owner: {kind: publication_root}, phase: restore_lock, stash_id: s, "
        "stash_object_id: {algorithm: sha1, digest_hex: d}, message: msg, head_commit: h, preimage_sha256: p, "
        "root_publication_handoff: {prefix: marker, index: pre}}";
    const std::string backup = std::string("{kind: backup_ref, owner: ") + participant_a + ", name: n, target_commit: t}";
    const std::string reset = std::string("{kind: reset_attached_ref, owner: ") + participant_a +
                              ", branch: main, expected_commit: e, restore_commit: r, phase: reset_ref, "
                              "root_publication_handoff: null}";
    // Cuts off the closing brace to append one more key. Its value carries a tag, which a pending
    // preservation action skips along with the unknown key; PendingRollbackActionV1 refuses such a
    // value further down.
    const std::string backup_noted = backup.substr(0, backup.size() - 1) + ", note: !t x}";
    // The strings above are named variables because c_str() points into them and the rows are used
    // after this statement. Several error rows lack required keys too, yet the bad value is what
    // gets reported: `{kind: stash, phase: finish}` fails on `finish` and not on the missing
    // owner. A missing field is therefore reported only once the values present have been read.
    const RoundTripCase cases[] = {
        {stash.c_str(), stash.c_str()},
        {stash_short.c_str(), stash.c_str()},
        {stash_full.c_str(), stash_full.c_str()},
        {backup_noted.c_str(), backup.c_str()},
        {reset.c_str(), reset.c_str()},
        {"{kind: Stash}", nullptr, "unknown variant `Stash`, expected one of `backup_ref`, `stash`, `reset_attached_ref`"},
        {"{kind: 3}", nullptr, "invalid type: integer `3`, expected variant identifier"},
        {"{kind: stash, phase: create_stash, head_commit: h, preimage_sha256: p}", nullptr, "missing field `owner`"},
        {"{kind: reset_attached_ref, phase: done}", nullptr,
         "unknown variant `done`, expected one of `prepare_parent`, `prepare_marker`, `prepare_lock`, "
         "`prepare_index`, `reset_ref`, `restore_index`, `restore_lock`, `restore_parent`, `restore_marker`, "
         "`complete`"},
        {"{kind: stash, phase: finish}", nullptr,
         "unknown variant `finish`, expected one of `normalize_parent`, `normalize_marker`, `normalize_lock`, "
         "`normalize_index`, `create_stash`, `restore_index`, `restore_lock`, `restore_parent`, `restore_marker`, "
         "`write_bundle`, `complete`"},
        {"{kind: stash, phase: 4}", nullptr, "invalid type: integer `4`, expected string or map"},
        {"{kind: stash, message: 1}", nullptr, "invalid type: integer `1`, expected a string"},
        {"{kind: backup_ref, 1: x}", nullptr, "invalid type: integer `1`, expected field identifier"},
        {"{kind: backup_ref, owner: {kind: participant}}", nullptr, "missing field `member_id`"},
        {"{kind: stash, stash_object_id: {algorithm: md5}}", nullptr,
         "unknown variant `md5`, expected `sha1` or `sha256`"},
        {"{kind: stash, kind: stash}", nullptr, "invalid type: sequence, expected a string"},
        {"[stash]", nullptr, "invalid type: sequence, expected internally tagged enum PendingPreservationActionV1"},
    };
    // The strict loader refuses the repeated `kind`; the case above is replaced below by a tree
    // built by hand.
    for (const RoundTripCase& c : cases) {
        // Compares characters and not pointers. The literal has to stay equal to the row's input,
        // or the row would run after all.
        if (std::string_view(c.input) != "{kind: stash, kind: stash}") {
            test::check_case<PendingPreservationActionV1>(c);
        }
    }
    // add appends without looking for an equal key, so the tree can hold what the loader would not
    // let through.
    yaml::Value twice = yaml::Value::mapping();
    twice.add("kind", yaml::Value::of_string("stash"));
    twice.add("kind", yaml::Value::of_string("stash"));
    EXPECT_EQ(PendingPreservationActionV1::deserialize(twice).error().message, "duplicate field `kind`");

    using A = PendingPreservationActionV1;
    A::Stash sha1;
    sha1.stash_object_id = GitObjectIdV1{GitObjectAlgorithmV1::Sha1, "d"};
    // The copy differs from the first stash only in the algorithm set below. The digest stays `d`
    // in both, so the two are told apart only if equality reaches into the optional object id and
    // compares its algorithm.
    A::Stash sha256 = sha1;
    sha256.stash_object_id->algorithm = GitObjectAlgorithmV1::Sha256;
    EXPECT_NE(A{sha1}, A{sha256});
}

TEST(MergeRecordV1Journal, PhaseCursorsRunTheirTables) {
    using S = PreservationStashPhaseV1;
    using R = PreservationRefResetPhaseV1;
    // Collects the first phase and each successor until next_stash returns nothing. `root` tells
    // the cursor whether the entry is the root. The loop has no other limit, so a successor table
    // that ran in a circle would hang the test instead of failing it.
    const auto run_stash = [](S first, bool root) {
        std::vector<S> phases{first};
        while (auto next = next_stash(phases.back(), root)) {
            phases.push_back(*next);
        }
        return phases;
    };
    // The same walk for ref resets, which have a phase type and successor function of their own.
    const auto run_reset = [](R first, bool root) {
        std::vector<R> phases{first};
        while (auto next = next_reset(phases.back(), root)) {
            phases.push_back(*next);
        }
        return phases;
    };
    // A root entry runs through all eleven phases. The restore half is not the exact reverse of
    // the normalize half: index and lock come back first, but then the parent is restored before
    // the marker.
    EXPECT_EQ(run_stash(S::NormalizeParent, true),
              (std::vector<S>{S::NormalizeParent, S::NormalizeMarker, S::NormalizeLock, S::NormalizeIndex,
                              S::CreateStash, S::RestoreIndex, S::RestoreLock, S::RestoreParent, S::RestoreMarker,
                              S::WriteBundle, S::Complete}));
    // Outside the root the normalize and restore phases are skipped. CreateStash is followed by
    // RestoreIndex for a root and by WriteBundle otherwise, so a phase alone does not determine
    // its successor.
    EXPECT_EQ(run_stash(S::CreateStash, false), (std::vector<S>{S::CreateStash, S::WriteBundle, S::Complete}));
    // A reset writes no bundle, so RestoreMarker leads straight to Complete, one phase fewer than
    // for a stash.
    EXPECT_EQ(run_reset(R::PrepareParent, true),
              (std::vector<R>{R::PrepareParent, R::PrepareMarker, R::PrepareLock, R::PrepareIndex, R::ResetRef,
                              R::RestoreIndex, R::RestoreLock, R::RestoreParent, R::RestoreMarker, R::Complete}));
    EXPECT_EQ(run_reset(R::ResetRef, false), (std::vector<R>{R::ResetRef, R::Complete}));
    // Root-only phases have no successor outside a root entry.
    EXPECT_EQ(next_stash(S::NormalizeMarker, false), std::nullopt);
    EXPECT_EQ(next_stash(S::RestoreMarker, false), std::nullopt);
    // WriteBundle leads to Complete for a root too; the walk from CreateStash above shows the same
    // without one.
    EXPECT_EQ(next_stash(S::WriteBundle, true), S::Complete);
    EXPECT_EQ(next_reset(R::PrepareIndex, false), std::nullopt);
    EXPECT_EQ(next_reset(R::RestoreMarker, true), R::Complete);
}

TEST(MergeRecordV1Journal, PendingRollback) {
    // Each kind has its own list of steps: `manifest` is refused for publication_evidence and
    // `boundary` for selected_root_metadata, although each is valid for the other. A tag on the
    // value of `kind` is dropped, but a tagged value under an unknown key makes the whole action
    // fail.
    const RoundTripCase cases[] = {
        {"{kind: participant, member_id: alpha, action: reset_integrated, terminal_state: rolled_back}",
         "{kind: participant, member_id: alpha, action: reset_integrated, terminal_state: rolled_back}"},
        {"{next_step: complete, kind: publication_evidence}", "{kind: publication_evidence, next_step: complete}"},
        {"{kind: !k publication_evidence, next_step: lock}", "{kind: publication_evidence, next_step: lock}"},
        {"{kind: selected_root_metadata, next_step: lock, note: x}", "{kind: selected_root_metadata, next_step: lock}"},
        {"{kind: rollback}", nullptr,
         "unknown variant `rollback`, expected one of `participant`, `publication_evidence`, "
         "`selected_root_metadata`"},
        {"{member_id: a}", nullptr, "missing field `kind`"},
        {"{kind: 3}", nullptr, "invalid type: integer `3`, expected variant identifier"},
        {"{kind: publication_evidence, next_step: manifest}", nullptr,
         "unknown variant `manifest`, expected one of `evidence_commit`, `boundary`, `lock`, `marker`, `index`, "
         "`complete`"},
        {"{kind: selected_root_metadata, next_step: boundary}", nullptr,
         "unknown variant `boundary`, expected one of `manifest`, `lock`, `complete`"},
        {"{kind: participant, member_id: a, action: reset}", nullptr,
         "unknown variant `reset`, expected `abort_conflict` or `reset_integrated`"},
        {"{kind: participant, member_id: a, action: abort_conflict, terminal_state: done}", nullptr,
         "unknown variant `done`, expected one of `planned`, `up_to_date`, `fast_forwarded`, `merged`, "
         "`conflicted`, `failed`, `unattempted`, `continued`, `aborted`, `rolled_back`"},
        {"{kind: participant, member_id: a}", nullptr, "missing field `action`"},
        {"{kind: participant}", nullptr, "missing field `member_id`"},
        {"{kind: publication_evidence, next_step: 4}", nullptr, "invalid type: integer `4`, expected string or map"},
        {"{kind: publication_evidence, note: !t x}", nullptr,
         "untagged and internally tagged enums do not support enum input"},
        {"participant", nullptr,
         "invalid type: string \"participant\", expected internally tagged enum PendingRollbackActionV1"},
    };
    check_cases<PendingRollbackActionV1>(cases);
    using P = PendingRollbackActionV1;
    // Only the terminal state differs, Aborted against RolledBack.
    EXPECT_NE((P{P::Participant{"a", ParticipantRollbackKindV1::AbortConflict, ParticipantState::Aborted}}),
              (P{P::Participant{"a", ParticipantRollbackKindV1::AbortConflict, ParticipantState::RolledBack}}));
    // Both would write `next_step: complete`, so the kind of action has to make them unequal.
    EXPECT_NE((P{P::PublicationEvidence{EvidenceRollbackStepV1::Complete}}),
              (P{P::SelectedRootMetadata{RootMetadataRollbackStepV1::Complete}}));
}

TEST(MergeRecordV1Journal, RecoveryContext) {
    // Tags on the mapping and on its key are ignored. Null reads like an empty mapping, so the
    // error is the missing field, whereas PreservationOwnerV1 refuses null as a wrong type.
    // `completed` is a valid operation state but not a valid origin.
    const RoundTripCase cases[] = {
        {"{origin_state: rolling_back}", "{origin_state: rolling_back}"},
        {"{origin_state: halted, note: [x]}", "{origin_state: halted}"},
        {"!ctx {!k origin_state: finalizing}", "{origin_state: finalizing}"},
        {"{}", nullptr, "missing field `origin_state`"},
        {"!ctx ~", nullptr, "missing field `origin_state`"},
        {"{origin_state: completed}", nullptr,
         "unknown variant `completed`, expected one of `executing`, `awaiting_resolution`, `halted`, "
         "`finalizing`, `preserving`, `rolling_back`"},
        {"[a]", nullptr, "invalid type: sequence, expected struct RecoveryContextV1"},
        {"{1: halted}", nullptr, "invalid type: integer `1`, expected field identifier"},
    };
    check_cases<RecoveryContextV1>(cases);
}

}  // namespace
}  // namespace qvt::merge_record::v1
