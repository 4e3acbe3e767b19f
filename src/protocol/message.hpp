#pragma once

// Protocol messages are declared, not hand-coded: a plain struct plus a table that gives each
// field its integer key. One generic reader and writer frame every message:
//
//   struct TagRequest {
//       RequestMeta meta;                      // nested message (declared the same way)
//       std::string name;                      // text
//       std::optional<std::string> message;    // optional: written as null when absent
//       std::int64_t limit = 0;                // int, not range-checked on reading
//       bool force = false;                    // bool
//       TagMode mode{};                        // enumeration with a WireEnum<TagMode>
//       std::vector<std::string> members;      // list of text
//
//       static constexpr auto fields = fields_list{
//           field<1>(&TagRequest::meta),   field<2>(&TagRequest::name),
//           field<3>(&TagRequest::message), field<4>(&TagRequest::limit),
//           field<5>(&TagRequest::force),   field<6>(&TagRequest::mode),
//           field<7>(&TagRequest::members),
//       };
//   };
//
//   template <> struct WireEnum<TagMode> {
//       static constexpr std::string_view name = "TagMode";  // named in UnknownEnum
//       static constexpr std::size_t count = 3;              // wire values 0..2 = enumerator values
//   };
//   // or, where the wire values have gaps, list the enumerators that exist instead of `count`:
//   //   static constexpr std::array values{Kind::A, Kind::C};
//
//   cbor::Cbor value = to_cbor(request);
//   std::expected<TagRequest, cbor::DecodeError> back = from_cbor<TagRequest>(value);
//
// A field's wire kind follows from its C++ type: std::string is text; bool is bool; a signed or
// narrower unsigned integer is int; cbor::Bytes is a byte string; an enum with a WireEnum is an
// enumeration; a struct with `fields` is a nested message; std::vector<X> is a list of X;
// std::optional<X> is X or null. A struct the protocol does not own gets its table from a
// specialisation of MessageFields<T> (same `fields` member). Any other value type gets a wire
// form by specialising Codec<T>:
//
//   template <> struct Codec<MemberPath> {
//       static cbor::Cbor write(const MemberPath& v);
//       static std::expected<MemberPath, cbor::DecodeError> read(const cbor::Cbor& value);
//   };
//
// Enumerators of a `count` enumeration must be 0..count-1 (their value is the wire value).
//
// Framing: the writer writes every declared key, in ascending order, absent optionals as null.
// The reader wants a map, looks each declared key up (first match), requires every declared key
// (optional ones too), ignores undeclared keys, refuses null for required fields with WrongType,
// checks enumerations (UnknownEnum with the enumeration's name), and returns the first error
// unchanged. An integer field narrower than 64 bits refuses a value it cannot hold with
// IntOverflow rather than wrapping it.

#include "protocol/detail/message_codec.hpp"

namespace qvt::protocol {

// field<Key>(&T::member), fields_list, MessageFields, WireEnum, Codec and the concept Message are
// declared in detail/message_codec.hpp, in this namespace. A malformed table (keys not ascending,
// a member of another struct) or a field type without a wire form stops compilation with a
// static_assert saying so, where the message is first written or read, not where it is declared:
// every includer parses the tables, only codec units check them.

// The message (or any value with a Codec) as a plov value; cannot fail.
template <typename T>
[[nodiscard]] cbor::Cbor to_cbor(const T& value) {
    return Codec<T>::write(value);
}

// The first DecodeError met, unchanged.
template <typename T>
[[nodiscard]] std::expected<T, cbor::DecodeError> from_cbor(const cbor::Cbor& value) {
    return Codec<T>::read(value);
}

}  // namespace qvt::protocol
