#pragma once

// The single-field rules that every workspace document applies before it is written and after
// it is read. Each returns the first fault as a `ModelError` carrying only a code and a message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"
#include "model/error.hpp"

namespace qvt::records::validation {

using model::ModelError;
using model::Result;

// Text that is empty or only Unicode white space.
using base::is_blank;
// ASCII letters, digits, "-", "." and "_".
[[nodiscard]] bool is_portable(std::string_view text);

// The number after the last "/v": one optional "+", then decimal digits below 2^32.
[[nodiscard]] std::optional<std::uint32_t> schema_major(std::string_view schema);
// "invalid expected schema" (InvalidRequest), "invalid schema {}" (ManifestInvalid),
// "unsupported schema {}; expected {}" (SchemaUnsupported).
[[nodiscard]] Result<void> require_schema(std::string_view actual, std::string_view expected);
// "{} must start with {} and contain only portable characters".
[[nodiscard]] Result<void> parse_id(std::string_view label, std::string_view prefix, std::string_view value);
// Non-blank portable text; the messages always name "snapshot_id".
[[nodiscard]] Result<void> require_slug(std::string_view value);
// `require_slug`, and no "..", no leading or trailing ".".
[[nodiscard]] Result<void> validate_snapshot_id_for_creation(std::string_view value);
[[nodiscard]] Result<void> require_uuid_v7(std::string_view label, std::string_view value);
[[nodiscard]] Result<void> validate_origin_url_hash(std::string_view value);
// An "@" token, or a "mem_" identifier.
[[nodiscard]] Result<void> validate_target_ref(std::string_view label, std::string_view value);
[[nodiscard]] Result<void> require_non_empty(std::string_view label, std::string_view value);
[[nodiscard]] Result<void> validate_optional_text(std::string_view label, const std::optional<std::string>& value);

// Not found: ManifestNotFound; permission denied: PermissionDenied; else ManifestInvalid; the
// message names the manifest's path: "cannot read workspace manifest '{}': {}".
[[nodiscard]] ModelError manifest_io_error(const std::filesystem::path& manifest, const filesystem::IoError& error);

}  // namespace qvt::records::validation
