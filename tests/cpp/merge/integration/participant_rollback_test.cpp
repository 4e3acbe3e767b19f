/*
 * Exercises the rollback of one participant on real Git repositories. A test brings a member into
 * a known state, builds the record row that describes it, and compares the class or refusal it
 * gets back. Observation sorts a checkout into Before, After or Ambiguous, or refuses it;
 * execution is expected to act from Before and to leave the member alone otherwise. Conflict rows
 * must be built while the conflict is still untouched, because conflicted_row() reads the live
 * files. Further tests cover rows without a Git mutation, terminal rows, and the publication files
 * that a root's checkout may differ in.
 */
#include <gtest/gtest.h>


#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "git/git2_repository.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/quoted_commands.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::participants {
namespace {

using PS = v1::ParticipantState;
using Kind = v1::ParticipantRollbackKindV1;
using test::GitFixture;

// A member with a base commit on main and a feature branch that changes conflict.txt and adds
// feature.txt; main changes conflict.txt too.
struct MemberRepo {
    GitFixture repo{"member"};
    std::string base;
    // Empty until stop_in_conflict() has run, so a row built from it needs that call first.
    std::string ours;
    std::string feature;

    // Leaves main checked out at `base` with `feature` one commit ahead. Until main gets a commit
    // of its own, a merge of feature can fast-forward.
    MemberRepo() {
        repo.write("conflict.txt", "base\n");
        repo.write("other.txt", "untouched\n");
        base = repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "feature"});
        repo.write("conflict.txt", "theirs\n");
        repo.write("feature.txt", "new\n");
        feature = repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
    }

    // main gets its own change, then `git merge feature` stops in the conflict.
    void stop_in_conflict() {
        repo.write("conflict.txt", "ours\n");
        // This commit makes the branches diverge. Both sides now change the same line of
        // conflict.txt, while feature.txt merges without conflict and is left staged as an
        // addition.
        ours = repo.commit_all("ours");
        // A failing exit code is the wanted outcome: Git stops the merge and leaves MERGE_HEAD,
        // the unmerged index entries and the conflict markers in the file.
        EXPECT_NE(repo.try_git({"merge", "--no-edit", "-q", "feature"}).exit_code, 0);
    }

    [[nodiscard]] std::string path() const { return repo.str(); }
    // Git keeps MERGE_HEAD while a merge is in progress and removes it on abort or commit, so its
    // presence tells whether the merge still stands.
    [[nodiscard]] bool merging() const { return std::filesystem::exists(repo.path() / ".git/MERGE_HEAD"); }
    // Lists untracked files one by one as well, so an empty string means no staged, unstaged or
    // untracked change; ignored files are not shown.
    [[nodiscard]] std::string status() const { return repo.git({"status", "--porcelain=v1", "--untracked-files=all"}); }
};

// Starts from the mem_a row of the executing record and replaces just the branch and the two
// commits. State, path and the remaining fields keep the values of that record, so each test sets
// the state it needs.
v1::MergeParticipantRecord row_for(const std::string& before, const std::string& source) {
    auto row = test::executing_record().participants.at("mem_a");
    row.target_branch = "main";
    row.before_commit = before;
    row.source_commit = source;
    return row;
}

// The row a stopped merge records: its conflicted paths and the hashes of those files.
v1::MergeParticipantRecord conflicted_row(const git::GitRepository& git, const MemberRepo& member) {
    // Needs a member stopped in its conflict and not edited since: the paths and hashes below are
    // read from the live checkout and become the evidence that later states are compared with.
    auto row = row_for(member.ours, member.feature);
    row.state = PS::Conflicted;
    row.expected_merge_head = member.feature;
    const auto state = git.merge_state(member.path());
    // The result holds an optional: the first test is for a failed read, the second for a member
    // with no merge in progress.
    EXPECT_TRUE(state && *state);
    row.conflict_paths = (*state)->conflict_paths;
    const auto snapshot = git.merge_conflict_snapshot(member.path(), {member.ours, member.feature});
    EXPECT_TRUE(snapshot.has_value());
    // These hashes cover the files as the stopped merge left them, conflict markers included, so
    // any later edit of such a file shows as a different hash.
    for (const auto& file : snapshot->files) {
        row.conflict_snapshot.push_back({file.path, file.sha256});
    }
    return row;
}

