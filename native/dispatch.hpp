#pragma once

// Routing of `call` and `submit` by method name. Runs without the interpreter lock.

#include "native/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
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

[[nodiscard]] std::expected<Bytes, error::BindingError> call(const CallInput& input);
[[nodiscard]] std::expected<Bytes, error::BindingError> submit(const CallInput& input);

}  // namespace qvt::native::dispatch
