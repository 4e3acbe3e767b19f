/*
 * Turns C++ structs into integer-keyed CBOR maps and back, driven by a compile-time table that
 * pairs each key with a member pointer. Codec<T> is the centre: it has specialisations for
 * scalars, enumerations, optionals, vectors and messages, and the message codec walks its table
 * with every_field and calls the codec of each member type, so nesting works by recursion. Reads
 * return std::expected and stop at the first error, while writes return a plain value. Table
 * mistakes are compile errors, raised when a message's codec is instantiated.
 */
#pragma once

// The generic field-table codec behind protocol/message.hpp.

#include "cbor/cbor.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvt::protocol {
namespace detail {

// Depends on a template parameter, so a static_assert on it fires when the template is
// instantiated and not when it is merely parsed.
template <typename>
inline constexpr bool dependent_false = false;

}  // namespace detail

// ---- field table -------------------------------------------------------------------------------

template <std::int64_t Key, typename Class, typename Member>
struct Field {
    // The lower bound of 1 leaves 0 free as the starting sentinel in TableChecks::keys_ascend.
    static_assert(Key >= 1, "message keys start at 1");
    static constexpr std::int64_t key = Key;
    using class_type = Class;
    using member_type = Member;
    // The member pointer is the only run-time data; key and types live in the Field type itself,
    // so code can use F::key as a constant.
    Member Class::*member;
};

// Only the key is spelled out and the rest is deduced: `field<3>(&GitStatus::detached)` yields
// Field<3, GitStatus, bool>.
template <std::int64_t Key, typename Class, typename Member>
constexpr Field<Key, Class, Member> field(Member Class::*member) {
    return {member};
}

// A message's table. Every message header builds one, so it is the smallest heterogeneous list
// that will do: a plain aggregate holding its first field and the rest, one explicit deduction
// guide and no constructors. std::tuple's constrained constructors made the table declarations
// alone cost seconds per includer.
template <typename... F>
struct fields_list {};

template <typename F>
struct fields_list<F> {
    F head;
};

// Three fields A, B, C nest as head A, rest {head B, rest {head C}}. A flat braced list still
// initialises this, because aggregate initialisation allows the inner braces to be left out.
template <typename F, typename... Rest>
struct fields_list<F, Rest...> {
    F head;
    fields_list<Rest...> rest;
};

// Lets a message write `fields_list{...}` without naming the field types.
template <typename... F>
fields_list(F...) -> fields_list<F...>;

// Specialise this with a static `fields` member to give a type a table from outside the type. The
// empty primary makes HasExternalFields false for all other types.
template <typename T>
struct MessageFields {};

template <typename T>
concept HasOwnFields = requires { T::fields; };

template <typename T>
concept HasExternalFields = requires { MessageFields<T>::fields; };

// The class check and either kind of table make a type a message, which is what enables the
// message specialisation of Codec below.
template <typename T>
concept Message = std::is_class_v<T> && (HasOwnFields<T> || HasExternalFields<T>);

