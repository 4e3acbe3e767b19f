/*
 * Reduces a YAML value tree to a canonical byte string and hashes it. value_hash starts a buffer
 * with the domain text and a zero byte, frame_value appends the tree by recursion, and SHA-256
 * runs over the whole buffer. A tag byte opens the frame of a value, and text, nested frames and
 * element counts carry a fixed-width length, so neighbouring parts cannot run into one another.
 * Tag bytes, length width and number spelling all feed the digest, so a change to one of them no
 * longer matches digests already stored.
 */
#include "merge/authority/framing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

namespace qvt::merge::authority {
namespace {

// Writes eight bytes, highest first, whatever the length: 258 becomes six zero bytes, then 0x01
// 0x02.
void frame_length(std::uint64_t length, std::vector<std::uint8_t>& out) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>((length >> shift) & 0xffU));
    }
}

// The length counts bytes, not characters, so text may hold any byte, zero included, without
// ending the frame early.
void frame_text(std::uint8_t tag, std::string_view text, std::vector<std::uint8_t>& out) {
    out.push_back(tag);
    frame_length(text.size(), out);
    out.insert(out.end(), text.begin(), text.end());
}

// A frame inside a sequence or mapping: 0x00, its length, its bytes.
void frame_nested(const std::vector<std::uint8_t>& inner, std::vector<std::uint8_t>& out) {
    out.push_back(0x00);
    frame_length(inner.size(), out);
    out.insert(out.end(), inner.begin(), inner.end());
}

// Builds the frame in a buffer of its own, because its length must be written before it and
// mapping entries are sorted as finished frames.
std::vector<std::uint8_t> frame_of(const yaml::Value& value) {
    std::vector<std::uint8_t> frame;
    frame_value(value, frame);
    return frame;
}

std::string float_text(double number) {
    if (std::isnan(number)) {
        return ".nan";
    }
    if (std::isinf(number)) {
        return number > 0 ? ".inf" : "-.inf";
    }
    // The sign comes off first so the code below sees a magnitude. signbit also catches negative
    // zero, which becomes "-0.0" and so hashes differently from "0.0".
    std::string text = std::signbit(number) ? "-" : "";
    number = std::fabs(number);
    if (number == 0.0) {
        return text + "0.0";
    }
    // The shortest digits that read back as this double, in the form "d[.ddd]e±x".
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars takes a minus but no plus, so "+16" is read from its second character and "-05"
    // from its first.
    const std::size_t sign = exponent_text.front() == '+' ? 1 : 0;
    std::from_chars(exponent_text.data() + sign, exponent_text.data() + exponent_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    // The number equals digits times ten to the k, and kk is where the decimal point falls,
    // counted from the first digit. For 12.5: digits "125", exponent 1, k -1, kk 2.
    const int k = exponent - (n - 1);
    const int kk = n + k;
    // 1500 has digits "15", k 2 and kk 4, giving "1500.0"; 1e16 has kk 17 and falls through to the
    // exponent form.
    if (k >= 0 && kk <= 16) {
        return text + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    }
    if (kk > 0 && kk <= 16) {
        return text + digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    }
    // 0.00015 has digits "15" and kk -3, so three zeros follow the point; 1e-6 has kk -5 and
    // becomes "1e-6".
    if (kk > -5 && kk <= 0) {
        return text + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    }
    if (n == 1) {
        return text + digits + "e" + std::to_string(kk - 1);
    }
    return text + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

std::string tag_text(const std::string& name) {
    // Without this case "!" would lose its mark below and come out as "!", the same as an empty
    // name. Otherwise "x" and "!x" give the same text.
    if (name == "!") {
        return "!!";
    }
    const std::string_view bare = name.starts_with('!') ? std::string_view(name).substr(1) : std::string_view(name);
    return "!" + std::string(bare);
}

}  // namespace

std::string number_text(const yaml::Value& number) {
    switch (number.kind) {
        case yaml::ValueKind::Unsigned:
            return std::to_string(number.unsigned_value);
        case yaml::ValueKind::Signed:
            // A non-negative signed value prints like an unsigned one, so 5 gets the same frame
            // whichever kind holds it.
            if (number.signed_value >= 0) {
                return std::to_string(number.signed_value);
            }
            // The magnitude of INT64_MIN does not fit a signed value.
            return "-" + std::to_string(0 - static_cast<std::uint64_t>(number.signed_value));
        case yaml::ValueKind::Float:
            return float_text(number.float_value);
        default:
            return {};
    }
}

void frame_value(const yaml::Value& value, std::vector<std::uint8_t>& out) {
    switch (value.kind) {
        case yaml::ValueKind::Null:
            out.push_back(0x00);
            return;
        case yaml::ValueKind::Boolean:
            out.push_back(0x01);
            out.push_back(value.boolean ? 0x01 : 0x00);
            return;
        case yaml::ValueKind::Unsigned:
        case yaml::ValueKind::Signed:
        case yaml::ValueKind::Float:
            frame_text(0x02, number_text(value), out);
            return;
        case yaml::ValueKind::String:
            frame_text(0x03, value.string, out);
            return;
        case yaml::ValueKind::Sequence:
            out.push_back(0x04);
            frame_length(value.items.size(), out);
            for (const yaml::Value& item : value.items) {
                frame_nested(frame_of(item), out);
            }
            return;
        case yaml::ValueKind::Mapping: {
            std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries;
            entries.reserve(value.entries.size());
            for (const auto& [key, item] : value.entries) {
                entries.emplace_back(frame_of(key), frame_of(item));
            }
            // Orders by the key's frame bytes, then the item's. The length precedes the text, so
            // key "b" sorts before "aa".
            std::sort(entries.begin(), entries.end());
            out.push_back(0x05);
            frame_length(entries.size(), out);
            for (const auto& [key, item] : entries) {
                frame_nested(key, out);
                frame_nested(item, out);
            }
            return;
        }
        case yaml::ValueKind::Tagged:
            frame_text(0x06, tag_text(value.string), out);
            // A tag without content is framed like a tag on null.
            if (value.items.empty()) {
                out.push_back(0x00);
            } else {
                frame_value(value.items.front(), out);
            }
            return;
    }
}

model::ModelError bind_error(std::string_view reason) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "cannot canonically bind v1 transition payload: " + std::string(reason));
}

model::Result<base::Sha256Digest> value_hash(const yaml::Value& value) {
    std::vector<std::uint8_t> input(payload_domain.begin(), payload_domain.end());
    input.push_back(0x00);
    frame_value(value, input);
    auto digest = base::sha256(std::span<const std::uint8_t>(input));
    if (!digest) {
        return std::unexpected(bind_error("the SHA-256 digest could not be computed"));
    }
    return *digest;
}

}  // namespace qvt::merge::authority
