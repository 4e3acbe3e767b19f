#pragma once

// A workspace root in a temporary directory with one managed file, and the views of it the
// checked-artifact tests compare: bytes, identities, the evidence directory's entries.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checked/artifact.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::checked::test_support {

namespace fs = std::filesystem;

inline FsBytes bytes(std::string_view text) { return FsBytes(text.begin(), text.end()); }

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
