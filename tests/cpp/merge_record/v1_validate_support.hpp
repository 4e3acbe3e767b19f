/*
 * Loads YAML test data into value trees and rewrites those trees by slash-separated key paths. An
 * edit splits its path, walks the mappings down to the parent of the last key, then replaces, adds
 * or removes an entry there. Trouble in loading or walking is recorded as a non-fatal test
 * failure, after which the caller gets an empty or null result, or an unedited tree, and keeps
 * running.
 */
#pragma once

// Records for the validation and decoding tests: the valid executing record of the data folder,
// edited by key path, and the case table of refusals that edits it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/strict.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::v1::test {

inline std::string data_file(std::string_view name) {
    std::ifstream in(std::filesystem::path(QVT_MERGE_RECORD_DATA_DIR) / name, std::ios::binary);
    // gtest's fatal ASSERT macros return without a value, so a function that returns a string has
    // to use EXPECT.
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline yaml::Value parse_data(std::string_view name) {
    auto tree = yaml::parse_strict_yaml(data_file(name));
    EXPECT_TRUE(tree.has_value()) << name << ": " << (tree ? "" : tree.error().detail);
    return tree ? *tree : yaml::Value::null();
}

// `a/b` gives {a, b}. Even an empty path gives one (empty) key, so callers may use `keys.back()`
// unchecked. A key that itself contains a slash cannot be addressed.
inline std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        keys.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    keys.emplace_back(path.substr(start));
    return keys;
}

// The pointer leads into `mapping.entries`, so adding or erasing entries there can invalidate it.
inline yaml::Value* child(yaml::Value& mapping, std::string_view key) {
    for (auto& [k, v] : mapping.entries) {
        if (k.kind == yaml::ValueKind::String && k.string == key) {
            return &v;
        }
    }
    return nullptr;
}

// The mapping that holds the last key of `path`; fails the test when a step is missing.
inline yaml::Value* parent_of(yaml::Value& root, const std::vector<std::string>& keys) {
    yaml::Value* at = &root;
    // The loop stops before the last key, so a one-key path returns the root itself.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        at = child(*at, keys[i]);
        if (at == nullptr) {
            ADD_FAILURE() << "no key " << keys[i];
            return nullptr;
        }
    }
    return at;
}

inline void set_path(yaml::Value& root, std::string_view path, yaml::Value value) {
    const auto keys = split_path(path);
    yaml::Value* parent = parent_of(root, keys);
    if (parent == nullptr) {
        return;
    }
    if (yaml::Value* existing = child(*parent, keys.back())) {
        *existing = std::move(value);
    } else {
        parent->add(keys.back(), std::move(value));
    }
}

inline void unset_path(yaml::Value& root, std::string_view path) {
    const auto keys = split_path(path);
    yaml::Value* parent = parent_of(root, keys);
    if (parent == nullptr) {
        return;
    }
    const auto before = parent->entries.size();
    std::erase_if(parent->entries, [&](const auto& entry) { return entry.first.string == keys.back(); });
    EXPECT_LT(parent->entries.size(), before) << "no key " << path;
}

// The base record with the `set` and `unset` edits of one table case applied.
inline yaml::Value edited_record(const yaml::Value& base, const yaml::Value& edits) {
    yaml::Value record = base;
    // Removals run before additions, so a path listed under both ends up with its `set` value.
    if (const yaml::Value* unset = edits.find("unset")) {
        for (const yaml::Value& path : unset->items) {
            unset_path(record, path.string);
        }
    }
    if (const yaml::Value* set = edits.find("set")) {
        for (const auto& [path, value] : set->entries) {
            set_path(record, path.string, value);
        }
    }
    return record;
}

// A missing key and an empty text both give an empty string; use `find` where the difference
// matters.
inline std::string text_of(const yaml::Value& mapping, std::string_view key) {
    const yaml::Value* found = mapping.find(key);
    return found != nullptr ? found->string : std::string();
}

}  // namespace qvt::merge_record::v1::test
