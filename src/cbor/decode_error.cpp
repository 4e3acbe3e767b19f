/*
 * Fills in the decode errors that carry a detail and turns an error into text in two forms. Each
 * factory here stores its detail in one or two shared slots (`argument_`, `value_`, `name_`), and
 * the kind alone tells which slots mean something. display() and debug() switch on that kind and
 * read the same slots back, so a factory and both renderers must agree on the slot. Unused slots
 * keep their defaults, which lets the defaulted equality compare errors by kind and detail.
 */
#include "cbor/cbor.hpp"

#include <array>

namespace qvt::cbor {
namespace {

// Indexed by the numeric value of `Kind`, so the order must follow the enumerators exactly:
// MissingKey is 10 and its name is the eleventh entry.
constexpr std::array<std::string_view, 14> kind_names{
    "Truncated",      "TrailingBytes",   "InvalidUtf8",  "UnsupportedInfo", "UnsupportedMajor",
    "NonIntegerMapKey", "DuplicateMapKey", "IntOverflow", "NonCanonicalInt", "NegativeMapKey",
    "MissingKey",     "WrongType",       "UnknownEnum",  "NestingTooDeep",
};

// Escapes only the quote and the backslash, so a"b becomes "a\"b"; control characters pass through
// unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

DecodeError DecodeError::unsupported_info(std::uint8_t info) {
    DecodeError e(Kind::UnsupportedInfo);
    e.argument_ = info;
    return e;
}

DecodeError DecodeError::unsupported_major(std::uint8_t major) {
    DecodeError e(Kind::UnsupportedMajor);
    e.argument_ = major;
    return e;
}

DecodeError DecodeError::duplicate_map_key(std::int64_t key) {
    DecodeError e(Kind::DuplicateMapKey);
    e.value_ = key;
    return e;
}

// Uses the unsigned slot because a 64-bit head argument can be 2^63 or more, which `value_` could
// not hold.
DecodeError DecodeError::non_canonical_int(std::uint64_t argument) {
    DecodeError e(Kind::NonCanonicalInt);
    e.argument_ = argument;
    return e;
}

DecodeError DecodeError::negative_map_key(std::int64_t key) {
    DecodeError e(Kind::NegativeMapKey);
    e.value_ = key;
    return e;
}

DecodeError DecodeError::missing_key(std::int64_t key) {
    DecodeError e(Kind::MissingKey);
    e.value_ = key;
    return e;
}

// `name_` is a view, not a copy, so the text passed in must outlive the error and its copies; a
// string literal does.
DecodeError DecodeError::wrong_type(std::string_view expected) {
    DecodeError e(Kind::WrongType);
    e.name_ = expected;
    return e;
}

DecodeError DecodeError::unknown_enum(std::string_view enum_name, std::int64_t value) {
    DecodeError e(Kind::UnknownEnum);
    e.name_ = enum_name;
    e.value_ = value;
    return e;
}

std::string DecodeError::display() const {
    switch (kind_) {
        case Kind::Truncated:
            return "truncated CBOR input";
        case Kind::TrailingBytes:
            return "trailing bytes after top-level CBOR item";
        case Kind::InvalidUtf8:
            return "invalid UTF-8 in CBOR text string";
        case Kind::UnsupportedInfo:
            return "unsupported additional-info " + std::to_string(argument_);
        case Kind::UnsupportedMajor:
            return "unsupported major type " + std::to_string(argument_);
        case Kind::NonIntegerMapKey:
            return "non-integer map key";
        case Kind::DuplicateMapKey:
            return "duplicate map key " + std::to_string(value_);
        case Kind::IntOverflow:
            return "integer out of range for target";
        case Kind::NonCanonicalInt:
            return "non-canonical integer encoding of " + std::to_string(argument_);
        case Kind::NegativeMapKey:
            return "negative map key " + std::to_string(value_);
        case Kind::MissingKey:
            return "missing map key " + std::to_string(value_);
        case Kind::WrongType:
            return "expected CBOR " + std::string(name_);
        case Kind::UnknownEnum:
            return "unknown " + std::string(name_) + " wire value " + std::to_string(value_);
        case Kind::NestingTooDeep:
            return "CBOR nesting too deep";
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration.
    return {};
}

std::string DecodeError::debug() const {
    // at() checks the index, so a kind added without a name throws instead of reading past the
    // table.
    const std::string name(kind_names.at(static_cast<std::size_t>(kind_)));
    switch (kind_) {
        case Kind::UnsupportedInfo:
        case Kind::UnsupportedMajor:
        case Kind::NonCanonicalInt:
            return name + "(" + std::to_string(argument_) + ")";
        case Kind::DuplicateMapKey:
        case Kind::NegativeMapKey:
        case Kind::MissingKey:
            return name + "(" + std::to_string(value_) + ")";
        case Kind::WrongType:
            return name + " { expected: " + quoted(name_) + " }";
        case Kind::UnknownEnum:
            return name + " { enum_name: " + quoted(name_) + ", value: " + std::to_string(value_) + " }";
        // Kinds without a detail print as the bare name. A new kind that carries one needs its own
        // case, or its detail is dropped silently here.
        default:
            return name;
    }
}

}  // namespace qvt::cbor
