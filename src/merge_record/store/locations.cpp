/*
 * Finds, opens and reads merge record files below `.qvt/merge`, and reports a store that is
 * misplaced or changes while it is looked at. Directories below the root are opened each through
 * its parent's handle, so a component replaced midway does not redirect later steps.
 * `acquire_canonical_merge_locations_in` is the strictest path: it observes parents and leaves
 * twice and answers only if both observations agree. An absent directory means there is no record,
 * while one that cannot be opened is an error; `taken_record` alone treats both as none.
 */
#include "merge_record/store/locations.hpp"

#include <array>
#include <climits>
#include <optional>
#include <string>

#include "base/strings.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge_record::store {
namespace {

using filesystem::FsDirectory;
using filesystem::FsFile;
using filesystem::FsIdentity;
using filesystem::IoErrorKind;
using model::ErrorCode;

// A directory handle with the identity it had when opened, kept so that a later look can tell
// whether the same directory is still there.
struct OpenedDirectory {
    FsDirectory handle;
    FsIdentity identity;
};

model::ModelError io(ErrorCode code, const std::filesystem::path& path, const filesystem::IoError& error) {
    return location_error_with_code(code, path, error.text());
}

// The child directory, none when it does not exist; a file or link in its place is an error.
model::Result<std::optional<OpenedDirectory>> optional_directory(const filesystem::FileSystem& fs,
                                                                 const FsDirectory& parent, std::string_view name,
                                                                 const std::filesystem::path& display, ErrorCode code) {
    auto child = fs.open_directory_at(parent, name);
    if (!child) {
        // NotFound alone means absent; any other failure keeps `code`, so a file or an unreadable
        // directory is not mistaken for an empty store.
        if (child.error().kind() == IoErrorKind::NotFound) {
            return std::optional<OpenedDirectory>{};
        }
        return std::unexpected(io(code, display, child.error()));
    }
    auto identity = fs.directory_identity(*child);
    if (!identity) {
        return std::unexpected(io(code, display, identity.error()));
    }
    return std::optional<OpenedDirectory>(OpenedDirectory{std::move(*child), *identity});
}

// Tells whether `name` in `dir` still refers to the open `file`. False means the entry no longer
// leads to that file; an error means the question could not be answered.
model::Result<bool> entry_names(const filesystem::FileSystem& fs, const FsDirectory& dir, std::string_view name,
                                const FsFile& file, const std::filesystem::path& display, ErrorCode code) {
    auto matches = fs.file_entry_matches(dir, name, file);
    if (!matches) {
        return std::unexpected(io(code, display, matches.error()));
    }
    return *matches;
}

// The two kinds of record have separate limits and error codes; a length exactly at the limit
// passes.
model::Result<void> check_record_size(const filesystem::FileSystem& fs, const FsFile& file,
                                      const std::filesystem::path& display, bool archived) {
    if (archived) {
        return check_archived_record_size(fs, file, display);
    }
    auto length = fs.file_len(file);
    if (!length) {
        return std::unexpected(io(ErrorCode::MergeRecordUnreadable, display, length.error()));
    }
    if (*length > open_record_byte_limit) {
        return std::unexpected(oversized_open_record(display, *length));
    }
    return {};
}

// The file read twice through two opens of one entry; both opens and both contents must agree.
model::Result<std::optional<CanonicalRecordLeaf>> read_leaf(const filesystem::FileSystem& fs, const FsDirectory& dir,
                                                            std::string_view name, const std::filesystem::path& display,
                                                            bool archived) {
    const ErrorCode code = archived ? ErrorCode::ArchivedRecordUnreadable : ErrorCode::MergeRecordUnreadable;
    auto first = fs.open_file_at(dir, name);
    if (!first) {
        // Absence is an answer only at this first open. Once the entry has been seen, a failure of
        // the second open is an error, NotFound included.
        if (first.error().kind() == IoErrorKind::NotFound) {
            return std::optional<CanonicalRecordLeaf>{};
        }
        return std::unexpected(io(code, display, first.error()));
    }
    // The size is checked before `read_all`, so a file over the limit is not loaded.
    QVT_TRY(check_record_size(fs, *first, display, archived));
    auto identity = fs.file_identity(*first);
    if (!identity) {
        return std::unexpected(io(code, display, identity.error()));
    }
    if (!QVT_TRY(entry_names(fs, dir, name, *first, display, code))) {
        return std::unexpected(changed_leaf(display));
    }
    auto bytes = fs.read_all(*first);
    if (!bytes) {
        return std::unexpected(io(code, display, bytes.error()));
    }
    // A second open goes through the name again, so it finds whatever file the name leads to by
    // now.
    auto second = fs.open_file_at(dir, name);
    if (!second) {
        return std::unexpected(io(code, display, second.error()));
    }
    if (!QVT_TRY(entry_names(fs, dir, name, *first, display, code))) {
        return std::unexpected(changed_leaf(display));
    }
    auto second_identity = fs.file_identity(*second);
    if (!second_identity) {
        return std::unexpected(io(code, display, second_identity.error()));
    }
    // With equal identities both handles are on one file; a file put in its place under the same
    // name fails here.
    if (*second_identity != *identity) {
        return std::unexpected(changed_leaf(display));
    }
    // Repeated because the same file may have grown since the first check.
    QVT_TRY(check_record_size(fs, *second, display, archived));
    if (!QVT_TRY(entry_names(fs, dir, name, *second, display, code))) {
        return std::unexpected(changed_leaf(display));
    }
    auto again = fs.read_all(*second);
    if (!again) {
        return std::unexpected(io(code, display, again.error()));
    }
    // The contents are compared too, since one file can be rewritten in place between the reads.
    if (*again != *bytes) {
        return std::unexpected(changed_leaf(display));
    }
    CanonicalRecordLeaf leaf;
    leaf.path = display;
    leaf.identity = *identity;
    leaf.archived = archived;
    // Shared and const: copies of the leaf share one buffer, which may be as large as the size
    // limit.
    leaf.bytes = std::make_shared<const std::string>(bytes->begin(), bytes->end());
    return std::optional<CanonicalRecordLeaf>(std::move(leaf));
}

bool same_leaf(const std::optional<CanonicalRecordLeaf>& a, const std::optional<CanonicalRecordLeaf>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || *a == *b;
}

}  // namespace

