#pragma once

// What every network operation of the backend shares: the record of transport attempts that
// handlers attach to their responses, the per-ref outcome of a push, and the libgit2 callback
// and option sets built around the one credential callback.

#include <git2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/libgit2.hpp"
#include "git/transport/ssh_identity.hpp"
#include "protocol/envelope.hpp"

namespace qvt::git::transport_support {

using protocol::TransportObservation;
using protocol::TransportOperation;

// One transport attempt, shared between the list that recorded it and the callbacks of the
// operation that updates it.
class TransportAttempt {
public:
    explicit TransportAttempt(TransportObservation observation);

    // The remote accepted the operation: a credential that was offered is now known good.
    void succeeded() const;
    // A credential the callback handed to libgit2; user-name-only answers are not recorded.
    void offered(protocol::TransportCredentialMethod method) const;
    // The remote asked for a key again after one was offered.
    void rejected() const;
    [[nodiscard]] TransportObservation observation() const;
    // The repository the attempt wrote into was moved (a clone renamed into place).
    void relocate(const std::string& to) const;
    // Left out of the list's snapshots from now on.
    void drop() const;
    [[nodiscard]] bool dropped() const;

private:
    struct State {
        std::mutex mutex;
        TransportObservation observation;
        bool dropped = false;
    };
    std::shared_ptr<State> state_;
};

// The attempts of one backend, in recording order. Copies share the list. The list's lock is
// taken before an attempt's, never the other way round. Attempts are found by their repository's
// path too, so a workspace's many clones each move or drop their own in constant time.
// A ref a remote advertised under a name git refuses, which a fetch, clone or listing skipped.
struct SkippedRef {
    std::string remote;
    // The name's bytes as advertised.
    std::string name;
    friend bool operator==(const SkippedRef&, const SkippedRef&) = default;
};

class TransportObservations {
public:
    TransportObservations();

    [[nodiscard]] TransportAttempt begin(const std::string& repository_path, const std::string& remote,
                                         TransportOperation operation,
                                         const std::optional<identity::SelectedIdentity>& identity) const;
    [[nodiscard]] std::vector<TransportObservation> snapshot() const;
    // Drops the attempts recorded for a private clone that a handler then moved elsewhere.
    void forget_private_clone(const std::string& path) const;
    // Names a clone made in a temporary directory by the path it was then renamed to.
    void clone_moved(const std::string& from, const std::string& to) const;
    [[nodiscard]] bool shares_list_with(const TransportObservations& other) const { return list_ == other.list_; }
    // Notes the refs of `remote` an operation skipped, each once.
    void skipped_refs(const std::string& remote, const std::vector<std::string>& names) const;
    // The skipped refs noted so far, in the order first noted; they are forgotten by the taking.
    [[nodiscard]] std::vector<SkippedRef> take_skipped_refs() const;

private:
    struct List {
        std::mutex mutex;
        std::vector<TransportAttempt> attempts;
        std::unordered_map<std::string, std::vector<TransportAttempt>> at_path;
        std::vector<SkippedRef> skipped;
    };
    std::shared_ptr<List> list_;
};

// What the push callbacks of one push saw.
struct PushReport {
    // (ref name, the remote's status text) of each refused update.
    std::vector<std::pair<std::string, std::string>> rejected;
    std::vector<std::string> accepted;
    // (destination ref name, new object id as hex) of each update libgit2 proposed.
    std::vector<std::pair<std::string, std::string>> negotiated;
};

using ProgressCallback = std::function<void(const protocol::GitTransferProgress&)>;

// The state of one operation's callbacks. libgit2 holds a pointer to it, so it must outlive the
// libgit2 call; one per operation, never shared between threads.
struct CallbackPayload {
    std::optional<identity::SelectedIdentity> identity;
    std::optional<TransportAttempt> attempt;
    // Advertised ref names git refuses, as the transport saw them pass.
    std::vector<std::string> skipped_refs;
    // How many SSH-key credentials were asked for so far.
    std::uint32_t key_offers = 0;
    bool credential_helper = true;
    PushReport* push_report = nullptr;
    const ProgressCallback* progress = nullptr;
};

// The credential callback alone.
[[nodiscard]] git_remote_callbacks remote_callbacks(CallbackPayload& payload);
// Fetch options: the remote's configuration decides pruning and tags, FETCH_HEAD is written,
// full depth, no proxy, initial redirects only.
[[nodiscard]] git_fetch_options remote_fetch_options(CallbackPayload& payload);
// The same with the transfer-progress callback (`payload.progress` must be set).
[[nodiscard]] git_fetch_options fetch_options_with_progress(CallbackPayload& payload);
// Push options whose callbacks fill `*payload.push_report` (which must be set).
[[nodiscard]] git_push_options remote_push_options(CallbackPayload& payload);

// The configuration an operation on the repository at `repository_path` reads, as git reads it;
// for no repository (an empty path, or one that does not open) the user's. Null when neither
// opens.
[[nodiscard]] ConfigPtr operation_configuration(const std::string& repository_path);

// The progress report libgit2's indexer numbers become.
[[nodiscard]] protocol::GitTransferProgress transfer_progress(const git_indexer_progress& stats);

}  // namespace qvt::git::transport_support
