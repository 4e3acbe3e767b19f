// The backend object: how it is made, copied for a request's transport options, and shared
// as the `GitRepository` interface object of an operation.

#include "filesystem/native.hpp"
#include "git/detail/libgit2.hpp"
#include "git/git2_repository.hpp"

namespace qvt::git {

struct TransportObservations::List {};

TransportObservations::TransportObservations() : list_(std::make_shared<List>()) {}

Git2Repository::Git2Repository(Selection selection, filesystem::FileSystemPtr file_system,
                               TransportObservations observations, bool credential_helper)
    : selection_(selection),
      file_system_(std::move(file_system)),
      observations_(std::move(observations)),
      credential_helper_(credential_helper) {}

Git2Repository Git2Repository::create() {
    return with_file_system(filesystem::NativeFileSystem::create());
}

Git2Repository Git2Repository::with_file_system(filesystem::FileSystemPtr file_system) {
    detail::ensure_libgit2();
    if (!file_system) {
        file_system = filesystem::NativeFileSystem::create();
    }
    return Git2Repository(Selection{}, std::move(file_system), TransportObservations(), true);
}

Result<Git2Repository> Git2Repository::with_transport(const std::string& base_directory,
                                                      const std::optional<TransportOptions>& options) const {
    // The identity selection is built from the options relative to `base_directory` once SSH
    // identities are supported; until then every request has the empty selection.
    static_cast<void>(base_directory);
    static_cast<void>(options);
    return Git2Repository(Selection{}, file_system_, TransportObservations(), credential_helper_);
}

OperationServices Git2Repository::operation_services() const {
    return OperationServices{std::make_shared<Git2Repository>(*this), file_system_};
}

TransportObservations Git2Repository::transport_observations() const {
    return observations_;
}

}  // namespace qvt::git
