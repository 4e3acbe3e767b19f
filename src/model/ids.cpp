#include "model/ids.hpp"

namespace qvt::model {

Result<std::string> parse_id(std::string_view prefix, std::string_view text) {
    const auto refuse = [&] {
        return fail(ErrorCode::InvalidRequest,
                    "id must start with " + std::string(prefix) + " and contain only portable characters");
    };
    if (text.size() <= prefix.size() || !text.starts_with(prefix)) {
        return refuse();
    }
    for (const char c : text) {
        const bool portable = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              c == '-' || c == '.' || c == '_';
        if (!portable) {
            return refuse();
        }
    }
    return std::string(text);
}

}  // namespace qvt::model