bool operator==(const CanonicalRecordLeaf& a, const CanonicalRecordLeaf& b) {
    // Compares the contents behind the pointers, since two observations hold separate buffers. The
    // pointers themselves are compared only when one is null: two nulls are equal, one null is
    // not.
    const bool same_bytes = (a.bytes && b.bytes) ? *a.bytes == *b.bytes : a.bytes == b.bytes;
    return a.archived == b.archived && a.path == b.path && a.identity == b.identity && same_bytes;
}

model::Result<void> check_archived_record_size(const filesystem::FileSystem& fs, const FsFile& file,
                                               const std::filesystem::path& display) {
    auto length = fs.file_len(file);
    if (!length) {
        return std::unexpected(io(ErrorCode::ArchivedRecordUnreadable, display, length.error()));
    }
    // The message spells out 64 MiB, so it has to change together with
    // `archived_record_byte_limit`.
    if (*length > archived_record_byte_limit) {
        return model::fail(ErrorCode::ArchivedRecordUnreadable,
                           "archived merge record '" + base::shown_name(display.string()) + "' holds " + std::to_string(*length) +
                               " bytes, more than the 64 MiB an archived record may hold; it was not read");
    }
    return {};
}

// Shared by the length checks and the check after reading, so `bytes` is either the reported
// length or the size actually read. Its text names the limit too and has to follow
// `open_record_byte_limit`.
model::ModelError oversized_open_record(const std::filesystem::path& path, std::uint64_t bytes) {
    return model::ModelError(ErrorCode::MergeRecordUnreadable,
                             "open merge record '" + base::shown_name(path.string()) + "' holds " +
                                 std::to_string(bytes) + " bytes, more than the 64 MiB an open record may hold; it "
                                                         "was not read");
}

// Reads the file once through one handle. Unlike `read_leaf` it makes no second observation and
// treats a missing file as an error.
model::Result<std::string> read_open_record_file(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto file = fs.open_file(path);
    if (!file) {
        return std::unexpected(unreadable(path, file.error()));
    }
    auto length = fs.file_len(*file);
    if (!length) {
        return std::unexpected(unreadable(path, length.error()));
    }
    if (*length > open_record_byte_limit) {
        return std::unexpected(oversized_open_record(path, *length));
    }
    auto bytes = fs.read_all(*file);
    if (!bytes) {
        return std::unexpected(unreadable(path, bytes.error()));
    }
    if (bytes->size() > open_record_byte_limit) {  // grew after its length was asked
        return std::unexpected(oversized_open_record(path, bytes->size()));
    }
    return std::string(bytes->begin(), bytes->end());
}

