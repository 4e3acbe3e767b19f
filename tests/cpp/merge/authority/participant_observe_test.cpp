#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/participant_live.hpp"
#include "member_repos.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::merge::authority::observe {
namespace {

using namespace qvt::test::member_repos;
using DK = mv1::ParticipantDriftKind;

// A merge stopped at its conflict with the conflicted files' digests recorded: aborting is ready
// until a conflicted file is edited (the abort's checkout would discard the edit); continuing,
// which is what the edit is for, is judged as before.
TEST(ObserveParticipant, EditedConflictedFileBlocksOnlyTheAbort) {
    const auto git = git::Git2Repository::create();
    const auto files = filesystem::NativeFileSystem::create();
    Workspace ws;
    const std::string relative = "apps/a";
    const std::string base = ws.init(relative);
    const std::string source = ws.side_commit(relative, "feature", base, "a.txt", "feature\n");
    const std::string before = ws.commit(relative, "a.txt", "main\n", "main work");
    EXPECT_NE(ws.try_git(relative, {"merge", "-q", source}).exit_code, 0);

    mv1::MergeParticipantRecord row = planned_row(relative, before, source);
    row.state = mv1::ParticipantState::Conflicted;
    row.expected_merge_head = source;
    row.conflict_paths = {"a.txt"};
    const auto taken = git.merge_conflict_snapshot((ws.root() / relative).string(),
                                                   git::GitMergeRecoveryInputs{before, source});
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    for (const auto& file : taken->files) {
        mv1::ConflictFileEvidence evidence;
        evidence.path = file.path;
        evidence.sha256 = file.sha256;
        row.conflict_snapshot.push_back(evidence);
    }

    const auto stopped = observe_participant(git, *files, ws.root(), "mem_a", row);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_TRUE(stopped->ready_to_abort);
    EXPECT_TRUE(stopped->recorded_conflict_intact);

    ws.write(relative, "a.txt", "resolved by hand\n");
    const auto edited = observe_participant(git, *files, ws.root(), "mem_a", row);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_FALSE(edited->ready_to_abort);
    EXPECT_NE(std::ranges::find(edited->abort_blockers, DK::WorktreeModified), edited->abort_blockers.end());
    EXPECT_EQ(edited->drift.size(), stopped->drift.size());
    EXPECT_EQ(edited->ready_to_continue, stopped->ready_to_continue);

    // The resolution staged: the index is no longer the conflict's, so the abort, which refuses to
    // discard it, is blocked; the continue, which commits it, is ready.
    ws.git(relative, {"add", "a.txt"});
    const auto staged = observe_participant(git, *files, ws.root(), "mem_a", row);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    EXPECT_FALSE(staged->ready_to_abort);
    EXPECT_NE(std::ranges::find(staged->abort_blockers, DK::IndexModified), staged->abort_blockers.end());
    EXPECT_TRUE(staged->ready_to_continue);
}

// Status tells each drift row with the commands that put the member back, the user's commits kept
// on a branch before anything moves: run as written, no commit of the user's is left on no ref and
// the member is back where the merge can go on.
TEST(ObserveParticipant, DriftRowsCarryTheWayBackThatKeepsTheUsersCommits) {
    const auto git = git::Git2Repository::create();
    const auto files = filesystem::NativeFileSystem::create();
    struct Case {
        const char* name;
        mv1::ParticipantState state;
        std::vector<std::string> git_steps;  // the user's own work, in order
    };
    const Case cases[] = {
        {"a commit on a member not yet reached", mv1::ParticipantState::Planned, {"commit"}},
        {"a commit on a fast-forwarded result, then a branch of its own", mv1::ParticipantState::FastForwarded,
         {"commit", "checkout -b other"}},
        {"the result amended", mv1::ParticipantState::FastForwarded, {"amend"}},
        {"reset to an older commit, an untracked file beside", mv1::ParticipantState::FastForwarded,
         {"reset base", "untracked"}},
    };
    for (const Case& c : cases) {
        Workspace ws;
        const std::string relative = "apps/a";
        const std::string base = ws.init(relative);
        const std::string source = ws.side_commit(relative, "feature", base, "b.txt", "feature\n");
        mv1::MergeParticipantRecord row = planned_row(relative, base, source);
        row.state = c.state;
        std::string at = base;
        if (c.state == mv1::ParticipantState::FastForwarded) {
            ws.git(relative, {"merge", "-q", "--ff-only", source});
            row.resulting_commit = source;
            at = source;
        }
        std::vector<std::string> users;
        for (const std::string& step : c.git_steps) {
            if (step == "commit") users.push_back(ws.commit(relative, "mine.txt", "mine\n", "user work"));
            if (step == "checkout -b other") ws.git(relative, {"checkout", "-q", "-b", "other"});
            if (step == "amend") {
                ws.git(relative, {"commit", "-q", "--amend", "-m", "amended"});
                users.push_back(ws.git(relative, {"rev-parse", "HEAD"}));
            }
            if (step == "reset base") ws.git(relative, {"reset", "-q", "--hard", base});
            if (step == "untracked") ws.write(relative, "notes.txt", "mine\n");
        }
        const auto seen = observe_participant(git, *files, ws.root(), "mem_a", row);
        ASSERT_TRUE(seen.has_value()) << c.name << ": " << seen.error().message();
        ASSERT_FALSE(seen->drift.empty()) << c.name;
        const std::string told = seen->drift.front().message;
        for (const mv1::ParticipantDrift& drift : seen->drift) {
            EXPECT_NE(drift.message.find("; recorded branch 'main' at " + at), std::string::npos) << c.name << ": " << drift.message;
            EXPECT_TRUE(drift.message.ends_with(told.substr(told.find("; recorded branch")))) << c.name;
        }
        EXPECT_TRUE(told.ends_with("`qvt merge --continue` goes on or `qvt merge --abort` takes the merge back")) << told;
        EXPECT_EQ(test::run_quoted_git_commands(told, ws.root()), "qvt merge --continue") << told;
        for (const std::string& commit : users) {
            EXPECT_NE(ws.git(relative, {"for-each-ref", "--contains", commit}), "") << c.name << ": " << told;
        }
        const auto after = observe_participant(git, *files, ws.root(), "mem_a", row);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->drift.empty()) << c.name << ": " << told;
        EXPECT_TRUE(after->ready_to_continue) << c.name;
        EXPECT_TRUE(after->ready_to_abort) << c.name;
    }
}

}  // namespace
}  // namespace qvt::merge::authority::observe
