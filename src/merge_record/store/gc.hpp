#pragma once

// Collecting archived merge records: one merge's archive once it is proven to be a well-formed
// archive of that merge, or, without a merge, retention: the 20 newest archives that hold no
// backup-ref evidence stay, older ones go, and archives with evidence or that do not read are
// never touched. The merge command holds the workspace mutator lock while either runs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "merge_record/v0/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::store {

inline constexpr std::size_t retention_limit = 20;

class MergeStore {
public:
    virtual ~MergeStore() = default;
    // With an identifier: that merge's archive; without: retention.
    [[nodiscard]] virtual model::Result<void> gc(const std::filesystem::path& root,
                                                 const std::optional<std::string>& merge_id) const = 0;
    // Removes one merge's archive that the caller has itself read and proven under the lock.
    [[nodiscard]] virtual model::Result<void> discard_archived(const std::filesystem::path& root,
                                                               std::string_view merge_id) const = 0;
};

// The store over the workspace's files; stateless.
class FileMergeStore final : public MergeStore {
public:
    explicit FileMergeStore(filesystem::FileSystemPtr fs) : fs_(std::move(fs)) {}
    [[nodiscard]] model::Result<void> gc(const std::filesystem::path& root,
                                         const std::optional<std::string>& merge_id) const override;
    [[nodiscard]] model::Result<void> discard_archived(const std::filesystem::path& root,
                                                       std::string_view merge_id) const override;

private:
    filesystem::FileSystemPtr fs_;
};

// MergeRecoveryRequired for an invalid id, OperationNotFound "archived merge record '{}' was not
// found", the archived read's error (nothing deleted), IoError for the removal or the flush.
[[nodiscard]] model::Result<void> collect_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                   std::string_view merge_id);
// IoError for the removal or the flush; nothing is read.
[[nodiscard]] model::Result<void> discard_archived(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                   std::string_view merge_id);
[[nodiscard]] model::Result<void> enforce_retention(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root);

// A backup ref named in any participant's or the publication root's evidence.
[[nodiscard]] bool has_preservation_evidence(const v0::MergeOperationRecordV0& record);

}  // namespace qvt::merge_record::store
