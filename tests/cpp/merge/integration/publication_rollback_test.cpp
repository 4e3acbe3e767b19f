// The publication's evidence at the root taken back step by step, over a root made with `git`:
// its evidence commit, the exclude file's boundary, the lock, the merge marker and the index,
// each observed exactly before or after, run only from before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "support/fault_sweep.hpp"
#include "support/git_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::evidence {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using RC = participants::RollbackClass;
using model::ErrorCode;

constexpr Step kSteps[] = {Step::EvidenceCommit, Step::Boundary, Step::Lock, Step::Marker, Step::Index, Step::Complete};
// The request time the rollback signs its branch move at.
constexpr std::int64_t rollback_time_ms = 1700000000123;

// A root at its baseline (lock and empty exclude file committed), then published: the
// candidate's lock and marker written, the boundary written, the evidence commit made.
struct PublishedRoot {
    test::GitFixture repo{"root"};
    filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    mv1::MergeOperationRecordV1 record = test::completed_record();
    std::string parent;
    std::string evidence;

    PublishedRoot() {
        auto& candidate = *record.publication->candidate;
        repo.write("qvt.conf/qvt.lock.yml", candidate.baseline_lock_yaml);
        repo.write(".git/info/exclude", candidate.baseline_boundary_text);
        parent = repo.commit_all("baseline");
        record.accepted_workspace->root.base.value = mv1::AcceptedRootBaseV1::BornAttached{parent, "main"};
        record.state = mv1::OperationState::RollingBack;
        const auto published = candidate_files(record);
        EXPECT_TRUE(published.has_value()) << published.error().display();
        for (const auto& file : *published) {
            repo.write(file.path, file.bytes);
        }
        repo.write(".git/info/exclude", candidate.boundary_text);
        auto made =
            git.commit_qvt_paths_checked(repo.str(), {parent, std::nullopt, 1'600'000'000'000}, *published, composition_message(record));
        EXPECT_TRUE(made.has_value()) << made.error().display();
        evidence = made ? made->commit : std::string();
        record.publication->composition_commit = evidence;
    }
    [[nodiscard]] const mv1::PublicationCandidate& candidate() const { return *record.publication->candidate; }
    [[nodiscard]] fs::path marker() const { return repo.path() / *record.publication->candidate_marker_path; }
    RC observe(Step step) const {
        auto observed = observe_v1_evidence_rollback(*files, git, repo.path(), record, step);
        EXPECT_TRUE(observed.has_value()) << observed.error().display();
        return observed ? *observed : RC::Ambiguous;
    }
    model::Result<void> execute(Step step) const {
        return execute_v1_evidence_rollback(*files, git, git, git, repo.path(), record, step, rollback_time_ms);
    }
    [[nodiscard]] std::string head() const { return repo.git({"rev-parse", "HEAD"}); }
};

