// The workspace mutator lock and the runtime bootstrap on real repositories.

#include "runtime/workspace_mutator_lock.hpp"

#include "filesystem/native.hpp"
#include "libgit2_locator.hpp"
#include "support/fs_fault.hpp"
#include "support/fs_flock_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <functional>
#include <thread>

namespace qvt::runtime {
namespace {

using filesystem::IoError;
using test::flock_probe;
using test::write_file;

// A busy lease and a busy bootstrap guard both give this text, so a caller that is turned away
// cannot tell from it which of the two locks was taken.
constexpr const char* already_held = "workspace mutator lock is already held";

// Every test starts with its own temporary directory holding a non-bare repository at "ws", and no
// ".qvt" directory in it yet.
class MutatorLock : public ::testing::Test {
protected:
    void SetUp() override { test::init_repository(root(), false); }

    [[nodiscard]] std::filesystem::path root() const { return tmp / "ws"; }
    // The lease sits in the worktree under ".qvt" and the guard in the Git directory, so the guard
    // can be locked before any runtime directory exists.
    [[nodiscard]] std::filesystem::path lease_file() const { return root() / ".qvt" / "locks" / "workspace-mutator.lock"; }
    [[nodiscard]] std::filesystem::path guard_file() const { return root() / ".git" / "qvt-runtime-bootstrap-v1.lock"; }

    // Runs on the native file system and the libgit2 locator. Tests that inject faults or another
    // locator call acquire_in themselves.
    [[nodiscard]] model::Result<WorkspaceMutatorLock> acquire(const std::filesystem::path& at) const {
        return WorkspaceMutatorLock::acquire_in(native, locator, at);
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the file
    // system and the locator.
    test::TempDir tmp;
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    std::shared_ptr<const WorkspaceRepositoryLocator> locator = std::make_shared<test::Libgit2Locator>();
};

TEST_F(MutatorLock, FreshWorkspaceGetsItsRuntimeTreeAndTheLease) {
    {
        auto lock = acquire(root());
        ASSERT_TRUE(lock) << lock.error().display();
        EXPECT_EQ(lock->lock_path(), lease_file());
        // The expected paths are made canonical, so a temporary directory that is itself reached
        // through a link still compares equal.
        EXPECT_EQ(lock->lease().root, std::filesystem::canonical(root()));
        EXPECT_EQ(lock->lease().git_dir, std::filesystem::canonical(root() / ".git"));
        EXPECT_TRUE(std::filesystem::is_regular_file(lease_file()));
        // Both files serve only as something to lock, so nothing is written to them and they stay
        // at zero bytes.
        EXPECT_EQ(std::filesystem::file_size(lease_file()), 0u);
        EXPECT_TRUE(std::filesystem::is_regular_file(guard_file()));
        EXPECT_EQ(std::filesystem::file_size(guard_file()), 0u);

        // The probe answers 1 while somebody holds the lock and 0 once it is free.
        EXPECT_EQ(flock_probe(lease_file()), 1);
        // The guard is only held while bootstrapping.
        EXPECT_EQ(flock_probe(guard_file()), 0);
    }
    // Dropping the lock releases the lease but leaves its file in place. Later contenders then
    // meet on the same file instead of each locking a new one under the same name.
    EXPECT_EQ(flock_probe(lease_file()), 0);
    EXPECT_TRUE(std::filesystem::exists(lease_file()));
}

TEST_F(MutatorLock, ASecondAcquisitionFailsUntilTheFirstIsDropped) {
    // The optional lets the test drop the first lock at a chosen point, before the fixture is torn
    // down.
    std::optional<WorkspaceMutatorLock> first;
    {
        auto taken = acquire(root());
        ASSERT_TRUE(taken);
        // The lock is moved out and the emptied result dies at the end of this scope. That must
        // not release the lease, which the refusal below confirms.
        first.emplace(std::move(*taken));
    }
    auto second = acquire(root());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), model::ErrorCode::UnsupportedOperation);
    EXPECT_EQ(second.error().message(), already_held);
    // The refusal concerns the workspace as a whole, so it names no member.
    EXPECT_FALSE(second.error().member_id() || second.error().member_path());
    // The refused attempt must give the guard back as well, or the next attempt would find the
    // guard busy even with the lease free.
    EXPECT_EQ(flock_probe(guard_file()), 0);

