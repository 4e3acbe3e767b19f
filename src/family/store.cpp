/*
 * Keeps a family's metadata in small files under `.qvt`: index and lock in the root, pointer and
 * marker in a clone. Reads run from file_state through read_metadata to a decoder, with absence as
 * an empty optional and damage as a Malformed error. locate finds the root that belongs to a
 * workspace, and try_lock takes that root's lock and returns a LockedFamilySession. The session's
 * found, apply, install_pointer and remove_pointer read the index again before they decide, then
 * change files through publish and remove. Installing writes the marker before the pointer and
 * removing deletes the pointer before the marker, so a pointer put there by an install has its
 * marker beside it.
 */
#include "family/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "filesystem/document_read.hpp"

namespace qvt::family {
namespace fs = std::filesystem;
using filesystem::FsKind;
using filesystem::FsResult;
using filesystem::IoError;
using filesystem::IoErrorKind;

namespace {

// Joined behind the path and " is malformed: " by malformed, so it has to read as the end of that
// sentence.
constexpr std::string_view other_node_detail =
    "a symlink, directory or other node occupies this metadata path; the store neither follows nor replaces it";

// Shared by every publish in the process, so two publishes never pick the same temporary.
std::atomic<std::uint64_t> SEQUENCE{0};

// Leaves the refusal and the effects empty; refused and partial fill them in afterwards for the
// two kinds that carry them.
StoreError store_error(StoreErrorKind kind, std::string message) { return StoreError{kind, std::move(message), {}, {}}; }

StoreError malformed(const fs::path& path, std::string_view detail) {
    return store_error(StoreErrorKind::Malformed, path.string() + " is malformed: " + std::string(detail));
}

// A metadata file's bytes decoded when the file is there; a decoding failure is the file malformed.
template <typename Decode>
auto decoded_if_present(StoreResult<std::optional<std::string>> bytes, const fs::path& path, Decode decode)
    -> StoreResult<std::optional<typename decltype(decode(std::string_view()))::value_type>> {
    using Decoded = typename decltype(decode(std::string_view()))::value_type;
    // Three outcomes stay apart here: a read error passes through unchanged, a missing file
    // becomes an empty optional, and bytes that do not decode become Malformed. A file of zero
    // bytes counts as present, so it still goes to the decoder.
    if (!bytes) {
        return std::unexpected(std::move(bytes).error());
    }
    if (!*bytes) {
        return std::optional<Decoded>{};
    }
    auto decoded = decode(**bytes);
    if (!decoded) {
        return std::unexpected(malformed(path, decoded.error()));
    }
    return std::optional<Decoded>(std::move(*decoded));
}

StoreError too_large(const fs::path& path, std::uint64_t size) {
    return store_error(StoreErrorKind::TooLarge, path.string() + " is " + std::to_string(size) +
                                                     " bytes; the limit is " + std::to_string(index_size_limit));
}

StoreError not_in_family(const fs::path& path) {
    return store_error(StoreErrorKind::NotInFamily, path.string() + " is in no local family");
}

StoreError index_and_pointer(const fs::path& path) {
    return store_error(StoreErrorKind::IndexAndPointer, path.string() + " holds both a family index and a family pointer");
}

StoreError pointer_mismatch(const fs::path& pointer, const fs::path& root, std::string_view detail) {
    return store_error(StoreErrorKind::PointerMismatch, pointer.string() + " points at " + root.string() +
                                                            " which holds no matching index: " + std::string(detail));
}

// The message is copied into the error before the refusal itself is moved in; moving first would
// leave the text empty or unspecified.
StoreError refused(Refusal refusal) {
    StoreError error = store_error(StoreErrorKind::Refused, refusal.message);
    error.refusal = std::move(refusal);
    return error;
}

StoreError with_detail(StoreOperation operation, const fs::path& path, std::string_view detail) {
    return store_error(StoreErrorKind::Io,
                       std::string(word(operation)) + " " + path.string() + ": " + std::string(detail));
}

// Used when an earlier step of the same operation has already changed the disk, so the caller
// learns what was done as well as what failed. The count is put into the text before the effects
// are moved: with only the marker written, the message says "failed after 1 effect(s)".
StoreError partial(StoreOperation operation, const fs::path& path, std::vector<MetadataEffect> effects,
                   const IoError& error) {
    StoreError out = store_error(StoreErrorKind::Partial, std::string(word(operation)) + " " + path.string() +
                                                              " failed after " + std::to_string(effects.size()) +
                                                              " effect(s): " + error.text());
    out.effects = std::move(effects);
    return out;
}

// publish builds its temporary name from this result. A path that ends in a separator has an empty
// filename and is refused here, as is a name that is not valid UTF-8.
FsResult<std::string> utf8_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !base::valid_utf8(name)) {
        return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "a metadata file always has a UTF-8 name"));
    }
    return name;
}

}  // namespace

