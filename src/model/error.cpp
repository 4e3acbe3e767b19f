/*
 * Holds an error's text and optional fields behind one owning pointer, and maps codes and
 * merge-record schemas to and from their spellings. Reads go through view(), which works without a
 * payload, while changes go through payload(), which creates one on demand. The with_ builders run
 * on an rvalue, edit the payload in place and move the handle out, so a chain of them passes one
 * allocation along. The name tables are indexed by enum value, which ties their row order to the
 * enum declarations.
 */
#include "model/error.hpp"

#include <array>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace qvt::model {
namespace {

std::string safe_text(std::string text) { return base::terminal_safe_text(text); }

struct CodeNames {
    std::string_view name;
    std::string_view yaml;
};

// Expands the same row list as the enum, so row i describes the code whose value is i. The size is
// a separate constant, 73: adding a row without raising it fails to compile, and raising it too
// far would leave trailing rows with empty names.
constexpr std::array<CodeNames, error_code_count> code_names{{
#define QVT_ERROR_CODE_ROW(name, yaml) {#name, yaml},
    QVT_ERROR_CODES(QVT_ERROR_CODE_ROW)
#undef QVT_ERROR_CODE_ROW
}};

std::string quoted_or_none(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table, such as one cast from an unchecked
// integer.
std::string_view error_code_name(ErrorCode code) { return code_names.at(static_cast<std::size_t>(code)).name; }

std::string_view error_code_yaml_name(ErrorCode code) {
    return code_names.at(static_cast<std::size_t>(code)).yaml;
}

std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name) {
    for (std::size_t i = 0; i < code_names.size(); ++i) {
        // The match is exact and case-sensitive. "path_escape" sits at index 10, so it returns the
        // code with value 10.
        if (code_names[i].yaml == name) {
            return static_cast<ErrorCode>(i);
        }
    }
    return std::nullopt;
}

std::optional<ErrorCode> error_code_from_wire(std::int64_t value) {
    // Checked before the cast because ErrorCode is stored in eight bits: 256 would otherwise wrap
    // to 0 and read as Ok. Values 0 to 72 pass.
    if (value < 0 || static_cast<std::uint64_t>(value) >= error_code_count) {
        return std::nullopt;
    }
    return static_cast<ErrorCode>(value);
}

std::string_view target_kind_name(TargetKind kind) { return kind == TargetKind::Root ? "Root" : "Member"; }

std::optional<TargetKind> target_kind_of(const std::optional<std::string>& member_id,
                                         const std::optional<std::string>& member_path) {
    // An empty optional never equals a string, so both fields must be present here. "@root" with
    // the path "libs" falls through to Member.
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
            // The index becomes the wave, so the schemas must stay in enum order: ".../v3" is at
            // index 2, which is A3.
            return static_cast<MergeRecordRequiredWave>(i);
        }
    }
    return std::nullopt;
}

// The public constructor fills this by position, so a change to the field order must be matched in
// its initializer.
struct ModelError::Payload {
    ErrorCode code = ErrorCode::Ok;
    std::string message;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    std::optional<MergeRecordCompatibilityContext> record_context;
    std::shared_ptr<const ErrorDetail> detail;
};

// An error's text is valid UTF-8 whatever it quotes: a name's bytes that are not are escaped as it
// is made, so that no answer, event or record that carries the text holds them.
ModelError::ModelError(ErrorCode error_code, std::string error_message)
    : payload_(new Payload{error_code, safe_text(std::move(error_message)), {}, {}, {}, {}}) {}

ModelError::ModelError(const ModelError& other)
    : payload_(other.payload_ ? new Payload(*other.payload_) : nullptr) {}

ModelError& ModelError::operator=(const ModelError& other) {
    if (this != &other) {
        // The copy is built before reset() frees the old payload, so a failed allocation leaves
        // this error unchanged.
        payload_.reset(other.payload_ ? new Payload(*other.payload_) : nullptr);
    }
    return *this;
}

void ModelError::PayloadDelete::operator()(Payload* payload) const noexcept { delete payload; }

