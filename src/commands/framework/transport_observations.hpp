#pragma once

// Moves a backend's transport attempts into a command's answer: into the response metadata of a
// successful answer, or into a response metadata attached to the error of a failed one, so the
// caller sees what the transport tried either way. Called on the command's thread after all of
// its transport work (worker threads included) has ended.

#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/envelope.hpp"

namespace qvt::commands::framework {

// The backend's attempts first, then whatever `meta` already listed; none at all leaves key 8 absent.
void attach_transport(const git::GitPeerReader& peer, protocol::ResponseMeta& meta);

// With no attempt anywhere the error comes back unchanged. Otherwise it gets a fresh response
// metadata from the context (status Failed, no message) listing the backend's attempts followed by
// those of any metadata it carried; everything else about the error stays.
[[nodiscard]] model::ModelError attach_transport_error(const git::GitPeerReader& peer, model::ModelError error,
                                                       const operation::OperationContext& context);

// Warns of every ref a remote advertised under a name git refuses, which the backend's fetches,
// clones and listings skipped as git's fetch skips it: one warning per remote and ref, naming
// both. Called before the operation's last event.
void warn_skipped_refs(const git::GitPeerReader& peer, operation::EventEmitter& emitter);

}  // namespace qvt::commands::framework
