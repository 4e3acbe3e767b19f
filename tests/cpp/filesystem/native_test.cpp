// The native filesystem service on a real directory tree.

#include "filesystem/native.hpp"

#include "support/environment_variable.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"
#include "support/fs_flock_probe.hpp"
#include "support/syscall_fault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace qvt::filesystem {
namespace {

using test::read_file;
using test::write_file;

// The span borrows the characters of `text` and copies nothing, so it must not outlive them. The
// callers pass literals or strings that live through the call. The cast only changes how each char
// is viewed, so the length in bytes stays `text.size()`, embedded NULs included.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies by range rather than through a C string, so the text has exactly as many characters as
// there were bytes. The copy owns its storage, which lets a test pass the bytes of a temporary
// read result.
std::string as_text(const FsBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `directory` empty, whatever was in it: where a sweep fixture starts each of its runs.
void empty_directory(const std::filesystem::path& directory) {
    // `remove_all` counts a missing path as nothing to remove, so the first run of a sweep starts
    // here as well as the later ones. `create_directory` makes the last component only, so the
    // parent must already exist; the sweeps pass a direct child of their temporary directory.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directory(directory);
}

// Gives each test its own temporary tree, a native service and an open handle on the tree's root.
// Members are destroyed in reverse order of declaration, so the handle goes first, then the test's
// hold on the service, and the `TempDir` last.
class NativeFs : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body. That is why the tests may use `*dir`
    // without asking whether it holds a handle.
    void SetUp() override {
        auto opened = fs->open_directory(tmp.path());
        ASSERT_TRUE(opened) << opened.error().text();
        dir.emplace(std::move(*opened));
    }

    // A function that returns a value cannot use the fatal ASSERT macros, so a failed listing is
    // recorded with EXPECT and read as an empty one. The names keep the order of the listing, and
    // the callers compare them with vectors already in byte order, such as "a" before "x".
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        const auto entries = fs->read_directory_at(*dir);
        EXPECT_TRUE(entries);
        for (const auto& entry : entries.value_or(std::vector<FsDirectoryEntry>{})) {
            out.push_back(entry.name);
        }
        return out;
    }

    test::TempDir tmp;
    FileSystemPtr fs = NativeFileSystem::create();
    std::optional<FsDirectory> dir;
};

// Restores the process's file-creation mask.
class UmaskScope {
public:
    // `umask` sets the new mask and returns the one before it, so one call both changes and saves.
    // The mask belongs to the whole process, not to a thread, and stays changed for as long as
    // this object lives. A copy would restore it a second time, hence the deleted copy operations.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Uses `lstat`, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type and keeps the permission, set-id and sticky bits: a regular file's 0100640 becomes
// 0640. If the call fails, the zeroed struct makes the result 0 after the recorded failure.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Puts each malformed name through every operation that takes a child name, and expects one and
// the same refusal from them all. The directory "a" and the file "x" exist beforehand, so a
// refusal cannot be explained by a missing parent or a missing rename source.
TEST_F(NativeFs, NamesBreakingTheOneComponentRuleAreRefusedAndNothingIsCreated) {
    ASSERT_TRUE(fs->create_directory_at(*dir, "a"));
    write_file(tmp / "x", "x");
    // The explicit length 3 keeps the NUL and the "b" after it; the constructor without a length
    // would stop at the NUL and give plain "a". The string must outlive the loop because the list
    // below holds only a view of it.
    const std::string with_nul("a\0b", 3);
    for (const std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                       std::string_view("a/b"), std::string_view("a/"), std::string_view(with_nul)}) {
        std::vector<IoError> errors;
        errors.push_back(fs->create_file_at(*dir, bad).error());
        errors.push_back(fs->create_private_file_at(*dir, bad).error());
        errors.push_back(fs->create_directory_at(*dir, bad).error());
        errors.push_back(fs->open_file_at(*dir, bad).error());
        errors.push_back(fs->open_directory_at(*dir, bad).error());
        errors.push_back(fs->metadata_at(*dir, bad).error());
        errors.push_back(fs->remove_file_at(*dir, bad).error());
        // Rename takes two names, so each is tried in the bad position while the other is well
        // formed. A check of only the source or only the target would let one of these two calls
        // through.
        errors.push_back(fs->rename_at(*dir, "x", *dir, bad, true).error());
        errors.push_back(fs->rename_at(*dir, bad, *dir, "y", true).error());
        for (const IoError& error : errors) {
            EXPECT_EQ(error.kind(), IoErrorKind::InvalidInput) << bad;
            EXPECT_EQ(error.text(), "expected one relative filesystem component") << bad;
        }
    }
    // Shows that the refusals came before any effect: neither "y" nor a new entry stands in the
    // root, and "x" is still under its name. The next check looks inside "a", where "a/b" would
    // have landed if it had been resolved as a path.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "x"}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "a"));
}

// Checks one link to a directory and one to a file against the calls that take a child name, then
// against the whole-path calls and the multi-component walk. Both targets exist, so a call that
// followed the link would succeed and be noticed.
TEST_F(NativeFs, ChildLinksAreNeverFollowed) {
    write_file(tmp / "real" / "f", "inside");
    write_file(tmp / "file", "content");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link_dir");
    std::filesystem::create_symlink(tmp / "file", tmp / "link_file");

    auto as_dir = fs->open_directory_at(*dir, "link_dir");
    ASSERT_FALSE(as_dir);
    // The two error numbers differ by the kind of open. Linux answers ENOTDIR when a directory is
    // demanded and the name is a link that may not be followed, while a file open that refuses
    // links gives ELOOP, as the loop below expects.
    EXPECT_EQ(as_dir.error().os_error(), ENOTDIR);
    std::vector<FsResult<FsFile>> link_opens;
    link_opens.push_back(fs->open_file_at(*dir, "link_file"));
    link_opens.push_back(fs->open_lock_file_at(*dir, "link_file"));
    link_opens.push_back(fs->open_file_for_write_at(*dir, "link_file"));
    link_opens.push_back(fs->open_publication_source(*dir, "link_file"));
    for (const auto& opened : link_opens) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().os_error(), ELOOP);
    }
    // Metadata by handle and by whole path both describe the link itself. The kind would be
    // Directory for "link_dir" and File for "link_file" if the last component were followed.
    EXPECT_EQ(fs->metadata_at(*dir, "link_dir")->kind, FsKind::Symlink);
    EXPECT_EQ(fs->metadata(tmp / "link_file")->kind, FsKind::Symlink);
    EXPECT_EQ(*fs->link_target(tmp / "link_file"), tmp / "file");
    // An exclusive create treats an existing link as an occupied name, whether or not its target
    // exists, so it neither opens nor changes the file behind it.
    EXPECT_EQ(fs->create_file_at(*dir, "link_file").error().kind(), IoErrorKind::AlreadyExists);

    // Whole-path forms follow links in the parent part only.
    EXPECT_FALSE(fs->read(tmp / "link_file"));
    EXPECT_EQ(as_text(*fs->read(tmp / "link_dir" / "f")), "inside");
    EXPECT_EQ(*fs->canonical_path(tmp / "link_dir" / "f"), std::filesystem::canonical(tmp / "real" / "f"));

    // Through a handle path, a link component stops the walk.
    EXPECT_EQ(dir->entry_metadata("real/f")->kind, FsKind::File);
    EXPECT_EQ(dir->entry_metadata("link_dir/f").error().os_error(), ENOTDIR);
}

// Places links to "real" both as the root of a removal and deep inside a removed tree. The file
// "keep" can be reached through either link, so its survival shows that removal unlinks a link and
// does not descend into it.
TEST_F(NativeFs, RemoveTreeRemovesLinksNotTheirTargets) {
    write_file(tmp / "real" / "keep", "keep");
    write_file(tmp / "tree" / "sub" / "deep" / "f", "f");
    write_file(tmp / "tree" / "g", "g");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "tree" / "sub" / "inner");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "top_link");

    ASSERT_TRUE(fs->remove_tree(tmp / "top_link"));
    // `symlink_status` looks at the link itself. Plain `exists` would follow it, and would call a
    // link absent whenever its target was gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "top_link")));
    ASSERT_TRUE(fs->remove_tree(tmp / "tree"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "tree"));
    EXPECT_EQ(read_file(tmp / "real" / "keep"), "keep");

    write_file(tmp / "single", "s");
    ASSERT_TRUE(fs->remove_tree(tmp / "single"));
    // A plain file is accepted as the root of a removal too. With the link, the tree and the
    // single file gone, only "real" is left; a root that does not exist is an error, not an empty
    // success.
    EXPECT_EQ(names(), (std::vector<std::string>{"real"}));
    EXPECT_EQ(fs->remove_tree(tmp / "missing").error().kind(), IoErrorKind::NotFound);
}

// With entry types hidden, the listing cannot tell a directory from a file or a link, so removal
// has to ask for each entry's metadata. The link "inner" again points outside the tree, to show
// that this slower route does not follow it either.
TEST(FaultedIo, RemoveTreeAsksTheEntryWhenTheListingGivesNoType) {
    test::TempDir tmp;
    auto fs = test::FaultFileSystem::create();
    fs->hide_entry_types(true);
    write_file(tmp / "real" / "keep", "keep");
    write_file(tmp / "tree" / "sub" / "f", "f");
    write_file(tmp / "tree" / "g", "g");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "tree" / "sub" / "inner");
    const FsDirectory tree = *fs->open_directory(tmp / "tree");
    // Makes sure that the hiding is in force. If the listing still gave real kinds, the removal
    // below could succeed without ever taking the route under test.
    ASSERT_EQ(fs->read_directory_at(tree)->front().kind, FsKind::Other);

    ASSERT_TRUE(fs->remove_tree(tmp / "tree"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "tree"));
    EXPECT_EQ(read_file(tmp / "real" / "keep"), "keep");
    // Four entries lie below the root of the tree: "sub", "g", "sub/f" and "sub/inner". Each needs
    // at least one query, and the bound is a minimum so that further queries do not break the
    // test.
    EXPECT_GE(fs->call_count("metadata_at"), 4u);
}

