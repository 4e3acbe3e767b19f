/*
 * Checks what ConflictWrites leaves behind when a call fails part way. The case takes its record
 * with ConflictWrites::before, then plays the failing call itself: it writes two files, sets
 * libgit2's error and errno, and hands over to failed. Afterwards it compares the fault file
 * system's list of mutations with the disk, once with removals working and once with them refused.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "git/conflict_files.hpp"
#include "git/libgit2.hpp"
#include "git/worktree_writer.hpp"
#include "git_test_env.hpp"
#include "support/fs_fault.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::FaultFileSystem;
using qvt::test::GitFixture;

// The prefix also matches "remove_file_at". The name may stand anywhere in the call, so a bare
// "c.txt" would match every file of this test.
bool removal_of(const std::vector<std::string>& mutations, const std::string& name) {
    return std::any_of(mutations.begin(), mutations.end(), [&](const std::string& call) {
        return call.starts_with("remove_file") && call.find(name) != std::string::npos;
    });
}

// A call refused by a full disk after it made `c.txt~theirs` and `c.txt.lock` beside the conflicted
// c.txt: the files it made go through the file system service, where a fault can meet them.
TEST(ConflictWrites, TakesTheFilesACallMadeAwayThroughTheFileSystem) {
    struct Case {
        const char* name;
        bool removal_refused;
    };
    for (const Case& test_case : {Case{"removed", false}, Case{"removal refused", true}}) {
        SCOPED_TRACE(test_case.name);
        const GitFixture repo("member");
        repo.write("c.txt", "base\n");
        repo.write("c.txt~before", "the user's\n");
        repo.commit_all("base");
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, repo.str().c_str()), 0);
        const RepositoryPtr repository(raw);
        const auto fs = FaultFileSystem::create();
        // The record is taken while c.txt~before exists and the two files written below do not,
        // which is how the user's file is told from the call's.
        auto writes = ConflictWrites::before(repository.get(), {"c.txt"}, *fs);
        ASSERT_TRUE(writes) << writes.error().message();
        repo.write("c.txt~theirs", "their side\n");
        repo.write("c.txt.lock", "merged te");
        if (test_case.removal_refused) {
            fs->fail("remove_file_at", filesystem::IoError::from_os(EIO), 0, 2);
        }
        WorktreeWriter writer(repository.get());
        const std::string lock_file = (repo.path() / "c.txt.lock").string();
        // No write really fails here, so both error states are planted. errno comes last because
        // the calls before it may change it.
        git_error_set_str(GIT_ERROR_OS, ("failed to write '" + lock_file + "': No space left on device").c_str());
        errno = ENOSPC;

        const model::ModelError error = writes->failed(writer);

        EXPECT_TRUE(writes->wrote());
        EXPECT_NE(error.message().find("'c.txt' could not be written"), std::string::npos) << error.message();
        for (const char* made : {"c.txt~theirs", "c.txt.lock"}) {
            EXPECT_TRUE(removal_of(fs->mutations(), made)) << made;
            // A refused removal is still listed, but the file stays; a deletion that bypassed the
            // service would make it vanish.
            EXPECT_EQ(std::filesystem::exists(repo.path() / made), test_case.removal_refused) << made;
        }
        EXPECT_FALSE(removal_of(fs->mutations(), "c.txt~before"));
        EXPECT_TRUE(std::filesystem::exists(repo.path() / "c.txt~before"));
    }
}

}  // namespace
}  // namespace qvt::git::test
