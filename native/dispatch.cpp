#include "native/dispatch.hpp"

namespace qvt::native::dispatch {

// No method has a row yet: every name is unknown to the dispatcher.
std::expected<Bytes, error::BindingError> call(const CallInput& input) {
    return std::unexpected(error::unsupported_method(input.method));
}

std::expected<Bytes, error::BindingError> submit(const CallInput& input) {
    return std::unexpected(error::unsupported_method(input.method));
}

}  // namespace qvt::native::dispatch
