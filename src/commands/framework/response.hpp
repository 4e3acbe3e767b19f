#pragma once

// The small conversions every workspace command needs when it answers: the envelope from the
// operation context, the protocol view of a member's recorded state, filesystem errors as
// `ModelError`, and the identifier slug of a member path.

#include <string>
#include <string_view>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/envelope.hpp"

namespace qvt::commands::framework {

using operation::response_envelope;

// The member's identity and remotes from the manifest, its recorded checkout from the lock row.
[[nodiscard]] protocol::ResolvedMemberState protocol_state(const records::ManifestMember& member,
                                                           const records::ResolvedMemberArtifact& row);

using filesystem::io_error;

// The final component, ASCII letters lowered, digits kept, anything else "_", outer "_" trimmed.
[[nodiscard]] model::Result<std::string> path_slug(std::string_view path);

}  // namespace qvt::commands::framework
