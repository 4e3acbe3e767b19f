#pragma once

// The transport side of the backend as far as its frame needs it: remote values, the request's
// transport options, the SSH identity selection and the shared list of transport attempts.
// Clone, fetch, push and identity resolution fill these in; until then the network
// operations refuse with `UnsupportedOperation`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"

namespace qvt::git {

struct GitRemote {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> push_url;

    friend bool operator==(const GitRemote&, const GitRemote&) = default;
};

struct GitRemoteRef {
    std::string name;
    std::string oid;

    friend bool operator==(const GitRemoteRef&, const GitRemoteRef&) = default;
};

struct GitCloneResult {
    std::string path;
    GitHeadState head;
};

struct GitPreparedPush {
    std::string remote;
    std::string url;
    std::vector<std::string> refspecs;
};

struct GitPushResult {};

struct GitTransferProgress {};
using GitProgressCallback = std::function<void(const GitTransferProgress&)>;

// The transport options of a request (default identity, per-remote overrides).
struct TransportOptions {};

// The SSH identity selection a backend was made with; empty in a backend made by `create`.
struct Selection {};

// A shared handle to one list of transport attempts. Copies share the list, so attempts made
// through a copy of a backend show in the backend it came from.
class TransportObservations {
public:
    TransportObservations();

    [[nodiscard]] bool shares_list_with(const TransportObservations& other) const { return list_ == other.list_; }

private:
    struct List;
    std::shared_ptr<List> list_;
};

}  // namespace qvt::git
