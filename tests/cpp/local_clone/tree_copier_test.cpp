/*
 * Runs SystemTreeCopier on real directories in a temporary directory and checks the tree it
 * leaves, the counts and warnings it reports and the errors it returns. Each test builds a source
 * tree, then copies it through one of two helpers, which unpack the result as either a report or
 * an error and fail the test on the other outcome. The copier queries its cancellation object
 * before each entry, so a test can use that query to stop the copy or to change either tree
 * between two entries. Some expectations depend on the filesystem under the temporary directory,
 * and one test needs an XFS loop image and is skipped without it.
 */
#include "local_clone/tree_copier.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/ext4_image.hpp"
#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;
using qvt::test::read_file;
using qvt::test::TempDir;
using qvt::test::write_file;

// Calls `hook` with the number of the entry about to be copied (from 1); never cancels unless told.
class Hook final : public Cancellation {
public:
    explicit Hook(std::function<bool(int)> hook) : hook_(std::move(hook)) {}
    // The count goes up before the call, so the first entry is seen as 1. The hook's return value
    // is the answer to the copier, so a hook that only changes the tree must return false.
    bool is_cancelled() const override { return hook_(++calls_); }

private:
    std::function<bool(int)> hook_;
    // Mutable because the query is const. The count is not reset, so each copy needs a new Hook
    // for its numbers to start at 1.
    mutable int calls_ = 0;
};

// Uses lstat so that a link reports its own mode and not its target's. The result still holds the
// file type bits, so callers mask it with 07777 before comparing permissions. If lstat fails, the
// test is marked failed and the zeroed mode is returned.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// For copies that must succeed. An error is recorded as a test failure with its text, and an empty
// report is returned so that the caller can go on. The default cancellation object is a temporary
// that lives until the full calling expression ends, which covers the whole copy.
CopyReport copied(const CopyRequest& request, const Cancellation& cancellation = NeverCancelled{}) {
    CopyResult result = SystemTreeCopier{}.copy_tree(request, cancellation);
    if (const auto* error = std::get_if<CopyError>(&result)) {
        ADD_FAILURE() << error->text();
        return {};
    }
    return std::get<CopyReport>(result);
}

