// An abort whose rollback puts a publication file back (the exclude boundary, the lock, the
// conf-integrity marker) or removes the commit marker, and then cannot flush the file's
// directory: the file is back, but a power loss could still undo that. The abort that met the
// failure answers it, naming the file, and leaves the record where it was; a fresh abort flushes
// the directory before it counts the step done, and ends where an undisturbed abort ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

void copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
}

bool is_flush(const std::string& call) { return call.starts_with("sync_directory"); }

// Where a rename in a list of mutations moves `name` (to it, or away from it when `away`), and
// the directory that holds `name`, as the flushes of that directory show it: "sync_directory
// <path>" for a rename by path, "sync_directory_at @<identity>" for one between open directories.
struct Landing {
    std::size_t at = 0;
    std::string flush;
};

std::optional<Landing> landing(const std::vector<std::string>& calls, const fs::path& file, bool away) {
    const std::string name = file.filename().string();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        if (call.starts_with("rename ") && !away && call.ends_with(" -> " + name)) {
            return Landing{i, "sync_directory " + file.parent_path().string()};
        }
        if (!call.starts_with("rename_at ")) {
            continue;
        }
        // "rename_at <from> -> <to> #<file> @<from directory> -> @<to directory>"
        const std::string moved = call.substr(std::string("rename_at ").size());
        const bool matches = away ? moved.starts_with(name + " -> ") : moved.find(" -> " + name + " #") != std::string::npos;
        if (!matches) {
            continue;
        }
        const std::size_t hash = moved.rfind(" #");
        const std::string directories = moved.substr(moved.find(' ', hash + 2) + 1);
        const std::size_t arrow = directories.find(" -> ");
        if (arrow == std::string::npos) {
            return std::nullopt;
        }
        const std::string directory = away ? directories.substr(0, arrow) : directories.substr(arrow + 4);
        return Landing{i, "sync_directory_at " + directory};
    }
    return std::nullopt;
}

// A clean merge of a branch across two members and a root whose own branch moves too, stopped
// after it made its evidence commit and wrote all four publication files: the start failed the
// flush that follows the last of them. The abort from there rolls back every file.
class RollbackFlush : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path& from = template_.root();
        MergeWorkspace::git(from, {"branch", "-f", "feature", "main"});
        MergeWorkspace::git(from, {"checkout", "-q", "feature"});
        test::write_file(from / "root-feature.txt", "the root's own feature work\n");
        MergeWorkspace::commit_all(from, "root feature work");
        MergeWorkspace::git(from, {"checkout", "-q", "main"});

        copy_tree(from, root_);
        auto counted = test::FaultFileSystem::create();
        auto started = test::fixed_merge(counted, root_, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        const std::vector<std::string> start_calls = counted->mutations();
        // The flush of the markers' directory right after the conf-integrity marker landed.
        std::size_t stop = 0;
        for (std::size_t i = 0; i + 1 < start_calls.size(); ++i) {
            if (start_calls[i].starts_with("rename ") && start_calls[i].ends_with(" -> conf-integrity.yml") &&
                is_flush(start_calls[i + 1])) {
                stop = i + 2;
            }
        }
        ASSERT_GT(stop, 0u) << "the start never flushed the conf-integrity marker's directory";

        copy_tree(from, root_);
        auto faults = test::FaultFileSystem::create();
        faults->fail_mutation(stop, filesystem::IoError::from_os(EIO));
        ASSERT_FALSE(test::fixed_merge(faults, root_, MergeOp::Start));
        const std::optional<mv1::MergeOperationRecordV1> stopped = test::fixed_open_record(root_);
        ASSERT_TRUE(stopped && stopped->publication && stopped->publication->composition_commit)
            << "the start did not stop after its evidence commit";
        marker_path_ = stopped->publication->candidate_marker_path.value_or("");
        ASSERT_FALSE(marker_path_.empty()) << "the stopped start left no commit marker";
        copy_tree(root_, stopped_);

        auto aborting = test::FaultFileSystem::create();
        auto aborted = test::fixed_merge(aborting, root_, MergeOp::Abort);
        ASSERT_TRUE(aborted) << aborted.error().display();
        ASSERT_EQ(aborted->state, protocol::MergeOperationState::Aborted);
        undisturbed_calls_ = aborting->mutations();
        undisturbed_ = test::WorkspaceSnapshot::of(root_);
        undisturbed_archive_ = test::file_text(test::fixed_archived_path(root_)).value_or("");
        ASSERT_FALSE(undisturbed_archive_.empty()) << "the undisturbed abort left no archived record";
        for (const std::string& file : rolled_back_files()) {
            undisturbed_files_.push_back(test::file_text(root_ / file));
        }
    }

    MergeWorkspace template_{MergeWorkspace::Diverged::Clean};
    test::TempDir tmp_;
    fs::path root_ = fs::weakly_canonical(tmp_.path()) / "ws";
    fs::path stopped_ = fs::weakly_canonical(tmp_.path()) / "stopped";
    std::vector<std::string> undisturbed_calls_;
    test::WorkspaceSnapshot undisturbed_;
    std::string undisturbed_archive_;
    std::string marker_path_;
    std::vector<std::optional<std::string>> undisturbed_files_;

    std::vector<std::string> rolled_back_files() const {
        return {".git/info/exclude", "qvt.conf/qvt.lock.yml", "qvt.conf/markers/conf-integrity.yml", marker_path_};
    }
};

