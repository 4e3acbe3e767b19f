/*
 * Checks a whole id, prefix included, against the portable character set and returns an owned
 * copy; a bare "mem_" is refused because its length does not exceed the prefix's.
 */
#include "model/ids.hpp"

#include "base/strings.hpp"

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
        if (!base::is_portable_char(c)) {
            return refuse();
        }
    }
    return std::string(text);
}

}  // namespace qvt::model
