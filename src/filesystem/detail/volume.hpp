#pragma once

// Pure parts of the volume description, kept apart so they can be checked on any input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::filesystem::detail {

// The filesystem type of the mount `mount_id` in a "/proc/self/mountinfo" text: the field after
// the first "-" field of the first line whose first field is that identifier.
[[nodiscard]] std::optional<std::string> filesystem_type_from_mountinfo(std::string_view mountinfo,
                                                                        std::uint64_t mount_id);

// The name of a statfs filesystem magic number, when it is one this layer knows.
[[nodiscard]] std::optional<std::string> filesystem_type_from_magic(std::uint64_t magic);

[[nodiscard]] bool is_remote_filesystem_type(std::string_view type);
[[nodiscard]] bool is_volatile_filesystem_type(std::string_view type);

}  // namespace qvt::filesystem::detail
