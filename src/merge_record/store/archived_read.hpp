#pragma once

// One archived record file tied to its content: a regular file whose bytes read as an archived
// record (either version) of the merge its file name claims, in a terminal state. No lock is
// taken; the callers that change the store hold the workspace mutator lock.

#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "merge_record/v0/record.hpp"
#include "model/error.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::store {

struct ArchivedRecordRead {
    yaml::Value tree;
    v0::MergeOperationRecordV0 record;
};

// ArchivedRecordUnreadable for a file that is missing, not regular or unreadable and for a
// record of another merge or not terminal; the decode's own error otherwise.
[[nodiscard]] model::Result<ArchivedRecordRead> read_archived_record(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& path);

}  // namespace qvt::merge_record::store
