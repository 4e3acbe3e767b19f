#pragma once

// Table checks of the v1 record types: a case gives the value read (flow YAML under the key
// `v`), then either the value the type writes back (flow YAML, compared key order included) or
// the exact refusal.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "yaml/strict.hpp"
#include "yaml/value.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::yaml {

// Failures show the value as YAML text.
inline void PrintTo(const Value& value, std::ostream* out) {
    Value wrapped = Value::mapping();
    wrapped.add("v", value);
    auto text = emit_value(wrapped);
    *out << "\n" << (text ? *text : "<unwritable>");
}

}  // namespace qvt::yaml

namespace qvt::merge_record::v1::test {

inline yaml::Value flow(std::string_view text) {
    auto tree = yaml::parse_strict_yaml("v: " + std::string(text) + "\n");
    EXPECT_TRUE(tree.has_value()) << text << ": " << (tree ? "" : tree.error().detail);
    if (!tree) {
        return yaml::Value::null();
    }
    return *tree->find("v");
}

struct RoundTripCase {
    const char* input;
    const char* written;  // none: `refusal` is expected
    const char* refusal = nullptr;
};

template <typename T>
void check_case(const RoundTripCase& c) {
    SCOPED_TRACE(c.input);
    auto read = T::deserialize(flow(c.input));
    if (c.written == nullptr) {
        ASSERT_FALSE(read.has_value()) << "read, expected refusal " << c.refusal;
        EXPECT_EQ(read.error().message, c.refusal);
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const yaml::Value written = read->serialize();
    EXPECT_EQ(written, flow(c.written));
    auto again = T::deserialize(written);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *read);
}

template <typename T, std::size_t N>
void check_cases(const RoundTripCase (&cases)[N]) {
    for (const RoundTripCase& c : cases) {
        check_case<T>(c);
    }
}

}  // namespace qvt::merge_record::v1::test
