// How a text names taking a merge back on the workspace's volume: as it is where the volume has
// persistent file handles, else as run in a whole copy of the workspace on one that has them, with
// the command that makes the copy, quoted so that it runs as written.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "checked/volume_ways.hpp"
#include "filesystem/native.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked {
namespace {

TEST(AbortVolume, AnAbortIsNamedHereOrInACopyOnAVolumeWithPersistentFileHandles) {
    const std::filesystem::path root = std::filesystem::temp_directory_path();
    const auto native = filesystem::NativeFileSystem::create();
    EXPECT_FALSE(AbortVolume::of(*native, root).elsewhere());
    EXPECT_EQ(AbortVolume::of(*native, root).abort("`qvt merge --abort`"), "`qvt merge --abort`");
    EXPECT_EQ(AbortVolume().abort("`qvt merge --abort --preserve`"), "`qvt merge --abort --preserve`");

    // A volume without them, as an overlay mount is.
    const auto overlay = test::FaultFileSystem::create();
    overlay->fail("legacy_directory_identity", filesystem::IoError::from_os(EOPNOTSUPP), 0, 1000);
    const AbortVolume there = AbortVolume::of(*overlay, root);
    EXPECT_TRUE(there.elsewhere());
    EXPECT_EQ(there.abort("`qvt merge --abort`"),
              "`qvt merge --abort` run in a copy of the whole workspace on a volume with persistent file handles "
              "(ext4, xfs or f2fs; this one has none), made with `cp -a -- '" + root.string() + "' <new path there>`,");
    EXPECT_EQ(AbortVolume::copy_command("/w/it's here"), "`cp -a -- '/w/it'\\''s here' <new path there>`");
}

// A text built where the volume is not known names each abort plainly; worded for the volume, each
// is named as run where it works, once, and nothing else in the text changes.
TEST(AbortVolume, ATextIsWordedWithEachAbortAsRunWhereItWorks) {
    const std::filesystem::path root = std::filesystem::temp_directory_path();
    const auto overlay = test::FaultFileSystem::create();
    overlay->fail("legacy_directory_identity", filesystem::IoError::from_os(EOPNOTSUPP), 0, 1000);
    const AbortVolume there = AbortVolume::of(*overlay, root);
    const std::string plain = there.abort("`qvt merge --abort`");
    const std::string preserve = there.abort("`qvt merge --abort --preserve`");
    struct Case {
        std::string text;
        std::string worded;
    };
    const Case cases[] = {
        {"run `git merge --abort` in 'a', then `qvt merge --abort` takes the merge back",
         "run `git merge --abort` in 'a', then " + plain + " takes the merge back"},
        {"`qvt merge --abort --preserve` keeps it; `qvt merge --abort` does not",
         preserve + " keeps it; " + plain + " does not"},
        {"already: " + plain + " takes the merge back", "already: " + plain + " takes the merge back"},
        // The copy named already, as a refusal of this volume names it: built where the volume was known.
        {"copy the whole workspace with " + AbortVolume::copy_command(root) + " and run `qvt merge --abort` there",
         "copy the whole workspace with " + AbortVolume::copy_command(root) + " and run `qvt merge --abort` there"},
        {"`qvt merge --continue` goes on", "`qvt merge --continue` goes on"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(there.worded(c.text), c.worded);
        EXPECT_EQ(there.worded(there.worded(c.text)), c.worded);
        EXPECT_EQ(AbortVolume::of(*filesystem::NativeFileSystem::create(), root).worded(c.text), c.text);
    }
}

TEST(AbortVolume, TheWorkspaceOfAParticipantIsItsRepositoryLessItsPath) {
    EXPECT_EQ(workspace_of("/w/ws", "."), "/w/ws");
    EXPECT_EQ(workspace_of("/w/ws/", "."), "/w/ws");
    EXPECT_EQ(workspace_of("/w/ws/libs/a", "libs/a"), "/w/ws");
    EXPECT_EQ(workspace_of("/w/ws/libs/a/", "libs/a"), "/w/ws");
}

}  // namespace
}  // namespace qvt::checked
