#pragma once

// The digest every authority proof stores for its payload: SHA-256 over a fixed domain text, one
// zero byte and a canonical framing of the payload's YAML value. The framing sorts mapping
// entries, so field order never changes a digest; field names, variant names and every value do.

#include <cstdint>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "model/error.hpp"
#include "yaml/value.hpp"

namespace qvt::merge::authority {

// Sets authority payload digests apart from every other SHA-256 the system takes.
inline constexpr std::string_view payload_domain = "qvt/v1/authority-payload";

// Appends the canonical frame of `value` to `out`. Every value has a frame.
void frame_value(const yaml::Value& value, std::vector<std::uint8_t>& out);

// The text a number is framed with: decimal digits for integers, the shortest round-trip form
// for floats (".nan", ".inf", "-.inf", "1.0", "1e16", "1.5e300").
[[nodiscard]] std::string number_text(const yaml::Value& number);

// "cannot canonically bind v1 transition payload: {reason}" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError bind_error(std::string_view reason);

// The payload digest of an already built value tree.
[[nodiscard]] model::Result<base::Sha256Digest> value_hash(const yaml::Value& value);

}  // namespace qvt::merge::authority
