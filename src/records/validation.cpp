/*
 * Checks single values against the spelling rules of workspace documents and gives back success or
 * one error with a code and a message. The checks keep no state and build on each other: a
 * narrower one runs a general one and passes its error on, so the first broken rule decides the
 * message. Where a label is taken, it only names the field in that message. Failures to read the
 * manifest are mapped to the same error type.
 */
#include "records/validation.hpp"

#include <cstddef>
#include <limits>

#include "base/strings.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "model/attribution.hpp"

namespace qvt::records::validation {
namespace {

using model::ErrorCode;
using model::fail;

}  // namespace


// Empty text passes, since no character fails, so callers that need content must check for it
// separately, as require_slug and parse_id do.
bool is_portable(std::string_view text) {
    for (char c : text) {
        if (!base::is_portable_char(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> schema_major(std::string_view schema) {
    // The last marker wins, so "a/v1/v2" yields 2, and text ending in "/v" leaves an empty rest
    // that is refused below.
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
        // Testing after every digit keeps value below 2^32 at the start of each round, so the
        // 64-bit multiply and add cannot wrap however many digits follow. 4294967295 is accepted,
        // 4294967296 is not, and leading zeros are allowed.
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
    // The whole strings are compared, not the numbers, so "a/v+2" parses yet is unsupported where
    // "a/v2" is expected.
    if (actual != expected) {
        return fail(ErrorCode::SchemaUnsupported,
                    "unsupported schema " + std::string(actual) + "; expected " + std::string(expected));
    }
    return {};
}

Result<void> parse_id(std::string_view label, std::string_view prefix, std::string_view value) {
    // The size test refuses a bare prefix: for "mem_", a value of 4 characters fails and "mem_a"
    // passes. The portable test covers the prefix as well.
    if (value.size() <= prefix.size() || !value.starts_with(prefix) || !is_portable(value)) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must start with " + std::string(prefix) +
                                                   " and contain only portable characters");
    }
    return {};
}

Result<void> require_slug(std::string_view value) {
    // Blank text is tested first because empty text would pass the portable test, and white space
    // would be reported as a bad character.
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
        // Hyphens follow groups of 8, 4, 4 and 4 digits, and index 14 is the first digit of the
        // third group, which holds the version. The loop runs only if the length is 36, so these
        // indexes exist.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            ok = value[i] == '-';
        } else if (i == 14) {
            ok = value[i] == '7';
        } else {
            ok = base::is_lower_hex(value.substr(i, 1));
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
    if (value.size() != prefix.size() + 64 || !base::is_lower_hex(value.substr(prefix.size()))) {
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
    // An absent value is valid, but a present blank one is not.
    if (!value) {
        return {};
    }
    return require_non_empty(label, *value);
}

ModelError manifest_io_error(const std::filesystem::path& manifest, const filesystem::IoError& error) {
    ErrorCode code = ErrorCode::ManifestInvalid;
    if (error.kind() == filesystem::IoErrorKind::NotFound) {
        code = ErrorCode::ManifestNotFound;
    } else if (error.kind() == filesystem::IoErrorKind::PermissionDenied) {
        code = ErrorCode::PermissionDenied;
    }
    return ModelError(code,
                      "cannot read workspace manifest '" + base::shown_name(manifest.string()) + "': " + error.text());
}

}  // namespace qvt::records::validation
