/*
 * Builds the service bundles handlers run with, in three sizes: Git with an event sink, files
 * alone, or just the wall clock, which all three carry.
 */
#include "native/services.hpp"

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::native {

git::OperationServices make_services(operation::EventSink* events) {
    runtime::ensure_server_timeout();
    git::OperationServices services = git::Git2Repository::create().operation_services(&operation::wall_clock_ms);
    // The sink is a plain pointer, so the recorder behind it must outlive the bundle.
    services.events = events;
    return services;
}

git::OperationServices make_file_services() {
    // Repository and ports are null, so handlers given this bundle must not use them.
    return git::OperationServices{.file_system = filesystem::NativeFileSystem::create(),
                                  .repository = nullptr,
                                  .ports = nullptr,
                                  .now_ms = &operation::wall_clock_ms};
}

git::OperationServices make_bare_services() {
    return git::OperationServices{
        .file_system = nullptr, .repository = nullptr, .ports = nullptr, .now_ms = &operation::wall_clock_ms};
}

}  // namespace qvt::native
