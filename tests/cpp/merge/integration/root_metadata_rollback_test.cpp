// The selected root's manifest and lock put back to the merge's baseline, over a root made with
// `git`: each step observed exactly before or after, run only from before, and the final read
// that proves both files are the baseline's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::root_metadata {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using RC = RollbackClass;

// Both paths are relative to the root: the tests join them to the repository's path for reading
// and writing, and look for the same text, in quotes, inside error messages.
constexpr const char* kManifest = "qvt.conf/qvt.yml";
constexpr const char* kLock = "qvt.conf/qvt.lock.yml";

// A root whose baseline manifest and lock are committed, then a result commit that changes both
// (or only the manifest): the live files hold the result, the record's @root row names it.
struct MergedRoot {
    test::GitFixture repo{"root"};
    filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    // The comma expression runs the isolation first and yields the repository service, so the
    // service is never created under unisolated libgit2 configuration.
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    mv1::MergeOperationRecordV1 record = test::rolling_back_record();
    std::string result_manifest = "manifest: merged\n";
    std::string result_lock = "lock: merged\n";

    // The order of the two commits matters: the baseline is committed first, then the result is
    // written over it, so the live files end at the result. With `lock_changed` false,
    // `result_lock` takes the baseline text before it is written, and the second commit changes
    // the manifest alone.
    explicit MergedRoot(bool lock_changed = true) {
        record.baseline.manifest_yaml = "manifest: baseline\n";
        record.baseline.lock_yaml = "lock: baseline\n";
        // An acceptance kept in the record is checked against the root's result, and a mismatch is
        // an error for the steps. It is dropped here so that only the test about that mismatch has
        // to set one.
        record.accepted_workspace.reset();
        repo.write(kManifest, *record.baseline.manifest_yaml);
        repo.write(kLock, *record.baseline.lock_yaml);
        repo.commit_all("baseline");
        if (!lock_changed) result_lock = *record.baseline.lock_yaml;
        repo.write(kManifest, result_manifest);
        repo.write(kLock, result_lock);
        record.participants.at("@root").resulting_commit = repo.commit_all("merged");
    }
    // An observation that fails outright adds a test failure and then answers Ambiguous, so a test
    // that expects Ambiguous still cannot pass on an error. Tests that expect the error call the
    // observing function directly.
    RC observe(Step step) const {
        auto observed = observe_v1_root_metadata_rollback(*files, git, repo.path(), record, step);
        EXPECT_TRUE(observed.has_value()) << observed.error().display();
        return observed ? *observed : RC::Ambiguous;
    }
    // The result goes back unchecked because a refusal is often the expected answer; the caller
    // must look at it.
    model::Result<void> execute(Step step) const {
        return execute_v1_root_metadata_rollback(*files, git, repo.path(), record, step);
    }
    [[nodiscard]] std::string read(const char* path) const { return test::read_file(repo.path() / path); }
};