// Answers whether a record file already exists under this id, the open place first and then the
// archive; the flag is true for the archive. Only the entry's presence is asked, so a damaged
// record counts as well. A directory that cannot be opened gives none, the same as an absent one.
std::optional<TakenRecord> taken_record(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view merge_id) {
    // `.yaml` takes 5 bytes: where NAME_MAX is 255, an id of 250 bytes still fits and one of 251
    // is answered with none.
    if (!is_valid_merge_id(merge_id) || merge_id.size() + std::string_view(".yaml").size() > NAME_MAX) {
        return std::nullopt;
    }
    const std::string leaf = std::string(merge_id) + ".yaml";
    auto root_dir = fs.open_directory(root);
    if (!root_dir) {
        return std::nullopt;
    }
    auto qvt = fs.open_directory_at(*root_dir, ".qvt");
    if (!qvt) {
        return std::nullopt;
    }
    auto merge = fs.open_directory_at(*qvt, "merge");
    if (!merge) {
        return std::nullopt;
    }
    if (fs.metadata_at(*merge, leaf)) {
        return TakenRecord{root / merge_directory_name / leaf, false};
    }
    auto done = fs.open_directory_at(*merge, "done");
    if (done && fs.metadata_at(*done, leaf)) {
        return TakenRecord{root / done_directory_name / leaf, true};
    }
    return std::nullopt;
}

// Walks from the canonical root to the archive directory and hands back its handle. An absent
// `.qvt`, `merge` or `done` gives none; a failure at any step, or a file or link in the way, is
// ArchivedRecordUnreadable.
model::Result<std::optional<FsDirectory>> open_done_directory(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root) {
    constexpr ErrorCode code = ErrorCode::ArchivedRecordUnreadable;
    // Resolves links in the path to the root itself; below it each directory is opened by name
    // from its parent.
    auto canonical = fs.canonical_path(root);
    if (!canonical) {
        return std::unexpected(io(code, root, canonical.error()));
    }
    auto root_dir = fs.open_directory(*canonical);
    if (!root_dir) {
        return std::unexpected(io(code, *canonical, root_dir.error()));
    }
    auto qvt = QVT_TRY(optional_directory(fs, *root_dir, ".qvt", *canonical / ".qvt", code));
    if (!qvt) {
        return std::optional<FsDirectory>{};
    }
    auto merge = QVT_TRY(optional_directory(fs, qvt->handle, "merge", *canonical / ".qvt/merge", code));
    if (!merge) {
        return std::optional<FsDirectory>{};
    }
    auto done = QVT_TRY(optional_directory(fs, merge->handle, "done", *canonical / done_directory_name, code));
    if (!done) {
        return std::optional<FsDirectory>{};
    }
    return std::optional<FsDirectory>(std::move(done->handle));
}

// Finds a name beside the archive of `merge_id` that no entry holds. For `m1` it tries
// `m1.yaml.earlier`, then `m1.yaml.earlier-2`, and so on to `m1.yaml.earlier-1000`. Nothing is
// created, so the name is free just at the moment of the look and the caller must keep others from
// taking it.
model::Result<std::string> earlier_archive_name(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view merge_id) {
    const std::string first = std::string(merge_id) + ".yaml.earlier";
    auto done = QVT_TRY(open_done_directory(fs, root));
    if (!done) {
        return first;
    }
    constexpr int attempts = 1000;
    for (int number = 1; number <= attempts; ++number) {
        std::string name = number == 1 ? first : first + "-" + std::to_string(number);
        auto entry = fs.metadata_at(*done, name);
        if (!entry) {
            // NotFound is what proves a name free; any other failure leaves that open and ends the
            // search.
            if (entry.error().kind() == IoErrorKind::NotFound) {
                return name;
            }
            return std::unexpected(io(ErrorCode::ArchivedRecordUnreadable, root / done_directory_name / name,
                                      entry.error()));
        }
    }
    return model::fail(ErrorCode::MergeRecoveryRequired,
                       "no free name beside archived merge record '" + std::string(merge_id) + "' after " +
                           std::to_string(attempts) + " attempts");
}

