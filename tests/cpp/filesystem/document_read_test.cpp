// Whole reads of a document within a bound: what stands at its path, and how long it is.

#include "filesystem/document_read.hpp"
#include "filesystem/native.hpp"

#include "support/fs_forwarding.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace qvt::filesystem {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A file of `length` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, std::uint64_t length) {
    // Opening for output creates the file or empties an existing one, so cases can reuse a path.
    // The file must exist before resize_file can extend it, and the added length reads as zeros.
    std::ofstream(path).close();
    fs::resize_file(path, length);
}

std::string text_of(const FsBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A service on which any read of a file's bytes fails: a refusal it gives was made before reading.
std::shared_ptr<test::ChangingFileSystem> reading_fails() {
    // The hook runs at each read_at and its error becomes the result of that read. The kind Other
    // differs from the InvalidInput of a length refusal, so the two cannot be confused.
    return test::ChangingFileSystem::make(
        "read_at", [] { return std::optional<IoError>(IoError::with_message(IoErrorKind::Other, "a byte was read")); });
}

// Links are refused with FilesystemLoop and other non-regular objects with InvalidInput. The
// targets are chosen to hurt if followed: `/dev/zero` never ends, and opening a FIFO for reading
// normally waits for a writer.
TEST(DocumentRead, RefusesWhatIsNoRegularFileNamingWhatItIs) {
    test::TempDir dir;
    // This FIFO is only a link target; the case that reads a FIFO directly makes its own.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(dir.path() / "doc.yml", "a: 1\n");
    fs::create_directory(dir.path() / "a-directory");
    const struct {
        std::string name;
        std::function<void(const fs::path&)> make;
        IoErrorKind kind;
        std::string text;  // after the quoted path
    } cases[] = {
        {"link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         IoErrorKind::FilesystemLoop,
         " is a symbolic link to \"/dev/zero\", a FIFO, socket or device; a link is never followed to read it"},
        {"link to a FIFO", [&](const fs::path& at) { fs::create_symlink(fifo, at); }, IoErrorKind::FilesystemLoop,
         " is a symbolic link to \"" + fifo.string() +
             "\", a FIFO, socket or device; a link is never followed to read it"},
        {"link to a regular file", [&](const fs::path& at) { fs::create_symlink("doc.yml", at); },
         IoErrorKind::FilesystemLoop,
         " is a symbolic link to \"doc.yml\", a regular file; a link is never followed to read it"},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink("nowhere.yml", at); },
         IoErrorKind::FilesystemLoop, " is a symbolic link to \"nowhere.yml\"; a link is never followed to read it"},
        {"link whose target holds a terminal's escape",
         [&](const fs::path& at) { fs::create_symlink("\x1b]0;owned\x07", at); }, IoErrorKind::FilesystemLoop,
         " is a symbolic link to \"\\u{1b}]0;owned\\u{7}\"; a link is never followed to read it"},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, IoErrorKind::InvalidInput,
         " is a FIFO, socket or device, not a regular file; it was not read"},
        {"directory", [](const fs::path& at) { fs::create_directory(at); }, IoErrorKind::InvalidInput,
         " is a directory, not a regular file; it was not read"},
    };
    const auto native = NativeFileSystem::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from subtracting addresses, which works only because the loop variable
        // is a reference into the array. It gives each case a path of its own, so no object has to
        // be removed between cases.
        const fs::path path = dir.path() / ("case-" + std::to_string(&c - cases));
        c.make(path);
        const auto read = read_document(*native, path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), c.kind);
        EXPECT_EQ(read.error().text(), "'" + path.string() + "'" + c.text);
    }
    // A path with nothing there keeps the kind NotFound, unlike a dangling link, which is itself
    // an object and is refused as a link.
    const auto missing = read_document(*native, dir.path() / "missing.yml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
    // The counterpart to the refusals: the same file that was refused through a link is read in
    // full under its own name.
    EXPECT_EQ(text_of(read_document(*native, dir.path() / "doc.yml").value()), "a: 1\n");
}

TEST(DocumentRead, RefusesAFileLongerThanTheBoundBeforeReadingIt) {
    test::TempDir dir;
    const struct {
        std::string name;
        std::uint64_t length;
        // The bound appears in the message in its largest fitting unit: the default prints as 64
        // MiB, which is 67108864 bytes, and 100 prints as bytes. A length equal to the bound is
        // still allowed; only one byte more is refused.
        std::uint64_t limit;
        std::string refusal;  // empty: read whole
    } cases[] = {
        {"2 GiB against the default bound", std::uint64_t{2} << 30, document_byte_limit,
         " holds 2147483648 bytes, more than the 64 MiB a document may hold; it was not read"},
        {"one byte over the default bound", document_byte_limit + 1, document_byte_limit,
         " holds 67108865 bytes, more than the 64 MiB a document may hold; it was not read"},
        {"one byte over a bound of bytes", 101, 100,
         " holds 101 bytes, more than the 100 bytes a document may hold; it was not read"},
        {"exactly at the bound", 100, 100, ""},
        {"empty", 0, 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "doc.yml";
        sparse_file(path, c.length);
        // Accepted cases need a filesystem whose reads work, so they use the native one.
        if (c.refusal.empty()) {
            const auto read = read_document(*NativeFileSystem::create(), path, c.limit);
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(read->size(), c.length);
            continue;
        }
        // Here a read would fail with another kind and text, so the expected refusal shows that
        // the length alone decided, before read_at was called.
        const auto read = read_document(*reading_fails(), path, c.limit);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), IoErrorKind::InvalidInput);
        EXPECT_EQ(read.error().text(), "'" + path.string() + "'" + c.refusal);
    }
}

TEST(DocumentRead, RefusesAFileThatGrowsPastTheBoundWhileItIsRead) {
    test::TempDir dir;
    const fs::path path = dir.path() / "doc.yml";
    // Fifty bytes are under the bound of 100, so the check made before reading lets the file
    // through.
    write_file(path, std::string(50, 'a'));
    // Its length is told before it grows; its bytes are read after.
    const auto growing = test::ChangingFileSystem::make("read_at", [&] {
        // The temporary stream closes at the end of this statement, so the added bytes are in the
        // file before the read goes on. The first read already faces 250 bytes.
        std::ofstream(path, std::ios::app) << std::string(200, 'b');
        // An empty result lets the real read proceed.
        return std::optional<IoError>();
    });
    const auto read = read_document(*growing, path, 100);
    ASSERT_FALSE(read.has_value());
    // The count is 101, the bound plus one, and not the 250 or more bytes in the file: one byte
    // past the bound is enough to refuse.
    EXPECT_EQ(read.error().text(),
              "'" + path.string() + "' holds 101 bytes, more than the 100 bytes a document may hold; it was not read");
}

}  // namespace
}  // namespace qvt::filesystem
