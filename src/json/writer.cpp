/*
 * Renders a value tree as indented JSON text. The recursion writes into a scratch string that
 * reaches the caller's buffer only when the whole tree could be written, so a failure deep inside
 * leaves no half-finished text. Strings and keys share one escaping routine, which cannot fail and
 * is also open to callers directly.
 */
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/hex.hpp"

namespace qvt::json {

namespace {

void indent(std::size_t level, std::string& out) { out.append(level * 2, ' '); }

// Used for keys only: a tagged string key is written as its bare text, whereas a tagged value
// makes `push_value` fail. A tag without content is returned as it is and then refused as a
// non-string key.
const yaml::Value& through_tags(const yaml::Value& value) {
    const yaml::Value* current = &value;
    while (current->kind == yaml::ValueKind::Tagged && !current->items.empty()) {
        current = &current->items.front();
    }
    return *current;
}

// The shortest plain decimal that reads back as the same double, without exponent and without
// fraction digits for integral values.
bool push_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        return false;
    }
    // Fixed notation spells out the zeros: the largest double has 309 digits, and the smallest
    // ones need a little over 320 characters.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) {
        return false;
    }
    std::string text(buffer, result.ptr);
    // Zeros may go only from a fraction; without this test `100` would shrink to `1`. An integral
    // float comes out like an integer, 2.0 as `2`.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    out += text;
    return true;
}

// `level` is the depth of the line on which the value starts. The caller has already indented that
// line, so a container indents only its entries, one level deeper, and its closing bracket. On
// false, `out` may hold a partial text.
bool push_value(const yaml::Value& value, std::size_t level, std::string& out) {
    switch (value.kind) {
        case yaml::ValueKind::Null:
            out += "null";
            return true;
        case yaml::ValueKind::Boolean:
            out += value.boolean ? "true" : "false";
            return true;
        case yaml::ValueKind::Unsigned:
            out += std::to_string(value.unsigned_value);
            return true;
        case yaml::ValueKind::Signed:
            out += std::to_string(value.signed_value);
            return true;
        case yaml::ValueKind::Float:
            return push_float(value.float_value, out);
        case yaml::ValueKind::String:
            append_string(value.string, out);
            return true;
        case yaml::ValueKind::Sequence: {
            if (value.items.empty()) {
                out += "[]";
                return true;
            }
            out += "[\n";
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                indent(level + 1, out);
                if (!push_value(value.items[i], level + 1, out)) {
                    return false;
                }
                // A comma goes between entries and not after the last, which `read_plain` would
                // refuse.
                out += i + 1 < value.items.size() ? ",\n" : "\n";
            }
            indent(level, out);
            out += "]";
            return true;
        }
        case yaml::ValueKind::Mapping: {
            if (value.entries.empty()) {
                out += "{}";
                return true;
            }
            out += "{\n";
            for (std::size_t i = 0; i < value.entries.size(); ++i) {
                const yaml::Value& key = through_tags(value.entries[i].first);
                if (key.kind != yaml::ValueKind::String) {
                    return false;
                }
                indent(level + 1, out);
                append_string(key.string, out);
                out += ": ";
                if (!push_value(value.entries[i].second, level + 1, out)) {
                    return false;
                }
                out += i + 1 < value.entries.size() ? ",\n" : "\n";
            }
            indent(level, out);
            out += "}";
            return true;
        }
        case yaml::ValueKind::Tagged:
            return false;
    }
    return false;
}

}  // namespace

bool append_value(const yaml::Value& value, std::size_t level, std::string& out) {
    // Collects the text apart from `out`, since `push_value` may fail after writing some of it.
    std::string produced;
    if (!push_value(value, level, produced)) {
        return false;
    }
    out += produced;
    return true;
}

void append_string(std::string_view text, std::string& out) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += base::hex_lower(std::span<const std::uint8_t>(&byte, 1));
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
}

}  // namespace qvt::json
