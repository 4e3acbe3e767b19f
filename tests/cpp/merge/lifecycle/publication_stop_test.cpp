// A clean merge whose root publication stops between its candidate files: one write of the
// publication fails (the fault filesystem, no process is killed), so the merge is left open with
// some of the candidate's files in place and the others still at their old bytes. What the user's
// next abort does from there, checked against the workspace as `git` saw it before the start.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "git/git2_repository.hpp"
#include "support/fixed_merge.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using protocol::MergeOp;
using test::MergeWorkspace;

// Which of the candidate's files stand at their new bytes: "marker", "lock", "boundary",
// "conf-integrity".
std::set<std::string> published_files(const fs::path& root, const mv1::PublicationProgress& progress) {
    std::set<std::string> published;
    const mv1::PublicationCandidate& candidate = *progress.candidate;
    if (progress.candidate_marker_path && fs::exists(root / *progress.candidate_marker_path)) {
        published.insert("marker");
    }
    if (candidate.lock_yaml != candidate.baseline_lock_yaml &&
        test::file_text(root / "qvt.conf" / "qvt.lock.yml") == candidate.lock_yaml) {
        published.insert("lock");
    }
    if (candidate.boundary_text != candidate.baseline_boundary_text &&
        test::file_text(root / ".git" / "info" / "exclude") == candidate.boundary_text) {
        published.insert("boundary");
    }
    if (candidate.conf_integrity && test::file_text(root / "qvt.conf" / "markers" / "conf-integrity.yml") ==
                                        candidate.conf_integrity->yaml) {
        published.insert("conf-integrity");
    }
    return published;
}

// A template workspace made once, copied to the same path before every attempt, so that each start
// writes the same record at the same root. `root_moves`: the root's "feature" has a commit of its
// own, so the root takes part fast-forwarded; otherwise it takes part as up to date.
class PublicationStop : public ::testing::Test {
protected:
    // The fault filesystem of every command here: its flushes are counted and can fail as real ones,
    // but are not passed to the kernel. Nothing here outlives this process but what the page cache
    // holds, and the flushes of a few dozen starts and aborts were most of this suite's time.
    static std::shared_ptr<test::FaultFileSystem> unflushed() {
        auto fs = test::FaultFileSystem::create();
        fs->skip_flushes(true);
        return fs;
    }

