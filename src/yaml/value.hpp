#pragma once

// The typed YAML value model of the strict merge-record loader: scalars are resolved to null,
// booleans, numbers and strings; mappings keep document order; foreign tags stay on the value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::yaml {

enum class ValueKind : std::uint8_t {
    Null = 0,
    Boolean = 1,
    Unsigned = 2,
    Signed = 3,
    Float = 4,
    String = 5,
    Sequence = 6,
    Mapping = 7,
    Tagged = 8,
};

struct Value {
    // Declared, so that clang 16 does not define the constructor while checking the pairs of
    // `entries`, which hold this still incomplete type.
    Value() = default;
    ValueKind kind = ValueKind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string string;  // a String's text, or a Tagged value's tag
    std::vector<Value> items;  // a Sequence's items, or the one value a Tagged value wraps
    std::vector<std::pair<Value, Value>> entries;  // a Mapping's entries in document order

    [[nodiscard]] static Value null() { return Value{}; }
    [[nodiscard]] static Value of_bool(bool value);
    [[nodiscard]] static Value of_unsigned(std::uint64_t value);
    [[nodiscard]] static Value of_signed(std::int64_t value);
    [[nodiscard]] static Value of_float(double value);
    [[nodiscard]] static Value of_string(std::string value);
    [[nodiscard]] static Value sequence();
    [[nodiscard]] static Value mapping();
    [[nodiscard]] static Value tagged(std::string tag, Value inner);

    // Looks a key up in a mapping by the value model's equality.
    [[nodiscard]] const Value* find(const Value& key) const;
    [[nodiscard]] const Value* find(std::string_view string_key) const;

    // Appends a string key and its value to a mapping; the writers build records with it.
    Value& add(std::string key, Value value);

    // Same kind and equal contents; numbers compare only within one numeric kind, so 1 and 1.0
    // differ; NaN equals NaN.
    friend bool operator==(const Value& a, const Value& b);
};

}  // namespace qvt::yaml
