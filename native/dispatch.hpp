#pragma once

// Routing of `call` and `submit` by method name. Runs without the interpreter lock.

#include "native/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::native::dispatch {

using Bytes = std::vector<std::uint8_t>;

struct CallInput {
    std::string method;
    std::string request_message;
    std::string response_message;
    Bytes request_bytes;
    std::filesystem::path caller_dir;
};

// The 32 methods of `call`: exact, case-sensitive names; anything else is refused before the
// message names or the bytes are looked at.
[[nodiscard]] std::expected<Bytes, error::BindingError> call(const CallInput& input);
// The 9 methods of `submit`: checks and decodes here, registers the operation, starts one
// detached worker and answers at once with the accepted response.
[[nodiscard]] std::expected<Bytes, error::BindingError> submit(const CallInput& input);

// How a failure reads in a submitted operation's result: the exception's type name, ": ", text.
[[nodiscard]] std::string render_failure(const error::BindingError& failure);

}  // namespace qvt::native::dispatch
