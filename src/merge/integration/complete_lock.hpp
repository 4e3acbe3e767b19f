#pragma once

// The complete lock a finished merge publishes: the lock the merge started from (or the one the
// selected root committed) with the row of every selected member brought to that member's merge
// result. It is computed twice, as a typed lock and as text, and the text must read back as the
// typed lock. The text edits the source lock's document, so top-level keys, key order and keys
// the typed model does not know survive; a lock no selected row changes keeps its exact bytes,
// comments and layout included. Pure: texts and values in, texts and values out.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::merge::integration {

// What acceptance reads of one record.
struct AcceptanceContext {
    const merge_record::v1::MergeOperationRecordV1& record;
    // The lock of the record's publication candidate, when one is frozen.
    std::optional<std::string_view> candidate_lock;

    [[nodiscard]] static AcceptanceContext of(const merge_record::v1::MergeOperationRecordV1& record);
    [[nodiscard]] const std::string& merge_id() const { return record.merge_id; }
};

// An acceptance refusal, and whether it lies in the metadata the selected root committed (which
// the caller records as drift of that commit rather than as a plain failure).
struct AcceptanceRefusal {
    model::ModelError error;
    bool root_metadata_invalid = false;
};

// One member's identity as one source (a manifest entry, a lock row) sees it.
struct MemberIdentity {
    std::string path;
    std::string source_id;
    records::ArtifactSourceKind source_kind = records::ArtifactSourceKind::Git;
    friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

// AcceptanceInputDrift "merge record '{merge}' acceptance input is incomplete: {detail}".
[[nodiscard]] model::ModelError input_error(std::string_view merge_id, std::string_view detail);

// Lowercase hexadecimal SHA-256 of the bytes alone.
[[nodiscard]] model::Result<std::string> digest(std::string_view bytes);

// The lock text read and validated; any failure is "accepted lock bytes are invalid".
[[nodiscard]] model::Result<records::LockArtifact> parse_lock(std::string_view merge_id, std::string_view text);
// The `members` rows of a lock text as accepted rows, every key kept; any failure is "accepted
// lock rows are invalid".
[[nodiscard]] model::Result<std::map<std::string, merge_record::v1::AcceptedLockMemberV1>> parse_lock_rows(
    const AcceptanceContext& context, std::string_view text);

// The row's identity; none without a row or without a `source_id`.
[[nodiscard]] std::optional<MemberIdentity> lock_identity(const records::ResolvedMembers& members,
                                                          std::string_view member_id);

// Brings the row of each selected member of `metadata_lock` to the member's result, taking the
// row from the baseline lock, or building it from the member's frozen identity, where the
// metadata lock lacks it. Every source that knows the member must agree on its identity.
[[nodiscard]] std::expected<records::LockArtifact, AcceptanceRefusal> complete_lock(
    const AcceptanceContext& context, const std::vector<records::ManifestMember>& metadata_manifest_members,
    records::LockArtifact metadata_lock, const std::vector<records::ManifestMember>& baseline_manifest_members,
    const records::ResolvedMembers& baseline_lock_members);

// The text of `complete` made by editing the metadata lock's document; the text reads back as
// `complete`.
[[nodiscard]] model::Result<std::string> render_complete_lock(std::string_view merge_id,
                                                              std::string_view metadata_lock_text,
                                                              std::string_view baseline_lock_text,
                                                              const records::LockArtifact& complete,
                                                              const std::set<std::string>& selected_members);

}  // namespace qvt::merge::integration
