#pragma once

// The checked store of the open v1 merge record over the command's filesystem service: the
// implementation of `merge_record::store::OpenRecordStore` the merge engine uses, with the
// reads and the snapshot construction it is made of, which the archive and status share.
//
//   const CheckedV1Store store(fs, decision);          // one per command; keeps no state
//   auto created = store.create_open(lease, root, record);
//   auto snapshot = store.load_open(root, merge_id);
//   auto next = store.commit(lease, *snapshot, std::move(rewrite));

#include <filesystem>
#include <optional>
#include <string_view>

#include "checked/crash_recovery.hpp"
#include "filesystem/filesystem.hpp"
#include "merge_record/store/open_store.hpp"
#include "model/error.hpp"

namespace qvt::merge::store {

using merge_record::store::OpenRecordWriteLease;
using merge_record::store::PreparedOpenRewrite;
using merge_record::store::StoredOpenRecord;

namespace rewrite {

// The bytes of a regular file reached without a symbolic link: anything else is refused
// ("record path '{}' is not a regular file", "record path '{}' traverses a symbolic link",
// MergeRecordUnreadable); a failed call is IoError.
[[nodiscard]] model::Result<filesystem::FsBytes> read_regular(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& path);

// Whether anything (a dangling link too) is at the path; only "not found" is absence.
[[nodiscard]] model::Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// The name of the `sequence`-th temporary of a rewrite of `open_path` by process `pid`:
// "<merge id>.yaml.<pid>.<sequence>.v1.tmp", the two numbers in hex of fixed width (8 and 16
// digits), so the name is as long whatever the process id or the count of rewrites; a merge id too
// long for that (a record an earlier build opened) is cut to what fits.
[[nodiscard]] std::string temporary_name(const std::filesystem::path& open_path, std::uint32_t pid,
                                         std::uint64_t sequence);

}  // namespace rewrite

// A snapshot of `bytes` read from `open_path`, which must lie in the canonical ".qvt/merge" of
// `root` and be named after the decoded record's identifier.
[[nodiscard]] model::Result<StoredOpenRecord> from_open_bytes_in(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root,
                                                                 const std::filesystem::path& open_path,
                                                                 std::span<const std::uint8_t> bytes);

class CheckedV1Store final : public merge_record::store::OpenRecordStore {
public:
    // `decision` is the crash-recovery decision of a start, used by `create_open` only: without
    // durable identities the open record is written plainly (never replacing one), else through
    // the checked single-file creation.
    explicit CheckedV1Store(filesystem::FileSystemPtr fs,
                            std::optional<checked::CrashRecoveryDecision> decision = std::nullopt)
        : fs_(std::move(fs)), decision_(std::move(decision)) {}

    [[nodiscard]] model::Result<StoredOpenRecord> create_open(
        const OpenRecordWriteLease& lease, const std::filesystem::path& root,
        const merge_record::v1::MergeOperationRecordV1& record) const override;
    [[nodiscard]] model::Result<StoredOpenRecord> load_open(const std::filesystem::path& root,
                                                            std::string_view merge_id) const override;
    [[nodiscard]] model::Result<StoredOpenRecord> commit(const OpenRecordWriteLease& lease,
                                                         const StoredOpenRecord& from,
                                                         PreparedOpenRewrite rewrite) const override;
    [[nodiscard]] model::Result<void> reload_unchanged(StoredOpenRecord& snapshot) const override;
    [[nodiscard]] model::Result<void> archive(const OpenRecordWriteLease& lease,
                                              const StoredOpenRecord& terminal) const override;

    [[nodiscard]] const filesystem::FileSystemPtr& fs() const { return fs_; }

private:
    filesystem::FileSystemPtr fs_;
    std::optional<checked::CrashRecoveryDecision> decision_;
};

}  // namespace qvt::merge::store
