/*
 * Builds real git repositories in a workspace, freezes a merge action in a participant row, then
 * moves the repository by hand to a point where that action could have stopped. Reconciling the
 * row against the live repository must then name the state: still at the start, completed exactly,
 * in the expected conflict, or ambiguous. The order matters throughout: the action is prepared
 * while the branch stands at the row's before commit, and the git steps that imitate its progress
 * come after. Where part of the work is left, the tests also check the finish that would complete
 * it, and for ambiguous fast-forwards the commands that lead back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/pending_reconcile.hpp"
#include "member_repos.hpp"

namespace qvt::merge::authority::pending {
namespace {

namespace fs = std::filesystem;
using namespace qvt::test::member_repos;
using DK = mv1::ParticipantDriftKind;
using Finish = ParticipantActionFinish;
using Outcome = observe::PendingReconciliationOutcome;

// The expected messages below spell this path out as 'apps/a', so a change here has to be made in
// those strings too.
const std::string kMember = "apps/a";

// Holds no state of a particular repository, so one instance serves a whole test while each case
// makes its own Workspace.
struct Live {
    git::Git2Repository git = git::Git2Repository::create();
    filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
};

// Keeps the order and any duplicates, so comparing the result with a list also pins the order in
// which drift is reported.
std::vector<DK> drift_kinds(const std::vector<mv1::ParticipantDrift>& drift) {
    std::vector<DK> kinds;
    for (const auto& row : drift) {
        kinds.push_back(row.kind);
    }
    return kinds;
}

PendingActionReconciliation reconcile(const Live& live, const Workspace& ws, const mv1::MergeParticipantRecord& row) {
    auto reconciled = reconcile_pending_action(live.git, *live.files, ws.root(), "mem_a", row);
    EXPECT_TRUE(reconciled.has_value()) << (reconciled ? "" : reconciled.error().message());
    return reconciled ? *reconciled : PendingActionReconciliation{PendingActionReconciliation::Ambiguous{"read failed", {}, {}, std::nullopt}};
}

// The reference points into the argument, so the caller must keep the reconciliation in a named
// variable for as long as it uses the result.
const PendingActionReconciliation::Ambiguous& as_ambiguous(const PendingActionReconciliation& reconciled) {
    // Static because it is returned by reference: when the outcome is another one, the failure is
    // recorded and the caller can still read these fields.
    static const PendingActionReconciliation::Ambiguous none{"not ambiguous", {}, {}, std::nullopt};
    const auto* ambiguous = std::get_if<PendingActionReconciliation::Ambiguous>(&reconciled.value);
    EXPECT_NE(ambiguous, nullptr);
    return ambiguous ? *ambiguous : none;
}

// ---------------------------------------------------------------------------------------------
// A fast-forward: at its retry point, done, half done, or with something else in the way

TEST(PendingReconcile, FastForwardByWhereTheBranchAndCheckoutStand) {
    // The way back of an ambiguous state, from the before commit and the live HEAD.
    using WayOf = std::function<std::string(const std::string& before, const std::string& head)>;
    // One stopping point. The change runs after the action is frozen; drift is compared in order,
    // and only for ambiguous outcomes. An ambiguous case must set way, since calling an empty
    // std::function throws.
    struct Case {
        const char* name;
        std::function<void(Workspace&, const std::string& source)> change;
        Outcome outcome;
        bool completed_at_source;
        std::optional<Finish::Kind> finish;
        std::vector<DK> drift;
        WayOf way = {};
        // What differs, after "recorded branch 'main' at <before>, live branch 'main' at <head>".
        std::string differs_after = {};
    };
    // The pathspec names the one stray file, so the expected stash leaves everything else in the
    // checkout alone.
    const WayOf stash_stray = [](const std::string&, const std::string&) {
        return std::string("`git --literal-pathspecs stash push --include-untracked -- 'stray.txt'` in 'apps/a' keeps the other files in a stash");
    };
    const std::vector<Case> cases = {
        {"branch still at before", [](Workspace&, const std::string&) {}, Outcome::RetryPoint, false, std::nullopt, {}},
        {"branch fast-forwarded", [](Workspace& ws, const std::string& source) {
             // Branch, index and files all arrive at source, so the action is complete and no
             // finish is expected.
             ws.git(kMember, {"merge", "-q", "--ff-only", source});
         }, Outcome::CompletedExactly, true, std::nullopt, {}},
        {"untracked file at before", [](Workspace& ws, const std::string&) {
             ws.write(kMember, "stray.txt", "x\n");
         }, Outcome::Ambiguous, false, std::nullopt, {DK::WorktreeModified, DK::PendingActionAmbiguous}, stash_stray,
         ", 1 untracked file"},
        {"the action's file written, nothing else", [](Workspace& ws, const std::string&) {
             // These are the same bytes that source holds for b.txt, so the expected way back is
             // to remove the file, where the unrelated stray.txt above is stashed.
             ws.write(kMember, "b.txt", "feature\n");
         }, Outcome::Ambiguous, false, std::nullopt, {DK::WorktreeModified, DK::PendingActionAmbiguous},
         [](const std::string&, const std::string&) {
             return std::string("`rm -f -- 'b.txt'` in 'apps/a' takes away what the action had begun to write");
         }, ", 1 untracked file"},
        {"checkout landed, branch not moved", [](Workspace& ws, const std::string& source) {
             // The two-tree read-tree brings index and files from HEAD to source but leaves the
             // branch at before. What remains is moving the ref, hence a retry point with a
             // MoveRef finish.
             ws.git(kMember, {"read-tree", "-m", "-u", "HEAD", source});
         }, Outcome::RetryPoint, false, Finish::Kind::MoveRef, {}},
        // The half checkout's file is kept with the stray one: nothing tells it from the user's.
        {"checkout landed, then a stray file", [](Workspace& ws, const std::string& source) {
             // b.txt is now staged but not in HEAD, which counts as the 1 changed file, and
             // stray.txt is the 1 untracked one. The extra file turns the finishable state of the
             // case above into an ambiguous one.
             ws.git(kMember, {"read-tree", "-m", "-u", "HEAD", source});
             ws.write(kMember, "stray.txt", "x\n");
         }, Outcome::Ambiguous, false, std::nullopt,
         {DK::IndexModified, DK::WorktreeModified, DK::PendingActionAmbiguous},
         [](const std::string&, const std::string&) {
             return std::string(
                 "`git --literal-pathspecs stash push --include-untracked -- 'b.txt' 'stray.txt'` in 'apps/a' keeps the other files in a stash");
         }, ", 1 changed and 1 untracked files"},
        {"branch moved elsewhere", [](Workspace& ws, const std::string&) {
             // The new commit is a child of before and not source, so the branch stands at neither
             // end of the fast-forward. The work is committed, so no changed or untracked files
             // are added to the text.
             ws.commit(kMember, "other.txt", "other\n", "unrelated work");
         }, Outcome::Ambiguous, false, std::nullopt,
         {DK::TargetRefChanged, DK::HeadAdvanced, DK::PendingActionAmbiguous},
         [](const std::string& before, const std::string& head) {
             // The branch is named from the first 12 characters of the head but created at the
             // full id. It has to come before the hard reset, which would otherwise leave the
             // user's commit on no branch.
             return "`git branch merge-kept-" + head.substr(0, 12) + " " + head +
                    "` in 'apps/a' keeps the commits up to " + head + " on a branch of their own, then `git reset --hard " +
                    before + "` in 'apps/a' puts it back where its action starts";
         }},
    };
    const Live live;
    for (const Case& c : cases) {
        Workspace ws;
        const std::string before = ws.init(kMember);
        const std::string source = ws.side_commit(kMember, "feature", before, "b.txt", "feature\n");
        mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
        // Frozen while the repository is still at before; the change below then plays the part of
        // whatever happened after the action was recorded.
        row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
        // source is a direct descendant of before, so no merge commit is needed. A failed ASSERT
        // leaves the whole test, so later cases do not run.
        ASSERT_EQ(row.pending_action->kind, mv1::PendingMergeActionKind::FastForward) << c.name;
        c.change(ws, source);

        const PendingActionReconciliation reconciled = reconcile(live, ws, row);
        EXPECT_EQ(reconciled.outcome(), c.outcome) << c.name;
        // A fast-forward makes no commit of its own, so the completed commit has to be source
        // itself.
        if (const auto* completed = std::get_if<PendingActionReconciliation::CompletedExactly>(&reconciled.value)) {
            EXPECT_EQ(completed->commit, source) << c.name;
        }
        // Two levels: a null pointer when the outcome carries no finish, and an empty optional
        // when it can carry one but nothing is left to do.
        const auto* finish = reconciled.finish();
        if (c.finish) {
            ASSERT_TRUE(finish != nullptr && finish->has_value()) << c.name;
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(**finish, (Finish{*c.finish, "main", before, source})) << c.name;
        } else if (finish != nullptr) {
            EXPECT_FALSE(finish->has_value()) << c.name;
        }
        if (c.outcome == Outcome::Ambiguous) {
            const auto& ambiguous = as_ambiguous(reconciled);
            EXPECT_EQ(ambiguous.message, kNoPendingRecoveryPoint) << c.name;
            EXPECT_EQ(drift_kinds(ambiguous.drift), c.drift) << c.name;
            // Read from the live repository because it differs by case: the new commit where the
            // branch moved elsewhere, and still before where only files or the index changed.
            const std::string head = ws.git(kMember, {"rev-parse", "HEAD"});
            const std::string way = c.way(before, head);
            const std::string differs = "recorded branch 'main' at " + before + ", live branch 'main' at " + head +
                                        c.differs_after;
            ASSERT_TRUE(ambiguous.way.has_value()) << c.name;
            EXPECT_EQ(ambiguous.differs, differs) << c.name;
            // A refused continue goes on from the retry point by the continue, an abort by the abort;
            // the status names both.
            EXPECT_EQ(ambiguity_detail(ambiguous, way_back::Command::Continue),
                      std::string(kNoPendingRecoveryPoint) + "; " + differs + "; " + way +
                          ", then `qvt merge --continue` goes on")
                << c.name;
            EXPECT_EQ(ambiguity_detail(ambiguous, way_back::Command::Abort),
                      std::string(kNoPendingRecoveryPoint) + "; " + differs + "; " + way +
                          ", then `qvt merge --abort` takes the merge back")
                << c.name;
            // The ambiguity row comes last in each drift list, after the rows for what was found
            // in the repository, and carries the whole text with both commands.
            EXPECT_EQ(ambiguous.drift.back().message,
                      "participant 'mem_a' at 'apps/a': " + std::string(kNoPendingRecoveryPoint) + "; " + differs +
                          "; " + way +
                          ", then `qvt merge --continue` goes on or `qvt merge --abort` takes the merge back")
                << c.name;
        }
    }
}

// What merge status shows of a reconciled row: the exact states are ready, an ambiguous one not.
TEST(PendingReconcile, StatusObservationCarriesTheReconciliation) {
    const Live live;
    Workspace ws;
    const std::string before = ws.init(kMember);
    const std::string source = ws.side_commit(kMember, "feature", before, "b.txt", "feature\n");
    mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
    row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
    // Completes the action outside the executor, while the row still holds it as pending.
    ws.git(kMember, {"merge", "-q", "--ff-only", source});

    auto done = observe::observe_participant(live.git, *live.files, ws.root(), "mem_a", row);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_TRUE(done->pending_action.has_value());
    EXPECT_EQ(done->pending_action->outcome, Outcome::CompletedExactly);
    EXPECT_EQ(done->pending_action->message, "pending action completed exactly and can be adopted durably");
    EXPECT_TRUE(done->drift.empty());  // the advanced head is the action's own result
    EXPECT_TRUE(done->ready_to_continue);
    EXPECT_TRUE(done->ready_to_abort);
    EXPECT_EQ(done->live_head, source);

    // The branch is still at source, yet one untracked file is enough to end the exact match. The
    // move from before to source is then no longer explained by the action and shows up as drift
    // below.
    ws.write(kMember, "stray.txt", "x\n");
    auto stray = observe::observe_participant(live.git, *live.files, ws.root(), "mem_a", row);
    ASSERT_TRUE(stray.has_value());
    EXPECT_EQ(stray->pending_action->outcome, Outcome::Ambiguous);
    EXPECT_EQ(stray->pending_action->message, kNoPendingRecoveryPoint);
    EXPECT_EQ(drift_kinds(stray->drift),
              (std::vector<DK>{DK::TargetRefChanged, DK::HeadAdvanced, DK::WorktreeModified, DK::PendingActionAmbiguous}));
    EXPECT_FALSE(stray->ready_to_continue);
    EXPECT_FALSE(stray->ready_to_abort);
}

// ---------------------------------------------------------------------------------------------
// A true merge: its commit exactly as frozen, or a conflict exactly as expected

TEST(PendingReconcile, MergeCommitMatchesOnlyTheFrozenSignatures) {
    const Live live;
    // Shift 0 writes the commit just as frozen, shift 1 writes it with its time moved by a second;
    // everything else is the same.
    for (const std::int64_t shift : {0, 1}) {
        Workspace ws;
        const std::string base = ws.init(kMember);
        const std::string source = ws.side_commit(kMember, "feature", base, "d.txt", "feature\n");
        // Main gets a commit of its own after the side branch was made, so the histories diverge
        // and a real merge commit is needed. The two sides touch different files, so it does not
        // conflict.
        const std::string before = ws.commit(kMember, "c.txt", "main\n", "main work");
        mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
        row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
        ASSERT_TRUE(row.pending_action->commit_spec.has_value());
        EXPECT_EQ(reconcile(live, ws, row).outcome(), Outcome::RetryPoint);

        ws.git(kMember, {"merge", "-q", "--no-ff", "--no-commit", source});
        const std::string made = write_frozen_commit(ws, kMember, *row.pending_action->commit_spec, before, source, shift);
        // Moves the branch without touching index or files, which already hold the merged content
        // from the --no-commit merge.
        ws.git(kMember, {"update-ref", "refs/heads/main", made});
        // Drops git's record of a merge in progress and leaves index and files as they are, so
        // what is judged next is the commit and not a leftover merge.
        ws.git(kMember, {"merge", "--quit"});

        const PendingActionReconciliation reconciled = reconcile(live, ws, row);
        if (shift == 0) {
            ASSERT_EQ(reconciled.outcome(), Outcome::CompletedExactly);
            EXPECT_EQ(std::get<PendingActionReconciliation::CompletedExactly>(reconciled.value).commit, made);
        } else {
            // The same merge committed a second later is not the commit the action froze.
            EXPECT_EQ(reconciled.outcome(), Outcome::Ambiguous);
            EXPECT_EQ(drift_kinds(as_ambiguous(reconciled).drift),
                      (std::vector<DK>{DK::TargetRefChanged, DK::HeadAdvanced, DK::PendingActionAmbiguous}));
        }
    }
}

// The merge commit written and checked out, the branch not moved: the executor moves it; with a
// stray file beside the checkout it is no exact state.
TEST(PendingReconcile, MergeCommitCheckedOutBeforeItsBranchMoved) {
    const Live live;
    Workspace ws;
    const std::string base = ws.init(kMember);
    const std::string source = ws.side_commit(kMember, "feature", base, "d.txt", "feature\n");
    const std::string before = ws.commit(kMember, "c.txt", "main\n", "main work");
    mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
    row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
    ws.git(kMember, {"merge", "-q", "--no-ff", "--no-commit", source});
    const std::string made = write_frozen_commit(ws, kMember, *row.pending_action->commit_spec, before, source);
    // The branch is deliberately left at before, while index and files hold the merge result.
    ws.git(kMember, {"merge", "--quit"});

    const PendingActionReconciliation half = reconcile(live, ws, row);
    ASSERT_EQ(half.outcome(), Outcome::RetryPoint);
    ASSERT_TRUE(half.finish()->has_value());
    // The finish goes from before to the commit already written, so the merge need not be made
    // again.
    EXPECT_EQ(**half.finish(), (Finish{Finish::Kind::MoveRef, "main", before, made}));

    ws.write(kMember, "stray.txt", "x\n");
    EXPECT_EQ(reconcile(live, ws, row).outcome(), Outcome::Ambiguous);
}

TEST(PendingReconcile, ExpectedConflictAndItsResolution) {
    const Live live;
    Workspace ws;
    const std::string base = ws.init(kMember);
    // Both sides write a.txt with different content, which makes the merge conflict.
    const std::string source = ws.side_commit(kMember, "feature", base, "a.txt", "feature\n");
    const std::string before = ws.commit(kMember, "a.txt", "main\n", "main work");
    mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
    row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
    ASSERT_EQ(row.pending_action->expected_result, mv1::PendingMergeExpectedResult::ExpectedConflict);
    EXPECT_EQ(reconcile(live, ws, row).outcome(), Outcome::RetryPoint);

    // git merge exits non-zero when it stops at a conflict, so this failure is the state the test
    // wants.
    EXPECT_NE(ws.try_git(kMember, {"merge", "-q", source}).exit_code, 0);
    const PendingActionReconciliation conflict = reconcile(live, ws, row);
    ASSERT_EQ(conflict.outcome(), Outcome::ExpectedConflict);
    EXPECT_EQ(std::get<PendingActionReconciliation::ExpectedConflict>(conflict.value).conflict_paths,
              std::vector<std::string>{"a.txt"});

    // The conflict recorded, then resolved and staged: a resolution commit is journalled.
    row.pending_action.reset();
    // Set before the intent is built from the row below, since the resolution starts from a
    // recorded conflict and no longer from a planned merge.
    row.state = mv1::ParticipantState::Conflicted;
    row.expected_merge_head = source;
    ws.write(kMember, "a.txt", "resolved\n");
    ws.git(kMember, {"add", "a.txt"});
    const auto prepared = live.git.prepare_merge_resolution_checked(
        (ws.root() / kMember).string(), git::GitMergeResolutionInputs{"main", before, source, std::nullopt, 1'600'000'000'000});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    row.pending_action =
        integration::PreparedIntegration::resolution(integration::IntegrationIntent::from_record(row), *prepared)
            .to_pending();
    // The resolution is staged but main is still at before, so the newly journalled action is at
    // its start.
    EXPECT_EQ(reconcile(live, ws, row).outcome(), Outcome::RetryPoint);

    // The resolution commit written and the branch moved, the native merge not yet cleared.
    const std::string made = write_frozen_commit(ws, kMember, *row.pending_action->commit_spec, before, source);
    ws.git(kMember, {"update-ref", "refs/heads/main", made});
    const PendingActionReconciliation half = reconcile(live, ws, row);
    ASSERT_EQ(half.outcome(), Outcome::CompletedExactly);
    EXPECT_EQ(std::get<PendingActionReconciliation::CompletedExactly>(half.value).commit, made);
    ASSERT_TRUE(half.finish()->has_value());
    // Both ids are the new commit because the branch has already arrived; clearing the merge state
    // moves nothing.
    EXPECT_EQ(**half.finish(), (Finish{Finish::Kind::ClearMergeState, "main", made, made}));

    ws.git(kMember, {"merge", "--quit"});
    const PendingActionReconciliation done = reconcile(live, ws, row);
    ASSERT_EQ(done.outcome(), Outcome::CompletedExactly);
    EXPECT_FALSE(done.finish()->has_value());

    // The same with a change beside the resolution is no exact state.
    ws.write(kMember, "a.txt", "edited after\n");
    // The branch is still at the right commit, but a.txt in the checkout no longer matches it.
    EXPECT_EQ(reconcile(live, ws, row).outcome(), Outcome::Ambiguous);
}

// ---------------------------------------------------------------------------------------------
// Rows that cannot be reconciled at all

TEST(PendingReconcile, UndecodableActionAndMissingRepositoryAreAmbiguous) {
    const Live live;
    Workspace ws;
    const std::string before = ws.init(kMember);
    const std::string source = ws.side_commit(kMember, "feature", before, "b.txt", "feature\n");
    mv1::MergeParticipantRecord row = planned_row(kMember, before, source);
    row.pending_action = prepared_action(live.git, ws.root() / kMember, row);
    // The action now claims to start at source while the row still says before, so the two
    // contradict each other.
    row.pending_action->before_commit = source;  // no longer the row's frozen input

    const PendingActionReconciliation undecodable_reconciled = reconcile(live, ws, row);
    const auto& undecodable = as_ambiguous(undecodable_reconciled);
    EXPECT_EQ(undecodable.message, integration::intent_inputs_mismatch);
    // The mismatch is the single drift row; no differences in the live repository are listed
    // beside it.
    ASSERT_EQ(undecodable.drift.size(), 1U);
    EXPECT_EQ(undecodable.drift[0].kind, DK::PendingActionAmbiguous);
    EXPECT_EQ(undecodable.drift[0].message,
              "participant 'mem_a' at 'apps/a': " + std::string(integration::intent_inputs_mismatch));

    // The mismatched action is still in the row, so this also shows that a missing repository is
    // what gets reported when both are wrong.
    row.path = "apps/gone";
    const PendingActionReconciliation missing_reconciled = reconcile(live, ws, row);
    const auto& missing = as_ambiguous(missing_reconciled);
    EXPECT_EQ(missing.message, kPendingRepositoryMissing);
    EXPECT_EQ(drift_kinds(missing.drift), (std::vector<DK>{DK::RepositoryMissing, DK::PendingActionAmbiguous}));

    // A path that crosses a link is refused, not reconciled.
    fs::create_directory_symlink(ws.root() / "apps", ws.root() / "link");
    // Through the link this path leads to the real repository at apps/a, so the refusal is due to
    // the link and not to a missing directory.
    row.path = "link/a";
    const auto refused = reconcile_pending_action(live.git, *live.files, ws.root(), "mem_a", row);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PathEscape);
}

}  // namespace
}  // namespace qvt::merge::authority::pending
