#pragma once

// Failures on their way to Python, kept as plain C++ values: a worker thread or a call that
// released the interpreter lock makes one of these, and the module function turns it into an
// exception only after it holds the lock again.

#include "model/error.hpp"

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace qvt::native::error {

enum class Kind {
    Runtime,   // RuntimeError without attributes: the binding's own machinery failed
    Protocol,  // ValueError: the call itself is wrong
    Model,     // RuntimeError with attributes, from a ModelError
    Fault,     // the binding's fault exception (a BaseException): an internal invariant broke
};

struct BindingError {
    Kind kind = Kind::Runtime;
    std::string text;
    std::optional<model::ModelError> model_error;  // set only for Kind::Model
};

[[nodiscard]] BindingError runtime(std::string text);
[[nodiscard]] BindingError protocol(std::string text);
[[nodiscard]] BindingError unsupported_method(std::string_view method);
[[nodiscard]] BindingError model(model::ModelError error);
[[nodiscard]] BindingError fault(std::string text);

// What the failed-operation exception carries, worked out without touching Python.
struct ExceptionAttributes {
    std::string text;  // "{code}: {message}"
    std::string code;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    std::optional<std::string> target_kind;
    std::string machine_message;
    std::optional<std::vector<std::uint8_t>> response_meta_cbor;  // only when the error carries metadata
    std::optional<model::MergeRecordCompatibilityContext> record_context;
};

[[nodiscard]] ExceptionAttributes attributes_of(const model::ModelError& error);

}  // namespace qvt::native::error
