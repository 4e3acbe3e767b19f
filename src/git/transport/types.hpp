#pragma once

// The transport values of the backend: remotes, advertised refs, clone results, push plans and
// results, transfer progress, and the three pieces of transport state a backend carries (the
// request's SSH identity selection, the shared list of transport attempts, and the request's
// transport options they are built from).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/transport/ssh_identity.hpp"
#include "git/transport/transport_support.hpp"
#include "git/types.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::git {

struct GitRemote {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> push_url;

    friend bool operator==(const GitRemote&, const GitRemote&) = default;
};

struct GitRemoteRef {
    // The full advertised name, symbolic entries such as HEAD included.
    std::string name;
    std::string oid;

    friend bool operator==(const GitRemoteRef&, const GitRemoteRef&) = default;
};

struct GitCloneResult {
    // Exactly as the caller gave it.
    std::string path;
    GitHeadState head;
};

// A planned push: concrete refspecs "{force}{source id}:{destination ref}" in ascending byte
// order, fixed at planning time.
struct GitPreparedPush {
    std::string remote;
    // The push URL when one is configured, else the fetch URL.
    std::string url;
    std::vector<std::string> refspecs;

    friend bool operator==(const GitPreparedPush&, const GitPreparedPush&) = default;
};

struct GitPushResult {
    std::string remote;
    // The pushed refspecs joined by single blanks; empty when nothing was pushed.
    std::string refspecs;

    friend bool operator==(const GitPushResult&, const GitPushResult&) = default;
};

using GitTransferProgress = protocol::GitTransferProgress;
using GitProgressCallback = std::function<void(const GitTransferProgress&)>;

// The transport options of a request (default identity, per-remote overrides).
using TransportOptions = protocol::TransportOptions;
// The SSH identity selection a backend was made with; empty in a backend made by `create`.
using Selection = identity::Selection;
// A shared handle to one list of transport attempts. Copies share the list, so attempts made
// through a copy of a backend show in the backend it came from.
using TransportObservations = transport_support::TransportObservations;

}  // namespace qvt::git
