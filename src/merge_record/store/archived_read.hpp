#pragma once

// One archived record file tied to its content: a regular file whose bytes read as an archived
// record (either version) of the merge its file name claims, in a terminal state. No lock is
// taken; the callers that change the store hold the workspace mutator lock.

#include <filesystem>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "merge_record/v0/record.hpp"
#include "model/error.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::store {

struct ArchivedRecordRead {
    yaml::Value tree;
    v0::MergeOperationRecordV0 record;
};

// The entry `name` of the archive directory `done`, opened without following a link.
// ArchivedRecordUnreadable for an entry that is missing, not a regular file, unreadable or larger
// than the archived-record limit, and for a record of another merge or not terminal; the
// decode's own error otherwise. `display` names the file in errors.
[[nodiscard]] model::Result<ArchivedRecordRead> read_archived_record_at(const filesystem::FileSystem& fs,
                                                                        const filesystem::FsDirectory& done,
                                                                        std::string_view name,
                                                                        const std::filesystem::path& display);

}  // namespace qvt::merge_record::store
