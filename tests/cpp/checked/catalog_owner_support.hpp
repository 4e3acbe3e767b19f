#pragma once

// A workspace for the catalog bootstrap: a Git repository with one staged file, its runtime tree
// made by the workspace mutator lock, and the services the bootstrap runs with. The catalog's
// layout and a byte-exact snapshot of ".qvt" are what its tests compare.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "checked/provider/owner.hpp"
#include "git/operation_services.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/durability_order.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::filesystem {

// Failures name the refusal rather than its bytes.
inline void PrintTo(const CheckedFsError& error, std::ostream* out) {
    if (const auto* ambiguous = std::get_if<CheckedFsError::Ambiguous>(&error.value)) {
        *out << "Ambiguous(" << ambiguous->fact << ": " << ambiguous->detail << ")";
    } else if (const auto* io = std::get_if<CheckedFsError::Io>(&error.value)) {
        *out << "Io(" << io->operation << ": " << io->error.text() << ")";
    } else {
        const auto& unsupported = std::get<CheckedFsError::Unsupported>(error.value);
        *out << "Unsupported(" << static_cast<int>(unsupported.capability) << ": " << unsupported.detail << ")";
    }
}

}  // namespace qvt::filesystem

namespace qvt::checked::provider::test_support {

namespace fs = std::filesystem;

inline std::shared_ptr<const git::GitRepository> backend() {
    static const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    return git;
}

// A repository at `root` with "tracked.txt" staged, so that the index file exists.
inline void make_workspace(const fs::path& root) {
    fs::create_directories(root);
    qvt::test::git_output({"init", "-q", "-b", "main", root.string()});
    qvt::test::write_file(root / "tracked.txt", "tracked\n");
    qvt::test::git_output({"-C", root.string(), "add", "tracked.txt"});
    // The runtime tree (".qvt/locks" and its lock file) exists from here on, as after any first
    // command, so that every bootstrap below makes the same calls.
    ASSERT_TRUE(runtime::WorkspaceMutatorLock::acquire_in(filesystem::NativeFileSystem::create(),
                                                          std::make_shared<git::GitRepositoryLocator>(backend()), root));
}

// Where the catalog of a target kind lives: ".qvt" of the workspace, "qvt" of its Git directory.
inline fs::path catalog_parent(const fs::path& root, std::uint8_t kind) {
    return kind == git_directory_target ? root / ".git" / "qvt" : root / ".qvt";
}

// Everything of ".qvt" but its "locks", and the Git directory's "qvt", so that a run starts from
// a workspace without a catalog of either kind.
inline void clear_catalog(const fs::path& root) {
    fs::remove_all(root / ".git" / "qvt");
    if (!fs::exists(root / ".qvt")) return;
    for (const auto& entry : fs::directory_iterator(root / ".qvt")) {
        if (entry.path().filename() != "locks") fs::remove_all(entry.path());
    }
}

// The bootstrap's result together with the lease it was made under, which its witness borrows.
struct HeldOwner : CatalogOwnerV1 {
    std::unique_ptr<runtime::WorkspaceMutatorLock> lock;
};

// Takes the workspace lease through `service` and runs the bootstrap of the catalog of `kind`
// under it.
inline CheckedFsResult<HeldOwner> bootstrap(const filesystem::FileSystemPtr& service, const fs::path& root,
                                            const OwnerTokenSource& tokens = system_owner_token,
                                            std::uint8_t kind = workspace_target) {
    auto lock =
        runtime::WorkspaceMutatorLock::acquire_in(service, std::make_shared<git::GitRepositoryLocator>(backend()), root);
    if (!lock) {
        return std::unexpected(CheckedFsError::ambiguous("test workspace lease", lock.error().message()));
    }
    auto held = std::make_unique<runtime::WorkspaceMutatorLock>(std::move(*lock));
    const CatalogLeaseTargetWitnessV1 witness{&held->lease(), backend(), kind};
    auto owner = CatalogOwnerV1::recover_or_create(witness, tokens);
    if (!owner) return std::unexpected(std::move(owner.error()));
    return HeldOwner{std::move(*owner), std::move(held)};
}

inline catalog::Bytes bytes_of(const std::string& text) { return catalog::Bytes(text.begin(), text.end()); }

// Names directly inside a directory, a trailing "/" on directories.
inline std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.insert(entry.path().filename().string() + (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
    }
    return out;
}

inline const std::set<std::string> completed_layout = {
    "catalog-format-v1", "catalog-anchor-a-v1", "roaming-anchor-home-v1", "retired-actions-v1/",
    "retired-actions-descriptor-v1", "catalog-bootstrap-retired-v1"};

// The catalog parent of `kind` holds the completed catalog and nothing else of the catalog's
// (".qvt" keeps its locks); the other kind's parent holds no catalog.
inline void expect_completed_layout(const fs::path& root, std::uint8_t kind = workspace_target) {
    if (kind == git_directory_target) {
        EXPECT_EQ(entries(root / ".qvt"), (std::set<std::string>{"locks/"}));
        EXPECT_EQ(entries(root / ".git" / "qvt"), (std::set<std::string>{"catalog-final/"}));
    } else {
        EXPECT_EQ(entries(root / ".qvt"), (std::set<std::string>{"catalog-final/", "locks/"}));
        EXPECT_FALSE(fs::exists(root / ".git" / "qvt"));
    }
    const fs::path final_dir = catalog_parent(root, kind) / "catalog-final";
    if (!fs::exists(final_dir)) return;
    EXPECT_EQ(entries(final_dir), completed_layout);
    EXPECT_TRUE(fs::is_empty(final_dir / "retired-actions-v1"));
    EXPECT_EQ(qvt::test::read_file(final_dir / "roaming-anchor-home-v1"), "QVT-ROAMING-ANCHOR-V1\n");
    EXPECT_EQ(qvt::test::read_file(final_dir / "catalog-anchor-a-v1"), "QVT-CATALOG-ANCHOR-V1\n");
    EXPECT_EQ(qvt::test::read_file(final_dir / "catalog-format-v1"),
              qvt::test::read_file(final_dir / "retired-actions-descriptor-v1"));
}

// Every entry below `dir` with its inode, mode and (for files) content, links not followed.
// Mutations a run over a completed catalog may make: the lease and the flush of the root that
// every pass makes before it acts. Nothing is created, written, renamed or removed.
inline void expect_no_catalog_mutation(const std::vector<std::string>& log) {
    for (const std::string& line : log) {
        const std::string operation = qvt::test::log_words(line).front();
        EXPECT_TRUE(operation == "open_lock_file_at" || operation == "try_lock_file" ||
                    operation == "sync_directory_at")
            << line;
    }
}

inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string value = std::to_string(info.st_ino) + ":" + std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) value += ":" + qvt::test::read_file(entry.path());
        out.emplace(fs::relative(entry.path(), dir).string(), value);
    }
    return out;
}

}  // namespace qvt::checked::provider::test_support
