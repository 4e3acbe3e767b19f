/*
 * Sets up libgit2's network operations and keeps the record of their attempts. The option builders
 * all start from the same callbacks, and libgit2 hands the caller's payload back to each callback,
 * which is how progress, push results and the current attempt are reached. Attempts and the list
 * holding them are handles on shared, mutex-guarded state, so a change made through one copy shows
 * in the others. Where both locks are needed, the list's is taken before the attempt's; keep that
 * order to avoid a deadlock.
 */
#include "git/transport/transport_support.hpp"

#include <algorithm>
#include <utility>

#include <libssh2.h>

#include <cstdlib>

#include "git/transport/credentials.hpp"
#include "git/transport/tls_stream.hpp"
#include "git/transport/tls_verification.hpp"
#include "git/transport/transport_timeout.hpp"
#include "git/configuration_sources.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"
#include "base/utf8.hpp"

namespace qvt::git::transport_support {
namespace {

using protocol::TransportCredentialMethod;
using protocol::TransportSelectionSource;

// Silent when there is no callback, an empty one or no numbers. The answer is zero in each case,
// because a non-zero one would cancel the transfer.
int on_transfer_progress(const git_indexer_progress* stats, void* raw_payload) {
    const auto& payload = *static_cast<CallbackPayload*>(raw_payload);
    if (payload.progress != nullptr && *payload.progress && stats != nullptr) {
        (*payload.progress)(transfer_progress(*stats));
    }
    return 0;
}

// Refusals are collected, never returned to libgit2: the other refs of the push still go.
int on_push_update_reference(const char* refname, const char* status, void* raw_payload) {
    auto& payload = *static_cast<CallbackPayload*>(raw_payload);
    if (payload.push_report != nullptr) {
        const std::string name = refname != nullptr ? refname : "";
        // libgit2 passes a null status for a ref the server accepted and the server's reason for
        // one it refused.
        if (status != nullptr) {
            payload.push_report->rejected.emplace_back(name, status);
        } else {
            payload.push_report->accepted.push_back(name);
        }
    }
    return 0;
}

// Runs after negotiation and before the upload, so it records what the push is about to do: for
// each destination ref, the object it should point to. Zero lets the push go on.
int on_push_negotiation(const git_push_update** updates, size_t count, void* raw_payload) {
    auto& payload = *static_cast<CallbackPayload*>(raw_payload);
    if (payload.push_report != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            const std::string name = updates[i]->dst_refname != nullptr ? updates[i]->dst_refname : "";
            payload.push_report->negotiated.emplace_back(name, oid_hex(updates[i]->dst));
        }
    }
    return 0;
}

// The user's known_hosts, as libgit2 reads it.
std::string known_hosts_path() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
}

// Whether known_hosts lists the host (at the port) with another key than `key`.
bool host_key_changed(const std::string& host, int port, const char* key, std::size_t key_length) {
    // The session is never connected; libssh2 just needs one to read known_hosts. A failure on the
    // way, such as an unreadable file, answers false, so the user is told the host is unknown
    // rather than changed.
    LIBSSH2_SESSION* session = libssh2_session_init();
    if (session == nullptr) {
        return false;
    }
    bool changed = false;
    if (LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session); hosts != nullptr) {
        // The call returns the number of entries read, so zero is a success and only a negative
        // value is a failure.
        if (libssh2_knownhost_readfile(hosts, known_hosts_path().c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0) {
            const int found = libssh2_knownhost_checkp(hosts, host.c_str(), port, key, key_length,
                                                       LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW,
                                                       nullptr);
            // A host that is not listed gives another result than a mismatch, so it does not count
            // as changed.
            changed = found == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
        }
        // The host list was made from the session, so it is freed first.
        libssh2_knownhost_free(hosts);
    }
    libssh2_session_free(session);
    return changed;
}

