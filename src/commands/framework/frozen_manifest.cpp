/*
 * Picks the bytes of the workspace manifest an open merge is judged by, verifies them and turns
 * them into a parsed manifest or a list of member paths. Data moves one way: the bytes are chosen
 * first, then checked for digest and encoding, then parsed, then matched to the record's workspace
 * id. A failure at one stage is returned as an error; no stage falls back to another source.
 */
#include "commands/framework/frozen_manifest.hpp"

#include "base/utf8.hpp"
#include "commands/framework/selection.hpp"
#include "filesystem/document_read.hpp"
#include "records/conf_integrity.hpp"
#include "records/store.hpp"

namespace qvt::commands::framework {
namespace {

using model::ErrorCode;
namespace v1 = merge_record::v1;

model::Result<std::string> frozen_manifest_bytes(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                 const std::filesystem::path& root,
                                                 const merge_record::MergeStatusRecordView& view) {
    const auto row = view.participants->find(std::string(root_target_key));
    // With no root row the record gives no commit to read from, so the file on disk is used. It
    // can have been edited since, which the digest comparison in frozen_manifest detects when the
    // baseline holds a digest.
    if (row == view.participants->end()) {
        auto bytes = filesystem::read_document(fs, root / records::manifest_relative_path);
        if (!bytes) {
            return model::fail(ErrorCode::IoError, "failed to read workspace manifest: " + bytes.error().text());
        }
        return std::string(bytes->begin(), bytes->end());
    }
    // The row was found by key alone; its kind and path must also describe the root before its
    // commit is looked up in the root's repository.
    if (row->second.target_kind != v1::MergeTargetKind::Root || row->second.path != ".") {
        return model::fail(ErrorCode::MergeRecordUnreadable, "root participant identity is inconsistent");
    }
    const std::optional<std::string> committed = QVT_TRY(
        git.read_file_at_commit(root.string(), row->second.before_commit, std::string(records::manifest_relative_path)));
    // A failed Git read has already returned above; an empty optional means the commit was read
    // but lacks the file.
    if (!committed) {
        return model::fail(ErrorCode::MergeRecordUnreadable, "root before commit does not contain the workspace manifest");
    }
    return *committed;
}

}  // namespace

model::Result<records::ManifestArtifact> frozen_manifest(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                         const std::filesystem::path& root,
                                                         const merge_record::MergeStatusRecordView& view) {
    const std::string bytes = QVT_TRY(frozen_manifest_bytes(fs, git, root, view));
    // The digest covers the raw bytes, so even a changed line ending counts as drift. Without a
    // recorded digest this comparison is skipped, and the workspace id below is still checked.
    if (view.baseline->manifest_commit_sha256) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (QVT_TRY(records::conf_integrity::sha256_hex(std::span(data, bytes.size()))) !=
            *view.baseline->manifest_commit_sha256) {
            return model::fail(ErrorCode::MergeDrift, "frozen workspace manifest does not match the merge baseline");
        }
    }
    if (auto invalid = base::utf8_error(bytes)) {
        return model::fail(ErrorCode::ManifestInvalid, "frozen workspace manifest is not UTF-8: " + *invalid);
    }
    records::ManifestArtifact manifest = QVT_TRY(records::ManifestArtifact::from_yaml(bytes));
    if (manifest.workspace.id != view.workspace_id) {
        return model::fail(ErrorCode::SourceIdentityMismatch, "frozen workspace manifest identifies a different workspace");
    }
    return manifest;
}

// Errors are passed on rather than turned into an empty list, so an empty result means that the
// manifest has no active members.
model::Result<std::vector<std::string>> open_merge_stage_member_paths(const filesystem::FileSystem& fs,
                                                                      const git::GitReader& git,
                                                                      const std::filesystem::path& root,
                                                                      const merge_record::MergeStatusRecordView& view) {
    const records::ManifestArtifact manifest = QVT_TRY(frozen_manifest(fs, git, root, view));
    std::vector<std::string> paths;
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active) {
            paths.push_back(member.path);
        }
    }
    return paths;
}

}  // namespace qvt::commands::framework