TEST(RootMetadataRollback, ManifestThenLockAreRestoredOnceEachAndTheBaselineIsProved) {
    MergedRoot root;
    // Nothing restored yet: only the manifest step may run, the lock waits for it.
    EXPECT_EQ(root.observe(Step::Manifest), RC::Before);
    EXPECT_EQ(root.observe(Step::Lock), RC::Ambiguous);
    // Complete sums up both files: Before while neither is back, Ambiguous once the manifest alone
    // is back, After when both are. The three checks of it in this test follow that sequence.
    EXPECT_EQ(root.observe(Step::Complete), RC::Before);
    EXPECT_FALSE(root.execute(Step::Lock));
    // A refused step must leave its file alone, so the lock still holds the merged bytes.
    EXPECT_EQ(root.read(kLock), root.result_lock);
    const auto unproved = observe_v1_selected_root_baseline(*root.files, root.repo.path(), root.record);
    ASSERT_FALSE(unproved);
    EXPECT_TRUE(unproved.error().message().ends_with(
        "selected-root manifest and lock do not exactly match the operation baseline"));

    ASSERT_TRUE(root.execute(Step::Manifest));
    EXPECT_EQ(root.read(kManifest), *root.record.baseline.manifest_yaml);
    EXPECT_EQ(root.observe(Step::Manifest), RC::After);
    EXPECT_EQ(root.observe(Step::Lock), RC::Before);
    EXPECT_EQ(root.observe(Step::Complete), RC::Ambiguous);
    // A step already done is never run twice.
    const auto again = root.execute(Step::Manifest);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().ends_with("selected-root metadata rollback is not at its exact before state"));

    ASSERT_TRUE(root.execute(Step::Lock));
    EXPECT_EQ(root.read(kLock), *root.record.baseline.lock_yaml);
    EXPECT_EQ(root.observe(Step::Lock), RC::After);
    EXPECT_EQ(root.observe(Step::Complete), RC::After);
    // Complete can be observed as After but is not a third restore to run: executing it with both
    // files already back is still refused.
    const auto complete = root.execute(Step::Complete);
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().code(), model::ErrorCode::MergeRecoveryRequired);
    const auto proved = observe_v1_selected_root_baseline(*root.files, root.repo.path(), root.record);
    ASSERT_TRUE(proved) << proved.error().display();
    // The constructor replaces the baseline texts but leaves these hashes as `rolling_back_record`
    // made them, and the proof must report the same values.
    EXPECT_EQ(proved->manifest_sha256, root.record.baseline.manifest_sha256);
    EXPECT_EQ(proved->lock_sha256, root.record.baseline.lock_sha256);
}

// The flush of the file's directory that follows the rename putting `name` back, in a run's
// mutations: its position and the call as it was made; nothing when there is none.
std::optional<std::pair<std::size_t, std::string>> flush_after_landing(const std::vector<std::string>& calls,
                                                                      const std::string& name) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // "rename_at <from> -> <to> #<file> @<from directory> -> @<to directory>"
        const std::string& call = calls[i];
        // The arrow before the name and the ` #` after it make this a match on the whole target
        // name: `qvt.yml` does not match a rename to `qvt.lock.yml`, nor one to a longer name that
        // starts with `qvt.yml`.
        if (!call.starts_with("rename_at ") || call.find(" -> " + name + " #") == std::string::npos) {
            continue;
        }
        // The last arrow stands before the target directory, and adding 4 skips the arrow with its
        // two spaces. A call ending in `@A -> @B` therefore gives `sync_directory_at @B`, the
        // directory the file landed in and not the one it came from.
        const std::string flush = "sync_directory_at " + call.substr(call.rfind(" -> ") + 4);
        // The search starts at the rename, because a flush made before it says nothing about the
        // new entry. The position returned still counts from the start of the run.
        const auto found = std::find(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end(), flush);
        if (found != calls.end()) {
            return std::pair{static_cast<std::size_t>(found - calls.begin()), flush};
        }
    }
    return std::nullopt;
}

