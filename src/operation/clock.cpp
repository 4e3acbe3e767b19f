/*
 * Reads the wall clock in milliseconds and builds readable identifiers from a cleaned operation id
 * and a counter kept in each source object.
 */
#include "operation/clock.hpp"

#include "base/random.hpp"
#include "base/strings.hpp"

#include <chrono>

namespace qvt::operation {

std::int64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) {
        return 0;
    }
    // The clock counts int64 nanoseconds, so its milliseconds always fit: no saturation needed.
    return static_cast<std::int64_t>(ns / 1'000'000);
}

namespace {

// Continuation bytes of UTF-8 belong to the character already replaced.
bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

}  // namespace

OperationScopedIds::OperationScopedIds(std::string_view operation_id) {
    scope_.reserve(operation_id.size());
    for (const char ch : operation_id) {
        const auto c = static_cast<unsigned char>(ch);
        // For "a/é" the slash and the lead byte of "é" each become '_' and the trailing byte is
        // skipped, giving "a__".
        if (base::is_portable_char(static_cast<char>(c))) {
            scope_.push_back(ch);
        } else if (!is_continuation(c)) {
            scope_.push_back('_');
        }
    }
}

GeneratedId OperationScopedIds::next_id(std::string_view prefix) {
    // Incremented before use, so the first identifier ends in 0001. The counter is shared by all
    // prefixes of this object.
    ++counter_;
    std::string digits = std::to_string(counter_);
    // Pads only short numbers: 7 becomes "0007", while 12345 keeps its five digits.
    if (digits.size() < 4) {
        digits.insert(0, 4 - digits.size(), '0');
    }
    std::string text(prefix);
    text += '_';
    text += scope_;
    text += '_';
    text += digits;
    return GeneratedId{std::move(text)};
}

std::expected<void, int> OperationScopedIds::fill_random(std::span<std::uint8_t> bytes) {
    return base::fill_random(bytes);
}

std::unique_ptr<IdSource> operation_scoped_ids(std::string_view operation_id) {
    return std::make_unique<OperationScopedIds>(operation_id);
}

}  // namespace qvt::operation