// GoogleTest builds a new fixture for each test, so changes to `record` do not carry over. The
// tests pass the path of their own repository for the Git work, while refusal texts show the
// recorded path 'apps/a'.
class ParticipantRollback : public ::testing::Test {
protected:
    git::Git2Repository git = git::Git2Repository::create();
    v1::MergeOperationRecordV1 record = test::rolling_back_record();
};

// Follows one abort through its whole course: Before, executed, After, and then a second execution
// that is refused.
TEST_F(ParticipantRollback, ConflictIsAbortedBackToTheBeforeCommitOnce) {
    MemberRepo member;
    member.stop_in_conflict();
    const auto row = conflicted_row(git, member);
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
              RollbackClass::Before);

    ASSERT_TRUE(execute_v1_participant_rollback(git, git, member.path(), record, "mem_a", row, Kind::AbortConflict, operation::wall_clock_ms()));
    EXPECT_FALSE(member.merging());
    // The merge is undone but main keeps its own commit: the way back leads to the before commit
    // `ours`, not to the common base.
    EXPECT_EQ(member.repo.rev("HEAD"), member.ours);
    EXPECT_EQ(member.status(), "");
    EXPECT_EQ(test::read_file(member.repo.path() / "conflict.txt"), "ours\n");
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
              RollbackClass::After);

    // Execution is not repeatable. The member now answers After, and a step that may start from
    // the exact before state alone must refuse instead of quietly succeeding.
    auto again = execute_v1_participant_rollback(git, git, member.path(), record, "mem_a", row, Kind::AbortConflict, operation::wall_clock_ms());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(again.error().message(), "member 'mem_a' at 'apps/a': participant rollback is not at its exact before state");
}

TEST_F(ParticipantRollback, ConflictClassesOfHandAbortAndEdit) {
    {
        // The row is taken before the abort by hand. Afterwards the member is where the rollback
        // would have put it, so the class is After and nothing is left to do.
        MemberRepo member;
        member.stop_in_conflict();
        const auto row = conflicted_row(git, member);
        member.repo.git({"merge", "--abort"});
        EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
                  RollbackClass::After);
    }
    {
        MemberRepo member;
        member.stop_in_conflict();
        const auto row = conflicted_row(git, member);
        // The merge is still in progress, but the file's hash no longer matches the recorded
        // snapshot, so the state is neither the recorded conflict nor the before commit.
        member.repo.write("conflict.txt", "resolved by hand\n");
        EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
                  RollbackClass::Ambiguous);
        auto refused = execute_v1_participant_rollback(git, git, member.path(), record, "mem_a", row, Kind::AbortConflict, operation::wall_clock_ms());
        ASSERT_FALSE(refused);
        // The refused execution must leave the merge and the user's text as they were, because an
        // abort would have overwritten the edit.
        EXPECT_TRUE(member.merging());
        EXPECT_EQ(test::read_file(member.repo.path() / "conflict.txt"), "resolved by hand\n");
    }
    {
        // Without an expected merge head the source commit is the merge head compared.
        MemberRepo member;
        member.stop_in_conflict();
        auto row = conflicted_row(git, member);
        row.expected_merge_head.reset();
        EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
                  RollbackClass::Before);
        // With the expected head gone, the source commit is compared with the live merge head.
        // `base` is not the commit being merged, so the same untouched conflict changes from
        // Before to Ambiguous.
        row.source_commit = member.base;
        EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict),
                  RollbackClass::Ambiguous);
    }
}

// Where a member stopped in its conflict stands for an abort: the stopped conflict answers
// `StoppedConflict` exactly where the step's observation answers `Before`, since that answer
// stands in for the observation; every other state keeps the observation's own answer, a class
// or a refusal.
struct InsideCallCase {
    const char* name;
    // Made on the member after the stop, and on the row the record keeps.
    void (*change)(MemberRepo&);
    // Edits the row after it was taken from the live conflict, which lets a case make record and
    // checkout disagree without touching the member.
    void (*recorded)(v1::MergeParticipantRecord&, const MemberRepo&);
    AbortInsideCall inside;
    // Holds a class when the observation answers, or an error code when it refuses; the loop picks
    // its checks by the alternative held.
    std::variant<RollbackClass, model::ErrorCode> observed;
};