// These words begin the text of I/O errors. The switch has no default, so a compiler can warn when
// a new enumerator lacks a case; the empty view is reached only by a value outside the listed
// ones.
std::string_view word(StoreOperation operation) {
    switch (operation) {
        case StoreOperation::ReadIndex: return "ReadIndex";
        case StoreOperation::ReadPointer: return "ReadPointer";
        case StoreOperation::ReadMarker: return "ReadMarker";
        case StoreOperation::Lock: return "Lock";
        case StoreOperation::WriteIndex: return "WriteIndex";
        case StoreOperation::RemoveIndex: return "RemoveIndex";
        case StoreOperation::WritePointer: return "WritePointer";
        case StoreOperation::RemovePointer: return "RemovePointer";
        case StoreOperation::WriteMarker: return "WriteMarker";
        case StoreOperation::RemoveMarker: return "RemoveMarker";
    }
    return {};
}

fs::path metadata_directory(const fs::path& root) { return root / ".qvt"; }
fs::path index_path(const fs::path& root) { return root / ".qvt" / "local-family.yml"; }
// try_lock opens this file by a literal name relative to the directory and uses this path only in
// messages, so the two spellings must be changed together.
fs::path lock_path(const fs::path& root) { return root / ".qvt" / "local-family.lock"; }
fs::path pointer_path(const fs::path& workspace) { return workspace / ".qvt" / "family-root"; }
fs::path marker_path(const fs::path& workspace) { return workspace / ".qvt" / "local-clone-allocation"; }

StoreError io_error(StoreOperation operation, const fs::path& path, const IoError& error) {
    return with_detail(operation, path, error.text());
}

YamlFamilyStore::YamlFamilyStore(filesystem::FileSystemPtr fs) : fs_(std::move(fs)) {}

// Sorts a path into absent, regular file or anything else without opening it. Errors other than
// the two that mean absence are returned, so a path that cannot be examined is not mistaken for
// one that is free.
FsResult<FileState> YamlFamilyStore::file_state(const fs::path& path) const {
    auto meta = fs_->metadata(path);
    if (!meta) {
        // Below a parent that is not a directory nothing can exist either; that parent is
        // reported where the store tries to create something there.
        if (meta.error().kind() == IoErrorKind::NotFound || meta.error().kind() == IoErrorKind::NotADirectory) {
            return FileState::Absent;
        }
        return std::unexpected(std::move(meta).error());
    }
    // A symlink is not looked through: it counts as Other even when it leads to a regular file.
    return meta->kind == FsKind::File ? FileState::Regular : FileState::Other;
}