// A server certificate the TLS stream refused is accepted when git would accept it: no
// check under `http.sslVerify=false`, else the authorities git's settings name and the IP names
// of the certificate. What git refuses too keeps libgit2's refusal.
int check_server_certificate(const git_cert_x509& cert, int valid, const char* host,
                             const CallbackPayload* payload) {
    // Without an attempt the path is empty, and the user's configuration decides instead of the
    // repository's.
    const std::string repository =
        payload != nullptr && payload->attempt ? payload->attempt->observation().repository_path : std::string();
    const TlsSettings settings = tls_settings(repository);
    // This comes before a look at `valid`, since with verification off the stream's verdict does
    // not matter.
    if (!settings.verify) {
        return 0;
    }
    // Passing through leaves libgit2 with the verdict it already has: a valid certificate stays
    // accepted, and a refused one with nothing to check stays refused.
    if (valid != 0 || host == nullptr || cert.data == nullptr) {
        return GIT_PASSTHROUGH;
    }
    // An empty answer means accepted, hence the negation. The intermediates belong to this
    // thread's last TLS connection, so the check has to run on the thread that connected.
    const bool accepted = !verify_server_certificate(static_cast<const unsigned char*>(cert.data), cert.len,
                                                     last_peer_intermediates(), host, settings);
    return accepted ? 0 : GIT_PASSTHROUGH;
}

// libgit2 has checked the SSH host key against known_hosts already; a key it refused gets a text
// that says whether the host is unknown or its key changed, naming the host and port.
int check_certificate(git_cert* cert, int valid, const char* host, void* payload) {
    // The type is tested before the cast, because the same callback receives both X.509
    // certificates and SSH host keys.
    if (cert != nullptr && cert->cert_type == GIT_CERT_X509) {
        return check_server_certificate(*reinterpret_cast<const git_cert_x509*>(cert), valid, host,
                                        static_cast<const CallbackPayload*>(payload));
    }
    if (valid != 0 || cert == nullptr || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
        return GIT_PASSTHROUGH;
    }
    const auto* hostkey = reinterpret_cast<const git_cert_hostkey*>(cert);
    const ConnectionNote connection = last_connection();
    const std::string name = host != nullptr ? host : connection.host;
    const std::string port = connection.port.empty() ? "22" : connection.port;
    int port_number = 22;
    // `std::stoi` throws on text that is not a number or is too large. The lookup then uses 22,
    // while the message keeps the text: "2222" is looked up as 2222, but "ssh" as 22.
    try {
        port_number = std::stoi(port);
    } catch (...) {
        port_number = 22;
    }
    // The comparison needs the raw key. When libgit2 gives only hashes, the message says "is not
    // known" even if the host is listed.
    const bool changed = (hostkey->type & GIT_CERT_SSH_RAW) != 0 &&
                         host_key_changed(name, port_number, hostkey->hostkey, hostkey->hostkey_len);
    const std::string text =
        "host key for " + name + ":" + port + (changed ? " has changed" : " is not known");
    // The text is set before the refusal is returned, so that the caller finds it as the thread's
    // last error.
    git_error_set_str(GIT_ERROR_SSH, text.c_str());
    return GIT_ECERTIFICATE;
}

}  // namespace

// Copies of an attempt share this state, so what a callback notes through its copy is seen by the
// list.
TransportAttempt::TransportAttempt(TransportObservation observation) : state_(std::make_shared<State>()) {
    state_->observation = std::move(observation);
}

// A success without a credential, such as a fetch from a public server, leaves `authenticated`
// unchanged.
void TransportAttempt::succeeded() const {
    const std::lock_guard lock(state_->mutex);
    if (state_->observation.credential_offered) {
        state_->observation.authenticated = true;
    }
}

// Replaces the method assumed when the attempt began with the one really offered.
void TransportAttempt::offered(TransportCredentialMethod method) const {
    const std::lock_guard lock(state_->mutex);
    state_->observation.credential_offered = true;
    state_->observation.credential_method = method;
}

