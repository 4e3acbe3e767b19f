#pragma once

// The durable staged write of workspace files: a complete, flushed temporary beside the target,
// renamed over it, then the directory flushed. A failed write leaves the old file and removes
// only what it created itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::records::durable_write {

// "{name}.{pid}.{start}.{seq}.tmp" beside the target, `start` the process's start time
// (`base::own_start_time`), `seq` from the process-wide counter; "{name}.{pid}.{seq}.tmp" where the
// start time cannot be read or the name would pass the file-name limit with it;
// InvalidRequest "atomic write target must have a file name" for a target without one.
[[nodiscard]] model::Result<std::filesystem::path> temp_path(const std::filesystem::path& target);

// Whether the directory entry `entry` is a temporary `temp_path` names for a file called `name`
// (or one named "{name}.{pid}.{seq}.tmp", as before names carried the start time).
[[nodiscard]] bool is_temp_of(std::string_view entry, std::string_view name);

// The process whose write of a file called `name` left the temporary `entry` (`temp_path`'s form):
// its id, and its start time where the name carries one.
[[nodiscard]] std::optional<base::ProcessMark> temp_writer(std::string_view entry, std::string_view name);

// The process whose durable write of a YAML record (a name ending ".yml" or ".yaml") left the
// temporary `entry`; nothing for any other entry.
[[nodiscard]] std::optional<base::ProcessMark> record_temp_writer(std::string_view entry);

// Removes each temporary in `directory` whose writer (`writer_of`, nothing for an entry that is not
// one) has ended (`base::process_ended`): what a write killed before its rename left. A temporary
// of a running process, this one included, is left alone, and so is a directory that is not there.
[[nodiscard]] model::Result<void> remove_stale_temporaries(
    const filesystem::FileSystem& fs, const std::filesystem::path& directory,
    const std::function<std::optional<base::ProcessMark>(std::string_view entry)>& writer_of);

// The most bytes `temp_path` adds to a file name without the start time, which it adds only where
// the name still fits: a process id of ten digits (the largest `pid_t`) and a counter of twenty
// (the largest 64-bit value), each after its dot, then ".tmp". A name this much shorter than the
// file-name limit can always be written through a temporary.
inline constexpr std::size_t longest_temp_suffix = 1 + 10 + 1 + 20 + 4;

// Creates the missing ancestors of `dir` and flushes the directory that holds each new one,
// outermost first, so that the new entries survive a crash together with what is written into
// them.
[[nodiscard]] model::Result<void> create_parents(const filesystem::FileSystem& fs, const std::filesystem::path& dir);

// Creates missing parents, then the temporary (exclusively, never through a link; a name that
// is taken moves on to the next counter value and is left alone), writes and flushes it.
// Returns the temporary's path.
[[nodiscard]] model::Result<std::filesystem::path> stage_durably(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& target,
                                                                 std::span<const std::uint8_t> bytes);
// Renames the temporary over the target and flushes the directory; a failed rename removes the
// temporary.
[[nodiscard]] model::Result<void> publish_staged(const filesystem::FileSystem& fs, const std::filesystem::path& staged,
                                                 const std::filesystem::path& target);

}  // namespace qvt::records::durable_write

namespace qvt::records {

[[nodiscard]] model::Result<void> write_atomic_bytes_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes);
[[nodiscard]] model::Result<void> write_atomic_in(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                                  std::string text);
// Removes the file and makes its removal durable (its directory flushed); a file already gone is
// removed.
[[nodiscard]] model::Result<void> remove_durably_in(const filesystem::FileSystem& fs, const std::filesystem::path& target);

}  // namespace qvt::records
