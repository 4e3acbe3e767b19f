/*
 * Writes and parses the stamp that marks a record's temporaries, measures the longest name a merge
 * identifier leads to, and finds what bars a name from being a ref component. Stamp writer, stamp
 * parser and length sums all rest on one fixed layout, so a change to the stamp has to reach all
 * three together. The length functions only measure: neither compares its result with
 * `file_name_byte_limit`.
 */
#include "merge_record/store/name_bounds.hpp"

#include <algorithm>

#include "merge_record/v1/validate_preservation.hpp"
#include "records/durable_write.hpp"

namespace qvt::merge_record::store {
namespace {

// Takes the highest digit first and pads with zeros: 418 in 8 digits gives "000001a2". Bits above
// the requested digits are dropped.
void append_hex(std::string& out, std::uint64_t value, int digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

std::string shown_byte(unsigned char byte) {
    if (byte < 0x20 || byte == 0x7F) {
        constexpr std::string_view hex = "0123456789abcdef";
        std::string shown = "the control byte 0x";
        shown += hex[byte >> 4];
        shown += hex[byte & 0xF];
        return shown;
    }
    return byte == ' ' ? std::string("a space") : "'" + std::string(1, static_cast<char>(byte)) + "'";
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

std::optional<std::uint32_t> rewrite_temporary_writer(std::string_view name) {
    // The length test must come before the subtraction below, which would wrap around for a
    // shorter name. Stamp and ending take 26 + 7 = 33 bytes.
    if (!name.ends_with(rewrite_temporary_ending) ||
        name.size() < temporary_stamp_length + rewrite_temporary_ending.size()) {
        return std::nullopt;
    }
    const std::string_view stamp =
        name.substr(name.size() - rewrite_temporary_ending.size() - temporary_stamp_length, temporary_stamp_length);
    const auto hex = [](std::string_view digits) {
        return std::all_of(digits.begin(), digits.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    // The dots stand at offsets 0 and 9, the process id at 1 to 8 and the sequence from 10 on.
    // Uppercase hex is refused because `append_hex` never writes it.
    if (stamp[0] != '.' || stamp[9] != '.' || !hex(stamp.substr(1, 8)) || !hex(stamp.substr(10))) {
        return std::nullopt;
    }
    // Eight checked hex digits always fit 32 bits, so the conversion cannot throw for its input or
    // lose bits.
    return static_cast<std::uint32_t>(std::stoul(std::string(stamp.substr(1, 8)), nullptr, 16));
}

std::size_t longest_derived_name(std::string_view merge_id) {
    constexpr std::size_t yaml = std::string_view(".yaml").size();
    const std::size_t record = merge_id.size() + yaml;
    // For a 20-byte identifier the record name takes 25 bytes and this one 25 + 33 = 58.
    const std::size_t rewrite_temporary = record + temporary_stamp_length + rewrite_temporary_ending.size();
    // A volume without durable identities creates the record through a staged write.
    const std::size_t created_temporary = record + records::durable_write::longest_temp_suffix;
    return std::max({record, rewrite_temporary, created_temporary, longest_preservation_name(merge_id)});
}

std::size_t longest_preservation_name(std::string_view merge_id) {
    constexpr std::size_t yaml = std::string_view(".yaml").size();
    // The stash command rewrites a preservation bundle through a staged write of its own.
    const std::size_t bundle = v1::stash_id_of_merge(merge_id).size() + yaml;
    const std::size_t bundle_temporary = bundle + records::durable_write::longest_temp_suffix;
    // The bare identifier counts too, as the component of the preservation refs.
    return std::max({merge_id.size(), bundle, bundle_temporary});
}

std::optional<std::string> ref_component_fault(std::string_view name) {
    if (name.empty()) {
        return "is empty";
    }
    for (const char c : name) {
        // Without the cast, a signed char would make bytes from 0x80 up negative and refuse them
        // as control bytes; as it is, UTF-8 text passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || std::string_view(" ~^:?*[\\/").find(c) != std::string_view::npos) {
            return "holds " + shown_byte(byte);
        }
    }
    // The first fault found is the one reported: "..a" holds ".." rather than beginning with '.'.
    if (name.find("..") != std::string_view::npos) {
        return "holds \"..\"";
    }
    if (name.find("@{") != std::string_view::npos) {
        return "holds \"@{\"";
    }
    if (name.starts_with('.')) {
        return "begins with '.'";
    }
    if (name.ends_with('.')) {
        return "ends with '.'";
    }
    if (name.ends_with(".lock")) {
        return "ends with \".lock\"";
    }
    return std::nullopt;
}

}  // namespace qvt::merge_record::store
