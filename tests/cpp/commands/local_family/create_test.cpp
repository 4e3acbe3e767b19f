/*
 * Covers local workspace cloning from the checks on a request, through the texts of the success
 * report and the failure error, to a real clone that is killed part way. The first three tests
 * build their inputs by hand and touch no repository. The last one records the file system changes
 * of a full run, then repeats the run in child processes that die at chosen changes. After each
 * kill, the same clone must be able to finish the work.
 */
#include "commands/local_family/create.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "family/store.hpp"
#include "git/git2_repository.hpp"
#include "local_clone/install_ports.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/fixed_ids.hpp"
#include "support/fs_fault.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::local_family {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::CloneLocalWorkspaceRequest;

TEST(ValidateCloneLocal, RefusalsInOrder) {
    struct Case {
        const char* label;
        std::function<void(CloneLocalWorkspaceRequest&)> change;
        ErrorCode code;
        std::string message;
    };
    // Each row spoils an otherwise valid request. Blank branch also sets the clean mode, since
    // otherwise the refusal for a branch in verbatim mode would come first. One row sets both
    // copy_source and dry_run, and the message about copy_source shows which check runs earlier.
    const std::vector<Case> cases{
        {"name", [](auto& r) { r.name = " x"; }, ErrorCode::InvalidRequest, "invalid clone name: "},
        {"branch in verbatim", [](auto& r) { r.branch = "b"; }, ErrorCode::InvalidRequest,
         "-b <branch> is accepted only with --clean or --bare"},
        {"blank branch", [](auto& r) { r.branch = " "; r.mode = protocol::LocalCloneMode::Clean; },
         ErrorCode::InvalidRequest, "-b <branch> must not be empty"},
        {"blank dest", [](auto& r) { r.dest = "  "; }, ErrorCode::InvalidRequest,
         "dest must not be empty when supplied"},
        {"blank from before dry run", [](auto& r) { r.copy_source = ""; r.meta.dry_run = true; },
         ErrorCode::InvalidRequest, "copy_source (--from <name|path>) must not be empty when supplied"},
        {"from", [](auto& r) { r.copy_source = "x"; }, ErrorCode::UnsupportedOperation,
         "local create from an explicit copy source (--from <name|path>) is not supported by this qvt-core build"},
        {"dry run", [](auto& r) { r.meta.dry_run = true; }, ErrorCode::UnsupportedOperation,
         "local create with dry_run is not supported by this qvt-core build"},
        {"owner", [](auto& r) { r.owner = ""; }, ErrorCode::InvalidRequest, "invalid --owner: "},
        {"wait", [](auto& r) { r.wait = -1; }, ErrorCode::InvalidRequest, "--wait <secs> must not be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloneLocalWorkspaceRequest request;
        request.name = "feature";
        c.change(request);
        auto refused = validate_clone_local(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        // Only the start is compared, because some messages go on with a detail after the colon.
        EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
    }
    // The same branch option that is refused in verbatim mode passes with bare.
    CloneLocalWorkspaceRequest clean;
    clean.name = "feature";
    clean.mode = protocol::LocalCloneMode::Bare;
    clean.branch = "topic";
    auto accepted = validate_clone_local(clean);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->mode, family::CloneMode::Bare);
}

TEST(CreateReport, SummaryCountsRepositories) {
    // No copy report and no verification are set, so the summary has to say "no copy report" and
    // count zeros. The final true is the founded flag, which adds the closing word "founded".
    CreateReport report{{}, "/w/app-f", "../app-f", "/w/app", *family::FamilyId::make("fam_1"), {}, true};
    const family::MemberName name = *family::MemberName::parse("f");
    EXPECT_EQ(report.message(name),
              "created local clone `f` at /w/app-f (verbatim; recorded as ../app-f; no copy report; 0 remote URL(s) "
              "removed; dest-complete: 0 repositories, 0 objects verified of 0 in store, 0 ms; family fam_1, founded)");
    // The numbers show how the summary adds up: 2 native and 3 ordinary copies make 5 files,
    // followed by 4 directories, 1 symlink and 99 bytes.
    report.install.copy = local_clone::CopyReport{{}, 2, 3, 4, 1, 99};
    report.install.git = local_clone::GitInstallReport{{"@root: origin"}};
    // The 5 verified objects are set against 3 + 4 = 7 in the store. With a single entry the text
    // also changes from "repositories" to "repository".
    report.verifications.push_back(local_clone::RepositoryVerification{repo_inspect::RepoKey::root(),
                                                          std::chrono::milliseconds(7), 1, 5, {3, 4, 1}});
    report.founded = false;
    EXPECT_EQ(report.message(name),
              "created local clone `f` at /w/app-f (verbatim; recorded as ../app-f; 5 files copied (2 natively, 3 "
              "ordinarily), 4 directories, 1 symlinks, 99 logical bytes; 1 remote URL(s) removed; dest-complete: 1 "
              "repository, 5 objects verified of 7 in store, 7 ms; family fam_1)");
}

TEST(CreateFailure, ClosingSentenceAndCode) {
    const family::MemberName name = *family::MemberName::parse("f");
    local_clone::InstallFailure failure{local_clone::InstallError{local_clone::InstallErrorKind::Cancelled, {}, {}, {},
                                                                  {}, {}},
                                        {}, local_clone::InstallStep::Reserve};
    // No effect was recorded before the stop, so the text can say that nothing was reserved. The
    // true tells it that this create founded the family, whose empty index stays behind.
    auto error = failure_error(name, "/d", failure, true);
    EXPECT_EQ(error.code(), ErrorCode::DestinationIncomplete);
    EXPECT_EQ(error.message(), "local clone `f` -> /d: reserve failed: install cancelled; effects: []; nothing was "
                               "reserved; the family founded for this create keeps its empty index");
    // A row now exists, so the closing sentence changes: it names the row and the destination that
    // are kept and the commands to inspect or detach them. The error code follows the kind of
    // failure, here CopyFailed.
    failure.effects = {local_clone::InstallEffect::RowAllocated, local_clone::InstallEffect::ErrorRecorded};
    failure.step = local_clone::InstallStep::CopyTree;
    failure.error.kind = local_clone::InstallErrorKind::Copy;
    failure.error.copy = local_clone::CopyError{"/s", "m", {}, local_clone::CopyErrorCategory::UnsupportedEntry};
    error = failure_error(name, "/d", failure, false);
    EXPECT_EQ(error.code(), ErrorCode::CopyFailed);
    EXPECT_TRUE(error.message().ends_with(
        "; effects: [RowAllocated, ErrorRecorded]; the `creating` row `f` and /d are retained for inspection (`qvt "
        "local list` reports it; `qvt local dispose f --keep` detaches it)"));
}

// A committed workspace with one member, cloned locally beside itself as `feature`.
class CloneStopped : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        ws_.declare("mem_a", "libs/a");
        ws_.make_member_repo("libs/a");
        ws_.lock_from_checkout("mem_a");
        ws_.write();
        // This must be in place before the add below, so that git leaves the member checkout under
        // libs and the runtime state in .qvt out of the workspace commit.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        test::HandWorkspace::git(ws_.root(), {"add", "-A"});
        test::HandWorkspace::git(ws_.root(), {"commit", "-q", "-m", "workspace"});
    }

    // No family, no clone.
    void prepare() const {
        // Runs are compared by the number of each change, so every run must start from the same
        // state. Anything left by the one before would shift the count, and a kill would then hit
        // another step than the one named in `calls`.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        fs::remove_all(destination());
        fs::remove_all(ws_.root() / ".qvt");
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    [[nodiscard]] fs::path destination() const { return ws_.root().parent_path() / "feature"; }

    model::Result<CreateReport> run(const test::FaultFileSystem& faults) const {
        // The pointer has an empty owner and does not keep `faults` alive, so the caller's object
        // has to outlive this call.
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        test::FixedIds ids;
        const ValidatedCloneLocal request{*family::MemberName::parse("feature"), destination().string(),
                                          std::nullopt, std::nullopt, family::CloneMode::Verbatim, std::nullopt};
        return clone_local(fs_service, backend_, ids, ws_.root(), ws_.root(), request,
                           local_clone::open_merge_probe(fs_service), local_clone::NeverCancelled{});
    }

    test::HandWorkspace ws_;
    const git::Git2Repository backend_ = git::Git2Repository::create();
};