TEST_F(RollbackFlush, AFailedDirectoryFlushFailsTheAbortAndAFreshAbortFlushesItBeforeCountingTheStep) {
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> files = rolled_back_files();
    const struct {
        const char* name;
        std::size_t file;  // in `files`
        bool removed;      // the rollback takes the file away rather than writing it back
    } cases[] = {
        {"exclude boundary", 0, false},
        {"lock", 1, false},
        {"conf-integrity marker", 2, false},
        {"commit marker", 3, true},
    };
    for (const auto& c : cases) {
        const std::string& file = files[c.file];
        SCOPED_TRACE(c.name);
        const std::optional<Landing> undisturbed = landing(undisturbed_calls_, root_ / file, c.removed);
        ASSERT_TRUE(undisturbed) << "the undisturbed abort never moved " << file;
        const auto flushed = std::find(undisturbed_calls_.begin() + static_cast<std::ptrdiff_t>(undisturbed->at),
                                       undisturbed_calls_.end(), undisturbed->flush);
        ASSERT_NE(flushed, undisturbed_calls_.end()) << "the undisturbed abort never flushed the directory of " << file;
        copy_tree(stopped_, root_);

        auto faults = test::FaultFileSystem::create();
        faults->fail_mutation(static_cast<std::size_t>(flushed - undisturbed_calls_.begin()) + 1,
                              filesystem::IoError::from_os(EIO));
        auto aborted = test::fixed_merge(faults, root_, MergeOp::Abort);
        ASSERT_EQ(faults->faults_injected(), 1u);
        ASSERT_FALSE(aborted) << "the abort answered success over a directory it could not flush";
        EXPECT_NE(aborted.error().message().find("'" + file + "'"), std::string::npos) << aborted.error().message();
        // Only the flush failed: the file already stands as the abort leaves it, and the merge is
        // still open to be aborted again.
        EXPECT_EQ(test::file_text(root_ / file), undisturbed_files_[c.file]);
        const std::optional<mv1::MergeOperationRecordV1> left = test::fixed_open_record(root_);
        ASSERT_TRUE(left) << "the merge is not open after the failed flush";
        EXPECT_EQ(left->state, mv1::OperationState::RollingBack);
        // The directory as this run's calls name it: an identity is this copy's own.
        const std::optional<Landing> failed = landing(faults->mutations(), root_ / file, c.removed);
        ASSERT_TRUE(failed);

        auto counted = test::FaultFileSystem::create();
        auto again = test::fixed_merge(counted, root_, MergeOp::Abort);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->state, protocol::MergeOperationState::Aborted);
        // The directory is flushed before the record counts the step done.
        const std::vector<std::string> calls = counted->mutations();
        const auto flush = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
            return call == failed->flush || call == "sync_directory " + (root_ / file).parent_path().string();
        });
        const auto counting = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("rename ") && call.ends_with(" -> " + std::string(test::fixed_merge_id) + ".yaml");
        });
        ASSERT_NE(flush, calls.end()) << "the fresh abort never flushed the directory of " << file;
        EXPECT_LT(flush - calls.begin(), counting - calls.begin())
            << "the fresh abort wrote its record before flushing the directory of " << file;

        test::expect_fixed_end(root_, undisturbed_, undisturbed_archive_,
                               merge_record::archive::ArchivedOutcome::Aborted);
    }
}

// The abort moves the root's branch back off its evidence commit; the branch's log signs that move
// at the request's time, never at the system clock's (the test's clock is years behind it).
TEST_F(RollbackFlush, TheRootBranchMovedBackIsLoggedAtTheRequestTime) {
    ASSERT_FALSE(HasFailure());
    std::optional<std::string> entry;
    for (const auto& log : fs::recursive_directory_iterator(root_ / ".git" / "logs" / "refs" / "heads")) {
        std::istringstream lines(test::file_text(log.path()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with("\tqvt checked composition evidence rollback")) {
                entry = line;
            }
        }
    }
    ASSERT_TRUE(entry) << "no branch logs the evidence rollback";
    // "<old> <new> <name> <<email>> <seconds> <offset>\t<message>"
    const std::string signature = entry->substr(0, entry->find('\t'));
    const std::string when = signature.substr(signature.rfind("> ") + 2);
    EXPECT_EQ(when.substr(0, when.find(' ')), std::to_string(test::fixed_merge_clock_ms() / 1000)) << *entry;
}

}  // namespace
}  // namespace qvt::merge::lifecycle
