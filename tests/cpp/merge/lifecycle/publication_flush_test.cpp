// A publication write that puts its file in place and then cannot flush the file's directory: the
// file is there, but a power loss could still take it back. The command that met the failure
// answers it, naming the file, and leaves the record where it was; the next continue flushes the
// directory before it counts the file as published, and ends where an undisturbed merge ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/merge/dispatch.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/archive/decode.hpp"
#include "support/fixed_merge.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using protocol::MergeOp;
using test::MergeWorkspace;

// Where in a list of mutations `needle` first occurs at or after `from`; the list's size if not.
std::size_t position(const std::vector<std::string>& calls, const std::string& needle, std::size_t from = 0) {
    const auto found = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())),
                                    calls.end(), [&](const std::string& call) { return call == needle; });
    return static_cast<std::size_t>(found - calls.begin());
}

// A clean merge of a branch across two members and a root whose own branch moves too, so that the
// publication writes all four of its files: the commit marker, the lock, the exclude boundary and
// the conf-integrity marker. The template is copied to the same path before every run.
class PublicationFlush : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path& from = template_.root();
        MergeWorkspace::git(from, {"branch", "-f", "feature", "main"});
        MergeWorkspace::git(from, {"checkout", "-q", "feature"});
        test::write_file(from / "root-feature.txt", "the root's own feature work\n");
        MergeWorkspace::commit_all(from, "root feature work");
        MergeWorkspace::git(from, {"checkout", "-q", "main"});

        restore();
        auto counted = test::FaultFileSystem::create();
        auto started = test::fixed_merge(counted, root_, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_EQ(started->state, protocol::MergeOperationState::Completed);
        undisturbed_calls_ = counted->mutations();
        undisturbed_ = test::WorkspaceSnapshot::of(root_);
        undisturbed_archive_ = test::file_text(test::fixed_archived_path(root_)).value_or("");
        ASSERT_FALSE(undisturbed_archive_.empty()) << "the undisturbed merge left no archived record";
        for (const auto& [path, entry] : undisturbed_.repositories.at(".").worktree) {
            if (path.starts_with("qvt.conf/markers/") && path != "qvt.conf/markers/conf-integrity.yml") {
                marker_path_ = path;
            }
        }
        ASSERT_FALSE(marker_path_.empty()) << "the undisturbed merge wrote no commit marker";
        // The published files as the undisturbed merge left them.
        for (const std::string& file : {marker_path_, std::string("qvt.conf/qvt.lock.yml"),
                                        std::string(".git/info/exclude"),
                                        std::string("qvt.conf/markers/conf-integrity.yml")}) {
            fs::create_directories((published_ / file).parent_path());
            fs::copy_file(root_ / file, published_ / file);
        }
    }

    void restore() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::copy(template_.root(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The mutation (counted from 1) that flushes the directory of `file` right after the rename
    // that published it in the undisturbed run; 0 when there is none.
    std::size_t flush_after_publishing(const std::string& file) const {
        const std::size_t evidence = static_cast<std::size_t>(
            std::find_if(undisturbed_calls_.begin(), undisturbed_calls_.end(),
                         [](const std::string& call) { return call.starts_with("git.commit_qvt_paths_checked"); }) -
            undisturbed_calls_.begin());
        const std::string name = fs::path(file).filename().string();
        const std::string flush = "sync_directory " + (root_ / file).parent_path().string();
        for (std::size_t i = evidence; i + 1 < undisturbed_calls_.size(); ++i) {
            const std::string& call = undisturbed_calls_[i];
            if (call.starts_with("rename ") && call.ends_with(" -> " + name) && undisturbed_calls_[i + 1] == flush) {
                return i + 2;
            }
        }
        return 0;
    }

    MergeWorkspace template_{MergeWorkspace::Diverged::Clean};
    test::TempDir tmp_;
    fs::path root_ = fs::weakly_canonical(tmp_.path()) / "ws";
    std::vector<std::string> undisturbed_calls_;
    test::WorkspaceSnapshot undisturbed_;
    std::string undisturbed_archive_;
    std::string marker_path_;
    test::TempDir published_dir_;
    fs::path published_ = published_dir_.path();
};

TEST_F(PublicationFlush, AFailedDirectoryFlushFailsTheCommandAndContinueFlushesItBeforeGoingOn) {
    ASSERT_FALSE(HasFailure());
    const std::string marker = marker_path_;
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"commit marker", marker},
        {"lock", "qvt.conf/qvt.lock.yml"},
        {"exclude boundary", ".git/info/exclude"},
        {"conf-integrity marker", "qvt.conf/markers/conf-integrity.yml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t at = flush_after_publishing(c.file);
        ASSERT_GT(at, 0u) << "the undisturbed merge never flushed the directory of " << c.file << " after renaming it";
        restore();
        const fs::path directory = (root_ / c.file).parent_path();

        auto faults = test::FaultFileSystem::create();
        faults->fail_mutation(at, filesystem::IoError::from_os(EIO));
        auto started = test::fixed_merge(faults, root_, MergeOp::Start);
        ASSERT_EQ(faults->faults_injected(), 1u);
        ASSERT_FALSE(started) << "the start answered success over a directory it could not flush";
        EXPECT_EQ(started.error().code(), model::ErrorCode::IoError) << started.error().display();
        EXPECT_NE(started.error().message().find("'" + c.file + "'"), std::string::npos) << started.error().message();
        // The file stands at its published bytes: only the flush failed.
        EXPECT_EQ(test::file_text(root_ / c.file), test::file_text(published_ / c.file));
        const std::optional<mv1::MergeOperationRecordV1> left = test::fixed_open_record(root_);
        ASSERT_TRUE(left) << "the merge is not open after the failed flush";
        ASSERT_TRUE(left->publication);
        EXPECT_EQ(left->publication->step, mv1::PublicationStep::PublishingCandidate);

        auto counted = test::FaultFileSystem::create();
        auto continued = test::fixed_merge(counted, root_, MergeOp::Continue);
        ASSERT_TRUE(continued) << continued.error().display();
        EXPECT_EQ(continued->state, protocol::MergeOperationState::Completed);
        // The directory is flushed before anything moves the publication on: the next file's
        // rename, the staging of the index or a rewrite of the record.
        const std::vector<std::string> calls = counted->mutations();
        const std::size_t flushed = position(calls, "sync_directory " + directory.string());
        const auto moving = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("rename ") || call.starts_with("git.");
        });
        ASSERT_LT(flushed, calls.size()) << "continue never flushed " << directory;
        EXPECT_LT(flushed, static_cast<std::size_t>(moving - calls.begin()))
            << "continue moved on before flushing " << directory << " (first move: " << *moving << ")";

        test::expect_fixed_end(root_, undisturbed_, undisturbed_archive_,
                               merge_record::archive::ArchivedOutcome::Completed);
    }
}

