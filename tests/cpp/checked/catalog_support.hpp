#pragma once

// Golden bytes of the catalog records and small byte-editing helpers for their refusal tables.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"

#include "checked/catalog/codec.hpp"

namespace qvt::checked::catalog::test_support {

inline std::vector<std::uint8_t> golden(const std::string& name) {
    std::ifstream in(std::string(QVT_CHECKED_DATA_DIR) + "/" + name + ".hex");
    std::stringstream text;
    text << in.rdbuf();
    std::string digits = text.str();
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
    return qvt::test::from_hex(digits);
}

// `bytes` with the first occurrence of `from` (hex) replaced by `to` (hex); fails the test when
// `from` is not there, so a table row cannot silently test the unedited bytes.
inline std::vector<std::uint8_t> edited(std::vector<std::uint8_t> bytes, const std::string& from, const std::string& to) {
    const auto needle = qvt::test::from_hex(from);
    const auto replacement = qvt::test::from_hex(to);
    for (std::size_t i = 0; i + needle.size() <= bytes.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) {
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i + needle.size()));
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(), replacement.end());
            return bytes;
        }
    }
    ADD_FAILURE() << "pattern " << from << " not found";
    return bytes;
}

// A digest of one repeated byte.
inline Digest32 filled(std::uint8_t value) {
    Digest32 out{};
    out.fill(value);
    return out;
}

inline ProtocolCodecErrorV1 invalid(std::string_view text) { return ProtocolCodecErrorV1::invalid(text); }

inline const std::string ext4_text =
    "ext4 identity needs a nonzero external UUID, positive handle type, and 1..=128 handle bytes";

}  // namespace qvt::checked::catalog::test_support
