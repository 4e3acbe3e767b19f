#pragma once

// The names a merge derives from its identifier, one path component each, and their bound: every
// one of them must be a name the filesystem takes, or the merge would stop half-way with a record
// no command can rewrite.

#include <cstddef>
#include <cstdint>
#include <optional>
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
// The process that wrote `name`, when it is a rewrite temporary of a record (a stamp, then
// `rewrite_temporary_ending`, at its end).
[[nodiscard]] std::optional<std::uint32_t> rewrite_temporary_writer(std::string_view name);

// The longest name, in bytes, a merge derives from `merge_id`: its open and archived record, the
// record's rewrite temporaries and the temporary of its plain creation, the preservation stash
// bundle with the temporaries of its staged writes, and the merge's component of its
// preservation refs.
[[nodiscard]] std::size_t longest_derived_name(std::string_view merge_id);
// The longest of those names an abort that preserves makes: the merge's component of its
// preservation refs, and the stash bundle with the temporaries of its staged writes.
[[nodiscard]] std::size_t longest_preservation_name(std::string_view merge_id);

// Why `name` cannot be one component of a Git ref name, wherever it stands, the last one included
// ("holds \"..\"", "begins with '.'", "ends with '.'", "ends with \".lock\"", ...), as `git
// check-ref-format` judges a name; nothing when it can. A merge names its preservation refs
// "refs/qvt/merge/<merge id>/<target>/head".
[[nodiscard]] std::optional<std::string> ref_component_fault(std::string_view name);

}  // namespace qvt::merge_record::store