namespace detail {

// A table inside the type wins when an external one exists as well. The result is a reference to a
// static table, so nothing is copied.
template <Message T>
constexpr const auto& fields_of() {
    if constexpr (HasOwnFields<T>) {
        return T::fields;
    } else {
        return MessageFields<T>::fields;
    }
}

// Checked where a codec is instantiated, not where a table is declared.
template <typename... Fs>
struct TableChecks {
    // Compares each key with the one before it, starting from 0. The comparison is strict, so
    // duplicates fail too: keys 1, 2, 2 become {0, 1, 2, 2}, and at i = 3 the test 2 <= 2 returns
    // false.
    static constexpr bool keys_ascend() {
        constexpr std::int64_t keys[] = {0, Fs::key...};
        for (std::size_t i = 1; i < sizeof...(Fs) + 1; ++i) {
            if (keys[i] <= keys[i - 1]) {
                return false;
            }
        }
        return true;
    }
    // A pointer to an inherited member has the base class as its class type, so a table that lists
    // base members fails this check. For an empty pack the fold is true, which is why `valid`
    // tests the size separately.
    template <typename T>
    static constexpr bool own_members = (std::is_same_v<typename Fs::class_type, T> && ...);
    template <typename T>
    static constexpr bool valid = sizeof...(Fs) > 0 && keys_ascend() && own_members<T>;
};

// Fallback for a table that is not a fields_list. The empty checks keep `Table::checks` well
// formed, so check_table can report the problem through its own message.
template <typename Table>
struct TableOf {
    using checks = TableChecks<>;
    static constexpr bool is_table = false;
};

template <typename... Fs>
struct TableOf<fields_list<Fs...>> {
    using checks = TableChecks<Fs...>;
    static constexpr bool is_table = true;
};

// Calls `fn` on each field in table order until it returns false; true when every call did.
template <typename Fn, typename F, typename... Rest>
constexpr bool every_field(const fields_list<F, Rest...>& table, Fn& fn) {
    if (!fn(table.head)) {
        return false;
    }
    // This must be `if constexpr`, because the one-element list has no `rest` member to name.
    if constexpr (sizeof...(Rest) > 0) {
        return every_field(table.rest, fn);
    } else {
        return true;
    }
}

// The assertions run from the specific to the general, so a wrong table type or a foreign member
// gets its own message before the combined check.
template <Message T>
constexpr void check_table() {
    using Table = TableOf<std::remove_cvref_t<decltype(fields_of<T>())>>;
    static_assert(Table::is_table, "a message's field table is a fields_list{field<K>(...), ...}");
    static_assert(Table::checks::template own_members<T>,
                  "every field<K>(&T::member) of a message's table must name a member of that message");
    static_assert(Table::checks::template valid<T>,
                  "a message's field table is a non-empty fields_list of field<K>(...) with keys ascending from 1");
}

// Number of fields, used to reserve the map before writing.
template <typename Table>
inline constexpr std::size_t table_size = 0;

template <typename... Fs>
inline constexpr std::size_t table_size<fields_list<Fs...>> = sizeof...(Fs);

}  // namespace detail

// ---- enumerations ------------------------------------------------------------------------------

template <typename E>
struct WireEnum {};

// For enumerations whose wire values fill 0 to count - 1 without gaps; membership is then a single
// comparison.
template <typename E>
concept CountedEnum = std::is_enum_v<E> && requires {
    { WireEnum<E>::name } -> std::convertible_to<std::string_view>;
    { WireEnum<E>::count } -> std::convertible_to<std::size_t>;
};

// For enumerations described by an explicit `values` range, which may have gaps.
template <typename E>
concept ListedEnum = std::is_enum_v<E> && requires {
    { WireEnum<E>::name } -> std::convertible_to<std::string_view>;
    WireEnum<E>::values;
};

