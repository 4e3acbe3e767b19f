#pragma once

// The Git configuration a verbatim clone's repositories receive: remote URL settings that name
// a local path or carry a password are removed from each repository's own configuration file;
// every other setting stays as the copy left it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local_clone/install.hpp"

namespace qvt::local_clone {

struct DestinationRepository {
    std::string label;               // "@root", a member identifier, or "nested:" and a path
    std::filesystem::path relative;  // below the clone's root
};

// One "{label}: {remote}" per removed remote of each repository (names sorted per repository);
// the first failure ends the call, as a `Configuration` error.
[[nodiscard]] PortResult<std::vector<std::string>> install_destination_git(
    const std::filesystem::path& destination, const std::vector<DestinationRepository>& repositories);

// False for a URL that names a local path, or whose authority holds a user name with a password.
[[nodiscard]] bool origin_is_kept(std::string_view url);

}  // namespace qvt::local_clone
