// Every workspace document is read within a bound checked before the read, and only from a regular
// file: a huge file, a link to a device or a FIFO at a document's path is refused naming the path,
// at once, without reading it through or waiting on it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "filesystem/document_read.hpp"
#include "filesystem/native.hpp"
#include "records/conf_integrity.hpp"
#include "records/stash/store.hpp"
#include "records/store.hpp"
#include "records/text_files.hpp"
#include "support/fs_forwarding.hpp"
#include "support/temp_dir.hpp"

namespace qvt::records {
namespace {

namespace fs = std::filesystem;

// One document reader: where it reads below the root, and its refusal's text (none when it read).
struct Reader {
    std::string name;
    std::string relative;
    std::function<std::optional<std::string>(const filesystem::FileSystem&, const fs::path&)> refusal;
};

template <typename T>
std::optional<std::string> refusal_of(const model::Result<T>& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

std::vector<Reader> readers() {
    using filesystem::FileSystem;
    return {
        {"manifest", "qvt.conf/qvt.yml",
         [](const FileSystem& fs, const fs::path& root) { return refusal_of(store::read_manifest_in(fs, root)); }},
        {"lock", "qvt.conf/qvt.lock.yml",
         [](const FileSystem& fs, const fs::path& root) { return refusal_of(store::read_lock_in(fs, root)); }},
        {"snapshot", "qvt.conf/snapshots/release-1.yaml",
         [](const FileSystem& fs, const fs::path& root) {
             return refusal_of(store::read_snapshot_in(fs, root, "release-1"));
         }},
        {"snapshot listing", "qvt.conf/snapshots/release-1.yaml",
         [](const FileSystem& fs, const fs::path& root) { return refusal_of(store::list_snapshots_in(fs, root)); }},
        {"commit marker listing", "qvt.conf/markers/m1.yaml",
         [](const FileSystem& fs, const fs::path& root) { return refusal_of(store::list_markers_in(fs, root)); }},
        {"conf-integrity marker", std::string(conf_integrity_path),
         [](const FileSystem& fs, const fs::path& root) -> std::optional<std::string> {
             const ConfIntegrityVerdict verdict = conf_integrity::inspect_conf_integrity_in(fs, root);
             const auto* unreadable = std::get_if<ConfIntegrityVerdict::Unreadable>(&verdict.value);
             if (unreadable == nullptr) return std::nullopt;
             return unreadable->reason;
         }},
        {"digest of a conf file", "qvt.conf/qvt.lock.yml",
         [](const FileSystem& fs, const fs::path& root) {
             return refusal_of(conf_integrity::canonical_conf_integrity_marker_in(fs, root));
         }},
        {"workspace text file", "AGENTS.md",
         [](const FileSystem& fs, const fs::path& root) {
             return refusal_of(read_optional_text_in(fs, root / "AGENTS.md"));
         }},
        {"stash bundle", ".qvt/stash/bundles/stash_01.yaml",
         [](const FileSystem&, const fs::path& root) { return refusal_of(stash::read_bundle(root, "stash_01")); }},
        {"stash bundle listing", ".qvt/stash/bundles/stash_01.yaml",
         [](const FileSystem&, const fs::path& root) { return refusal_of(stash::list_bundles(root)); }},
    };
}

struct Plant {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string text;  // what the refusal says after the quoted path
};

std::vector<Plant> plants() {
    return {
        {"a file one byte over the bound",
         [](const fs::path& at) {
             std::ofstream(at).close();
             fs::resize_file(at, filesystem::document_byte_limit + 1);
         },
         "' holds 67108865 bytes, more than the 64 MiB a document may hold; it was not read"},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "' is a symbolic link"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "' is a FIFO, socket or device, not a regular file; it was not read"},
    };
}

TEST(DocumentBounds, EveryReaderRefusesAHugeFileALinkOrAFifoNamingIt) {
    for (const Reader& reader : readers()) {
        for (const Plant& plant : plants()) {
            SCOPED_TRACE(reader.name + ", " + plant.name);
            // The first read of a document's bytes through the service fails: a refusal it gives came first.
            const auto reading_fails = test::ChangingFileSystem::make("read_at", [] {
                return std::optional<filesystem::IoError>(
                    filesystem::IoError::with_message(filesystem::IoErrorKind::Other, "a byte was read"));
            });
            test::TempDir dir;
            const fs::path path = dir.path() / reader.relative;
            fs::create_directories(path.parent_path());
            plant.make(path);
            const std::optional<std::string> refusal = reader.refusal(*reading_fails, dir.path());
            ASSERT_TRUE(refusal.has_value()) << "read";
            EXPECT_NE(refusal->find("'" + path.string() + plant.text), std::string::npos) << *refusal;
        }
    }
}

// The manifest's refusal keeps its code and its place in the text, the bound named in it.
TEST(DocumentBounds, AHugeManifestIsAnInvalidManifestNamingTheBound) {
    test::TempDir dir;
    const fs::path path = dir.path() / "qvt.conf" / "qvt.yml";
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, std::uint64_t{2} << 30);
    const auto manifest = store::read_manifest_in(*filesystem::NativeFileSystem::create(), dir.path());
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error().code(), model::ErrorCode::ManifestInvalid);
    EXPECT_EQ(manifest.error().message(), "cannot read workspace manifest '" + path.string() + "': '" + path.string() +
                                              "' holds 2147483648 bytes, more than the 64 MiB a document may hold; it "
                                              "was not read");
}

}  // namespace
}  // namespace qvt::records