    first.reset();
    // The new lock lives in a temporary and is gone again at the end of this statement.
    EXPECT_TRUE(acquire(root()));
}

TEST_F(MutatorLock, ABusyBootstrapGuardCountsAsHeldAndCreatesNothing) {
    const auto fs = filesystem::NativeFileSystem::create();
    write_file(guard_file(), "");
    // The test opens the guard itself and depends on locks taken through separate opens
    // conflicting even inside one process.
    const filesystem::FsFile guard = *fs->open_file(guard_file());
    const auto held = fs->try_lock_file(guard);
    // There are two layers to check: the result says whether the call worked, the optional inside
    // it whether the lock was obtained. The value has to stay alive for the refusal below.
    ASSERT_TRUE(held && held->has_value());

    auto refused = acquire(root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), already_held);
    // The guard is taken before the runtime tree is made, so an attempt that stops at the guard
    // leaves no ".qvt" behind.
    EXPECT_FALSE(std::filesystem::exists(root() / ".qvt"));
}

TEST_F(MutatorLock, RacingAcquisitionsAdmitExactlyOne) {
    constexpr int racers = 6;
    std::barrier start(racers);
    std::barrier finish(racers);
    // The vector has its full size before any thread starts and each thread fills only its own
    // slot, so no mutex is needed. The winner's lock stays in its slot until the test ends.
    std::vector<std::optional<model::Result<WorkspaceMutatorLock>>> results(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
        // The index is captured by value because the loop changes it while threads are already
        // running. The rest is shared by reference and outlives the joins below.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[static_cast<std::size_t>(i)].emplace(acquire(root()));
            // Nobody lets go before everybody has tried.
            finish.arrive_and_wait();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int winners = 0;
    for (const auto& result : results) {
        if (*result) {
            ++winners;
        } else {
            // A loser may have been stopped at the guard or at the lease, and the shared message
            // makes both acceptable here.
            EXPECT_EQ(result->error().message(), already_held);
        }
    }
    EXPECT_EQ(winners, 1);
}

// One way to spoil a workspace. The arrange function receives the scratch directory and a ready
// repository, and returns the path to acquire, which need not be the repository itself.
struct Refusal {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& tmp, const std::filesystem::path& ws)> arrange;
    // A message ending in a space is compared as a prefix, any other as the full text.
    std::string message;
};

TEST_F(MutatorLock, RefusesWorkspacesWhosePathsAreNotWhatTheyShouldBe) {
    const std::string rejected = "workspace runtime bootstrap rejected ";
    const Refusal cases[] = {
        {"git directory as root", [](const auto&, const auto& ws) { return ws / ".git"; },
         rejected + "workspace root: path is not the Git worktree root"},
        {"subdirectory as root",
         [](const auto&, const auto& ws) {
             // The locator does not search upwards, so this directory fails to open as a
             // repository. The parent's repository is never found, and the error is a Git failure
             // rather than a wrong worktree root.
             std::filesystem::create_directory(ws / "sub");
             return ws / "sub";
         },
         "workspace runtime bootstrap open workspace Git repository: GitCommandFailed: "},
        {"bare repository",
         [](const auto& t, const auto&) {
             test::init_repository(t / "bare.git", true);
             return t / "bare.git";
         },
         rejected + "workspace root: bare Git repositories are not workspaces"},
        {"missing root", [](const auto& t, const auto&) { return t / "missing"; },
         "workspace runtime bootstrap observe ambient runtime directory: No such file or directory (os error 2)"},
        {"runtime directory is a file",
         [](const auto&, const auto& ws) {
             write_file(ws / ".qvt", "not a directory");
             return ws;
         },
         rejected + "workspace runtime directory: expected a no-follow directory"},
        {"runtime directory is a link",
         [](const auto& t, const auto& ws) {
             // The link's target already has a "locks" directory and would be usable if followed,
             // so the refusal can only come from the link itself.
             std::filesystem::create_directories(t / "elsewhere" / "locks");
             std::filesystem::create_directory_symlink(t / "elsewhere", ws / ".qvt");
             return ws;
         },
         rejected + "workspace runtime directory: expected a no-follow directory"},
        {"locks directory is a file",
         [](const auto&, const auto& ws) {
             // Nothing has made ".qvt" yet, so this case needs write_file to create the parent
             // directory.
             write_file(ws / ".qvt" / "locks", "");
             return ws;
         },
         rejected + "workspace locks directory: expected a no-follow directory"},
        {"lease is a directory",
         [](const auto&, const auto& ws) {
             std::filesystem::create_directories(ws / ".qvt" / "locks" / "workspace-mutator.lock");
             return ws;
         },
         rejected + "workspace mutator lease: expected a no-follow regular file"},
        {"guard is a directory",
         [](const auto&, const auto& ws) {
             std::filesystem::create_directories(ws / ".git" / "qvt-runtime-bootstrap-v1.lock");
             return ws;
         },
         rejected + "runtime bootstrap guard: expected a no-follow regular file"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so what one arrangement leaves behind cannot influence
        // the next.
        const test::TempDir scratch;
        const std::filesystem::path ws = scratch / "ws";
        // The repository must exist before the arrangement runs, because several cases write into
        // its worktree or its ".git".
        test::init_repository(ws, false);
        const std::filesystem::path given = c.arrange(scratch.path(), ws);
        auto refused = WorkspaceMutatorLock::acquire_in(native, locator, given);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), model::ErrorCode::IoError);
        EXPECT_EQ(refused.error().message().substr(0, c.message.size()), c.message);
        // Only the subdirectory case ends in a space, after "GitCommandFailed: ". What follows
        // there is libgit2's own wording, which the test leaves open.
        if (c.message.back() != ' ') {
            EXPECT_EQ(refused.error().message(), c.message);
        }
        // A failed acquisition leaves no lock behind.
        for (const auto& lock : {ws / ".git" / "qvt-runtime-bootstrap-v1.lock",
                                 ws / ".qvt" / "locks" / "workspace-mutator.lock"}) {
            // Depending on how far the attempt came, a lock file may be missing, and in two cases
            // a directory stands in its place, so only regular files are probed.
            if (std::filesystem::is_regular_file(lock)) {
                EXPECT_EQ(flock_probe(lock), 0) << lock;
            }
        }
    }
}

