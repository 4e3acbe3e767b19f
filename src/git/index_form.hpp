#pragma once

// A failure met in one repository that its caller names as the user knows it. A repository is
// opened by its path alone, and the caller that opened it for a member knows which member it is
// and which command goes on: the error carries the repository, so that the caller names the member
// and places the failure's commands there. Among them an index Git wrote in a form this reader
// refuses (a split index, a sparse index): the failure says which form, the setting that made it
// and the Git commands that make the index one full file again.

#include <optional>
#include <string>
#include <string_view>

#include "model/error.hpp"

namespace qvt::git {

// `error`, met in the repository at `repository` (its work tree), carrying it. A text that ends in
// "run the command again" has that replaced where the caller knows what goes on.
[[nodiscard]] model::ModelError met_in_repository(model::ModelError error, std::string repository);

// The repository (its work tree, as it was opened) a failure was met in; none where the error does
// not carry it. Every index Git wrote in a form that cannot be read carries it.
[[nodiscard]] std::optional<std::string> failed_repository(const model::ModelError& error);

// That failure told where it happened: the commands of an index form placed "in '<shown>'" (the
// repository as the user knows it), and `then` ("`qvt merge --continue` goes on") in place of
// "run the command again". Any other error is returned as it is. The result names no member: the
// caller adds it.
[[nodiscard]] model::ModelError failure_placed(const model::ModelError& error, std::string_view shown,
                                               std::string_view then);

}  // namespace qvt::git