// Checks that each store directory that exists is a real directory which can be opened; absent
// ones pass, and none is created. It stops at the first bad one, and the table decides the order.
model::Result<void> require_store_directories(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    // Each directory below its parent, by index into `opened` (0 is the root).
    struct Step {
        std::size_t parent;
        std::string_view name;
        std::string_view path;
        ErrorCode code;
    };
    // A row's result goes to `opened` at its index plus one, so a parent must stand above its
    // children. `stash` is row 3 and fills slot 4, which is the parent `bundles` names.
    static constexpr std::array<Step, 5> steps{{
        {0, ".qvt", ".qvt", ErrorCode::MergeRecordUnreadable},
        {1, "merge", ".qvt/merge", ErrorCode::MergeRecordUnreadable},
        {2, "done", ".qvt/merge/done", ErrorCode::ArchivedRecordUnreadable},
        {1, "stash", ".qvt/stash", ErrorCode::MergeRecordUnreadable},
        {4, "bundles", ".qvt/stash/bundles", ErrorCode::MergeRecordUnreadable},
    }};
    // Slots stay empty for absent directories; that is how a missing parent makes its children be
    // skipped.
    std::array<std::optional<FsDirectory>, steps.size() + 1> opened;
    auto root_dir = fs.open_directory(root);
    if (!root_dir) {
        return std::unexpected(io(ErrorCode::MergeRecordUnreadable, root, root_dir.error()));
    }
    opened[0] = std::move(*root_dir);
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const Step& step = steps[index];
        if (!opened[step.parent]) {
            continue;  // a directory that does not exist holds nothing
        }
        const FsDirectory& parent = *opened[step.parent];
        const std::filesystem::path display = root / step.path;
        // The kind is asked before the open, so that a link or a file gets the message that
        // explains what to do, not a plain open failure.
        auto entry = fs.metadata_at(parent, step.name);
        if (!entry) {
            if (entry.error().kind() == IoErrorKind::NotFound) {
                continue;
            }
            return std::unexpected(io(step.code, display, entry.error()));
        }
        if (entry->kind != filesystem::FsKind::Directory) {
            const std::string what = entry->kind == filesystem::FsKind::Symlink ? "a symbolic link"
                                     : entry->kind == filesystem::FsKind::File  ? "a file"
                                                                                : "something other than a directory";
            return std::unexpected(location_error_with_code(
                step.code, display,
                what + " stands where the merge keeps its records, and the merge reads and writes there through no "
                       "link, so nothing was changed; put a directory of its own there, holding what that one "
                       "holds, and run the command again"));
        }
        auto child = fs.open_directory_at(parent, step.name);
        if (!child) {
            return std::unexpected(io(step.code, display, child.error()));
        }
        opened[index + 1] = std::move(*child);
    }
    return {};
}

model::ModelError location_error_with_code(ErrorCode code, const std::filesystem::path& path, std::string_view detail) {
    return model::ModelError(code, "canonical merge record location '" + base::shown_name(path.string()) + "' is unreadable: " +
                                       std::string(detail));
}

model::ModelError changed_leaf(const std::filesystem::path& path) {
    return model::ModelError(ErrorCode::MergeRecoveryRequired,
                             "canonical merge record leaf '" + base::shown_name(path.string()) + "' changed during observation");
}

model::ModelError changed_parent(const std::filesystem::path& path) {
    return model::ModelError(ErrorCode::MergeRecoveryRequired,
                             "canonical merge record parent '" + base::shown_name(path.string()) + "' changed during observation");
}