TEST_F(ParticipantRollback, TheStoppedConflictIsToldApartInsideTheAbortsCall) {
    const auto keep = [](MemberRepo&) {};
    const auto as_recorded = [](v1::MergeParticipantRecord&, const MemberRepo&) {};
    // A merge head that does not match gives None, a matching head with other file content or
    // index gives CutShort, and a tree already back at the before commit with the merge state left
    // gives CheckedOut. The first two rows are the ones that pair StoppedConflict with Before.
    const InsideCallCase cases[] = {
        {"untouched", keep, as_recorded, AbortInsideCall::StoppedConflict, RollbackClass::Before},
        // Without an expected merge head the source commit is the merge head compared.
        {"source as merge head", keep,
         [](v1::MergeParticipantRecord& row, const MemberRepo&) { row.expected_merge_head.reset(); },
         AbortInsideCall::StoppedConflict, RollbackClass::Before},
        {"another merge head", keep,
         [](v1::MergeParticipantRecord& row, const MemberRepo& member) {
             row.expected_merge_head.reset();
             row.source_commit = member.base;
         },
         AbortInsideCall::None, RollbackClass::Ambiguous},
        {"other bytes recorded for the conflicted file", keep,
         [](v1::MergeParticipantRecord& row, const MemberRepo&) {
             // Here the record changes and the file does not. The mismatch is judged like an edit
             // by hand, so the next row expects the same two answers.
             row.conflict_snapshot.front().sha256 = std::string(64, '0');
         },
         AbortInsideCall::CutShort, RollbackClass::Ambiguous},
        {"resolved by hand", [](MemberRepo& member) { member.repo.write("conflict.txt", "resolved by hand\n"); },
         as_recorded, AbortInsideCall::CutShort, RollbackClass::Ambiguous},
        {"resolved and staged",
         [](MemberRepo& member) {
             member.repo.write("conflict.txt", "resolved by hand\n");
             // Staging replaces the unmerged index entries of the path with a single one. The
             // observation then refuses with DirtyMember instead of giving a class, while the
             // unstaged edit in the row above is Ambiguous.
             member.repo.git({"add", "conflict.txt"});
         },
         as_recorded, AbortInsideCall::CutShort, model::ErrorCode::DirtyMember},
        {"checked out, merge state left",
         [](MemberRepo& member) { member.repo.git({"read-tree", "-u", "--reset", member.ours}); }, as_recorded,
         AbortInsideCall::CheckedOut, RollbackClass::Ambiguous},
        {"aborted by hand", [](MemberRepo& member) { member.repo.git({"merge", "--abort"}); }, as_recorded,
         AbortInsideCall::None, RollbackClass::After},
    };
    for (const InsideCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemberRepo member;
        member.stop_in_conflict();
        auto row = conflicted_row(git, member);
        // One case writes to the first snapshot entry, and front() on an empty vector is
        // undefined, so this check has to come before the case runs.
        ASSERT_FALSE(row.conflict_snapshot.empty());
        c.recorded(row, member);
        c.change(member);
        // Both questions are asked of the same member and row, with no change between them, so
        // their answers can be set side by side.
        const auto inside = abort_inside_call(git, member.path(), record, "mem_a", row);
        ASSERT_TRUE(inside) << inside.error().display();
        EXPECT_EQ(*inside, c.inside);
        const auto observed = observe_v1_participant_rollback(git, member.path(), record, "mem_a", row,
                                                              Kind::AbortConflict);
        // get_if returns a null pointer when the case holds a class, which leads to the branch
        // that expects an answer.
        if (const auto* refused = std::get_if<model::ErrorCode>(&c.observed)) {
            ASSERT_FALSE(observed);
            EXPECT_EQ(observed.error().code(), *refused) << observed.error().display();
        } else {
            ASSERT_TRUE(observed) << observed.error().display();
            EXPECT_EQ(*observed, std::get<RollbackClass>(c.observed));
        }
    }
}