// A restore whose file lands but whose directory flush fails: the step answers the failure naming
// the file and is not yet done; running it again finishes it, and the observation that counts it
// done flushes the directory first.
TEST(RootMetadataRollback, AFailedFlushAfterAFileIsBackLeavesTheStepToBeFinishedAndFlushed) {
    // `path` is what the error message must quote, while `name` is the last part alone, as the
    // rename calls record it.
    const struct {
        Step step;
        const char* path;
        const char* name;
    } cases[] = {{Step::Manifest, kManifest, "qvt.yml"}, {Step::Lock, kLock, "qvt.lock.yml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The lock step runs only once the manifest is back, so its case restores the manifest
        // first. That goes through the root's own file system, which keeps those calls out of the
        // counted mutations.
        const auto prepared = [&](MergedRoot& root) {
            if (c.step == Step::Lock) {
                ASSERT_TRUE(root.execute(Step::Manifest));
            }
        };
        std::size_t at = 0;
        {
            // An undisturbed run on a root of its own finds out which mutation the flush is. The
            // number holds for the second root because the same step from the same state makes the
            // same calls in the same order.
            MergedRoot undisturbed;
            prepared(undisturbed);
            auto counted = test::FaultFileSystem::create();
            ASSERT_TRUE(execute_v1_root_metadata_rollback(*counted, undisturbed.git, undisturbed.repo.path(),
                                                          undisturbed.record, c.step));
            const auto flush = flush_after_landing(counted->mutations(), c.name);
            ASSERT_TRUE(flush) << "the restore never flushed the directory it put " << c.path << " back in";
            // Positions in the list start at 0 while `fail_mutation` counts from 1: a flush at
            // index 4 is the fifth mutation.
            at = flush->first + 1;
        }
        MergedRoot root;
        prepared(root);
        auto faults = test::FaultFileSystem::create();
        faults->fail_mutation(at, filesystem::IoError::from_os(EIO));
        const auto failed = execute_v1_root_metadata_rollback(*faults, root.git, root.repo.path(), root.record, c.step);
        // Exactly one injected fault shows that the run reached the chosen mutation; without this
        // check a later failure could have another cause.
        ASSERT_EQ(faults->faults_injected(), 1u);
        ASSERT_FALSE(failed) << "the restore answered success over a directory it could not flush";
        EXPECT_NE(failed.error().message().find(std::string("'") + c.path + "'"), std::string::npos)
            << failed.error().message();
        const std::string baseline = c.step == Step::Manifest ? *root.record.baseline.manifest_yaml
                                                              : *root.record.baseline.lock_yaml;
        EXPECT_EQ(root.read(c.path), baseline);
        // The baseline bytes are already in place, yet the step must still read as Before: a step
        // runs only from Before, so any other answer would block the second run that finishes it.
        EXPECT_EQ(root.observe(c.step), RC::Before) << "a restore whose flush failed counts as done";

        ASSERT_TRUE(root.execute(c.step));
        auto counted = test::FaultFileSystem::create();
        // The observation itself goes through a recording file system, since the flush looked for
        // below is made by observing and not by executing.
        const auto observed =
            observe_v1_root_metadata_rollback(*counted, root.git, root.repo.path(), root.record, c.step);
        ASSERT_TRUE(observed) << observed.error().display();
        EXPECT_EQ(*observed, RC::After);
        // The directory as the failed run named it: an identity is this root's own.
        const auto directory = flush_after_landing(faults->mutations(), c.name);
        // This finds the flush that was made to fail, so it relies on the failed call being
        // recorded along with the successful ones.
        ASSERT_TRUE(directory);
        const std::vector<std::string> calls = counted->mutations();
        EXPECT_NE(std::ranges::find(calls, directory->second), calls.end())
            << "the step was counted done without a flush of " << directory->second;
    }
}

TEST(RootMetadataRollback, ALockTheMergeLeftAloneCountsAsAtItsResultAndRestored) {
    MergedRoot root(false);
    EXPECT_EQ(root.observe(Step::Manifest), RC::Before);
    ASSERT_TRUE(root.execute(Step::Manifest));
    EXPECT_EQ(root.observe(Step::Manifest), RC::After);
    // The lock's baseline and result are the same bytes, so it needs no step of its own: once the
    // manifest is back, Lock and Complete both read After with no lock restore run.
    EXPECT_EQ(root.observe(Step::Lock), RC::After);
    EXPECT_EQ(root.observe(Step::Complete), RC::After);
}

TEST(RootMetadataRollback, ARootWithoutResultCommitIsAtItsBaselineAtOnce) {
    MergedRoot root;
    // Only the record loses the result. The repository's last commit still holds the merged files,
    // so the answer After has to come from the record and the live files, not from HEAD.
    root.record.participants.at("@root").resulting_commit.reset();
    root.repo.write(kManifest, *root.record.baseline.manifest_yaml);
    root.repo.write(kLock, *root.record.baseline.lock_yaml);
    for (const Step step : {Step::Manifest, Step::Lock, Step::Complete}) {
        EXPECT_EQ(root.observe(step), RC::After) << static_cast<int>(step);
    }
}

TEST(RootMetadataRollback, AForeignEditOrAnAcceptanceThatDisagreesIsRefusedWithNothingWritten) {
    {
        MergedRoot root;
        // These bytes are neither the result nor the baseline, so no step can claim them, and the
        // refusal must leave the edit as it was written.
        root.repo.write(kManifest, "manifest: edited by hand\n");
        EXPECT_EQ(root.observe(Step::Manifest), RC::Ambiguous);
        EXPECT_EQ(root.observe(Step::Complete), RC::Ambiguous);
        EXPECT_FALSE(root.execute(Step::Manifest));
        EXPECT_EQ(root.read(kManifest), "manifest: edited by hand\n");
    }
    {
        MergedRoot root;
        root.record.accepted_workspace = test::completed_record().accepted_workspace;
        ASSERT_TRUE(root.record.accepted_workspace.has_value());
        // The accepted manifest agrees with the result and only the lock differs. One differing
        // file is enough, even when the step asked about is the manifest's.
        root.record.accepted_workspace->metadata_base.manifest_exact_yaml = root.result_manifest;
        root.record.accepted_workspace->metadata_base.lock_exact_yaml = "lock: something else\n";
        const auto observed = observe_v1_root_metadata_rollback(*root.files, root.git, root.repo.path(), root.record,
                                                                Step::Manifest);
        ASSERT_FALSE(observed);
        EXPECT_TRUE(observed.error().message().ends_with("accepted root metadata does not match the selected-root result"));
        EXPECT_EQ(observed.error().member_id(), std::optional<std::string>("@root"));
        EXPECT_FALSE(root.execute(Step::Manifest));
        EXPECT_EQ(root.read(kManifest), root.result_manifest);
    }
}

TEST(RootMetadataRollback, TheFinalReadRefusesALinkOnTheWayAndBytesThatDifferByANewline) {
    MergedRoot root;
    // The baseline text already ends in a newline, so the file now ends in two; the comparison is
    // by exact bytes, and this one extra byte has to fail it.
    root.repo.write(kManifest, *root.record.baseline.manifest_yaml + "\n");
    root.repo.write(kLock, *root.record.baseline.lock_yaml);
    const auto extra = observe_v1_selected_root_baseline(*root.files, root.repo.path(), root.record);
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().message().ends_with(
        "selected-root manifest and lock do not exactly match the operation baseline"));

    // With the exact bytes back the read succeeds, which shows that the refusals after this come
    // from the links and not from the contents.
    root.repo.write(kManifest, *root.record.baseline.manifest_yaml);
    ASSERT_TRUE(observe_v1_selected_root_baseline(*root.files, root.repo.path(), root.record));
    // The same bytes reached through a link are not the root's file.
    const fs::path elsewhere = root.repo.dir().path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(root.repo.path() / "qvt.conf", elsewhere / "qvt.conf");
    fs::create_directory_symlink(elsewhere / "qvt.conf", root.repo.path() / "qvt.conf");
    const auto linked = observe_final_artifact(*root.files, root.repo.path(), kLock);
    ASSERT_FALSE(linked);
    // The lock was asked for, but the error names its parent directory: the link is refused on the
    // way, before the file itself counts.
    EXPECT_NE(linked.error().message().find("failed to inspect selected-root parent 'qvt.conf'"), std::string::npos)
        << linked.error().message();
    // `fs::remove` takes away the link and not the directory it points to. It has to go first, so
    // that the real directory can be moved back under its old name.
    fs::remove(root.repo.path() / "qvt.conf");
    fs::rename(elsewhere / "qvt.conf", root.repo.path() / "qvt.conf");
    fs::remove(root.repo.path() / kLock);
    // A relative link target is resolved from the link's own directory, so this one leads to the
    // existing manifest beside it. The refusal is therefore about the link itself, not about a
    // missing target.
    fs::create_symlink("qvt.yml", root.repo.path() / kLock);
    const auto leaf = observe_final_artifact(*root.files, root.repo.path(), kLock);
    ASSERT_FALSE(leaf);
    EXPECT_TRUE(leaf.error().message().ends_with(
        "selected-root artifact 'qvt.conf/qvt.lock.yml' is not a stable canonical regular file"));
    // A path that climbs out of the root is refused for its form: the error speaks of the path,
    // not of any file found there.
    const auto outside = observe_final_artifact(*root.files, root.repo.path(), "../qvt.yml");
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().message().ends_with("selected-root artifact path '../qvt.yml' is not canonical"));
}

}  // namespace
}  // namespace qvt::merge::integration::root_metadata