const ModelError::Payload& ModelError::view() const {
    // One shared object lets the accessors return references even for an error without a payload.
    static const Payload empty;
    return payload_ ? *payload_ : empty;
}

// A payload created here starts with code Ok, and no builder changes the code, so adding a message
// to an empty error does not make it a failure.
ModelError::Payload& ModelError::payload() {
    if (!payload_) {
        payload_.reset(new Payload());
    }
    return *payload_;
}

ErrorCode ModelError::code() const { return view().code; }

const std::string& ModelError::message() const { return view().message; }

const std::optional<std::string>& ModelError::member_id() const {
    return view().member_id;
}

const std::optional<std::string>& ModelError::member_path() const {
    return view().member_path;
}

const std::optional<MergeRecordCompatibilityContext>& ModelError::record_context() const {
    return view().record_context;
}

const std::shared_ptr<const ErrorDetail>& ModelError::detail() const {
    return view().detail;
}

ModelError ModelError::with_member(std::string id, std::string path) && {
    // An error that already names its member keeps it: the inner call knew which member failed,
    // and a second prefix would only repeat or contradict it.
    if (member_id().has_value()) {
        return std::move(*this);
    }
    Payload& p = payload();
    // Built while id and path still hold their text, since both are moved into the fields below.
    // The prefix shows them through shown_name, while the fields keep the strings as passed. For
    // the root, the message "locked" becomes "workspace root '@root' at '.': locked".
    const std::string prefix = (id == "@root" && path == ".")
                                   ? std::string("workspace root '@root' at '.'")
                                   : "member '" + base::shown_name(id) + "' at '" + base::shown_name(path) + "'";
    p.message = prefix + ": " + p.message;
    p.member_id = std::move(id);
    p.member_path = std::move(path);
    return std::move(*this);
}

// Overwrites both fields, so nullopt clears one. Once an id is set here, a later with_member
// returns early and adds no prefix.
ModelError ModelError::with_member_fields(std::optional<std::string> id, std::optional<std::string> path) && {
    Payload& p = payload();
    p.member_id = std::move(id);
    p.member_path = std::move(path);
    return std::move(*this);
}

ModelError ModelError::with_message(std::string message) && {
    // Replaces the whole text, including a member prefix added earlier, and escapes it as the
    // constructor does. The member fields stay set.
    payload().message = safe_text(std::move(message));
    return std::move(*this);
}

ModelError ModelError::with_record_context(MergeRecordCompatibilityContext context) && {
    payload().record_context = std::move(context);
    return std::move(*this);
}

ModelError ModelError::with_detail(std::shared_ptr<const ErrorDetail> detail) && {
    payload().detail = std::move(detail);
    return std::move(*this);
}

std::string ModelError::display() const { return std::string(error_code_name(code())) + ": " + message(); }

std::string ModelError::debug() const {
    // Reading through view() lets an error without a payload print as Ok with None for each
    // optional part.
    const Payload& p = view();
    std::string out = "ModelError { code: " + std::string(error_code_name(p.code)) + ", message: \"" + p.message +
                      "\", member_id: " + quoted_or_none(p.member_id) +
                      ", member_path: " + quoted_or_none(p.member_path) + ", record_context: ";
    if (const auto& context = p.record_context) {
        out += "Some(MergeRecordCompatibilityContext { merge_id: \"" + context->merge_id +
               "\", schema: " + quoted_or_none(context->schema) + ", record_schema_version: " +
               (context->record_schema_version ? "Some(" + std::to_string(*context->record_schema_version) + ")"
                                               : std::string("None")) +
               ", required_wave: " +
               (context->required_wave ? "Some(" + std::string(required_wave_name(*context->required_wave)) + ")"
                                       : std::string("None")) +
               ", legacy_mode: " + quoted_or_none(context->legacy_mode) + " })";
    } else {
        out += "None";
    }
    // The one attachment today is the response metadata, and callers know the field by that name.
    out += std::string(", response_meta: ") + (p.detail ? "Some(..)" : "None") + " }";
    return out;
}

}  // namespace qvt::model
