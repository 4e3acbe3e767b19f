#include "merge_record/store/gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "merge_record/store/archived_read.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge_record::store {
namespace {

// Seconds and nanoseconds since the UNIX epoch, compared as one number; zero when unknown.
struct ModifiedAt {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend auto operator<=>(const ModifiedAt&, const ModifiedAt&) = default;
};

struct RetentionCandidate {
    ModifiedAt modified;
    std::filesystem::path path;
};

bool names_backup_ref(const std::vector<v1::PreservationEvidence>& rows) {
    return std::ranges::any_of(rows, [](const v1::PreservationEvidence& row) { return row.backup_ref.has_value(); });
}

// Links followed: the time of what the name leads to.
ModifiedAt modification_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Newest first; equal times by path, larger first.
bool newer_first(const RetentionCandidate& a, const RetentionCandidate& b) {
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

model::Result<void> collect_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                     std::string_view merge_id) {
    if (!is_valid_merge_id(merge_id)) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + std::string(merge_id) + "'");
    }
    const std::filesystem::path path = done_path(root, merge_id);
    if (!QVT_TRY(path_exists(fs, path))) {
        return model::fail(model::ErrorCode::OperationNotFound,
                           "archived merge record '" + std::string(merge_id) + "' was not found");
    }
    if (auto read = read_archived_record(fs, path); !read) {
        return std::unexpected(std::move(read).error());
    }
    return discard_archived(fs, root, merge_id);
}

model::Result<void> discard_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                     std::string_view merge_id) {
    if (auto removed = fs.remove_file(done_path(root, merge_id)); !removed) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    if (auto synced = fs.sync_directory(done_directory(root)); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    return {};
}

model::Result<void> enforce_retention(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path done = done_directory(root);
    const std::vector<std::filesystem::path> paths = QVT_TRY(record_files(fs, done));
    std::vector<RetentionCandidate> candidates;
    for (const std::filesystem::path& path : paths) {
        auto read = read_archived_record(fs, path);
        if (!read || has_preservation_evidence(read->record)) {
            continue;
        }
        candidates.push_back({modification_time(path), path});
    }
    std::ranges::stable_sort(candidates, newer_first);
    for (std::size_t i = retention_limit; i < candidates.size(); ++i) {
        if (auto removed = fs.remove_file(candidates[i].path); !removed) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    }
    if (QVT_TRY(path_exists(fs, done))) {
        if (auto synced = fs.sync_directory(done); !synced) {
            return std::unexpected(filesystem::io_error(synced.error()));
        }
    }
    return {};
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
    return store::discard_archived(*fs_, root, merge_id);
}

}  // namespace qvt::merge_record::store
