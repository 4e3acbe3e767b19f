#include "model/error.hpp"

#include <array>

namespace qvt::model {
namespace {

struct CodeNames {
    std::string_view name;
    std::string_view yaml;
};

constexpr std::array<CodeNames, error_code_count> code_names{{
#define QVT_ERROR_CODE_ROW(name, yaml) {#name, yaml},
    QVT_ERROR_CODES(QVT_ERROR_CODE_ROW)
#undef QVT_ERROR_CODE_ROW
}};

std::string quoted_or_none(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return code_names.at(static_cast<std::size_t>(code)).name; }

std::string_view error_code_yaml_name(ErrorCode code) {
    return code_names.at(static_cast<std::size_t>(code)).yaml;
}

std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name) {
    for (std::size_t i = 0; i < code_names.size(); ++i) {
        if (code_names[i].yaml == name) {
            return static_cast<ErrorCode>(i);
        }
    }
    return std::nullopt;
}

std::optional<ErrorCode> error_code_from_wire(std::int64_t value) {
    if (value < 0 || static_cast<std::uint64_t>(value) >= error_code_count) {
        return std::nullopt;
    }
    return static_cast<ErrorCode>(value);
}

std::string_view target_kind_name(TargetKind kind) { return kind == TargetKind::Root ? "Root" : "Member"; }

std::optional<TargetKind> target_kind_of(const std::optional<std::string>& member_id,
                                         const std::optional<std::string>& member_path) {
    if (member_id == "@root" && member_path == ".") {
        return TargetKind::Root;
    }
    if (member_id || member_path) {
        return TargetKind::Member;
    }
    return std::nullopt;
}

std::string_view required_wave_name(MergeRecordRequiredWave wave) {
    static constexpr std::array<std::string_view, 4> names{"A1", "A2", "A3", "A4"};
    return names.at(static_cast<std::size_t>(wave));
}

std::optional<MergeRecordRequiredWave> required_wave_for_schema(std::string_view schema) {
    static constexpr std::array<std::string_view, 4> schemas{
        "qvt.merge-operation/v1", "qvt.merge-operation/v2", "qvt.merge-operation/v3", "qvt.merge-operation/v4"};
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        if (schemas[i] == schema) {
            return static_cast<MergeRecordRequiredWave>(i);
        }
    }
    return std::nullopt;
}

ModelError ModelError::with_member(std::string id, std::string path) && {
    const std::string prefix = (id == "@root" && path == ".")
                                   ? std::string("workspace root '@root' at '.'")
                                   : "member '" + id + "' at '" + path + "'";
    message = prefix + ": " + message;
    member_id = std::move(id);
    member_path = std::move(path);
    return std::move(*this);
}

ModelError ModelError::with_record_context(MergeRecordCompatibilityContext context) && {
    record_context = std::move(context);
    return std::move(*this);
}

ModelError ModelError::with_response_meta(std::shared_ptr<const protocol::ResponseMeta> meta) && {
    response_meta = std::move(meta);
    return std::move(*this);
}

std::string ModelError::display() const { return std::string(error_code_name(code)) + ": " + message; }

std::string ModelError::debug() const {
    std::string out = "ModelError { code: " + std::string(error_code_name(code)) + ", message: \"" + message +
                      "\", member_id: " + quoted_or_none(member_id) +
                      ", member_path: " + quoted_or_none(member_path) + ", record_context: ";
    if (record_context) {
        out += "Some(MergeRecordCompatibilityContext { merge_id: \"" + record_context->merge_id +
               "\", schema: " + quoted_or_none(record_context->schema) + ", record_schema_version: " +
               (record_context->record_schema_version
                    ? "Some(" + std::to_string(*record_context->record_schema_version) + ")"
                    : std::string("None")) +
               ", required_wave: " +
               (record_context->required_wave
                    ? "Some(" + std::string(required_wave_name(*record_context->required_wave)) + ")"
                    : std::string("None")) +
               ", legacy_mode: " + quoted_or_none(record_context->legacy_mode) + " })";
    } else {
        out += "None";
    }
    out += std::string(", response_meta: ") + (response_meta ? "Some(..)" : "None") + " }";
    return out;
}

}  // namespace qvt::model
