#pragma once

// The names a merge derives from its identifier, one path component each, and their bound: every
// one of them must be a name the filesystem takes, or the merge would stop half-way with a record
// no command can rewrite.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvt::merge_record::store {

// The longest file name a Linux filesystem takes (NAME_MAX), in bytes.
inline constexpr std::size_t file_name_byte_limit = 255;

// What a rewrite temporary of a record adds after the record's name: a stamp, then this ending.
inline constexpr std::string_view rewrite_temporary_ending = ".v1.tmp";

// The stamp a temporary beside a store record carries after the record's name: the writer's
// process id and a sequence number of that process, in lowercase hex of fixed width
// (".{8 digits}.{16 digits}"), so its length depends on neither.
inline constexpr std::size_t temporary_stamp_length = 1 + 8 + 1 + 16;
[[nodiscard]] std::string temporary_stamp(std::uint32_t pid, std::uint64_t sequence);

// The longest name, in bytes, a merge derives from `merge_id`: its open and archived record, the
// record's rewrite temporaries and the temporary of its plain creation, the preservation stash
// bundle with the temporaries of its staged writes, and the merge's component of its
// preservation refs.
[[nodiscard]] std::size_t longest_derived_name(std::string_view merge_id);

}  // namespace qvt::merge_record::store
