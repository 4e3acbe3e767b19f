/*
 * Tests when a regenerated conf-integrity marker may be left out of a repository's observed work.
 * admitted_marker_head and discount_generated_marker answer with the head commit on success and
 * with nothing otherwise; the second also removes the marker's entry from the observation it is
 * given. source_marker_is_committed answers a separate question, whether the marker stands
 * committed as it is. The tests start from a repository whose marker is admitted, change one thing
 * and look at the answers again. An observation is a snapshot, so it has to be taken after the
 * change it should show.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "inspect_fixture.hpp"
#include "records/conf_integrity.hpp"
#include "repo_inspect/generated_marker.hpp"
#include "repo_inspect/work.hpp"
#include "support/git_fixture.hpp"
#include "support/services.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;

// Relative to the repository root, because it serves both as a file path and as the path handed to
// git add and git update-index.
const std::string marker = "qvt.conf/markers/conf-integrity.yml";

class GeneratedMarkerTest : public ::testing::Test {
protected:
    // A workspace whose committed marker is stale and whose worktree marker is the one the
    // system writes for the committed manifest and lock.
    void SetUp() override {
        repo_.write("qvt.conf/qvt.yml", "schema: qvt.workspace/v0\nmembers: []\n");
        repo_.write("qvt.conf/qvt.lock.yml", "schema: qvt.lock/v0\n");
        // The committed text has to differ from what regenerate() writes. Otherwise the worktree
        // would match the commit and there would be no marker entry to discount.
        repo_.write(marker, "stale\n");
        repo_.write("README.md", "workspace\n");
        // The commit comes before regenerate(), so head_ holds the manifest and lock the new
        // marker is written for, while the marker itself stays an uncommitted change.
        head_ = repo_.commit_all("workspace");
        regenerate();
    }
    void regenerate() { ASSERT_TRUE(records::conf_integrity::refresh_conf_integrity_marker_in(qvt::test::native_file_system(), repo_.path())); }

    Observation<WorkObservation> observe() {
        auto info = test::layout_of(repo_.path());
        // A layout that cannot be read becomes an unknown observation without reasons, which a
        // test can notice through is_observed().
        return info ? observe_work(*info) : Observation<WorkObservation>::unknown({});
    }

    GitFixture repo_;
    std::string head_;
};

TEST_F(GeneratedMarkerTest, ARegeneratedMarkerIsAdmittedAndDiscountedFromTheWork) {
    EXPECT_EQ(admitted_marker_head(qvt::test::native_file_system(), repo_.path()), head_);
    EXPECT_FALSE(source_marker_is_committed(repo_.path()));

    repo_.write("notes.txt", "mine\n");
    Observation<WorkObservation> work = observe();
    ASSERT_TRUE(work.is_observed());
    // One entry is the marker and the other is the user's file. The second is there to show that
    // discounting removes the marker alone.
    ASSERT_EQ(work.seen()->entries.size(), 2U);
    EXPECT_EQ(discount_generated_marker(qvt::test::native_file_system(), repo_.path(), work), head_);
    ASSERT_EQ(work.seen()->entries.size(), 1U);
    EXPECT_EQ(work.seen()->entries[0].path, "notes.txt");

    // Once committed as it stands, it is the source's committed marker and no longer work.
    const std::string committed = repo_.commit_all("marker");
    EXPECT_TRUE(source_marker_is_committed(repo_.path()));
    // The admitted head follows the new commit without another regeneration, since manifest and
    // lock still have the content the marker was written for.
    EXPECT_EQ(admitted_marker_head(qvt::test::native_file_system(), repo_.path()), committed);
    Observation<WorkObservation> clean = observe();
    // The commit took in both files, so no marker entry is left to remove. The answer is nothing
    // even though the marker is still admitted.
    EXPECT_FALSE(discount_generated_marker(qvt::test::native_file_system(), repo_.path(), clean));
}

TEST_F(GeneratedMarkerTest, AnythingButAnUnchangedCommittedPairKeepsTheMarkerAsWork) {
    struct Case {
        const char* name;
        std::function<void(GitFixture&)> change;
    };
    // Each change breaks one condition for admission. Some leave the marker's content right and
    // alter only how git or the file system holds it: staged, hidden by an index flag, or reached
    // through a link.
    const Case cases[] = {
        {"lock modified",
         [](GitFixture& repo) {
             // The marker is written again to suit the new lock, so the two agree in the worktree.
             // It is refused because this lock is not the committed one.
             repo.write("qvt.conf/qvt.lock.yml", "schema: qvt.lock/v0\nmembers: []\n");
             ASSERT_TRUE(records::conf_integrity::refresh_conf_integrity_marker_in(qvt::test::native_file_system(), repo.path()));
         }},
        {"marker edited by hand", [](GitFixture& repo) { repo.write(marker, "files: {}\n"); }},
        {"marker staged", [](GitFixture& repo) { repo.git({"add", marker}); }},
        {"marker skip-worktree", [](GitFixture& repo) { repo.git({"update-index", "--skip-worktree", marker}); }},
        {"marker assume-unchanged", [](GitFixture& repo) { repo.git({"update-index", "--assume-unchanged", marker}); }},
        {"manifest executable",
         [](GitFixture& repo) {
             // The content of the manifest stays the same and the change is committed, so the file
             // mode is all that sets this case apart.
             repo.git({"update-index", "--chmod=+x", "qvt.conf/qvt.yml"});
             repo.git({"commit", "-q", "-m", "executable"});
         }},
        {"markers directory linked",
         [](GitFixture& repo) {
             const fs::path markers = repo.path() / "qvt.conf" / "markers";
             fs::rename(markers, repo.path() / "real-markers");
             // The link leads to the same bytes as before, so reading through it would find a
             // correct marker. Being reached through a link is enough for refusal.
             fs::create_directory_symlink("../real-markers", markers);
         }},
        {"marker file linked",
         [](GitFixture& repo) {
             const fs::path file = repo.path() / marker;
             fs::rename(file, repo.path() / "real-marker.yml");
             fs::create_symlink("../../real-marker.yml", file);
         }},
    };
    for (const Case& c : cases) {
        // A new repository for each case, because the changes would otherwise pile up and a
        // refusal could come from an earlier one.
        GitFixture repo("case");
        repo.write("qvt.conf/qvt.yml", "schema: qvt.workspace/v0\nmembers: []\n");
        repo.write("qvt.conf/qvt.lock.yml", "schema: qvt.lock/v0\n");
        repo.write(marker, "stale\n");
        repo.commit_all("workspace");
        ASSERT_TRUE(records::conf_integrity::refresh_conf_integrity_marker_in(qvt::test::native_file_system(), repo.path()));
        // Shows that the marker was admitted before the change, so that the refusal afterwards is
        // due to the change.
        ASSERT_TRUE(admitted_marker_head(qvt::test::native_file_system(), repo.path())) << c.name;
        c.change(repo);
        EXPECT_FALSE(admitted_marker_head(qvt::test::native_file_system(), repo.path())) << c.name;

        auto info = test::layout_of(repo.path());
        ASSERT_TRUE(info);
        Observation<WorkObservation> work = observe_work(*info);
        const Observation<WorkObservation> before = work;
        EXPECT_FALSE(discount_generated_marker(qvt::test::native_file_system(), repo.path(), work)) << c.name;
        // A refused discount must leave the observation exactly as it was, hence the copy taken
        // beforehand.
        EXPECT_EQ(work.value, before.value) << c.name;
    }
}

TEST_F(GeneratedMarkerTest, ARebaseAdmitsNothingButLeavesACommittedMarkerCommitted) {
    // Committing the marker before branching puts it on both branches, so the rebase has no reason
    // to touch it.
    repo_.commit_all("marker");
    repo_.git({"checkout", "-q", "-b", "topic"});
    repo_.commit_file("README.md", "topic\n", "topic");
    repo_.git({"checkout", "-q", "main"});
    repo_.commit_file("README.md", "main\n", "main");
    repo_.git({"checkout", "-q", "topic"});
    // Both branches changed README.md from the same base, so the rebase stops with a conflict. The
    // failing exit code is the wanted state: it leaves the operation in progress.
    ASSERT_NE(repo_.try_git({"rebase", "main"}).exit_code, 0);
    // The conflict is outside the marker; resolve it so only the operation itself remains.
    repo_.write("README.md", "resolved\n");
    repo_.git({"add", "README.md"});

    EXPECT_FALSE(admitted_marker_head(qvt::test::native_file_system(), repo_.path()));
    EXPECT_TRUE(source_marker_is_committed(repo_.path()));
}

TEST_F(GeneratedMarkerTest, AnObservationHoldingMoreThanWorkEntriesIsLeftAlone) {
    Observation<WorkObservation> work = observe();
    ASSERT_TRUE(work.is_observed());
    // The extra entry concerns README.md, not the marker. Its presence alone keeps the observation
    // from being edited.
    work.seen()->suppressed.push_back({"README.md", SuppressionFlag::AssumeUnchanged, WorktreeState::Matches});
    const Observation<WorkObservation> before = work;
    EXPECT_FALSE(discount_generated_marker(qvt::test::native_file_system(), repo_.path(), work));
    EXPECT_EQ(work.value, before.value);

    Observation<WorkObservation> operation = observe();
    // The operation is set by hand while the repository is not merging, so the refusal here comes
    // from the observation and not from the state on disk.
    operation.seen()->native_operation = NativeOperation::Merge;
    EXPECT_FALSE(discount_generated_marker(qvt::test::native_file_system(), repo_.path(), operation));

    Observation<WorkObservation> unknown = Observation<WorkObservation>::unknown({});
    EXPECT_FALSE(discount_generated_marker(qvt::test::native_file_system(), repo_.path(), unknown));
}

}  // namespace
}  // namespace qvt::repo_inspect