// A root whose record holds a candidate it cannot name the files of: the observation refuses it
// before it reads the member, and the stopped conflict, which stands for it, refuses it alike.
TEST_F(ParticipantRollback, TheStoppedConflictRefusesWhatTheObservationRefuses) {
    MemberRepo member;
    member.stop_in_conflict();
    const auto row = conflicted_row(git, member);
    auto published = test::completed_record();
    ASSERT_TRUE(published.publication && published.publication->candidate);
    // With the candidate complete, "@root" answers like a member does. This shows that the refusal
    // below comes from the removed marker path and not from the target or the repository.
    EXPECT_EQ(abort_inside_call(git, member.path(), published, "@root", row), AbortInsideCall::StoppedConflict);
    // Without this path the files of the candidate can no longer be listed, and a checkout cannot
    // be judged without knowing which files to leave out.
    published.publication->candidate_marker_path.reset();
    const auto observed = observe_v1_participant_rollback(git, member.path(), published, "@root", row,
                                                          Kind::AbortConflict);
    ASSERT_FALSE(observed);
    const auto inside = abort_inside_call(git, member.path(), published, "@root", row);
    ASSERT_FALSE(inside);
    // Code and message are compared with those of the observation, not with fixed texts, so the
    // two calls must refuse in the same words.
    EXPECT_EQ(inside.error().code(), observed.error().code());
    EXPECT_EQ(inside.error().message(), observed.error().message());
}

// Covers the reset of a branch that already holds the merge result: the branch, the index and the
// working tree have to go back together.
TEST_F(ParticipantRollback, IntegratedBranchMovesBackWithItsCheckout) {
    MemberRepo member;
    // stop_in_conflict() was not called, so main is still at `base` and can fast-forward to
    // `feature`.
    member.repo.git({"merge", "--ff-only", "-q", "feature"});
    auto row = row_for(member.base, member.feature);
    row.state = PS::FastForwarded;
    row.resulting_commit = member.feature;
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::ResetIntegrated),
              RollbackClass::Before);
    ASSERT_TRUE(execute_v1_participant_rollback(git, git, member.path(), record, "mem_a", row, Kind::ResetIntegrated, operation::wall_clock_ms()));
    EXPECT_EQ(member.repo.rev("HEAD"), member.base);
    // HEAD must still name the branch. A reset that detached HEAD would show the right commit and
    // yet leave the user off main.
    EXPECT_EQ(member.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_FALSE(std::filesystem::exists(member.repo.path() / "feature.txt"));
    EXPECT_EQ(member.status(), "");
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::ResetIntegrated),
              RollbackClass::After);
    // Reads the newest reflog entry of main, which shows that the branch itself was moved and
    // carries the rollback's own message.
    const std::string reflog = member.repo.git({"reflog", "-1", "--format=%gs", "main"});
    EXPECT_EQ(reflog, "qvt checked merge rollback");

    // A result equal to the before commit: both forms hold, so neither is exact.
    row.resulting_commit = member.base;
    // Before asks for the branch at the resulting commit and After for it at the before commit.
    // With `base` in both fields a branch at `base` meets both, and the answer is Ambiguous.
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::ResetIntegrated),
              RollbackClass::Ambiguous);
    // Without a resulting commit there is no before form to compare with, so the call refuses
    // instead of choosing a class.
    row.resulting_commit.reset();
    auto no_result = observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::ResetIntegrated);
    ASSERT_FALSE(no_result);
    EXPECT_EQ(no_result.error().message(), "member 'mem_a' at 'apps/a': integrated rollback has no recorded result commit");
}

TEST_F(ParticipantRollback, DirtIsNeitherBeforeNorAfter) {
    MemberRepo member;
    member.repo.git({"merge", "--ff-only", "-q", "feature"});
    auto row = row_for(member.base, member.feature);
    row.state = PS::FastForwarded;
    row.resulting_commit = member.feature;
    // Branch and commit still match the recorded result, so this untracked file alone turns Before
    // into Ambiguous.
    member.repo.write("untracked.txt", "mine\n");
    EXPECT_EQ(observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::ResetIntegrated),
              RollbackClass::Ambiguous);
    EXPECT_FALSE(execute_v1_participant_rollback(git, git, member.path(), record, "mem_a", row, Kind::ResetIntegrated, operation::wall_clock_ms()));
    // After the refusal the branch is still at the merged commit and the untracked file is intact.
    EXPECT_EQ(member.repo.rev("HEAD"), member.feature);
    EXPECT_EQ(test::read_file(member.repo.path() / "untracked.txt"), "mine\n");
}

