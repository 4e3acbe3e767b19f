#pragma once

// Handler preparation: the services bundle a row's handler gets with its request, the operation
// identifier, and how its result becomes the row's. Every preparation forms the operation
// identifier afresh from the request.

#include "native/services.hpp"
#include "native/dispatch.hpp"
#include "protocol/framing.hpp"
#include "native/error.hpp"
#include "operation/registry.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvt::native::shims {

using error::BindingError;

template <typename T>
using Answer = std::expected<T, BindingError>;

[[nodiscard]] inline BindingError from_protocol(protocol::framing::ProtocolError failure) {
    return error::protocol(std::move(failure.message));
}

[[nodiscard]] inline BindingError from_registry(operation::RegistryError failure) {
    return error::runtime(std::move(failure.message));
}

// Every handler has one signature: the services bundle, the caller's directory, the request and
// the operation identifier (empty for the methods whose requests carry no metadata).
template <typename Request, typename Response>
using Handler = model::Result<Response> (*)(const git::OperationServices&, const std::filesystem::path&,
                                            const Request&, const std::string&);

template <typename Response>
Answer<Response> converted(model::Result<Response> answer) {
    if (!answer) {
        return std::unexpected(error::model(std::move(answer).error()));
    }
    return std::move(*answer);
}

// The action a method's result names: the method's words joined and capitalised
// (`init_from_sources` is `InitFromSources`).
[[nodiscard]] inline std::optional<protocol::ActionKind> action_of_method(std::string_view method) {
    std::string wanted;
    bool upper = true;
    for (const char c : method) {
        if (c == '_') {
            upper = true;
            continue;
        }
        wanted += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    for (auto value = std::to_underlying(protocol::ActionKind::CreateWorkspace);
         value <= std::to_underlying(protocol::ActionKind::RemoteIdentity); ++value) {
        const auto kind = static_cast<protocol::ActionKind>(value);
        if (protocol::action_kind_name(kind) == wanted) {
            return kind;
        }
    }
    return std::nullopt;
}

// The operation registered (get or create), fresh services, and the recorder as event sink.
// On success the row finishes the operation from the response's envelope; on failure it records
// the failure as a submitted worker would, so a reader of the operation's result never waits for
// a result no one will write. An operation that already holds a result is not run again.
template <typename Response, typename Request>
Answer<Response> with_events(const Request& request, const std::filesystem::path& caller_dir, std::string_view method,
                             Handler<Request, Response> handler) {
    std::string operation_id = request.meta.operation_id();
    operation::OperationRecorder recorder = operation::operations::begin(operation_id);
    if (recorder.is_complete()) {
        return std::unexpected(error::runtime("operation " + operation_id + " is already complete"));
    }
    const std::string request_id = request.meta.request_id;
    Answer<Response> response = converted(handler(make_services(&recorder), caller_dir, request, operation_id));
    if (!response) {
        const auto action = action_of_method(method);
        (void)recorder.finish_error(request_id, action.value_or(protocol::ActionKind::CreateWorkspace),
                                    dispatch::render_failure(response.error()));
        return response;
    }
    if (auto finished = recorder.finish(response->envelope); !finished) {
        return std::unexpected(from_registry(std::move(finished).error()));
    }
    return response;
}

// What a row's handler is given besides its request:
//   Bare           no services and no operation identifier (the transport methods, whose
//                  requests carry no metadata and which configure the process, not a workspace);
//   Files          the filesystem service alone;
//   Git            the filesystem service and the Git ports;
//   GitWithEvents  those, with the operation registered and its recorder as event sink.
enum class Prep { Bare, Files, Git, GitWithEvents };

template <Prep P, typename Request, typename Response>
Answer<Response> prepared(const Request& request, const std::filesystem::path& caller_dir, std::string_view method,
                          Handler<Request, Response> handler) {
    if constexpr (P == Prep::Bare) {
        return converted(handler(make_bare_services(), caller_dir, request, std::string()));
    } else if constexpr (P == Prep::Files) {
        return converted(handler(make_file_services(), caller_dir, request, request.meta.operation_id()));
    } else if constexpr (P == Prep::Git) {
        return converted(handler(make_services(nullptr), caller_dir, request, request.meta.operation_id()));
    } else {
        return with_events<Response>(request, caller_dir, method, handler);
    }
}

}  // namespace qvt::native::shims
