// The fault-injecting Git backend of the tests: its mutating calls share the fault filesystem's
// count, a planned failure answers an error without reaching the repository, and a planned stop
// ends the process before or after the call.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "git_test_env.hpp"
#include "support/git_fault.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::FaultFileSystem;
using qvt::test::GitFixture;
using test_support::FaultGitRepository;

std::shared_ptr<const GitRepository> real_backend() { return std::make_shared<Git2Repository>(backend()); }

TEST(GitFaultTwin, OnlyMutatingCallsAreCountedAndAPlannedFailureNeverReachesTheRepository) {
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    const auto schedule = FaultFileSystem::create();
    const FaultGitRepository twin(real_backend(), *schedule);
    // Reads do not advance the count, so branch_list and head below leave it alone: "one" is
    // mutation 1, "two" is 2 and fails, "three" is 3 and goes through.
    schedule->fail_mutation(2, filesystem::IoError::from_os(EIO));

    EXPECT_EQ(QVT_ASSERT_OK(twin.branch_list(repo.str())).size(), 1U);
    EXPECT_TRUE(twin.head(repo.str()).has_value());
    QVT_ASSERT_OK(twin.branch_create(repo.str(), "one", first));
    const auto failed = twin.branch_create(repo.str(), "two", first);
    ASSERT_FALSE(failed);
    // The planned EIO only triggers the failure; with no error chosen through fail_with, the
    // caller gets GitCommandFailed with the name of the call in its message.
    EXPECT_EQ(failed.error().code(), model::ErrorCode::GitCommandFailed);
    EXPECT_NE(failed.error().message().find("branch_create"), std::string::npos) << failed.error().message();
    // Asked through the fixture rather than the twin, so the answer comes from the repository
    // itself.
    EXPECT_EQ(repo.git({"branch", "--list", "two"}), "");
    QVT_ASSERT_OK(twin.branch_create(repo.str(), "three", first));

    // An entry holds the call's name and the repository path but not the branch, so the three are
    // equal. The refused call is listed too, while the fixture's own commit is not, as it does not
    // pass through the twin.
    const std::vector<std::string> expected{"git.branch_create " + repo.str(), "git.branch_create " + repo.str(),
                                            "git.branch_create " + repo.str()};
    EXPECT_EQ(twin.mutations(), expected);
    EXPECT_EQ(schedule->mutations(), expected);
    EXPECT_EQ(schedule->faults_injected(), 1U);
}

TEST(GitFaultTwin, AChosenErrorIsAnsweredInsteadOfTheDefault) {
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    const auto schedule = FaultFileSystem::create();
    FaultGitRepository twin(real_backend(), *schedule);
    twin.fail_with(model::ModelError(model::ErrorCode::MergeDrift, "gone"));
    // The schedule still decides which call fails; fail_with only replaces what that call answers,
    // so the EIO given here does not show in the result.
    schedule->fail_mutation(1, filesystem::IoError::from_os(EIO));
    const auto failed = twin.branch_create(repo.str(), "one", first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), model::ErrorCode::MergeDrift);
    EXPECT_EQ(failed.error().message(), "gone");
}

// A stop ends a forked child with the fault filesystem's status; the branch tells whether the
// call was made.
TEST(GitFaultTwin, AStopEndsTheProcessBeforeOrAfterTheCall) {
    const struct {
        const char* name;
        bool after;
    } cases[] = {{"before", false}, {"after", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        const std::string first = repo.commit_file("a.txt", "a\n", "one");
        // A fork copies unflushed stdio buffers, so pending output could be printed twice if the
        // child flushed its copy.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << "fork failed: errno " << errno;
        if (child == 0) {
            // The schedule is made inside the child, so its count starts there and the
            // branch_create below is mutation 1. The parent learns the outcome only from the exit
            // status and the repository.
            const auto schedule = FaultFileSystem::create();
            const FaultGitRepository twin(real_backend(), *schedule);
            if (c.after) {
                schedule->crash_after_mutation(1);
            } else {
                schedule->crash_at_mutation(1);
            }
            // The planned stop should keep this call from returning. If it does return, the child
            // ends with 0 at once instead of running on into the parent's checks and the remaining
            // tests.
            static_cast<void>(twin.branch_create(repo.str(), "made", first));
            ::_exit(0);
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so only EINTR is retried.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), FaultFileSystem::crash_exit_status);
        // Stopped before the call, the list is empty and !c.after is true; stopped after it,
        // "made" is listed and both sides are false.
        EXPECT_EQ(repo.git({"branch", "--list", "made"}).empty(), !c.after);
    }
}

}  // namespace
}  // namespace qvt::git::test
