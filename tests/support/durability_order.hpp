#pragma once

// The durability order of one run's mutating calls, read from the fault FileSystem's call log
// (fs_fault.hpp): "rename_at from -> to #object @from -> @to", "sync_file #object",
// "sync_directory_at @directory", "create_directory_at name @parent".

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qvt::test {

inline std::vector<std::string> log_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

struct DurabilityOrder {
    // Also require the source's directory to be flushed between the source's own flush and its
    // rename (the exact mutations renamed files need that; catalog directories do not).
    bool source_directory_after_source = false;
};

// - whatever is renamed was flushed (as a file or a directory) earlier in this run;
// - after a rename across directories the destination is flushed before the origin;
// - a created directory's parent is flushed right after the creation, before anything else.
inline void check_durability_order(const std::vector<std::string>& log, DurabilityOrder rules = {}) {
    // "#d:i" and "@d:i" name the same object whatever the sign.
    const auto object_of = [](const std::string& detail) { return detail.substr(1); };
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::vector<std::string> call = log_words(log[i]);
        if (call.front() == "rename_at") {
            ASSERT_EQ(call.size(), 8u) << log[i];
            const std::string object = object_of(call[4]);
            const std::string& origin = call[5];
            const std::string& destination = call[7];
            std::optional<std::size_t> flushed;
            for (std::size_t j = 0; j < i; ++j) {
                const auto earlier = log_words(log[j]);
                if ((earlier.front() == "sync_file" || earlier.front() == "sync_directory_at") && earlier.size() == 2 &&
                    object_of(earlier[1]) == object) {
                    flushed = j;
                }
            }
            ASSERT_TRUE(flushed) << "renamed without a flush of its source in this run: " << log[i];
            if (rules.source_directory_after_source) {
                bool directory_after = false;
                for (std::size_t j = *flushed + 1; j < i; ++j) {
                    directory_after = directory_after || log[j] == "sync_directory_at " + origin;
                }
                EXPECT_TRUE(directory_after) << "the source's directory was not flushed before " << log[i];
            }
            if (origin != destination) {
                std::optional<std::string> first;
                for (std::size_t j = i + 1; j < log.size() && !first; ++j) {
                    if (log[j] == "sync_directory_at " + origin || log[j] == "sync_directory_at " + destination) {
                        first = log[j];
                    }
                }
                EXPECT_EQ(first, "sync_directory_at " + destination) << "after " << log[i];
            }
        }
        if (call.front() == "create_directory_at") {
            ASSERT_EQ(call.size(), 3u) << log[i];
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(log[i + 1], "sync_directory_at " + call[2]) << "after " << log[i];
        }
    }
}

}  // namespace qvt::test