// For copies that must be refused or stopped. If the copy succeeds after all, the expectation
// fails and a default CopyError comes back, so std::get is not reached with the wrong alternative.
CopyError failed(const CopyRequest& request, const Cancellation& cancellation = NeverCancelled{}) {
    CopyResult result = SystemTreeCopier{}.copy_tree(request, cancellation);
    EXPECT_TRUE(std::holds_alternative<CopyError>(result));
    return std::holds_alternative<CopyError>(result) ? std::get<CopyError>(result) : CopyError{};
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. Neither src nor
// dst exists at first: tests create the source by writing into it, and leave dst to the copier.
class CopierTest : public ::testing::Test {
protected:
    fs::path src() const { return tmp_ / "src"; }
    fs::path dst() const { return tmp_ / "dst"; }
    TempDir tmp_;
};

TEST_F(CopierTest, CopiesEntriesModesAndLinksExactly) {
    write_file(src() / "a.txt", "alpha\n");
    write_file(src() / "empty", "");
    write_file(src() / "bin" / "tool", "#!/bin/sh\n");
    fs::permissions(src() / "bin" / "tool", fs::perms(0750));
    write_file(src() / "deep" / "er" / "est" / "f", std::string(200000, 'x'));
    // The target is relative to deep, so it names a.txt in the source root. The copy must keep
    // this text as it is and not resolve it or make it absolute.
    fs::create_directory_symlink("../a.txt", src() / "deep" / "rel");
    fs::create_symlink("/nonexistent/target", src() / "dangling");
    fs::create_directory_symlink("deep", src() / "to-dir");
    // The copy does not preserve hard links: a.txt and hard become two separate files, so the
    // copied one has a link count of 1 and its bytes are counted twice.
    fs::create_hard_link(src() / "a.txt", src() / "hard");
    // The exclusion is x, and xy begins with the same letter. Keeping xy shows that an exclusion
    // matches a whole name and not a prefix.
    write_file(src() / "x" / "skipped", "no");
    write_file(src() / "xy" / "kept", "yes");
    fs::create_directories(src() / "ro");
    write_file(src() / "ro" / "inside", "r");
    // Set after the file inside is written, since an unprivileged user cannot create entries in a
    // 0555 directory. The copier faces the same order in the destination: contents first, final
    // mode afterwards.
    fs::permissions(src() / "ro", fs::perms(0555));
    fs::permissions(src(), fs::perms(0751));

    CopyReport report = copied({src(), dst(), {Exclusion{"x"}}, false});
    // Removing ro/inside needs write permission on ro, so it is restored in the source here and in
    // the destination once its mode has been checked.
    fs::permissions(src() / "ro", fs::perms(0755));

    EXPECT_EQ(read_file(dst() / "a.txt"), "alpha\n");
    EXPECT_EQ(read_file(dst() / "empty"), "");
    EXPECT_EQ(read_file(dst() / "deep" / "er" / "est" / "f"), std::string(200000, 'x'));
    EXPECT_EQ(read_file(dst() / "hard"), "alpha\n");
    EXPECT_EQ(fs::hard_link_count(dst() / "hard"), 1u);
    EXPECT_EQ(fs::read_symlink(dst() / "deep" / "rel"), "../a.txt");
    EXPECT_EQ(fs::read_symlink(dst() / "dangling"), "/nonexistent/target");
    EXPECT_TRUE(fs::is_symlink(dst() / "to-dir"));
    EXPECT_FALSE(fs::exists(dst() / "x"));
    EXPECT_EQ(read_file(dst() / "xy" / "kept"), "yes");
    EXPECT_EQ(mode_of(dst() / "bin" / "tool") & 07777, 0750u);
    EXPECT_EQ(mode_of(dst() / "ro") & 07777, 0555u);
    EXPECT_EQ(mode_of(dst()) & 07777, 0751u);
    EXPECT_EQ(read_file(dst() / "ro" / "inside"), "r");
    fs::permissions(dst() / "ro", fs::perms(0755));

    // The seven are a.txt, empty, bin/tool, deep/er/est/f, hard, xy/kept and ro/inside. The sum is
    // compared because the filesystem decides how many of them are cloned.
    EXPECT_EQ(report.native_files + report.ordinary_files, 7u);
    EXPECT_EQ(report.symlinks, 3u);
    EXPECT_EQ(report.directories, 6u);  // bin deep deep/er deep/er/est xy ro, and not x
    // In order: a.txt, empty, tool, f, hard, kept and inside, which makes 200026 bytes. Link
    // targets and the excluded file add nothing.
    EXPECT_EQ(report.logical_bytes, 6u + 0 + 10 + 200000 + 6 + 3 + 1);
    ASSERT_FALSE(report.warnings.empty());
    EXPECT_EQ(report.warnings.front().kind, CopyWarningKind::AncillaryMetadata);
    struct statfs volume {};
    ASSERT_EQ(::statfs(tmp_.path().c_str(), &volume), 0);
    if (volume.f_type == EXT4_SUPER_MAGIC) {
        // ext4 declines every clone: one warning, naming the first file offered, and plain copies.
        EXPECT_EQ(report.native_files, 0u);
        ASSERT_EQ(report.warnings.size(), 2u);
        EXPECT_EQ(report.warnings[1].kind, CopyWarningKind::NativeFallback);
        EXPECT_EQ(report.warnings[1].path, fs::path("a.txt"));
    }
    // No name in the finished tree may contain this infix. The iterator does not follow directory
    // links by default, so to-dir is checked as an entry but not entered.
    for (const auto& entry : fs::recursive_directory_iterator(dst())) {
        EXPECT_EQ(entry.path().filename().string().find(".qvt-refcopy."), std::string::npos) << entry.path();
    }
}

TEST_F(CopierTest, OrdinaryOnlyNeverClones) {
    write_file(src() / "f", "data");
    CopyReport report = copied({src(), dst(), {}, true});
    EXPECT_EQ(report.native_files, 0u);
    EXPECT_EQ(report.ordinary_files, 1u);
    // With cloning ruled out by the request there is nothing to fall back from, so the metadata
    // warning stands alone.
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0].kind, CopyWarningKind::AncillaryMetadata);
}

