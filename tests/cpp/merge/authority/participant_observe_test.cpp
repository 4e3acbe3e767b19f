#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/participant_live.hpp"
#include "member_repos.hpp"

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
}

}  // namespace
}  // namespace qvt::merge::authority::observe