// Checks participants that rollback leaves alone: the row must be in a state without a mutation,
// and the live checkout must match what it records.
TEST_F(ParticipantRollback, NoMutationParticipantMustStandWhereRecorded) {
    MemberRepo member;
    auto row = row_for(member.base, member.feature);
    const auto verify = [&](const v1::MergeParticipantRecord& checked) {
        return verify_v1_no_mutation_participant(git, test::native_file_system(), member.path(), record, "mem_a",
                                                 checked, authority::way_back::Command::Abort);
    };
    // The member stands clean on main at its before commit, which satisfies each of these four
    // states.
    for (const PS state : {PS::Planned, PS::UpToDate, PS::Failed, PS::Unattempted}) {
        row.state = state;
        EXPECT_TRUE(verify(row));
    }
    // Merged is refused although nothing on disk differs, and the message shows the same branch
    // and commit on both sides. Such a row needs a real rollback step, not this check.
    row.state = PS::Merged;
    row.resulting_commit = member.base;
    auto merged = verify(row);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(),
              "member 'mem_a' at 'apps/a': no-mutation rollback participant does not exactly match its recorded "
              "checkout; recorded branch 'main' at " + member.base + ", live branch 'main' at " + member.base +
                  "; `qvt merge --abort` takes the merge back");

    // The user's commit on the member, and an edit: the refusal names the commands that keep both and
    // put the member back; run as written, the member is exactly where the abort takes it.
    row.state = PS::Failed;
    row.resulting_commit.reset();
    // The commit moves main past the before commit and the edit dirties a tracked file, so the way
    // back has to save two kinds of work.
    const std::string user = member.repo.commit_file("later.txt", "x\n", "moved on");
    member.repo.write("other.txt", "edited\n");
    const auto moved = verify(row);
    ASSERT_FALSE(moved);
    const std::string& message = moved.error().message();
    // The order of the commands matters: the branch keeps the new commit and the stash keeps the
    // edit before `git reset --hard` would drop both. The branch name ends in the first 12
    // characters of the commit.
    EXPECT_EQ(message, "member 'mem_a' at 'apps/a': no-mutation rollback participant does not exactly match its "
                       "recorded checkout; recorded branch 'main' at " + member.base + ", live branch 'main' at " +
                           user + ", 1 changed file; `git branch merge-kept-" + user.substr(0, 12) + " " + user +
                           "` in 'apps/a' keeps the commits up to " + user +
                           " on a branch of their own, then `git --literal-pathspecs stash push --include-untracked -- 'other.txt'` in "
                           "'apps/a' keeps the other files in a stash, then `git reset --hard " + member.base +
                           "` in 'apps/a' puts it back at its before commit, then `qvt merge --abort` takes the merge back");
    for (const auto& [command, directory] : test::quoted_commands(message, "/")) {
        // Stops at the closing qvt command, so the Git commands alone are run here.
        if (command.starts_with("qvt merge")) break;
        // sh takes the argument after the script as $0, so the member's path reaches cd without
        // being pasted into the script text.
        EXPECT_EQ(test::run_program({"sh", "-c", "cd \"$0\" && " + command, member.path()}), 0) << command;
    }
    // The same row that was refused now passes, which shows that the printed commands lead to the
    // state the check asks for.
    EXPECT_TRUE(verify(row));
    // A ref that contains the user's commit proves it is still reachable after the reset, and the
    // stash entry proves the same for the edit.
    EXPECT_NE(member.repo.git({"for-each-ref", "--contains", user}), "");
    EXPECT_EQ(member.repo.git({"stash", "list"}).empty(), false);
}

