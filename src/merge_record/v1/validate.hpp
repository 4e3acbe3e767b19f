#pragma once

// The one gate every reader and writer of a v1 merge record passes: the passes below, in a fixed
// order, on a decoded record; the first failure is returned as it was produced and the record is
// dropped. Pure: no file, repository or clock is read and nothing is repaired.

#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/pending_action.hpp"
#include "merge_record/v1/preservation.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::v1 {

// Holding one is the proof that its record passed every pass of `validate_v1_record`.
class ValidatedV1Record {
public:
    [[nodiscard]] const MergeOperationRecordV1& record() const& { return record_; }
    [[nodiscard]] MergeOperationRecordV1 into_record() && { return std::move(record_); }

private:
    friend model::Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record);
    friend model::Result<ValidatedV1Record> validate_v1_record_whole(MergeOperationRecordV1 record);
    friend model::Result<ValidatedV1Record> validate_v1_record_after(const ValidatedV1Record& previous,
                                                                     MergeOperationRecordV1 record);
    explicit ValidatedV1Record(MergeOperationRecordV1 record) : record_(std::move(record)) {}
    MergeOperationRecordV1 record_;
};

// Judged against the last record this thread found valid (see `validate_v1_record_after`), or
// whole when there is none: the answer is always the whole validation's.
[[nodiscard]] model::Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record);

// Every pass over every part, nothing remembered but the parsed and hashed texts.
[[nodiscard]] model::Result<ValidatedV1Record> validate_v1_record_whole(MergeOperationRecordV1 record);

// `record` judged against `previous`, which passed every pass: the checks that read only parts
// equal to `previous`'s (rows compared one by one) pass again and are skipped; the rest run in
// the whole validation's order. It refuses exactly what `validate_v1_record_whole` refuses, with
// the same first error.
[[nodiscard]] model::Result<ValidatedV1Record> validate_v1_record_after(const ValidatedV1Record& previous,
                                                                        MergeOperationRecordV1 record);

// The passes, in run order (the baseline pass runs inside the common one); the acceptance,
// publication and journal passes that follow are in validate_acceptance.hpp,
// validate_publication.hpp and validate_journal.hpp.
[[nodiscard]] model::Result<void> validate_common_v1_record(const MergeOperationRecordV1& record);
[[nodiscard]] model::Result<void> validate_v1_baseline(const MergeOperationRecordV1& record);
[[nodiscard]] model::Result<void> validate_v1_actions(const MergeOperationRecordV1& record);
[[nodiscard]] model::Result<void> validate_v1_lifecycle(const MergeOperationRecordV1& record);

// "merge record '{merge_id}' is unreadable: {detail}", MergeRecordUnreadable.
[[nodiscard]] model::ModelError unreadable(const MergeOperationRecordV1& record, std::string_view detail);

// Field checks; `label` names the field in the failure's detail.
[[nodiscard]] model::Result<void> require_text(const MergeOperationRecordV1& record, std::string_view label,
                                               std::string_view value);
[[nodiscard]] model::Result<void> validate_oid(const MergeOperationRecordV1& record, std::string_view label,
                                               std::string_view value);
[[nodiscard]] model::Result<void> validate_sha256(const MergeOperationRecordV1& record, std::string_view label,
                                                  std::string_view value);
[[nodiscard]] model::Result<void> validate_optional_sha256(const MergeOperationRecordV1& record,
                                                           std::string_view label,
                                                           const std::optional<std::string>& value);
[[nodiscard]] model::Result<void> validate_portable_id(const MergeOperationRecordV1& record, std::string_view label,
                                                       std::string_view prefix, std::string_view value);
[[nodiscard]] model::Result<void> validate_target_id(const MergeOperationRecordV1& record, std::string_view label,
                                                     std::string_view value);
[[nodiscard]] model::Result<void> validate_short_branch(const MergeOperationRecordV1& record, std::string_view label,
                                                        std::string_view value);
[[nodiscard]] model::Result<void> validate_commit_message(const MergeOperationRecordV1& record,
                                                          std::string_view message);
[[nodiscard]] model::Result<void> validate_pending(const MergeOperationRecordV1& record, std::string_view key,
                                                   const PendingMergeAction& action);
[[nodiscard]] model::Result<void> validate_lock_member(const MergeOperationRecordV1& record,
                                                       const AcceptedLockMemberV1& member);
[[nodiscard]] model::Result<void> validate_preservation_evidence(const MergeOperationRecordV1& record,
                                                                 const std::vector<PreservationEvidence>& rows);
[[nodiscard]] model::Result<void> validate_preservation_object_ids(const MergeOperationRecordV1& record);

// The value tests behind the checks, for the callers that only need an answer.
[[nodiscard]] bool is_lower_object_id(std::string_view value);
[[nodiscard]] bool is_lower_sha256(std::string_view value);
[[nodiscard]] bool is_canonical_short_branch(std::string_view value);
[[nodiscard]] bool valid_signature(const PendingGitSignature& signature);

}  // namespace qvt::merge_record::v1