// A plain blocking open of a FIFO waits for its other end, and nobody opens that here, so a wrong
// open shows up as a test that never finishes. The read, lock and write opens must come back with
// a refusal instead.
TEST_F(NativeFs, OpeningAFifoNeverHangs) {
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    std::vector<FsResult<FsFile>> fifo_opens;
    fifo_opens.push_back(fs->open_file_at(*dir, "fifo"));
    fifo_opens.push_back(fs->open_lock_file_at(*dir, "fifo"));
    fifo_opens.push_back(fs->open_file_for_write_at(*dir, "fifo"));
    for (const auto& opened : fifo_opens) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidInput);
        // The refusal carries only its kind, with no message of its own; the same form is expected
        // of the paths refused by `entry_metadata` further down.
        EXPECT_FALSE(opened.error().message());
    }
    // A publication source may be something other than a regular file. The open succeeds without
    // waiting, and the caller learns from the metadata on the handle what kind of object it got.
    auto source = fs->open_publication_source(*dir, "fifo");
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(fs->file_metadata(*source)->kind, FsKind::Other);
    EXPECT_EQ(fs->metadata_at(*dir, "fifo")->kind, FsKind::Other);
}

// The two refusals differ: a read open gives InvalidInput, while the lock open gives IsADirectory.
// Callers that branch on the kind depend on which open they used. The publication open accepts the
// directory and reports it as one.
TEST_F(NativeFs, DirectoriesOpenOnlyAsPublicationSources) {
    ASSERT_TRUE(fs->create_directory_at(*dir, "d"));
    EXPECT_EQ(fs->open_file_at(*dir, "d").error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(fs->open_lock_file_at(*dir, "d").error().kind(), IoErrorKind::IsADirectory);
    auto source = fs->open_publication_source(*dir, "d");
    ASSERT_TRUE(source);
    EXPECT_EQ(fs->file_metadata(*source)->kind, FsKind::Directory);
}

TEST_F(NativeFs, ListingIsSortedByNameBytes) {
    // The last name is the UTF-8 form of one accented letter, two bytes from 0xc3 on. Compared as
    // unsigned bytes it comes after every ASCII name, and "B" (0x42) before "a" (0x61). A
    // comparison of signed chars would put it first, and one that ignores case would mix "B" with
    // "b".
    for (const char* name : {"b", "a", "B", "ab", "\xc3\xa9"}) {
        write_file(tmp / name, "");
    }
    ASSERT_TRUE(fs->create_directory_at(*dir, "d"));
    std::filesystem::create_symlink("b", tmp / "l");

    const auto entries = *fs->read_directory_at(*dir);
    const std::vector<FsDirectoryEntry> expected = {
        {"B", FsKind::File}, {"a", FsKind::File},       {"ab", FsKind::File},         {"b", FsKind::File},
        {"d", FsKind::Directory}, {"l", FsKind::Symlink}, {"\xc3\xa9", FsKind::File},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(*fs->read_directory(tmp.path()), expected);

    // The lazy listing is compared as a set, because no order is expected of it; only the two full
    // listings above are held to the byte order.
    auto lazy = fs->directory_names(*dir);
    ASSERT_TRUE(lazy);
    std::set<std::string> lazy_names;
    // Each step has two layers: an empty optional ends the listing, and a filled one holds either
    // a name or an error. That is why the name is reached with two dereferences, after the inner
    // result has been checked.
    while (auto item = (*lazy)->next()) {
        ASSERT_TRUE(*item);
        lazy_names.insert(**item);
    }
    EXPECT_EQ(lazy_names, (std::set<std::string>{"B", "a", "ab", "b", "d", "l", "\xc3\xa9"}));
}

// The last argument of both rename forms is the no-replace flag. A refused rename must leave both
// files with their own content, so the test reads the contents and does not rely on the names
// alone.
TEST_F(NativeFs, NoReplaceRenameKeepsBothEntries) {
    write_file(tmp / "x", "one");
    write_file(tmp / "y", "two");
    auto refused = fs->rename_at(*dir, "x", *dir, "y", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(tmp / "x"), "one");
    EXPECT_EQ(read_file(tmp / "y"), "two");

    auto by_path = fs->rename(tmp / "x", tmp / "y", true);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(tmp / "x"), "one");

    // The free name "z" is taken with the flag set, then "z" replaces "y" with the flag clear.
    // Only "y" remains and holds "one", the bytes that began as "x", which proves a real
    // replacement.
    ASSERT_TRUE(fs->rename_at(*dir, "x", *dir, "z", true));
    ASSERT_TRUE(fs->rename(tmp / "z", tmp / "y", false));
    EXPECT_EQ(names(), (std::vector<std::string>{"y"}));
    EXPECT_EQ(read_file(tmp / "y"), "one");

    // A C string made from this path would end at the NUL and name the existing "y", so a rename
    // without the check would move "y" to "w". The final listing with "y" alone rules that out for
    // both values of the flag.
    const std::string with_nul = (tmp / "y").string() + std::string("\0z", 2);
    for (bool no_replace : {true, false}) {
        auto nul = fs->rename(with_nul, tmp / "w", no_replace);
        ASSERT_FALSE(nul);
        EXPECT_EQ(nul.error().text(), "path contains an embedded NUL");
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"y"}));
}

// With mask 027 the usual requests shrink by plain bit arithmetic: 0666 becomes 0640 for a shared
// file and 0777 becomes 0750 for a directory. A private file comes out as 0600, which this mask
// leaves whole. `create_directories` must give the same directory mode as the single-step form.
TEST_F(NativeFs, CreatedModesFollowTheProcessMask) {
    const UmaskScope mask(027);
    ASSERT_TRUE(fs->create_file_at(*dir, "shared"));
    ASSERT_TRUE(fs->create_private_file_at(*dir, "private"));
    ASSERT_TRUE(fs->create_directory_at(*dir, "d"));
    ASSERT_TRUE(fs->create_directories(tmp / "p" / "q"));
    EXPECT_EQ(mode_of(tmp / "shared"), 0640u);
    EXPECT_EQ(mode_of(tmp / "private"), 0600u);
    EXPECT_EQ(mode_of(tmp / "d"), 0750u);
    EXPECT_EQ(mode_of(tmp / "p" / "q"), 0750u);
    EXPECT_EQ(fs->create_private_file_at(*dir, "private").error().kind(), IoErrorKind::AlreadyExists);
}

// Follows one file through both ways of writing. "abc" over ten digits gives "abc3456789", with
// the length still 10, so a shorter write leaves the old tail in place. The later steps mix stream
// and positioned calls on the same handle to show which of them moves the position.
TEST_F(NativeFs, WriteAllStartsAtZeroAndNeverTruncates) {
    write_file(tmp / "f", "0123456789");
    FsFile file = *fs->open_file_for_write_at(*dir, "f");
    ASSERT_TRUE(fs->write_all(file, as_bytes("abc")));
    EXPECT_EQ(read_file(tmp / "f"), "abc3456789");
    EXPECT_EQ(*fs->file_len(file), 10u);

    // The stream advances its own position; the positioned forms ignore it.
    ASSERT_TRUE(file.write_whole(as_bytes("XY")));
    ASSERT_TRUE(file.write_whole(as_bytes("Z")));
    EXPECT_EQ(file.position(), 3u);
    // The stream has left "XYZ" at the start and its position at 3. This write goes to offset 0
    // all the same and turns "X" into "q", without moving that position.
    ASSERT_TRUE(fs->write_all(file, as_bytes("q")));
    EXPECT_EQ(file.position(), 3u);
    EXPECT_EQ(read_file(tmp / "f"), "qYZ3456789");
    std::array<std::uint8_t, 4> buffer{};
    // Reading takes up where the stream stood: four bytes from offset 3 are "3456", and the
    // position becomes 7. Reads and writes through the handle thus share one position.
    EXPECT_EQ(*file.read(buffer), 4u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "3456");
    EXPECT_EQ(file.position(), 7u);

    // After the cut the stream position, 7, lies past the new end of 2. The whole read still
    // returns "qY", so it starts at offset 0 and does not use the position.
    ASSERT_TRUE(fs->set_len(file, 2));
    ASSERT_TRUE(fs->sync_file(file));
    EXPECT_EQ(as_text(*fs->read_all(file)), "qY");
}

TEST(FaultedIo, ReadAllReadsAFileInOneCallAndRetriesInterruptions) {
    test::TempDir tmp;
    auto fs = test::FaultFileSystem::create();
    write_file(tmp / "empty", "");
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The repeating alphabet makes the order of the bytes visible: a piece that is lost,
        // doubled or put at a wrong offset changes the text unless it is out by a multiple of 26.
        big[i] = static_cast<char>('a' + i % 26);
    }
    write_file(tmp / "big", big);

    // Even an empty file takes one read, the one that finds its end. The counter runs on over the
    // whole test, so this 1 comes back as the first term of the next expected count.
    EXPECT_TRUE(fs->read(tmp / "empty")->empty());
    EXPECT_EQ(fs->call_count("read_at"), 1u);

    // The last argument is the number of calls let through before the fault. Here the first read
    // brings all 20000 bytes, the second, at the end of the file, is interrupted, and the third
    // finds the end. Without the argument, the next matching call is the one that fails.
    fs->fail("read_at", IoError::from_os(EINTR), 1);
    EXPECT_EQ(as_text(*fs->read(tmp / "big")), big);
    // the whole file at once, the interrupted read of its end, and that read again
    EXPECT_EQ(fs->call_count("read_at"), 1u + 3u);

    // Unlike an interruption, an I/O error is not tried again; it reaches the caller with its
    // error number, and nothing of the file is returned.
    fs->fail("read_at", IoError::from_os(EIO));
    auto failed = fs->read(tmp / "big");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error(), EIO);
}

