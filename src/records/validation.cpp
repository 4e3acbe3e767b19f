#include "records/validation.hpp"

#include <cstddef>
#include <limits>

namespace qvt::records::validation {
namespace {

using model::ErrorCode;
using model::fail;

bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 character at `i`; an invalid byte decodes as itself so that it never
// counts as white space.
std::uint32_t decode(std::string_view text, std::size_t& i) {
    const auto first = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    std::uint32_t value = first;
    if (first >= 0xC0 && first < 0xE0) {
        width = 2;
        value = first & 0x1Fu;
    } else if (first >= 0xE0 && first < 0xF0) {
        width = 3;
        value = first & 0x0Fu;
    } else if (first >= 0xF0 && first < 0xF8) {
        width = 4;
        value = first & 0x07u;
    }
    if (width == 1 || i + width > text.size()) {
        ++i;
        return first < 0x80 ? first : 0xFFFFFFFFu;
    }
    for (std::size_t k = 1; k < width; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += width;
    return value;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_unicode_space(decode(text, i))) {
            return false;
        }
    }
    return true;
}

bool is_portable(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> schema_major(std::string_view schema) {
    const auto at = schema.rfind("/v");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = schema.substr(at + 2);
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

Result<void> require_schema(std::string_view actual, std::string_view expected) {
    if (!schema_major(expected)) {
        return fail(ErrorCode::InvalidRequest, "invalid expected schema");
    }
    if (!schema_major(actual)) {
        return fail(ErrorCode::ManifestInvalid, "invalid schema " + std::string(actual));
    }
    if (actual != expected) {
        return fail(ErrorCode::SchemaUnsupported,
                    "unsupported schema " + std::string(actual) + "; expected " + std::string(expected));
    }
    return {};
}

Result<void> parse_id(std::string_view label, std::string_view prefix, std::string_view value) {
    if (value.size() <= prefix.size() || !value.starts_with(prefix) || !is_portable(value)) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must start with " + std::string(prefix) +
                                                   " and contain only portable characters");
    }
    return {};
}

Result<void> require_slug(std::string_view value) {
    if (is_blank(value)) {
        return fail(ErrorCode::InvalidRequest, "snapshot_id must not be empty");
    }
    if (!is_portable(value)) {
        return fail(ErrorCode::InvalidRequest, "snapshot_id must contain only portable slug characters");
    }
    return {};
}

Result<void> validate_snapshot_id_for_creation(std::string_view value) {
    QVT_TRY(require_slug(value));
    if (value.find("..") != std::string_view::npos || value.starts_with('.') || value.ends_with('.')) {
        return fail(ErrorCode::InvalidRequest,
                    "snapshot_id must not contain adjacent dots or start/end with a dot because those spellings are "
                    "reserved for revision ranges");
    }
    return {};
}

Result<void> require_uuid_v7(std::string_view label, std::string_view value) {
    bool ok = value.size() == 36;
    for (std::size_t i = 0; ok && i < value.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            ok = value[i] == '-';
        } else if (i == 14) {
            ok = value[i] == '7';
        } else {
            ok = is_hex_lower(value[i]);
        }
    }
    if (!ok) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must be a canonical UUIDv7");
    }
    return {};
}

Result<void> validate_origin_url_hash(std::string_view value) {
    constexpr std::string_view prefix = "sha256:";
    if (!value.starts_with(prefix)) {
        return fail(ErrorCode::InvalidRequest, "origin_url_hash must start with sha256:");
    }
    bool ok = value.size() == prefix.size() + 64;
    for (std::size_t i = prefix.size(); ok && i < value.size(); ++i) {
        ok = is_hex_lower(value[i]);
    }
    if (!ok) {
        return fail(ErrorCode::InvalidRequest, "origin_url_hash must be sha256:<64 lowercase hex chars>");
    }
    return {};
}

Result<void> validate_target_ref(std::string_view label, std::string_view value) {
    if (value.starts_with('@')) {
        return {};
    }
    return parse_id(label, "mem_", value);
}

Result<void> require_non_empty(std::string_view label, std::string_view value) {
    if (is_blank(value)) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must not be empty");
    }
    return {};
}

Result<void> validate_optional_text(std::string_view label, const std::optional<std::string>& value) {
    if (!value) {
        return {};
    }
    return require_non_empty(label, *value);
}

ModelError manifest_io_error(const filesystem::IoError& error) {
    ErrorCode code = ErrorCode::ManifestInvalid;
    if (error.kind() == filesystem::IoErrorKind::NotFound) {
        code = ErrorCode::ManifestNotFound;
    } else if (error.kind() == filesystem::IoErrorKind::PermissionDenied) {
        code = ErrorCode::PermissionDenied;
    }
    return ModelError(code, error.text());
}

ModelError io_error(const filesystem::IoError& error) { return ModelError(ErrorCode::IoError, error.text()); }

}  // namespace qvt::records::validation
