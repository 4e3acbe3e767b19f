#include <charconv>
#include <cmath>
#include <expected>

#include "records/durable_write.hpp"
#include "commands/membership/detail/json_writer.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "yaml/document.hpp"
#include "yaml/scalar.hpp"
#include "base/utf8.hpp"
#include "base/hex.hpp"

namespace qvt::commands::membership {

namespace detail {

namespace {

void indent(std::size_t level, std::string& out) { out.append(level * 2, ' '); }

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
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) {
        return false;
    }
    std::string text(buffer, result.ptr);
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
            push_json_string(value.string, out);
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
                push_json_string(key.string, out);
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

std::expected<yaml::Value, std::string> to_value(const yaml::Node& node) {
    std::optional<std::string_view> tag;
    if (!node.tag.empty()) {
        tag = node.tag;
    }
    switch (node.kind) {
        case yaml::NodeKind::Scalar: {
            auto resolved = yaml::parse_scalar(node.text, node.style, tag);
            if (!resolved) {
                return std::unexpected(std::move(resolved).error());
            }
            return std::move(resolved->value);
        }
        case yaml::NodeKind::Sequence: {
            yaml::Value sequence = yaml::Value::sequence();
            for (const yaml::Node& item : node.items) {
                auto value = to_value(item);
                if (!value) {
                    return value;
                }
                sequence.items.push_back(std::move(*value));
            }
            return yaml::tagged_value(std::move(sequence), tag);
        }
        case yaml::NodeKind::Mapping: {
            yaml::Value mapping = yaml::Value::mapping();
            for (const auto& [key_node, value_node] : node.entries) {
                auto key = to_value(key_node);
                if (!key) {
                    return key;
                }
                auto value = to_value(value_node);
                if (!value) {
                    return value;
                }
                mapping.entries.emplace_back(std::move(*key), std::move(*value));
            }
            return yaml::tagged_value(std::move(mapping), tag);
        }
    }
    return std::unexpected(std::string("unknown YAML node"));
}

}  // namespace

bool push_json(const yaml::Value& value, std::size_t level, std::string& out) {
    std::string produced;
    if (!push_value(value, level, produced)) {
        return false;
    }
    out += produced;
    return true;
}

void push_json_string(std::string_view text, std::string& out) {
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

std::expected<yaml::Value, std::string> read_json_value(std::string_view text) {
    auto node = yaml::parse_document(text);
    if (!node) {
        return std::unexpected(std::move(node).error());
    }
    return to_value(*node);
}

}  // namespace detail

namespace {

using detail::read_json_value;

yaml::Value& through(yaml::Value& value) {
    yaml::Value* current = &value;
    while (current->kind == yaml::ValueKind::Tagged && !current->items.empty()) {
        current = &current->items.front();
    }
    return *current;
}

yaml::Value& entry_or_insert(yaml::Value& mapping, std::string_view key, yaml::Value fresh) {
    for (auto& [k, v] : mapping.entries) {
        const yaml::Value& plain = through(k);
        if (plain.kind == yaml::ValueKind::String && plain.string == key) {
            return v;
        }
    }
    mapping.entries.emplace_back(yaml::Value::of_string(std::string(key)), std::move(fresh));
    return mapping.entries.back().second;
}

std::string minimal_settings() {
    yaml::Value deny = yaml::Value::sequence();
    deny.items.push_back(yaml::Value::of_string(std::string(required_deny_rule)));
    yaml::Value permissions = yaml::Value::mapping();
    permissions.entries.emplace_back(yaml::Value::of_string("deny"), std::move(deny));
    yaml::Value top = yaml::Value::mapping();
    top.entries.emplace_back(yaml::Value::of_string("permissions"), std::move(permissions));
    std::string text;
    static_cast<void>(detail::push_json(top, 0, text));
    text += "\n";
    return text;
}

ClaudeSettingsUpdate untouched(std::string reason) {
    return ClaudeSettingsUpdate{ClaudeSettingsUpdate::Kind::LeftUntouched, std::move(reason)};
}

}  // namespace

std::optional<std::string> ClaudeSettingsUpdate::warning() const {
    if (kind != Kind::LeftUntouched) {
        return std::nullopt;
    }
    return "left " + std::string(claude_settings_file) + " untouched (" + reason + "); add " +
           std::string(required_deny_rule) + " to its permissions.deny by hand";
}

model::Result<ClaudeSettingsUpdate> ensure_claude_settings_in(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root, bool no_write) {
    const std::filesystem::path path = root / claude_settings_file;
    ClaudeSettingsUpdate outcome;
    std::string new_text;
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(bytes.error()));
        }
        outcome.kind = ClaudeSettingsUpdate::Kind::Created;
        new_text = minimal_settings();
    } else {
        const std::string text(bytes->begin(), bytes->end());
        if (auto bad = base::utf8_error(text)) {
            return model::fail(model::ErrorCode::IoError, std::move(*bad));
        }
        auto parsed = read_json_value(text);
        if (!parsed) {
            return untouched(std::move(parsed).error());
        }
        // The YAML reader also takes comments, unquoted and repeated keys; agents read the file
        // as JSON, which keeps the last of two equal keys, so only plain JSON is judged at all.
        auto plain = detail::read_plain_json(text);
        if (!plain) {
            return untouched(std::move(plain).error());
        }
        yaml::Value& top = through(*parsed);
        if (top.kind != yaml::ValueKind::Mapping) {
            return untouched("top level is not a JSON object");
        }
        yaml::Value& permissions = through(entry_or_insert(top, "permissions", yaml::Value::mapping()));
        if (permissions.kind != yaml::ValueKind::Mapping) {
            return untouched("`permissions` is not a JSON object");
        }
        yaml::Value& deny = through(entry_or_insert(permissions, "deny", yaml::Value::sequence()));
        if (deny.kind != yaml::ValueKind::Sequence) {
            return untouched("`permissions.deny` is not a JSON array");
        }
        for (yaml::Value& item : deny.items) {
            const yaml::Value& rule = through(item);
            if (rule.kind == yaml::ValueKind::String && rule.string == required_deny_rule) {
                return ClaudeSettingsUpdate{ClaudeSettingsUpdate::Kind::AlreadyPresent, {}};
            }
        }
        deny.items.push_back(yaml::Value::of_string(std::string(required_deny_rule)));
        for (const std::string& number : plain->numbers) {
            if (detail::number_overflows(number)) {
                return untouched("file holds non-JSON values");
            }
        }
        if (!detail::push_json(*parsed, 0, new_text)) {
            return untouched("file holds non-JSON values");
        }
        new_text += "\n";
        auto reread = read_json_value(new_text);
        if (!reread) {
            return untouched("emitted JSON did not re-read: " + reread.error());
        }
        auto plain_again = detail::read_plain_json(new_text);
        if (!plain_again) {
            return untouched("emitted JSON did not re-read: " + plain_again.error());
        }
        // Numbers pass through a double or a 64-bit integer: a value that does not come back
        // as it was written (rounded, reformatted) is not the user's value any more.
        if (!(*reread == *parsed) || plain_again->numbers != plain->numbers) {
            return untouched("emitted JSON did not round-trip to the same value");
        }
        outcome.kind = ClaudeSettingsUpdate::Kind::Updated;
    }
    if (!no_write) {
        QVT_TRY(records::write_atomic_in(fs, path, std::move(new_text)));
    }
    return outcome;
}

}  // namespace qvt::commands::membership
