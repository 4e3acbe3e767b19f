// The backend object: how it is made, copied for a request's transport options, and shared
// as the `GitRepository` interface object of an operation.

#include "filesystem/native.hpp"
#include "git/libgit2.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/merge/status_readings.hpp"
#include "git/transport/openssh_transport.hpp"
#include "git/transport/tls_stream.hpp"
#include "git/transport/transport_timeout.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::git {

// Gives the object new, empty merge and status records. `with_transport` builds its result through
// here too, so that result does not take over the records or counts of the backend it came from.
Git2Repository::Git2Repository(Selection selection, filesystem::FileSystemPtr file_system,
                               TransportObservations observations, bool credential_helper)
    : selection_(std::move(selection)),
      file_system_(std::move(file_system)),
      known_files_(std::make_shared<merge::preservation_image::KnownFiles>()),
      status_readings_(std::make_shared<merge::StatusReadings>()),
      merge_indexes_(std::make_shared<merge::MergeIndexes>()),
      conflict_digests_(std::make_shared<merge::ConflictDigests>()),
      observations_(std::move(observations)),
      credential_helper_(credential_helper) {}

std::uint64_t Git2Repository::in_memory_merges() const {
    return merge_indexes_->made();
}

// The order of the pair is fresh readings first, then kept ones.
std::pair<std::uint64_t, std::uint64_t> Git2Repository::status_readings() const {
    const merge::StatusReadings::Counts counts = status_readings_->counts();
    return {counts.fresh, counts.kept};
}

std::uint64_t Git2Repository::conflict_file_reads() const {
    return conflict_digests_->read();
}

Git2Repository Git2Repository::create() {
    return with_file_system(filesystem::NativeFileSystem::create());
}

// libgit2 is initialised before anything is installed, since its other functions may not be used
// earlier. A null service is replaced by the native one, so the backend is never built with a null
// file system here.
Git2Repository Git2Repository::with_file_system(filesystem::FileSystemPtr file_system) {
    ensure_libgit2();
    // The first backend of the process fixes the transport time-out; the socket stream that
    // enforces it is in place before any connection.
    runtime::ensure_server_timeout();
    transport_support::install_timeout_stream();
    transport_support::install_ssh_transport();
    transport_support::install_tls_stream();
    if (!file_system) {
        file_system = filesystem::NativeFileSystem::create();
    }
    return Git2Repository(Selection{}, std::move(file_system), TransportObservations(), true);
}

// Leaves this backend unchanged and returns a separate one for the given options; absent options
// mean default ones. Bad options or files that fail validation return the error before any backend
// is made.
Result<Git2Repository> Git2Repository::with_transport(const std::string& base_directory,
                                                      const std::optional<TransportOptions>& options) const {
    auto selection = QVT_TRY(Selection::from_options(base_directory, options.value_or(TransportOptions{})));
    QVT_TRY(selection.validate_files());
    // The file system and the credential helper choice carry over, but the observations start
    // empty, so what is recorded for one request does not mix with another's.
    return Git2Repository(std::move(selection), file_system_, TransportObservations(), credential_helper_);
}

namespace {

// Keeps its own copy of the backend, so it stays usable after the one it was made from is gone. A
// call derives a backend for the transport options and wraps it as the interface type; a failure
// passes straight through.
class Git2PortSource final : public GitPortSource {
public:
    explicit Git2PortSource(Git2Repository backend) : backend_(std::move(backend)) {}

    [[nodiscard]] Result<std::shared_ptr<GitRepository>> with_transport(
        const std::string& base_directory, const std::optional<TransportOptions>& options) const override {
        return std::make_shared<Git2Repository>(QVT_TRY(backend_.with_transport(base_directory, options)));
    }

private:
    Git2Repository backend_;
};

}  // namespace

// Makes two copies of this backend: one serves directly as the repository with the present
// transport selection, the other is the base from which `ports` derives backends for other
// options. The file system pointer is shared with both. The clock is passed on without being
// called here.
OperationServices Git2Repository::operation_services(operation::RequestClock clock) const {
    return OperationServices{.file_system = file_system_,
                             .repository = std::make_shared<Git2Repository>(*this),
                             .ports = std::make_shared<Git2PortSource>(*this),
                             .now_ms = clock};
}

// Returned by value from this backend's own member. To see what a derived backend observed, ask
// that backend, since `with_transport` gives it new observations.
TransportObservations Git2Repository::transport_observations() const {
    return observations_;
}

}  // namespace qvt::git