// The buffer of a whole read is sized from the length the file had when it was asked; what the
// read returns is the file as it is when its end is reached, whatever the length said.
TEST(FaultedIo, ReadAllReadsToTheEndOfAFileThatChangesLengthWhileItIsRead) {
    test::TempDir tmp;
    const auto path = tmp / "record";
    // Builds a text with a period of 23 from a chosen first character. The cases start theirs from
    // different letters, so bytes left over from the old content do not pass for the new ones at
    // the same offset.
    const auto text = [](std::size_t size, char first) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = static_cast<char>(static_cast<std::size_t>(first) + i % 23);
        }
        return out;
    };
    const std::string before = text(5000, 'a');
    // One change of the file while it is being read. `on` sets the moment: "file_len" rewrites the
    // file before its length is told, "read_at" afterwards, when the length of 5000 is already
    // known and has become wrong.
    struct Case {
        const char* name;
        const char* on;           // the operation before which the file changes
        std::string after;        // what the file holds from then on
        bool length_fails = false;  // the length cannot be told at all
    };
    // The cases go round the told length of 5000: down to 1200 and to 0, up by one byte to 5001,
    // and up to 75000. One byte more is the tightest case, since a reader that stops when its
    // buffer is full would miss just that byte.
    const Case cases[] = {
        {"shrunk once its length was told", "read_at", before.substr(0, 1200)},
        {"emptied once its length was told", "read_at", ""},
        {"grown by a byte once its length was told", "read_at", before + "z"},
        {"grown far past its told length", "read_at", before + text(70000, 'A')},
        {"replaced by a longer text before its length was told", "file_len", text(30000, 'K')},
        {"of a length that cannot be told", "file_len", text(30000, 'M'), true},
        {"of a length that cannot be told, empty", "file_len", "", true},
    };
    for (const Case& c : cases) {
        write_file(path, before);
        // An empty optional lets the operation go on to the real file, and an error is given in
        // its place. The callback truncates and writes the same content whenever it is called, so
        // running it again would leave the same bytes.
        auto fs = test::ChangingFileSystem::make(c.on, [&]() -> std::optional<IoError> {
            // Rewritten in place: the open file sees the new length and bytes.
            std::FILE* file = std::fopen(path.c_str(), "r+");
            EXPECT_NE(file, nullptr);
            // The stream is opened with "r+", which does not truncate, so the old content is cut
            // here by hand. Writing to the same inode matters: a new file moved over the name
            // would leave the already open handle on the old one.
            EXPECT_EQ(::ftruncate(::fileno(file), 0), 0);
            EXPECT_EQ(std::fwrite(c.after.data(), 1, c.after.size(), file), c.after.size());
            std::fclose(file);
            if (c.length_fails) {
                return IoError::from_os(EIO);
            }
            return std::nullopt;
        });
        // The file is opened before `read_all` starts, so the length query and the reads work on a
        // handle that existed before the change. Failing to tell the length is not fatal: those
        // cases too must return the full content.
        const FsFile file = *fs->open_file(path);
        auto read = fs->read_all(file);
        ASSERT_TRUE(read) << c.name << ": " << read.error().text();
        EXPECT_EQ(as_text(*read), c.after) << c.name;
    }
}

// Covers both whole-write forms, the positioned one on the service and the stream one on the file.
// A short write must be continued, an interrupted one repeated, and one that accepts no bytes must
// end the loop with an error, or it would spin for ever.
TEST(FaultedIo, WholeWritesLoopOverShortWritesAndStopOnZero) {
    test::TempDir tmp;
    auto fs = test::FaultFileSystem::create();
    FsFile file = *fs->create_file(tmp / "f");

    // With at most 3 bytes a call, the 8 bytes go as "abc", "def" and "gh". The interruption is
    // set to hit the second call, so one more call is made, four in all, and no byte is lost or
    // written twice.
    fs->cap_writes(3);
    fs->fail("write_at", IoError::from_os(EINTR), 1);
    ASSERT_TRUE(fs->write_all(file, as_bytes("abcdefgh")));
    EXPECT_EQ(read_file(tmp / "f"), "abcdefgh");
    EXPECT_EQ(fs->call_count("write_at"), 4u);  // 3 + interrupted + 3 + 2

    fs->cap_writes(0);
    auto zero = fs->write_all(file, as_bytes("x"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), IoErrorKind::WriteZero);
    // The two forms agree on the kind but not on the text. This one says "write zero", the stream
    // form below "failed to write whole buffer", and both texts are fixed by these checks.
    EXPECT_EQ(zero.error().text(), "write zero");

    // The positioned writes before this have not moved the stream, so it starts at 0. "xyz" goes
    // as "xy" and "z", covers "abc" and leaves "defgh" behind it. The failing write that follows
    // accepts nothing, and so the position stays at 3.
    fs->cap_writes(2);
    ASSERT_TRUE(file.write_whole(as_bytes("xyz")));
    EXPECT_EQ(file.position(), 3u);
    fs->cap_writes(0);
    auto stream_zero = file.write_whole(as_bytes("more"));
    ASSERT_FALSE(stream_zero);
    EXPECT_EQ(stream_zero.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(stream_zero.error().text(), "failed to write whole buffer");
    EXPECT_EQ(file.position(), 3u);
    EXPECT_EQ(read_file(tmp / "f"), "xyzdefgh");
}

TEST_F(NativeFs, CreateDirectoriesCreatesAncestorsAndStopsAtFiles) {
    ASSERT_TRUE(fs->create_directories(tmp / "a" / "b" / "c"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b" / "c"));
    // Asking for a chain that already exists is a success, which lets a caller make sure of a
    // directory without looking first.
    ASSERT_TRUE(fs->create_directories(tmp / "a" / "b"));

    write_file(tmp / "file", "f");
    auto through_file = fs->create_directories(tmp / "file" / "x" / "y");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().os_error(), ENOTDIR);
    // A file as the last component is refused just like one in the middle of the path. The answer
    // is ENOTDIR, not success and not "already exists", so a caller that gets success can count on
    // a directory.
    EXPECT_EQ(fs->create_directories(tmp / "file").error().os_error(), ENOTDIR);
    EXPECT_EQ(read_file(tmp / "file"), "f");
}

// The two handles come from separate opens in one process. Such locks belong to the open file and
// not to the process, so the second handle is shut out just as another process is. The probe gives
// 0 when the lock can be had and 1 when it is held.
TEST_F(NativeFs, AdvisoryLocksExcludeOtherOpensAndProcesses) {
    write_file(tmp / "lock", "");
    FsFile first = *fs->open_lock_file_at(*dir, "lock");
    FsFile second = *fs->open_lock_file_at(*dir, "lock");
    ASSERT_EQ(test::flock_probe(tmp / "lock"), 0);
    {
        // The result has three outcomes: an error, success with an empty optional when somebody
        // else holds the lock, and success with a guard. A busy lock is therefore not an error, as
        // the attempt on `second` shows.
        auto guard = fs->try_lock_file(first);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->has_value());
        EXPECT_EQ(test::flock_probe(tmp / "lock"), 1);
        auto other = fs->try_lock_file(second);
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->has_value());
    }
    EXPECT_EQ(test::flock_probe(tmp / "lock"), 0);
    // The first guard ended with its scope, so the second handle can now take the lock. This guard
    // lives to the end of the test, which is why the last probe still finds the lock held.
    auto again = fs->try_lock_file(second);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(test::flock_probe(tmp / "lock"), 1);
}

// Closing the last descriptor of an open file drops its lock. The guard must therefore keep the
// file open itself; the handle here goes at the end of the inner scope, and the lock has to last
// until `reset`.
TEST_F(NativeFs, AGuardKeepsTheFileOpenAndLockedAfterTheHandleGoes) {
    std::optional<FsLockGuard> guard;
    {
        FsFile file = *fs->create_file_at(*dir, "lock");
        guard = std::move(*fs->try_lock_file(file));
        ASSERT_TRUE(guard);
    }
    EXPECT_EQ(test::flock_probe(tmp / "lock"), 1);
    guard.reset();
    EXPECT_EQ(test::flock_probe(tmp / "lock"), 0);
}

// Writing one byte over "abc" gives "Zbc"; had the open truncated the file, only "Z" would be
// left. The modes that may not create answer NotFound for a missing name, and CreateNew refuses
// the file that the line before it made.
TEST_F(NativeFs, OpenOrCreateOpensWithoutTruncatingOrCreates) {
    write_file(tmp / "existing", "abc");
    FsFile existing = *dir->open_file("existing", FsOpenMode::OpenOrCreate);
    ASSERT_TRUE(fs->write_all(existing, as_bytes("Z")));
    EXPECT_EQ(read_file(tmp / "existing"), "Zbc");

    ASSERT_TRUE(dir->open_file("fresh", FsOpenMode::OpenOrCreate));
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "fresh"));
    EXPECT_EQ(dir->open_file("fresh", FsOpenMode::CreateNew).error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(dir->open_file("none", FsOpenMode::Read).error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(dir->open_file("none", FsOpenMode::WriteExisting).error().kind(), IoErrorKind::NotFound);
}

TEST(FaultedIo, OpenOrCreateSurvivesACreatorRacingIt) {
    test::TempDir tmp;
    auto fs = test::FaultFileSystem::create();
    write_file(tmp / "raced", "kept");
    const FsDirectory dir = *fs->open_directory(tmp.path());
    // The first open does not see the file; the create then finds it made by someone else.
    fs->fail("open_file_for_write_at", IoError::from_os(ENOENT));
    auto opened = dir.open_file("raced", FsOpenMode::OpenOrCreate);
    ASSERT_TRUE(opened) << opened.error().text();
    // The list of calls is copied before the content is read, because that read adds calls of its
    // own to the record. The last three entries are then exactly the open that failed, the create
    // that found the name taken, and the second open.
    const auto calls = fs->calls();
    EXPECT_EQ(as_text(*fs->read_all(*opened)), "kept");
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"open_file_for_write_at", "create_file_at", "open_file_for_write_at"}));
}

