/*
 * Drives the root's publication one step at a time in a real Git repository and checks what the
 * observer concludes from the stored record and the live root together. PublishingWorkspace plays
 * the runtime: its methods change the record's step, make the evidence commit, and write or stage
 * the candidate files, while fact() asks the observer for its verdict. The order matters, since a
 * candidate has to be prepared before evidence can be committed, and the evidence recorded before
 * files are published. The small helpers below it unpack a verdict and check that its proof is
 * bound to the current snapshot. The tests then cover the normal walk, drifted or ambiguous roots,
 * handoff to a reverse entry, and recovery.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "finished_workspace.hpp"
#include "merge/authority/publication.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge/integration/publication_observer.hpp"

namespace qvt::merge::integration::publication {
namespace {

namespace mv1 = merge_record::v1;
namespace fs = std::filesystem;
using authority::CompletedObservation;
using authority::ObservationKind;
using authority::ExactObservationFact;
using authority::PublicationObservation;
using authority::PublicationPhysicalAction;
using model::ErrorCode;
using Step = mv1::PublicationStep;
using Prefix = mv1::PublicationPrefixV1;

// Each prepared candidate gets this same marker id, so the marker path can be predicted and
// preparing twice in one test names the same file.
constexpr std::string_view fixed_marker_id = "01890a5d-ac96-7c4b-bcce-b302099a8057";

// The finished workspace with its acceptance frozen from the live root, walked through the
// publication by hand: the test applies each transition's record change and performs each
// physical action itself, with git as the oracle.
struct PublishingWorkspace : finalization::FinishedWorkspace {
    // Stores the acceptance observed from the live root in the record, then clears the
    // publication. A fresh workspace therefore stands before the first publication step, where
    // fact() answers with the decision whether to publish at all.
    PublishingWorkspace() : FinishedWorkspace(false) {
        marker_ids = [] { return model::Result<std::string>(std::string(fixed_marker_id)); };
        auto accepted = observe(ObservationKind::Kind::Acceptance);
        EXPECT_TRUE(accepted.has_value()) << accepted.error().display();
        // std::get throws if the verdict holds another alternative, so an unexpected kind of
        // observation ends the test here instead of freezing a wrong acceptance.
        const auto& completed = std::get<CompletedObservation>(accepted->fact().value);
        record.accepted_workspace = std::get<authority::PreparedAcceptedWorkspace>(completed.value).payload();
        record.publication.reset();
    }

    // Built anew on each call from the workspace's current members, so tests need not keep a
    // context in step with the workspace.
    [[nodiscard]] PublicationContext context() const { return PublicationContext{git, *service, marker_ids, nullptr}; }
    // Takes a new snapshot of the record on each call. A test can edit the record or the root and
    // call this again to get the verdict for the new state.
    [[nodiscard]] model::Result<ExactObservationFact> fact() const {
        return publication::observe(context(), attribution, snapshot());
    }
    // Needs a publication in the record: call at_step() or prepare() first, because dereferencing
    // an empty optional is undefined.
    [[nodiscard]] mv1::PublicationProgress& progress() { return *record.publication; }
    // Valid once prepare() has stored the candidate; the write methods and marker_path() depend on
    // that too.
    [[nodiscard]] const mv1::PublicationCandidate& candidate() const { return *record.publication->candidate; }
    [[nodiscard]] std::string marker_path() const { return *record.publication->candidate_marker_path; }

    // Creates the progress only if there is none and otherwise changes nothing but the step, so
    // the candidate, commit and hashes survive. Tests use this to go backwards as well, for
    // example from VerifyingPublication to PublishingCandidate.
    void at_step(Step step) {
        if (!record.publication) {
            record.publication = mv1::PublicationProgress{};
        }
        record.publication->step = step;
    }
    // Through the prepared candidate, as its transition records it.
    void prepare() {
        // The step has to be set before observing, because the observer yields a prepared
        // candidate for this step and other proofs for other steps.
        at_step(Step::PreparingCandidate);
        auto prepared = fact();
        // ASSERT_TRUE returns from the enclosing function, which must return void. It leaves
        // prepare() but not the test that called it; the helpers that return a value use
        // EXPECT_TRUE for the same reason.
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        const auto& proof = std::get<authority::PreparedCandidate>(
            std::get<PublicationObservation>(std::get<CompletedObservation>(prepared->value).value).value);
        // Candidate, marker path and lock hash come from one proof and are stored together, so
        // they describe the same candidate. The step stays at PreparingCandidate; with a candidate
        // recorded, the next fact() answers with the evidence intent.
        progress().candidate = proof.payload().candidate;
        progress().candidate_marker_path = proof.payload().marker_path;
        progress().candidate_lock_sha256 = proof.payload().lock_sha256;
    }
    // The evidence commit made with the Git primitive the runtime uses.
    git::GitScopedCommitResult commit_evidence() {
        // Base, files and message are all derived from the record, which is what lets the observer
        // recognise the commit as this merge's evidence. The record itself is left alone, so a
        // test can look at the state where the commit has landed but is not yet recorded.
        auto base = publication_base(record);
        EXPECT_TRUE(base.has_value());
        auto files = candidate_files(record);
        EXPECT_TRUE(files.has_value());
        auto made = git.commit_qvt_paths_checked(root.str(), {base->base_commit, std::nullopt, 1'600'000'000'000}, *files,
                                                 composition_message(record));
        EXPECT_TRUE(made.has_value()) << made.error().display();
        return *made;
    }
    // Copies the commit, tree and file hashes into the record in the order Git returned them. That
    // order counts: recorded_evidence_is_live answers false once two hashes are swapped.
    void record_evidence(const git::GitScopedCommitResult& made) {
        progress().composition_commit = made.commit;
        progress().composition_tree = made.tree;
        // Cleared first so that recording a second time replaces the hashes instead of appending
        // duplicates.
        progress().candidate_hashes.clear();
        for (const auto& hash : made.hashes) {
            progress().candidate_hashes.push_back({hash.path, hash.sha256});
        }
    }
    // Prepared, evidence committed and recorded, publishing the candidate files.
    void publishing() {
        // The commit needs the candidate that prepare() stores, and the hashes need the commit, so
        // these calls cannot be reordered. Afterwards HEAD is the evidence commit, while the
        // worktree files and the index still have their content from before publication.
        prepare();
        at_step(Step::CommittingEvidence);
        record_evidence(commit_evidence());
        at_step(Step::PublishingCandidate);
    }
    // Writes the worktree file only. The index keeps its old form until stage() runs, which is how
    // the tests reach a Marker prefix with a Pre index.
    void write_marker() { root.write(marker_path(), candidate().marker_yaml); }
    void write_lock() { root.write(std::string(lock_file_path), candidate().lock_yaml); }
    // The boundary is the last file written, so the conf-integrity marker goes with it.
    void write_boundary() {
        root.write(".git/info/exclude", candidate().boundary_text);
        write_conf_integrity();
    }
    // Kept apart from write_boundary() so that a test can also write this marker too early, before
    // the lock and the boundary.
    void write_conf_integrity() { root.write(std::string(integrity::marker_path), candidate().conf_integrity->yaml); }
    // Stages three paths. The boundary text goes to .git/info/exclude, which lies inside the Git
    // directory and so is never part of the index. All three files must exist by now, since git
    // add fails on a path it cannot find.
    void stage() {
        root.git({"add", "--", std::string(lock_file_path), marker_path(), std::string(integrity::marker_path)});
    }
    [[nodiscard]] live::Snapshot live() const {
        // The method named live does not hide the namespace live here, because a name before :: is
        // looked up among namespaces and types only.
        auto now = live::snapshot(context(), snapshot());
        EXPECT_TRUE(now.has_value()) << now.error().display();
        // A failed read has already been reported above; the default value just lets the caller go
        // on without dereferencing an empty result.
        return now ? *now : live::Snapshot{};
    }
    // Passes the prefix and index form read from the root to the resolution function together with
    // the in-memory record. This checks the choice of the next action separately from the proofs
    // that fact() wraps around it.
    [[nodiscard]] PublicationResolution resolution() const {
        const live::Snapshot now = live();
        auto next = authority::publication::live::publication_resolution(record, now.prefix, now.index);
        EXPECT_TRUE(next.has_value());
        return next ? *next : PublicationResolution{};
    }
};

// A yes-or-no answer, or none when the question failed.
std::optional<bool> answer(const model::Result<bool>& answered) {
    // An error becomes an empty optional, which equals neither true nor false. A test that expects
    // false therefore cannot pass because the question failed.
    EXPECT_TRUE(answered.has_value()) << answered.error().display();
    return answered ? std::optional(*answered) : std::nullopt;
}

// The reference points into the fact passed in, so keep that fact in a local variable while using
// the result. Throws if the fact is not a completed publication observation.
const PublicationObservation& publication_of(const ExactObservationFact& fact) {
    return std::get<PublicationObservation>(std::get<CompletedObservation>(fact.value).value);
}

// The action a not-started fact authorises, checked to be bound under its own phase.
std::optional<PublicationPhysicalAction> authorised(const ExactObservationFact& fact,
                                                    const authority::StoredV1Record& snapshot) {
    // A completed or ambiguous fact authorises nothing and gives an empty optional, which then
    // fails the caller's comparison with the expected action.
    const auto* not_started = std::get_if<authority::NotStartedObservation>(&fact.value);
    if (not_started == nullptr) {
        return std::nullopt;
    }
    const auto& proof = std::get<authority::NotStartedObservation::Publication>(not_started->value).proof;
    const PublicationPhysicalAction action = proof.payload();
    // The phase name comes from the action itself, so a proof that carries one action but was
    // bound under another action's phase is caught here.
    EXPECT_TRUE(proof.matches(snapshot, "@publication", "publication_action", authority::phase_name(action)));
    return action;
}

bool is_ambiguous(const ExactObservationFact& fact, const authority::StoredV1Record& snapshot) {
    // Being ambiguous is not enough: the origin must also be bound to this snapshot as an entry
    // into recovery, and must name Finalizing as the state the merge came from.
    const auto* ambiguous = std::get_if<ExactObservationFact::Ambiguous>(&fact.value);
    return ambiguous != nullptr && ambiguous->origin.matches(snapshot, "@operation", "enter_recovery", "ambiguous") &&
           ambiguous->origin.payload() == mv1::RecoveryOriginStateV1::Finalizing;
}

PublicationResolution action(PublicationPhysicalAction next) {
    return PublicationResolution{PublicationResolution::Kind::Action, next};
}
const PublicationResolution complete{PublicationResolution::Kind::Complete};
const PublicationResolution ambiguous{PublicationResolution::Kind::Ambiguous};

TEST(PublicationObserver, EachStepBeforeTheCandidateGivesItsTransitionWithItsProof) {
    // No step is set yet, so the first fact is taken from a record without any publication
    // progress.
    PublishingWorkspace ws;
    auto decided = ws.fact();
    ASSERT_TRUE(decided.has_value()) << decided.error().display();
    // The payload is the yes-or-no decision, and the phase it is bound under, "required", has to
    // agree with it.
    const auto& decision = std::get<authority::BoundPublicationDecision>(publication_of(*decided).value);
    // mem_a moved, so the root must publish.
    EXPECT_TRUE(decision.payload());
    EXPECT_TRUE(decision.matches(ws.snapshot(), "@publication", "classify_publication", "required"));

    ws.at_step(Step::NotStarted);
    auto begun = ws.fact();
    ASSERT_TRUE(begun.has_value()) << begun.error().display();
    EXPECT_TRUE(std::holds_alternative<PublicationObservation::RootVerified>(publication_of(*begun).value));

    ws.at_step(Step::ValidatingResults);
    auto validated = ws.fact();
    ASSERT_TRUE(validated.has_value()) << validated.error().display();
    const auto& results = std::get<authority::VerifiedResults>(publication_of(*validated).value);
    EXPECT_TRUE(results.payload());
    EXPECT_TRUE(results.matches(ws.snapshot(), "@publication", "validate_migrated_results", "publication_required"));

    ws.at_step(Step::PreparingCandidate);
    // The attribution and its actor are both optional, so each is filled before the arrow reaches
    // into it. They are set just before the candidate is prepared, where the actor id ends up in
    // the candidate.
    ws.attribution = model::OperationAttribution{};
    ws.attribution->actor = model::OperationActor{};
    ws.attribution->actor->actor_id = "actor-7";
    auto prepared = ws.fact();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    const auto& proof = std::get<authority::PreparedCandidate>(publication_of(*prepared).value);
    EXPECT_TRUE(proof.matches(ws.snapshot(), "@publication", "prepare_candidate", "prepared"));
    // With the fixed id the path is qvt.conf/markers/01890a5d-ac96-7c4b-bcce-b302099a8057.yaml.
    EXPECT_EQ(proof.payload().marker_path, "qvt.conf/markers/" + std::string(fixed_marker_id) + ".yaml");
    EXPECT_EQ(proof.payload().candidate.actor_id, "actor-7");
    EXPECT_EQ(proof.payload().candidate.root_branch, ws.root.git({"symbolic-ref", "--short", "HEAD"}));
    // The boundary texts are the live exclude file and what it must become.
    EXPECT_EQ(proof.payload().candidate.baseline_boundary_text, "/apps/\n/libs/\n");
    EXPECT_NE(proof.payload().candidate.boundary_text, proof.payload().candidate.baseline_boundary_text);

    // The step is PreparingCandidate before and after this call. What changes the next verdict
    // from prepare_candidate to begin_evidence is the candidate now held in the record.
    ws.prepare();
    auto intent = ws.fact();
    ASSERT_TRUE(intent.has_value()) << intent.error().display();
    EXPECT_TRUE(std::get<authority::PreparedEvidenceIntent>(publication_of(*intent).value)
                    .matches(ws.snapshot(), "@publication", "begin_evidence", "preflight"));
}

TEST(PublicationObserver, InputDriftBeforeTheCandidateIsTheErrorAndAfterItRecovery) {
    PublishingWorkspace ws;
    // An untracked file in the member's worktree is enough to count as drift; no commit has to
    // move.
    ws.root.write("apps/a/stray.txt", "x\n");
    // The empty entry stands for a record with no progress and must come first, because at_step()
    // creates the progress and never removes it again.
    for (std::optional<Step> step : {std::optional<Step>(), std::optional(Step::NotStarted),
                                     std::optional(Step::ValidatingResults)}) {
        if (step) {
            ws.at_step(*step);
        }
        auto refused = ws.fact();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
        EXPECT_EQ(refused.error().member_id(), "mem_a");
    }
    // Preparing the candidate with a moved member is no refusal but ambiguity: the merge recovers.
    ws.at_step(Step::PreparingCandidate);
    auto preparing = ws.fact();
    ASSERT_TRUE(preparing.has_value()) << preparing.error().display();
    EXPECT_TRUE(is_ambiguous(*preparing, ws.snapshot()));
}

TEST(PublicationObserver, TheWholeWalkNamesEachActionThenEachCompletion) {
    PublishingWorkspace ws;
    ws.prepare();
    ws.at_step(Step::CommittingEvidence);
    auto before = ws.fact();
    ASSERT_TRUE(before.has_value()) << before.error().display();
    EXPECT_EQ(authorised(*before, ws.snapshot()), PublicationPhysicalAction::EvidenceCommit);
    // Authorisation is checked a second time through verify_action, the check made just before
    // acting. It allows the action that is due and refuses one that belongs to a later step.
    EXPECT_TRUE(verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::EvidenceCommit).has_value());
    EXPECT_FALSE(verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::WriteMarker).has_value());

    // The record still says CommittingEvidence without a commit. The same step that authorised the
    // commit before now yields its completed result, found by looking at the root.
    const git::GitScopedCommitResult made = ws.commit_evidence();
    EXPECT_EQ(made.commit, ws.root.rev("HEAD"));
    // Once HEAD moved, the evidence commit is no longer allowed to run.
    EXPECT_EQ(verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::EvidenceCommit).error().message(),
              "workspace root '@root' at '.': workspace root changed after publication action authorization");
    auto evidence = ws.fact();
    ASSERT_TRUE(evidence.has_value()) << evidence.error().display();
    const auto& result = std::get<authority::VerifiedEvidenceResult>(publication_of(*evidence).value);
    EXPECT_TRUE(result.matches(ws.snapshot(), "@publication", "record_evidence", "completed"));
    EXPECT_EQ(result.payload().composition_commit, ws.root.rev("HEAD"));
    EXPECT_EQ(result.payload().composition_tree, ws.root.rev("HEAD^{tree}"));
    EXPECT_FALSE(result.payload().root_merge_commit.has_value());
    // The marker and conf-integrity share the directory qvt.conf/markers/, so their file names
    // decide: the marker's starts with 0, which is a smaller byte than c, and it comes first.
    std::vector<std::string> paths;
    for (const auto& hash : result.payload().candidate_hashes) {
        paths.push_back(hash.path);
    }
    // In byte order of their paths.
    EXPECT_EQ(paths, (std::vector<std::string>{ws.marker_path(), "qvt.conf/markers/conf-integrity.yml",
                                               std::string(lock_file_path)}));

    // Recording the evidence without changing the step is what turns the next verdict into the
    // intent to publish the candidate.
    ws.record_evidence(made);
    auto publication_intent = ws.fact();
    ASSERT_TRUE(publication_intent.has_value()) << publication_intent.error().display();
    EXPECT_TRUE(std::get<authority::PreparedPublicationIntent>(publication_of(*publication_intent).value)
                    .matches(ws.snapshot(), "@publication", "begin_candidate_publication", "preflight"));

    ws.at_step(Step::PublishingCandidate);
    // Pairs each expected action with the code that performs it. The order of the entries is the
    // order the observer demands, since each action brings the root to the state that makes the
    // next one due.
    const std::vector<std::pair<PublicationPhysicalAction, std::function<void()>>> walk = {
        {PublicationPhysicalAction::WriteMarker, [&] { ws.write_marker(); }},
        {PublicationPhysicalAction::WriteLock, [&] { ws.write_lock(); }},
        {PublicationPhysicalAction::WriteBoundary, [&] { ws.write_boundary(); }},
        {PublicationPhysicalAction::StageIndex, [&] { ws.stage(); }},
    };
    for (const auto& [expected, perform] : walk) {
        auto next = ws.fact();
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(authorised(*next, ws.snapshot()), expected);
        EXPECT_TRUE(verify_action(ws.context(), ws.snapshot(), expected).has_value());
        // At each point exactly one of these actions may run. While WriteLock is due, for
        // instance, WriteMarker is refused as already done and WriteBoundary as too early.
        for (auto other : {PublicationPhysicalAction::EvidenceCommit, PublicationPhysicalAction::WriteMarker,
                           PublicationPhysicalAction::WriteLock, PublicationPhysicalAction::WriteBoundary,
                           PublicationPhysicalAction::StageIndex}) {
            if (other != expected) {
                EXPECT_EQ(verify_action(ws.context(), ws.snapshot(), other).error().code(), ErrorCode::MergeDrift);
            }
        }
        // Performed after the checks, because it moves the root on and makes the action just
        // verified no longer allowed.
        perform();
    }
    // The step is still PublishingCandidate; with nothing left to write or stage it now gives a
    // completion instead of another action.
    auto published = ws.fact();
    ASSERT_TRUE(published.has_value()) << published.error().display();
    EXPECT_TRUE(std::get<authority::VerifiedCandidatePublicationCompletion>(publication_of(*published).value)
                    .matches(ws.snapshot(), "@publication", "candidate_publication", "completed"));
    // Git agrees: the index and the worktree hold exactly the composition commit.
    EXPECT_EQ(ws.root.git({"status", "--porcelain"}), "");

    ws.at_step(Step::VerifyingPublication);
    auto verified = ws.fact();
    ASSERT_TRUE(verified.has_value()) << verified.error().display();
    EXPECT_TRUE(std::get<authority::VerifiedPublicationCompletion>(publication_of(*verified).value)
                    .matches(ws.snapshot(), "@publication", "publication", "verified"));
    // The last proof is bound to "@operation" rather than "@publication", since it completes the
    // whole merge.
    ws.at_step(Step::Complete);
    auto done = ws.fact();
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_TRUE(std::get<authority::OperationCompletionProof>(publication_of(*done).value)
                    .matches(ws.snapshot(), "@operation", "publication_complete", "verified"));

    // A candidate file edited after staging: neither complete nor any action.
    ws.root.write(std::string(lock_file_path), ws.candidate().lock_yaml + "# edited\n");
    // The Complete step is not taken at its word: the root is read again, and one changed file
    // turns a finished publication into an ambiguous one.
    auto edited = ws.fact();
    ASSERT_TRUE(edited.has_value()) << edited.error().display();
    EXPECT_TRUE(is_ambiguous(*edited, ws.snapshot()));
}

TEST(PublicationObserver, LiveSnapshotReadsEachPrefixAndIndexFormFromTheRoot) {
    PublishingWorkspace ws;
    // All rows share this one workspace, so each must be undone before the next; the end of the
    // loop does that and checks it.
    ws.publishing();
    struct Row {
        std::string name;
        std::function<void(PublishingWorkspace&)> arrange;
        live::Snapshot snapshot;
        PublicationResolution next;
    };
    // The prefix tells how far the files were written, and an empty one means that they fit no
    // stage. The index form is reported beside it, so a row can have a clear prefix and still be
    // ambiguous.
    const auto pair = [](std::optional<Prefix> prefix, IndexForm index) { return live::Snapshot{prefix, index}; };
    const std::vector<Row> rows = {
        {"baseline", [](auto&) {}, pair(Prefix::Baseline, IndexForm::Pre), action(PublicationPhysicalAction::WriteMarker)},
        {"marker", [](auto& w) { w.write_marker(); }, pair(Prefix::Marker, IndexForm::Pre),
         action(PublicationPhysicalAction::WriteLock)},
        {"lock", [](auto& w) { w.write_marker(); w.write_lock(); }, pair(Prefix::Lock, IndexForm::Pre),
         action(PublicationPhysicalAction::WriteBoundary)},
        {"boundary", [](auto& w) { w.write_marker(); w.write_lock(); w.write_boundary(); },
         pair(Prefix::Boundary, IndexForm::Pre), action(PublicationPhysicalAction::StageIndex)},
        {"staged", [](auto& w) { w.write_marker(); w.write_lock(); w.write_boundary(); w.stage(); },
         pair(Prefix::Boundary, IndexForm::Staged), complete},
        // Staged with an unrelated path staged and an untracked file beside it: neither matters.
        {"unrelated paths",
         [](auto& w) {
             // notes.txt is staged, so the hard reset below deletes it; scratch.txt stays
             // untracked and has to be removed by hand.
             w.write_marker(); w.write_lock(); w.write_boundary(); w.stage();
             w.root.write("notes.txt", "mine\n");
             w.root.git({"add", "notes.txt"});
             w.root.write("scratch.txt", "x\n");
         },
         pair(Prefix::Boundary, IndexForm::Staged), complete},
        // The marker and lock staged early, the boundary not yet written.
        {"lock staged",
         [](auto& w) {
             // The prefix is still Lock because it follows the files. The index is neither the old
             // one nor the fully staged one, as conf-integrity is missing from it, and that alone
             // makes the state ambiguous.
             w.write_marker(); w.write_lock();
             w.root.git({"add", "--", std::string(lock_file_path), w.marker_path()});
         },
         pair(Prefix::Lock, IndexForm::Ambiguous), ambiguous},
        {"worktree change after staging",
         [](auto& w) {
             // The index is not touched after staging, yet its form turns Ambiguous too, so the
             // form also depends on the staged files still matching the worktree.
             w.write_marker(); w.write_lock(); w.write_boundary(); w.stage();
             w.root.write(w.marker_path(), w.candidate().marker_yaml + "# edited\n");
         },
         pair(std::nullopt, IndexForm::Ambiguous), ambiguous},
        {"conf-integrity deleted after staging",
         [](auto& w) {
             // The prefix remains Boundary without this file. Its absence shows in the index form
             // instead, just as its early arrival does in the next row.
             w.write_marker(); w.write_lock(); w.write_boundary(); w.stage();
             fs::remove(w.root.path() / std::string(integrity::marker_path));
         },
         pair(Prefix::Boundary, IndexForm::Ambiguous), ambiguous},
        {"conf-integrity early",
         [](auto& w) { w.write_marker(); w.write_conf_integrity(); }, pair(Prefix::Marker, IndexForm::Ambiguous),
         ambiguous},
        {"symbolic link at the marker",
         [](auto& w) {
             // The link leads to a file with exactly the marker's text, so this row fails unless
             // the kind of file is checked as well as its content.
             w.root.write("elsewhere.yaml", w.candidate().marker_yaml);
             fs::create_symlink(w.root.path() / "elsewhere.yaml", w.root.path() / w.marker_path());
         },
         pair(std::nullopt, IndexForm::Ambiguous), ambiguous},
        {"executable lock",
         [](auto& w) {
             // The lock's text stays as it was; the added execute bit alone leaves the root
             // without a recognisable prefix.
             fs::permissions(w.root.path() / std::string(lock_file_path), fs::perms::owner_exec, fs::perm_options::add);
         },
         pair(std::nullopt, IndexForm::Ambiguous), ambiguous},
        {"foreign lock", [](auto& w) { w.root.write(std::string(lock_file_path), "foreign\n"); },
         pair(std::nullopt, IndexForm::Ambiguous), ambiguous},
    };
    // No row makes a commit, so this stays the evidence commit for the whole loop and can serve as
    // the point to return to.
    const std::string head = ws.root.rev("HEAD");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(ws);
        EXPECT_EQ(ws.live(), row.snapshot);
        EXPECT_EQ(ws.resolution(), row.next);
        auto fact = ws.fact();
        ASSERT_TRUE(fact.has_value()) << fact.error().display();
        // For the other rows the fact only has to be readable here; the action or completion
        // itself was compared through resolution() above.
        if (row.next.kind == PublicationResolution::Kind::Ambiguous) {
            EXPECT_TRUE(is_ambiguous(*fact, ws.snapshot()));
        }
        // Back to the evidence commit over the pre-publication index and files.
        ws.root.git({"reset", "-q", "--hard", head + "^"});
        // The hard reset to the parent restored the index and files from before the evidence
        // commit. The soft one moves only HEAD back to that commit. A single hard reset to head
        // would instead leave the candidate files written and staged.
        ws.root.git({"reset", "-q", "--soft", head});
        // git reset leaves untracked files in place, so those a row may have written are deleted
        // here. fs::remove just returns false when a file is absent, and it removes a symbolic
        // link rather than its target.
        for (const std::string& path : {std::string("scratch.txt"), std::string("elsewhere.yaml"), ws.marker_path(),
                                       std::string(integrity::marker_path)}) {
            fs::remove(ws.root.path() / path);
        }
        // Git does not track its own exclude file, so neither reset brings back the baseline text.
        ws.root.write(".git/info/exclude", ws.candidate().baseline_boundary_text);
        // Proves the clean-up worked before the next row runs; otherwise leftovers would show up
        // as a failure of an unrelated row.
        ASSERT_EQ(ws.live(), pair(Prefix::Baseline, IndexForm::Pre));
    }
}

TEST(PublicationObserver, ResolutionOfACandidateThatLeavesLockAndBoundaryAlone) {
    auto record = test::completed_record();
    ASSERT_TRUE(record.publication && record.publication->candidate);
    auto& candidate = *record.publication->candidate;
    // When the candidate text equals the baseline there is nothing to write, so the resolution
    // drops that action. With both texts unchanged the marker is the last file, and staging
    // follows it directly.
    candidate.lock_yaml = candidate.baseline_lock_yaml;
    candidate.boundary_text = candidate.baseline_boundary_text;
    using authority::publication::live::publication_resolution;
    const struct {
        std::optional<Prefix> prefix;
        IndexForm index;
        PublicationResolution next;
    } rows[] = {
        {Prefix::Baseline, IndexForm::Pre, action(PublicationPhysicalAction::WriteMarker)},
        {Prefix::Marker, IndexForm::Pre, action(PublicationPhysicalAction::StageIndex)},
        {Prefix::Marker, IndexForm::Staged, complete},
        {Prefix::Marker, IndexForm::Ambiguous, ambiguous},
        {std::nullopt, IndexForm::Pre, ambiguous},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(publication_resolution(record, row.prefix, row.index), row.next);
    }
    // Only the boundary left alone: the marker is followed by the lock, the lock by the index.
    auto changed_lock = test::completed_record();
    changed_lock.publication->candidate->boundary_text = changed_lock.publication->candidate->baseline_boundary_text;
    // One added line is enough to make the lock differ from its baseline, which puts WriteLock
    // back into the sequence.
    changed_lock.publication->candidate->lock_yaml = changed_lock.publication->candidate->baseline_lock_yaml + "# x\n";
    EXPECT_EQ(publication_resolution(changed_lock, Prefix::Marker, IndexForm::Pre),
              action(PublicationPhysicalAction::WriteLock));
    // A staged index is complete only at the last prefix this candidate needs. Here the lock is
    // still to be written, so the same Marker and Staged pair that was complete above is
    // ambiguous.
    EXPECT_EQ(publication_resolution(changed_lock, Prefix::Marker, IndexForm::Staged), ambiguous);
    auto changed_boundary = test::completed_record();
    changed_boundary.publication->candidate->lock_yaml = changed_boundary.publication->candidate->baseline_lock_yaml;
    // With the lock unchanged and the boundary changed, the marker is followed by the boundary and
    // the lock is skipped.
    changed_boundary.publication->candidate->boundary_text += "/extra/\n";
    EXPECT_EQ(publication_resolution(changed_boundary, Prefix::Marker, IndexForm::Pre),
              action(PublicationPhysicalAction::WriteBoundary));

    // Removes the candidate but keeps the progress around it. That is reported as an unreadable
    // record, not as an ambiguous root, because the record itself is at fault.
    changed_lock.publication->candidate.reset();
    auto unreadable = publication_resolution(changed_lock, Prefix::Marker, IndexForm::Pre);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().code(), ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(unreadable.error().message(), "candidate publication requires a prepared candidate");
}

TEST(PublicationObserver, EvidenceWithAnotherMessageIsNoEvidence) {
    PublishingWorkspace ws;
    ws.prepare();
    ws.at_step(Step::CommittingEvidence);
    auto files = candidate_files(ws.record);
    ASSERT_TRUE(files.has_value());
    // Starts from the same HEAD with the same candidate files, so the message is the one
    // deliberate difference from the commit that commit_evidence() makes.
    auto made = ws.git.commit_qvt_paths_checked(ws.root.str(), {ws.root.rev("HEAD"), std::nullopt, 1'600'000'000'000}, *files,
                                                "qvt merge: something else");
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // Two layers: the outer result says whether the root could be read, the inner optional whether
    // evidence was found. Foreign evidence is a successful answer of none.
    auto found = observed_evidence(ws.context(), ws.snapshot());
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_FALSE(found->has_value());
    // HEAD has moved, so the commit may not be made again, and there is no evidence to record
    // either. Recovery is what remains.
    auto fact = ws.fact();
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    EXPECT_TRUE(is_ambiguous(*fact, ws.snapshot()));
}

TEST(PublicationObserver, RecordedEvidenceMustStillBeTheRootsHead) {
    PublishingWorkspace ws;
    ws.publishing();
    ASSERT_EQ(answer(recorded_evidence_is_live(ws.context(), ws.snapshot())), true);
    auto& hashes = ws.progress().candidate_hashes;
    // The same hashes in another order no longer match the recorded evidence.
    std::swap(hashes.front(), hashes.back());
    EXPECT_EQ(answer(recorded_evidence_is_live(ws.context(), ws.snapshot())), false);
    // Swapped back so that the next answer of false can come only from the new commit.
    std::swap(hashes.front(), hashes.back());
    // An empty commit keeps the tree and files identical, which shows that the recorded commit
    // itself must be HEAD, not just one with equal content.
    ws.root.git({"commit", "-q", "--allow-empty", "-m", "later"});
    EXPECT_EQ(answer(recorded_evidence_is_live(ws.context(), ws.snapshot())), false);
    auto fact = ws.fact();
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    EXPECT_TRUE(is_ambiguous(*fact, ws.snapshot()));
    EXPECT_EQ(verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::WriteMarker).error().code(),
              ErrorCode::MergeDrift);
    EXPECT_EQ(answer(recovery_origin_is_exact(ws.context(), ws.snapshot())), false);
}

TEST(PublicationObserver, VerifyActionReturnsAMovedMembersDrift) {
    PublishingWorkspace ws;
    ws.publishing();
    // The same call succeeds before the stray file exists, so the refusal below is due to that
    // file alone.
    ASSERT_TRUE(verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::WriteMarker).has_value());
    ws.root.write("libs/b/stray.txt", "x\n");
    // Publishing touches the root, yet a member's drift stops it too, and the error names the
    // member instead of @root.
    auto refused = verify_action(ws.context(), ws.snapshot(), PublicationPhysicalAction::WriteMarker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().member_id(), "mem_b");
    EXPECT_EQ(answer(recovery_origin_is_exact(ws.context(), ws.snapshot())), false);
}

// The handoff fact a reverse entry receives, through the visitor, for the record as stored.
model::Result<HandoffInspection> inspect(const PublishingWorkspace& ws, authority::V1LifecycleRequest request) {
    const PublicationHandoffVisitor visitor(ws.context());
    const base::Sha256Digest anticipated{};
    // Presents the very record that the snapshot was taken from, so the visitor finds no
    // difference between the two.
    return visitor.inspect(ws.snapshot(), ws.record, request, authority::ReverseEntryKind::Preservation, anticipated);
}

authority::PublicationHandoffFact handed_over(const model::Result<HandoffInspection>& inspected,
                                              const authority::StoredV1Record& snapshot) {
    EXPECT_TRUE(inspected.has_value()) << inspected.error().display();
    const auto* proof = std::get_if<authority::HandoffProof>(&inspected->value);
    EXPECT_NE(proof, nullptr);
    // The default fact equals the Fact{} one caller expects, so it is the EXPECT_NE above, not
    // that caller's comparison, that reports a missing proof.
    if (proof == nullptr) {
        return {};
    }
    EXPECT_TRUE(proof->matches(snapshot, "@publication", "handoff", "verified"));
    // Fixed to Preserve, so this helper fits only inspections made with that request.
    EXPECT_EQ(proof->payload().request, authority::V1LifecycleRequest::Preserve);
    return proof->payload().publication;
}

TEST(PublicationObserver, HandoffOfARecordMidPublication) {
    using Fact = authority::PublicationHandoffFact;
    const auto preserve = authority::V1LifecycleRequest::Preserve;
    PublishingWorkspace ws;
    // Before a candidate exists there is nothing to reverse, and the handoff carries an empty
    // fact. The later states hand over how far the publication got.
    ws.at_step(Step::ValidatingResults);
    EXPECT_EQ(handed_over(inspect(ws, preserve), ws.snapshot()), Fact{});

    ws.prepare();
    EXPECT_EQ(handed_over(inspect(ws, preserve), ws.snapshot()), Fact::candidate(Prefix::Baseline, mv1::PublicationIndexFormV1::Pre));
    // The root is the same as a moment ago. The step alone changes the fact from a baseline
    // candidate to pending evidence, since from here on a commit may exist.
    ws.at_step(Step::CommittingEvidence);
    EXPECT_EQ(handed_over(inspect(ws, preserve), ws.snapshot()), Fact{Fact::Kind::EvidencePending});

    // The evidence commit landed but is not recorded: it is to be recorded before the handoff.
    const git::GitScopedCommitResult made = ws.commit_evidence();
    auto unrecorded = inspect(ws, preserve);
    ASSERT_TRUE(unrecorded.has_value()) << unrecorded.error().display();
    // The visitor answers with evidence instead of a handoff proof, which is why this case does
    // not go through handed_over().
    const auto* evidence = std::get_if<authority::VerifiedEvidenceResult>(&unrecorded->value);
    ASSERT_NE(evidence, nullptr);
    EXPECT_EQ(evidence->payload().composition_commit, made.commit);
    EXPECT_TRUE(evidence->matches(ws.snapshot(), "@publication", "record_evidence", "completed"));

    ws.record_evidence(made);
    ws.at_step(Step::PublishingCandidate);
    ws.write_marker();
    ws.write_lock();
    EXPECT_EQ(handed_over(inspect(ws, preserve), ws.snapshot()), Fact::candidate(Prefix::Lock, mv1::PublicationIndexFormV1::Pre));

    // A root that shows no prefix of the candidate cannot be handed over.
    ws.root.write(std::string(lock_file_path), "foreign\n");
    auto refused = inspect(ws, preserve);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': publication state is not an exact reversible handoff");
    // Puts the root back at the Lock prefix, so the refusal below stems from the recorded step and
    // not from the foreign lock.
    ws.write_lock();

    // Verifying a publication that is written but not staged is no exact handoff either.
    ws.at_step(Step::VerifyingPublication);
    EXPECT_EQ(inspect(ws, preserve).error().code(), ErrorCode::MergeRecoveryRequired);

    // The presented record must be the stored one: no participant step rides along.
    ws.at_step(Step::PublishingCandidate);
    // Called directly because inspect() always presents the stored record, and this case needs a
    // different one.
    const PublicationHandoffVisitor visitor(ws.context());
    auto presented = ws.record;
    // Changes a copy, so the snapshot of ws.record stays as it was and the two records differ in
    // this one participant.
    presented.participants.at("mem_b").error = mv1::MergeRecordError{};
    auto mismatched = visitor.inspect(ws.snapshot(), presented, preserve, authority::ReverseEntryKind::Preservation,
                                      base::Sha256Digest{});
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().message(), "publication-bearing reverse entry must use an action-free predecessor");
}

TEST(PublicationObserver, RecoveryFromFinalizingFollowsTheRecordedStep) {
    PublishingWorkspace ws;
    ws.publishing();
    ws.write_marker();
    ws.write_lock();
    // The boundary and staging are still outstanding, but a partly written root is an exact origin
    // as long as it fits the PublishingCandidate step.
    EXPECT_EQ(answer(recovery_origin_is_exact(ws.context(), ws.snapshot())), true);
    // The same root is not where a verifying record says it is.
    ws.at_step(Step::VerifyingPublication);
    EXPECT_EQ(answer(recovery_origin_is_exact(ws.context(), ws.snapshot())), false);

    ws.record.state = mv1::OperationState::RecoveryRequired;
    ws.record.recovery_context = mv1::RecoveryContextV1{};
    // Finalizing is named as the origin, so recovery has to compare the root with the recorded
    // publication step.
    ws.record.recovery_context->origin_state = mv1::RecoveryOriginStateV1::Finalizing;
    // The request is issued for this snapshot and both are passed on together. After the step
    // changes below, a new snapshot and a new request are made instead of reusing these.
    const auto held = ws.snapshot();
    auto request = authority::BoundObservationRequest::issue(held, authority::V1LifecycleRequest::Continue,
                                                             ObservationKind{ObservationKind::Kind::Recovery, {}});
    ASSERT_TRUE(request.has_value());
    // The record claims a publication being verified while the root stops at the lock, so the
    // origin cannot be confirmed and the merge is not resumed.
    auto mismatch = finalization::observe_finalization_recovery(ws.git, *ws.service, held, *request);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code(), ErrorCode::RecoveryEvidenceMismatch);
    EXPECT_EQ(mismatch.error().message(), "live publication state does not exactly match the recorded finalizing origin");

    // The root is not touched between the two attempts. Correcting the recorded step is enough for
    // the same files to count as the exact finalizing origin.
    ws.at_step(Step::PublishingCandidate);
    const auto resumed_from = ws.snapshot();
    auto resumed_request = authority::BoundObservationRequest::issue(
        resumed_from, authority::V1LifecycleRequest::Continue, ObservationKind{ObservationKind::Kind::Recovery, {}});
    ASSERT_TRUE(resumed_request.has_value());
    auto resumed = finalization::observe_finalization_recovery(ws.git, *ws.service, resumed_from, *resumed_request);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    const auto& origin = std::get<authority::VerifiedRecoveryOrigin>(
        std::get<CompletedObservation>(resumed->fact().value).value);
    EXPECT_EQ(origin.payload(), mv1::RecoveryOriginStateV1::Finalizing);
}

}  // namespace
}  // namespace qvt::merge::integration::publication