TEST_F(CloneStopped, TheSameCloneRunAgainTakesAwayWhatAKillLeftAndClonesAgain) {
    prepare();
    std::vector<std::string> calls;
    {
        // This run has no faults; it succeeds and yields the full list of changes from which the
        // kill points are chosen.
        const auto faults = test::FaultFileSystem::create();
        const auto made = run(*faults);
        ASSERT_TRUE(made) << made.error().display();
        calls = faults->mutations();
    }
    // The first rename that involves local-family.yml marks the founding of the family. Kills
    // before it are not tried here.
    const auto reserved = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.starts_with("rename") && call.find("local-family.yml") != std::string::npos;
    });
    ASSERT_NE(reserved, calls.end()) << ::testing::PrintToString(calls);
    // Killed before each durable step from the founding of the family on (each lands with a
    // rename), and right after the destination was made and filled.
    std::vector<std::size_t> points;
    // k counts changes from 1, while `calls` counts from 0, so calls[k - 1] is change k. If the
    // rename found above is at index 4, the loop starts at k = 5, which is that same rename.
    for (std::size_t k = static_cast<std::size_t>(reserved - calls.begin()) + 1; k <= calls.size(); ++k) {
        // The second condition looks at the change before k: if that one made the destination
        // directory, the kill comes just after it. The k > 1 check keeps the index from going
        // below zero.
        if (calls[k - 1].starts_with("rename") ||
            (k > 1 && calls[k - 2].starts_with("create_directory_at " + destination().filename().string()))) {
            points.push_back(k);
        }
    }
    points.push_back(calls.size());  // the last rename made, its directory not yet synced
    const family::MemberName name = *family::MemberName::parse("feature");
    const family::YamlFamilyStore store(filesystem::NativeFileSystem::create());
    std::size_t stopped = 0;
    for (const std::size_t k : points) {
        SCOPED_TRACE("killed at " + calls[k - 1]);
        prepare();
        // The kill ends a whole process, so it needs a child; the parent survives to look at what
        // is left on disk.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto faults = test::FaultFileSystem::create();
            faults->crash_at_mutation(k);
            static_cast<void>(run(*faults));
            // Reached only if the run ends without being killed. _exit stops the child here,
            // without the exit handlers it shares with the parent, and keeps it from going on with
            // the parent's loop.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that ended in any other way did not stop at the chosen change, so the checks
        // below would prove nothing.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == test::FaultFileSystem::crash_exit_status);
        ++stopped;

        // Whatever the moment of the kill, the family index must still be readable; a half-written
        // one would fail here.
        const auto left = store.read_view(ws_.root());
        ASSERT_TRUE(left);
        // A late kill can come after the row has become Ready. The clone then counts as done and
        // is not run again; a missing family, a missing row or any other state calls for a second
        // run.
        const bool finished = *left && (*left)->view.members.contains(name) &&
                              (*left)->view.members.at(name).state == family::RowState::Ready;
        if (!finished) {
            // The temporary file system lives until the end of this full statement, which is long
            // enough for the run that borrows it.
            const auto again = run(*test::FaultFileSystem::create());
            ASSERT_TRUE(again) << again.error().display();
        }
        const auto seen = store.read_view(ws_.root());
        ASSERT_TRUE(seen && *seen);
        ASSERT_TRUE((*seen)->view.members.contains(name));
        EXPECT_EQ((*seen)->view.members.at(name).state, family::RowState::Ready);
        // The second run must end with one row for the clone and not add another beside the one
        // the killed run left.
        EXPECT_EQ((*seen)->view.members.size(), 1U);
        EXPECT_TRUE(fs::is_regular_file(destination() / ".qvt" / "family-root"));
        // A Ready row alone is not enough: the member's content must have arrived in the
        // destination as well.
        EXPECT_EQ(test::read_file(destination() / "libs" / "a" / "README.md"), "member libs/a\n");
    }
    // Guards against a pass in which no kill point was tried.
    EXPECT_GT(stopped, 0U);
}

}  // namespace
}  // namespace qvt::commands::local_family