// libgit2 writes a fetched pack in as many writes as its reads of the transport took, so the calls
// before a later one (the index's lock file written, then moved into place) are more or fewer from
// run to run: a fault at a system call still lands on the call the undisturbed run made there,
// never on a neighbour (a full disk refusing the lock file's removal, which leaves the lock).
TEST(FaultedIo, ASystemCallFaultLandsOnTheCallItNamesHoweverManyCallsComeBefore) {
#if !defined(__SANITIZE_ADDRESS__)
    // When this returns true, the case ends here. Otherwise the body goes on in this process, and
    // the next check skips it unless the injector is loaded. A build with the address sanitizer
    // compiles this step out.
    if (test::run_case_with_syscall_fault()) return;
#endif
    if (!test::syscall_fault_loaded()) GTEST_SKIP() << "the injector is preloaded only in the ordinary build";
    test::TempDir tmp;
    const std::string pack = (tmp / "pack").string();
    const std::string lock = (tmp / "index.lock").string();
    const std::string index = (tmp / "index").string();
    // Captured by reference in `run`, so changing it between runs moves the lock's write earlier
    // or later in the sequence. The undisturbed run is recorded with two pack writes and compared
    // with runs of one, two and three.
    int pack_writes = 2;
    std::string refused;  // the step whose call failed
    const auto fail = [&](const char* step) {
        refused = step;
        return false;
    };
    // Imitates writing an index under a lock using bare system calls, and notes in `refused` the
    // step that failed. A failed pack write or lock removal is noted and the run goes on; the
    // other failures end it. This tells a fault that hit its target from one that hit a neighbour.
    const auto run = [&] {
        refused.clear();
        const int fd = ::open(pack.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail("pack open");
        for (int i = 0; i < pack_writes; ++i) {
            if (::write(fd, "p", 1) != 1) refused = "pack write";
        }
        ::close(fd);
        // With O_EXCL, a lock left by an earlier run would make this open fail and name the wrong
        // step. Hence `clean` before each run.
        const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (held < 0) return fail("lock open");
        const bool written = ::write(held, "index", 5) == 5;
        ::close(held);
        if (!written) {
            ::unlink(lock.c_str());
            return fail("lock write");
        }
        // libgit2's rename: a link, then the old name's removal, whose failure it lets pass.
        if (::link(lock.c_str(), index.c_str()) != 0) return fail("lock link");
        if (::unlink(lock.c_str()) != 0) refused = "lock removal";
        return refused.empty();
    };
    // Unlinking a file that is not there fails without harm, so the results are ignored and the
    // same cleaning serves after a full run, a refused one and a stopped one.
    const auto clean = [&] {
        for (const std::string& path : {pack, lock, index}) ::unlink(path.c_str());
    };
    clean();
    const std::optional<std::vector<std::string>> calls = test::system_calls_of(run);
    ASSERT_TRUE(calls);
    test::FaultPoint point;
    point.system_call = true;
    point.undisturbed = *calls;
    point.total = calls->size();
    // Finds the first write to the lock in the recorded calls. Points are numbered from 1, so a
    // `k` of 0 can stand for "not found yet": it keeps the loop going, and the check after the
    // loop fails if no such call was recorded.
    for (std::size_t k = 1; k <= calls->size() && point.k == 0; ++k) {
        if ((*calls)[k - 1] == "write " + lock) point.k = k;
    }
    ASSERT_GT(point.k, 0u);
    const struct {
        test::FaultKind kind;
        const char* refused;
    } faults[] = {{test::FaultKind::NoSpace, "lock write"}, {test::FaultKind::ReadOnly, "lock write"}};
    for (const auto& fault : faults) {
        point.kind = fault.kind;
        // With one pack write the lock's write comes one call sooner than in the recorded run, and
        // with three, one later. A fault placed by position alone would hit some other call, and
        // `refused` would then differ from "lock write".
        for (const int writes : {1, 2, 3}) {
            SCOPED_TRACE(describe(point) + " with " + std::to_string(writes) + " writes of the pack");
            clean();
            pack_writes = writes;
            EXPECT_TRUE(test::disturb_system_call(run, point));
            EXPECT_EQ(refused, fault.refused);
            // Both absences follow from the path through `run`: a refused lock write removes the
            // lock and returns before the link that would make the index. A lock still present
            // would mean that its removal was the call that failed.
            EXPECT_FALSE(std::filesystem::exists(lock));
            EXPECT_FALSE(std::filesystem::exists(index));
        }
    }
    // A stop before the call, in a process of its own: the lock made, nothing written in it.
    point.kind = test::FaultKind::Crash;
    for (const int writes : {1, 3}) {
        SCOPED_TRACE(describe(point) + " with " + std::to_string(writes) + " writes of the pack");
        clean();
        pack_writes = writes;
        EXPECT_TRUE(test::disturb_system_call(run, point));
        // A stopped process does not reach its own cleanup, so the lock remains. What happened is
        // read from the files alone, because a variable set in another process does not change
        // here: the pack holds all its bytes and the lock holds none.
        EXPECT_TRUE(std::filesystem::exists(lock));
        EXPECT_EQ(read_file(tmp / "index.lock"), "");
        EXPECT_EQ(read_file(tmp / "pack"), std::string(static_cast<std::size_t>(writes), 'p'));
    }
}

TEST(FaultedIo, SweepFailsOrStopsEachMutatingCallBeforeItIsMade) {
    test::TempDir tmp;
    const std::vector<std::string> files = {"a", "b", "c"};
    // One mutating call per file; the metadata reads between them are not counted.
    const test::SweepScenario scenario{
        .prepare =
            [&] {
                for (const std::string& name : files) {
                    std::filesystem::remove(tmp / name);
                }
            },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                // Skipping a file that exists is what lets the re-run finish what the disturbed
                // run began. After a fault at the second call only "a" is there; the re-run passes
                // over it and creates "b" and "c".
                for (const std::string& name : files) {
                    if (fs.metadata(tmp / name)) {
                        continue;
                    }
                    if (!fs.create_file(tmp / name)) {
                        return false;
                    }
                }
                return true;
            },
    };
    std::vector<std::pair<test::FaultKind, std::size_t>> seen;
    const test::SweepChecks checks{
        .after_fault =
            [&](const test::FaultPoint& p) {
                seen.emplace_back(p.kind, p.k);
                // `k` counts mutating calls from 1, so call 2 creates `files[1]`. The metadata
                // queries would upset this match if they were counted.
                EXPECT_EQ(p.call(), "create_file_at " + files[p.k - 1]);
                EXPECT_FALSE(p.succeeded);
                // An injected error is returned to a run in this very process, while a stop needs
                // a process of its own. The recorded pid tells which of the two took place.
                EXPECT_EQ(p.pid == ::getpid(), p.kind == test::FaultKind::IoError);
                for (std::size_t i = 0; i < files.size(); ++i) {
                    // The fault comes before the call takes effect, so only the files of earlier
                    // calls exist. For `k` of 2, i + 1 < 2 holds for "a" alone; for `k` of 1 it
                    // holds for none.
                    EXPECT_EQ(std::filesystem::exists(tmp / files[i]), i + 1 < p.k) << files[i];
                }
            },
        .after_rerun =
            [&](const test::FaultPoint&) {
                for (const std::string& name : files) {
                    EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
                }
            },
    };
    // The sweep returns the number of mutating calls in one run, here 3, and not the number of
    // faults, which is 6. The order of the points is fixed as well: all the errors first, then all
    // the stops.
    EXPECT_EQ(test::sweep(scenario, checks, test::every_call), 3u);
    constexpr auto error = test::FaultKind::IoError;
    constexpr auto crash = test::FaultKind::Crash;
    EXPECT_EQ(seen, (std::vector<std::pair<test::FaultKind, std::size_t>>{
                        {error, 1}, {error, 2}, {error, 3}, {crash, 1}, {crash, 2}, {crash, 3}}));
}

// A sweep's service skips the disk's flushes, but its plans must see them exactly as they see real
// ones: the same calls with the same details (a durability-order check reads them), each a point
// where a fault lands, and a flush of a missing directory failing as a real one does.
TEST(FaultedIo, SkippedFlushesAreTheSameFaultPointsAsRealOnes) {
    test::TempDir tmp;
    // One create and four flushes, five mutating calls in this order. The old file is removed with
    // the standard library, outside the service, so that removal is not counted. Opening the
    // directory is not counted either.
    const auto flushes = [&](FileSystem& fs) -> std::vector<bool> {
        std::filesystem::remove(tmp / "f");
        auto file = fs.create_file(tmp / "f");
        auto dir = fs.open_directory(tmp.path());
        if (!file || !dir) return {};
        return {fs.sync_file(*file).has_value(), fs.sync_directory_at(*dir).has_value(),
                fs.sync_directory(tmp.path()).has_value(), fs.sync_directory(tmp / "missing").has_value()};
    };
    std::map<bool, std::vector<std::string>> calls;
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipped" : "real");
        auto fs = test::FaultFileSystem::create();
        fs->skip_flushes(skip);
        // The fourth flush names a directory that does not exist and must fail even when flushes
        // are skipped; skipping may save the disk work but not the answer.
        EXPECT_EQ(flushes(*fs), (std::vector<bool>{true, true, true, false}));
        calls[skip] = fs->mutations();
        ASSERT_EQ(calls[skip].size(), 5u);
        EXPECT_TRUE(calls[skip][1].starts_with("sync_file #")) << calls[skip][1];
        // Each flush in turn fails as planned, and only it.
        for (std::size_t k = 2; k <= 4; ++k) {
            auto faulted = test::FaultFileSystem::create();
            faulted->skip_flushes(skip);
            faulted->fail_mutation(k, IoError::from_os(EIO));
            std::vector<bool> answers = flushes(*faulted);
            ASSERT_EQ(answers.size(), 4u);
            EXPECT_EQ(faulted->faults_injected(), 1u);
            // Call 1 is the create, so flush `i` is call i + 2. With the fault at call 3 the
            // answers are true, false, true. The fourth answer is left out because it is false
            // with or without a fault.
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], i + 2 != k) << "flush " << i + 1 << ", fault at " << k;
        }
    }
    // The file's inode differs between the two runs; the rest of each detail does not.
    EXPECT_EQ(calls[true][0], calls[false][0]);
    // Entry 1, the flush of the file, is passed over because it holds an identity that changes
    // with each new file. The create before it and the directory flushes after it must be equal
    // word for word.
    EXPECT_EQ(std::vector(calls[true].begin() + 2, calls[true].end()),
              std::vector(calls[false].begin() + 2, calls[false].end()));
}