TEST_F(MutatorLock, ARootReachedThroughALinkIsRefusedWithItsRealPathAsTheWay) {
    const test::TempDir scratch;
    const std::filesystem::path ws = scratch / "ws";
    test::init_repository(ws, false);
    // The target is a proper workspace, so the link is the only ground for refusal.
    std::filesystem::create_directory_symlink(ws, scratch / "link");
    const std::string real = std::filesystem::canonical(ws).string();

    auto refused = WorkspaceMutatorLock::acquire_in(native, locator, scratch / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "workspace runtime bootstrap rejected workspace root: expected a no-follow directory, and '" +
                  (scratch / "link").string() + "' is a symbolic link to '" + real +
                  "'; run the command with the workspace's real path, '" + real + "'");
    // The way named works.
    EXPECT_TRUE(WorkspaceMutatorLock::acquire_in(native, locator, real));
}

TEST_F(MutatorLock, UnsupportedAdvisoryLocksAreReportedAsUnsupported) {
    auto fs = test::FaultFileSystem::create();
    // With 100 failures queued, each lock attempt in this acquisition fails. EOPNOTSUPP must come
    // out as an unsupported operation with the bare system text, without the bootstrap prefix.
    fs->fail("try_lock_file", IoError::from_os(EOPNOTSUPP), 0, 100);
    auto refused = WorkspaceMutatorLock::acquire_in(fs, locator, root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation);
    // The numbers in these messages are Linux errno values, so the expectation is tied to that
    // platform.
    EXPECT_EQ(refused.error().message(), "Operation not supported (os error 95)");

    // The newer fault takes over from the EOPNOTSUPP one. Any other errno, here EIO, stays an I/O
    // error and names the step that failed.
    fs->fail("try_lock_file", IoError::from_os(EIO), 0, 100);
    auto failed = WorkspaceMutatorLock::acquire_in(fs, locator, root());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), model::ErrorCode::IoError);
    EXPECT_EQ(failed.error().message(),
              "workspace runtime bootstrap acquire runtime advisory lock: Input/output error (os error 5)");
}

TEST_F(MutatorLock, FailureAfterTheGuardReleasesIt) {
    auto fs = test::FaultFileSystem::create();
    // .qvt cannot be created: the guard is already held at that point and must be let go.
    fs->fail("create_directory_at", IoError::from_os(EROFS), 0, 100);
    auto failed = WorkspaceMutatorLock::acquire_in(fs, locator, root());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "workspace runtime bootstrap create runtime directory: Read-only file system (os error 30)");
    EXPECT_EQ(flock_probe(guard_file()), 0);
    // This goes through the native file system without the fault, and shows that the failed
    // attempt left nothing in the way of a later one.
    EXPECT_TRUE(acquire(root()));
}

// A locator that answers differently after its first answer, as if the repository were rebound.
class RebindingLocator final : public WorkspaceRepositoryLocator {
public:
    RebindingLocator(std::filesystem::path first_git_dir, std::filesystem::path later_git_dir)
        : first_(std::move(first_git_dir)), later_(std::move(later_git_dir)) {}
    // The worktree is echoed back unchanged, so the Git directory is the only part of the answer
    // that can differ between calls.
    model::Result<WorkspaceRepositoryPaths> repository_paths(const std::filesystem::path& root) const override {
        // The counter is read before it is raised: the first call sees 0 and gets the first
        // directory, the second sees 1 and gets the later one, as do all after it.
        const bool first = calls_++ == 0;
        return WorkspaceRepositoryPaths{root, first ? first_ : later_};
    }

private:
    std::filesystem::path first_;
    std::filesystem::path later_;
    // Mutable because the interface method is const. It is a plain int, so one locator must not be
    // asked from several threads at once.
    mutable int calls_ = 0;
};

