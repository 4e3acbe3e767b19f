/*
 * Feeds publication transitions to transition::prepare one at a time, on record snapshots taken
 * from test fixtures, and checks either the exact record that results or the refusal. Small
 * builders return closures that issue a transition's token from whatever snapshot they are handed,
 * so a test can pair a right or wrong token with a right or wrong record. One table holds each
 * accepted transition with its predecessor and expected change; the acceptance, wrong-predecessor
 * and stale-token tests all walk it. The remaining test lists its own refusals, where a record or
 * a token is off by one detail.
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
using Step = v1::PublicationStep;
using PT = PublicationTransition;

// Every prepare call in these tests gets this same lease, so no two cases can differ in outcome
// because of it.
const test::RootLease kPublicationLease{"/work/ws"};

// The golden completed record's publication, walked back to the record that stands just before
// each transition: the frozen candidate and evidence are the ones a real publication made.
const v1::PublicationProgress& published() {
    // Copied once, on the first call, so the returned reference stays good for the rest of the run
    // and all payloads and expectations share the same values. The golden record must have a
    // publication, since it is dereferenced unchecked.
    static const v1::PublicationProgress progress = *test::completed_record().publication;
    return progress;
}

// Having no publication is a different predecessor from having one at Step::NotStarted:
// classification starts from the first, result validation from the second.
v1::MergeOperationRecordV1 accepted_without_publication() {
    auto record = test::finalizing_published_record();
    record.publication.reset();
    return record;
}

// The step alone does not identify a predecessor, hence the two flags. PreparingCandidate without
// a candidate is where "prepare candidate" starts, and with one it is where "begin evidence"
// starts; CommittingEvidence is split the same way by the evidence.
v1::MergeOperationRecordV1 at_step(Step step, bool candidate, bool evidence) {
    auto record = test::finalizing_published_record();
    v1::PublicationProgress& progress = *record.publication;
    progress.step = step;
    // These three fields are set by one transition, so they are dropped as a group; a record with
    // only some of them would stand before none of the transitions in the table.
    if (!candidate) {
        progress.candidate.reset();
        progress.candidate_marker_path.reset();
        progress.candidate_lock_sha256.reset();
    }
    if (!evidence) {
        progress.composition_commit.reset();
        progress.composition_tree.reset();
        progress.root_merge_commit.reset();
        progress.candidate_hashes.clear();
    }
    return record;
}

CandidatePayload candidate_payload() {
    return {*published().candidate, *published().candidate_marker_path, *published().candidate_lock_sha256};
}

// The composition commit and tree must be present and are dereferenced, while root_merge_commit is
// handed over still optional, so its absence would carry through to the record.
EvidencePayload evidence_payload() {
    return {*published().composition_commit, *published().composition_tree, published().root_merge_commit,
            published().candidate_hashes};
}

using Build = std::function<V1Transition(const StoredV1Record&)>;

V1Transition pub(auto variant) { return V1Transition{PT{std::move(variant)}}; }

// `required` picks the transition and `value` is what its token says, kept apart so that they can
// disagree: decision(true, false, "required") builds a "required" transition whose token denies
// it.
Build decision(bool required, bool value, std::string phase) {
    return [=](const StoredV1Record& s) {
        // The token is dereferenced at once, so issuing has to succeed even for a mismatched phase
        // or value. The refusals under test then come from transition::prepare, not from the
        // issuer.
        auto token = *BoundPublicationDecision::issue(AuthorityIssuer(s), "@publication", "classify_publication",
                                                      phase, value);
        return required ? pub(PT::ClassifyPublicationRequired{std::move(token)})
                        : pub(PT::ClassifyNoPublication{std::move(token)});
    };
}

// The counterpart of decision() for a record at ValidatingResults: the same independent arguments,
// but another token type, operation name and pair of phases.
Build validated(bool required, bool value, std::string phase) {
    return [=](const StoredV1Record& s) {
        auto token =
            *VerifiedResults::issue(AuthorityIssuer(s), "@publication", "validate_migrated_results", phase, value);
        return required ? pub(PT::ValidatedPublicationRequired{std::move(token)})
                        : pub(PT::ValidatedNoPublication{std::move(token)});
    };
}

// Ignores the snapshot because this transition has no token, so only the record itself can cause
// its refusal.
Build begin_validation() {
    return [](const StoredV1Record&) { return pub(PT::BeginResultValidation{}); };
}

// The default is the phase that gets accepted; a refusal case passes "preflight" to get an
// otherwise correct token bound to the wrong phase.
Build prepare(std::string phase = "prepared") {
    return [=](const StoredV1Record& s) {
        return pub(PT::PrepareCandidate{
            *PreparedCandidate::issue(AuthorityIssuer(s), "@publication", "prepare_candidate", phase, candidate_payload())});
    };
}

// The token carries only Unit: it permits the step to move and brings no data to store.
Build begin_evidence() {
    return [](const StoredV1Record& s) {
        return pub(PT::BeginEvidence{
            *PreparedEvidenceIntent::issue(AuthorityIssuer(s), "@publication", "begin_evidence", "preflight", Unit{})});
    };
}

// Unlike the intent before it, this token brings the evidence fields that the record will hold.
Build record_evidence() {
    return [](const StoredV1Record& s) {
        return pub(PT::RecordEvidence{*VerifiedEvidenceResult::issue(
            AuthorityIssuer(s), "@publication", "record_evidence", "completed", evidence_payload())});
    };
}

Build begin_publication() {
    return [](const StoredV1Record& s) {
        return pub(PT::BeginCandidatePublication{*PreparedPublicationIntent::issue(
            AuthorityIssuer(s), "@publication", "begin_candidate_publication", "preflight", Unit{})});
    };
}

Build candidate_published() {
    return [](const StoredV1Record& s) {
        return pub(PT::CandidatePublished{*VerifiedCandidatePublicationCompletion::issue(
            AuthorityIssuer(s), "@publication", "candidate_publication", "completed", Unit{})});
    };
}

Build publication_verified() {
    return [](const StoredV1Record& s) {
        return pub(PT::PublicationVerified{
            *VerifiedPublicationCompletion::issue(AuthorityIssuer(s), "@publication", "publication", "verified", Unit{})});
    };
}

// The transition is held as a closure because its token must come from a snapshot, which exists
// only once a test has taken one of `predecessor`.
struct Accepted {
    const char* name;
    v1::MergeOperationRecordV1 predecessor;
    Build build;
    // The progress the transition must leave: the predecessor's with exactly these changes.
    std::function<void(v1::PublicationProgress&)> change;
};

std::vector<Accepted> accepted_cases() {
    // Starts from a default publication, so the comparison also proves that classification leaves
    // no candidate or evidence behind.
    const auto fresh = [](Step step) {
        return [=](v1::PublicationProgress& p) {
            p = v1::PublicationProgress{};
            p.step = step;
        };
    };
    const auto step_to = [](Step step) { return [=](v1::PublicationProgress& p) { p.step = step; }; };
    return {
        {"classify required", accepted_without_publication(), decision(true, true, "required"),
         fresh(Step::PreparingCandidate)},
        {"begin validation", at_step(Step::NotStarted, false, false), begin_validation(),
         step_to(Step::ValidatingResults)},
        {"validated required", at_step(Step::ValidatingResults, false, false),
         validated(true, true, "publication_required"), step_to(Step::PreparingCandidate)},
        {"prepare candidate", at_step(Step::PreparingCandidate, false, false), prepare(),
         [](v1::PublicationProgress& p) {
             // The step is left alone: the record stays at PreparingCandidate until "begin
             // evidence" moves it.
             p.candidate = published().candidate;
             p.candidate_marker_path = published().candidate_marker_path;
             p.candidate_lock_sha256 = published().candidate_lock_sha256;
         }},
        {"begin evidence", at_step(Step::PreparingCandidate, true, false), begin_evidence(),
         step_to(Step::CommittingEvidence)},
        {"record evidence", at_step(Step::CommittingEvidence, true, false), record_evidence(),
         [](v1::PublicationProgress& p) {
             // Here too the step stays, at CommittingEvidence; "begin candidate publication" is
             // what moves it on.
             p.composition_commit = published().composition_commit;
             p.composition_tree = published().composition_tree;
             p.root_merge_commit = published().root_merge_commit;
             p.candidate_hashes = published().candidate_hashes;
         }},
        {"begin candidate publication", at_step(Step::CommittingEvidence, true, true), begin_publication(),
         step_to(Step::PublishingCandidate)},
        {"candidate published", at_step(Step::PublishingCandidate, true, true), candidate_published(),
         step_to(Step::VerifyingPublication)},
        {"publication verified", at_step(Step::VerifyingPublication, true, true), publication_verified(),
         step_to(Step::Complete)},
    };
}

TEST(PublicationTransitions, EachAdvancesItsExactPredecessorAndChangesOnlyItsFields) {
    for (const Accepted& c : accepted_cases()) {
        const StoredV1Record snapshot = test::snapshot_of(c.predecessor);
        auto prepared = transition::prepare(kPublicationLease, snapshot, c.build(snapshot));
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().message();
        auto expected = c.predecessor;
        // Only the classification case has no publication yet; it needs an empty one for `change`
        // to write into.
        if (!expected.publication) {
            expected.publication.emplace();
        }
        c.change(*expected.publication);
        // Taken from the result so that the writer's version is left out of the comparison; every
        // other field must match the predecessor plus the listed change.
        expected.writer_version = prepared->record.writer_version;
        EXPECT_EQ(prepared->record, expected) << c.name;
        EXPECT_EQ(prepared->record.state, OS::Finalizing) << c.name;
        // Ties the prepared record to the digest of the snapshot it was made from.
        EXPECT_EQ(prepared->predecessor_sha256, snapshot.source_sha256) << c.name;
    }
}

// Each transition, taken from every other step's record, is refused: the family only moves
// forward, one step at a time.
TEST(PublicationTransitions, EachIsRefusedFromEveryOtherPredecessor) {
    const std::vector<Accepted> cases = accepted_cases();
    for (const Accepted& transition : cases) {
        for (const Accepted& other : cases) {
            // Compares records rather than names, so transitions sharing a predecessor would not
            // be expected to refuse each other. The nine predecessors here all differ, which gives
            // 9 x 8 = 72 refusals.
            if (other.predecessor == transition.predecessor) {
                continue;
            }
            const StoredV1Record snapshot = test::snapshot_of(other.predecessor);
            // The token is issued from the same wrong record that prepare receives, so it is not
            // stale, and the refusal has to come from the record's step or fields.
            auto prepared = transition::prepare(kPublicationLease, snapshot, transition.build(snapshot));
            ASSERT_FALSE(prepared.has_value()) << transition.name << " from the record of " << other.name;
            EXPECT_EQ(prepared.error().message(), "v1 publication transition predecessor or authority mismatch")
                << transition.name << " from the record of " << other.name;
        }
    }
}

TEST(PublicationTransitions, RefusedWithoutTheirAuthorityOrOutsideFinalizing) {
    // Step, candidate and evidence are all right for candidate_published(), leaving the operation
    // state as the only reason to refuse.
    auto executing = at_step(Step::PublishingCandidate, true, true);
    executing.state = OS::Executing;
    auto unaccepted = at_step(Step::NotStarted, false, false);
    unaccepted.accepted_workspace.reset();
    struct Refusal {
        const char* name;
        v1::MergeOperationRecordV1 predecessor;
        Build build;
    };
    // Each row departs from an acceptable pair in one respect, so a row that stops being refused
    // points at the one check that was lost.
    const Refusal refusals[] = {
        {"required classification carrying a false decision", accepted_without_publication(),
         decision(true, false, "required")},
        {"no-publication classification carrying a true decision", accepted_without_publication(),
         decision(false, true, "none")},
        {"no-publication validation carrying a true decision", at_step(Step::ValidatingResults, false, false),
         validated(false, true, "no_publication")},
        {"required classification issued for the other phase", accepted_without_publication(),
         decision(true, true, "none")},
        {"validation issued for the other phase", at_step(Step::ValidatingResults, false, false),
         validated(true, true, "no_publication")},
        {"validation carrying the other decision", at_step(Step::ValidatingResults, false, false),
         validated(true, false, "publication_required")},
        {"candidate token bound to another phase", at_step(Step::PreparingCandidate, false, false), prepare("preflight")},
        {"begin validation without a publication", accepted_without_publication(), begin_validation()},
        {"candidate publication without candidate hashes",
         [] {
             // The step and the commits say the evidence is recorded, but without its hashes
             // publication must not begin.
             auto record = at_step(Step::CommittingEvidence, true, true);
             record.publication->candidate_hashes.clear();
             return record;
         }(),
         begin_publication()},
        {"a publication step on an executing record", executing, candidate_published()},
        {"a publication step without an accepted workspace", unaccepted, begin_validation()},
    };
    for (const Refusal& c : refusals) {
        const StoredV1Record snapshot = test::snapshot_of(c.predecessor);
        auto prepared = transition::prepare(kPublicationLease, snapshot, c.build(snapshot));
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().message(), "v1 publication transition predecessor or authority mismatch") << c.name;
    }
}

TEST(PublicationTransitions, TokensOfAnEarlierSnapshotAreRefused) {
    for (const Accepted& c : accepted_cases()) {
        // Wrapped in string_view because comparing two `const char*` would compare addresses, not
        // text.
        if (std::string_view(c.name) == "begin validation") {
            continue;  // carries no token
        }
        auto earlier_record = c.predecessor;
        // Changes nothing but the version, so both snapshots stand at the same step with the same
        // fields and differ only in their bytes. It must differ from the fixture's own version, or
        // the tokens would not be stale.
        earlier_record.writer_version = "1.0.13";
        const StoredV1Record earlier = test::snapshot_of(earlier_record);
        const StoredV1Record snapshot = test::snapshot_of(c.predecessor);
        // Tokens come from `earlier` while prepare gets `snapshot`: a token is good only for the
        // exact record it was issued from, even when the transition itself would be allowed.
        auto prepared = transition::prepare(kPublicationLease, snapshot, c.build(earlier));
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().message(), "v1 publication transition predecessor or authority mismatch") << c.name;
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
