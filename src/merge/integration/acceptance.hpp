#pragma once

// The accepted workspace: the evidence a merge freezes once every participant succeeded and
// before anything is published at the root: the metadata it started from (or the selected root
// committed), the complete lock the root will publish, one acceptance row per member and the
// root's publication input. Also the classification of a frozen acceptance: must it publish?
// Pure: the caller reads the selected root's committed metadata and hands its bytes in.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/integration/complete_lock.hpp"
#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration {

// `qvt.conf/qvt.yml` and `qvt.conf/qvt.lock.yml` exactly as the selected root's result commit
// holds them.
struct CommittedRootMetadata {
    std::string resulting_commit;
    std::string manifest_bytes;
    std::string lock_bytes;
};

struct AcceptedOutcome {
    merge_record::v1::AcceptedWorkspaceV1 accepted;
    // Some participant's commit moved, so the root must publish.
    bool publication_required = false;
};

// The accepted workspace of `record`. `committed_root` is given exactly when the record has a
// root participant. A refusal that lies in the root's committed metadata says so.
[[nodiscard]] std::expected<AcceptedOutcome, AcceptanceRefusal> build_v1_acceptance(
    const merge_record::v1::MergeOperationRecordV1& record, const std::optional<CommittedRootMetadata>& committed_root);

// Whether the record's frozen acceptance requires publication.
[[nodiscard]] model::Result<bool> classify_frozen_v1_publication(const merge_record::v1::MergeOperationRecordV1& record);

// The "@root" row when the root is selected (a root row at "." in a success state), none when it
// is neither selected nor present.
[[nodiscard]] model::Result<const merge_record::v1::MergeParticipantRecord*> selected_root(
    const AcceptanceContext& context);

// One acceptance row per member that the accepted lock, the active metadata members or the
// selection name, in ascending byte order.
[[nodiscard]] model::Result<merge_record::v1::MemberAudit> member_audit(
    const AcceptanceContext& context, const std::vector<records::ManifestMember>& metadata_manifest_members,
    const std::map<std::string, merge_record::v1::AcceptedLockMemberV1>& accepted_rows);

// Where the root publishes: the selected root's result on its branch, else the baseline's checkout.
[[nodiscard]] model::Result<merge_record::v1::RootPublicationInputV1> root_input(
    const AcceptanceContext& context, const merge_record::v1::MergeParticipantRecord* selected_root_row);

[[nodiscard]] model::Result<void> require_digest(std::string_view bytes, std::string_view expected,
                                                 std::string_view merge_id);
[[nodiscard]] model::Result<void> require_workspace(std::string_view record_workspace_id,
                                                    std::string_view manifest_workspace_id,
                                                    std::string_view lock_workspace_id, std::string_view merge_id);

}  // namespace qvt::merge::integration
