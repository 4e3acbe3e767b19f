#pragma once

// The legacy record of a merge journalled before 0.14 (schema "qvt.merge-operation/v0"). It is
// only ever read, from the archive: its nested sections are the v1 record's own types, and its
// root keeps every key it does not know with its value. The reader builds the record and checks
// nothing but shapes and types; what the values mean is the legacy projection's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/baseline.hpp"
#include "merge_record/v1/drift.hpp"
#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/publication.hpp"
#include "merge_record/v1/record.hpp"
#include "yaml/value_reader.hpp"

namespace qvt::merge_record::v0 {

inline constexpr std::string_view record_schema = "qvt.merge-operation/v0";
inline constexpr std::uint32_t record_schema_version = 0;

struct MergeOperationRecordV0 {
    std::string schema;
    std::uint32_t record_schema_version = 0;
    std::string writer_version;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    v1::OperationState state = v1::OperationState::Executing;
    std::string source_ref;
    v1::MergeExecutionMode mode = v1::MergeExecutionMode::Normal;  // absent: normal
    std::string created_at;
    v1::MergeBaseline baseline;
    std::vector<std::string> selected_targets;
    v1::ParticipantMap participants;
    std::optional<v1::PublicationProgress> publication;  // absent or null: none
    std::vector<v1::OperationDrift> operation_drift;      // absent: empty
    yaml::ExtraKeys extra;  // every other root key, v1-only sections included

    // "missing field `{}`" names the first absent required key in declaration order.
    [[nodiscard]] static yaml::ReadResult<MergeOperationRecordV0> deserialize(const yaml::Value& value);
    friend bool operator==(const MergeOperationRecordV0&, const MergeOperationRecordV0&) = default;
};

// The fields a v1 record shares with the legacy shape; the v1-only sections are dropped.
[[nodiscard]] MergeOperationRecordV0 legacy_shape(v1::MergeOperationRecordV1 record);

}  // namespace qvt::merge_record::v0
