/*
 * Lets a test break one file operation at a chosen moment and then inspect the order of
 * operations. The overrides written out in full first go through step(), which logs the call,
 * raises its counter and compares that with the planned failure; only on success does the call
 * reach native_. An injected failure therefore leaves the disk untouched by that call. The methods
 * generated by the macro go straight to native_. Log, counters and plans are plain containers
 * without a lock, so calls must come from one thread at a time.
 */
#pragma once

// A FileSystem that delegates to the native one and fails a chosen call of a chosen mutating
// primitive, recording every mutating call it sees.

#include <map>
#include <string>
#include <vector>

#include "filesystem/native.hpp"

namespace qvt::test {

// Plan failures with fail() before running the code under test, and read log() afterwards.
// Counters start with the object and are never reset, so on an object already in use `nth`
// includes the calls made so far. Each operation name holds one plan: a second fail() for it
// replaces the first.
class FaultFileSystem final : public filesystem::FileSystem {
public:
    // Fails the `nth` (from 1) call of `operation` ("create_file_at", "write_at", "sync_file",
    // "rename", "sync_directory", "remove_file_at", "create_directory_at") with EIO.
    void fail(std::string operation, int nth) { failures_[std::move(operation)] = nth; }
    // The reference refers to the live log, so it also shows calls made after it was obtained. A
    // later call may reallocate the vector, so iterators and element references must not be kept
    // across calls.
    [[nodiscard]] const std::vector<std::string>& log() const { return log_; }

    // clang-format off
#define QVT_DELEGATE(ret, name, params, args) \
    ret name params const override { return native_->name args; }
    // Methods forwarded in this list bypass step(): they appear in no log entry, move no counter,
    // and a fail() planned under their name never fires. That holds for set_len, rename_at,
    // remove_directory_at, sync_directory_at and create_private_file_at too. To make one of them
    // fail on demand, take it out of the list and write it out like the overrides below.
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsLegacyObjectIdentity>, legacy_directory_identity, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsLegacyObjectIdentity>, legacy_file_identity, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsLegacyRenameDomain>, legacy_rename_domain, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<std::unique_ptr<filesystem::FsDirectoryNames>>, directory_names, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsFile>, open_publication_source, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsMetadata>, file_metadata, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsSupportProfile, support_profile, (), ())
    QVT_DELEGATE(filesystem::FsFactResult<filesystem::FsObjectIdentity>, persistent_directory_identity, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsFactResult<filesystem::FsObjectIdentity>, persistent_file_identity, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsFactResult<filesystem::FsLookupMode>, lookup_mode, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsFactResult<filesystem::FsBytes>, rename_domain, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsFactResult<filesystem::FsVolumeDescription>, describe_volume, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<std::filesystem::path>, canonical_path, (const std::filesystem::path& p), (p))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsMetadata>, metadata, (const std::filesystem::path& p), (p))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsMetadata>, metadata_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<std::filesystem::path>, link_target, (const std::filesystem::path& p), (p))
    QVT_DELEGATE(filesystem::FsResult<void>, remove_directory_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsDirectory>, open_directory, (const std::filesystem::path& p), (p))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsDirectory>, clone_directory, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsDirectory>, open_directory_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsFile>, open_file_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsFile>, open_lock_file_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsFile>, open_file_for_write_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsFile>, create_private_file_at, (const filesystem::FsDirectory& d, std::string_view n), (d, n))
    QVT_DELEGATE(filesystem::FsResult<std::size_t>, read_at, (const filesystem::FsFile& f, std::uint64_t o, std::span<std::uint8_t> b), (f, o, b))
    QVT_DELEGATE(filesystem::FsResult<std::uint64_t>, file_len, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsResult<void>, set_len, (const filesystem::FsFile& f, std::uint64_t l), (f, l))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsIdentity>, directory_identity, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<filesystem::FsIdentity>, file_identity, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsResult<void>, sync_directory_at, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<std::vector<filesystem::FsDirectoryEntry>>, read_directory_at, (const filesystem::FsDirectory& d), (d))
    QVT_DELEGATE(filesystem::FsResult<bool>, directory_entry_matches, (const filesystem::FsDirectory& d, std::string_view n, const filesystem::FsDirectory& e), (d, n, e))
    QVT_DELEGATE(filesystem::FsResult<bool>, file_entry_matches, (const filesystem::FsDirectory& d, std::string_view n, const filesystem::FsFile& e), (d, n, e))
    QVT_DELEGATE(filesystem::FsResult<std::optional<filesystem::FsLockGuard>>, try_lock_file, (const filesystem::FsFile& f), (f))
    QVT_DELEGATE(filesystem::FsResult<void>, rename_at, (const filesystem::FsDirectory& a, std::string_view b, const filesystem::FsDirectory& c, std::string_view d, bool e), (a, b, c, d, e))
