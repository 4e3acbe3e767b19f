#include "merge_record/store/name_bounds.hpp"

#include <algorithm>

#include "merge_record/v1/validate_preservation.hpp"
#include "records/durable_write.hpp"

namespace qvt::merge_record::store {
namespace {

void append_hex(std::string& out, std::uint64_t value, int digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

}  // namespace

std::string temporary_stamp(std::uint32_t pid, std::uint64_t sequence) {
    std::string stamp;
    stamp.reserve(temporary_stamp_length);
    stamp += '.';
    append_hex(stamp, pid, 8);
    stamp += '.';
    append_hex(stamp, sequence, 16);
    return stamp;
}

std::size_t longest_derived_name(std::string_view merge_id) {
    constexpr std::size_t yaml = std::string_view(".yaml").size();
    const std::size_t record = merge_id.size() + yaml;
    const std::size_t rewrite_temporary = record + temporary_stamp_length + rewrite_temporary_ending.size();
    // A volume without durable identities creates the record through a staged write.
    const std::size_t created_temporary = record + records::durable_write::longest_temp_suffix;
    // The stash command rewrites a preservation bundle through a staged write of its own.
    const std::size_t bundle = v1::stash_id_of_merge(merge_id).size() + yaml;
    const std::size_t bundle_temporary = bundle + records::durable_write::longest_temp_suffix;
    return std::max({merge_id.size(), record, rewrite_temporary, created_temporary, bundle, bundle_temporary});
}

}  // namespace qvt::merge_record::store
