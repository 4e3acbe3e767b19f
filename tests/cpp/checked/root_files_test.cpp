// The root's managed files: exact observation, checked transitions, the pinned qvt.conf and
// its markers directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "checked/root/managed_files.hpp"
#include "checked/root/pinned_config.hpp"
#include "checked_fixture.hpp"
#include "git/git2_repository.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::checked::root {
namespace {

using namespace test_support;

const std::string lock_path = "qvt.conf/qvt.lock.yml";
const std::string marker_path = "qvt.conf/markers/merge-m1.yml";
// The staging name that the tests treat as the step's own. A name of the same shape with other
// digits counts as foreign, which the last test checks with 'b'.
const std::string staging = ".qvt-markers-" + std::string(64, 'a') + ".stage";

// Creates missing parent directories and replaces existing content. The stream is a temporary, so
// the file is closed before the next statement looks at it. It writes through a symbolic link, so
// tests remove a link before reusing its path.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so this cannot tell missing from empty;
// tests use it where they expect particular content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RootManagedFiles, ObserveComparesExactFormsAndNeverFollowsALink) {
    Workspace ws;
    const auto service = native();
    const fs::path root = ws.root();
    // Without a value the expected form is "no file", whereas std::string() means a file that
    // exists and has no bytes. The next two checks hold the same empty file against both forms.
    EXPECT_TRUE(*observe_relative(*service, root, std::nullopt, lock_path));
    write_file(ws.at(lock_path), "");
    EXPECT_FALSE(*observe_relative(*service, root, std::nullopt, lock_path));
    EXPECT_TRUE(*observe_relative(*service, root, std::string(), lock_path));
    write_file(ws.at(lock_path), "lock: 1\n");
    EXPECT_TRUE(*observe_relative(*service, root, std::string("lock: 1\n"), lock_path));
    EXPECT_FALSE(*observe_relative(*service, root, std::string("lock: 2\n"), lock_path));
    EXPECT_TRUE(*observe_required(*service, root, {lock_path, "lock: 1\n"}));

    write_file(ws.at("elsewhere.yml"), "lock: 1\n");
    fs::remove(ws.at(lock_path));
    // The target is relative to qvt.conf, so the link resolves to a file with exactly the expected
    // bytes. A false result therefore shows that it was not followed.
    fs::create_symlink("../elsewhere.yml", ws.at(lock_path));
    const auto linked = observe_required(*service, root, {lock_path, "lock: 1\n"});
    // A leaf of the wrong kind is a plain "no" and not an error, so the call itself has to
    // succeed.
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_FALSE(*linked);
    fs::remove(ws.at(lock_path));
    write_file(ws.at(lock_path), "lock: 1\n");
    ::chmod(ws.at(lock_path).c_str(), 0755);
    // The bytes match again and only the mode differs: the execute bits from 0755 make the file
    // unacceptable.
    const auto executable = observe_required(*service, root, {lock_path, "lock: 1\n"});
    ASSERT_TRUE(executable) << executable.error().message();
    EXPECT_FALSE(*executable);
}

