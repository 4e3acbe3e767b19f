/*
 * Checks the guard that a command must hold before it changes a workspace, and the gate that
 * refuses commands while a merge is open. The gate is first tested alone on hand-made envelopes.
 * The fixture then runs it against a real repository with record files on disk, together with the
 * workspace lock, which is probed from outside the guard. Two entry styles are compared
 * throughout: one returns an access object, the other a root with an optional guard, and they
 * treat dry runs differently. Refusals must leave the lock free, and a root without a manifest
 * must gain no runtime files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "git/git2_repository.hpp"
#include "support/gates_fixture.hpp"
#include "support/fs_flock_probe.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "commands/framework/guard.hpp"
#include "git/operation_services.hpp"

namespace qvt::commands::framework {
namespace {

namespace gates = test::gates;

// Expected both from the gate called directly and from the guard functions, so the two routes must
// give the same text for a merge with the id m1.
const std::string blocked_m1 =
    "merge 'm1' is open; this command is blocked until it is recovered; use merge status, merge continue, or merge abort";
const std::string pre_014 =
    "this is a pre-0.14 merge; use qvt 0.13.0 (the last release before 0.14) to continue or abort";

// Another process holding an exclusive advisory lock on a file until this object goes away.
class LockHolder {
public:
    // Two pipes keep the processes in step. The child tries the lock and sends one byte on ready,
    // then blocks reading release until this object closes its end. The constructor returns after
    // that byte arrives, so the lock is in place when the test goes on. If a pipe cannot be made,
    // both fields stay at -1 and the destructor does nothing.
    explicit LockHolder(const std::filesystem::path& path) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // If fork fails, pid_ is -1 and the code below runs as the parent. Its read then meets end
        // of file, because no process holds the write end, and the failure is reported.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child.
            ::close(ready[0]);
            ::close(release[1]);
            // There is no O_CREAT, so the lock file must exist before a LockHolder is made. A
            // missing file is reported as '0'.
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            // LOCK_NB makes a lock that is already held an immediate '0'. A blocking call would
            // leave the parent waiting in its read for as long as the lock stayed taken.
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            // No byte is ever sent on this pipe. The read ends when the last write end closes,
            // which is why the child had to close its own copy of release[1] first. Leaving the
            // process then drops the lock.
            char ignored = 0;
            (void)!::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // The child keeps the lock for as long as this descriptor stays open.
        release_fd_ = release[1];
        char ok = '0';
        // Blocks until the child has tried the lock. Since the parent closed its copy of the write
        // end, a child that dies early gives end of file here instead of a hang.
        if (::read(ready[0], &ok, 1) != 1 || ok != '1') {
            ADD_FAILURE() << "the other process could not take the lock";
        }
        ::close(ready[0]);
    }
    // The order matters: closing the pipe lets the child exit, and waitpid then collects it.
    // Waiting first would deadlock, as the child would still be blocked in its read. Once the
    // destructor is done the lock is free again.
    ~LockHolder() {
        if (release_fd_ >= 0) {
            ::close(release_fd_);
        }
        // The test for a positive id also keeps -1 away from waitpid, which would take it to mean
        // any child of this process.
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    // Stays at -1 until the child is forked; release_fd_ likewise marks "nothing to close" with
    // -1.
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// Runs each listed command against no record, a V1 record and a V0 record. Without a record all of
// them pass. V1 lets RemoteIdentity and Stage through, V0 just RemoteIdentity, and the refusal
// text depends on the record version and not on the command.
TEST(GatesOpenMergeGate, MasksOfOpenRecords) {
    const std::optional<merge_record::OpenRecordEnvelope> none;
    const std::optional<merge_record::OpenRecordEnvelope> v1 = merge_record::OpenRecordEnvelope{"/w", "m1", merge_record::SupportedRecordVersion::V1};
    const std::optional<merge_record::OpenRecordEnvelope> v0 = merge_record::OpenRecordEnvelope{"/w", "old", merge_record::SupportedRecordVersion::V0};
    // The list is written by hand, so a command added to the enumeration is covered only once it
    // is entered here too.
    const GatedCommand all[] = {GatedCommand::RemoteIdentity, GatedCommand::Stage,     GatedCommand::Branch,
                                GatedCommand::Capture,        GatedCommand::Commit,    GatedCommand::Materialize,
                                GatedCommand::PullHead,       GatedCommand::Push,      GatedCommand::Repo,
                                GatedCommand::Snapshot,       GatedCommand::Stash,     GatedCommand::Tag,
                                GatedCommand::Merge};
    for (const GatedCommand command : all) {
        // Printed with each failure, since the loop would otherwise not show which command broke.
        const auto code = static_cast<int>(command);
        EXPECT_TRUE(enforce_open_merge_gate_for_envelope(none, command).has_value()) << code;

        auto with_v1 = enforce_open_merge_gate_for_envelope(v1, command);
        auto with_v0 = enforce_open_merge_gate_for_envelope(v0, command);
        const bool v1_passes = command == GatedCommand::RemoteIdentity || command == GatedCommand::Stage;
        const bool v0_passes = command == GatedCommand::RemoteIdentity;
        EXPECT_EQ(with_v1.has_value(), v1_passes) << code;
        EXPECT_EQ(with_v0.has_value(), v0_passes) << code;
        if (!with_v1) {
            EXPECT_EQ(with_v1.error().code(), model::ErrorCode::OpenOperation);
            EXPECT_EQ(with_v1.error().message(), blocked_m1);
        }
        if (!with_v0) {
            EXPECT_EQ(with_v0.error().code(), model::ErrorCode::OpenOperation);
            EXPECT_EQ(with_v0.error().message(), pre_014);
        }
    }
    // Starting a second merge has wording of its own, without the clause about a blocked command.
    EXPECT_EQ(open_merge_start_error("m9").message(), "merge 'm9' is open; use merge status, merge continue, or merge abort");
}

// Gives each test a fresh repository with a minimal manifest at its root. The files the guard
// makes under .qvt are absent at the start, so tests can check whether a call created them.
class GatesMutationGuard : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, so libgit2 is cut off from the machine's
    // configuration before the services member creates its backend.
    static void SetUpTestSuite() { test::isolate_libgit2_configuration(); }
    // The manifest is needed for the guard to be granted at all; tests of a missing one remove
    // qvt.conf again.
    void SetUp() override { test::write_file(root() / "qvt.conf/qvt.yml", "schema: qvt.workspace/v0\n"); }

    // Spells out the path independently of the guard code, so moving the lock file makes these
    // tests fail.
    [[nodiscard]] std::filesystem::path lock_file() const {
        return root() / ".qvt" / "locks" / "workspace-mutator.lock";
    }
    [[nodiscard]] const std::filesystem::path& root() const { return repo.path(); }

    test::GitFixture repo{"ws"};
    git::OperationServices services = git::Git2Repository::create().operation_services(&operation::wall_clock_ms);
};

TEST_F(GatesMutationGuard, HoldsTheLockWhileTheGuardLives) {
    {
        // The inner scope sets the lifetime of the guard: the probe reads 1 while access is alive
        // and 0 once the scope has ended.
        auto access = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Repo, false);
        ASSERT_TRUE(access.has_value()) << access.error().message();
        EXPECT_EQ(access->kind, WorkspaceMutationAccessKind::Mutating);
        EXPECT_EQ(access->guard.root(), root());
        EXPECT_EQ(test::flock_probe(lock_file()), 1);

        // RemoteIdentity passes the merge gate for both record versions, yet it is refused here.
        // The lock is a separate condition, and it also excludes a second guard in the same
        // process.
        auto second = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::RemoteIdentity, false);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code(), model::ErrorCode::UnsupportedOperation);
        EXPECT_EQ(second.error().message(), "workspace mutator lock is already held");
    }
    EXPECT_EQ(test::flock_probe(lock_file()), 0);
}

// One set of record files and the refusal it must cause. The context is filled in for a record too
// new to be handled and stays empty for the other errors.
struct OpenRecordCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;  // merge id, text
    model::ErrorCode code;
    std::string message;
    std::optional<model::MergeRecordCompatibilityContext> context;
};

// Each set of records is tried with and without a dry run and through both entry styles. All must
// refuse with the same message, so a dry run does not get past an open merge.
TEST_F(GatesMutationGuard, OpenRecordsBlockAndReleaseTheLock) {
    const std::string merge_dir = (root() / ".qvt" / "merge").string();
    // The "two" case stores the same valid text under two ids. Either file alone would be an
    // ordinary open merge; it is the number of records that turns the error into
    // MergeRecoveryRequired, which names the directory and not an id.
    const OpenRecordCase cases[] = {
        {"v1", {{"m1", gates::v1_record}}, model::ErrorCode::OpenOperation, blocked_m1, std::nullopt},
        {"v0", {{"old", gates::v0_record}}, model::ErrorCode::OpenOperation, pre_014, std::nullopt},
        {"unreadable",
         {{"bad", gates::not_yaml}},
         model::ErrorCode::MergeRecordUnreadable,
         "merge record 'bad' is unreadable: record is not a strict YAML document",
         std::nullopt},
        {"newer",
         {{"next", gates::v3_record}},
         model::ErrorCode::UnsupportedRecordVersion,
         "merge record 'next' uses schema 'qvt.merge-operation/v3' version 3, which requires A3 (v3 snapshot "
         "source); use a compatible newer QVT",
         model::MergeRecordCompatibilityContext{"next", "qvt.merge-operation/v3", 3, model::MergeRecordRequiredWave::A3,
                                                std::nullopt}},
        {"two",
         {{"m1", gates::v1_record}, {"m2", gates::v1_record}},
         model::ErrorCode::MergeRecoveryRequired,
         "multiple merge records exist under '" + merge_dir + "'",
         std::nullopt},
    };
    for (const OpenRecordCase& c : cases) {
        // Clears the records of the previous case. Left in place, they would turn the next
        // single-record case into the one with several records.
        std::filesystem::remove_all(root() / ".qvt" / "merge");
        for (const auto& [id, text] : c.records) {
            gates::put_open_record(root(), id, text);
        }
        for (const bool dry_run : {false, true}) {
            auto locked = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Repo, dry_run);
            ASSERT_FALSE(locked.has_value()) << c.name;
            EXPECT_EQ(locked.error().code(), c.code) << c.name;
            EXPECT_EQ(locked.error().message(), c.message) << c.name;
            EXPECT_EQ(locked.error().record_context(), c.context) << c.name;
            EXPECT_EQ(test::flock_probe(lock_file()), 0) << c.name << ": a refusal must release the lock";

            // In a dry run this style takes no lock for Repo, so a refusal here shows that the
            // records are read even when nothing is locked.
            auto guarded = guarded_workspace_root_at(services, root(), GatedCommand::Repo, dry_run);
            ASSERT_FALSE(guarded.has_value()) << c.name;
            EXPECT_EQ(guarded.error().message(), c.message) << c.name;
        }
    }
}

TEST_F(GatesMutationGuard, CommandsTheOpenMergeLetsThrough) {
    // This V1 record would block Repo or Commit, but RemoteIdentity and Stage are the two commands
    // it lets through.
    gates::put_open_record(root(), "m1", gates::v1_record);
    {
        // The scope ends this guard before Stage asks for its own, so a lock still held cannot
        // decide the second result.
        auto remote_identity =
            acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::RemoteIdentity, false);
        ASSERT_TRUE(remote_identity.has_value()) << remote_identity.error().message();
    }
    auto stage = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Stage, true);
    ASSERT_TRUE(stage.has_value()) << stage.error().message();
    EXPECT_TRUE(stage->dry_run());
}

TEST_F(GatesMutationGuard, GuardedRootDryRunTakesNoLock) {
    // The lock file exists once a command has run; another process then holds it.
    { ASSERT_TRUE(acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Repo, false)); }
    // The temporary guard in the block above has already been released. If it were alive, the
    // child's non-blocking attempt would fail and the test would stop meaning anything.
    LockHolder other(lock_file());

    // Succeeds although another process holds the lock. The result has the root but no guard, so
    // code using it must test guard before reading it.
    auto dry = guarded_workspace_root_at(services, root(), GatedCommand::Branch, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().message();
    EXPECT_FALSE(dry->guard.has_value());
    EXPECT_EQ(dry->root, root());

    // The same call outside a dry run needs the lock and meets the other process. It fails at once
    // with an error instead of waiting.
    auto real = guarded_workspace_root_at(services, root(), GatedCommand::Branch, false);
    ASSERT_FALSE(real.has_value());
    EXPECT_EQ(real.error().code(), model::ErrorCode::UnsupportedOperation);
    EXPECT_EQ(real.error().message(), "workspace mutator lock is already held");

    // Commands of the other kind lock for a dry run too.
    auto dry_commit = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Commit, true);
    // For Commit through the access style, dry_run being true does not avoid the lock, in contrast
    // to the Branch call above.
    ASSERT_FALSE(dry_commit.has_value());
    EXPECT_EQ(dry_commit.error().message(), "workspace mutator lock is already held");
}

TEST_F(GatesMutationGuard, GuardedRootHoldsTheGuardOutsideADryRun) {
    // The counterpart of the dry run: the guard is present and the lock stays held for as long as
    // guarded lives.
    auto guarded = guarded_workspace_root_at(services, root(), GatedCommand::Repo, false);
    ASSERT_TRUE(guarded.has_value()) << guarded.error().message();
    ASSERT_TRUE(guarded->guard.has_value());
    EXPECT_EQ(guarded->root, root());
    EXPECT_EQ(test::flock_probe(lock_file()), 1);
}

TEST_F(GatesMutationGuard, DryRunCreatesNothing) {
    auto dry = guarded_workspace_root_at(services, root(), GatedCommand::Repo, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().message();
    // The fixture does not create .qvt, so finding it here would mean that the dry run had written
    // something.
    EXPECT_FALSE(std::filesystem::exists(root() / ".qvt"));
}

TEST_F(GatesMutationGuard, RequestRootIsTheWorkspaceAboveTheCaller) {
    test::write_file(root() / "qvt.conf/qvt.yml", "schema: qvt.workspace/v0\n");
    std::filesystem::create_directories(root() / "libs/a");
    // The metadata is left empty, so the root has to be found by climbing from libs/a to the
    // directory with the manifest.
    protocol::RequestMeta meta;
    auto guarded = guarded_workspace_root_for_request_in(services, root() / "libs/a", meta, GatedCommand::Repo, false);
    ASSERT_TRUE(guarded.has_value()) << guarded.error().message();
    EXPECT_EQ(guarded->root, root());
    EXPECT_TRUE(guarded->guard.has_value());
}

// Without qvt.conf, the open merge record is the one sign left that this directory is a workspace.
// Stage accepts that sign, so staging stays possible during a merge that has taken the manifest
// away.
TEST_F(GatesMutationGuard, StageFindsAnOpenMergeWhereTheManifestIsMissing) {
    std::filesystem::remove_all(root() / "qvt.conf");
    gates::put_open_record(root(), "m1", gates::v1_record);
    std::filesystem::create_directories(root() / "libs/a");
    protocol::RequestMeta meta;
    meta.dry_run = true;

    // Starts in libs/a and must still answer the root, so the search for a merge record climbs
    // through the parents as the manifest search does.
    auto stage = acquire_workspace_mutation_guard_for_request_in(services, root() / "libs/a", meta,
                                                                 GatedCommand::Stage, meta.is_dry_run());
    ASSERT_TRUE(stage.has_value()) << stage.error().message();
    EXPECT_EQ(stage->guard.root(), root());
    EXPECT_TRUE(stage->dry_run());

    // Other commands look for the manifest alone and find no workspace.
    auto commit = acquire_workspace_mutation_guard_for_request_in(services, root() / "libs/a", meta,
                                                                  GatedCommand::Commit, meta.is_dry_run());
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().code(), model::ErrorCode::WorkspaceNotFound);
}

// Both the refusals and the dry runs must leave the directory as it was. The repository itself
// exists, so it is the missing manifest that stops the guard and not a failure to lock.
TEST_F(GatesMutationGuard, RootWithoutManifestGetsNoRuntimeFiles) {
    std::filesystem::remove_all(root() / "qvt.conf");
    for (const bool dry_run : {false, true}) {
        for (const GatedCommand command : {GatedCommand::Repo, GatedCommand::Commit}) {
            // The access style asks for the manifest in a dry run too, for either command.
            auto access = acquire_workspace_mutation_guard_at_root(services, root(), command, dry_run);
            ASSERT_FALSE(access.has_value());
            EXPECT_EQ(access.error().code(), model::ErrorCode::ManifestNotFound);
        }
        // The other style succeeds exactly when dry_run is true, so the flag itself serves as the
        // expected value.
        auto guarded = guarded_workspace_root_at(services, root(), GatedCommand::Repo, dry_run);
        EXPECT_EQ(guarded.has_value(), dry_run) << "a dry run takes no lock and leaves the manifest to its reader";
    }
    EXPECT_FALSE(std::filesystem::exists(root() / ".qvt"));
    // A file inside the Git directory would be easy to overlook, so its absence is checked as well
    // as that of .qvt.
    EXPECT_FALSE(std::filesystem::exists(root() / ".git" / "qvt-runtime-bootstrap-v1.lock"));

    // An unreadable merge record is reported as the gate would, still without a lock.
    gates::put_open_record(root(), "bad", gates::not_yaml);
    // The manifest is still missing, yet the broken record is what gets reported, so records are
    // examined before the absence of the manifest becomes the answer.
    auto unreadable = acquire_workspace_mutation_guard_at_root(services, root(), GatedCommand::Repo, false);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().code(), model::ErrorCode::MergeRecordUnreadable);
    // Placing the record has created .qvt itself, so here the check is narrowed to the locks
    // directory.
    EXPECT_FALSE(std::filesystem::exists(root() / ".qvt" / "locks"));
}

// Stands outside the fixture because it needs a directory that is not a repository. It must
// therefore isolate the libgit2 configuration itself.
TEST(GatesMutationGuardHint, LockFailureAtAnAtRootDirectoryHints) {
    test::isolate_libgit2_configuration();
    test::TempDir dir;
    // The name looks like the target selector @root, which is what brings the extra hint into the
    // error.
    const std::filesystem::path root = dir / "@root";
    std::filesystem::create_directories(root);  // not a repository: the lock cannot be taken
    auto access = acquire_workspace_mutation_guard_at_root(git::Git2Repository::create().operation_services(&operation::wall_clock_ms), root,
                                                           GatedCommand::Repo, false);
    ASSERT_FALSE(access.has_value());
    // Just the end of the message is compared: the text before it gives the reason the lock
    // failed, which this test does not fix.
    EXPECT_TRUE(access.error().message().ends_with("; workspace directory is " + root.string() +
                                                 ". --root expects a directory path; to select repositories use "
                                                 "--target @root"))
        << access.error().message();
}

}  // namespace
}  // namespace qvt::commands::framework
