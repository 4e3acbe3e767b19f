#pragma once

// The `tag` command: create, list, fetch, push and delete plain Git tags in the workspace root
// and the selected members, one repository after the other. A tag pushed from the root is
// published only after the member commits its committed lock pins are proven on their remotes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::publish {

// One tag push: the repository and "{object id}:refs/tags/{name}", the id as the ref held it
// when planned (not peeled).
struct PlannedTagPush {
    std::string path;
    std::string refspec;

    friend bool operator==(const PlannedTagPush&, const PlannedTagPush&) = default;
};

// The backend for a live request: one built from the request's transport options.
[[nodiscard]] model::Result<protocol::TagResponse> handle_tag(const git::OperationServices& services,
                                                              const std::filesystem::path& caller_cwd,
                                                              const protocol::TagRequest& request,
                                                              const std::string& operation_id);

// InvalidRequest and TagInvalid become a bare TagInvalid with the same message; anything else
// passes as it is.
[[nodiscard]] model::ModelError tag_error(model::ModelError error);

// The tag an advertised ref names: none outside "refs/tags/" and for peeled "^{}" entries.
[[nodiscard]] std::optional<std::string> remote_tag_name(std::string_view ref);

[[nodiscard]] model::Result<bool> remote_has_tag(const git::GitPeerReader& peer, const std::string& path,
                                                 const std::string& remote, const std::string& name);

// Every tag (or only `name`) of every target that is a repository: targets in order, tags in
// name order.
[[nodiscard]] model::Result<std::vector<PlannedTagPush>> plan_tag_pushes(const git::GitReader& git,
                                                                         const std::vector<std::string>& targets,
                                                                         const std::optional<std::string>& name);

}  // namespace qvt::commands::publish
