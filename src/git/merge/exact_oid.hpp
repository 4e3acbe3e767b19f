#pragma once

// The one parser of a persisted object id: the complete lowercase form of the repository's
// object format, nothing abbreviated or differently cased, so that a recorded id compares with
// a live one as text.

#include <string>
#include <string_view>

#include "git/libgit2.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge {

// `PreservationEvidenceMismatch` "{label} id is not complete lowercase sha1", "invalid {label}
// id" or "{label} id is not canonical".
[[nodiscard]] Result<git_oid> parse_exact_oid(git_repository* repository, std::string_view text,
                                              std::string_view label);

}  // namespace qvt::git::merge