TEST_F(MutatorLock, ARebindingOfTheGitDirectoryIsRefused) {
    // The second directory really exists, so the refusal comes from the changed binding and not
    // from a missing path.
    std::filesystem::create_directory(tmp / "other-git");
    auto refused = WorkspaceMutatorLock::acquire_in(
        native, std::make_shared<RebindingLocator>(root() / ".git", tmp / "other-git"), root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "workspace runtime bootstrap rejected workspace Git relationship: worktree or Git-directory binding "
              "changed");
}

// The path checks on their own: what was retained is compared with what the names now hold.
class RuntimePaths : public ::testing::Test {
protected:
    // No repository is needed here, since these tests call the path functions directly.
    test::TempDir tmp;
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
};

TEST_F(RuntimePaths, SwappedDirectoriesAreDetected) {
    std::filesystem::create_directories(tmp / "root" / "child");
    auto root = retain_ambient_directory_in(*fs, tmp / "root", "workspace root");
    ASSERT_TRUE(root);
    auto child = ensure_child_directory(*root, "child", "workspace runtime directory");
    ASSERT_TRUE(child);
    // The check passes while nothing has changed, so the failure below is due to the swap.
    EXPECT_TRUE(revalidate_child_directory(*root, "child", child->identity, "workspace runtime directory"));

    // Renaming keeps the old directory alive, so its inode cannot be reused for the new one and
    // the two are sure to differ in identity.
    std::filesystem::rename(tmp / "root" / "child", tmp / "root" / "old-child");
    std::filesystem::create_directory(tmp / "root" / "child");
    EXPECT_EQ(revalidate_child_directory(*root, "child", child->identity, "workspace runtime directory").error(),
              CheckedFsError::ambiguous("workspace runtime directory", "directory identity changed"));

    // The same swap one level up. The root is looked up again by its full path and compared with
    // the directory retained at the start.
    std::filesystem::rename(tmp / "root", tmp / "old-root");
    std::filesystem::create_directory(tmp / "root");
    EXPECT_EQ(revalidate_ambient_directory(tmp / "root", *root, "workspace root").error(),
              CheckedFsError::ambiguous("workspace root", "directory identity changed"));
}

TEST_F(RuntimePaths, ReplacedFilesAreDetected) {
    std::filesystem::create_directories(tmp / "locks");
    const RetainedDirectory locks = *retain_ambient_directory_in(*fs, tmp / "locks", "workspace locks directory");
    auto file = open_or_create_file(locks, "lease", "workspace mutator lease");
    ASSERT_TRUE(file);
    EXPECT_TRUE(revalidate_file(locks, "lease", *file, "workspace mutator lease"));
    std::filesystem::remove(tmp / "locks" / "lease");
    // The new file has the same name and the same empty content, so only its identity can give the
    // replacement away.
    write_file(tmp / "locks" / "lease", "");
    EXPECT_EQ(revalidate_file(locks, "lease", *file, "workspace mutator lease").error(),
              CheckedFsError::ambiguous("workspace mutator lease", "file changed while opening or locking"));
}

TEST_F(RuntimePaths, CreateRacesAreRetriedABoundedNumberOfTimes) {
    auto faulty = test::FaultFileSystem::create();
    std::filesystem::create_directories(tmp / "locks");
    // The file exists from the start, so each create fails with EEXIST, while the injected ENOENT
    // makes the open claim that it is missing.
    write_file(tmp / "locks" / "lease", "");
    const RetainedDirectory locks = *retain_ambient_directory_in(*faulty, tmp / "locks", "workspace locks directory");

    // The open misses a file that a racing creator made: the create then fails and we try again.
    faulty->fail("open_lock_file_at", IoError::from_os(ENOENT), 0, 3);
    auto opened = open_or_create_file(locks, "lease", "workspace mutator lease");
    ASSERT_TRUE(opened);
    EXPECT_EQ(faulty->call_count("create_file_at"), 3u);
    // Three opens fail by injection, each followed by a failing create, and the fourth open
    // succeeds: three creates and four opens.
    EXPECT_EQ(faulty->call_count("open_lock_file_at"), 4u);

    // More failures than the retry bound allows, so the loop has to give up. The error reported is
    // the EEXIST of the create, not the ENOENT of the open.
    faulty->fail("open_lock_file_at", IoError::from_os(ENOENT), 0, 100);
    auto exhausted = open_or_create_file(locks, "lease", "workspace mutator lease");
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), CheckedFsError::io("open or create runtime file no-follow", IoError::from_os(EEXIST)));
    // The counter also holds the 3 creates from the first part. The 16 added here are the bound on
    // attempts.
    EXPECT_EQ(faulty->call_count("create_file_at"), 3u + 16u);
}

}  // namespace
}  // namespace qvt::runtime
