#pragma once

// Handler preparation: what a row's handler gets besides its request (the operation identifier,
// the caller's directory, a backend, an event sink, the recorder) and how its result becomes
// the row's. Every preparation forms the operation identifier afresh from the request.

#include "native/backend.hpp"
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

// What a handler is given besides its request. Fields a preparation does not supply stay null.
struct HandlerInput {
    const std::filesystem::path& caller_dir;
    std::string_view method;
    std::string operation_id;
    Backend* backend = nullptr;
    operation::EventSink* events = nullptr;
};

template <typename Response>
Answer<Response> converted(model::Result<Response> answer) {
    if (!answer) {
        return std::unexpected(error::model(std::move(answer).error()));
    }
    return std::move(*answer);
}

// Nothing but the caller's directory: the transport methods, whose requests carry no metadata.
template <typename Response, typename Request, typename Handler>
Answer<Response> bare(Request request, const std::filesystem::path& caller_dir, std::string_view method,
                      Handler&& handler) {
    HandlerInput input{caller_dir, method, {}};
    return converted(handler(std::move(request), input));
}

// Nothing but the operation identifier and the caller's directory.
template <typename Response, typename Request, typename Handler>
Answer<Response> no_backend(Request request, const std::filesystem::path& caller_dir, std::string_view method,
                            Handler&& handler) {
    HandlerInput input{caller_dir, method, request.meta.operation_id()};
    return converted(handler(std::move(request), input));
}

// A fresh backend, lent for the handler call only.
template <typename Response, typename Request, typename Handler>
Answer<Response> backend(Request request, const std::filesystem::path& caller_dir, std::string_view method,
                         Handler&& handler) {
    Backend made = make_backend();
    HandlerInput input{caller_dir, method, request.meta.operation_id(), &made};
    return converted(handler(std::move(request), input));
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

// The operation registered (get or create), a fresh backend, and the recorder as event sink.
// On success the row finishes the operation from the response's envelope; on failure it records
// the failure as a submitted worker would, so a reader of the operation's result never waits for
// a result no one will write. An operation that already holds a result is not run again.
template <typename Response, typename Request, typename Handler>
Answer<Response> backend_with_events(Request request, const std::filesystem::path& caller_dir,
                                     std::string_view method, Handler&& handler) {
    std::string operation_id = request.meta.operation_id();
    operation::OperationRecorder recorder = operation::operations::begin(operation_id);
    if (recorder.is_complete()) {
        return std::unexpected(error::runtime("operation " + operation_id + " is already complete"));
    }
    const std::string request_id = request.meta.request_id;
    Backend made = make_backend();
    HandlerInput input{caller_dir, method, operation_id, &made, &recorder};
    Answer<Response> response = converted(handler(std::move(request), input));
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

enum class Prep { Bare, NoBackend, Backend, BackendWithEvents };

// The preparation a row names, around its handler.
template <Prep P, typename Request, typename Response>
Answer<Response> prepared(Request request, const std::filesystem::path& caller_dir, std::string_view method,
                          model::Result<Response> (*handler)(Request, const HandlerInput&)) {
    if constexpr (P == Prep::Bare) {
        return bare<Response>(std::move(request), caller_dir, method, handler);
    } else if constexpr (P == Prep::NoBackend) {
        return no_backend<Response>(std::move(request), caller_dir, method, handler);
    } else if constexpr (P == Prep::Backend) {
        return backend<Response>(std::move(request), caller_dir, method, handler);
    } else {
        return backend_with_events<Response>(std::move(request), caller_dir, method, handler);
    }
}

}  // namespace qvt::native::shims
