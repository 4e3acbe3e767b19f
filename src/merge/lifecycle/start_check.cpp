/*
 * Compares the live repository with what a merge record captured, and returns success only if the
 * two still agree. The checks run in a fixed order and stop at the first failure: another open
 * merge, the two baseline files, the root HEAD, then the selected targets. Differences come back
 * as the one MergeDrift error, with the member attached where one is known. Nothing is written
 * here.
 */
#include "merge/lifecycle/start_check.hpp"

#include "filesystem/document_read.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/open_record.hpp"
#include "records/conf_integrity.hpp"
#include "records/store.hpp"

namespace qvt::merge::lifecycle::start {
namespace {

namespace v1 = merge_record::v1;
using model::ErrorCode;

model::ModelError start_changed() { return model::ModelError(ErrorCode::MergeDrift, std::string(start_handover_changed)); }

model::Result<void> start_file_unchanged(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                         const std::string& expected_sha256) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        // A file that has vanished counts as drift, while any other read failure stays an IoError,
        // so an unreadable disk is not reported as a changed baseline.
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::unexpected(start_changed());
        }
        return model::fail(ErrorCode::IoError, "failed to read '" + path.string() + "': " + bytes.error().text());
    }
    if (QVT_TRY(records::conf_integrity::sha256_hex(*bytes)) != expected_sha256) {
        return std::unexpected(start_changed());
    }
    return {};
}

// HEAD on the recorded branch at the recorded commit, and the branch ref there too.
model::Result<bool> start_participant_unchanged(const git::GitReader& git, const std::string& repository,
                                                const v1::MergeParticipantRecord& row) {
    auto head = git.head(repository);
    // A HEAD that cannot be read counts as changed, so the caller reports drift for this member
    // and the git error is dropped.
    if (!head) {
        return false;
    }
    if (head->detached || head->branch != row.target_branch || head->commit != row.before_commit) {
        return false;
    }
    auto ref = git.read_ref(repository, "refs/heads/" + row.target_branch);
    return ref && *ref == row.before_commit;
}

}  // namespace

model::Result<void> verify_start_still_holds(const filesystem::FileSystem& fs, const git::GitReader& git,
                                             const std::filesystem::path& root,
                                             const v1::MergeOperationRecordV1& record) {
    // An open record refuses the start before any comparison, and the refusal from
    // refuse_if_pre_014 takes precedence over the general open-merge error.
    if (auto open = QVT_TRY(merge_record::classify_open_record(fs, root))) {
        QVT_TRY(open->refuse_if_pre_014());
        return std::unexpected(merge_record::compatibility_errors::open_merge_start_error(open->merge_id));
    }
    QVT_TRY(start_file_unchanged(fs, root / records::lock_relative_path, record.baseline.lock_sha256));
    QVT_TRY(start_file_unchanged(fs, root / records::manifest_relative_path, record.baseline.manifest_sha256));
    auto root_head = git.head(root.string());
    if (!root_head) {
        return std::unexpected(std::move(root_head).error());
    }
    // A detached HEAD is compared as having no branch. With "main" recorded, detaching at the same
    // commit is still drift; with no branch recorded, it matches.
    const bool root_attached = root_head->branch && !root_head->detached;
    if (root_head->commit != record.baseline.root_head ||
        (root_attached ? root_head->branch : std::nullopt) != record.baseline.root_branch) {
        return std::unexpected(start_changed().with_member("@root", "."));
    }
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return model::fail(ErrorCode::MergeRecordUnreadable, "merge record is missing participant '" + target + "'");
        }
        // The root participant is checked at the root itself, and its recorded path serves only to
        // label the error.
        const bool is_root = row->second.target_kind == v1::MergeTargetKind::Root;
        const std::filesystem::path repository = is_root ? root : root / row->second.path;
        if (!QVT_TRY(start_participant_unchanged(git, repository.string(), row->second))) {
            return std::unexpected(start_changed().with_member(target, row->second.path));
        }
    }
    return {};
}

}  // namespace qvt::merge::lifecycle::start