// Reads a metadata file whole, or returns an empty optional when there is none. The limit also
// selects the kind of error: a caller that passes one gets TooLarge for an oversized file, while
// one that passes nullopt gets Malformed, with index_size_limit as the bound.
StoreResult<std::optional<std::string>> YamlFamilyStore::read_metadata(const fs::path& path, StoreOperation operation,
                                                                       std::optional<std::uint64_t> limit) const {
    auto state = file_state(path);
    if (!state) {
        return std::unexpected(io_error(operation, path, state.error()));
    }
    // Refused before anything is opened, so a directory or link at a metadata path gives Malformed
    // and not an I/O error.
    if (*state == FileState::Other) {
        return std::unexpected(malformed(path, other_node_detail));
    }
    if (*state == FileState::Absent) {
        return std::optional<std::string>{};
    }
    // Opened without following a link and without blocking: a node swapped in after the
    // lstat is refused, never read through.
    auto dir = fs_->open_directory(path.parent_path());
    if (!dir) {
        return std::unexpected(io_error(operation, path, dir.error()));
    }
    auto file = fs_->open_file_at(*dir, path.filename().string());
    if (!file) {
        // The file was there a moment ago and has been removed since; that is the same answer as
        // if it had been absent from the start.
        if (file.error().kind() == IoErrorKind::NotFound) {
            return std::optional<std::string>{};
        }
        return std::unexpected(io_error(operation, path, file.error()));
    }
    auto len = fs_->file_len(*file);
    if (!len) {
        return std::unexpected(io_error(operation, path, len.error()));
    }
    // For example, a pointer one byte over index_size_limit is reported as Malformed, while an
    // index of the same size is TooLarge, because read_index passes the limit explicitly.
    std::uint64_t bound = limit.value_or(index_size_limit);
    if (*len > bound) {
        if (limit) {
            return std::unexpected(too_large(path, *len));
        }
        return std::unexpected(malformed(path, "the file is " + std::to_string(*len) + " bytes; the limit is " +
                                                   std::to_string(index_size_limit)));
    }
    // A file that grows past the bound while it is read is refused as well.
    auto bytes = filesystem::read_all_within(*fs_, *file, path, bound);
    // Growth noticed at this stage arrives as an Io error, not as TooLarge or Malformed, since the
    // length check above has already passed.
    if (!bytes) {
        return std::unexpected(io_error(operation, path, bytes.error()));
    }
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

StoreResult<std::optional<PointerFile>> YamlFamilyStore::read_pointer(const fs::path& workspace) const {
    const fs::path path = pointer_path(workspace);
    return decoded_if_present(read_metadata(path, StoreOperation::ReadPointer, std::nullopt), path, decode_pointer);
}

StoreResult<std::optional<MarkerFile>> YamlFamilyStore::read_marker(const fs::path& workspace) const {
    const fs::path path = marker_path(workspace);
    return decoded_if_present(read_metadata(path, StoreOperation::ReadMarker, std::nullopt), path, decode_marker);
}

// Differs from read_pointer in one case: a symlink, directory or other node at the pointer's path
// gives an empty optional here and Malformed there. A caller that must tell such a node from true
// absence has to ask file_state as well, as observe_workspace does.
StoreResult<std::optional<PointerFile>> YamlFamilyStore::read_destination_pointer(const fs::path& workspace) const {
    auto state = file_state(pointer_path(workspace));
    if (!state) {
        return std::unexpected(io_error(StoreOperation::ReadPointer, pointer_path(workspace), state.error()));
    }
    if (*state != FileState::Regular) {
        return std::optional<PointerFile>{};
    }
    return read_pointer(workspace);
}

// Returns a view only after it has been both decoded and checked by validate_view, so apply can
// hand it to validate_transition as a consistent starting point. Bytes that decode into a view
// breaking the family's rules are Malformed, just like bytes that do not decode.
StoreResult<std::optional<FamilyView>> YamlFamilyStore::read_index(const fs::path& root) const {
    fs::path path = index_path(root);
    auto bytes = read_metadata(path, StoreOperation::ReadIndex, index_size_limit);
    if (!bytes) {
        return std::unexpected(std::move(bytes).error());
    }
    if (!*bytes) {
        return std::optional<FamilyView>{};
    }
    auto view = decode_index(**bytes);
    if (!view) {
        return std::unexpected(malformed(path, view.error()));
    }
    if (auto refusal = validate_view(*view)) {
        return std::unexpected(malformed(path, refusal->message));
    }
    return std::optional<FamilyView>(std::move(*view));
}

// Looks only at the node and never at the contents, so a damaged index still counts as present.
StoreResult<FileState> YamlFamilyStore::index_state(const fs::path& workspace) const {
    auto state = file_state(index_path(workspace));
    if (!state) {
        return std::unexpected(io_error(StoreOperation::ReadIndex, index_path(workspace), state.error()));
    }
    return *state;
}

// Gives the workspace itself with via_pointer false when it holds an index, the pointer's root
// with via_pointer true when it holds a pointer, and an empty optional when it holds neither.
// Holding both is an error, because the workspace would then be a root and a member at once.
StoreResult<std::optional<LocatedRoot>> YamlFamilyStore::locate(const fs::path& workspace) const {
    auto index = index_state(workspace);
    if (!index) {
        return std::unexpected(std::move(index).error());
    }
    auto pointer = file_state(pointer_path(workspace));
    if (!pointer) {
        return std::unexpected(io_error(StoreOperation::ReadPointer, pointer_path(workspace), pointer.error()));
    }
    // Anything at the index path makes this workspace a root, even a link or a damaged file. The
    // contents are not judged here; a later read_index reports the damage.
    if (*index != FileState::Absent) {
        if (*pointer != FileState::Absent) {
            return std::unexpected(index_and_pointer(workspace));
        }
        return std::optional<LocatedRoot>(LocatedRoot{workspace, false});
    }
    auto record = read_pointer(workspace);
    if (!record) {
        return std::unexpected(std::move(record).error());
    }
    if (!*record) {
        return std::optional<LocatedRoot>{};
    }
    // Only one step is followed: the index is looked for directly at the recorded root, and a
    // pointer found there is not pursued.
    fs::path root((*record)->root_path);
    auto view = read_index(root);
    if (!view) {
        // A damaged index still locates its root, so the lock is taken at the right place and
        // the index error is reported from there.
        if (view.error().kind == StoreErrorKind::Malformed || view.error().kind == StoreErrorKind::TooLarge) {
            return std::optional<LocatedRoot>(LocatedRoot{root, true});
        }
        return std::unexpected(std::move(view).error());
    }
    if (!*view) {
        return std::unexpected(pointer_mismatch(pointer_path(workspace), root, "the root holds no family index"));
    }
    // A root can have been disbanded and founded again under a new id. If the pointer records
    // family `a` and the index now says `b`, the clone does not belong to the family that stands
    // there.
    if ((*view)->family_id.text() != (*record)->family_id) {
        return std::unexpected(pointer_mismatch(pointer_path(workspace), root, "the root holds another family's index"));
    }
    return std::optional<LocatedRoot>(LocatedRoot{root, true});
}

// Takes no lock, so the result is a snapshot that another process may outdate at once. Code that
// goes on to change something should work from a session's reread instead.
StoreResult<std::optional<FamilyObservation>> YamlFamilyStore::read_view(const fs::path& workspace) const {
    auto located = locate(workspace);
    if (!located) {
        return std::unexpected(std::move(located).error());
    }
    if (!*located) {
        return std::optional<FamilyObservation>{};
    }
    // locate returns only the root, so the index is read again here. If it has vanished between
    // the two reads, the answer is NotInFamily.
    auto view = read_index((*located)->root);
    if (!view) {
        return std::unexpected(std::move(view).error());
    }
    if (!*view) {
        return std::unexpected(not_in_family(workspace));
    }
    return std::optional<FamilyObservation>(
        FamilyObservation{(*located)->root, std::move(**view), (*located)->via_pointer});
}

// Creates just the last component, so the workspace must already exist. It tries to create first
// and examines the node only on AlreadyExists; checking first would leave a gap in which another
// process could create the directory and make this call fail.
FsResult<void> YamlFamilyStore::ensure_metadata_directory(const fs::path& directory) const {
    auto parent = fs_->open_directory(directory.parent_path());
    if (!parent) {
        return std::unexpected(std::move(parent).error());
    }
    auto created = fs_->create_directory_at(*parent, directory.filename().string());
    if (created) {
        // The new directory's entry must be durable before anything published inside it is.
        return fs_->sync_directory_at(*parent);
    }
    if (created.error().kind() != IoErrorKind::AlreadyExists) {
        return created;
    }
    auto meta = fs_->metadata(directory);
    if (!meta) {
        return std::unexpected(std::move(meta).error());
    }
    // The kind is that of the node itself, so a symlink named `.qvt` is refused even if it leads
    // to a directory.
    if (meta->kind != FsKind::Directory) {
        return std::unexpected(IoError::with_message(
            IoErrorKind::NotADirectory,
            directory.string() + " is not a directory, so the family metadata cannot live there"));
    }
    return {};
}

// Replaces a file as a whole: write a temporary beside it, sync it, rename it over the target,
// then sync the directory. A reader sees the old contents or the new ones, never a half-written
// file. The temporary shares the target's directory because a rename cannot cross file systems.
FsResult<void> YamlFamilyStore::publish(const fs::path& file, std::string_view bytes) const {
    fs::path parent = file.parent_path();
    if (parent.empty()) {
        return std::unexpected(
            IoError::with_message(IoErrorKind::InvalidInput, "a metadata file always has a parent directory"));
    }
    auto name = utf8_name(file);
    if (!name) {
        return std::unexpected(std::move(name).error());
    }
    auto dir = fs_->open_directory(parent);
    if (!dir) {
        return std::unexpected(std::move(dir).error());
    }
    // The temporary is created exclusively and never through a link: whatever already sits at
    // a candidate name (a stale temporary, a planted link) is left alone for the next name.
    std::string temporary;
    std::optional<filesystem::FsFile> handle;
    // Each attempt draws a new number, and the process id keeps processes apart. For the index,
    // process 4242 and number 7 give `.local-family.yml.tmp.4242.7`; if that name is taken, the
    // next attempt uses a higher number. Errors other than AlreadyExists end the loop at once,
    // since another name would not help.
    for (int attempt = 0; attempt < 64 && !handle; ++attempt) {
        temporary = "." + *name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(SEQUENCE.fetch_add(1));
        auto created = fs_->create_file_at(*dir, temporary);
        if (created) {
            handle.emplace(std::move(*created));
        } else if (created.error().kind() != IoErrorKind::AlreadyExists) {
            return std::unexpected(std::move(created).error());
        }
    }
    if (!handle) {
        return std::unexpected(IoError::of_kind(IoErrorKind::AlreadyExists));
    }
    // Cleans up as far as it can and drops the result of the removal, so the caller sees the error
    // that stopped the publish. It is meant only for the time before the rename, while the
    // temporary name still exists.
    auto fail = [&](IoError error) -> FsResult<void> {
        (void)fs_->remove_file_at(*dir, temporary);
        return std::unexpected(std::move(error));
    };
    if (auto written = fs_->write_all(*handle, base::bytes_of(bytes)); !written) {
        return fail(std::move(written).error());
    }
    // Must come before the rename. Otherwise a crash could leave the final name on contents that
    // never reached the disk, with the old file already gone.
    if (auto synced = fs_->sync_file(*handle); !synced) {
        return fail(std::move(synced).error());
    }
    handle.reset();
    if (auto renamed = fs_->rename(parent / temporary, file, false); !renamed) {
        return fail(std::move(renamed).error());
    }
    // The new contents already stand under the final name, so there is no temporary left for fail
    // to remove. An error from here means that the rename may not survive a crash, not that the
    // old file is still in place.
    if (auto synced = fs_->sync_directory(parent); !synced) {
        return std::unexpected(std::move(synced).error());
    }
    return {};
}

// True when the file was removed, false when it was not there. The session's methods test only for
// an error, so repeating a removal that was cut short succeeds.
FsResult<bool> YamlFamilyStore::remove(const fs::path& file) const {
    auto removed = fs_->remove_file(file);
    if (!removed) {
        if (removed.error().kind() == IoErrorKind::NotFound) {
            return false;
        }
        return std::unexpected(std::move(removed).error());
    }
    return true;
}

// Locks the family's root even when it is called from a clone, so operations started in different
// members of one family compete for the same file. It does not wait: a lock held elsewhere returns
// LockHeld.
StoreResult<std::unique_ptr<LockedFamilySession>> YamlFamilyStore::try_lock(const fs::path& workspace) const {
    auto located = locate(workspace);
    if (!located) {
        return std::unexpected(std::move(located).error());
    }
    // A workspace in no family is locked as its own root, which is what lets a session found a
    // family there.
    fs::path root = *located ? (*located)->root : workspace;
    fs::path directory = metadata_directory(root);
    if (auto ensured = ensure_metadata_directory(directory); !ensured) {
        return std::unexpected(io_error(StoreOperation::Lock, directory, ensured.error()));
    }
    fs::path path = lock_path(root);
    auto dir = fs_->open_directory(directory);
    if (!dir) {
        return std::unexpected(io_error(StoreOperation::Lock, path, dir.error()));
    }
    // Both opens refuse a link at the lock's name, so a planted link never redirects the lock
    // (or its creation) elsewhere; the descriptor is close-on-exec so no child holds it.
    auto file = fs_->create_file_at(*dir, "local-family.lock");
    // After the first lock the file exists, so creation fails and the open takes over. Nothing in
    // this code deletes the file: if it were removed while held, a second process could create and
    // lock a new file under the same name, and both would believe they hold the lock.
    if (!file && file.error().kind() == IoErrorKind::AlreadyExists) {
        file = fs_->open_lock_file_at(*dir, "local-family.lock");
    }
    if (!file) {
        return std::unexpected(io_error(StoreOperation::Lock, path, file.error()));
    }
    auto guard = fs_->try_lock_file(*file);
    // Three answers are possible: an error, an empty optional when someone else holds the lock,
    // and a guard. ENOSYS and EOPNOTSUPP are split off because they mean that locking is not
    // available here at all, so trying again would not help.
    if (!guard) {
        std::optional<int> code = guard.error().os_error();
        if (code && (*code == ENOSYS || *code == EOPNOTSUPP)) {
            return std::unexpected(
                store_error(StoreErrorKind::LockUnsupported, "family locking unsupported: " + guard.error().text()));
        }
        return std::unexpected(io_error(StoreOperation::Lock, path, guard.error()));
    }
    if (!*guard) {
        return std::unexpected(
            store_error(StoreErrorKind::LockHeld, "family lock " + path.string() + " is held by another operation"));
    }
    // The root was located before the lock was held, and the index may have changed since. For
    // that reason the session receives only the root and the guard, and reads the index itself.
    return std::make_unique<LockedFamilySession>(*this, root, std::move(**guard));
}

// Compares what stands in a workspace with the family id, root and allocation expected there.
// Damage in the pointer or marker is an observation of its own, while other failures make the
// whole workspace unreadable, so a permission problem is not taken for a missing pointer.
WorkspaceObservation YamlFamilyStore::observe_workspace(const fs::path& workspace, const FamilyId& family_id,
                                                        const fs::path& root, const AllocationId& allocation) const {
    auto canonical = fs_->canonical_path(workspace);
    if (!canonical) {
        if (canonical.error().kind() == IoErrorKind::NotFound) {
            return WorkspaceMissing{};
        }
        return WorkspaceUnreadable{workspace.string() + ": " + canonical.error().text()};
    }
    auto meta = fs_->metadata(*canonical);
    if (!meta) {
        if (meta.error().kind() == IoErrorKind::NotFound) {
            return WorkspaceMissing{};
        }
        return WorkspaceUnreadable{workspace.string() + ": " + meta.error().text()};
    }
    if (meta->kind != FsKind::Directory) {
        return WorkspaceUnreadable{workspace.string() + " is not a directory"};
    }
    WorkspaceObserved observed;
    auto index = index_state(*canonical);
    if (!index) {
        return WorkspaceUnreadable{index.error().message};
    }
    observed.index_present = *index != FileState::Absent;
    // install_pointer records the root in canonical form, so the comparison below needs that form
    // too. If the root cannot be resolved, the path as given is compared instead.
    fs::path canonical_root = fs_->canonical_path(root).value_or(root);
    auto pointer = read_destination_pointer(*canonical);
    if (!pointer) {
        if (pointer.error().kind != StoreErrorKind::Malformed) {
            return WorkspaceUnreadable{pointer.error().message};
        }
        observed.pointer = PointerObservation::Malformed;
    } else if (!*pointer) {
        // The empty optional covers both no node and a node that is not a regular file. This
        // second look separates them, and anything that is there counts as Malformed.
        auto again = file_state(pointer_path(*canonical));
        if (!again) {
            return WorkspaceUnreadable{again.error().text()};
        }
        observed.pointer = *again == FileState::Absent ? PointerObservation::Absent : PointerObservation::Malformed;
    } else {
        // Both the id and the root must agree. A pointer with the right id that records `/w/old`
        // while the root is now `/w/new` is therefore OtherFamily, for instance after the root was
        // moved.
        bool same = (*pointer)->family_id == family_id.text() && fs::path((*pointer)->root_path) == canonical_root;
        observed.pointer = same ? PointerObservation::Matches : PointerObservation::OtherFamily;
    }
    auto marker = read_marker(*canonical);
    if (!marker) {
        if (marker.error().kind != StoreErrorKind::Malformed) {
            return WorkspaceUnreadable{marker.error().message};
        }
        observed.marker = MarkerObservation::Malformed;
    } else if (!*marker) {
        observed.marker = MarkerObservation::Absent;
    } else {
        // The allocation id ties the marker to one particular row. If a path is used again for a
        // new member, a marker left by the earlier one has the right family but the wrong
        // allocation, and is a Mismatch.
        bool same = (*marker)->family_id == family_id.text() && (*marker)->allocation_id == allocation.text();
        observed.marker = same ? MarkerObservation::Matches : MarkerObservation::Mismatch;
    }
    return observed;
}

TargetObservation YamlFamilyStore::observe_member_target(const fs::path& root, const FamilyId& family_id,
                                                         const MemberRow& row) const {
    WorkspaceObservation seen = observe_workspace(root / row.path, family_id, root, row.allocation_id);
    if (std::holds_alternative<WorkspaceMissing>(seen)) {
        return TargetMissing{};
    }
    if (const auto* unreadable = std::get_if<WorkspaceUnreadable>(&seen)) {
        return TargetMalformed{unreadable->detail};
    }
    const auto& observed = std::get<WorkspaceObserved>(seen);
    // An index in the member's directory outranks whatever its pointer says, because the directory
    // is then a root in its own right. The marker is reported unchanged.
    return TargetPresent{observed.index_present ? PointerObservation::IsIndex : observed.pointer, observed.marker};
}

// ---- the locked session ----

StoreResult<std::optional<FamilyView>> LockedFamilySession::reread() const { return store_.read_index(root_); }

// Encoding and the size check come before any change on disk, so a view that cannot be stored
// leaves the old index as it was. The bound is the one read_index applies, which keeps a written
// index from being too large to read back.
StoreResult<void> LockedFamilySession::write_index(const FamilyView& view) const {
    fs::path path = index_path(root_);
    auto encoded = encode_index(view);
    if (!encoded) {
        return std::unexpected(
            with_detail(StoreOperation::WriteIndex, path, "the metadata could not be encoded: " + encoded.error()));
    }
    if (encoded->size() > index_size_limit) {
        return std::unexpected(too_large(path, encoded->size()));
    }
    if (auto ensured = store_.ensure_metadata_directory(metadata_directory(root_)); !ensured) {
        return std::unexpected(io_error(StoreOperation::WriteIndex, metadata_directory(root_), ensured.error()));
    }
    if (auto published = store_.publish(path, *encoded); !published) {
        return std::unexpected(io_error(StoreOperation::WriteIndex, path, published.error()));
    }
    return {};
}

// Starts a family without members at the locked root. A damaged index ends the call with its own
// error and is not overwritten, and any node at the pointer path blocks founding, since locate
// rejects a workspace that holds both.
StoreResult<AppliedChange> LockedFamilySession::found(FamilyId family_id, AllocationId root_allocation) {
    auto existing = store_.read_index(root_);
    if (!existing) {
        return std::unexpected(std::move(existing).error());
    }
    if (*existing) {
        return std::unexpected(index_and_pointer(root_));
    }
    auto pointer = store_.file_state(pointer_path(root_));
    if (!pointer) {
        return std::unexpected(io_error(StoreOperation::ReadPointer, pointer_path(root_), pointer.error()));
    }
    if (*pointer != FileState::Absent) {
        return std::unexpected(index_and_pointer(root_));
    }
    FamilyView view{std::move(family_id), std::move(root_allocation), {}};
    if (auto written = write_index(view); !written) {
        return std::unexpected(std::move(written).error());
    }
    return AppliedChange{{MetadataEffect{MetadataEffectKind::IndexWritten, {}}}, std::move(view)};
}

// Returns the clone's path while a readable pointer there names this family. A workspace that
// cannot be resolved, a pointer that cannot be read and a pointer to another family all give
// nullopt. The recorded root is not compared.
std::optional<fs::path> LockedFamilySession::standing_pointer(const FamilyId& family_id,
                                                              const std::string& row_path) const {
    // Row paths are relative to the root: `/w/app` with `../app-b` gives `/w/app/../app-b`, which
    // resolves to `/w/app-b` when no links are involved. The unresolved form is the one returned,
    // and it appears in the error text.
    fs::path joined = root_ / row_path;
    auto canonical = store_.fs().canonical_path(joined);
    if (!canonical) {
        return std::nullopt;
    }
    auto pointer = store_.read_pointer(*canonical);
    if (pointer && *pointer && (*pointer)->family_id == family_id.text()) {
        return joined;
    }
    return std::nullopt;
}

// Checks a change against the index as it stands under the lock and only then writes. Each refusal
// comes before the first write, so a refused change leaves the disk untouched.
StoreResult<AppliedChange> LockedFamilySession::apply(const FamilyChange& change) {
    auto current = store_.read_index(root_);
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    bool disband = std::holds_alternative<Disband>(change);
    if (!*current) {
        // Disbanding a family that has no index succeeds with no effects, so a repeated disband is
        // harmless. Other changes need an existing family.
        if (disband) {
            return AppliedChange{};
        }
        return std::unexpected(not_in_family(root_));
    }
    const FamilyView& view = **current;
    // A row must outlive its clone's pointer. If the row went first, the clone would still point
    // at a family that no longer lists it, and remove_pointer could not help, because it finds the
    // clone through the row.
    auto guard = [&](const MemberName& name, const MemberRow& row) -> std::optional<StoreError> {
        if (auto standing = standing_pointer(view.family_id, row.path)) {
            return store_error(StoreErrorKind::PointerInstalled,
                               "member `" + name.text() + "` still has its clone pointer installed at " +
                                   standing->string() +
                                   "; remove the pointer before removing the row or disbanding the family");
        }
        return std::nullopt;
    };
    if (disband) {
        for (const auto& [name, row] : view.members) {
            if (auto error = guard(name, row)) {
                return std::unexpected(std::move(*error));
            }
        }
    } else if (const auto* remove_row = std::get_if<RemoveRow>(&change)) {
        auto found_row = view.members.find(remove_row->name);
        // An unknown name is not an error at this point; it goes on to validate_transition, which
        // decides about it.
        if (found_row != view.members.end()) {
            if (auto error = guard(found_row->first, found_row->second)) {
                return std::unexpected(std::move(*error));
            }
        }
    }
    auto validated = validate_transition(view, change);
    if (!validated) {
        return std::unexpected(refused(std::move(validated).error()));
    }
    // Only the index is removed. The lock file and the `.qvt` directory stay, as the session still
    // holds its lock on that file.
    if (disband) {
        if (auto removed = store_.remove(index_path(root_)); !removed) {
            return std::unexpected(io_error(StoreOperation::RemoveIndex, index_path(root_), removed.error()));
        }
        return AppliedChange{{MetadataEffect{MetadataEffectKind::IndexRemoved, {}}}, std::nullopt};
    }
    if (auto written = write_index(validated->view); !written) {
        return std::unexpected(std::move(written).error());
    }
    return AppliedChange{{MetadataEffect{MetadataEffectKind::IndexWritten, {}}}, std::move(validated->view)};
}

// Marks a clone as a member by writing its marker and then its pointer. The row must already be in
// the index in state Creating and stays so afterwards: the returned view is the one that was read,
// and moving the row to Ready is a separate change.
StoreResult<AppliedChange> LockedFamilySession::install_pointer(const MemberName& name, const fs::path& destination) {
    auto current = store_.read_index(root_);
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    if (!*current) {
        return std::unexpected(not_in_family(root_));
    }
    FamilyView& view = **current;
    auto found_row = view.members.find(name);
    if (found_row == view.members.end()) {
        return std::unexpected(refused(Refusal{RefusalKind::NoSuchMember, "no family member named `" + name.text() + "`"}));
    }
    const MemberRow row = found_row->second;
    if (row.state != RowState::Creating) {
        return std::unexpected(refused(Refusal{RefusalKind::WrongState, "member `" + name.text() + "` is " +
                                                                            std::string(word(row.state)) +
                                                                            " (expected creating)"}));
    }
    fs::path recorded = root_ / row.path;
    fs::path marker = marker_path(destination);
    fs::path pointer = pointer_path(destination);
    auto canonical_destination = store_.fs().canonical_path(destination);
    if (!canonical_destination) {
        return std::unexpected(io_error(StoreOperation::WriteMarker, marker, canonical_destination.error()));
    }
    // Both sides are compared in canonical form, so `..` and links in either spelling do not
    // matter. A recorded path that cannot be resolved counts as being elsewhere.
    auto canonical_recorded = store_.fs().canonical_path(recorded);
    if (!canonical_recorded || *canonical_recorded != *canonical_destination) {
        return std::unexpected(store_error(StoreErrorKind::RecordedElsewhere,
                                           "member `" + name.text() + "` is recorded at " + recorded.string() +
                                               "; refusing to install its pointer at " + destination.string()));
    }
    auto index = store_.index_state(destination);
    if (!index) {
        return std::unexpected(std::move(index).error());
    }
    // A pointer next to an index would make locate fail for the destination from then on, so it is
    // refused before anything is written.
    if (*index != FileState::Absent) {
        return std::unexpected(index_and_pointer(destination));
    }
    auto existing = store_.read_destination_pointer(destination);
    if (!existing) {
        return std::unexpected(std::move(existing).error());
    }
    // A pointer that already names this family is accepted and replaced further down. This lets an
    // installation that stopped halfway be run again while the row is still Creating.
    if (*existing && (*existing)->family_id != view.family_id.text()) {
        return std::unexpected(pointer_mismatch(pointer, root_, "the destination already points at family `" +
                                                                    (*existing)->family_id + "`"));
    }
    if (auto ensured = store_.ensure_metadata_directory(metadata_directory(destination)); !ensured) {
        return std::unexpected(io_error(StoreOperation::WriteMarker, metadata_directory(destination), ensured.error()));
    }
    auto marker_bytes = encode_marker(view.family_id, row.allocation_id);
    if (!marker_bytes) {
        return std::unexpected(
            with_detail(StoreOperation::WriteMarker, marker, "the metadata could not be encoded: " + marker_bytes.error()));
    }
    // The marker goes first because it has no influence on locate. If the process stops after this
    // step, the clone still belongs to no family as far as lookups go, and the installation can be
    // repeated.
    if (auto published = store_.publish(marker, *marker_bytes); !published) {
        return std::unexpected(io_error(StoreOperation::WriteMarker, marker, published.error()));
    }
    std::vector<MetadataEffect> effects{{MetadataEffectKind::MarkerWritten, destination}};
    fs::path root_text = store_.fs().canonical_path(root_).value_or(root_);
    if (!base::valid_utf8(root_text.string())) {
        return std::unexpected(with_detail(StoreOperation::WritePointer, pointer,
                                           "the registering root " + root_text.string() +
                                               " is not UTF-8, so it cannot be recorded in a pointer"));
    }
    auto pointer_bytes = encode_pointer(view.family_id, root_text.string());
    if (!pointer_bytes) {
        return std::unexpected(with_detail(StoreOperation::WritePointer, pointer,
                                           "the metadata could not be encoded: " + pointer_bytes.error()));
    }
    if (auto published = store_.publish(pointer, *pointer_bytes); !published) {
        // The marker is on disk by now, so the error is Partial and carries the MarkerWritten
        // effect; a plain Io error would hide that change from the caller.
        return std::unexpected(partial(StoreOperation::WritePointer, pointer, std::move(effects), published.error()));
    }
    effects.push_back({MetadataEffectKind::PointerWritten, destination});
    return AppliedChange{std::move(effects), std::move(view)};
}

// Undoes install_pointer for one member and leaves the index alone; apply removes the row
// afterwards. Files that cannot be read or that belong to something else are left where they are,
// so an empty list of effects means that nothing here was recognised as this member's.
StoreResult<AppliedChange> LockedFamilySession::remove_pointer(const MemberName& name) {
    auto current = store_.read_index(root_);
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    if (!*current) {
        return std::unexpected(not_in_family(root_));
    }
    FamilyView& view = **current;
    auto found_row = view.members.find(name);
    if (found_row == view.members.end()) {
        return std::unexpected(refused(Refusal{RefusalKind::NoSuchMember, "no family member named `" + name.text() + "`"}));
    }
    fs::path joined = root_ / found_row->second.path;
    auto canonical = store_.fs().canonical_path(joined);
    // A clone whose directory cannot be resolved has nothing to remove, so this counts as success
    // and the row can still be removed afterwards.
    if (!canonical) {
        return AppliedChange{{}, std::move(view)};
    }
    std::vector<MetadataEffect> effects;
    auto pointer = store_.read_pointer(*canonical);
    if (pointer && *pointer && (*pointer)->family_id == view.family_id.text()) {
        if (auto removed = store_.remove(pointer_path(*canonical)); !removed) {
            return std::unexpected(io_error(StoreOperation::RemovePointer, pointer_path(*canonical), removed.error()));
        }
        effects.push_back({MetadataEffectKind::PointerRemoved, joined});
    }
    auto marker = store_.read_marker(*canonical);
    // The allocation must match as well as the family, so a marker written for another row of the
    // same family is kept. The marker is judged independently of the pointer, so a second run
    // after a Partial failure still finds it and removes it.
    if (marker && *marker && (*marker)->family_id == view.family_id.text() &&
        (*marker)->allocation_id == found_row->second.allocation_id.text()) {
        if (auto removed = store_.remove(marker_path(*canonical)); !removed) {
            // Partial is used only if the pointer was handled in this call. If the marker was the
            // only file to remove, its failure is a plain Io error.
            if (!effects.empty()) {
                return std::unexpected(
                    partial(StoreOperation::RemoveMarker, marker_path(*canonical), std::move(effects), removed.error()));
            }
            return std::unexpected(io_error(StoreOperation::RemoveMarker, marker_path(*canonical), removed.error()));
        }
        effects.push_back({MetadataEffectKind::MarkerRemoved, joined});
    }
    return AppliedChange{std::move(effects), std::move(view)};
}

}  // namespace qvt::family
