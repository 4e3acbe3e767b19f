/*
 * Checks the verdict on a merge participant's live repository state, and the validation of the
 * path that leads to it. The verdict tests build a row with member_row, derive a live state that
 * agrees with it through exact_live, spoil chosen facts and pass both to classify_participant,
 * which reports drift and whether a continue or an abort may go ahead. No repository is opened for
 * them: the facts are plain values. The path test does use a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "merge/authority/participant_live.hpp"
#include "merge/authority/participant_path.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::authority::observe {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using DK = mv1::ParticipantDriftKind;
using PS = mv1::ParticipantState;

// ---------------------------------------------------------------------------------------------
// The verdict on live facts

const std::string kBefore(40, 'b');
const std::string kSource(40, 'd');
// Appears in no row, so a live head with this id is never the recorded before or source commit.
const std::string kOther(40, '9');

mv1::MergeParticipantRecord member_row(PS state) {
    mv1::MergeParticipantRecord row;
    row.path = "libs/m";
    row.target_kind = mv1::MergeTargetKind::Member;
    row.target_branch = "main";
    row.before_commit = kBefore;
    row.source_commit = kSource;
    row.state = state;
    // These states record a result, and the source commit serves as that result for all three. An
    // up-to-date row gets none here; the table test sets it to the before commit itself.
    if (state == PS::Merged || state == PS::FastForwarded || state == PS::Continued) {
        row.resulting_commit = kSource;
    }
    if (state == PS::Conflicted) {
        row.expected_merge_head = kSource;
    }
    return row;
}

// A repository exactly where `row` says it should be.
ParticipantLiveState exact_live(const mv1::MergeParticipantRecord& row) {
    ParticipantLiveState live;
    // Dereferenced unchecked, so the row must be in a state for which expected_head gives a
    // commit.
    const std::string head = *expected_head(row);
    live.branch = row.target_branch;
    live.head = head;
    live.target_ref_commit = head;
    live.head_relation = HeadRelation::Same;
    // A conflicted row is in place only while its merge is still open, with a MERGE_HEAD equal to
    // the expected_merge_head set by member_row.
    if (row.state == PS::Conflicted) {
        live.repository_state = git::GitRepositoryState::Merge;
        live.native_merge = git::GitNativeMergeState{kSource, {"conflicted.txt"}};
    }
    return live;
}

// Keeps order and duplicates, so the table can check both the sequence of drift rows and a kind
// that is reported twice.
std::vector<DK> kinds_of(const MergeParticipantObservation& observation) {
    std::vector<DK> kinds;
    for (const auto& drift : observation.drift) {
        kinds.push_back(drift.kind);
    }
    return kinds;
}

TEST(ParticipantVerdict, LiveFactsGiveDriftInOrderAndTheReadinessTheStateAllows) {
    struct Case {
        const char* name;
        PS state;
        std::function<void(ParticipantLiveState&)> change;
        std::vector<DK> drift;
        bool ready_to_continue;
        bool ready_to_abort;
    };
    // Each case starts from a state without drift and applies its change. In this table a continue
    // is ready just where the drift list is empty, while an abort tolerates some drift.
    const std::vector<Case> cases = {
        {"merged, exactly at its result", PS::Merged, [](ParticipantLiveState&) {}, {}, true, true},
        {"merged, one untracked file", PS::Merged, [](ParticipantLiveState& l) {
             l.status.untracked = 1;
             l.status.dirty = true;
         }, {DK::WorktreeModified}, false, false},
        {"aborted, ref back at before, HEAD detached elsewhere", PS::Aborted, [](ParticipantLiveState& l) {
             // The target ref stays at the before commit, so there is no TargetRefChanged row. A
             // detached HEAD elsewhere does not block the abort of a member that is already
             // aborted.
             l.branch.reset();
             l.head = kOther;
             l.head_relation = HeadRelation::Diverged;
         }, {DK::BranchChanged, DK::HeadDiverged}, false, true},
        {"conflicted, native merge cleaned away at before", PS::Conflicted, [](ParticipantLiveState& l) {
             // HEAD and the ref are left in place, so the lost merge state is the one drift. There
             // is nothing left to continue, but the abort may proceed.
             l.repository_state = git::GitRepositoryState::None;
             l.native_merge.reset();
         }, {DK::MergeStateMissing}, false, true},
        {"conflicted at its native conflict", PS::Conflicted, [](ParticipantLiveState&) {}, {}, true, true},
        {"conflicted with another MERGE_HEAD", PS::Conflicted, [](ParticipantLiveState& l) {
             l.native_merge->merge_head = kOther;
         }, {DK::MergeHeadChanged}, false, false},
        {"planned in the middle of a rebase", PS::Planned, [](ParticipantLiveState& l) {
             l.repository_state = git::GitRepositoryState::Rebase;
         }, {DK::ForeignIntegrationState}, false, false},
        {"planned with two recorded commits missing", PS::Planned, [](ParticipantLiveState& l) {
             // Each missing object gets a drift row of its own: two entries, two ObjectMissing.
             l.missing_objects = {{"before commit", kBefore}, {"source commit", kSource}};
         }, {DK::ObjectMissing, DK::ObjectMissing}, false, false},
        // Never acted on, the user's commits on top: the abort leaves it as the user left it, while
        // the continue's plan was made for the before commit.
        {"planned, branch advanced", PS::Planned, [](ParticipantLiveState& l) {
             l.head = kOther;
             l.target_ref_commit = kOther;
             l.head_relation = HeadRelation::Advanced;
         }, {DK::TargetRefChanged, DK::HeadAdvanced}, false, true},
        {"unattempted, branch advanced, an untracked file", PS::Unattempted, [](ParticipantLiveState& l) {
             // The same advance as in the planned case above, where an abort was ready; the
             // untracked file is what blocks it here.
             l.head = kOther;
             l.target_ref_commit = kOther;
             l.head_relation = HeadRelation::Advanced;
             l.status.untracked = 1;
             l.status.dirty = true;
         }, {DK::TargetRefChanged, DK::HeadAdvanced, DK::WorktreeModified}, false, false},
        {"planned, branch rewound", PS::Planned, [](ParticipantLiveState& l) {
             // Differs from the advanced case in the relation alone, yet the abort is refused:
             // commits on top are tolerated, a branch moved back is not.
             l.head = kOther;
             l.target_ref_commit = kOther;
             l.head_relation = HeadRelation::Rewound;
         }, {DK::TargetRefChanged, DK::HeadRewound}, false, false},
        // The abort takes a member it never changed back only from exactly where it was.
        {"up to date, staged change", PS::UpToDate, [](ParticipantLiveState& l) {
             // A staged change counts as IndexModified, whereas an untracked file counts as
             // WorktreeModified.
             l.status.staged = 1;
             l.status.dirty = true;
         }, {DK::IndexModified}, false, false},
        {"unattempted, untracked file", PS::Unattempted, [](ParticipantLiveState& l) {
             l.status.untracked = 1;
             l.status.dirty = true;
         }, {DK::WorktreeModified}, false, false},
    };
    for (const Case& c : cases) {
        mv1::MergeParticipantRecord row = member_row(c.state);
        if (c.state == PS::UpToDate) {
            // Must happen before exact_live, which derives the live head from the finished row.
            row.resulting_commit = kBefore;
        }
        ParticipantLiveState live = exact_live(row);
        c.change(live);
        const MergeParticipantObservation seen = classify_participant("mem_m", row, live);
        EXPECT_EQ(kinds_of(seen), c.drift) << c.name;
        EXPECT_EQ(seen.ready_to_continue, c.ready_to_continue) << c.name;
        EXPECT_EQ(seen.ready_to_abort, c.ready_to_abort) << c.name;
        // Blockers and readiness must agree: an abort that is not ready gives at least one
        // blocker, and a ready one gives none.
        EXPECT_EQ(seen.abort_blockers.empty(), c.ready_to_abort) << c.name;
    }
}

TEST(ParticipantVerdict, DriftRowsNameTheParticipantAndWhatToDo) {
    const mv1::MergeParticipantRecord row = member_row(PS::Planned);
    ParticipantLiveState live = exact_live(row);
    live.repository_state = git::GitRepositoryState::Rebase;
    const auto seen = classify_participant("mem_m", row, live);
    // Stops the test here if the count is wrong, since the checks below index into the list.
    ASSERT_EQ(seen.drift.size(), 1U);
    EXPECT_EQ(seen.drift[0].message,
              "participant 'mem_m' at 'libs/m': an unrelated rebase operation is in progress");
    EXPECT_EQ(seen.drift[0].expected_head, kBefore);
    EXPECT_EQ(seen.drift[0].live_branch, std::optional<std::string>("main"));

    // A missing repository: an unattempted member may still be aborted, one with a pending action not.
    auto unattempted = member_row(PS::Unattempted);
    EXPECT_TRUE(missing_repository_observation("mem_m", unattempted).ready_to_abort);
    unattempted.pending_action = test::fast_forward_action(unattempted);
    const auto pending = missing_repository_observation("mem_m", unattempted);
    EXPECT_FALSE(pending.ready_to_abort);
    // The pending action adds a second row, at index 1, instead of replacing the first.
    ASSERT_EQ(pending.drift.size(), 2U);
    EXPECT_EQ(pending.drift[1].message,
              "participant 'mem_m' at 'libs/m': pending action cannot be reconciled because the repository is missing");
}

// ---------------------------------------------------------------------------------------------
// The participant's repository path

TEST(ParticipantPath, RootAndMemberPaths) {
    test::TempDir dir;
    mv1::MergeParticipantRecord root;
    root.target_kind = mv1::MergeTargetKind::Root;
    root.path = ".";
    EXPECT_EQ(*validated_participant_path_in(test::native_file_system(), dir.path(), "@root", root), dir.path());
    // The root path is compared as written: "./" names the same directory as "." but is refused
    // all the same.
    for (const char* path : {"./", ""}) {
        root.path = path;
        const auto refused = validated_participant_path_in(test::native_file_system(), dir.path(), "@root", root);
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecordUnreadable);
        EXPECT_EQ(refused.error().message(), "invalid durable participant path: root participant path must be '.'");
    }
    mv1::MergeParticipantRecord row;
    row.path = "apps/a";
    // Creates apps but not apps/a, so the check below shows that the last part of a member path
    // need not exist yet.
    fs::create_directories(dir.path() / "apps");
    EXPECT_EQ(*validated_participant_path_in(test::native_file_system(), dir.path(), "mem_a", row), dir.path() / "apps/a");
    // A regular file stands where a directory is needed, so file/a is refused with PathEscape
    // because of what is on disk.
    test::write_file(dir.path() / "file", "x");
    row.path = "file/a";
    EXPECT_EQ(validated_participant_path_in(test::native_file_system(), dir.path(), "mem_a", row).error().code(), ErrorCode::PathEscape);
    // Refused for its text, so the error blames the record (MergeRecordUnreadable) and not the
    // file system as in the case above.
    row.path = "../outside";
    const auto escaped = validated_participant_path_in(test::native_file_system(), dir.path(), "mem_a", row);
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().code(), ErrorCode::MergeRecordUnreadable);
    EXPECT_TRUE(escaped.error().message().starts_with("invalid durable participant path: "));
}

}  // namespace
}  // namespace qvt::merge::authority::observe
