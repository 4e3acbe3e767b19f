#pragma once

// A workspace root in a temporary directory with one managed file, and the views of it the
// checked-artifact tests compare: bytes, identities, the evidence directory's entries.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "checked/artifact.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::checked::test_support {

namespace fs = std::filesystem;

inline FsBytes bytes(std::string_view text) { return FsBytes(text.begin(), text.end()); }

// The workspace-relative file the exact-replacement tests act on.
inline const std::string managed_relative = "docs/managed.txt";

struct Workspace {
    qvt::test::TempDir dir;

    [[nodiscard]] fs::path root() const { return dir.path(); }
    [[nodiscard]] fs::path at(const std::string& relative) const { return dir.path() / relative; }
    [[nodiscard]] fs::path evidence() const { return dir.path() / ".qvt" / "checked-artifacts"; }

    // Every entry of the evidence directory (none when it does not exist).
    [[nodiscard]] std::vector<std::string> evidence_entries() const {
        std::vector<std::string> out;
        if (fs::exists(evidence())) {
            for (const auto& entry : fs::directory_iterator(evidence())) {
                out.push_back(entry.path().filename().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    [[nodiscard]] CheckedArtifact acquire(const filesystem::FileSystem& service, const std::string& relative,
                                          bool escape = true) const {
        auto artifact = CheckedArtifact::acquire_with_escape_in(
            service, {CatalogPrivateLocationV1::Workspace, root()}, relative, ErrorCode::MergeRecoveryRequired,
            "workspace artifact '" + relative + "'", escape);
        EXPECT_TRUE(artifact) << artifact.error().message();
        return std::move(*artifact);
    }
};

// Every entry below `root` with its kind, inode and (for files) content, links not followed: two
// equal snapshots mean nothing was created, removed, moved or rewritten.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string value = std::to_string(info.st_ino) + ":" + std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) {
            value += ":" + qvt::test::read_file(entry.path());
        } else if (S_ISLNK(info.st_mode)) {
            value += ":" + fs::read_symlink(entry.path()).string();
        }
        out.emplace(fs::relative(entry.path(), root).string(), value);
    }
    return out;
}

inline std::shared_ptr<const filesystem::FileSystem> native() { return filesystem::NativeFileSystem::create(); }

// Device and inode of a path, not following a final link; nothing when absent.
inline std::optional<std::pair<dev_t, ino_t>> inode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

}  // namespace qvt::checked::test_support