TEST(RootManagedFiles, TransitionsGoThroughTheCheckedReplacement) {
    Workspace ws;
    const auto service = native();
    const fs::path root = ws.root();
    fs::create_directories(ws.at("qvt.conf"));
    const ManagedForm one = std::string("lock: 1\n");
    const ManagedForm two = std::string("lock: 2\n");

    // The disk holds the source form, here no file, and not yet the goal, so the transition has
    // not started.
    EXPECT_EQ(*observe_transition(*service, root, lock_path, std::nullopt, one), CheckedArtifactState::NotStarted);
    ASSERT_TRUE(replace_relative(*service, root, lock_path, std::nullopt, one));
    EXPECT_EQ(read_file(ws.at(lock_path)), "lock: 1\n");
    EXPECT_EQ(*observe_transition(*service, root, lock_path, std::nullopt, one), CheckedArtifactState::Complete);
    // Repeating a finished transition changes nothing.
    ASSERT_TRUE(replace_relative(*service, root, lock_path, std::nullopt, one));
    ASSERT_TRUE(replace_relative(*service, root, lock_path, one, two));
    EXPECT_EQ(read_file(ws.at(lock_path)), "lock: 2\n");

    // A source that is not on disk is refused and nothing moves.
    const auto stale = replace_relative(*service, root, lock_path, one, std::string("lock: 3\n"));
    ASSERT_FALSE(stale);
    // The disk holds "lock: 2" while the request claims "lock: 1" as its source, and it is not at
    // the goal "lock: 3" either.
    EXPECT_EQ(stale.error().code(), ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(read_file(ws.at(lock_path)), "lock: 2\n");

    const auto before = snapshot(root);
    const auto nothing = replace_relative(*service, root, lock_path, std::nullopt, std::nullopt);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(snapshot(root), before);
    // The file is still there, so the disk matches neither the source nor the goal of a change
    // from nothing to nothing. The same pair becomes Complete further down, once the file has been
    // removed.
    EXPECT_EQ(*observe_transition(*service, root, lock_path, std::nullopt, std::nullopt), CheckedArtifactState::Ambiguous);

    ASSERT_TRUE(replace_relative(*service, root, lock_path, two, std::nullopt));
    EXPECT_FALSE(fs::exists(ws.at(lock_path)));
    EXPECT_EQ(*observe_transition(*service, root, lock_path, std::nullopt, std::nullopt), CheckedArtifactState::Complete);
    // The goal decides: with the file gone, a removal counts as finished even though its source
    // can no longer be seen.
    EXPECT_EQ(*observe_transition(*service, root, lock_path, two, std::nullopt), CheckedArtifactState::Complete);
}

TEST(RootManagedFiles, SplitsManagedPaths) {
    struct Case {
        std::string path;
        std::vector<std::string> parent;
        std::string leaf;
        std::string refusal;
    };
    // A ".." in last place is reported as a bad leaf and one before it as a bad parent. A leading
    // "." is refused as well, so a managed path has to begin with a real name.
    const std::vector<Case> cases = {
        {marker_path, {"qvt.conf", "markers"}, "merge-m1.yml", ""},
        {"lock.yml", {}, "lock.yml", ""},
        {"/qvt.conf/x", {}, "", "managed path is not relative"},
        {"", {}, "", "managed leaf name is noncanonical"},
        {"qvt.conf/..", {}, "", "managed leaf name is noncanonical"},
        {"qvt.conf/../x", {}, "", "managed parent path is noncanonical"},
        {"./x", {}, "", "managed parent path is noncanonical"},
    };
    for (const Case& c : cases) {
        const auto split = split_managed_path(c.path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(split) << c.path;
            EXPECT_EQ(split->parent, c.parent) << c.path;
            EXPECT_EQ(split->leaf, c.leaf) << c.path;
        } else {
            ASSERT_FALSE(split) << c.path;
            EXPECT_EQ(split.error().code(), ErrorCode::PreservationEvidenceMismatch);
            EXPECT_EQ(split.error().message(), c.refusal) << c.path;
        }
    }
}

TEST(RootManagedFiles, TheBoundaryIsTheGitDirectorysExcludeFile) {
    // Comes before any repository is opened, so that the Git configuration of the machine cannot
    // influence the result.
    qvt::test::isolate_libgit2_configuration();
    Workspace ws;
    const fs::path work = ws.at("root");
    const fs::path git_dir = ws.at("elsewhere.git");
    // With a separate Git directory, ".git" in the work tree is a file that points elsewhere. The
    // exclude file can then be found only by asking Git for the directory, not by appending
    // "info/exclude" to ".git".
    qvt::test::git_output({"init", "-q", "--separate-git-dir", git_dir.string(), work.string()});
    write_file(git_dir / "info/exclude", "/member/\n");
    const auto git = git::Git2Repository::create();
    const auto service = native();
    EXPECT_TRUE(*observe_boundary(*service, git, work.string(), "/member/\n"));
    EXPECT_FALSE(*observe_boundary(*service, git, work.string(), "/other/\n"));
    fs::remove(git_dir / "info/exclude");
    // A missing exclude file does not match empty text, so absence is kept apart from an empty
    // file.
    EXPECT_FALSE(*observe_boundary(*service, git, work.string(), ""));
}

// A workspace that already contains qvt.conf, because pin() opens that directory and would
// otherwise have nothing to hold on to.
struct ConfRoot {
    Workspace ws;
    std::shared_ptr<const filesystem::FileSystem> service = native();
    ConfRoot() { fs::create_directories(ws.at("qvt.conf")); }
    [[nodiscard]] PinnedConfig pin() const {
        auto pinned = PinnedConfig::open(*service, ws.root());
        EXPECT_TRUE(pinned) << pinned.error().message();
        return std::move(*pinned);
    }
};

TEST(PinnedConfig, PublishesTheMarkersDirectoryThroughTheStepsStagingDirectory) {
    ConfRoot conf;
    const PinnedConfig pinned = conf.pin();
    // Observing reports how far the step has come: no markers directory yet, then an empty one
    // after publishing, then one that holds the step's marker.
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::NoParent);
    ASSERT_TRUE(pinned.publish(staging));
    EXPECT_TRUE(fs::is_directory(conf.ws.at("qvt.conf/markers")));
    // The staging directory became "markers" by a rename, so nothing is left under its old name.
    EXPECT_FALSE(fs::exists(conf.ws.at("qvt.conf/" + staging)));
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::EmptyParent);
    write_file(conf.ws.at(marker_path), "marker\n");
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::MarkerOnly);
    // Other markers beside the merge marker are unrelated to the step.
    write_file(conf.ws.at("qvt.conf/markers/conf-integrity.yml"), "x\n");
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::MarkerOnly);
    fs::remove(conf.ws.at(marker_path));
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::EmptyParent);
    ASSERT_TRUE(pinned.barrier());

    // "markers" exists: the rename refuses to replace it, and the staging directory stays.
    const auto again = pinned.publish(staging);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::IoError);
    EXPECT_TRUE(fs::is_directory(conf.ws.at("qvt.conf/" + staging)));
    // The contents of "markers" are the same as when it was reported as an empty parent. The
    // leftover staging directory beside it is what makes the state unrecognized.
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::Unrecognized);

    const auto leaf = pinned.observe("qvt.conf/markers/..", staging);
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().message(), "managed leaf name is noncanonical");
}