TEST(FaultedIo, SweepPartsAreConsecutiveRunsThatTogetherHoldEveryCallOnce) {
    // Counted alike (`sampled_part`'s cost), every call in 1..total: parts whose sizes differ by one
    // at most.
    const test::CallCost alike = [](std::size_t, std::size_t) { return std::size_t{1}; };
    for (const std::size_t total : {1u, 2u, 7u, 10u, 61u}) {
        for (const std::size_t count : {1u, 2u, 3u, 4u}) {
            std::vector<std::size_t> sizes(count, 0);
            std::size_t previous = 0;
            for (std::size_t k = 1; k <= total; ++k) {
                std::size_t holders = 0;
                // Asks every part about the same call and counts those that claim it. Exactly one
                // must: none would leave a call untested, and two would test it twice.
                for (const test::SweepPart& part : test::sweep_parts(count)) {
                    if (!test::balanced_part(part, test::every_call, alike)(test::FaultKind::Crash, k, total)) continue;
                    ++holders;
                    // Consecutive: a later call never falls in an earlier part.
                    EXPECT_GE(part.index, previous) << k << " of " << total << " in " << count;
                    previous = part.index;
                    ++sizes[part.index];
                }
                EXPECT_EQ(holders, 1u) << k << " of " << total << " in " << count;
            }
            const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
            // There may be more parts than calls. One call in four parts gives sizes 1, 0, 0 and
            // 0, which still differ by one at most, so an empty part is allowed here.
            EXPECT_LE(*largest - *smallest, 1u) << total << " in " << count;
            previous = 0;
        }
    }
    // Parts are numbered from 0 but named from 1, so index 1 of three is called "2of3".
    EXPECT_EQ(test::part_name(test::sweep_parts(3).at(1)), "2of3");

    // The parts cut by cost: the same cover of every visited call once in consecutive runs, each
    // part's cost (fixed + k per visited k) within one point's cost of an equal share.
    const std::vector<std::pair<std::string, test::SweepVisit>> visits = {
        {"every call", test::every_call},
        {"the first, the last and every third",
         [](test::FaultKind, std::size_t k, std::size_t total) { return k == 1 || k == total || k % 3 == 0; }},
        {"none past the middle", [](test::FaultKind, std::size_t k, std::size_t total) { return 2 * k <= total; }},
    };
    for (const auto& [visit_name, whole] : visits) {
        for (const std::size_t total : {1u, 2u, 7u, 61u, 300u}) {
            for (const std::size_t count : {1u, 2u, 3u, 4u}) {
                // With no fixed cost the position of a call decides what it costs. A fixed 100
                // outweighs the position in short runs, so the costs come closer to equal and the
                // cuts closer to equal counts.
                for (const std::size_t fixed : {0u, 5u, 100u}) {
                    SCOPED_TRACE(visit_name + ", " + std::to_string(total) + " calls in " + std::to_string(count) +
                                 " parts, fixed cost " + std::to_string(fixed));
                    std::vector<std::size_t> costs(count, 0);
                    std::size_t whole_cost = 0;
                    std::size_t largest_point = 0;
                    std::size_t visited_calls = 0;
                    std::size_t previous = 0;
                    for (std::size_t k = 1; k <= total; ++k) {
                        const bool visited = whole(test::FaultKind::Crash, k, total);
                        std::size_t holders = 0;
                        for (const test::SweepPart& part : test::sweep_parts(count)) {
                            if (!test::balanced_part(part, whole, fixed)(test::FaultKind::Crash, k, total)) continue;
                            ++holders;
                            EXPECT_GE(part.index, previous) << k;
                            previous = part.index;
                            costs[part.index] += fixed + k;
                        }
                        EXPECT_EQ(holders, visited ? 1u : 0u) << k;
                        if (visited) {
                            ++visited_calls;
                            whole_cost += fixed + k;
                            largest_point = std::max(largest_point, fixed + k);
                        }
                    }
                    for (std::size_t index = 0; index < count; ++index) {
                        // Both sides are multiplied by `count` to stay in whole numbers. In terms
                        // of one part: its cost is at most an equal share plus the dearest point.
                        // For 7 calls in two parts with no fixed cost, the whole is 28 and the
                        // limit is 14 + 7 = 21.
                        EXPECT_LE(costs[index] * count, whole_cost + largest_point * count) << "part " << index;
                        // An empty part is a fault only when there were calls enough for all.
                        // Every visited call costs at least 1, so a cost of 0 means that the part
                        // took nothing.
                        if (visited_calls >= count) {
                            EXPECT_GT(costs[index], 0u) << "part " << index;
                        }
                    }
                }
            }
        }
    }
    // With little fixed cost the later calls, dearer each, fall in shorter runs: the first half of
    // 1..60 costs a quarter of the whole, so two parts split near 42, not at 30.
    std::size_t first_part = 0;
    // The costs 1 to 60 add up to 1830, half of which is 915. The first 42 calls cost 903 and the
    // first 43 cost 946, so the cut belongs near 42; the checks allow one call to either side.
    for (std::size_t k = 1; k <= 60; ++k) {
        if (test::balanced_part({0, 2}, test::every_call, 0)(test::FaultKind::Crash, k, 60)) ++first_part;
    }
    EXPECT_GE(first_part, 41u);
    EXPECT_LE(first_part, 43u);
    // One call dearer than a part's share: the middles alone put it in the middle part and the
    // cheap calls after it in the last, leaving the first part nothing; each part takes one.
    const std::vector<std::size_t> one_dear = {0, 100, 1, 1, 0, 1};
    // The entry for call `k` is at index k - 1, so call 2 is the one that costs 100. Calls 1 and 5
    // cost nothing and are not asked about. The other four must spread over three parts as 0, 1,
    // 2, 2, in spite of the dear one.
    const std::vector<std::pair<std::size_t, std::size_t>> dear_parts = {{2, 0}, {3, 1}, {4, 2}, {6, 2}};
    for (const auto& [k, index] : dear_parts) EXPECT_EQ(test::costed_part(one_dear, k, 3), index) << k;
}

// A run like a merge command's: its distinct operations met early, then a long middle of files
// created, written and renamed, with a record of the journal rewritten now and then.
std::vector<std::string> merge_like_calls() {
    // Yields 324 calls: 24 operations met once each, then 300 in groups of four: create, two
    // writes and a rename. The file's letter changes with each group and comes round again after
    // twelve groups, or 48 calls.
    std::vector<std::string> calls;
    for (char op = 'a'; op <= 'x'; ++op) calls.push_back(std::string("op_") + op + " /w/x");
    for (int i = 0; i < 300; ++i) {
        // Twelve kinds of file, each written in turn.
        const std::string file = std::string("/w/.qvt/file_") + static_cast<char>('a' + i / 4 % 12);
        switch (i % 4) {
            case 0: calls.push_back("create_file_at " + file + ".tmp"); break;
            case 1: calls.push_back("write_at 4096"); break;
            case 2: calls.push_back("write_at 17"); break;
            default:
                // The remainder 3 of 28 is also the remainder 3 of 4, so this falls on the rename
                // of every seventh group, eleven times in all. The number in the source name
                // changes each time while the target stays the same.
                calls.push_back(i % 28 == 3 ? "rename /w/.qvt/merge/m.yaml.77." + std::to_string(i) +
                                                  ".v1.tmp /w/.qvt/merge/m.yaml"
                                            : "rename " + file + ".tmp " + file);
        }
    }
    return calls;
}

TEST(FaultedIo, TheSampleOfASweepIsSharedAmongItsParts) {
    const std::vector<std::string> calls = merge_like_calls();
    const std::size_t total = calls.size();
    // Gives `sparse_sample` the list of calls it chooses from, since no sweep is running here. It
    // must stay alive as long as the sample is being asked for, both for the whole sample and for
    // the parts.
    const test::SweepCallsInView in_view(calls);
    // Only a write can be torn, so for that kind of fault the other calls are left out, of the
    // whole sample here and of each part's share below.
    const auto tearable = [&](std::size_t k) { return calls[k - 1].starts_with("write_at "); };
    // Three ways to weigh a point: all alike, growing with the position, and mostly set by the
    // length of the run. The sample and its order must survive the cut whichever is used; only the
    // places of the cuts may differ.
    const std::vector<std::pair<std::string, test::CallCost>> costs = {
        {"alike", [](std::size_t, std::size_t) { return std::size_t{1}; }},
        {"a merge command's", [](std::size_t k, std::size_t) { return 100 + k; }},
        {"a stop's from a saved state", [](std::size_t k, std::size_t all) { return 3 * all + k; }},
    };
    const std::pair<test::FaultKind, const char*> kinds[] = {
        {test::FaultKind::IoError, "I/O error"},
        {test::FaultKind::Crash, "crash"},
        {test::FaultKind::HalfWrite, "half write"}};
    for (const auto& [kind, kind_name] : kinds) {
        // The calls the whole sampled sweep disturbs with this kind of fault.
        std::vector<std::size_t> sample;
        for (std::size_t k = 1; k <= total; ++k) {
            if ((kind != test::FaultKind::HalfWrite || tearable(k)) && test::sparse_sample(kind, k, total)) {
                sample.push_back(k);
            }
        }
        // The largest split tried below has seven parts, and each must get at least one call. A
        // smaller sample could not give them that.
        ASSERT_GE(sample.size(), 7u);
        for (const auto& [cost_name, cost] : costs) {
            for (const std::size_t count : {1u, 2u, 3u, 4u, 7u}) {
                SCOPED_TRACE(std::string(kind_name) + ", cost " + cost_name + ", " + std::to_string(count) + " parts");
                std::vector<std::size_t> by_parts;
                std::size_t previous = 0;
                for (const test::SweepPart& part : test::sweep_parts(count)) {
                    const test::SweepVisit visit = test::balanced_part(part, test::sparse_sample, cost);
                    std::vector<std::size_t> own;
                    for (std::size_t k = 1; k <= total; ++k) {
                        if (kind == test::FaultKind::HalfWrite && !tearable(k)) continue;
                        if (visit(kind, k, total)) own.push_back(k);
                    }
                    EXPECT_FALSE(own.empty()) << "part " << test::part_name(part) << " takes none of the sample";
                    // Consecutive runs of the sample, in the parts' order.
                    if (!own.empty()) {
                        // Positions start at 1 and `previous` at 0, so the first part passes with
                        // any call. After that a part must begin beyond the last call of the part
                        // before it. This is also why the joined list can be compared with the
                        // sample without sorting.
                        EXPECT_GT(own.front(), previous) << "part " << test::part_name(part);
                        previous = own.back();
                    }
                    by_parts.insert(by_parts.end(), own.begin(), own.end());
                }
                // Together the parts hold each call of the sample once, and nothing else.
                EXPECT_EQ(by_parts, sample);
            }
        }
    }
}

