/*
 * Checks the journal row, pending_rollback, that a record carries while a rollback is under way. A
 * begin transition writes the row, advances replace it step by step, and a finish clears it and
 * stores the result. Each transition wraps a token issued over a snapshot and names a scope, an
 * action and a phase; the reducer accepts it only if these fit the row and state already in the
 * record. The first tests walk the accepted paths, feeding each resulting record into the next
 * transition. The others change the predecessor or the token and expect one common refusal.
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
using PS = v1::ParticipantState;
using Row = v1::PendingRollbackActionV1;
using E = v1::EvidenceRollbackStepV1;
using R = v1::RootMetadataRollbackStepV1;
using test::set_row_state;

const test::RootLease kJournalLease{"/work/ws"};
using JournalStep = std::function<V1Transition(const StoredV1Record&)>;
// One message covers the journal refusals tested here, so it cannot show which check fired. A
// refusal test is therefore only meaningful if its input is wrong in the one way its name says.
constexpr std::string_view kJournalMismatch = "v1 journal transition predecessor or authority mismatch";

// Rolling back with @root already aborted: the cursor names mem_b (merged) for a reset.
v1::MergeOperationRecordV1 rolling_back_at_mem_b() {
    auto record = test::rolling_back_record();
    // With the root finished, the rollback cursor moves on to mem_b. A begin for mem_b depends on
    // this, since participants are rolled back in cursor order.
    set_row_state(record, "@root", PS::Aborted);
    return record;
}

// Rolling back a published merge: the evidence goes first.
v1::MergeOperationRecordV1 rolling_back_published() {
    auto record = test::completed_record();
    // Only the state changes; the publication of the completed record stays, and the evidence rows
    // need it.
    record.state = OS::RollingBack;
    return record;
}

// Every selected target done and @root selected: the root metadata is next.
v1::MergeOperationRecordV1 rolling_back_at_root_metadata() {
    auto record = test::aborted_record();
    record.state = OS::RollingBack;
    return record;
}

// The row records the planned end state as well as the kind of rollback, for instance
// ResetIntegrated ending in RolledBack for mem_b.
Row participant_row(std::string member, v1::ParticipantRollbackKindV1 kind, PS terminal) {
    return Row{Row::Participant{std::move(member), kind, terminal}};
}
Row evidence_row(E step) { return Row{Row::PublicationEvidence{step}}; }
Row root_row(R step) { return Row{Row::SelectedRootMetadata{step}}; }

// Wraps a token in the two layers that prepare expects, so the tests can name just the token type.
template <typename Token>
V1Transition journal(Token token) {
    return V1Transition{RollbackTransition{std::move(token)}};
}

template <typename Token, typename Payload>
Token issue(const StoredV1Record& s, std::string scope, std::string action, std::string phase, Payload payload) {
    auto token = Token::issue(AuthorityIssuer(s), std::move(scope), std::move(action), std::move(phase), std::move(payload));
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a token.
    EXPECT_TRUE(token.has_value());
    return std::move(*token);
}

// Plants a row directly, without a begin transition, so a test can start from the middle of a
// journal. The record is taken by value and the caller's copy stays as it was.
v1::MergeOperationRecordV1 with_row(v1::MergeOperationRecordV1 record, Row row) {
    record.pending_rollback = std::move(row);
    return record;
}

// Makes one snapshot and uses it both to build the transition and as the predecessor, so a token
// built here is bound to the right record. Tests of foreign tokens call prepare themselves
// instead.
model::Result<PreparedV1Rewrite> apply_to(const v1::MergeOperationRecordV1& record,
                                          const std::function<V1Transition(const StoredV1Record&)>& build) {
    const StoredV1Record snapshot = test::snapshot_of(record);
    return transition::prepare(kJournalLease, snapshot, build(snapshot));
}

// Opening the row must not touch the participants; the new participant state arrives only with the
// finish.
TEST(RollbackJournal, ParticipantRowOpensAndClosesWithTheVerifiedRow) {
    const auto start = rolling_back_at_mem_b();
    const Row row = participant_row("mem_b", v1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack);
    auto begun = apply_to(start, [&](const StoredV1Record& s) {
        return journal(issue<PreparedParticipantRollback>(s, "mem_b", "begin_participant_rollback", "prepared", row));
    });
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    EXPECT_EQ(begun->record.pending_rollback, row);
    EXPECT_EQ(begun->record.state, OS::RollingBack);
    EXPECT_EQ(begun->record.participants, start.participants);

    // Works out the row that a completed reset would leave. Only mem_b's participant row is taken
    // from this copy, so the pending rollback still in it does not matter.
    auto finished_record = begun->record;
    set_row_state(finished_record, "mem_b", PS::RolledBack);
    const v1::MergeParticipantRecord finished_row = finished_record.participants.at("mem_b");
    // Starts from the record that begin returned, since a finish is accepted only while the
    // matching row is pending.
    auto finished = apply_to(begun->record, [&](const StoredV1Record& s) {
        return journal(issue<VerifiedParticipantRollback>(s, "mem_b", "finish_participant_rollback", "completed",
                                                          ParticipantActionPayload{"mem_b", finished_row}));
    });
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    EXPECT_FALSE(finished->record.pending_rollback.has_value());
    EXPECT_EQ(finished->record.participants.at("mem_b"), finished_row);
    // The finish replaces the row of the named member and leaves its neighbour alone.
    EXPECT_EQ(finished->record.participants.at("mem_a"), start.participants.at("mem_a"));
}

// Walks a row from its begin through every step to its finish, checking each record on the way.
TEST(RollbackJournal, EvidenceAndRootRowsWalkEveryStepInOrder) {
    struct Walk {
        const char* name;
        v1::MergeOperationRecordV1 start;
        std::function<V1Transition(const StoredV1Record&)> begin;
        std::vector<std::pair<Row, std::string>> steps;  // the row after each advance, the phase it was bound to
        std::function<V1Transition(const StoredV1Record&)> finish;
        bool evidence;
    };
    // The phase names the step just done and the payload the step that comes next. The evidence
    // walk starts at EvidenceCommit, so its first advance is bound to "evidence_commit" and
    // carries Boundary; the last is bound to "index" and carries Complete.
    const Walk walks[] = {
        {"evidence", rolling_back_published(),
         [](const StoredV1Record& s) {
             return journal(issue<PreparedEvidenceRollback>(s, "@publication", "begin_evidence_rollback", "prepared",
                                                            evidence_row(E::EvidenceCommit)));
         },
         {{evidence_row(E::Boundary), "evidence_commit"},
          {evidence_row(E::Lock), "boundary"},
          {evidence_row(E::Marker), "lock"},
          {evidence_row(E::Index), "marker"},
          {evidence_row(E::Complete), "index"}},
         [](const StoredV1Record& s) {
             return journal(issue<VerifiedEvidenceRollbackCompletion>(s, "@publication", "finish_evidence_rollback",
                                                                      "complete", Unit{}));
         },
         true},
        {"root metadata", rolling_back_at_root_metadata(),
         [](const StoredV1Record& s) {
             return journal(issue<PreparedRootMetadataRollback>(s, "@root", "begin_root_metadata_rollback", "prepared",
                                                                root_row(R::Manifest)));
         },
         {{root_row(R::Lock), "manifest"}, {root_row(R::Complete), "lock"}},
         [](const StoredV1Record& s) {
             return journal(issue<VerifiedRootMetadataRollbackCompletion>(s, "@root", "finish_root_metadata_rollback",
                                                                          "complete", Unit{}));
         },
         false},
    };
    for (const Walk& walk : walks) {
        auto current = apply_to(walk.start, walk.begin);
        ASSERT_TRUE(current.has_value()) << walk.name << ": " << current.error().message();
        for (const auto& [next, phase] : walk.steps) {
            auto advanced = apply_to(current->record, [&](const StoredV1Record& s) {
                // Both walks share this loop, but evidence and root metadata have their own token
                // type, scope and action, so the flag picks the matching set.
                if (walk.evidence) {
                    return journal(issue<VerifiedEvidenceRollbackStep>(s, "@publication", "advance_evidence_rollback",
                                                                       phase, next));
                }
                return journal(
                    issue<VerifiedRootMetadataRollbackStep>(s, "@root", "advance_root_metadata_rollback", phase, next));
            });
            ASSERT_TRUE(advanced.has_value()) << walk.name << " after " << phase << ": " << advanced.error().message();
            EXPECT_EQ(advanced->record.pending_rollback, next) << walk.name;
            // The accepted record becomes the predecessor of the next advance, so a wrong row at
            // any step also stops the steps after it.
            current = std::move(advanced);
        }
        // A finish is legal only from the Complete row, which the last advance has just written.
        auto finished = apply_to(current->record, walk.finish);
        ASSERT_TRUE(finished.has_value()) << walk.name << ": " << finished.error().message();
        EXPECT_FALSE(finished->record.pending_rollback.has_value()) << walk.name;
        // Clearing the journal does not end the rollback: the operation stays in RollingBack after
        // either walk.
        EXPECT_EQ(finished->record.state, OS::RollingBack) << walk.name;
        // Finishing evidence leaves a lasting mark on the publication, since the cleared row no
        // longer shows that the work was done. Finishing root metadata leaves the publication as
        // it started.
        if (walk.evidence) {
            EXPECT_TRUE(finished->record.publication->evidence_rolled_back);
        } else {
            EXPECT_EQ(finished->record.publication, walk.start.publication);
        }
    }
}

// Each case pairs a predecessor with a step that does not belong there: a row already pending, a
// wrong first step, a skipped step, a wrong phase, an early finish, a wrong member or a wrong
// state.
TEST(RollbackJournal, RefusesEveryStepOutOfItsPlace) {
    const Row mem_b_row = participant_row("mem_b", v1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack);
    const auto begin_participant = [&](const StoredV1Record& s) {
        return journal(issue<PreparedParticipantRollback>(s, "mem_b", "begin_participant_rollback", "prepared", mem_b_row));
    };
    const auto begin_evidence = [](Row row) {
        // Captures the row by value, because the parameter is gone by the time the returned
        // builder runs.
        return [row](const StoredV1Record& s) {
            return journal(issue<PreparedEvidenceRollback>(s, "@publication", "begin_evidence_rollback", "prepared", row));
        };
    };
    const auto advance_evidence = [](Row next, std::string phase) {
        return [next, phase](const StoredV1Record& s) {
            return journal(
                issue<VerifiedEvidenceRollbackStep>(s, "@publication", "advance_evidence_rollback", phase, next));
        };
    };
    const JournalStep finish_evidence = [](const StoredV1Record& s) {
        return journal(
            issue<VerifiedEvidenceRollbackCompletion>(s, "@publication", "finish_evidence_rollback", "complete", Unit{}));
    };
    const auto begin_root = [](Row row) {
        return [row](const StoredV1Record& s) {
            return journal(issue<PreparedRootMetadataRollback>(s, "@root", "begin_root_metadata_rollback", "prepared", row));
        };
    };
    // Scope and payload both name the given member, so the token agrees with itself. For mem_a it
    // therefore disagrees only with the pending row, which names mem_b.
    const auto finish_member = [](std::string member) {
        return [member](const StoredV1Record& s) {
            // The row is taken from mem_b whichever member is named.
            auto row = s.record.participants.at("mem_b");
            row.state = PS::RolledBack;
            return journal(issue<VerifiedParticipantRollback>(s, member, "finish_participant_rollback", "completed",
                                                              ParticipantActionPayload{member, row}));
        };
    };
    const auto evidence_at = [](E step) { return with_row(rolling_back_published(), evidence_row(step)); };
    // Its pending row is at Complete, but it is a root metadata row. Finishing evidence on it must
    // fail on the kind of row, although the step has the right name.
    auto published_without_publication = rolling_back_at_root_metadata();
    published_without_publication.pending_rollback = root_row(R::Complete);
    auto preserving = test::preserving_record();
    // The row matches the finish that is tried on it, so the recovery state is what makes the step
    // illegal.
    auto recovering = test::recovery_record(with_row(rolling_back_at_mem_b(), mem_b_row),
                                            v1::RecoveryOriginStateV1::RollingBack);
    struct Refusal {
        const char* name;
        v1::MergeOperationRecordV1 predecessor;
        JournalStep build;
    };
    // Two cases start from Lock, where the legal advance is phase "lock" with payload Marker. One
    // keeps the phase but skips to Index; the other keeps the payload but gives the phase
    // "marker".
    const Refusal refusals[] = {
        {"evidence begun while a participant row is pending", with_row(rolling_back_at_mem_b(), mem_b_row),
         begin_evidence(evidence_row(E::EvidenceCommit))},
        {"participant begun while an evidence row is pending", evidence_at(E::Lock), begin_participant},
        {"participant begun twice", with_row(rolling_back_at_mem_b(), mem_b_row), begin_participant},
        {"evidence begun at boundary", rolling_back_published(), begin_evidence(evidence_row(E::Boundary))},
        {"evidence begun with a participant payload", rolling_back_published(), begin_evidence(mem_b_row)},
        {"root metadata begun at lock", rolling_back_at_root_metadata(), begin_root(root_row(R::Lock))},
        {"evidence advanced from lock to index", evidence_at(E::Lock), advance_evidence(evidence_row(E::Index), "lock")},
        {"evidence advanced under the next step's phase", evidence_at(E::Lock),
         advance_evidence(evidence_row(E::Marker), "marker")},
        {"evidence advanced past complete", evidence_at(E::Complete),
         advance_evidence(evidence_row(E::Complete), "complete")},
        {"evidence finished at index", evidence_at(E::Index), finish_evidence},
        {"evidence finished on a root row", published_without_publication, finish_evidence},
        {"participant finished naming another member", with_row(rolling_back_at_mem_b(), mem_b_row),
         finish_member("mem_a")},
        {"participant finished with no row", rolling_back_at_mem_b(), finish_member("mem_b")},
        {"participant begun while preserving", preserving, begin_participant},
        {"participant finished in recovery", recovering, finish_member("mem_b")},
    };
    for (const Refusal& c : refusals) {
        auto prepared = apply_to(c.predecessor, c.build);
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().message(), kJournalMismatch) << c.name;
        EXPECT_EQ(prepared.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
        // The error names no member, even where the refused step concerned a participant.
        EXPECT_FALSE(prepared.error().member_id().has_value()) << c.name;
    }
}

TEST(RollbackJournal, FinishingEvidenceNeedsThePublication) {
    // The record validator never lets an evidence row stand without a publication, so the reducer's
    // own check is shown on the clone: a snapshot whose publication went missing is refused.
    auto record = with_row(rolling_back_published(), evidence_row(E::Complete));
    StoredV1Record snapshot = test::snapshot_of(record);
    // Removed after the snapshot is built, so the record is valid when snapshot_of receives it.
    snapshot.record.publication.reset();
    // Calls the reducer directly instead of going through prepare. The token is issued over the
    // altered snapshot itself, so the lost publication is what remains to be refused.
    auto prepared = reduce::apply(snapshot, journal(issue<VerifiedEvidenceRollbackCompletion>(
                                                snapshot, "@publication", "finish_evidence_rollback", "complete", Unit{})));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), kJournalMismatch);
}

TEST(RollbackJournal, TokensOfAnotherSnapshotOrScopeAreRefused) {
    const Row row = participant_row("mem_b", v1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack);
    const auto start = rolling_back_at_mem_b();
    // Differs from start in writer_version alone, which is enough to make a token issued over it
    // foreign to the current record.
    auto older = start;
    older.writer_version = "1.0.13";
    const StoredV1Record earlier = test::snapshot_of(older);
    const StoredV1Record current = test::snapshot_of(start);
    // Scope, action, phase and row would all be accepted; only the snapshot behind the token is
    // wrong.
    const V1Transition stale =
        journal(issue<PreparedParticipantRollback>(earlier, "mem_b", "begin_participant_rollback", "prepared", row));
    // Here the snapshot is right, but the scope says mem_a while the row names mem_b.
    const V1Transition wrong_scope =
        journal(issue<PreparedParticipantRollback>(current, "mem_a", "begin_participant_rollback", "prepared", row));
    for (const V1Transition& transition : {stale, wrong_scope}) {
        // Both transitions are prepared against the current snapshot, from which a begin for mem_b
        // is legal, so each refusal comes from the token.
        auto prepared = transition::prepare(kJournalLease, current, transition);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().message(), kJournalMismatch);
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
