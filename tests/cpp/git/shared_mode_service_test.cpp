// In a repository shared with the group (core.sharedRepository), what libgit2 writes in the Git
// directory gets git's shared mode through the backend's file system service, where the fault
// sweeps reach it: the change is one of the service's mutating calls, and a stop planned there
// ends the process at it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git2_repository.hpp"
#include "git_test_env.hpp"
#include "support/fs_fault.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::FaultFileSystem;
using qvt::test::GitFixture;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(SharedModeService, WhatLibgit2MakesInASharedGitDirectoryGetsItsModeThroughTheService) {
    const mode_t mask = ::umask(022);
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"config", "core.sharedRepository", "group"});
    const auto faults = FaultFileSystem::create();
    const Git2Repository backend = Git2Repository::with_file_system(faults);

    ASSERT_TRUE(backend.checkout_branch(repo.str(), "other", first).has_value());
    ::umask(mask);
    const std::filesystem::path ref = repo.path() / ".git" / "refs" / "heads" / "other";
    // git's own mode for the same ref in the same repository.
    repo.git({"update-ref", "refs/heads/by-git", first});
    EXPECT_EQ(mode_of(ref), mode_of(repo.path() / ".git" / "refs" / "heads" / "by-git"));
    EXPECT_EQ(mode_of(ref), 0664U);
    const std::vector<std::string> mutations = faults->mutations();
    EXPECT_NE(std::find(mutations.begin(), mutations.end(), "share_mode " + ref.string()), mutations.end())
        << "the ref's mode was not given through the service";
}

}  // namespace
}  // namespace qvt::git::test