// The offer stays on record, so a later `succeeded()` can still mark the attempt as authenticated.
void TransportAttempt::rejected() const {
    const std::lock_guard lock(state_->mutex);
    state_->observation.authenticated = false;
}

// Returns a copy made under the lock, so the reader can use it while the operation goes on
// writing.
TransportObservation TransportAttempt::observation() const {
    const std::lock_guard lock(state_->mutex);
    return state_->observation;
}

void TransportAttempt::relocate(const std::string& to) const {
    const std::lock_guard lock(state_->mutex);
    state_->observation.repository_path = to;
}

// Only sets a flag. The attempt stays in the list, and an operation still holding it can go on
// using it, but `snapshot()` leaves it out.
void TransportAttempt::drop() const {
    const std::lock_guard lock(state_->mutex);
    state_->dropped = true;
}

bool TransportAttempt::dropped() const {
    const std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

TransportObservations::TransportObservations() : list_(std::make_shared<List>()) {}

TransportAttempt TransportObservations::begin(const std::string& repository_path, const std::string& remote,
                                              TransportOperation operation,
                                              const std::optional<identity::SelectedIdentity>& identity) const {
    TransportObservation observation;
    // The path becomes a key in this converted form, so the lookups in `forget_private_clone` and
    // `clone_moved` must convert theirs the same way.
    observation.repository_path = base::lossy_utf8(repository_path);
    observation.remote = remote;
    observation.operation = operation;
    observation.credential_method = identity ? TransportCredentialMethod::File : TransportCredentialMethod::Unknown;
    observation.selection_source = identity ? identity->source : TransportSelectionSource::Ambient;
    // Copied first, because the next line moves the observation away.
    std::string path = observation.repository_path;
    TransportAttempt attempt(std::move(observation));
    const std::lock_guard lock(list_->mutex);
    // Both places hold handles on the same attempt: one keeps the order for `snapshot()`, the
    // other finds attempts by path.
    list_->attempts.push_back(attempt);
    list_->at_path[std::move(path)].push_back(attempt);
    return attempt;
}

std::vector<TransportObservation> TransportObservations::snapshot() const {
    const std::lock_guard lock(list_->mutex);
    std::vector<TransportObservation> out;
    out.reserve(list_->attempts.size());
    for (const auto& attempt : list_->attempts) {
        if (!attempt.dropped()) {
            out.push_back(attempt.observation());
        }
    }
    return out;
}

void TransportObservations::skipped_refs(const std::string& remote, const std::vector<std::string>& names) const {
    const std::lock_guard lock(list_->mutex);
    for (const std::string& name : names) {
        SkippedRef ref{remote, name};
        // A ref is kept once per remote, in the order first seen: "a", "a", "b" gives "a", "b".
        // After `take_skipped_refs()` the same ref can be noted again.
        if (std::find(list_->skipped.begin(), list_->skipped.end(), ref) == list_->skipped.end()) {
            list_->skipped.push_back(std::move(ref));
        }
    }
}

std::vector<SkippedRef> TransportObservations::take_skipped_refs() const {
    const std::lock_guard lock(list_->mutex);
    // Reading and emptying happen under one lock, so no skipped ref is lost or handed out twice.
    return std::exchange(list_->skipped, {});
}

void TransportObservations::forget_private_clone(const std::string& path) const {
    const std::lock_guard lock(list_->mutex);
    const auto found = list_->at_path.find(base::lossy_utf8(path));
    if (found == list_->at_path.end()) {
        return;
    }
    // Attempts are dropped before the entry is erased, as the erased list is how they are found. A
    // later clone at the same path starts with a new list.
    for (const TransportAttempt& attempt : found->second) {
        attempt.drop();
    }
    list_->at_path.erase(found);
}

void TransportObservations::clone_moved(const std::string& from, const std::string& to) const {
    const std::string old_text = base::lossy_utf8(from);
    const std::string new_text = base::lossy_utf8(to);
    if (old_text == new_text) {
        return;
    }
    const std::lock_guard lock(list_->mutex);
    const auto found = list_->at_path.find(old_text);
    if (found == list_->at_path.end()) {
        return;
    }
    // The handles are taken out before the erase destroys the vector holding them.
    std::vector<TransportAttempt> moved = std::move(found->second);
    list_->at_path.erase(found);
    // The new path may have attempts already. The moved ones join them, so a later move or forget
    // reaches both.
    std::vector<TransportAttempt>& there = list_->at_path[new_text];
    for (TransportAttempt& attempt : moved) {
        attempt.relocate(new_text);
        there.push_back(std::move(attempt));
    }
}

// libgit2 keeps only the payload's address, so the payload must outlive every use of these
// callbacks and of the options built from them.
git_remote_callbacks remote_callbacks(CallbackPayload& payload) {
    git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
    callbacks.credentials = acquire_credential;
    callbacks.certificate_check = check_certificate;
    callbacks.payload = &payload;
    return callbacks;
}

git_fetch_options remote_fetch_options(CallbackPayload& payload) {
    git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
    options.callbacks = remote_callbacks(payload);
    // Unspecified here, as for the tags below, leaves the choice to the repository's
    // configuration.
    options.prune = GIT_FETCH_PRUNE_UNSPECIFIED;
    options.update_fetchhead = 1;
    options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
    options.proxy_opts.type = GIT_PROXY_NONE;
    // Redirects are followed for the first request only, not for the later ones.
    options.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
    return options;
}

git_fetch_options fetch_options_with_progress(CallbackPayload& payload) {
    git_fetch_options options = remote_fetch_options(payload);
    options.callbacks.transfer_progress = on_transfer_progress;
    return options;
}

// Both push callbacks write to the payload's `push_report` and do nothing without one.
git_push_options remote_push_options(CallbackPayload& payload) {
    git_push_options options = GIT_PUSH_OPTIONS_INIT;
    options.callbacks = remote_callbacks(payload);
    options.callbacks.push_update_reference = on_push_update_reference;
    options.callbacks.push_negotiation = on_push_negotiation;
    options.proxy_opts.type = GIT_PROXY_NONE;
    options.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
    return options;
}

// Tries the repository first, then falls back to the user's configuration when the path is empty,
// does not open or gives no snapshot. A null result means neither could be read, and callers must
// test for it, as `tls_settings` does.
ConfigPtr operation_configuration(const std::string& repository_path) {
    git_config* raw = nullptr;
    if (!repository_path.empty()) {
        if (auto repository = open_repo(repository_path); repository) {
            if (git_repository_config_snapshot(&raw, repository->get()) == 0) {
                return ConfigPtr(raw);
            }
        }
    }
    // The failed attempt on the repository is not the caller's failure, so its error is cleared
    // before the fallback.
    git_error_clear();
    if (git_config_open_default(&raw) < 0) {
        git_error_clear();
        return ConfigPtr(nullptr);
    }
    ConfigPtr config(raw);
    if (!read_default_configuration_as_git(config.get())) {
        return ConfigPtr(nullptr);
    }
    return config;
}

protocol::GitTransferProgress transfer_progress(const git_indexer_progress& stats) {
    protocol::GitTransferProgress progress;
    // The phase is inferred from the counts: 50 of 100 objects is receiving, 100 of 100 is
    // resolving deltas. At 0 of 0 the total is not known yet, and the first test keeps that from
    // looking finished.
    progress.phase = (stats.total_objects > 0 && stats.received_objects >= stats.total_objects)
                         ? protocol::TransferPhase::ResolvingDeltas
                         : protocol::TransferPhase::ReceivingObjects;
    progress.received_objects = stats.received_objects;
    progress.total_objects = stats.total_objects;
    progress.received_bytes = static_cast<std::int64_t>(stats.received_bytes);
    progress.indexed_deltas = stats.indexed_deltas;
    progress.total_deltas = stats.total_deltas;
    return progress;
}

}  // namespace qvt::git::transport_support
