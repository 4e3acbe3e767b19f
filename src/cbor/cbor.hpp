#pragma once

// The plov encoding: a strict, canonical profile of CBOR with integer map keys.
//
// The writer has exactly one byte form per value (shortest heads, definite lengths, map pairs in
// ascending key order, floats at the narrowest exact width). The reader is strict about heads and
// item kinds but not about key order or float width; a caller that must accept only canonical
// bytes decodes, re-encodes and compares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvt::cbor {

// Nested arrays and maps deeper than this are refused (`NestingTooDeep`) so that hostile input
// cannot exhaust the stack of the recursive reader.
inline constexpr std::size_t max_nesting_depth = 512;

class DecodeError {
public:
    // Declared order; `NestingTooDeep` is this reader's own addition after the thirteen others.
    enum class Kind : std::uint8_t {
        Truncated,
        TrailingBytes,
        InvalidUtf8,
        UnsupportedInfo,
        UnsupportedMajor,
        NonIntegerMapKey,
        DuplicateMapKey,
        IntOverflow,
        NonCanonicalInt,
        NegativeMapKey,
        MissingKey,
        WrongType,
        UnknownEnum,
        NestingTooDeep,
    };

    [[nodiscard]] static DecodeError truncated() { return DecodeError(Kind::Truncated); }
    [[nodiscard]] static DecodeError trailing_bytes() { return DecodeError(Kind::TrailingBytes); }
    [[nodiscard]] static DecodeError invalid_utf8() { return DecodeError(Kind::InvalidUtf8); }
    [[nodiscard]] static DecodeError unsupported_info(std::uint8_t info);
    [[nodiscard]] static DecodeError unsupported_major(std::uint8_t major);
    [[nodiscard]] static DecodeError non_integer_map_key() { return DecodeError(Kind::NonIntegerMapKey); }
    [[nodiscard]] static DecodeError duplicate_map_key(std::int64_t key);
    [[nodiscard]] static DecodeError int_overflow() { return DecodeError(Kind::IntOverflow); }
    [[nodiscard]] static DecodeError non_canonical_int(std::uint64_t argument);
    [[nodiscard]] static DecodeError negative_map_key(std::int64_t key);
    [[nodiscard]] static DecodeError missing_key(std::int64_t key);
    // `expected` names a kind: "map", "text", "int", "bool", "array" or "bytes".
    [[nodiscard]] static DecodeError wrong_type(std::string_view expected);
    [[nodiscard]] static DecodeError unknown_enum(std::string_view enum_name, std::int64_t value);
    [[nodiscard]] static DecodeError nesting_too_deep() { return DecodeError(Kind::NestingTooDeep); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // UnsupportedInfo, UnsupportedMajor, NonCanonicalInt.
    [[nodiscard]] std::uint64_t argument() const { return argument_; }
    // DuplicateMapKey, NegativeMapKey, MissingKey (the key); UnknownEnum (the value read).
    [[nodiscard]] std::int64_t value() const { return value_; }
    // WrongType (expected kind); UnknownEnum (enumeration name). Always a static text.
    [[nodiscard]] std::string_view name() const { return name_; }

    // "truncated CBOR input", "missing map key 3", "unknown ErrorCode wire value 73", ...
    [[nodiscard]] std::string display() const;
    // "Truncated", "MissingKey(3)", `WrongType { expected: "map" }`, ...
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    explicit DecodeError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint64_t argument_ = 0;
    std::int64_t value_ = 0;
    std::string_view name_;
};

class Cbor {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<Cbor>;
    // Pairs stay in the order built or read; the writer sorts a view of them by key.
    using Map = std::vector<std::pair<std::int64_t, Cbor>>;
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Value = std::variant<std::int64_t, double, Bytes, std::string, Array, Map, bool, Null>;

    enum class Kind : std::uint8_t { Int, Float, Bytes, Text, Array, Map, Bool, Null };

    Cbor();  // Null
    // Every member touching the variant is out of line: inlined into every user, the variant's
    // moves and destruction trip GCC 12's maybe-uninitialized analysis in sanitizer builds.
    Cbor(const Cbor& other);
    Cbor(Cbor&& other) noexcept;
    Cbor& operator=(const Cbor& other);
    Cbor& operator=(Cbor&& other) noexcept;
    ~Cbor();

    [[nodiscard]] static Cbor integer(std::int64_t v);
    [[nodiscard]] static Cbor floating(double v);
    [[nodiscard]] static Cbor bytes(Bytes v);
    // A text string: bytes of `v` that are not UTF-8 are written as octal escapes ("\\377"), so that
    // every text encoded is valid UTF-8; the reader never produces anything else.
    [[nodiscard]] static Cbor text(std::string v);
    [[nodiscard]] static Cbor array(Array v);
    // Keys must not be negative.
    [[nodiscard]] static Cbor map(Map v);
    [[nodiscard]] static Cbor boolean(bool v);
    [[nodiscard]] static Cbor null();

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
    [[nodiscard]] const Value& value() const { return value_; }

    // Null unless the value is of that variant.
    [[nodiscard]] const std::int64_t* as_int() const { return std::get_if<0>(&value_); }
    [[nodiscard]] const double* as_float() const { return std::get_if<1>(&value_); }
    [[nodiscard]] const Bytes* as_bytes() const { return std::get_if<2>(&value_); }
    [[nodiscard]] const std::string* as_text() const { return std::get_if<3>(&value_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<4>(&value_); }
    [[nodiscard]] const Map* as_map() const { return std::get_if<5>(&value_); }
    [[nodiscard]] const bool* as_bool() const { return std::get_if<6>(&value_); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }

    // A copy of the byte string, or WrongType "bytes".
    [[nodiscard]] std::expected<Bytes, DecodeError> try_bytes() const;

    // Structural equality; a NaN float equals no value.
    friend bool operator==(const Cbor&, const Cbor&);

private:
    explicit Cbor(Value v);

    Value value_;
};

using Bytes = Cbor::Bytes;

struct Decoded {
    Cbor value;
    std::size_t next = 0;  // position just after the item
};

// Appends a head of `major` (0 to 7) with `argument` in its shortest form.
void head(Bytes& out, std::uint8_t major, std::uint64_t argument);
void enc(const Cbor& value, Bytes& out);
[[nodiscard]] Bytes encode(const Cbor& value);

// The item starting at `pos`, or the first error met.
[[nodiscard]] std::expected<Decoded, DecodeError> dec(std::span<const std::uint8_t> bytes, std::size_t pos);
// The one item that fills `bytes`: the first error met, or TrailingBytes when the item ends early.
[[nodiscard]] std::expected<Cbor, DecodeError> decode(std::span<const std::uint8_t> bytes);

[[nodiscard]] double f16_bits_to_f64(std::uint16_t bits);

}  // namespace qvt::cbor