    void make(bool root_moves) {
        const fs::path& from = template_.root();
        // A file of the user's own in the root, tracked on both branches.
        test::write_file(from / "notes.txt", "notes\n");
        MergeWorkspace::commit_all(from, "notes");
        MergeWorkspace::git(from, {"branch", "-f", "feature", "main"});
        if (root_moves) {
            MergeWorkspace::git(from, {"checkout", "-q", "feature"});
            test::write_file(from / "root-feature.txt", "the root's own feature work\n");
            MergeWorkspace::commit_all(from, "root feature work");
            MergeWorkspace::git(from, {"checkout", "-q", "main"});
        }
        restore();
        before_ = test::WorkspaceSnapshot::of(root_);
        // One undisturbed start shows where the publication's own writes lie among the calls.
        auto counted = unflushed();
        auto started = test::fixed_merge(counted, root_, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        const std::vector<std::string> calls = counted->mutations();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].starts_with("git.commit_qvt_paths_checked")) evidence_ = i + 1;
            if (calls[i].starts_with("git.stage_paths")) staging_ = i + 1;
        }
        ASSERT_GT(evidence_, 0u) << "the merge made no evidence commit";
        ASSERT_GT(staging_, evidence_) << "the merge staged no candidate";
    }

    void restore() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::copy(template_.root(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The start with its `k`-th mutation failed: the open record when the merge stopped with its
    // candidate partly published, nothing otherwise.
    std::optional<mv1::MergeOperationRecordV1> stop_at(std::size_t k) {
        restore();
        auto faults = unflushed();
        faults->fail_mutation(k, filesystem::IoError::from_os(EIO));
        auto started = test::fixed_merge(faults, root_, MergeOp::Start);
        // Not every failed call stops the publication between its files.
        (void)started;
        std::optional<mv1::MergeOperationRecordV1> record = test::fixed_open_record(root_);
        if (!record || !record->publication ||
            record->publication->step != mv1::PublicationStep::PublishingCandidate) {
            return std::nullopt;
        }
        return record;
    }

    MergeWorkspace template_{MergeWorkspace::Diverged::Clean};
    test::TempDir tmp_;
    fs::path root_ = fs::weakly_canonical(tmp_.path()) / "ws";
    test::WorkspaceSnapshot before_;
    std::size_t evidence_ = 0;
    std::size_t staging_ = 0;
};

// Abort takes the publication back from between any two of its files. Preserve carries the root
// only once the index holds the new conf-integrity marker: before that the evidence commit holds
// the new marker while the worktree or the index holds the old one, which a stash would take for
// the user's work, so preserve refuses and changes nothing, and the plain abort still takes it
// all back.
TEST_F(PublicationStop, AnAbortBetweenTheCandidatesFilesGivesTheWorkspaceBackByteForByte) {
    make(true);
    ASSERT_FALSE(HasFailure());
    const fs::path record = test::fixed_open_path(root_);
    std::set<std::set<std::string>> reached;
    for (std::size_t k = evidence_ + 1; k <= staging_; ++k) {
        const std::optional<mv1::MergeOperationRecordV1> stopped = stop_at(k);
        if (!stopped) {
            continue;
        }
        ASSERT_EQ(stopped->participants.at("@root").state, mv1::ParticipantState::FastForwarded);
        const std::set<std::string> published = published_files(root_, *stopped->publication);
        reached.insert(published);
        for (const bool preserve : {false, true}) {
            if (preserve) {
                ASSERT_TRUE(stop_at(k));
            }
            const std::string where = "stopped at call " + std::to_string(k) + (preserve ? ", preserve" : ", abort");
            if (preserve) {
                const test::WorkspaceSnapshot stopped_state = test::WorkspaceSnapshot::of(root_);
                const std::string record_bytes = test::file_text(record).value_or("");
                auto refused = test::fixed_merge(unflushed(), root_, MergeOp::Abort, true);
                ASSERT_FALSE(refused) << where;
                EXPECT_EQ(refused.error().code(), model::ErrorCode::MergePhaseUnsupported) << where;
                EXPECT_EQ(refused.error().message(),
                          "workspace root '@root' at '.': the root cannot be preserved before its publication has "
                          "staged qvt.conf/markers/conf-integrity.yml: its stash would keep the publication's own "
                          "marker as your work. Abort without preserve takes the publication back; nothing was "
                          "written")
                    << where;
                const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(root_);
                EXPECT_EQ(now, stopped_state) << where << test::describe_differences(stopped_state, now);
                EXPECT_EQ(test::file_text(record), record_bytes) << where;
            }
            auto aborted = test::fixed_merge(unflushed(), root_, MergeOp::Abort);
            ASSERT_TRUE(aborted) << where << ": " << aborted.error().display();
            EXPECT_EQ(aborted->state, protocol::MergeOperationState::Aborted) << where;
            const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(root_);
            EXPECT_EQ(now, before_) << where << test::describe_differences(before_, now);
            EXPECT_FALSE(test::fixed_open_record(root_)) << where;
        }
    }
    // The stops fell between the files: none written, the marker alone, the marker and the lock,
    // those and the boundary, and all four before the index took them.
    const std::set<std::set<std::string>> between{{},
                                                  {"marker"},
                                                  {"marker", "lock"},
                                                  {"marker", "lock", "boundary"},
                                                  {"marker", "lock", "boundary", "conf-integrity"}};
    EXPECT_EQ(reached, between);
}

TEST_F(PublicationStop, PreserveRefusesARootThatTookPartUpToDateAndThePlainAbortKeepsItsOtherFiles) {
    make(false);
    ASSERT_FALSE(HasFailure());
    std::optional<mv1::MergeOperationRecordV1> stopped;
    for (std::size_t k = evidence_ + 1; k <= staging_ && !stopped; ++k) {
        stopped = stop_at(k);
    }
    ASSERT_TRUE(stopped) << "no failed write stopped the publication";
    ASSERT_EQ(stopped->participants.at("@root").state, mv1::ParticipantState::UpToDate);
    ASSERT_TRUE(stopped->publication->composition_commit);
    // The user's own work in the root: an edit of a tracked file and an untracked file.
    test::write_file(root_ / "notes.txt", "notes, edited by hand\n");
    test::write_file(root_ / "todo.txt", "untracked\n");
    const test::WorkspaceSnapshot with_work = test::WorkspaceSnapshot::of(root_);
    const fs::path record = test::fixed_open_path(root_);
    const std::string record_bytes = test::file_text(record).value_or("");

    auto preserved = test::fixed_merge(unflushed(), root_, MergeOp::Abort, true);
    ASSERT_FALSE(preserved);
    EXPECT_EQ(preserved.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(preserved.error().message(),
              "workspace root '@root' at '.': the root took part as up to date and its publication has begun, so "
              "preserve has no owner for its files; set your own changes in the root aside with git (leave qvt.conf "
              "as the merge left it), then run abort without preserve");
    const test::WorkspaceSnapshot refused = test::WorkspaceSnapshot::of(root_);
    EXPECT_EQ(refused, with_work) << test::describe_differences(with_work, refused);
    EXPECT_EQ(test::file_text(record), record_bytes);
    EXPECT_FALSE(fs::exists(test::fixed_preservation_bundle_path(root_)));

    // What the refusal tells the user to do: their work set aside with git, the plain abort, and
    // their work taken back on the workspace as it was before the merge.
    MergeWorkspace::git(root_, {"stash", "push", "-q", "--include-untracked", "--", "notes.txt", "todo.txt"});
    auto aborted = test::fixed_merge(unflushed(), root_, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_EQ(aborted->state, protocol::MergeOperationState::Aborted);
    MergeWorkspace::git(root_, {"stash", "pop", "-q"});
    const test::WorkspaceSnapshot now = test::WorkspaceSnapshot::of(root_);
    test::WorkspaceSnapshot expected = before_;
    expected.repositories.at(".").worktree = with_work.repositories.at(".").worktree;
    EXPECT_EQ(now, expected) << test::describe_differences(expected, now);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
