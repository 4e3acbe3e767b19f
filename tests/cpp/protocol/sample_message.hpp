/*
 * Declares message types whose `fields` lists tie wire keys to members, so that generic code can
 * write and read them without code per type. The two enums get their wire names and legal values
 * from WireEnum specialisations, and one type gets a Codec whose functions throw. These
 * specialisations must be visible before the first use that instantiates the templates for these
 * types.
 */
#pragma once

// A test-only message with one field of every kind the framing knows.

#include "protocol/message.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::protocol::test {

enum class Colour : std::uint8_t { Red = 0, Green = 1, Blue = 2 };

// Wire values with gaps, declared once.
enum class Sparse : std::uint8_t { Low = 1, High = 5 };

struct Inner {
    std::string label;
    std::int64_t n = 0;

    static constexpr auto fields = fields_list{field<1>(&Inner::label), field<2>(&Inner::n)};
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
    std::string text;                      // 1
    std::int64_t number = 0;               // 2
    bool flag = false;                     // 3
    cbor::Bytes data;                      // 4
    Colour colour = Colour::Red;           // 5
    Inner inner;                           // 6
    std::vector<Inner> items;              // 7
    std::optional<std::string> note;       // 8
    std::optional<Colour> maybe_colour;    // 9
    std::vector<std::int64_t> counts;      // 10
    std::optional<Inner> maybe_inner;      // 11
    Sparse sparse = Sparse::Low;           // 12
    std::uint32_t small = 0;               // 13
    std::optional<std::vector<std::string>> maybe_list;  // 14

    static constexpr auto fields = fields_list{
        field<1>(&Sample::text),         field<2>(&Sample::number),        field<3>(&Sample::flag),
        field<4>(&Sample::data),         field<5>(&Sample::colour),        field<6>(&Sample::inner),
        field<7>(&Sample::items),        field<8>(&Sample::note),          field<9>(&Sample::maybe_colour),
        field<10>(&Sample::counts),      field<11>(&Sample::maybe_inner),  field<12>(&Sample::sparse),
        field<13>(&Sample::small),       field<14>(&Sample::maybe_list),
    };
    friend bool operator==(const Sample&, const Sample&) = default;
};

// A message that leaves key 2 out.
struct Gapped {
    std::string a;
    std::string c;
    // The key comes from the template argument and not from the position: `c` is the second entry
    // but has key 3.
    static constexpr auto fields = fields_list{field<1>(&Gapped::a), field<3>(&Gapped::c)};
    friend bool operator==(const Gapped&, const Gapped&) = default;
};

// A value whose codec fails by throwing, standing in for an unexpected internal failure.
struct Exploding {
    int unused = 0;
};

struct HoldsExploding {
    Exploding boom;
    static constexpr auto fields = fields_list{field<1>(&HoldsExploding::boom)};
};

}  // namespace qvt::protocol::test

namespace qvt::protocol {

// The count of 3 matches the values 0, 1 and 2 without gaps. A further colour has to raise it.
template <>
struct WireEnum<test::Colour> {
    static constexpr std::string_view name = "Colour";
    static constexpr std::size_t count = 3;
};

// The values are listed because they have gaps: a count of 2 would describe 0 and 1, not 1 and 5.
template <>
struct WireEnum<test::Sparse> {
    static constexpr std::string_view name = "Sparse";
    static constexpr std::array values{test::Sparse::Low, test::Sparse::High};
};

// Both functions throw instead of returning. An ordinary read failure would come back as a
// DecodeError inside the std::expected; this one passes that path by.
template <>
struct Codec<test::Exploding> {
    static cbor::Cbor write(const test::Exploding&) { throw std::runtime_error("writer broke"); }
    static std::expected<test::Exploding, cbor::DecodeError> read(const cbor::Cbor&) {
        throw std::runtime_error("reader broke");
    }
};

}  // namespace qvt::protocol