namespace detail {

// Converts a wire integer only if the enumeration admits it. With a count of 5, wire value 4
// converts while 5 and -1 give nullopt. If a WireEnum has both `count` and `values`, the count
// decides and the list is not consulted.
template <typename E>
std::optional<E> enum_from_wire(std::int64_t wire) {
    if constexpr (CountedEnum<E>) {
        // Unsigned compare: negative values land far above any count.
        if (static_cast<std::uint64_t>(wire) < static_cast<std::uint64_t>(WireEnum<E>::count)) {
            return static_cast<E>(wire);
        }
    } else {
        for (const E candidate : WireEnum<E>::values) {
            if (static_cast<std::int64_t>(std::to_underlying(candidate)) == wire) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

}  // namespace detail

// ---- value codecs ------------------------------------------------------------------------------

template <typename T>
struct Codec {
    // Reached only for a type that no specialisation matches, so an unsupported member type stops
    // the build with this text.
    static_assert(detail::dependent_false<T>,
                  "qvt::protocol: this field type has no wire form. Give the struct a `fields` table "
                  "(or MessageFields<T>), give the enum a WireEnum<E>, or specialise Codec<T>.");
};

namespace detail {

// Out-of-line pieces shared by every instantiation.
[[nodiscard]] const cbor::Cbor* find_key(const cbor::Cbor::Map& pairs, std::int64_t key);
[[nodiscard]] std::expected<std::int64_t, cbor::DecodeError> read_int(const cbor::Cbor& value);

}  // namespace detail

template <>
struct Codec<std::string> {
    static cbor::Cbor write(const std::string& v) { return cbor::Cbor::text(v); }
    static std::expected<std::string, cbor::DecodeError> read(const cbor::Cbor& value);
};

template <>
struct Codec<bool> {
    static cbor::Cbor write(bool v) { return cbor::Cbor::boolean(v); }
    static std::expected<bool, cbor::DecodeError> read(const cbor::Cbor& value);
};

template <>
struct Codec<cbor::Bytes> {
    static cbor::Cbor write(const cbor::Bytes& v) { return cbor::Cbor::bytes(v); }
    static std::expected<cbor::Bytes, cbor::DecodeError> read(const cbor::Cbor& value) { return value.try_bytes(); }
};

template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    // Every type narrower than 64 bits fits in int64_t whatever its sign, so the cast in write
    // cannot change a value. A uint64_t could exceed the signed maximum and is refused here.
    static_assert(sizeof(I) < sizeof(std::int64_t) || std::is_signed_v<I>,
                  "a 64-bit unsigned field cannot travel as a signed 64-bit wire int; use std::int64_t");
    static cbor::Cbor write(I v) { return cbor::Cbor::integer(static_cast<std::int64_t>(v)); }
    static std::expected<I, cbor::DecodeError> read(const cbor::Cbor& value) {
        const auto v = detail::read_int(value);
        if (!v) {
            return std::unexpected(v.error());
        }
        // Rejects a number that the member type cannot hold instead of wrapping it: 300 read into
        // a uint8_t returns int_overflow, where a bare cast would give 44. For int64_t the check
        // would be redundant.
        if constexpr (!std::is_same_v<I, std::int64_t>) {
            if (!std::in_range<I>(*v)) {
                return std::unexpected(cbor::DecodeError::int_overflow());
            }
        }
        return static_cast<I>(*v);
    }
};

template <typename E>
    requires std::is_enum_v<E>
struct Codec<E> {
    // Without this, an enumeration lacking a WireEnum would fail deeper in the codec with a less
    // helpful message.
    static_assert(CountedEnum<E> || ListedEnum<E>,
                  "an enumeration on the wire needs WireEnum<E> with `name` and either `count` or `values`");
    static cbor::Cbor write(E v) { return cbor::Cbor::integer(static_cast<std::int64_t>(std::to_underlying(v))); }
    static std::expected<E, cbor::DecodeError> read(const cbor::Cbor& value) {
        const auto v = detail::read_int(value);
        if (!v) {
            return std::unexpected(v.error());
        }
        if (const auto e = detail::enum_from_wire<E>(*v)) {
            return *e;
        }
        // Carries both the enumeration's name and the number received, so the error shows which
        // value was refused.
        return std::unexpected(cbor::DecodeError::unknown_enum(WireEnum<E>::name, *v));
    }
};

// Null stands for an empty optional, so nested optionals cannot round-trip: an engaged outer
// holding an empty inner is written as null and read back as an empty outer. A key that is absent
// altogether is a different case, which the message codec reports as an error.
template <typename X>
struct Codec<std::optional<X>> {
    static cbor::Cbor write(const std::optional<X>& v) { return v ? Codec<X>::write(*v) : cbor::Cbor::null(); }
    static std::expected<std::optional<X>, cbor::DecodeError> read(const cbor::Cbor& value) {
        if (value.is_null()) {
            return std::optional<X>();
        }
        auto inner = Codec<X>::read(value);
        if (!inner) {
            return std::unexpected(std::move(inner).error());
        }
        return std::optional<X>(std::move(*inner));
    }
};

// Keeps element order. An empty vector becomes an empty array, not null.
template <typename X>
struct Codec<std::vector<X>> {
    static cbor::Cbor write(const std::vector<X>& v) {
        cbor::Cbor::Array elements;
        elements.reserve(v.size());
        for (const X& x : v) {
            elements.push_back(Codec<X>::write(x));
        }
        return cbor::Cbor::array(std::move(elements));
    }
    // The first element that fails ends the read, and its error is returned as it is, without the
    // element's index. Elements already decoded are dropped.
    static std::expected<std::vector<X>, cbor::DecodeError> read(const cbor::Cbor& value) {
        const cbor::Cbor::Array* elements = value.as_array();
        if (elements == nullptr) {
            return std::unexpected(cbor::DecodeError::wrong_type("array"));
        }
        std::vector<X> out;
        out.reserve(elements->size());
        for (const cbor::Cbor& element : *elements) {
            auto x = Codec<X>::read(element);
            if (!x) {
                return std::unexpected(std::move(x).error());
            }
            out.push_back(std::move(*x));
        }
        return out;
    }
};

template <Message T>
struct Codec<T> {
    // Writes one pair per table entry, so pairs are appended in ascending key order. An empty
    // optional still gets its key, with null as the value.
    static cbor::Cbor write(const T& message) {
        detail::check_table<T>();
        const auto& table = detail::fields_of<T>();
        cbor::Cbor::Map pairs;
        pairs.reserve(detail::table_size<std::remove_cvref_t<decltype(table)>>);
        auto write_field = [&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            pairs.emplace_back(F::key, Codec<typename F::member_type>::write(message.*(f.member)));
            // every_field stops on false, so a constant true makes it visit the whole table.
            return true;
        };
        detail::every_field(table, write_field);
        return cbor::Cbor::map(std::move(pairs));
    }

    // Requires a map and then looks up each key of the table. Pairs whose keys are not in the
    // table are never asked for, so they raise no error here.
    static std::expected<T, cbor::DecodeError> read(const cbor::Cbor& value) {
        detail::check_table<T>();
        const cbor::Cbor::Map* pairs = value.as_map();
        if (pairs == nullptr) {
            return std::unexpected(cbor::DecodeError::wrong_type("map"));
        }
        // Value-initialised and then filled member by member, so T needs default construction. On
        // failure this partly filled object is discarded and only the error is returned.
        T message{};
        std::optional<cbor::DecodeError> error;
        // Fields in key order; the fold stops at the first error.
        auto read_one = [&](const auto& f) { return read_field(*pairs, f, message, error); };
        // The returned bool can be ignored, because read_field sets `error` whenever it returns
        // false.
        detail::every_field(detail::fields_of<T>(), read_one);
        if (error) {
            return std::unexpected(std::move(*error));
        }
        return message;
    }

private:
    // Decodes one member and returns false after setting `error`. Errors from nested messages pass
    // through unchanged, so a key missing in an inner record is reported by its inner number
    // alone.
    template <typename F>
    static bool read_field(const cbor::Cbor::Map& pairs, const F& f, T& message,
                           std::optional<cbor::DecodeError>& error) {
        // The lookup comes before the member's codec runs, so an absent key is an error even for
        // an optional member; only an explicit null reads as empty.
        const cbor::Cbor* found = detail::find_key(pairs, F::key);
        if (found == nullptr) {
            error = cbor::DecodeError::missing_key(F::key);
            return false;
        }
        auto v = Codec<typename F::member_type>::read(*found);
        if (!v) {
            error = std::move(v).error();
            return false;
        }
        message.*(f.member) = std::move(*v);
        return true;
    }
};

}  // namespace qvt::protocol