// The archive's move of the finished record into `done/` whose flush of `done/` fails: the record
// goes back to its open name, so the merge stays open (completed) and the next continue archives
// it again, flushing, instead of leaving a record no later command would flush.
TEST_F(PublicationFlush, AFailedFlushOfTheArchiveLeavesTheRecordOpenForTheNextContinue) {
    ASSERT_FALSE(HasFailure());
    const fs::path done = root_ / ".qvt" / "merge" / "done";
    const std::string archive_move = "rename " + std::string(test::fixed_merge_id) + ".yaml -> " + test::fixed_merge_id + ".yaml";
    const std::size_t move = position(undisturbed_calls_, archive_move);
    ASSERT_LT(move + 1, undisturbed_calls_.size()) << "the undisturbed merge never archived its record";
    ASSERT_EQ(undisturbed_calls_[move + 1], "sync_directory " + done.string());
    restore();

    auto faults = test::FaultFileSystem::create();
    faults->fail_mutation(move + 2, filesystem::IoError::from_os(EIO));
    auto started = test::fixed_merge(faults, root_, MergeOp::Start);
    ASSERT_EQ(faults->faults_injected(), 1u);
    ASSERT_FALSE(started) << "the start answered success over an archive it could not flush";
    EXPECT_EQ(started.error().code(), model::ErrorCode::IoError);
    EXPECT_NE(started.error().message().find(done.string()), std::string::npos) << started.error().message();
    const std::optional<mv1::MergeOperationRecordV1> left = test::fixed_open_record(root_);
    ASSERT_TRUE(left) << "the record left its open name although its archive was not durable";
    EXPECT_EQ(left->state, mv1::OperationState::Completed);
    EXPECT_FALSE(fs::exists(test::fixed_archived_path(root_)));

    auto counted = test::FaultFileSystem::create();
    auto continued = test::fixed_merge(counted, root_, MergeOp::Continue);
    ASSERT_TRUE(continued) << continued.error().display();
    EXPECT_EQ(continued->state, protocol::MergeOperationState::Completed);
    const std::vector<std::string> calls = counted->mutations();
    const std::size_t moved = position(calls, archive_move);
    ASSERT_LT(moved + 1, calls.size()) << "continue did not archive the record";
    EXPECT_EQ(calls[moved + 1], "sync_directory " + done.string());

    test::expect_fixed_end(root_, undisturbed_, undisturbed_archive_, merge_record::archive::ArchivedOutcome::Completed);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