#undef QVT_DELEGATE
    // clang-format on

    filesystem::FsResult<void> create_directory_at(const filesystem::FsDirectory& d, std::string_view n) const override {
        // step() has to come before the native call; the other way round, the directory would
        // already exist when the caller is told that creating it failed.
        QVT_TRY(step("create_directory_at", std::string(n)));
        return native_->create_directory_at(d, n);
    }
    filesystem::FsResult<filesystem::FsFile> create_file_at(const filesystem::FsDirectory& d,
                                                            std::string_view n) const override {
        // A planned failure here means that no file was created, so the caller has no handle to
        // write to or close.
        QVT_TRY(step("create_file_at", std::string(n)));
        return native_->create_file_at(d, n);
    }
    filesystem::FsResult<std::size_t> write_at(const filesystem::FsFile& f, std::uint64_t o,
                                               std::span<const std::uint8_t> b) const override {
        // An open file has no name to report, so the log entry is just "write_at". Calls are
        // counted, not files: data written in two pieces uses up two counts.
        QVT_TRY(step("write_at", ""));
        return native_->write_at(f, o, b);
    }
    filesystem::FsResult<void> sync_file(const filesystem::FsFile& f) const override {
        // When this fails, earlier writes to the file have already reached native_; only the flush
        // is withheld.
        QVT_TRY(step("sync_file", ""));
        return native_->sync_file(f);
    }
    filesystem::FsResult<void> remove_file_at(const filesystem::FsDirectory& d, std::string_view n) const override {
        // On an injected failure the file stays in place, which lets a test see what remains when
        // clean-up itself fails.
        QVT_TRY(step("remove_file_at", std::string(n)));
        return native_->remove_file_at(d, n);
    }
    filesystem::FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                      bool no_replace) const override {
        // Only the last path components are logged, as in "rename a.tmp -> a", so expected entries
        // do not depend on where the temporary directory lies. A failure here leaves both names as
        // they were.
        QVT_TRY(step("rename", from.filename().string() + " -> " + to.filename().string()));
        return native_->rename(from, to, no_replace);
    }
    filesystem::FsResult<void> sync_directory(const std::filesystem::path& p) const override {
        // Unlike rename, this logs the whole path, so an expected entry must be built from the
        // test's own directory.
        QVT_TRY(step("sync_directory", p.string()));
        return native_->sync_directory(p);
    }

private:
    // With fail("write_at", 2), the first call counts 1 and passes, the second counts 2 and
    // returns EIO, and the third counts 3 and passes again. A plan thus fires once. Because
    // counting starts at 1, an `nth` of 0 or less never fires, nor does one whose count has
    // already gone by.
    filesystem::FsResult<void> step(const std::string& operation, const std::string& detail) const {
        // Logging comes before the check, so the failing call is in the log as well; an entry
        // means the call was attempted, not that it succeeded.
        log_.push_back(detail.empty() ? operation : operation + " " + detail);
        // operator[] creates a missing counter as 0, so the first call of an operation gives 1.
        const int count = ++counts_[operation];
        const auto planned = failures_.find(operation);
        if (planned != failures_.end() && planned->second == count) {
            return std::unexpected(filesystem::IoError::from_os(EIO));
        }
        return {};
    }

    // Calls that are not made to fail act on the real disk, so tests need a directory of their
    // own.
    filesystem::FileSystemPtr native_ = filesystem::NativeFileSystem::create();
    std::map<std::string, int> failures_;
    // Mutable because the overrides are const and still have to count and log; failures_ changes
    // only through the non-const fail().
    mutable std::map<std::string, int> counts_;
    mutable std::vector<std::string> log_;
};

}  // namespace qvt::test
