#pragma once

// Byte bounds on the request texts that say who acts and where: far above any real name, e-mail or
// path, low enough that no later pass over them costs a request noticeable time. Checked once,
// where a request is decoded.

#include <cstddef>
#include <string_view>

#include "model/error.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::protocol {

inline constexpr std::size_t max_identity_field_bytes = 4096;
inline constexpr std::size_t max_path_field_bytes = 4096;

// InvalidRequest "{field} is longer than {bound} bytes" for the first identity field or path of the
// metadata over its bound (`request_id`, `schema_version`, `attribution.git_author.name`,
// `workspace.root`, ...).
[[nodiscard]] model::Result<void> refuse_oversized_meta_fields(const RequestMeta& meta);
// The same for a path a request body carries, named `field`.
[[nodiscard]] model::Result<void> refuse_oversized_path(std::string_view field, std::string_view path);

}  // namespace qvt::protocol
