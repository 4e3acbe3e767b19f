/*
 * Drives the preservation steps of a merge record through transition::prepare and checks both the
 * records it accepts and the steps it refuses. A test describes a step as a StepSpec; build_step
 * turns that into a transition whose two proofs are issued from one stored snapshot, and
 * apply_step prepares it against that same snapshot. The prepared record then serves as the
 * predecessor of the following step, so the walks depend on call order: a row is opened, advanced
 * and finished before the next one opens. The refusal tests start from records whose pending row
 * or evidence is written in directly, and expect one shared error message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "merge/lifecycle/reduce.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

using namespace authority;
using OS = v1::OperationState;
using Action = v1::PendingPreservationActionV1;
using SP = v1::PreservationStashPhaseV1;
using RP = v1::PreservationRefResetPhaseV1;
using Position = PreservationCursorPosition;

const test::RootLease kPreserveLease{"/work/ws"};
// The refusals whose text is checked here are compared with this exact string, so rewording the
// reducer's message means changing it here as well. Because the text is shared, it cannot tell
// which rule refused a step.
constexpr std::string_view kPreserveMismatch = "v1 preservation transition predecessor or authority mismatch";

// Forty hex digits, the length of a SHA-1 object id. The commit and the stash object use different
// letters so that a swap of the two shows up in a comparison.
const std::string kUserCommit(40, 'a');
const std::string kStashObject(40, 'b');
// Computed before main runs, so test::preserving_record() has to work during static
// initialization. It also has to return the same merge_id on each call, since rows built later are
// compared with values made from this one.
const std::string kStashId = "stash_" + test::preserving_record().merge_id;

// The numeric values matter in three places: they index kActions and kPhases, and build_step casts
// them to PreservationStep. A step added or moved here must take the same position in all of them.
// For example FinishStash is 4, which selects "finish_stash" and "completed".
enum PreserveStep : std::uint8_t {
    BeginBackupRef = 0,
    FinishBackupRef,
    BeginStash,
    AdvanceStash,
    FinishStash,
    BeginReset,
    AdvanceReset,
    FinishReset,
    RecordArtifactNoop,
    RecordResetNoop,
};

// Indexed by PreserveStep. The array takes its size from the strings listed, so an enumerator
// without a label would read past the end instead of giving an empty one.
const char* const kActions[] = {"begin_backup_ref",         "finish_backup_ref",    "begin_stash",
                                "advance_stash",            "finish_stash",         "begin_reset_attached_ref",
                                "advance_reset_attached_ref", "finish_reset_attached_ref", "record_artifact_noop",
                                "record_reset_noop"};
// Parallel to kActions: the three begin steps bind as "cursor_checked", advances and finishes as
// "completed", and the two no-ops as "recorded".
const char* const kPhases[] = {"cursor_checked", "completed", "cursor_checked", "completed", "completed",
                               "cursor_checked", "completed", "completed",      "recorded",  "recorded"};

// The root goes through here too, as the participant id "@root", so no separate owner form is
// needed for its rows.
v1::PreservationOwnerV1 member_owner(std::string id) {
    return v1::PreservationOwnerV1{v1::PreservationOwnerV1::Participant{std::move(id)}};
}

// What a step claims, and how its proof is bound; the labels default to the step's own.
struct StepSpec {
    // Left implicit so that tests can write a spec as a plain braced list. The trailing arguments
    // are positional: to set only prefix_owner, a case has to pass std::nullopt for the action and
    // for the prefix position first.
    StepSpec(PreserveStep step_in, PreservationPayload payload_in, std::optional<std::string> action_in = std::nullopt,
             std::optional<Position> prefix_position_in = std::nullopt,
             std::optional<v1::PreservationOwnerV1> prefix_owner_in = std::nullopt)
        : step(step_in),
          payload(std::move(payload_in)),
          action(std::move(action_in)),
          prefix_position(prefix_position_in),
          prefix_owner(std::move(prefix_owner_in)) {}
    PreserveStep step;
    PreservationPayload payload;
    std::optional<std::string> action;        // a label other than the step's
    std::optional<Position> prefix_position;  // a cursor prefix other than the observed position
    // An owner for the cursor prefix other than the payload's; the scope of both proofs still
    // follows the payload.
    std::optional<v1::PreservationOwnerV1> prefix_owner;
};

V1Transition build_step(const StoredV1Record& s, const StepSpec& spec) {
    // Both proofs come from an issuer made on this snapshot, which ties them to this version of
    // the record. ProofOfAnEarlierRecordIsRefused relies on that.
    const AuthorityIssuer issuer(s);
    const std::string scope = owner_scope(spec.payload.owner);
    // Only the action label can be overridden; the phase stays the step's own. With BeginBackupRef
    // relabelled "begin_stash", the phase "cursor_checked" is right for both steps, so the action
    // alone is wrong.
    auto bound = issuer.bind(scope, spec.action.value_or(kActions[spec.step]), kPhases[spec.step], spec.payload);
    EXPECT_TRUE(bound.has_value());
    // By default the prefix repeats the payload's owner and observed position, so the two proofs
    // agree unless a spec deliberately sets them apart.
    const PreservationCursorPrefix prefix{spec.prefix_owner.value_or(spec.payload.owner),
                                          spec.prefix_position.value_or(spec.payload.observed_position)};
    auto cursor = VerifiedPreservationCursorPrefix::issue(issuer, scope, "preservation_cursor", "prefix_verified", prefix);
    EXPECT_TRUE(cursor.has_value());
    return V1Transition{PreservationTransition{
        static_cast<PreservationStep>(spec.step), std::make_shared<const PreservationStepProof>(std::move(*bound), std::move(*cursor))}};
}

// Proofs and prepare share one snapshot, so a refusal seen through this helper comes from the
// step's content or the record's state, not from a stale proof. Use build_step and prepare
// separately to test staleness.
model::Result<PreparedV1Rewrite> apply_step(const v1::MergeOperationRecordV1& record, const StepSpec& spec) {
    const StoredV1Record snapshot = test::snapshot_of(record);
    return transition::prepare(kPreserveLease, snapshot, build_step(snapshot, spec));
}

// The merge id comes from the record given, so the ref has to be built from the record the step
// applies to. For mem_b the path ends in "/mem_b/head", the same text backup_evidence() writes.
Action backup_row(const std::string& owner, const v1::MergeOperationRecordV1& record) {
    return Action{Action::BackupRef{member_owner(owner), "refs/qvt/merge/" + record.merge_id + "/" + owner + "/head", kUserCommit}};
}

// The stash of the test record's merge, made on `head`.
Action stash_row(const std::string& owner, SP phase, bool identified = false, const std::string& head = kUserCommit) {
    // The message names the stash id from the first phase on, even while the stash_id field is
    // still empty. It therefore stays equal across phases, which matters because an advance that
    // changes the message is refused.
    Action::Stash stash{member_owner(owner), phase, std::nullopt, std::nullopt, "qvt:" + kStashId + ": merge preservation",
                        head, std::string(64, 'c'), std::nullopt};
    // The id and the object id are set together; no row built here carries just one of them.
    if (identified) {
        stash.stash_id = kStashId;
        stash.stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, kStashObject};
    }
    return Action{stash};
}

Action reset_row(const std::string& owner, RP phase) {
    // The branch is read from a fresh test record rather than from the record under test, so the
    // owner must be a participant of preserving_record().
    const std::string branch = test::preserving_record().participants.at(owner).target_branch;
    return Action{Action::ResetAttachedRef{member_owner(owner), branch, kUserCommit, test::kResultCommit, phase, std::nullopt}};
}

// Finishing and no-op steps pass no `next`, since they leave no row open. Evidence is passed only
// for a step that should store some, or by a refusal case that offers it wrongly.
PreservationPayload step_payload(const std::string& owner, Position observed, std::optional<Action> next,
                            std::optional<v1::PreservationEvidence> evidence = std::nullopt) {
    return PreservationPayload{member_owner(owner), observed, std::move(next), std::move(evidence), std::nullopt};
}

// The preserving record of the test data: mem_b merged (an owner), mem_a conflicted, @root up to date.
v1::MergeOperationRecordV1 preserving_start() { return test::preserving_record(); }

// Fixed to mem_b: for another owner the ref would not match the one in that owner's backup row.
v1::PreservationEvidence backup_evidence(const v1::MergeOperationRecordV1& record) {
    v1::PreservationEvidence evidence;
    evidence.backup_ref = "refs/qvt/merge/" + record.merge_id + "/mem_b/head";
    evidence.backup_commit = kUserCommit;
    return evidence;
}

// A member's whole preservation: backup ref, stash through its short phases, reset of its branch.
// Every record on the way is checked, and the evidence grows without losing what was recorded.
TEST(PreservationJournal, MemberOwnerWalksBackupStashAndResetInOrder) {
    v1::MergeOperationRecordV1 record = preserving_start();
    // Applies a step and, if it is accepted, replaces `record` with the result, so that the next
    // call builds on it. It returns a bool because a failed EXPECT does not stop the test; the
    // ASSERT_TRUE around each call does, before later steps run on a record that never advanced.
    const auto step = [&](const StepSpec& spec) {
        auto next = apply_step(record, spec);
        EXPECT_TRUE(next.has_value()) << kActions[spec.step] << ": " << (next ? "" : next.error().message());
        if (next) {
            EXPECT_EQ(next->record.state, OS::Preserving);
            // The walk concerns mem_b alone, so the conflicted member must come through each step
            // unchanged.
            EXPECT_EQ(next->record.participants.at("mem_a"), record.participants.at("mem_a"));
            record = next->record;
        }
        return next.has_value();
    };

    // Carries all evidence so far. Steps that store evidence pass the whole of it, not just the
    // new part: backup first, then backup with stash identity, then both with the reset commit.
    v1::PreservationEvidence evidence = backup_evidence(record);
    ASSERT_TRUE(step({BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", record))}));
    EXPECT_EQ(record.pending_preservation, backup_row("mem_b", record));
    // Beginning only journals the intent; the evidence arrives when the step finishes.
    EXPECT_TRUE(record.participants.at("mem_b").preservation.empty());
    ASSERT_TRUE(step({FinishBackupRef, step_payload("mem_b", Position::backup_ref(), std::nullopt, evidence)}));
    EXPECT_FALSE(record.pending_preservation.has_value());
    // A vector of exactly one element. The later checks expect one element too, so fuller evidence
    // replaces the stored entry instead of being appended after it.
    EXPECT_EQ(record.participants.at("mem_b").preservation, std::vector{evidence});

    ASSERT_TRUE(step({BeginStash, step_payload("mem_b", Position::stash(SP::CreateStash), stash_row("mem_b", SP::CreateStash))}));
    evidence.stash_id = kStashId;
    evidence.stash_object_id = kStashObject;
    // Leaving create_stash fills in the stash's identity and stores the evidence with it.
    ASSERT_TRUE(step({AdvanceStash, step_payload("mem_b", Position::stash(SP::CreateStash),
                                            stash_row("mem_b", SP::WriteBundle, true), evidence)}));
    EXPECT_EQ(record.pending_preservation, stash_row("mem_b", SP::WriteBundle, true));
    EXPECT_EQ(record.participants.at("mem_b").preservation, std::vector{evidence});
    // The identity was stored on leaving create_stash, so this advance and the finish after it
    // carry no evidence.
    ASSERT_TRUE(step({AdvanceStash, step_payload("mem_b", Position::stash(SP::WriteBundle), stash_row("mem_b", SP::Complete, true))}));
    ASSERT_TRUE(step({FinishStash, step_payload("mem_b", Position::stash(SP::Complete), std::nullopt)}));
    EXPECT_FALSE(record.pending_preservation.has_value());

    ASSERT_TRUE(step({BeginReset, step_payload("mem_b", Position::reset(RP::ResetRef), reset_row("mem_b", RP::ResetRef))}));
    ASSERT_TRUE(step({AdvanceReset, step_payload("mem_b", Position::reset(RP::ResetRef), reset_row("mem_b", RP::Complete))}));
    // Unlike the stash, the reset has its evidence stored at the finish; its advance carries none.
    evidence.reset_commit = test::kResultCommit;
    ASSERT_TRUE(step({FinishReset, step_payload("mem_b", Position::reset(RP::Complete), std::nullopt, evidence)}));
    EXPECT_FALSE(record.pending_preservation.has_value());
    EXPECT_EQ(record.participants.at("mem_b").preservation, std::vector{evidence});
}

// An owner with nothing to stash or reset records that without opening a row; a later no-op
// keeps what the first recorded.
TEST(PreservationJournal, NoopsStoreEvidenceWithoutARow) {
    const auto start = preserving_start();
    v1::PreservationEvidence noop;
    noop.noop_commit = test::kResultCommit;
    // The position is the completed stash, although no stash row was ever opened: the no-op stands
    // at the point where the artifact work would have ended.
    auto artifact = apply_step(start, {RecordArtifactNoop, step_payload("mem_b", Position::stash(SP::Complete), std::nullopt, noop)});
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    EXPECT_FALSE(artifact->record.pending_preservation.has_value());
    EXPECT_EQ(artifact->record.participants.at("mem_b").preservation, std::vector{noop});

    // Starts from the recorded no-op and adds the reset commit, so nothing already stored is lost.
    v1::PreservationEvidence both = noop;
    both.reset_commit = test::kResultCommit;
    auto reset = apply_step(artifact->record,
                            {RecordResetNoop, step_payload("mem_b", Position::reset(RP::Complete), std::nullopt, both)});
    ASSERT_TRUE(reset.has_value()) << reset.error().message();
    EXPECT_EQ(reset->record.participants.at("mem_b").preservation, std::vector{both});

    // The reset no-op may not drop the artifact no-op already recorded.
    v1::PreservationEvidence dropped;
    dropped.reset_commit = test::kResultCommit;
    // Runs on the record from before the accepted reset no-op, so the missing noop_commit is what
    // sets this evidence apart from the accepted one.
    auto refused = apply_step(artifact->record,
                              {RecordResetNoop, step_payload("mem_b", Position::reset(RP::Complete), std::nullopt, dropped)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), kPreserveMismatch);
}

// The root's rows take the long phase sequence: they open at the first normalize or prepare
// phase and pass every phase in order.
TEST(PreservationJournal, RootRowsWithAHandoffTakeTheLongSequence) {
    // A published merge preserved: the root's stash runs against the composition commit.
    const v1::PreservationPublicationCandidateV1 handoff{v1::PublicationPrefixV1::Boundary,
                                                         v1::PublicationIndexFormV1::Staged};
    // A completed record is the base because the test needs a publication with a composition
    // commit; value() would throw without one.
    auto start = test::completed_record();
    start.state = OS::Preserving;
    start.preservation_publication_handoff = v1::PreservationPublicationHandoffV1{handoff};
    const std::string composition = start.publication->composition_commit.value();
    const auto root_stash = [&](SP phase) {
        // The first five phases come before the stash exists, so their rows have no identity. From
        // RestoreIndex on, each row carries it.
        const bool identified = phase != SP::NormalizeParent && phase != SP::NormalizeMarker &&
                                phase != SP::NormalizeLock && phase != SP::NormalizeIndex && phase != SP::CreateStash;
        Action row = stash_row("@root", phase, identified, composition);
        // The row repeats the handoff set on the record above; both are made from the same
        // constant.
        std::get<Action::Stash>(row.value).root_publication_handoff = handoff;
        return row;
    };
    // Opening at create_stash skips the normalize phases: refused.
    auto skipped = apply_step(start, {BeginStash, step_payload("@root", Position::stash(SP::CreateStash), root_stash(SP::CreateStash))});
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().message(), kPreserveMismatch);

    auto current = apply_step(start, {BeginStash, step_payload("@root", Position::stash(SP::NormalizeParent),
                                                          root_stash(SP::NormalizeParent))});
    ASSERT_TRUE(current.has_value()) << current.error().message();
    const SP order[] = {SP::NormalizeParent, SP::NormalizeMarker, SP::NormalizeLock, SP::NormalizeIndex,
                        SP::CreateStash,     SP::RestoreIndex,    SP::RestoreLock,   SP::RestoreParent,
                        SP::RestoreMarker,   SP::WriteBundle,     SP::Complete};
    v1::PreservationEvidence evidence;
    evidence.stash_id = kStashId;
    evidence.stash_object_id = kStashObject;
    // With eleven phases this makes ten advances; the last, at i = 9, goes from WriteBundle to
    // Complete. The row is left pending there, as no finish step follows.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        // The refused jump and the accepted advance below both start from this copy, so they
        // differ only in the phase they ask for.
        const auto record = current->record;
        std::optional<v1::PreservationEvidence> stored;
        // True only at i = 4, the advance to RestoreIndex, where the identity first appears in the
        // row. The other advances must store nothing.
        if (order[i] == SP::CreateStash) {
            stored = evidence;
        }
        // Skipping the next phase is refused at every point of the sequence.
        if (i + 2 < std::size(order)) {
            auto jumped = apply_step(record, {AdvanceStash, step_payload("@root", Position::stash(order[i]),
                                                                    root_stash(order[i + 2]), stored)});
            EXPECT_FALSE(jumped.has_value()) << "jump from phase " << i;
        }
        current = apply_step(record, {AdvanceStash, step_payload("@root", Position::stash(order[i]), root_stash(order[i + 1]), stored)});
        ASSERT_TRUE(current.has_value()) << "phase " << i << ": " << current.error().message();
        EXPECT_EQ(current->record.pending_preservation, root_stash(order[i + 1]));
    }
    // Stored at i = 4 and still the single entry after five more advances, so the later phases
    // neither drop nor duplicate it.
    EXPECT_EQ(current->record.participants.at("@root").preservation, std::vector{evidence});
}

// Every refusal leaves the same error and nothing written; each row names the fault it shows.
TEST(PreservationJournal, RefusesOutOfOrderOrForeignSteps) {
    const auto base = preserving_start();
    // Writes the row straight into a copy of the base, so a case can begin in mid-sequence without
    // running the steps that lead there.
    const auto with_row = [&](Action row) {
        auto record = base;
        record.pending_preservation = std::move(row);
        return record;
    };
    // Replaces mem_b's stored evidence with `copies` equal entries; two copies give the case where
    // it is unclear which entry a step would extend.
    const auto with_evidence = [&](v1::PreservationEvidence evidence, std::size_t copies = 1) {
        auto record = base;
        record.participants.at("mem_b").preservation.assign(copies, evidence);
        return record;
    };
    v1::PreservationEvidence identity;
    identity.stash_id = kStashId;
    identity.stash_object_id = kStashObject;
    v1::PreservationEvidence reset_done;
    reset_done.reset_commit = test::kResultCommit;
    v1::PreservationEvidence noop;
    noop.noop_commit = test::kResultCommit;
    // Matches the row of the accepted walk except for the message, so the refusal can be laid to
    // that field.
    Action renamed = stash_row("mem_b", SP::WriteBundle, true);
    std::get<Action::Stash>(renamed.value).message = "qvt:stash_other: merge preservation";
    // Here only the object id differs: forty 'd' where the pending row holds forty 'b'.
    Action reidentified = stash_row("mem_b", SP::Complete, true);
    std::get<Action::Stash>(reidentified.value).stash_object_id = v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, std::string(40, 'd')};
    auto not_preserving = base;
    not_preserving.state = OS::RollingBack;

    struct Case {
        const char* fault;
        v1::MergeOperationRecordV1 record;
        StepSpec spec;
    };
    // Where a case depends on a pending row, the row is set to suit the fault. For "finish stash
    // before complete", the row and the observed position agree on write_bundle, so the early
    // phase is what remains wrong.
    const Case cases[] = {
        {"member stash opened at a normalize phase", base,
         {BeginStash, step_payload("mem_b", Position::stash(SP::NormalizeParent), stash_row("mem_b", SP::NormalizeParent))}},
        {"begin while a row is pending", with_row(backup_row("mem_b", base)),
         {BeginStash, step_payload("mem_b", Position::stash(SP::CreateStash), stash_row("mem_b", SP::CreateStash))}},
        {"begin with evidence", base,
         {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", base), backup_evidence(base))}},
        {"begin for another owner than the row's", base,
         {BeginBackupRef, step_payload("mem_a", Position::backup_ref(), backup_row("mem_b", base))}},
        {"finish backup without evidence", with_row(backup_row("mem_b", base)),
         {FinishBackupRef, step_payload("mem_b", Position::backup_ref(), std::nullopt)}},
        {"leaving create_stash without evidence", with_row(stash_row("mem_b", SP::CreateStash)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::CreateStash), stash_row("mem_b", SP::WriteBundle, true))}},
        {"leaving write_bundle with evidence", with_row(stash_row("mem_b", SP::WriteBundle, true)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::WriteBundle), stash_row("mem_b", SP::Complete, true), identity)}},
        {"member stash taking a root phase", with_row(stash_row("mem_b", SP::CreateStash)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::CreateStash), stash_row("mem_b", SP::RestoreIndex, true), identity)}},
        {"advance changing the stash message", with_row(stash_row("mem_b", SP::CreateStash)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::CreateStash), renamed, identity)}},
        {"advance changing the stash identity after it was made", with_row(stash_row("mem_b", SP::WriteBundle, true)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::WriteBundle), reidentified)}},
        {"advance observed at another phase than the row's", with_row(stash_row("mem_b", SP::CreateStash)),
         {AdvanceStash, step_payload("mem_b", Position::stash(SP::WriteBundle), stash_row("mem_b", SP::WriteBundle, true), identity)}},
        {"finish stash before complete", with_row(stash_row("mem_b", SP::WriteBundle, true)),
         {FinishStash, step_payload("mem_b", Position::stash(SP::WriteBundle), std::nullopt)}},
        {"reset advanced with evidence", with_row(reset_row("mem_b", RP::ResetRef)),
         {AdvanceReset, step_payload("mem_b", Position::reset(RP::ResetRef), reset_row("mem_b", RP::Complete), reset_done)}},
        {"finish reset before complete", with_row(reset_row("mem_b", RP::ResetRef)),
         {FinishReset, step_payload("mem_b", Position::reset(RP::ResetRef), std::nullopt, reset_done)}},
        {"finish reset without a reset commit", with_row(reset_row("mem_b", RP::Complete)),
         {FinishReset, step_payload("mem_b", Position::reset(RP::Complete), std::nullopt, identity)}},
        {"reset no-op dropping a recorded backup", with_evidence(backup_evidence(base)),
         {RecordResetNoop, step_payload("mem_b", Position::reset(RP::Complete), std::nullopt, reset_done)}},
        {"first no-op claiming a stash", base,
         {RecordArtifactNoop, step_payload("mem_b", Position::stash(SP::Complete), std::nullopt, [&] {
              // Works on a copy, since the other cases use `identity` without a no-op commit. The
              // result claims a stash on a record that has no evidence yet.
              auto e = identity;
              e.noop_commit = test::kResultCommit;
              return e;
          }())}},
        {"no-op while a row is pending", with_row(backup_row("mem_b", base)),
         {RecordArtifactNoop, step_payload("mem_b", Position::stash(SP::Complete), std::nullopt, noop)}},
        {"evidence for an owner holding two rows", with_evidence(noop, 2),
         {RecordArtifactNoop, step_payload("mem_b", Position::stash(SP::Complete), std::nullopt, noop)}},
        {"not preserving", not_preserving,
         {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", base))}},
        {"proof bound to another step's action", base,
         {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", base)), std::string("begin_stash")}},
        {"cursor prefix at another position", base,
         {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", base)), std::nullopt,
          Position::stash(SP::CreateStash)}},
        {"cursor prefix of another owner", base,
         {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", base)), std::nullopt, std::nullopt,
          member_owner("mem_a")}},
    };
    for (const Case& c : cases) {
        auto result = apply_step(c.record, c.spec);
        // Stops the whole table at the first case that is wrongly accepted, because the checks
        // below read an error that would not exist; the fault text says which case it was.
        ASSERT_FALSE(result.has_value()) << c.fault;
        EXPECT_EQ(result.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.fault;
        EXPECT_EQ(result.error().message(), kPreserveMismatch) << c.fault;
    }
}

// A proof taken on one record does not authorise the step on a record that moved since.
TEST(PreservationJournal, ProofOfAnEarlierRecordIsRefused) {
    const auto start = preserving_start();
    const StoredV1Record before = test::snapshot_of(start);
    // Built apart from apply_step, which would issue new proofs from the moved record and so hide
    // the staleness.
    const V1Transition stale = build_step(before, {BeginBackupRef, step_payload("mem_b", Position::backup_ref(), backup_row("mem_b", start))});
    auto moved = start;
    // The change touches mem_a while the step belongs to mem_b. The refusal therefore shows that a
    // proof covers the whole record, not just its own owner's part.
    moved.participants.at("mem_a").conflict_paths.push_back("late.txt");
    auto result = transition::prepare(kPreserveLease, test::snapshot_of(moved), stale);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kPreserveMismatch);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