TEST(PinnedConfig, AnInterruptedPublishContinuesWithItsOwnStagingDirectory) {
    ConfRoot conf;
    // Stands for a publish that stopped after creating its staging directory and before the
    // rename.
    fs::create_directories(conf.ws.at("qvt.conf/" + staging));
    auto faulty = qvt::test::FaultFileSystem::create();
    // Creating any directory through this service fails, so the publish below can succeed only by
    // reusing the staging directory that is already there.
    faulty->fail("create_directory_at", filesystem::IoError::from_os(EIO));
    auto pinned = PinnedConfig::open(*faulty, conf.ws.root());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned->observe(marker_path, staging), MarkerParentState::StagedParent);
    ASSERT_TRUE(pinned->publish(staging));
    EXPECT_TRUE(fs::is_directory(conf.ws.at("qvt.conf/markers")));

    // A staging directory that is not empty is not this step's half-done work.
    ConfRoot other;
    // Writing the stray file also creates the staging directory around it.
    write_file(other.ws.at("qvt.conf/" + staging + "/stray"), "x");
    const PinnedConfig second = other.pin();
    EXPECT_EQ(*second.observe(marker_path, staging), MarkerParentState::Unrecognized);
    const auto refused = second.publish(staging);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "marker-parent staging directory is not empty");
    // The refusal comes before the rename, so the stray file does not end up under "markers".
    EXPECT_FALSE(fs::exists(other.ws.at("qvt.conf/markers")));
}

TEST(PinnedConfig, RefusesForeignStagingAReplacedConfAndALinkedConf) {
    ConfRoot conf;
    const PinnedConfig pinned = conf.pin();
    fs::create_directories(conf.ws.at("qvt.conf/.qvt-markers-" + std::string(64, 'b') + ".stage"));
    EXPECT_EQ(*pinned.observe(marker_path, staging), MarkerParentState::Unrecognized);

    ConfRoot replaced;
    const PinnedConfig stale = replaced.pin();
    // The pinned directory is moved away and a new one takes its name. The pin still stands for
    // the old directory, so it must notice that the path now leads to a different one.
    fs::rename(replaced.ws.at("qvt.conf"), replaced.ws.at("qvt.conf.old"));
    fs::create_directories(replaced.ws.at("qvt.conf"));
    EXPECT_FALSE(*stale.is_current());
    EXPECT_EQ(*stale.observe(marker_path, staging), MarkerParentState::Unrecognized);
    const auto publish = stale.publish(staging);
    ASSERT_FALSE(publish);
    EXPECT_EQ(publish.error().message(), "qvt.conf parent changed before publication");
    // The check comes before any staging directory is created, so the replacement qvt.conf stays
    // untouched.
    EXPECT_FALSE(fs::exists(replaced.ws.at("qvt.conf/" + staging)));
    const auto barrier = stale.barrier();
    ASSERT_FALSE(barrier);
    EXPECT_EQ(barrier.error().message(), "qvt.conf parent changed before durability barrier");

    Workspace linked;
    fs::create_directories(linked.at("real-conf"));
    // The target is a real directory in the same workspace, yet opening must fail: qvt.conf itself
    // may not be a link.
    fs::create_directory_symlink("real-conf", linked.at("qvt.conf"));
    const auto opened = PinnedConfig::open(*native(), linked.root());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ErrorCode::IoError);
}

}  // namespace
}  // namespace qvt::checked::root