// A resolution staged in the conflicted member is the user's work a rollback would discard: the
// refusal names the member and the command that goes on with it.
TEST_F(ParticipantRollback, AStagedResolutionIsRefusedNamingTheMemberAndTheContinue) {
    MemberRepo member;
    member.stop_in_conflict();
    // Taken before the resolution is staged, so the row still describes the unresolved conflict
    // that the index is compared with.
    const auto row = conflicted_row(git, member);
    member.repo.write("conflict.txt", "resolved\n");
    member.repo.git({"add", "conflict.txt"});
    const auto refused = observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message(),
              "member 'mem_a' at 'apps/a': merge conflict index no longer matches its original unresolved state; a "
              "resolution of the conflict is staged there: once every conflict is resolved and staged, `qvt merge "
              "--continue` commits it and goes on; or `git stash push --include-untracked` in 'apps/a' keeps every "
              "change there in a stash, the staged resolution apart from the edits on it, and ends the merge in "
              "progress there, then `qvt merge --abort` takes the merge back");
    // The error names the member as a field as well as in its text, so a caller need not parse the
    // message.
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    // Observation must not end the merge, since the continue that the message offers needs it
    // still in progress.
    EXPECT_TRUE(member.merging());
}

// A resolution as ours is a staged resolution. Where anything beside it differs from the before
// commit (here the merge's clean addition, kept beside it), the stash the refusal
// names keeps it; Git's own merge abort is named only where nothing differs.
TEST_F(ParticipantRollback, AResolutionAsOursWithWorkBesideItIsKeptByTheStash) {
    const std::string stash =
        "member 'mem_a' at 'apps/a': merge conflict index no longer matches its original unresolved state; a "
        "resolution of the conflict is staged there: once every conflict is resolved and staged, `qvt merge "
        "--continue` commits it and goes on; or `git stash push --include-untracked` in 'apps/a' keeps every "
        "change there in a stash, the staged resolution apart from the edits on it, and ends the merge in "
        "progress there, then `qvt merge --abort` takes the merge back";
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> beside;
        bool whole;  // the merge's clean addition taken out of the resolution too
        std::string message;
    };
    const std::vector<Case> cases = {
        {"as ours, with the merge's clean addition", [](const GitFixture&) {}, false, stash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemberRepo member;
        member.stop_in_conflict();
        const auto row = conflicted_row(git, member);
        // Writes our side over the conflicted file and stages it. conflict.txt then equals the
        // before commit, but feature.txt is still staged as an addition, so the index as a whole
        // differs from that commit.
        member.repo.git({"checkout", "--ours", "conflict.txt"});
        member.repo.git({"add", "conflict.txt"});
        if (c.whole) {
            member.repo.git({"rm", "-q", "-f", "feature.txt"});
        }
        c.beside(member.repo);
        const auto refused = observe_v1_participant_rollback(git, member.path(), record, "mem_a", row, Kind::AbortConflict);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember);
        // The full text is compared, which pins down that the stash is offered here and not Git's
        // own merge abort.
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_TRUE(member.merging());
    }
}

TEST_F(ParticipantRollback, TerminalParticipantExactOnlyAtItsBeforeCommit) {
    MemberRepo member;
    auto row = row_for(member.base, member.feature);
    row.state = PS::RolledBack;
    row.resulting_commit = member.feature;
    // A rolled back row still records the merge's result. The live branch is judged against the
    // before commit, so it counts as exact at `base` although `feature` is in the row.
    EXPECT_EQ(terminal_v1_participant_is_exact(git, member.path(), row, {}), true);
    row.state = PS::Merged;
    // The checkout has not changed; a state that is not a finished rollback is enough to make the
    // answer false.
    EXPECT_EQ(terminal_v1_participant_is_exact(git, member.path(), row, {}), false);
    row.state = PS::Aborted;
    // The row says Aborted, which would fit a clean checkout at `base`, but main is now at `ours`
    // and a merge is open.
    member.stop_in_conflict();  // a merge in progress, HEAD moved on
    EXPECT_EQ(terminal_v1_participant_is_exact(git, member.path(), row, {}), false);
}

