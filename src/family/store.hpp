/*
 * Declares the interface through which family metadata on disk is read and changed. Reads go
 * straight through YamlFamilyStore; changes go through the session returned by try_lock, which
 * owns the lock guard and refers back to the store that made it. The store's low-level file steps
 * return filesystem results, while the higher-level calls return StoreResult, whose error records
 * the kind of failure and any effects that had already happened. The store must outlive its
 * sessions, since a session holds only a reference to it.
 */
#pragma once

// The family store: finds a workspace's family, reads the index without a lock, takes the
// family lock and hands out the locked session through which every change is made. Files are
// published by an atomic replace; no symbolic link at a metadata path is ever followed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "family/files.hpp"
#include "family/model.hpp"
#include "family/transition.hpp"
#include "filesystem/filesystem.hpp"

namespace qvt::family {

// Equal to 1024 * 1024. The type matches the limit parameter of read_metadata, where a cap can
// also be left out.
inline constexpr std::uint64_t index_size_limit = 1048576;

enum class StoreOperation : std::uint8_t {
    ReadIndex, ReadPointer, ReadMarker, Lock, WriteIndex, RemoveIndex, WritePointer, RemovePointer, WriteMarker,
    RemoveMarker
};
[[nodiscard]] std::string_view word(StoreOperation operation);

enum class MetadataEffectKind : std::uint8_t {
    IndexWritten, IndexRemoved, PointerWritten, PointerRemoved, MarkerWritten, MarkerRemoved
};
// Equality compares both fields, and paths compare element by element without consulting the disk:
// `a//b` equals `a/b`, but `a/./b` does not.
struct MetadataEffect {
    MetadataEffectKind kind = MetadataEffectKind::IndexWritten;
    std::filesystem::path member;  // the member's workspace directory; empty for the index
    friend bool operator==(const MetadataEffect&, const MetadataEffect&) = default;
};

enum class StoreErrorKind : std::uint8_t {
    LockHeld, LockUnsupported, Malformed, TooLarge, IndexAndPointer, PointerMismatch, NotInFamily, Refused, Io,
    Partial, PointerInstalled, RecordedElsewhere, NotImplemented
};

// Check kind before reading the last two fields, as each belongs to one kind. A
// default-constructed error is Io with no effects and no refusal.
struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Io;
    std::string message;
    std::vector<MetadataEffect> effects;  // Partial: what had already happened
    std::optional<Refusal> refusal;       // Refused
};

struct AppliedChange {
    std::vector<MetadataEffect> effects;
    std::optional<FamilyView> view;  // none after a disband
};

// Where T is itself an optional, there are three outcomes: an error, success with nothing found,
// and success with a value. Testing only the outer result is not enough before reading the data.
template <typename T>
using StoreResult = std::expected<T, StoreError>;

enum class FileState : std::uint8_t { Absent, Regular, Other };

// A snapshot held by value. Another process may change the index after it was read, so it serves
// for display or lookup, while a change must start from the session's own re-read.
struct FamilyObservation {
    std::filesystem::path root;
    FamilyView view;
    bool via_pointer = false;
};

struct LocatedRoot {
    std::filesystem::path root;
    bool via_pointer = false;
};

// First alternative of WorkspaceObservation, so a default-constructed observation means missing.
// Only the observed alternative carries marker and pointer results, which keeps them from being
// read for a workspace that could not be inspected.
struct WorkspaceMissing {};
struct WorkspaceUnreadable {
    std::string detail;
};
// The defaults describe a workspace that exists but holds no family metadata at all.
struct WorkspaceObserved {
    bool index_present = false;
    MarkerObservation marker = MarkerObservation::Absent;
    PointerObservation pointer = PointerObservation::Absent;
};
using WorkspaceObservation = std::variant<WorkspaceMissing, WorkspaceUnreadable, WorkspaceObserved>;

// The changes a caller makes under the family lock; every operation re-reads the index.
class FamilySession {
public:
    // Virtual because a session may be deleted through this base; without it the derived members,
    // the lock guard among them, would not be destroyed properly.
    virtual ~FamilySession() = default;
    [[nodiscard]] virtual const std::filesystem::path& root() const = 0;
    [[nodiscard]] virtual StoreResult<std::optional<FamilyView>> reread() const = 0;
    [[nodiscard]] virtual StoreResult<AppliedChange> found(FamilyId family_id, AllocationId root_allocation) = 0;
    [[nodiscard]] virtual StoreResult<AppliedChange> apply(const FamilyChange& change) = 0;
    [[nodiscard]] virtual StoreResult<AppliedChange> install_pointer(const MemberName& name,
                                                                     const std::filesystem::path& destination) = 0;
    [[nodiscard]] virtual StoreResult<AppliedChange> remove_pointer(const MemberName& name) = 0;
};

// Declared early because the session stores a reference to the store, while the store's try_lock
// in turn returns the session type.
class YamlFamilyStore;