TEST(FaultedIo, ASweepReusesTheVerdictOnALeftStateItHasJudged) {
    test::TempDir tmp;
    const std::vector<std::string> files = {"a", "b", "c"};
    // A run that takes its files back when a call fails: every I/O error leaves the empty directory
    // a stop before the first call leaves too; a stop before a later call leaves the files before it.
    const test::SweepScenario scenario{
        .prepare = [&] { empty_directory(tmp / "d"); },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                for (const std::string& name : files) {
                    if (fs.metadata(tmp / "d" / name)) continue;
                    if (!fs.create_file(tmp / "d" / name)) {
                        // Takes back what the run had made, so an error at call 3 leaves the same
                        // empty directory as one at call 1. A stopped process does not get this
                        // far, and its files remain.
                        empty_directory(tmp / "d");
                        return false;
                    }
                }
                return true;
            },
        .kinds = {test::FaultKind::IoError, test::FaultKind::Crash},
    };
    // Describes the state that a fault left behind by the names in the directory, and two points
    // with equal text count as the same state. An empty directory gives an empty text, which is
    // still a state, unlike an empty optional.
    const auto listing = [&](const test::FaultPoint&) -> std::optional<std::string> {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp / "d")) names += entry.path().filename().string() + " ";
        return names;
    };
    using Points = std::vector<std::pair<test::FaultKind, std::size_t>>;
    constexpr auto error = test::FaultKind::IoError;
    constexpr auto crash = test::FaultKind::Crash;
    const Points every = {{error, 1}, {error, 2}, {error, 3}, {crash, 1}, {crash, 2}, {crash, 3}};
    const struct {
        std::string name;
        // An empty function and one that returns an empty optional both switch the reuse off, so
        // all six points are run again. Only a text that has been seen before lets the sweep pass
        // over a re-run.
        std::function<std::optional<std::string>(const test::FaultPoint&)> left_state;
        // With the listing, the three errors and the stop at call 1 all leave an empty directory,
        // and only the first of these four is run again. The stops at calls 2 and 3 leave one and
        // two files, which are new states.
        Points rerun;
    } cases[] = {
        {"no left state given", {}, every},
        {"every state judged however often it recurs",
         [](const test::FaultPoint&) -> std::optional<std::string> { return std::nullopt; }, every},
        {"the directory's listing", listing, {{error, 1}, {crash, 2}, {crash, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Points faulted;
        Points rerun;
        const test::SweepChecks checks{
            .after_fault = [&](const test::FaultPoint& p) { faulted.emplace_back(p.kind, p.k); },
            .after_rerun =
                [&](const test::FaultPoint& p) {
                    rerun.emplace_back(p.kind, p.k);
                    for (const std::string& name : files) EXPECT_TRUE(std::filesystem::exists(tmp / "d" / name)) << name;
                },
            .rerun_refuses = {},
            .left_state = c.left_state,
        };
        test::SweepFigures figures;
        EXPECT_EQ(test::sweep(scenario, checks, test::every_call, figures), 3u);
        // Every left state is still seen; only the re-run of a repeated one is left out.
        EXPECT_EQ(faulted, every);
        EXPECT_EQ(rerun, c.rerun);
        EXPECT_EQ(figures.points, every.size());
        // Every point is either run again or answered from an earlier verdict. For the listing
        // that makes 6 - 3 = 3 reused, and for the other two cases none.
        EXPECT_EQ(figures.reused, every.size() - c.rerun.size());
    }
}

TEST(FaultedIo, TheSampledPartsOfASweepVisitWhatTheWholeSampledSweepVisits) {
    test::TempDir tmp;
    std::vector<std::string> files;
    for (int i = 0; i < 13; ++i) files.push_back("f" + std::to_string(i));
    const test::SweepScenario scenario{
        .prepare = [&] { empty_directory(tmp / "d"); },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                for (const std::string& name : files) {
                    if (!fs.metadata(tmp / "d" / name) && !fs.create_file(tmp / "d" / name)) return false;
                }
                return true;
            },
    };
    std::vector<std::pair<test::FaultKind, std::size_t>> seen;
    const test::SweepChecks checks{.after_fault = [&](const test::FaultPoint& p) { seen.emplace_back(p.kind, p.k); },
                                   .after_rerun = {}};
    // The return value is the number of mutating calls in the run, 13, however few of them the
    // visit picks. Each of the three parts below therefore returns 13 as well.
    EXPECT_EQ(test::sweep(scenario, checks, test::default_visit), 13u);
    const auto whole = seen;
    ASSERT_FALSE(whole.empty());
    // A sweep that names no visit takes the depth the environment chose.
    seen.clear();
    EXPECT_EQ(test::sweep(scenario, checks), 13u);
    EXPECT_EQ(seen, whole);
    seen.clear();
    for (const test::SweepPart& part : test::sweep_parts(3)) {
        EXPECT_EQ(test::sweep(scenario, checks, test::sampled_part(part)), 13u);
    }
    // Each part goes through both kinds of fault over its own calls, so the joined list changes
    // kind several times. Sorting both lists compares what was visited and how often, without
    // regard to the order.
    std::sort(seen.begin(), seen.end());
    auto sorted_whole = whole;
    std::sort(sorted_whole.begin(), sorted_whole.end());
    EXPECT_EQ(seen, sorted_whole);
}

// `QVT_SWEEP` as one case sets it, put back as it was however the case ends.
class SweepDepthSetting : public qvt::test::EnvironmentVariableSetting {
public:
    // A null pointer stands for the variable being unset, and an empty string for its being set to
    // nothing. The depth test below tries both and expects the same sampled depth from them.
    explicit SweepDepthSetting(const char* depth) : EnvironmentVariableSetting("QVT_SWEEP", depth) {}
};

// The cores this thread may run on cut to the first `count` of those it has, put back however the
// case ends; not ok where it has fewer.
class CoresSetting {
public:
    // Builds the smaller set from cores the thread is already allowed, because a machine or
    // container may not offer the first ones by number. Asking for a core outside that set could
    // make the call fail.
    explicit CoresSetting(int count) {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        int taken = 0;
        for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE} && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &fewer);
                ++taken;
            }
        }
        // The affinity is changed only if enough cores were found, since the second half is not
        // evaluated otherwise. `set_` thus means that there is something to put back; when it is
        // false the thread runs as before and the destructor does nothing.
        set_ = taken == count && ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~CoresSetting() {
        if (set_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    CoresSetting(const CoresSetting&) = delete;
    CoresSetting& operator=(const CoresSetting&) = delete;
    [[nodiscard]] bool ok() const { return set_; }

private:
    cpu_set_t saved_;
    bool set_ = false;
};

TEST(FaultedIo, TheSweepDepthIsChosenWhenTheTestsRun) {
    test::TempDir tmp;
    const test::SweepScenario scenario{
        .prepare = [&] { empty_directory(tmp / "d"); },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                for (int i = 0; i < 13; ++i) {
                    const auto file = tmp / "d" / ("f" + std::to_string(i));
                    if (!fs.metadata(file) && !fs.create_file(file)) return false;
                }
                return true;
            },
    };
    std::vector<std::pair<test::FaultKind, std::size_t>> seen;
    const test::SweepChecks checks{.after_fault = [&](const test::FaultPoint& p) { seen.emplace_back(p.kind, p.k); },
                                   .after_rerun = {}};
    // The full depth is 13 calls for each of two kinds of fault, 26 points, errors first, in the
    // order in which a sweep visits them.
    std::vector<std::pair<test::FaultKind, std::size_t>> every;
    for (const test::FaultKind kind : {test::FaultKind::IoError, test::FaultKind::Crash}) {
        for (std::size_t k = 1; k <= 13; ++k) every.emplace_back(kind, k);
    }
    // Thirteen creations: the sample stops at the first (also the first of its operation) and the last.
    const std::vector<std::pair<test::FaultKind, std::size_t>> sample = {
        {test::FaultKind::IoError, 1}, {test::FaultKind::IoError, 13}, {test::FaultKind::Crash, 1}, {test::FaultKind::Crash, 13}};
    const struct {
        const char* depth;
        bool sampled;
        const std::vector<std::pair<test::FaultKind, std::size_t>>& visited;
    } cases[] = {{nullptr, true, sample}, {"", true, sample}, {"every", false, every}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth ? std::string("QVT_SWEEP=") + c.depth : std::string("QVT_SWEEP unset"));
        // Lives for one round of the loop, so each case starts from the value the environment had
        // before it. It is in place before `sweeps_sampled` and the sweeps ask for the depth.
        const SweepDepthSetting depth(c.depth);
        EXPECT_EQ(test::sweeps_sampled(), c.sampled);
        seen.clear();
        EXPECT_EQ(test::sweep(scenario, checks), 13u);
        EXPECT_EQ(seen, c.visited);
        // The parts of a split sweep follow the same choice, each taking its share of it: at every
        // call a run of each kind's thirteen calls, near half of the 26 points; sampled, of the
        // sample's two calls of each kind, the first in the first part and the last in the second.
        // Sampled on fewer than four cores the first part takes the whole sample and the second,
        // whose test ends at once, nothing.
        for (const int cores : {2, 4}) {
            const CoresSetting limited(cores);
            if (!limited.ok()) continue;  // a machine with fewer cores
            SCOPED_TRACE(std::to_string(cores) + " cores");
            const bool first_takes_all = c.sampled && cores < 4;
            std::vector<std::pair<test::FaultKind, std::size_t>> by_parts;
            for (const test::SweepPart& part : test::sweep_parts(2)) {
                SCOPED_TRACE("part " + test::part_name(part));
                // True only for a part that has nothing to do because the first part takes the
                // whole sample. The first part itself gets false, and so does every part at full
                // depth, where the number of cores plays no role.
                EXPECT_EQ(test::sample_runs_in_first_part(part), first_takes_all && part.index > 0);
                seen.clear();
                EXPECT_EQ(test::sweep(scenario, checks, test::sampled_part(part)), 13u);
                if (first_takes_all) {
                    // A part without work still goes through `sweep` and returns 13, as checked
                    // above; it just visits no point.
                    EXPECT_EQ(seen, part.index == 0 ? c.visited : decltype(seen){});
                } else if (c.sampled) {
                    const std::size_t k = part.index == 0 ? 1 : 13;
                    EXPECT_EQ(seen, decltype(seen)({{test::FaultKind::IoError, k}, {test::FaultKind::Crash, k}}));
                } else {
                    // An even share of the 26 points would be 13. The cut is made by cost and
                    // falls between whole calls, so one point to either side is accepted.
                    EXPECT_GE(seen.size(), 12u);
                    EXPECT_LE(seen.size(), 14u);
                }
                by_parts.insert(by_parts.end(), seen.begin(), seen.end());
            }
            // Joined by part, the points run error, stop, error, stop. Sorting by kind and then by
            // call brings them back to the order of the expected list, and a point visited twice
            // would still show.
            std::sort(by_parts.begin(), by_parts.end());
            EXPECT_EQ(by_parts, c.visited);
        }
    }
    // A misspelt depth passes for neither.
    EXPECT_EXIT(
        {
            const SweepDepthSetting depth("all");
            (void)test::sweeps_sampled();
        },
        ::testing::ExitedWithCode(2), "QVT_SWEEP=all");
}