// Reads the open and the archived record of one merge as a pair that two passes found the same.
// The first pass opens the parents and reads both leaves; the second confirms the parents and
// reads the leaves again. A missing parent or leaf is an empty answer, while a difference between
// the passes is MergeRecoveryRequired. Both leaves may be present; the caller has to judge that.
model::Result<CanonicalMergeLocations> acquire_canonical_merge_locations_in(const filesystem::FileSystem& fs,
                                                                            const std::filesystem::path& root,
                                                                            std::string_view merge_id) {
    if (!is_valid_merge_id(merge_id)) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + base::escaped_operand(merge_id) + "'");
    }
    // No file can have a name longer than this, so such an id names no record: it is answered as
    // any id without one is, and its name is never handed to the system.
    if (merge_id.size() + std::string_view(".yaml").size() > NAME_MAX) {
        return CanonicalMergeLocations{};
    }
    constexpr ErrorCode open_code = ErrorCode::MergeRecordUnreadable;
    constexpr ErrorCode done_code = ErrorCode::ArchivedRecordUnreadable;

    auto canonical = fs.canonical_path(root);
    if (!canonical) {
        return std::unexpected(io(open_code, root, canonical.error()));
    }
    const std::filesystem::path& canonical_root = *canonical;
    const std::filesystem::path qvt_display = canonical_root / ".qvt";
    const std::filesystem::path merge_display = qvt_display / "merge";
    const std::filesystem::path done_display = merge_display / "done";
    const std::string leaf_name = std::string(merge_id) + ".yaml";

    auto root_dir = fs.open_directory(canonical_root);
    if (!root_dir) {
        return std::unexpected(io(open_code, canonical_root, root_dir.error()));
    }
    auto root_identity = fs.directory_identity(*root_dir);
    if (!root_identity) {
        return std::unexpected(io(open_code, canonical_root, root_identity.error()));
    }
    auto qvt = QVT_TRY(optional_directory(fs, *root_dir, ".qvt", qvt_display, open_code));
    if (!qvt) {
        return CanonicalMergeLocations{};
    }
    auto merge = QVT_TRY(optional_directory(fs, qvt->handle, "merge", merge_display, open_code));
    if (!merge) {
        return CanonicalMergeLocations{};
    }
    CanonicalMergeLocations first;
    first.open = QVT_TRY(read_leaf(fs, merge->handle, leaf_name, merge_display / leaf_name, false));
    // `done` may be missing while an open record is still answered; `archived` then stays empty.
    auto done = QVT_TRY(optional_directory(fs, merge->handle, "done", done_display, done_code));
    if (done) {
        first.archived = QVT_TRY(read_leaf(fs, done->handle, leaf_name, done_display / leaf_name, true));
    }

    // Second observation: the same parents, then the same leaves.
    auto root_again = fs.open_directory(canonical_root);
    // Opened by path again: the old handle would stay on the old directory even if another now
    // stands at that path.
    if (!root_again) {
        return std::unexpected(io(open_code, canonical_root, root_again.error()));
    }
    auto root_again_identity = fs.directory_identity(*root_again);
    if (!root_again_identity) {
        return std::unexpected(io(open_code, canonical_root, root_again_identity.error()));
    }
    if (*root_again_identity != *root_identity) {
        return std::unexpected(changed_parent(merge_display));
    }
    // The name must still lead to the open child, and the child must still have the identity taken
    // at its opening.
    const auto still_names = [&](const FsDirectory& parent, std::string_view name, const OpenedDirectory& child,
                                 const std::filesystem::path& display) -> model::Result<bool> {
        auto matches = fs.directory_entry_matches(parent, name, child.handle);
        if (!matches) {
            return std::unexpected(io(open_code, display, matches.error()));
        }
        if (!*matches) {
            return false;
        }
        auto identity = fs.directory_identity(child.handle);
        if (!identity) {
            return std::unexpected(io(open_code, display, identity.error()));
        }
        return *identity == child.identity;
    };
    if (!QVT_TRY(still_names(*root_dir, ".qvt", *qvt, qvt_display)) ||
        !QVT_TRY(still_names(qvt->handle, "merge", *merge, merge_display))) {
        return std::unexpected(changed_parent(merge_display));
    }
    // `done` is opened anew, unlike `merge`, because it may have appeared or gone since the first
    // pass; either counts as a change, as does another directory in its place.
    auto done_again = QVT_TRY(optional_directory(fs, merge->handle, "done", done_display, done_code));
    if (done.has_value() != done_again.has_value() || (done && done->identity != done_again->identity)) {
        return std::unexpected(changed_parent(done_display));
    }
    CanonicalMergeLocations second;
    second.open = QVT_TRY(read_leaf(fs, merge->handle, leaf_name, merge_display / leaf_name, false));
    if (done_again) {
        second.archived = QVT_TRY(read_leaf(fs, done_again->handle, leaf_name, done_display / leaf_name, true));
    }
    // Each `read_leaf` compares its own two reads; this compares the passes, and so catches a
    // record moved from open to archived between them.
    if (!same_leaf(first.open, second.open) || !same_leaf(first.archived, second.archived)) {
        return model::fail(ErrorCode::MergeRecoveryRequired,
                           "canonical merge record leaves for '" + std::string(merge_id) + "' changed during observation");
    }
    return first;
}

}  // namespace qvt::merge_record::store
