/*
 * Maps a workspace root and a merge id to the files that hold open and finished merge records, and
 * lists those files. done_directory builds on merge_directory, and open_path and done_path append
 * the id to one or the other, so the layout is settled in two functions. The lookups tell a
 * missing path from one that cannot be read: the first is an ordinary answer, the second an error.
 */
#include "merge_record/store/paths.hpp"

#include "base/strings.hpp"

#include <algorithm>
#include <string>

namespace qvt::merge_record::store {

std::filesystem::path merge_directory(const std::filesystem::path& root) {
    return root / ".qvt" / "merge";
}

std::filesystem::path done_directory(const std::filesystem::path& root) {
    return merge_directory(root) / "done";
}

std::filesystem::path open_path(const std::filesystem::path& root, std::string_view merge_id) {
    return merge_directory(root) / (std::string(merge_id) + ".yaml");
}

std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id) {
    return done_directory(root) / (std::string(merge_id) + ".yaml");
}

bool is_valid_merge_id(std::string_view merge_id) {
    // all_of is true for an empty range, so the empty id needs its own test. "." and ".." are made
    // of allowed characters and would pass it too.
    if (merge_id.empty() || merge_id == "." || merge_id == "..") {
        return false;
    }
    return std::ranges::all_of(merge_id, base::is_portable_char);
}

bool is_record_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "a.b.yaml" passes, since only the part after the last dot counts. ".yaml" has its dot at 0
    // and fails, as does "yaml" with no dot.
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    return name.substr(dot + 1) == record_extension;
}

model::Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (metadata) {
        return true;
    }
    if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
        return false;
    }
    return std::unexpected(unreadable(path, metadata.error()));
}

model::Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& dir) {
    auto entries = fs.read_directory(dir);
    if (!entries) {
        if (entries.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::vector<std::filesystem::path>{};
        }
        return std::unexpected(unreadable(dir, entries.error()));
    }
    std::vector<std::string> names;
    for (const filesystem::FsDirectoryEntry& entry : *entries) {
        // Listing the merge directory can also yield the nested "done" directory, which has no
        // extension and is dropped here.
        if (is_record_file_name(entry.name)) {
            names.push_back(entry.name);
        }
    }
    // Byte order of the names; std::string compares as unsigned bytes.
    std::ranges::sort(names);
    std::vector<std::filesystem::path> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) {
        paths.push_back(dir / name);
    }
    return paths;
}

model::ModelError unreadable(const std::filesystem::path& path, std::string_view detail) {
    return model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                             "merge record at '" + path.string() + "' is unreadable: " + std::string(detail));
}

model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error) {
    return unreadable(path, error.text());
}

}  // namespace qvt::merge_record::store