// A member the record proves the merge never acted on, whose branch the user moved on from its
// before commit with commits of their own: the abort leaves it as it is (the no-mutation check
// passes before the abort, the terminal check after it), while every other row, or the same
// commits in any other form, is still refused.
TEST_F(ParticipantRollback, AMemberTheMergeNeverActedOnKeepsTheUsersCommitsOnTop) {
    // Each case pairs a change to the row with a change to the repository and says whether the
    // member may stay as it is. The state also selects which of the two checks is asked.
    struct Case {
        const char* name;
        PS state;
        void (*row_edit)(v1::MergeParticipantRecord&, const MemberRepo&);
        void (*live)(MemberRepo&);
        bool left_alone;
    };
    const auto none = [](v1::MergeParticipantRecord&, const MemberRepo&) {};
    // Adds one user commit on main, directly on top of the before commit, and leaves the checkout
    // clean.
    const auto on_top = [](MemberRepo& m) { m.repo.commit_file("mine.txt", "mine\n", "user work"); };
    const Case cases[] = {
        {"planned, commits on top", PS::Planned, none, on_top, true},
        {"unattempted, commits on top", PS::Unattempted, none, on_top, true},
        {"aborted untouched, commits on top", PS::Aborted, none, on_top, true},
        {"failed, commits on top", PS::Failed,
         [](v1::MergeParticipantRecord& row, const MemberRepo&) {
             // The checkout is the same as in the accepted cases. A recorded error means that the
             // merge tried something here, so the record no longer proves it never acted.
             row.error = v1::MergeRecordError{model::ErrorCode::GitCommandFailed, "failed", std::nullopt};
         },
         on_top, false},
        {"up to date, commits on top", PS::UpToDate,
         [](v1::MergeParticipantRecord& row, const MemberRepo& m) { row.resulting_commit = m.base; }, on_top, false},
        {"planned with its action pending", PS::Planned,
         [](v1::MergeParticipantRecord& row, const MemberRepo& m) {
             // A pending action means the merge may have been stopped while it was moving the
             // branch, so commits beyond the before commit cannot be put down to the user.
             v1::PendingMergeAction action;
             action.kind = v1::PendingMergeActionKind::FastForward;
             action.target_branch = "main";
             action.before_commit = m.base;
             action.source_commit = m.feature;
             row.pending_action = action;
         },
         on_top, false},
        {"aborted from its conflict, commits on top", PS::Aborted,
         [](v1::MergeParticipantRecord& row, const MemberRepo& m) {
             // The merge head and the conflicted path show that the merge did act on this member
             // before it was aborted, unlike the untouched Aborted row above.
             row.expected_merge_head = m.feature;
             row.conflict_paths = {"conflict.txt"};
         },
         on_top, false},
        {"planned, commits on another branch", PS::Planned, none,
         [](MemberRepo& m) {
             // The commit descends from the before commit, but it is on a branch other than the
             // recorded main.
             m.repo.git({"checkout", "-q", "-b", "other"});
             m.repo.commit_file("mine.txt", "mine\n", "user work");
         },
         false},
        {"planned, detached on a commit on top", PS::Planned, none,
         [](MemberRepo& m) {
             // The commit is on main too, but HEAD no longer names a branch, so the recorded
             // checkout cannot be confirmed. In the next case the before commit is `feature`,
             // which a commit made on top of `base` does not descend from.
             m.repo.commit_file("mine.txt", "mine\n", "user work");
             m.repo.git({"checkout", "-q", "--detach", "HEAD"});
         },
         false},
        {"planned, commits that do not descend from its before commit", PS::Planned,
         [](v1::MergeParticipantRecord& row, const MemberRepo& m) { row.before_commit = m.feature; }, on_top, false},
        {"planned, a merge in progress on top", PS::Planned, none,
         [](MemberRepo& m) { m.stop_in_conflict(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemberRepo member;
        auto row = row_for(member.base, member.feature);
        row.state = c.state;
        // row_for() copies a row of an executing merge. Clearing these fields removes the traces
        // of merge activity it may hold, so what row_edit adds is the one sign left in a case.
        row.resulting_commit.reset();
        row.expected_merge_head.reset();
        row.conflict_paths.clear();
        row.conflict_snapshot.clear();
        row.error.reset();
        row.pending_action.reset();
        c.row_edit(row, member);
        c.live(member);
        // An aborted row is already terminal and goes to the terminal check; the other states are
        // asked before an abort and go to the no-mutation check. The expected answer means the
        // same for both.
        if (c.state == PS::Aborted) {
            EXPECT_EQ(terminal_v1_participant_is_exact(git, member.path(), row, {}), c.left_alone);
        } else {
            EXPECT_EQ(verify_v1_no_mutation_participant(git, test::native_file_system(), member.path(), record, "mem_a", row,
                                                        authority::way_back::Command::Abort).has_value(),
                      c.left_alone);
        }
    }
}

TEST_F(ParticipantRollback, OnlyTheRootOfAPublishedMergeHasExclusions) {
    auto published = test::completed_record();
    // A member of a published merge gets an empty list, and so does the root of a record without a
    // candidate: both conditions must hold for exclusions.
    EXPECT_EQ(checkout_exclusions(published, "mem_a"), std::vector<std::string>{});
    EXPECT_EQ(checkout_exclusions(record, "@root"), std::vector<std::string>{});
    auto root = checkout_exclusions(published, "@root");
    ASSERT_TRUE(root) << root.error().display();
    const auto files = candidate_files(published);
    ASSERT_TRUE(files) << files.error().display();
    std::vector<std::string> expected;
    for (const auto& file : *files) expected.push_back(file.path);
    // The exclusions come back in sorted order, so the candidate's paths are sorted before the two
    // lists are compared.
    std::ranges::sort(expected);
    EXPECT_EQ(*root, expected);
    EXPECT_FALSE(expected.empty());
    // The publication writes the lock file but not the manifest. An edit of qvt.yml at the root
    // therefore still counts as the user's own change.
    EXPECT_NE(std::ranges::find(expected, "qvt.conf/qvt.lock.yml"), expected.end());
    EXPECT_EQ(std::ranges::find(expected, "qvt.conf/qvt.yml"), expected.end());
}

// While the publication's candidate is recorded, its files at the root are the evidence rollback's
// to take back: the root's checkout is clean without them, and only without them.
TEST_F(ParticipantRollback, ARootWithACandidateIsCleanExceptForThePublicationsFiles) {
    GitFixture root{"root"};
    root.write("qvt.conf/qvt.yml", "manifest\n");
    root.write("qvt.conf/qvt.lock.yml", "lock\n");
    const std::string head = root.commit_all("workspace");
    auto published = test::completed_record();
    // Before and source commit are the same, which fits an up-to-date row: the merge had nothing
    // to do at the root.
    auto row = row_for(head, head);
    row.state = PS::UpToDate;
    // Captures `row` by reference, so the resulting commit set further down is seen by later
    // calls.
    const auto verify_as = [&](const v1::MergeOperationRecordV1& checked, const std::string& target) {
        return verify_v1_no_mutation_participant(git, test::native_file_system(), root.str(), checked, target, row,
                                                 authority::way_back::Command::Abort);
    };
    const auto verify = [&] { return verify_as(published, "@root"); };
    EXPECT_TRUE(verify());
    // The lock file is one of the candidate's files, so changing it leaves the root as good as
    // clean, whatever its new content is.
    root.write("qvt.conf/qvt.lock.yml", "published lock\n");
    EXPECT_TRUE(verify()) << verify().error().display();
    // The same edit is dirt for a member, and for the root of a record without a candidate.
    EXPECT_FALSE(verify_as(published, "mem_a"));
    // The checkout is the same for all three calls. Either a member as target or a record without
    // a candidate removes the exclusion, and the changed lock file is dirt again.
    EXPECT_FALSE(verify_as(record, "@root"));
    // The way back keeps the user's edit and leaves the publication's file to the evidence rollback.
    row.resulting_commit = head;
    // The lock file is still changed from above, so the checkout now differs in one excluded file
    // and one that is not.
    root.write("qvt.conf/qvt.yml", "edited manifest\n");
    const auto manifest = verify();
    ASSERT_FALSE(manifest);
    // The text counts 2 changed files, but the stash command names the manifest alone. HEAD has
    // not moved, so no branch or reset is offered, and 'apps/a' appears because row_for() copied
    // the path of mem_a.
    EXPECT_NE(manifest.error().message().find(
                  "no-mutation rollback participant does not exactly match its recorded checkout; recorded branch "
                  "'main' at " + head + ", live branch 'main' at " + head +
                  ", 2 changed files; `git --literal-pathspecs stash push --include-untracked -- 'qvt.conf/qvt.yml'` in 'apps/a' keeps "
                  "the other files in a stash, then `qvt merge --abort` takes the merge back"),
              std::string::npos)
        << manifest.error().message();
}

}  // namespace
}  // namespace qvt::merge::integration::participants
