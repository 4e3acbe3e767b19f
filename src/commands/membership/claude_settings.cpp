/*
 * Makes sure the Claude settings hold `required_deny_rule` while keeping the values already there.
 * `ensure_claude_settings_in` parses the file into a tree, adds the rule to `permissions.deny` in
 * it and prints the tree anew; the result is written only if it reads back as the same value. The
 * helpers return references into the tree, so an insertion changes the document that is printed. A
 * file that cannot be handled this way stays as it is, and the reason becomes a warning.
 */
#include <expected>

#include "records/durable_write.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "json/json.hpp"
#include "base/utf8.hpp"

namespace qvt::commands::membership {

namespace {

// Steps through tag wrappers, whose first item is the wrapped value, and returns a reference into
// the caller's tree, not a copy. A tagged node without items is returned itself.
yaml::Value& through(yaml::Value& value) {
    yaml::Value* current = &value;
    while (current->kind == yaml::ValueKind::Tagged && !current->items.empty()) {
        current = &current->items.front();
    }
    return *current;
}

// Returns the first entry with the key, or appends `fresh` under it. The reference points into
// `mapping.entries`, so a later insertion into the same mapping may invalidate it.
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
    // The result can be dropped because the tree built above holds only mappings, a sequence and
    // strings, with no number that might not print as JSON.
    static_cast<void>(json::append_value(top, 0, text));
    text += "\n";
    return text;
}

// Not an error: the caller goes on with its other files and passes the reason to the user.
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

// Read failures other than a missing file, and invalid UTF-8, are errors; a readable file of an
// unexpected form is left untouched. With `no_write` the outcome still tells what a writing run
// would have done.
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
        auto parsed = json::read_value(text);
        if (!parsed) {
            return untouched(std::move(parsed).error());
        }
        // The YAML reader also takes comments, unquoted and repeated keys; agents read the file
        // as JSON, which keeps the last of two equal keys, so only plain JSON is judged at all.
        auto plain = json::read_plain(text);
        if (!plain) {
            return untouched(std::move(plain).error());
        }
        yaml::Value& top = through(*parsed);
        if (top.kind != yaml::ValueKind::Mapping) {
            return untouched("top level is not a JSON object");
        }
        // A missing `permissions` or `deny` is added to the tree in memory only, so a return below
        // leaves the file unchanged. A key that is present with another type, such as null, is not
        // replaced. Both references stay valid because `top` and then `permissions` get no further
        // entries.
        yaml::Value& permissions = through(entry_or_insert(top, "permissions", yaml::Value::mapping()));
        if (permissions.kind != yaml::ValueKind::Mapping) {
            return untouched("`permissions` is not a JSON object");
        }
        yaml::Value& deny = through(entry_or_insert(permissions, "deny", yaml::Value::sequence()));
        if (deny.kind != yaml::ValueKind::Sequence) {
            return untouched("`permissions.deny` is not a JSON array");
        }
        // Leaving here before anything is printed keeps the file's own layout when the rule is
        // already there.
        for (yaml::Value& item : deny.items) {
            const yaml::Value& rule = through(item);
            if (rule.kind == yaml::ValueKind::String && rule.string == required_deny_rule) {
                return ClaudeSettingsUpdate{ClaudeSettingsUpdate::Kind::AlreadyPresent, {}};
            }
        }
        deny.items.push_back(yaml::Value::of_string(std::string(required_deny_rule)));
        // Checked only now, since the numbers matter only if the file has to be printed again.
        for (const std::string& number : plain->numbers) {
            if (json::number_overflows(number)) {
                return untouched("file holds non-JSON values");
            }
        }
        if (!json::append_value(*parsed, 0, new_text)) {
            return untouched("file holds non-JSON values");
        }
        new_text += "\n";
        auto reread = json::read_value(new_text);
        if (!reread) {
            return untouched("emitted JSON did not re-read: " + reread.error());
        }
        // Number texts are compared as strings, so `1.0` printed back as `1` would count as
        // changed although the value is equal.
        auto plain_again = json::read_plain(new_text);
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