TEST(FaultedIo, AVisitLearnsWhereACallStandsAmongTheSweepsWrites) {
    test::TempDir tmp;
    // Files and writes interleaved, the first and the last call not writes: a torn-write sample
    // over the writes' own sequence needs their index and count, not the call's position.
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"a", {"1"}}, {"b", {}}, {"c", {"2", "3"}}, {"d", {}}};
    const test::SweepScenario scenario{
        .prepare = [&] { empty_directory(tmp / "d"); },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                for (const auto& [name, writes] : files) {
                    auto file = fs.create_file(tmp / "d" / name);
                    if (!file) return false;
                    for (const std::string& bytes : writes) {
                        if (!fs.write_all(*file, as_bytes(bytes))) return false;
                    }
                }
                return true;
            },
        .kinds = {test::FaultKind::IoError, test::FaultKind::HalfWrite},
    };
    // Runs the scenario once outside the sweep to learn the names of its calls, which the sweep
    // does not return. There are seven: creates at 1, 3, 4 and 7, and writes at 2, 5 and 6.
    scenario.prepare();
    auto undisturbed = test::FaultFileSystem::create();
    ASSERT_TRUE(scenario.run(*undisturbed));
    const std::vector<std::string> calls = undisturbed->mutations();

    std::map<std::pair<test::FaultKind, std::size_t>, std::optional<test::WritePosition>> seen;
    // Returning false declines every point, so the sweep makes no fault and the visit only takes
    // notes. The write position has to be asked for here, because it is known only while a sweep
    // is running.
    const test::SweepVisit record = [&](test::FaultKind kind, std::size_t k, std::size_t) {
        seen[{kind, k}] = test::write_position(k);
        return false;
    };
    EXPECT_EQ(test::sweep(scenario, {}, record), calls.size());

    const auto is_write = [](const std::string& call) { return call.starts_with("write_at"); };
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), is_write), 3);
    ASSERT_FALSE(is_write(calls.front()));
    ASSERT_FALSE(is_write(calls.back()));
    std::size_t index = 0;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        const bool write = is_write(calls[k - 1]);
        if (write) ++index;
        // A write has its place among the writes whatever kind of fault is asked about, and any
        // other call has none. Call 5, for example, is write 2 of 3 for an I/O error just as for a
        // torn write.
        const auto error = seen.at({test::FaultKind::IoError, k});
        EXPECT_EQ(error.has_value(), write) << calls[k - 1];
        if (!write) {
            // For a call that is not a write, the visit is not even asked about tearing, so the
            // map has no entry for it; that is different from an entry with an empty position.
            EXPECT_FALSE(seen.contains({test::FaultKind::HalfWrite, k})) << "only a write can be torn";
            continue;
        }
        const auto torn = seen.at({test::FaultKind::HalfWrite, k});
        ASSERT_TRUE(torn && error);
        EXPECT_EQ(torn->index, index) << k;
        EXPECT_EQ(torn->count, 3u) << k;
        EXPECT_EQ(error->index, index) << k;
    }
    // Outside a sweep nothing is running, so no call has a place.
    EXPECT_FALSE(test::write_position(1));
}

TEST(FaultedIo, ACallsShapeLeavesOutWhatDiffersFromFileToFileAndKeepsWhatItActsOn) {
    // Each case is a list of calls and the shape of the last one. Numbers become "#", as does a
    // word with a digit in it, so "m1" turns into "#". A path is cut down to its last component,
    // with or without a slash at the end: "/tmp/qvt-a1b2/ws/libs/tm" gives "tm".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"create_file_at rec.yaml.tmp-4711"}, "create_file_at rec.yaml.tmp-#"},
        {{"git.commit_qvt_paths_checked /tmp/qvt-a1b2/ws/libs/tm"}, "git.commit_qvt_paths_checked tm"},
        {{"git.commit_qvt_paths_checked /tmp/qvt-c3d4/ws/libs/tn/"}, "git.commit_qvt_paths_checked tn"},
        {{"sync_directory /tmp/qvt-a1b2/ws/.qvt/merge"}, "sync_directory merge"},
        {{"rename_at m1.yaml.tmp-7 -> m1.yaml #2049:1187 @2049:90 -> @2049:90"},
         "rename_at #.yaml.tmp-# -> #.yaml ##:# @#:# -> @#:#"},
        {{"create_directory_at done @2049:90"}, "create_directory_at done @#:#"},
        {{"set_len"}, "set_len"},
        // A write is told by the file it writes: the open before it, however many writes between.
        {{"open_file_for_write_at lock.yaml", "write_at", "write_at"}, "write_at after open_file_for_write_at lock.yaml"},
        {{"sync_file #1:2", "write_at"}, "write_at after sync_file ##:#"},
    };
    for (const auto& [calls, shape] : cases) {
        EXPECT_EQ(test::call_shape(calls, calls.size()), shape) << calls.back();
    }
    // The point of a shape: files that differ only in a number count as one kind, while another
    // name makes another kind. A position past the end of the list has no call and gives an empty
    // shape.
    EXPECT_EQ(test::call_shape({"create_file_at a-1"}, 1), test::call_shape({"create_file_at a-2"}, 1));
    EXPECT_NE(test::call_shape({"create_file_at a-1"}, 1), test::call_shape({"create_file_at b-1"}, 1));
    EXPECT_EQ(test::call_shape({"set_len"}, 2), "");
}

