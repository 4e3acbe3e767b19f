/*
 * Checks how publication facts are built, bound to a stored record and turned into transitions.
 * The routing test pushes each fact through the resolver against one finalizing record and
 * compares the transition number or rejection text. The decision tests look inside the facts, at
 * the scope, action and phase a proof is matched under, and at how errors and booleans convert.
 * The live tests digest real files in a temporary directory and check what a record without
 * candidate progress reports. Facts are functions of a snapshot, because proofs are issued from
 * the snapshot that the resolver then receives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "filesystem/native.hpp"
#include "merge/authority/publication.hpp"
#include "merge/authority/resolver.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::authority::publication {
namespace {

namespace fs = std::filesystem;
using K = ObservationKind::Kind;
using R = V1LifecycleRequest;
using model::ErrorCode;
using Digest = live::LiveFileDigest;

// The transition family and kind number the resolver chooses, or the rejection's message.
std::string routed(const v1::MergeOperationRecordV1& record, R request, K kind,
                   const std::function<model::Result<CompletedObservation>(const StoredV1Record&)>& fact) {
    // The request, the fact and the sealed observation all have to come from this one snapshot, so
    // it is taken once and passed to every step.
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto observation = BoundObservationRequest::issue(snapshot, request, ObservationKind{kind, {}});
    EXPECT_TRUE(observation.has_value());
    auto completed = fact(snapshot);
    // The streamed error() is evaluated only when the expectation fails, so a successful fact
    // never has its error read.
    EXPECT_TRUE(completed.has_value()) << completed.error().display();
    auto exact = BoundExactObservation::issue(snapshot, *observation, ExactObservationFact{std::move(*completed)});
    EXPECT_TRUE(exact.has_value());
    auto outcome = resolver::resolve_observation(snapshot, request, *observation, std::move(*exact), std::nullopt);
    // An error means the resolver returned no outcome at all, while a rejection is an outcome it
    // chose. The two prefixes keep them apart in the expected strings.
    if (!outcome) {
        return "error " + outcome.error().message();
    }
    if (const auto* rejected = std::get_if<ResolverOutcome::Rejected>(&outcome->value)) {
        return "rejected " + rejected->error.message();
    }
    // An outcome other than a transition makes std::get throw, so a row that yields, say, a
    // physical action fails the test instead of passing as some number.
    return "transition " + std::to_string(std::get<ResolverOutcome::Transition>(outcome->value).transition.kind_number());
}

// Builds a fact that wraps a proof of the given type. The payload type is taken from Proof's own
// payload() and is not deduced, so a call names only Proof and passes whatever converts to that
// type.
template <typename Proof>
std::function<model::Result<CompletedObservation>(const StoredV1Record&)> proof_of(
    std::string scope, std::string action, std::string phase,
    std::decay_t<decltype(std::declval<Proof>().payload())> payload) {
    // The arguments are captured by value because the proof is issued later, when routed supplies
    // its snapshot. Nothing is moved out of the captures, so one fact can be run for several rows.
    return [=](const StoredV1Record& s) -> model::Result<CompletedObservation> {
        Proof proof = QVT_TRY(Proof::issue(AuthorityIssuer(s), scope, action, phase, payload));
        return CompletedObservation{PublicationObservation{std::move(proof)}};
    };
}

TEST(PublicationCompletedRule, EachPublicationFactIsRecordedByItsOwnTransition) {
    const auto record = test::finalizing_record();
    // Returns a fact, not a decision: the boolean is fixed here and the snapshot arrives when the
    // row runs.
    const auto decided = [](bool required) {
        return [required](const StoredV1Record& s) { return decision(s, required); };
    };
    const auto migrated = [](bool required) {
        return [required](const StoredV1Record& s) { return migrated_decision(s, required); };
    };
    // Kept in a variable because three rows share it: the same evidence must give transition 27
    // under a publication request and under both reverse entries.
    const auto evidence = proof_of<VerifiedEvidenceResult>("@publication", "record_evidence", "completed",
                                                           EvidencePayload{"c0ffee", "7ree", std::nullopt, {}});
    // Starts with "rejected " because routed adds that word. The rest is the resolver's own
    // message for a fact that does not fit the request.
    const std::string mismatch =
        "rejected v1 lifecycle dispatch rejected: completed fact does not match the bound request and observation";
    // The record is the same for every row, so the result depends on request, kind and fact alone.
    // For example, decided(true) gives transition 20 for Continue with Publication, but the
    // mismatch text for Abort with RollbackEntry and for Continue with Acceptance.
    const struct {
        const char* name;
        R request;
        K kind;
        std::function<model::Result<CompletedObservation>(const StoredV1Record&)> fact;
        std::string expected;
    } cases[] = {
        {"required", R::Continue, K::Publication, decided(true), "transition 20"},
        {"none", R::Continue, K::Publication, decided(false), "transition 21"},
        {"root verified", R::Continue, K::Publication,
         [](const StoredV1Record&) -> model::Result<CompletedObservation> {
             // This alternative carries no proof, so the snapshot is not needed to build it.
             return CompletedObservation{PublicationObservation{PublicationObservation::RootVerified{}}};
         },
         "transition 22"},
        {"migrated required", R::Continue, K::Publication, migrated(true), "transition 23"},
        {"migrated none", R::Continue, K::Publication, migrated(false), "transition 24"},
        {"evidence intent", R::Continue, K::Publication,
         proof_of<PreparedEvidenceIntent>("@publication", "begin_evidence", "preflight", Unit{}), "transition 26"},
        {"evidence", R::Continue, K::Publication, evidence, "transition 27"},
        {"publication intent", R::Continue, K::Publication,
         proof_of<PreparedPublicationIntent>("@publication", "begin_candidate_publication", "preflight", Unit{}),
         "transition 28"},
        {"candidate published", R::Continue, K::Publication,
         proof_of<VerifiedCandidatePublicationCompletion>("@publication", "candidate_publication", "completed", Unit{}),
         "transition 29"},
        {"verified", R::Continue, K::Publication,
         proof_of<VerifiedPublicationCompletion>("@publication", "publication", "verified", Unit{}), "transition 30"},
        // The operation family's publication completion.
        {"complete", R::Continue, K::Publication,
         proof_of<OperationCompletionProof>("@operation", "publication_complete", "verified", Unit{}), "transition 6"},
        // A reverse entry records evidence found at the root first, under any lane.
        {"evidence at a rollback entry", R::Abort, K::RollbackEntry, evidence, "transition 27"},
        {"evidence at a preservation entry", R::Abort, K::PreservationEntry, evidence, "transition 27"},
        {"a decision at a rollback entry", R::Abort, K::RollbackEntry, decided(true), mismatch},
        {"a decision under acceptance", R::Continue, K::Acceptance, decided(true), mismatch},
    };
    // EXPECT_EQ lets the loop go on after a bad row, and the streamed name tells which row it was.
    for (const auto& c : cases) {
        EXPECT_EQ(routed(record, c.request, c.kind, c.fact), c.expected) << c.name;
    }
}

TEST(PublicationDecisions, BooleansAreBoundUnderTheirOwnPhases) {
    const StoredV1Record snapshot = test::snapshot_of(test::finalizing_record());
    // Returns a reference into the caller's result, so that result has to be a named variable that
    // outlives the use. std::get also checks that the fact holds this kind of decision.
    const auto decision_of = [](const model::Result<CompletedObservation>& fact) -> const BoundPublicationDecision& {
        return std::get<BoundPublicationDecision>(std::get<PublicationObservation>(fact->value).value);
    };
    // The migrated decision is stored as VerifiedResults, a different alternative from the plain
    // decision, and so needs its own accessor.
    const auto results_of = [](const model::Result<CompletedObservation>& fact) -> const VerifiedResults& {
        return std::get<VerifiedResults>(std::get<PublicationObservation>(fact->value).value);
    };
    auto none = decision(snapshot, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(decision_of(none).payload());
    EXPECT_TRUE(decision_of(none).matches(snapshot, "@publication", "classify_publication", "none"));
    // Snapshot, scope and action are the same as in the line before; the phase alone makes the
    // match fail. A "none" decision can therefore not pass for a "required" one.
    EXPECT_FALSE(decision_of(none).matches(snapshot, "@publication", "classify_publication", "required"));
    auto not_migrated = migrated_decision(snapshot, false);
    ASSERT_TRUE(not_migrated.has_value());
    EXPECT_TRUE(results_of(not_migrated).matches(snapshot, "@publication", "validate_migrated_results", "no_publication"));

    auto marker = publication_action(snapshot, PublicationPhysicalAction::WriteMarker);
    ASSERT_TRUE(marker.has_value());
    // Refers into marker, which must stay alive and unmoved for the checks below.
    const auto& proof = std::get<NotStartedObservation::Publication>(marker->value).proof;
    EXPECT_EQ(proof.payload(), PublicationPhysicalAction::WriteMarker);
    EXPECT_TRUE(proof.matches(snapshot, "@publication", "publication_action", "write_marker"));
    // Closes the round trip: the action read back from the observation equals the one built
    // directly from the same enumerator.
    EXPECT_EQ(physical_action_of(*marker), PhysicalActionKind::of_publication(PublicationPhysicalAction::WriteMarker));
}

TEST(PublicationDecisions, EvidencePayloadTakesTheSelectedRootsResult) {
    // The hashes are listed with "b" before "a" so that sorting them by name would be noticed.
    git::GitScopedCommitResult verified{"c0mmit", "tr33", {{"b", "22"}, {"a", "11"}}};
    auto with_root = test::finalizing_record();
    // Checked first because at() throws for an absent key.
    ASSERT_TRUE(with_root.participants.contains("@root"));
    with_root.participants.at("@root").resulting_commit = "r00t";
    const EvidencePayload selected = evidence_payload(with_root, verified);
    EXPECT_EQ(selected.root_merge_commit, std::optional<std::string>("r00t"));
    EXPECT_EQ(selected.composition_commit, "c0mmit");
    EXPECT_EQ(selected.composition_tree, "tr33");
    // The backend's order is kept.
    EXPECT_EQ(selected.candidate_hashes,
              (std::vector<v1::PublicationCandidateHash>{{"b", "22"}, {"a", "11"}}));

    // Only the root participant is removed, while the commit result stays the same. The root
    // commit must then be empty, which shows that it comes from the record.
    auto without_root = with_root;
    without_root.participants.erase("@root");
    EXPECT_FALSE(evidence_payload(without_root, verified).root_merge_commit.has_value());
}

TEST(PublicationDecisions, OnlyDriftMakesAVerificationInexact) {
    // The braces make a result without an error, that is, a verification that passed.
    auto passed = verification_is_exact({});
    ASSERT_TRUE(passed.has_value());
    EXPECT_TRUE(*passed);
    // Both drift codes become a successful answer of false, so a caller can tell "not exact" from
    // "could not be checked".
    for (ErrorCode drift : {ErrorCode::MergeDrift, ErrorCode::AcceptanceInputDrift}) {
        auto answer = verification_is_exact(std::unexpected(model::ModelError(drift, "moved")));
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(*answer);
    }
    // Any other code has to come through unchanged. Turning this one into false would report a
    // record in need of recovery as mere drift.
    auto other = verification_is_exact(std::unexpected(model::ModelError(ErrorCode::MergeRecoveryRequired, "stuck")));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(other.error().message(), "stuck");

    // The boolean from the check above becomes a hard error here: true passes, false is refused in
    // the name of "@root".
    EXPECT_TRUE(require_handoff_exact(true).has_value());
    auto refused = require_handoff_exact(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().member_id(), "@root");
    EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': publication state is not an exact reversible handoff");
}

TEST(PublicationLive, RegularDigestSeesOnlyPlainFiles) {
    test::TempDir dir;
    const auto service = filesystem::NativeFileSystem::create();
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any digest is read. Binary mode keeps the bytes as given.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    };
    write("empty", "");
    write("plain", "abc");
    write("tool", "#!/bin/sh\n");
    // The content is ordinary text; the added execute bit alone has to make the file count as not
    // regular.
    fs::permissions(dir / "tool", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory(dir / "folder");
    // The link points at "plain", so following it would give the digest of "abc" instead of
    // NotRegular.
    fs::create_symlink(dir / "plain", dir / "link");
    const struct {
        const char* name;
        Digest expected;
    } rows[] = {
        {"missing", Digest{Digest::Absent{}}},
        // The standard SHA-256 test vectors of "" and "abc".
        {"empty", Digest{Digest::Digest{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
        {"plain", Digest{Digest::Digest{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
        {"tool", Digest{Digest::NotRegular{}}},
        {"folder", Digest{Digest::NotRegular{}}},
        {"link", Digest{Digest::NotRegular{}}},
    };
    for (const auto& row : rows) {
        // A missing path is a successful answer holding Absent, which is why every row must have a
        // value.
        auto digest = live::regular_digest(*service, dir / row.name);
        ASSERT_TRUE(digest.has_value()) << row.name << ": " << digest.error().display();
        EXPECT_EQ(*digest, row.expected) << row.name;
    }
    // Below a file there is no entry to look at: that is a failure, not an absence.
    auto below = live::regular_digest(*service, dir / "plain" / "child");
    // "plain" is a file, so the lookup of "child" fails in the path itself, unlike the "missing"
    // row, whose parent directory exists.
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().code(), ErrorCode::IoError);
}

TEST(PublicationLive, CandidateProgressNamesWhatTheRecordLacks) {
    auto record = test::finalizing_record();
    // The two gaps are tested in the order they are reported: first no progress at all, then
    // progress without a prepared candidate.
    record.publication.reset();
    EXPECT_EQ(live::candidate_progress(record).error().message(), "candidate publication requires publication progress");
    record.publication = v1::PublicationProgress{};
    EXPECT_EQ(live::candidate_progress(record).error().message(), "candidate publication requires a prepared candidate");
    EXPECT_EQ(live::candidate_progress(record).error().code(), ErrorCode::MergeRecordUnreadable);
}

}  // namespace
}  // namespace qvt::merge::authority::publication
