#pragma once

// Where merge records live under a workspace root: the open record `.qvt/merge/<id>.yaml`
// while a merge runs, the archived record `.qvt/merge/done/<id>.yaml` once it ended. No locks
// are taken here; callers that change the store hold the workspace mutator lock.

#include <filesystem>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "filesystem/io_error.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::store {

inline constexpr std::string_view merge_directory_name = ".qvt/merge";
inline constexpr std::string_view done_directory_name = ".qvt/merge/done";
inline constexpr std::string_view record_extension = "yaml";

[[nodiscard]] std::filesystem::path merge_directory(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path done_directory(const std::filesystem::path& root);
// The identifier is not checked here.
[[nodiscard]] std::filesystem::path open_path(const std::filesystem::path& root, std::string_view merge_id);
[[nodiscard]] std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id);

// Non-empty, ASCII letters, digits, ".", "_" and "-" only, and neither "." nor "..".
[[nodiscard]] bool is_valid_merge_id(std::string_view merge_id);

// Whether the name's extension (after its last ".", a name whose only "." leads has none) is
// exactly "yaml". The entry's type does not matter.
[[nodiscard]] bool is_record_file_name(std::string_view name);

// Of the path itself, links not followed: a dangling link exists.
[[nodiscard]] model::Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path);
// The record files of a directory as full paths, by name bytes; nothing when it does not exist.
[[nodiscard]] model::Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& dir);

// MergeRecordUnreadable "merge record at '{}' is unreadable: {}".
[[nodiscard]] model::ModelError unreadable(const std::filesystem::path& path, std::string_view detail);
[[nodiscard]] model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error);

}  // namespace qvt::merge_record::store