TEST(PublicationRollback, EachStepGoesFromBeforeToAfterAndTheRootEndsAtItsBaseline) {
    PublishedRoot root;
    ASSERT_FALSE(root.evidence.empty());
    EXPECT_EQ(root.head(), root.evidence);
    for (const Step step : kSteps) {
        const std::string name(mv1::yaml_name(step));
        if (step == Step::Complete) {
            EXPECT_EQ(root.observe(step), RC::After) << name;
            break;
        }
        if (step == Step::Index) {
            // Moving the branch back already put the parent's entries in the index: nothing is
            // left for this step, and it reads after as soon as the files before it are back.
            EXPECT_EQ(root.observe(step), RC::After) << name;
            EXPECT_FALSE(root.execute(step).has_value()) << name;
            continue;
        }
        ASSERT_EQ(root.observe(step), RC::Before) << name;
        // Every later step waits for this one.
        for (const Step later : kSteps) {
            if (later > step) {
                EXPECT_NE(root.observe(later), RC::After) << name << " then " << mv1::yaml_name(later);
            }
        }
        auto done = root.execute(step);
        ASSERT_TRUE(done.has_value()) << name << ": " << done.error().display();
        EXPECT_EQ(root.observe(step), RC::After) << name;
        // A finished step is never run twice.
        auto again = root.execute(step);
        ASSERT_FALSE(again.has_value()) << name;
        EXPECT_EQ(again.error().message(),
                  "workspace root '@root' at '.': publication-evidence rollback is not at the exact before state")
            << name;
    }
    EXPECT_EQ(root.head(), root.parent);
    EXPECT_EQ(root.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(test::read_file(root.repo.path() / "qvt.conf/qvt.lock.yml"), root.candidate().baseline_lock_yaml);
    EXPECT_EQ(test::read_file(root.repo.path() / ".git/info/exclude"), root.candidate().baseline_boundary_text);
    EXPECT_FALSE(fs::exists(root.marker()));
    // Index and worktree are the parent commit's again.
    EXPECT_EQ(root.repo.git({"status", "--porcelain=v1", "--untracked-files=all"}), "");
    auto residue = v1_evidence_residue_after_selected_root_is_exact(*root.files, root.repo.path(), root.record);
    ASSERT_TRUE(residue.has_value()) << residue.error().display();
    EXPECT_TRUE(*residue);
    auto complete = root.execute(Step::Complete);
    ASSERT_FALSE(complete.has_value());
    EXPECT_EQ(complete.error().code(), ErrorCode::MergeRecoveryRequired);
}

TEST(PublicationRollback, AStepOutOfOrderOrOverAForeignEditIsRefusedWithNothingWritten) {
    PublishedRoot root;
    // The lock before the evidence commit is taken back.
    auto early = root.execute(Step::Lock);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(test::read_file(root.repo.path() / "qvt.conf/qvt.lock.yml"), root.candidate().lock_yaml);
    EXPECT_EQ(root.head(), root.evidence);

    // A lock edited by hand: no step can explain it, and the preflight says so.
    root.repo.write("qvt.conf/qvt.lock.yml", "edited by hand\n");
    EXPECT_EQ(root.observe(Step::EvidenceCommit), RC::Ambiguous);
    auto preflight = preflight_v1_evidence(*root.files, root.git, root.repo.path(), root.record);
    ASSERT_FALSE(preflight.has_value());
    EXPECT_EQ(preflight.error().message(), "workspace root '@root' at '.': publication evidence is not at an exact "
                                           "rollback-representable state");
    auto refused = root.execute(Step::EvidenceCommit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(root.head(), root.evidence);

    // Once rolled back the evidence is not looked at again.
    root.record.publication->evidence_rolled_back = true;
    EXPECT_TRUE(preflight_v1_evidence(*root.files, root.git, root.repo.path(), root.record).has_value());
}

TEST(PublicationRollback, TheMarkerGoneWhileTheLockStillHoldsTheCandidateIsAmbiguous) {
    PublishedRoot root;
    ASSERT_TRUE(root.execute(Step::EvidenceCommit).has_value());
    fs::remove(root.marker());
    for (const Step step : {Step::Boundary, Step::Lock, Step::Marker, Step::Index, Step::Complete}) {
        EXPECT_EQ(root.observe(step), RC::Ambiguous) << mv1::yaml_name(step);
    }
    // An empty file where the marker was is not its removal.
    root.repo.write(*root.record.publication->candidate_marker_path, "");
    EXPECT_EQ(root.observe(Step::Boundary), RC::Ambiguous);
    auto residue = v1_evidence_residue_after_selected_root_is_exact(*root.files, root.repo.path(), root.record);
    ASSERT_TRUE(residue.has_value());
    EXPECT_FALSE(*residue);
}

// The index keeps the candidate's entries when the branch was moved back by a route that left it
// (here: staged again by hand); the index step stages the restored files back.
TEST(PublicationRollback, AnIndexStillHoldingTheCandidateIsStagedBackLast) {
    PublishedRoot root;
    ASSERT_TRUE(root.execute(Step::EvidenceCommit).has_value());
    root.repo.git({"add", "qvt.conf"});
    for (const Step step : {Step::Boundary, Step::Lock, Step::Marker}) {
        ASSERT_EQ(root.observe(step), RC::Before) << mv1::yaml_name(step);
        ASSERT_TRUE(root.execute(step).has_value()) << mv1::yaml_name(step);
    }
    EXPECT_NE(root.repo.git({"diff", "--cached", "--name-only"}), "");
    ASSERT_EQ(root.observe(Step::Index), RC::Before);
    auto staged = root.execute(Step::Index);
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    EXPECT_EQ(root.observe(Step::Index), RC::After);
    EXPECT_EQ(root.observe(Step::Complete), RC::After);
    EXPECT_EQ(root.repo.git({"status", "--porcelain=v1", "--untracked-files=all"}), "");
}

struct TableRow {
    const char* name;
    Step step;
    bool at_composition;
    bool at_parent;
    EvidenceFileStates files;
    RC index;
    RC expected;
};

TEST(PublicationRollback, DecisionTable) {
    const EvidenceFileStates marker_only{true, true, RC::After, RC::After, RC::Before};
    const EvidenceFileStates all_after{false, false, RC::After, RC::After, RC::After};
    const EvidenceFileStates published{false, false, RC::Before, RC::Before, RC::Before};
    const EvidenceFileStates unchanged_boundary{true, false, RC::After, RC::Before, RC::Before};
    const TableRow rows[] = {
        {"only the marker written, at the evidence commit", Step::EvidenceCommit, true, false, marker_only, RC::After,
         RC::Before},
        {"only the marker written, back at the parent", Step::EvidenceCommit, false, true, marker_only, RC::After,
         RC::After},
        {"a commit made before any file, at the parent", Step::EvidenceCommit, false, true, all_after, RC::After,
         RC::After},
        {"HEAD elsewhere", Step::EvidenceCommit, false, false, published, RC::Before, RC::Ambiguous},
        {"an unchanged boundary is after at once", Step::Boundary, false, true, unchanged_boundary, RC::Before,
         RC::After},
        {"the lock waits for the boundary", Step::Lock, false, true, published, RC::Before, RC::Ambiguous},
        {"an ambiguous index blocks the marker", Step::Marker, false, true,
         EvidenceFileStates{false, false, RC::After, RC::After, RC::Before}, RC::Ambiguous, RC::Ambiguous},
        {"complete is never before", Step::Complete, false, true, published, RC::Before, RC::Ambiguous},
        {"complete at the end", Step::Complete, false, true, all_after, RC::After, RC::After},
    };
    for (const TableRow& row : rows) {
        EXPECT_EQ(classify_v1_evidence_rollback(row.step, row.at_composition, row.at_parent, row.files, row.index),
                  row.expected)
            << row.name;
    }
}

// The whole evidence rollback with every mutating filesystem and Git call of it failed or stopped
// in turn. Whatever the fault left, the first step not yet after reads exactly before (a step cut
// short is finished by running it again, never left ambiguous), and going on from there ends with
// the root at the evidence's parent and its files at their baseline.
TEST(PublicationRollback, EveryFailedOrStoppedStepIsFoundBeforeAndFinishedByTheNextRun) {
    PublishedRoot root;
    const std::string boundary = root.candidate().boundary_text;
    const std::shared_ptr<const git::GitRepository> inner =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    // The step to go on with. Without the engine's journal it is the one step that reads exactly
    // before (steps already done may read ambiguous once later files have moved; the order admits
    // at most one step before at a time), or, with none, `complete` and its class.
    const auto open_step = [&](const filesystem::FileSystem& fs,
                               const git::GitRepository& git) -> model::Result<std::pair<Step, RC>> {
        for (const Step step : kSteps) {
            const RC seen = QVT_TRY(observe_v1_evidence_rollback(fs, git, root.repo.path(), root.record, step));
            if (seen == RC::Before || step == Step::Complete) {
                return std::pair{step, seen};
            }
        }
        return std::pair{Step::Complete, RC::Ambiguous};
    };
    const auto run = [&](const qvt::test::FaultFileSystem& faults) {
        const git::test_support::FaultGitRepository git(inner, faults);
        for (;;) {
            const auto next = open_step(faults, git);
            if (!next || next->second != RC::Before) {
                return next && next->first == Step::Complete && next->second == RC::After;
            }
            if (!execute_v1_evidence_rollback(faults, git, git, git, root.repo.path(), root.record,
                                              next->first, rollback_time_ms)) {
                return false;
            }
        }
    };
    qvt::test::sweep(
        {.prepare =
             [&] {
                 fs::remove_all(root.repo.path() / ".qvt");
                 root.repo.git({"reset", "-q", "--hard", root.evidence});
                 root.repo.write(".git/info/exclude", boundary);
             },
         .configure = {},
         .run = run},
        {.after_fault =
             [&](const qvt::test::FaultPoint& point) {
                 const auto next = open_step(*root.files, root.git);
                 ASSERT_TRUE(next) << describe(point) << ": " << next.error().display();
                 EXPECT_TRUE(next->second == RC::Before || (next->first == Step::Complete && next->second == RC::After))
                     << describe(point) << ": step " << mv1::yaml_name(next->first) << " is ambiguous";
             },
         .after_rerun =
             [&](const qvt::test::FaultPoint& point) {
                 EXPECT_EQ(root.head(), root.parent) << describe(point);
                 EXPECT_EQ(test::read_file(root.repo.path() / "qvt.conf/qvt.lock.yml"), root.candidate().baseline_lock_yaml);
                 EXPECT_EQ(test::read_file(root.repo.path() / ".git/info/exclude"), root.candidate().baseline_boundary_text);
                 EXPECT_FALSE(fs::exists(root.marker())) << describe(point);
                 EXPECT_EQ(root.repo.git({"status", "--porcelain=v1", "--untracked-files=all"}), "") << describe(point);
             }});
}

}  // namespace
}  // namespace qvt::merge::integration::evidence
