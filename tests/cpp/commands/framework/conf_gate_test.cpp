/*
 * Checks the gate that stops a command when the manifest or the lock no longer matches the
 * recorded integrity marker. An uncommitted change is refused as a hand edit. A committed one
 * passes, and the marker is brought up to date only if the caller holds the workspace mutation
 * guard. The fixture builds a committed, matching workspace and keeps the marker's bytes, so the
 * tests can tell whether a call rewrote it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/conf_integrity.hpp"
#include "support/gates_fixture.hpp"
#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"
#include "commands/framework/conf_gate.hpp"
#include "git/operation_services.hpp"

namespace qvt::commands::framework {
namespace {

// The tests edit these texts by appending a YAML comment. The parsed content stays the same, so a
// refusal shows that the bytes are what is compared.
const std::string manifest_text = "schema: qvt.workspace/v0\nworkspace:\n  id: ws_gate\nmembers: []\n";
const std::string lock_text = "schema: qvt.lock/v0\nworkspace_id: ws_gate\nmanifest_schema: qvt.workspace/v0\n";

// Builds the expected text with the same function that makes the error, so comparisons check which
// paths are named and in what order. Two documents are passed as one string joined by ", ".
std::string hand_edit_message(const std::string& paths) {
    return records::conf_integrity::conf_hand_edit_error({paths}).message();
}

// A root repository whose conf files and marker were written by the system and committed.
class GatesConfGate : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, so the isolation is in place when the backend
    // member is created.
    static void SetUpTestSuite() { test::isolate_libgit2_configuration(); }

    void SetUp() override {
        repo.write("qvt.conf/qvt.yml", manifest_text);
        repo.write("qvt.conf/qvt.lock.yml", lock_text);
        // The marker has to be taken after both documents are written and before the commit, so
        // that it matches them and HEAD holds all three files.
        ASSERT_TRUE(records::conf_integrity::refresh_conf_integrity_marker_in(test::native_file_system(), root()).has_value());
        repo.commit_all("workspace");
        marker_before = test::read_file(root() / "qvt.conf/markers/conf-integrity.yml");
    }

    [[nodiscard]] const std::filesystem::path& root() const { return repo.path(); }
    [[nodiscard]] std::string marker() const { return test::read_file(root() / "qvt.conf/markers/conf-integrity.yml"); }
    // One backend fills both Git parameters. A null authority stands for a caller that may check
    // but not write, such as a dry run.
    [[nodiscard]] model::Result<void> gate(GatedCommand command, const WorkspaceMutationGuard* authority) const {
        return assert_conf_unmodified_for(test::native_file_system(), backend, backend, root(), command, authority);
    }
    // Takes a real guard on the workspace. It is always acquired for Repo, whichever command the
    // gate is then asked about.
    [[nodiscard]] WorkspaceMutationGuard hold() const {
        auto access = acquire_workspace_mutation_guard_at_root(backend.operation_services(&operation::wall_clock_ms), root(),
                                                                      GatedCommand::Repo, false);
        EXPECT_TRUE(access.has_value()) << access.error().message();
        return std::move(access->guard);
    }

    test::GitFixture repo{"ws"};
    git::Git2Repository backend = git::Git2Repository::create();
    std::string marker_before;
};

TEST_F(GatesConfGate, CleanWorkspacePasses) {
    EXPECT_TRUE(gate(GatedCommand::Repo, nullptr).has_value());
    const WorkspaceMutationGuard guard = hold();
    EXPECT_TRUE(gate(GatedCommand::Repo, &guard).has_value());
    // Holding the guard is no reason to rewrite a marker that already matches.
    EXPECT_EQ(marker(), marker_before);
}

TEST_F(GatesConfGate, HandEditIsRefusedUntilReverted) {
    repo.write("qvt.conf/qvt.yml", manifest_text + "# edited\n");
    auto refused = gate(GatedCommand::Repo, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PermissionDenied);
    EXPECT_EQ(refused.error().message(), hand_edit_message("qvt.conf/qvt.yml"));
    // The comparison above would follow a change of wording, so the opening words are pinned here
    // literally.
    EXPECT_TRUE(refused.error().message().starts_with("hand edits detected in qvt.conf/qvt.yml: the bytes no longer"));

    // Staged but not committed is still a hand edit, and a held workspace changes nothing.
    repo.git({"add", "qvt.conf/qvt.yml"});
    {
        const WorkspaceMutationGuard guard = hold();
        auto staged = gate(GatedCommand::Commit, &guard);
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error().code(), model::ErrorCode::PermissionDenied);
    }
    EXPECT_EQ(marker(), marker_before);

    // The reset must come first: checkout with a path restores from the index, which still holds
    // the staged edit.
    repo.git({"reset", "-q", "--", "qvt.conf"});
    repo.git({"checkout", "--", "qvt.conf"});
    EXPECT_TRUE(gate(GatedCommand::Repo, nullptr).has_value());
}

TEST_F(GatesConfGate, BothDocumentsAreNamed) {
    repo.write("qvt.conf/qvt.yml", manifest_text + "# edited\n");
    repo.write("qvt.conf/qvt.lock.yml", lock_text + "# edited\n");
    auto refused = gate(GatedCommand::Tag, nullptr);
    ASSERT_FALSE(refused.has_value());
    // The manifest is named before the lock, in one error.
    EXPECT_EQ(refused.error().message(), hand_edit_message("qvt.conf/qvt.yml, qvt.conf/qvt.lock.yml"));
}

TEST_F(GatesConfGate, CommittedEditIsAdoptedOnlyWithAuthority) {
    repo.write("qvt.conf/qvt.yml", manifest_text + "# committed by hand\n");
    repo.commit_all("edit manifest");

    // No authority (a dry run): passes, the stale marker stays.
    ASSERT_TRUE(gate(GatedCommand::Repo, nullptr).has_value());
    EXPECT_EQ(marker(), marker_before);

    {
        const WorkspaceMutationGuard guard = hold();
        auto adopted = gate(GatedCommand::Repo, &guard);
        ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
    }
    // With the guard held the marker is rewritten, and the verdict below shows that the new one
    // matches the edited documents.
    EXPECT_NE(marker(), marker_before);
    EXPECT_TRUE(std::holds_alternative<records::ConfIntegrityVerdict::Unchanged>(
        records::conf_integrity::inspect_conf_integrity_in(test::native_file_system(), root()).value));
    // The M stands in the index column and the work tree column is blank: the new marker is staged
    // but not committed.
    EXPECT_EQ(repo.git({"status", "--porcelain", "--", "qvt.conf/markers/conf-integrity.yml"}),
              "M  qvt.conf/markers/conf-integrity.yml");
}

// A document moved away is reported by the status under its new path only, and a conflicted
// one carries no status letter: neither is a committed change.
TEST_F(GatesConfGate, MovedAndConflictedDocumentsAreHandEdits) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string named;
    };
    const Case cases[] = {
        {"moved in the work tree",
         [&] { std::filesystem::rename(root() / "qvt.conf/qvt.lock.yml", root() / "moved.yml"); },
         "qvt.conf/qvt.lock.yml"},
        {"moved in the index", [&] { repo.git({"mv", "qvt.conf/qvt.lock.yml", "moved.yml"}); }, "qvt.conf/qvt.lock.yml"},
        {"conflicted, the other side taken",
         [&] {
             // Both branches add a different last line to the manifest, so the merge must
             // conflict. Taking their side writes "# side" to the work tree but leaves the index
             // entry unmerged, so the document is still in conflict when the gate looks.
             repo.git({"checkout", "-q", "-b", "side"});
             repo.commit_file("qvt.conf/qvt.yml", manifest_text + "# side\n", "side");
             // The dash returns to the branch left before, whatever its name is.
             repo.git({"checkout", "-q", "-"});
             repo.commit_file("qvt.conf/qvt.yml", manifest_text + "# here\n", "here");
             EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);
             repo.git({"checkout", "--theirs", "--", "qvt.conf/qvt.yml"});
         },
         "qvt.conf/qvt.yml"},
    };
    const std::string start = repo.rev("HEAD");
    for (const Case& c : cases) {
        // Also ends a merge left open and drops commits made since the start, so each row begins
        // from the state SetUp committed.
        repo.git({"reset", "-q", "--hard", start});
        // A hard reset keeps untracked files. The moved.yml left by the first row would otherwise
        // make git mv in the second row fail on an existing destination.
        repo.git({"clean", "-q", "-fd"});
        c.make();
        // The guard is held so that the gate would be allowed to refresh the marker; the last
        // check shows that a refusal leaves it alone.
        const WorkspaceMutationGuard guard = hold();
        auto refused = gate(GatedCommand::Repo, &guard);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().code(), model::ErrorCode::PermissionDenied) << c.name;
        EXPECT_EQ(refused.error().message(), hand_edit_message(c.named)) << c.name;
        EXPECT_EQ(marker(), marker_before) << c.name;
    }
}

// One and the same edit passes for two commands and is refused for Branch, so whether the
// documents are checked depends on the command.
TEST_F(GatesConfGate, CodesTheOpenMergeLetsThroughAreNotChecked) {
    repo.write("qvt.conf/qvt.yml", manifest_text + "# edited\n");
    EXPECT_TRUE(gate(GatedCommand::RemoteIdentity, nullptr).has_value());
    EXPECT_TRUE(gate(GatedCommand::Stage, nullptr).has_value());
    EXPECT_FALSE(gate(GatedCommand::Branch, nullptr).has_value());
}

TEST_F(GatesConfGate, MissingMarkerPassesAndStaysMissing) {
    std::filesystem::remove(root() / "qvt.conf/markers/conf-integrity.yml");
    // With a marker present this edit would be refused. Without one there is nothing to compare
    // with, and even a held guard does not make the gate create it.
    repo.write("qvt.conf/qvt.yml", manifest_text + "# edited\n");
    const WorkspaceMutationGuard guard = hold();
    EXPECT_TRUE(gate(GatedCommand::Repo, &guard).has_value());
    EXPECT_FALSE(std::filesystem::exists(root() / "qvt.conf/markers/conf-integrity.yml"));
}

TEST(GatesConfGateFailsClosed, UnreadableStatusRefusesAndRefreshesNothing) {
    // This test does not use the fixture, so it has to isolate libgit2 itself before creating a
    // backend.
    test::isolate_libgit2_configuration();
    test::TempDir dir;  // conf files and marker, but no repository to ask
    test::write_file(dir / "qvt.conf/qvt.yml", manifest_text);
    test::write_file(dir / "qvt.conf/qvt.lock.yml", lock_text);
    ASSERT_TRUE(records::conf_integrity::refresh_conf_integrity_marker_in(test::native_file_system(), dir.path()).has_value());
    const std::string marker_before = test::read_file(dir / "qvt.conf/markers/conf-integrity.yml");
    test::write_file(dir / "qvt.conf/qvt.lock.yml", lock_text + "# edited\n");

    const git::Git2Repository backend = git::Git2Repository::create();
    // The changed lock no longer matches the marker, and without a repository nothing can show
    // that the change was committed. The gate then refuses it as a hand edit and names only the
    // lock, since the manifest still matches.
    auto refused = assert_conf_unmodified_for(test::native_file_system(), backend, backend, dir.path(), GatedCommand::Repo, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PermissionDenied);
    EXPECT_EQ(refused.error().message(), hand_edit_message("qvt.conf/qvt.lock.yml"));
    EXPECT_EQ(test::read_file(dir / "qvt.conf/markers/conf-integrity.yml"), marker_before);
}

}  // namespace
}  // namespace qvt::commands::framework
