#pragma once

// Wire forms of the error model: `QvtError` (the wire record of a failure, carried inside
// responses, events and results) and the merge-record compatibility context it may hold.

#include "model/error.hpp"
#include "protocol/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qvt::protocol {

template <>
struct WireEnum<model::ErrorCode> {
    static constexpr std::string_view name = "ErrorCode";
    static constexpr std::size_t count = model::error_code_count;
};

template <>
struct WireEnum<model::TargetKind> {
    static constexpr std::string_view name = "TargetKind";
    static constexpr std::size_t count = 2;
};

template <>
struct WireEnum<model::MergeRecordRequiredWave> {
    static constexpr std::string_view name = "MergeRecordRequiredWave";
    static constexpr std::size_t count = 4;
};

// The in-memory context is the model's own struct; `record_schema_version` widens to a wire int.
template <>
struct MessageFields<model::MergeRecordCompatibilityContext> {
    using C = model::MergeRecordCompatibilityContext;
    static constexpr auto fields = fields_list{
        field<1>(&C::merge_id),
        field<2>(&C::schema),
        field<3>(&C::record_schema_version),
        field<4>(&C::required_wave),
        field<5>(&C::legacy_mode),
    };
};

struct QvtError {
    model::ErrorCode code = model::ErrorCode::Ok;
    std::string message;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    // Only a stored merge participant error fills it; never a ModelError.
    std::optional<std::string> detail;
    std::optional<model::TargetKind> target_kind;
    std::optional<model::MergeRecordCompatibilityContext> record_context;

    static constexpr auto fields = fields_list{
        field<1>(&QvtError::code),        field<2>(&QvtError::message),     field<3>(&QvtError::member_id),
        field<4>(&QvtError::member_path), field<5>(&QvtError::detail),      field<6>(&QvtError::target_kind),
        field<7>(&QvtError::record_context),
    };

    [[nodiscard]] static QvtError from(const model::ModelError& error);

    friend bool operator==(const QvtError&, const QvtError&) = default;
};

}  // namespace qvt::protocol
