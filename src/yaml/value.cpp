/*
 * Makes values, looks keys up in mappings and compares values. Each factory starts from the
 * default value, which is null, sets the kind and fills only what that kind uses, so the other
 * members keep their defaults. Both lookups scan the entries in order and return a pointer into
 * the mapping. Equality settles the kind first and then reads only the members that belong to it.
 */
#include "yaml/value.hpp"

#include <cmath>

namespace qvt::yaml {

Value Value::of_bool(bool value) {
    Value v;
    v.kind = ValueKind::Boolean;
    v.boolean = value;
    return v;
}

Value Value::of_unsigned(std::uint64_t value) {
    Value v;
    v.kind = ValueKind::Unsigned;
    v.unsigned_value = value;
    return v;
}

Value Value::of_signed(std::int64_t value) {
    Value v;
    v.kind = ValueKind::Signed;
    v.signed_value = value;
    return v;
}

Value Value::of_float(double value) {
    Value v;
    v.kind = ValueKind::Float;
    v.float_value = value;
    return v;
}

Value Value::of_string(std::string value) {
    Value v;
    v.kind = ValueKind::String;
    v.string = std::move(value);
    return v;
}

Value Value::sequence() {
    Value v;
    v.kind = ValueKind::Sequence;
    return v;
}

Value Value::mapping() {
    Value v;
    v.kind = ValueKind::Mapping;
    return v;
}

Value Value::tagged(std::string tag, Value inner) {
    Value v;
    v.kind = ValueKind::Tagged;
    v.string = std::move(tag);
    // The wrapped value goes into the vector because a struct cannot hold a member of its own type
    // directly.
    v.items.push_back(std::move(inner));
    return v;
}

const Value* Value::find(const Value& key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) {
            // The pointer holds until `entries` changes or the mapping is destroyed.
            return &v;
        }
    }
    return nullptr;
}

const Value* Value::find(std::string_view string_key) const {
    for (const auto& [k, v] : entries) {
        if (k.kind == ValueKind::String && k.string == string_key) {
            return &v;
        }
    }
    return nullptr;
}

Value& Value::add(std::string key, Value value) {
    // There is no check for an existing key: with a repeated one, `find` returns the earlier
    // entry.
    entries.emplace_back(of_string(std::move(key)), std::move(value));
    return *this;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case ValueKind::Null:
            return true;
        case ValueKind::Boolean:
            return a.boolean == b.boolean;
        case ValueKind::Unsigned:
            return a.unsigned_value == b.unsigned_value;
        case ValueKind::Signed:
            return a.signed_value == b.signed_value;
        case ValueKind::Float:
            // NaN differs from itself under `==`, so that pair is tested first.
            return (std::isnan(a.float_value) && std::isnan(b.float_value)) || a.float_value == b.float_value;
        case ValueKind::String:
            return a.string == b.string;
        case ValueKind::Sequence:
            return a.items == b.items;
        case ValueKind::Mapping:
            return a.entries == b.entries;
        case ValueKind::Tagged:
            return a.string == b.string && a.items == b.items;
    }
    return false;
}

}  // namespace qvt::yaml
