#include "native/services.hpp"

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::native {

git::OperationServices make_services(operation::EventSink* events) {
    runtime::ensure_server_timeout();
    git::OperationServices services = git::Git2Repository::create().operation_services();
    services.events = events;
    return services;
}

git::OperationServices make_file_services() {
    git::OperationServices services;
    services.file_system = filesystem::NativeFileSystem::create();
    return services;
}

}  // namespace qvt::native