TEST(FaultedIo, TheSparseSampleMeetsEveryOperationAndEveryWrittenFileAndThinsTheRepeats) {
    test::TempDir tmp;
    // Sixty files made and written alike, halfway a directory (an operation met once) and a file of
    // another kind written, and a last rename: the sample must reach each operation and tear each
    // kind of file, not follow a stride of k.
    const test::SweepScenario scenario{
        .prepare = [&] { empty_directory(tmp / "d"); },
        .configure = {},
        .run =
            [&](const FileSystem& fs) {
                auto dir = fs.open_directory(tmp / "d");
                if (!dir) return false;
                for (int i = 0; i < 60; ++i) {
                    const std::string name = "rec.tmp-" + std::to_string(i);
                    // This happens after 33 files, each with a create and a write, so the
                    // directory is call 67 and the lock file calls 68 and 69. The lock's write is
                    // one of a different kind in the midst of many alike.
                    if (i == 33) {
                        if (!fs.create_directory_at(*dir, "sub")) return false;
                        auto lock = fs.create_file_at(*dir, "lock.yaml");
                        if (!lock || !fs.write_all(*lock, as_bytes("y"))) return false;
                    }
                    auto file = fs.create_file_at(*dir, name);
                    if (!file || !fs.write_all(*file, as_bytes("x"))) return false;
                }
                return fs.rename(tmp / "d" / "rec.tmp-0", tmp / "d" / "rec", false).has_value();
            },
        .kinds = {test::FaultKind::IoError, test::FaultKind::HalfWrite},
    };
    std::set<std::pair<test::FaultKind, std::size_t>> seen;
    std::vector<std::string> calls;
    // Notes what the sample would choose but always returns false, so no fault is made and the run
    // goes undisturbed. It has to ask from within the sweep, since the sample depends on the calls
    // being known.
    const test::SweepVisit record = [&](test::FaultKind kind, std::size_t k, std::size_t total) {
        if (!test::sparse_sample(kind, k, total)) return false;
        seen.emplace(kind, k);
        return false;
    };
    const test::SweepChecks checks{};
    const std::size_t total = test::sweep(scenario, checks, record);
    // The sweep left its files behind, and creating them again would fail, so the directory is
    // emptied before the run that collects the names.
    scenario.prepare();
    auto undisturbed = test::FaultFileSystem::create();
    ASSERT_TRUE(scenario.run(*undisturbed));
    calls = undisturbed->mutations();
    ASSERT_EQ(total, calls.size());
    // Sixty creates and sixty writes make 120; the directory, the lock file's create and write,
    // and the last rename bring it to 124. The fixed positions in the checks below rest on this
    // count.
    ASSERT_EQ(total, 124u);

    // Gives the position, from 1, of the first call that starts with the prefix. "rec.tmp-2" also
    // begins "rec.tmp-20", but the shorter name comes earlier in the run and is the one found. A
    // write's record does not name its file, so writes are located as the call after their create.
    const auto position = [&](std::string_view prefix) {
        const auto found = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
        return static_cast<std::size_t>(found - calls.begin()) + 1;
    };
    const std::size_t mkdir = position("create_directory_at sub");
    const std::size_t first_create = position("create_file_at rec.tmp-0");
    const std::size_t first_write = position("write_at");
    ASSERT_EQ(mkdir, 67u);
    for (const std::size_t k : {std::size_t{1}, first_create, first_write, mkdir, total}) {
        EXPECT_TRUE(seen.contains({test::FaultKind::IoError, k})) << calls[k - 1];
    }
    // A repeat of a known operation, away from the sparse stride, is left to the every-call tier.
    const std::size_t tenth_create = position("create_file_at rec.tmp-9");
    const std::size_t third_write = position("create_file_at rec.tmp-2") + 1;
    EXPECT_FALSE(seen.contains({test::FaultKind::IoError, tenth_create})) << calls[tenth_create - 1];
    EXPECT_FALSE(seen.contains({test::FaultKind::IoError, third_write}));
    std::size_t visited = 0;
    for (const auto& [kind, k] : seen) visited += kind == test::FaultKind::IoError ? 1 : 0;
    // One tenth of 124 is 12 in whole numbers, so at most 11 calls may be picked for I/O errors.
    // The calls demanded above must fit within that.
    EXPECT_LT(visited, total / 10) << "the repeats are thinned";
    // Torn writes: the first write of each kind of file, the last write, and none between.
    const std::size_t last_write = position("create_file_at rec.tmp-59") + 1;
    const std::size_t lock_write = position("create_file_at lock.yaml") + 1;
    std::set<std::size_t> torn;
    for (const auto& [kind, k] : seen) {
        if (kind == test::FaultKind::HalfWrite) torn.insert(k);
    }
    // These are calls 2, 69 and 123: the first record's write, the lock's write and the last
    // record's write. The 58 record writes between them are of a kind already met and are not
    // torn.
    EXPECT_EQ(torn, (std::set<std::size_t>{first_write, lock_write, last_write}));
    // Outside a sweep no call is known: the first, the last and every tenth.
    EXPECT_TRUE(test::sparse_sample(test::FaultKind::IoError, 20, 30));
    EXPECT_FALSE(test::sparse_sample(test::FaultKind::IoError, 21, 30));
    EXPECT_TRUE(test::sparse_sample(test::FaultKind::Crash, 30, 30));
}

TEST_F(NativeFs, EntryMatchesComparesTheNamedObjectWithTheHandle) {
    ASSERT_TRUE(fs->create_directory_at(*dir, "d"));
    write_file(tmp / "f", "f");
    const FsDirectory d = *fs->open_directory_at(*dir, "d");
    const FsFile f = *fs->open_file_at(*dir, "f");

    // The comparison is by identity and not by name. A name that is missing, or that belongs to an
    // object of the other kind, is an answer of false and not an error, so a caller can ask
    // without looking first.
    EXPECT_TRUE(*fs->directory_entry_matches(*dir, "d", d));
    EXPECT_FALSE(*fs->directory_entry_matches(*dir, "missing", d));
    EXPECT_FALSE(*fs->directory_entry_matches(*dir, "f", d));
    EXPECT_TRUE(*fs->file_entry_matches(*dir, "f", f));
    EXPECT_FALSE(*fs->file_entry_matches(*dir, "missing", f));
    EXPECT_FALSE(*fs->file_entry_matches(*dir, "d", f));

    // The handle stays bound to its directory when the name is taken by another one.
    ASSERT_TRUE(fs->rename_at(*dir, "d", *dir, "moved", true));
    ASSERT_TRUE(fs->create_directory_at(*dir, "d"));
    // The new directory has the old name but is another object, so the name no longer matches the
    // handle, while "moved" does. The file created through the old handle accordingly appears
    // under "moved".
    EXPECT_FALSE(*fs->directory_entry_matches(*dir, "d", d));
    EXPECT_TRUE(*fs->directory_entry_matches(*dir, "moved", d));
    ASSERT_TRUE(fs->create_file_at(d, "through-handle"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "moved" / "through-handle"));
    EXPECT_EQ(*fs->directory_identity(d), *fs->directory_identity(*fs->open_directory(tmp / "moved")));

    // A clone is a second handle on the same directory; its identity equals that of the first,
    // even though the directory has been renamed since it was opened.
    const FsDirectory clone = *fs->clone_directory(d);
    EXPECT_EQ(*fs->directory_identity(clone), *fs->directory_identity(d));
    EXPECT_EQ(fs->file_identity(f)->inode, fs->metadata(tmp / "f")->identity.inode);
}

TEST_F(NativeFs, PublishRenamesOnlyWhenTheCheckPasses) {
    write_file(tmp / "src", "payload");
    write_file(tmp / "taken", "old");
    const FsFile source_file = *fs->open_publication_source(*dir, "src");
    const FsPublicationSource source{source_file, *dir, "src"};

    // An error from the check is passed on unchanged and the rename does not take place. The later
    // listing, still "src" and "taken", covers this refusal together with the two that follow it.
    auto vetoed = fs->publish_source(source, *dir, "target", true, [] {
        return FsResult<void>(std::unexpected(IoError::with_message(IoErrorKind::Other, "changed")));
    });
    ASSERT_FALSE(vetoed);
    EXPECT_EQ(vetoed.error().text(), "changed");
    // The check passes here, so the refusal comes from the rename itself and its no-replace flag.
    // A passing check does not give leave to overwrite.
    auto occupied = fs->publish_source(source, *dir, "taken", true, [] { return FsResult<void>(); });
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(fs->publish_source(source, *dir, "", true, [] { return FsResult<void>(); }).error().text(),
              "expected one relative filesystem component");
    EXPECT_EQ(names(), (std::vector<std::string>{"src", "taken"}));

    // The check may look at the source itself while its mutex is held.
    ASSERT_TRUE(fs->publish_source(source, *dir, "target", true, [&]() -> FsResult<void> {
        const bool same = QVT_TRY(fs->file_entry_matches(*dir, "src", source_file));
        QVT_TRY(fs->file_identity(source_file));
        if (!same) {
            return std::unexpected(IoError::with_message(IoErrorKind::Other, "source changed"));
        }
        return {};
    }));
    EXPECT_EQ(names(), (std::vector<std::string>{"taken", "target"}));
    EXPECT_EQ(read_file(tmp / "target"), "payload");
}

TEST_F(NativeFs, EntryMetadataWalksPlainComponentsOnly) {
    write_file(tmp / "a" / "b" / "f", "four");
    const auto meta = dir->entry_metadata("a/b/f");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->kind, FsKind::File);
    EXPECT_EQ(meta->len, 4u);
    EXPECT_FALSE(meta->executable);
    // Doubled slashes and a "." between names are passed over, so this is the same file as
    // "a/b/f". That leniency ends where no name is left, as with "" and "." in the loop below.
    EXPECT_EQ(dir->entry_metadata("a//b/./f")->len, 4u);
    // A ".." is refused wherever it stands, even in "a/../a/b", which would come back to an
    // existing entry. An absolute path is refused as well, since the walk starts at the handle.
    // These are errors of form, while a missing component in a well-formed path gives NotFound.
    for (const std::string path : {"", ".", "../a", "a/../a/b", "/a"}) {
        auto refused = dir->entry_metadata(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput) << path;
        EXPECT_FALSE(refused.error().message()) << path;
    }
    EXPECT_EQ(dir->entry_metadata("a/missing/f").error().kind(), IoErrorKind::NotFound);
}

TEST_F(NativeFs, WholePathOperations) {
    ASSERT_TRUE(fs->create_file(tmp / "new"));
    EXPECT_EQ(fs->create_file(tmp / "new").error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(fs->read(tmp / "missing").error().kind(), IoErrorKind::NotFound);
    // The path ends in ".." and so names no entry. The answer is InvalidInput although "a" does
    // not exist, which means that the form of the path is judged before anything is looked up.
    EXPECT_EQ(fs->read(tmp / "a" / "..").error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(*fs->kind(tmp.path()), FsKind::Directory);
    ASSERT_TRUE(fs->remove_file(tmp / "new"));
    EXPECT_EQ(fs->remove_file(tmp / "new").error().kind(), IoErrorKind::NotFound);
    ASSERT_TRUE(fs->create_directories(tmp / "d"));
    ASSERT_TRUE(fs->sync_directory(tmp / "d"));
    // The free function is tried on the same directory as the service's own flush before it, and
    // both must accept a directory that has just been made.
    ASSERT_TRUE(durable_fs::sync_dir(tmp / "d"));
    ASSERT_TRUE(fs->sync_directory_at(*dir));
    // By now "new" has been removed and "d" is empty, so taking "d" away leaves the root without
    // entries.
    ASSERT_TRUE(fs->remove_directory(tmp / "d"));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(fs->support_profile(), FsSupportProfile::Linux);
}

}  // namespace
}  // namespace qvt::filesystem
