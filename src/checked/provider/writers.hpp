#pragma once

// The bootstrap's durable steps, each one call that the caller brackets with fresh observations:
// the scratch record and its publication as ".active", then the staging directory built one row
// at a time, its publication as `catalog-final` and the retirement of ".active" into it. Every
// write is create-or-truncate, write, flush, re-read through the handle and by name; every rename
// is the verified no-replace publication.

#include <vector>

#include "checked/provider/publish.hpp"
#include "checked/provider/roles.hpp"

namespace qvt::checked::provider {

struct ExpectedObject {
    Bytes identity;
    Bytes bytes;
};

// The verifier texts of the record writers and of the directory writers differ.
struct VerifierTexts {
    std::string_view identity_differs;
    std::string_view bytes_differ;
    std::string_view read_failed;
    std::string_view allocation_failed;
    std::string_view reopen_failed;
};
extern const VerifierTexts record_verifier_texts;
extern const VerifierTexts directory_verifier_texts;

[[nodiscard]] CheckedFsResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedObject& expected,
                                                    std::string_view fact, const VerifierTexts& texts);
[[nodiscard]] CheckedFsResult<void> verify_named_file(const filesystem::FsDirectory& dir, std::string_view name,
                                                     const ExpectedObject& expected, std::string_view fact,
                                                     const VerifierTexts& texts);

// "qvt" in the actual Git directory, or nothing when the name exists: whatever it is, the caller's
// next observation judges it.
[[nodiscard]] CheckedFsResult<void> create_git_private_parent(const RetainedPlatformRoot& root);

[[nodiscard]] CheckedFsResult<std::optional<ExpectedObject>> observed_scratch(
    const std::vector<RawCatalogRoleRowV1>& rows, const CatalogScratchNameV1& name);
[[nodiscard]] CheckedFsResult<void> write_or_rewrite_scratch(const RetainedPlatformRoot& root,
                                                            const std::vector<RawCatalogRoleRowV1>& rows,
                                                            const CatalogScratchNameV1& name,
                                                            const CatalogBootstrapRecordV1& record, bool fresh);
[[nodiscard]] CheckedFsResult<void> publish_active_record(const RetainedPlatformRoot& root,
                                                         const std::vector<RawCatalogRoleRowV1>& rows,
                                                         const CatalogScratchNameV1& name,
                                                         const CatalogBootstrapRecordV1& record);

[[nodiscard]] CheckedFsResult<void> prepare_or_rewrite_staging(const RetainedPlatformRoot& root,
                                                              const std::vector<RawCatalogRoleRowV1>& rows,
                                                              const CatalogBootstrapRecordV1& record);
[[nodiscard]] CheckedFsResult<void> publish_final_directory(const RetainedPlatformRoot& root,
                                                           const std::vector<RawCatalogRoleRowV1>& rows,
                                                           const CatalogBootstrapRecordV1& record);
[[nodiscard]] CheckedFsResult<void> retire_active_record(const RetainedPlatformRoot& root,
                                                        const std::vector<RawCatalogRoleRowV1>& rows,
                                                        const CatalogBootstrapRecordV1& record);

[[nodiscard]] CheckedFsResult<void> verify_directory_identity(const filesystem::FsDirectory& dir,
                                                             const Bytes& identity, std::string_view fact);
[[nodiscard]] CheckedFsResult<filesystem::FsDirectory> open_observed_directory(const filesystem::FsDirectory& parent,
                                                                              std::string_view name,
                                                                              const Bytes& identity,
                                                                              std::string_view fact);
// The row of a role whose fact must be a directory; none when the role is absent.
[[nodiscard]] CheckedFsResult<const RawCatalogEntryFactV1::Directory*> observed_directory(
    const std::vector<RawCatalogRoleRowV1>& rows, CatalogRoleV1 role);

}  // namespace qvt::checked::provider
