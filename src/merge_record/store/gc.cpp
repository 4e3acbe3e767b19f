/*
 * Deletes archived merge records from the done directory, either one named merge or whatever lies
 * beyond the retention limit. `gc` picks between `collect_archived` and `enforce_retention`;
 * `discard_archived` skips the proof because its caller has done it. All three open the directory
 * once, remove entries through that handle and sync it after the last removal. An error before a
 * removal leaves the archive in place.
 */
#include "merge_record/store/gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "merge_record/store/archived_read.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge_record::store {
namespace {

// Seconds and nanoseconds since the UNIX epoch, compared as one number; zero when unknown.
struct ModifiedAt {
    // Declared before the nanoseconds because the defaulted comparison goes in member order: 5 s
    // 900 ns is older than 6 s 0 ns.
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend auto operator<=>(const ModifiedAt&, const ModifiedAt&) = default;
};

struct RetentionCandidate {
    ModifiedAt modified;
    // Full display path; removal uses just its last part, relative to the open handle.
    std::filesystem::path path;
};

bool names_backup_ref(const std::vector<v1::PreservationEvidence>& rows) {
    return std::ranges::any_of(rows, [](const v1::PreservationEvidence& row) { return row.backup_ref.has_value(); });
}

// Newest first; equal times by path, larger first.
bool newer_first(const RetentionCandidate& a, const RetentionCandidate& b) {
    // Archive names in one directory differ, so the tie-break on the path leaves no two candidates
    // equal and the choice of what goes is repeatable.
    if (a.modified != b.modified) {
        return a.modified > b.modified;
    }
    return b.path < a.path;
}

}  // namespace

bool has_preservation_evidence(const v0::MergeOperationRecordV0& record) {
    if (std::ranges::any_of(record.participants,
                            [](const auto& entry) { return names_backup_ref(entry.second.preservation); })) {
        return true;
    }
    return record.publication && names_backup_ref(record.publication->root_preservation);
}

namespace {

// The archive directory and how errors name it.
struct DoneDirectory {
    filesystem::FsDirectory handle;
    std::filesystem::path display;
};

// Every removal goes through the handle: a link at `.qvt/merge` or `.qvt/merge/done`, put there
// after a check by path, would otherwise lead the removal into another directory.
model::Result<std::optional<DoneDirectory>> open_done(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& root) {
    std::optional<filesystem::FsDirectory> handle = QVT_TRY(open_done_directory(fs, root));
    if (!handle) {
        return std::optional<DoneDirectory>{};
    }
    return std::optional<DoneDirectory>(DoneDirectory{std::move(*handle), done_directory(root)});
}

model::Result<void> remove_archive(const filesystem::FileSystem& fs, const DoneDirectory& done,
                                   std::string_view name) {
    if (auto removed = fs.remove_file_at(done.handle, name); !removed) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    return {};
}

model::Result<void> flush_done(const filesystem::FileSystem& fs, const DoneDirectory& done) {
    if (auto synced = fs.sync_directory_at(done.handle); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    return {};
}

model::ModelError archive_not_found(std::string_view merge_id) {
    return model::ModelError(model::ErrorCode::OperationNotFound,
                             "archived merge record '" + base::bounded_operand(merge_id) + "' was not found");
}

// Seconds and nanoseconds of the entry itself, links not followed.
ModifiedAt entry_modification_time(const std::filesystem::path& path) {
    struct stat st {};
    // Zero makes a file whose time cannot be read sort as the oldest. Times before 1970 take the
    // same path, since a negative value cast to unsigned would come out huge and sort as the
    // newest.
    if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

model::Result<void> collect_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                     std::string_view merge_id) {
    // The id becomes a file name below, so it is checked before any name is built from it.
    if (!is_valid_merge_id(merge_id)) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + base::bounded_operand(merge_id) + "'");
    }
    const std::optional<DoneDirectory> done = QVT_TRY(open_done(fs, root));
    if (!done) {
        return std::unexpected(archive_not_found(merge_id));
    }
    const std::string name = std::string(merge_id) + "." + std::string(record_extension);
    // Asked first so that a missing archive is reported as not found; the read below would turn a
    // failed open into an unreadable record.
    if (auto present = fs.metadata_at(done->handle, name); !present) {
        if (present.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::unexpected(archive_not_found(merge_id));
        }
        return std::unexpected(unreadable(done->display / name, present.error()));
    }
    // The record itself is not needed: a failed read returns here, before the removal, and the
    // file stays.
    QVT_TRY(read_archived_record_at(fs, done->handle, name, done->display / name));
    QVT_TRY(remove_archive(fs, *done, name));
    return flush_done(fs, *done);
}

// Removes by name alone. A missing archive directory is reported as not found, but a failed
// removal inside it comes back as an I/O error.
model::Result<void> discard_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                     std::string_view merge_id) {
    const std::optional<DoneDirectory> done = QVT_TRY(open_done(fs, root));
    if (!done) {
        return std::unexpected(archive_not_found(merge_id));
    }
    QVT_TRY(remove_archive(fs, *done, std::string(merge_id) + "." + std::string(record_extension)));
    return flush_done(fs, *done);
}

model::Result<void> enforce_retention(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::optional<DoneDirectory> done = QVT_TRY(open_done(fs, root));
    // Without an archive directory there is nothing to retain, so this is success, unlike in the
    // two calls above.
    if (!done) {
        return {};
    }
    auto entries = fs.read_directory_at(done->handle);
    if (!entries) {
        return std::unexpected(unreadable(done->display, entries.error()));
    }
    std::vector<std::string> names;
    for (const filesystem::FsDirectoryEntry& entry : *entries) {
        if (is_record_file_name(entry.name)) {
            names.push_back(entry.name);
        }
    }
    // Byte order of the names; std::string compares as unsigned bytes.
    std::ranges::sort(names);
    std::vector<RetentionCandidate> candidates;
    for (const std::string& name : names) {
        const std::filesystem::path display = done->display / name;
        auto read = read_archived_record_at(fs, done->handle, name, display);
        // Skipped archives stay and take none of the retained places: they are left out of the
        // count as well as out of the removal.
        if (!read || has_preservation_evidence(read->record)) {
            continue;
        }
        candidates.push_back({entry_modification_time(display), display});
    }
    std::ranges::stable_sort(candidates, newer_first);
    // The first `retention_limit` candidates are the newest and stay. With 23 candidates indexes
    // 20, 21 and 22 are removed; with 20 or fewer the loop does not run.
    for (std::size_t i = retention_limit; i < candidates.size(); ++i) {
        QVT_TRY(remove_archive(fs, *done, candidates[i].path.filename().native()));
    }
    return flush_done(fs, *done);
}

model::Result<void> FileMergeStore::gc(const std::filesystem::path& root,
                                       const std::optional<std::string>& merge_id) const {
    if (merge_id) {
        return collect_archived(*fs_, root, *merge_id);
    }
    return enforce_retention(*fs_, root);
}

model::Result<void> FileMergeStore::discard_archived(const std::filesystem::path& root,
                                                     std::string_view merge_id) const {
    // Qualified, because the plain name here would find this member and not the free function.
    return store::discard_archived(*fs_, root, merge_id);
}

}  // namespace qvt::merge_record::store