TEST_F(CopierTest, AFifoStopsTheCopyAfterWhatSortsBeforeIt) {
    write_file(src() / "a", "1");
    write_file(src() / "z", "2");
    // The name sorts between a and z. The copy therefore finishes a, stops here and never reaches
    // z, and what was already copied stays in the destination.
    ASSERT_EQ(::mkfifo((src() / "m-pipe").c_str(), 0644), 0);
    CopyError error = failed({src(), dst(), {}, true});
    EXPECT_EQ(error.category, CopyErrorCategory::UnsupportedEntry);
    EXPECT_EQ(error.path, fs::path("m-pipe"));
    EXPECT_EQ(error.text(), "copy failed at m-pipe: UnsupportedEntry: unsupported entry type (fifo)");
    EXPECT_EQ(error.report.ordinary_files, 1u);
    EXPECT_TRUE(fs::exists(dst() / "a"));
    EXPECT_FALSE(fs::exists(dst() / "z"));
}

TEST_F(CopierTest, RefusedRequests) {
    fs::create_directories(src() / "inner");
    fs::create_directories(tmp_ / "full");
    write_file(tmp_ / "full" / "thing", "");
    write_file(tmp_ / "file", "");
    fs::create_directory_symlink(src(), tmp_ / "link-to-src");
    // The target does not exist yet, which a symbolic link allows. It is created on the next line,
    // so the destination is a link to an empty directory and is refused for being a link, not for
    // its contents.
    fs::create_directory_symlink(tmp_ / "empty-target", tmp_ / "link-dst");
    fs::create_directories(tmp_ / "empty-target");
    // The containment rows also fix the order of checks. Copying src/inner to src/.. names the
    // temporary directory, which contains src and is not empty, yet the answer is about
    // containment. The same holds for src onto itself.
    struct Case {
        fs::path source;
        fs::path destination;
        CopyErrorCategory category;
        std::string message;
    } cases[] = {
        {tmp_ / "none", dst(), CopyErrorCategory::SourceMissing, "No such file or directory (os error 2)"},
        {tmp_ / "link-to-src", dst(), CopyErrorCategory::SourceUnreadable,
         "source is a symbolic link; the copier does not follow it"},
        {tmp_ / "file", dst(), CopyErrorCategory::SourceUnreadable, "source is not a directory"},
        {src(), src() / "new", CopyErrorCategory::DestinationUnwritable, "destination is inside the source tree"},
        {src(), src(), CopyErrorCategory::DestinationUnwritable, "destination is inside the source tree"},
        {src() / "inner", src() / "..", CopyErrorCategory::DestinationUnwritable, "source is inside the destination tree"},
        {src(), tmp_ / "full", CopyErrorCategory::DestinationNotEmpty, "destination exists and is not empty"},
        {src(), tmp_ / "file", CopyErrorCategory::DestinationNotEmpty, "destination exists and is not a directory"},
        {src(), tmp_ / "link-dst", CopyErrorCategory::DestinationNotEmpty,
         "destination is a symbolic link; the copier does not follow it"},
        {src(), tmp_ / "no-parent" / "dst", CopyErrorCategory::DestinationUnwritable,
         "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        CopyError error = failed({c.source, c.destination, {}, true});
        EXPECT_EQ(error.category, c.category) << c.source << " -> " << c.destination;
        EXPECT_EQ(error.message, c.message) << c.source << " -> " << c.destination;
        // A refusal comes before any warning is collected, even the metadata warning that a
        // finished copy carries.
        EXPECT_EQ(error.report.warnings.size(), 0u);
    }
    // A refused request must leave nothing behind: no new directory in the source, no missing
    // parent created, and nothing written through the link into its target.
    EXPECT_FALSE(fs::exists(src() / "new"));
    EXPECT_FALSE(fs::exists(tmp_ / "no-parent"));
    EXPECT_TRUE(fs::is_empty(tmp_ / "empty-target"));
}

TEST_F(CopierTest, CancellationNamesTheEntryItStoppedAt) {
    write_file(src() / "b", "1");
    write_file(src() / "a", "1");
    // Stops at the first query. The file b was written first, but the error names a, so entries
    // are taken in name order and the path is that of the entry not copied.
    CopyError error = failed({src(), dst(), {}, true}, Hook([](int) { return true; }));
    EXPECT_EQ(error.category, CopyErrorCategory::Cancelled);
    EXPECT_EQ(error.path, fs::path("a"));
    EXPECT_EQ(error.message, "cancelled before entry");
}

// A directory of either tree swapped for a link between two entries never leads the copy
// outside the trees.
TEST_F(CopierTest, SwappedDirectoriesAreNeverFollowed) {
    fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret", "s");
    write_file(src() / "sub" / "a", "1");
    write_file(src() / "sub" / "b", "2");
    // Entries in order: sub (1), sub/a (2), sub/b (3). Before sub/b the destination's sub moves
    // away and a link to the outside takes its name.
    CopyReport report = copied({src(), dst(), {}, true}, Hook([&](int n) {
                                   if (n == 3) {
                                       fs::rename(dst() / "sub", dst() / "moved");
                                       fs::create_directory_symlink(outside, dst() / "sub");
                                   }
                                   return false;
                               }));
    EXPECT_EQ(report.ordinary_files, 2u);
    // Finding b under the new name means the copier kept hold of the directory it had made and did
    // not look up dst/sub again for the second file.
    EXPECT_EQ(read_file(dst() / "moved" / "b"), "2");
    EXPECT_FALSE(fs::exists(outside / "a"));
    EXPECT_FALSE(fs::exists(outside / "b"));

    // The source's sub turns into a link before it is examined: copied as a link, not entered.
    fs::path second = tmp_ / "dst2";
    copied({src(), second, {}, true}, Hook([&](int n) {
               // At the first query the name sub is already the next entry, but its type has not
               // been acted on. The type must be read after the query, or the link would be
               // entered as a directory.
               if (n == 1) {
                   fs::rename(src() / "sub", src() / "sub.real");
                   fs::create_directory_symlink(outside, src() / "sub");
               }
               return false;
           }));
    EXPECT_TRUE(fs::is_symlink(second / "sub"));
    EXPECT_FALSE(fs::exists(second / "sub.real" / "secret"));
}

TEST_F(CopierTest, FilesAreReflinkedOnXfsAndCopiedElsewhere) {
    test::XfsImage image;
    std::string why;
    if (!image.make(why)) {
        GTEST_SKIP() << "no XFS loop image: " << why;
    }
    // A reference into image, which must therefore outlive each use of the mount.
    const fs::path& mount = image.root();
    // Source and first destination both lie on the mount, since a reflink can only share blocks
    // within one filesystem. The second copy goes to the temporary directory to cross devices.
    write_file(mount / "src" / "f", std::string(100000, 'r'));
    CopyReport on_xfs = copied({mount / "src", mount / "dst", {}, false});
    EXPECT_EQ(on_xfs.native_files, 1u);
    EXPECT_EQ(on_xfs.ordinary_files, 0u);
    EXPECT_EQ(read_file(mount / "dst" / "f"), std::string(100000, 'r'));
    // Across devices nothing is offered to the clone mechanism.
    CopyReport across = copied({mount / "src", dst(), {}, false});
    EXPECT_EQ(across.native_files, 0u);
    EXPECT_EQ(across.warnings.front().kind, CopyWarningKind::NativeUnavailable);
}

}  // namespace
}  // namespace qvt::local_clone
