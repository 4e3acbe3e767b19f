/*
 * Loads the golden archives by file name, as raw text or as a parsed tree, and turns a tree back
 * into text or into a v0 record. A failed emit or deserialize counts as a non-fatal test failure
 * and yields an empty value.
 */
#pragma once

// The golden archives of tests/data/merge_record/archives, read as trees that a test edits and
// writes back as record text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "merge_record/v0/record.hpp"
#include "v1_validate_support.hpp"
#include "yaml/value.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::archive::test {

using v1::test::data_file;
using v1::test::parse_data;
using v1::test::set_path;
using v1::test::unset_path;

inline std::string archive_text(std::string_view name) { return data_file("archives/" + std::string(name)); }
inline yaml::Value archive_tree(std::string_view name) { return parse_data("archives/" + std::string(name)); }

inline std::string text_of_tree(const yaml::Value& tree) {
    auto text = yaml::emit_value(tree);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

inline v0::MergeOperationRecordV0 v0_record(const yaml::Value& tree) {
    auto record = v0::MergeOperationRecordV0::deserialize(tree);
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().message);
    // The empty record lets the calling test run on, so later failures there may only follow from
    // this one.
    return record ? *record : v0::MergeOperationRecordV0{};
}

}  // namespace qvt::merge_record::archive::test