class LockedFamilySession final : public FamilySession {
public:
    // Takes no lock itself: the caller hands over a guard it has already obtained, together with
    // the root that guard belongs to. Nothing here checks that the two match.
    LockedFamilySession(const YamlFamilyStore& store, std::filesystem::path root, filesystem::FsLockGuard lock)
        : store_(store), root_(std::move(root)), lock_(std::move(lock)) {}

    [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
    [[nodiscard]] StoreResult<std::optional<FamilyView>> reread() const override;
    [[nodiscard]] StoreResult<AppliedChange> found(FamilyId family_id, AllocationId root_allocation) override;
    [[nodiscard]] StoreResult<AppliedChange> apply(const FamilyChange& change) override;
    [[nodiscard]] StoreResult<AppliedChange> install_pointer(const MemberName& name,
                                                             const std::filesystem::path& destination) override;
    [[nodiscard]] StoreResult<AppliedChange> remove_pointer(const MemberName& name) override;

private:
    [[nodiscard]] StoreResult<void> write_index(const FamilyView& view) const;
    [[nodiscard]] std::optional<std::filesystem::path> standing_pointer(const FamilyId& family_id,
                                                                        const std::string& row_path) const;

    // Not owned, so the store must stay alive and in place while the session exists.
    const YamlFamilyStore& store_;
    std::filesystem::path root_;
    // Tied to the session's lifetime: destroying the session destroys the guard. Being declared
    // last, it goes before root_.
    filesystem::FsLockGuard lock_;
};

// Stateless apart from the filesystem service it works through (the native one in the
// product; a fault-injecting one in tests).
class YamlFamilyStore {
public:
    explicit YamlFamilyStore(filesystem::FileSystemPtr fs);

    // Never waits: a held lock is `LockHeld`.
    [[nodiscard]] StoreResult<std::unique_ptr<LockedFamilySession>> try_lock(const std::filesystem::path& workspace) const;
    [[nodiscard]] StoreResult<std::optional<FamilyObservation>> read_view(const std::filesystem::path& workspace) const;
    [[nodiscard]] WorkspaceObservation observe_workspace(const std::filesystem::path& workspace,
                                                         const FamilyId& family_id, const std::filesystem::path& root,
                                                         const AllocationId& allocation) const;
    [[nodiscard]] TargetObservation observe_member_target(const std::filesystem::path& root, const FamilyId& family_id,
                                                          const MemberRow& row) const;

    [[nodiscard]] StoreResult<std::optional<LocatedRoot>> locate(const std::filesystem::path& workspace) const;
    [[nodiscard]] StoreResult<std::optional<FamilyView>> read_index(const std::filesystem::path& root) const;
    [[nodiscard]] StoreResult<FileState> index_state(const std::filesystem::path& workspace) const;
    [[nodiscard]] StoreResult<std::optional<PointerFile>> read_pointer(const std::filesystem::path& workspace) const;
    [[nodiscard]] StoreResult<std::optional<MarkerFile>> read_marker(const std::filesystem::path& workspace) const;
    [[nodiscard]] StoreResult<std::optional<PointerFile>> read_destination_pointer(
        const std::filesystem::path& workspace) const;

    // The atomic replace of one metadata file: a fresh sibling temporary, flushed, renamed over
    // the target, then the directory flushed.
    [[nodiscard]] filesystem::FsResult<void> publish(const std::filesystem::path& file, std::string_view bytes) const;
    // True when removed, false when there was nothing.
    [[nodiscard]] filesystem::FsResult<bool> remove(const std::filesystem::path& file) const;
    [[nodiscard]] filesystem::FsResult<FileState> file_state(const std::filesystem::path& path) const;
    // Needed before publish when the directory may not exist yet, because the temporary file is
    // created beside its target.
    [[nodiscard]] filesystem::FsResult<void> ensure_metadata_directory(const std::filesystem::path& directory) const;
    // An empty limit means no cap is requested. The operation is passed in so that a failure can
    // be reported as the kind of read that was under way.
    [[nodiscard]] StoreResult<std::optional<std::string>> read_metadata(const std::filesystem::path& path,
                                                                        StoreOperation operation,
                                                                        std::optional<std::uint64_t> limit) const;
    // The reference is borrowed; the store keeps its own handle, so do not hold the reference
    // longer than the store.
    [[nodiscard]] const filesystem::FileSystem& fs() const { return *fs_; }

private:
    filesystem::FileSystemPtr fs_;
};

// Mind which directory each helper takes: the index and lock belong to the family root, the
// pointer and marker to a single workspace.
[[nodiscard]] std::filesystem::path metadata_directory(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path index_path(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path pointer_path(const std::filesystem::path& workspace);
[[nodiscard]] std::filesystem::path marker_path(const std::filesystem::path& workspace);

// Bridges the two error types: a raw filesystem failure gains the operation and path it concerned.
[[nodiscard]] StoreError io_error(StoreOperation operation, const std::filesystem::path& path,
                                  const filesystem::IoError& error);

}  // namespace qvt::family
