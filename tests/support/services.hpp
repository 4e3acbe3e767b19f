#pragma once

// The services bundle a test hands a handler, as the composition root would make it: over the
// native filesystem and a fresh libgit2 backend, or over the filesystem and Git ports the test
// injects (a fault service, a counting one). A bundle over an injected backend has no port
// source: its backend serves every transport option.

#include <memory>

#include "filesystem/filesystem.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "git/operation_services.hpp"
#include "operation/events.hpp"

namespace qvt::test {

// The native filesystem service, for a test that reads or writes its fixtures through the same
// calls a command makes.
[[nodiscard]] inline const filesystem::FileSystem& native_file_system() {
    static const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    return *native;
}

[[nodiscard]] inline git::OperationServices native_services(operation::EventSink* events = nullptr) {
    git::OperationServices services = git::Git2Repository::create().operation_services(&operation::wall_clock_ms);
    services.events = events;
    return services;
}

[[nodiscard]] inline git::OperationServices services_over(filesystem::FileSystemPtr fs,
                                                          std::shared_ptr<git::GitRepository> git,
                                                          operation::EventSink* events = nullptr) {
    return git::OperationServices{.file_system = std::move(fs),
                                  .repository = std::move(git),
                                  .ports = nullptr,
                                  .events = events,
                                  .now_ms = &operation::wall_clock_ms};
}

}  // namespace qvt::test
