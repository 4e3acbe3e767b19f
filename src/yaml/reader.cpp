/*
 * Turns YAML nodes into typed values for callers that supply callbacks, and words each refusal
 * with a key path and a source position. The collection readers walk a node in document order,
 * build the child path and hand it with the value to the caller's reader, which can call back into
 * these functions for nested data. The first error ends the walk and travels up unchanged, so it
 * keeps the path and position of the innermost value. No state is kept between calls.
 */
#include "yaml/reader.hpp"

#include <new>
#include <set>

#include "yaml/scalar.hpp"

namespace qvt::yaml {
namespace {

// The line is printed as the mark holds it, while the column is raised by one: a stored column of
// 0 reads as column 1.
std::string position(const Node& node) {
    return " at line " + std::to_string(node.mark.line) + " column " + std::to_string(node.mark.column + 1);
}

std::string one_of(std::span<const std::string_view> words) {
    auto quoted = [](std::string_view word) { return "`" + std::string(word) + "`"; };
    if (words.empty()) {
        return "there are no variants";
    }
    if (words.size() == 1) {
        return quoted(words[0]);
    }
    if (words.size() == 2) {
        return quoted(words[0]) + " or " + quoted(words[1]);
    }
    std::string text = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += quoted(words[i]);
    }
    return text;
}

std::optional<std::size_t> word_index(std::span<const std::string_view> words, std::string_view text) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) {
            return i;
        }
    }
    return std::nullopt;
}

// The record readers copy what they read, and call back into the caller's readers that copy
// more: running out of memory on a record is a refusal of that record, not the end of the
// process. The message fits in a string without allocating.
}  // namespace

ReadError out_of_memory_error() { return ReadError{std::string("out of memory")}; }

std::string variant_list(std::span<const std::string_view> words) { return one_of(words); }

ReadError error_at(std::string_view path, const Node& node, std::string_view message) {
    std::string text;
    if (!path.empty()) {
        text = std::string(path) + ": ";
    }
    text += message;
    text += position(node);
    return ReadError{std::move(text)};
}

std::string describe_unexpected(const Node& node) {
    if (node.is_mapping()) {
        return "map";
    }
    if (node.is_sequence()) {
        return "sequence";
    }
    // Quotes or a tag make the scalar a string whatever its text says, so this test comes before
    // those that look at the text: a quoted 5 is a string, a plain 5 an integer.
    if (node.style != ScalarStyle::Plain || !node.tag.empty()) {
        return "string \"" + node.text + "\"";
    }
    if (node.is_null()) {
        return "unit value";
    }
    if (parse_bool(node.text)) {
        return "boolean `" + node.text + "`";
    }
    if (parse_integer(node.text)) {
        return "integer `" + node.text + "`";
    }
    // Integers are tried first because parse_float also accepts 5. It would take 007 as 7 too,
    // while parse_scalar keeps such text as a string, so the digit test leaves it to the string
    // case below.
    if (!digits_but_not_number(node.text) && parse_float(node.text)) {
        return "floating point `" + node.text + "`";
    }
    return "string \"" + node.text + "\"";
}

ReadError invalid_type(std::string_view path, const Node& node, std::string_view expected) {
    return error_at(path, node, "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected));
}

std::string child_path(std::string_view path, std::string_view key) {
    if (path.empty()) {
        return std::string(key);
    }
    return std::string(path) + "." + std::string(key);
}

std::string index_path(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

// Style, tag and content are not looked at, so a plain 5 gives the text 5 and a plain ~ gives ~
// rather than an absent value.
ReadResult<std::string> read_text(const Node& node, std::string_view path) {
    if (!node.is_scalar()) {
        return std::unexpected(invalid_type(path, node, "a string"));
    }
    return node.text.str();
}

ReadResult<std::optional<std::string>> read_optional_text(const Node& node, std::string_view path) {
    // Null has to be tested first, since read_text would hand back its spelling as ordinary text.
    if (node.is_null()) {
        return std::optional<std::string>();
    }
    auto text = read_text(node, path);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    return std::optional<std::string>(std::move(*text));
}

ReadResult<bool> read_bool(const Node& node, std::string_view path) {
    if (node.is_scalar() && node.style == ScalarStyle::Plain && node.tag.empty()) {
        if (auto value = parse_bool(node.text)) {
            return *value;
        }
    }
    return std::unexpected(invalid_type(path, node, "a boolean"));
}

ReadResult<std::optional<bool>> read_optional_bool(const Node& node, std::string_view path) {
    if (node.is_null()) {
        return std::optional<bool>();
    }
    auto value = read_bool(node, path);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return std::optional<bool>(*value);
}

// Items already handed to read_item are not undone when a later one fails. The try block spans the
// whole body, so a failed allocation inside the callback also becomes a returned error.
ReadStatus read_sequence(const Node& node, std::string_view path, const ItemReader& read_item) try {
    if (node.is_null()) {
        return {};
    }
    if (!node.is_sequence()) {
        return std::unexpected(invalid_type(path, node, "a sequence"));
    }
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto status = read_item(node.items[i], index_path(path, i));
        if (!status) {
            return status;
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

// Repeated keys are not checked here: each one is passed on, and read_entry has to deal with
// duplicates.
ReadStatus read_entries(const Node& node, std::string_view path, const EntryReader& read_entry) try {
    if (node.is_null()) {
        return {};
    }
    if (!node.is_mapping()) {
        return std::unexpected(invalid_type(path, node, "a map"));
    }
    for (const auto& [key, value] : node.entries) {
        // A key that is not a scalar is reported at its own position but under the path of the
        // mapping, as it has no text to extend the path with.
        auto key_text = read_text(key, path);
        if (!key_text) {
            return std::unexpected(std::move(key_text).error());
        }
        // The path is built before the call because key_text is moved into read_entry and cannot
        // be relied on afterwards.
        const std::string entry_path = child_path(path, *key_text);
        auto status = read_entry(std::move(*key_text), value, entry_path);
        if (!status) {
            return status;
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

// With the words a, b and accept_index set, the texts b and 1 and the mapping of b to null all
// return 1. A failed allocation is not caught here; it passes to the caller, and becomes an error
// if this runs inside a callback of read_struct, read_sequence or read_entries.
ReadResult<std::size_t> read_variant(const Node& node, std::string_view path,
                                     std::span<const std::string_view> words, bool accept_index) {
    if (node.is_scalar()) {
        if (accept_index && node.style == ScalarStyle::Plain && node.tag.empty()) {
            // A plain integer is settled here and never reaches the word lookup. With three words,
            // 2 returns 2, while 3 and -1 are refused; -0 counts as 0 because parse_integer makes
            // it an unsigned zero. Text such as 01 is no integer and goes on to the lookup.
            if (auto number = parse_integer(node.text)) {
                if (number->kind == ValueKind::Unsigned && number->unsigned_value < words.size()) {
                    return static_cast<std::size_t>(number->unsigned_value);
                }
                return std::unexpected(error_at(path, node,
                                                "invalid value: integer `" + node.text +
                                                    "`, expected variant index 0 <= i < " +
                                                    std::to_string(words.size())));
            }
        }
        if (auto index = word_index(words, node.text)) {
            return *index;
        }
        return std::unexpected(
            error_at(path, node, "unknown variant `" + node.text + "`, expected " + one_of(words)));
    }
    if (accept_index && node.is_mapping() && node.entries.size() == 1) {
        const auto& [key, value] = node.entries.front();
        if (key.is_scalar()) {
            const auto index = word_index(words, key.text);
            if (!index) {
                return std::unexpected(
                    error_at(path, key, "unknown variant `" + key.text + "`, expected " + one_of(words)));
            }
            if (value.is_null() || (value.is_mapping() && value.entries.empty())) {
                return *index;
            }
            return std::unexpected(invalid_type(child_path(path, key.text), value, "unit variant"));
        }
    }
    return std::unexpected(invalid_type(path, node, "a string"));
}

ReadStatus read_struct(const Node& node, std::string_view path, std::string_view struct_name,
                       std::span<const Field> fields, UnknownKeys unknown) try {
    if (!node.is_mapping() && !node.is_null()) {
        return std::unexpected(invalid_type(path, node, "struct " + std::string(struct_name)));
    }
    // One flag per field, at the same index as in fields; it serves both the duplicate check and
    // the final search for missing fields.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.entries) {
        if (!key.is_scalar()) {
            return std::unexpected(invalid_type(path, key, "a field identifier"));
        }
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key.text) {
                index = i;
                break;
            }
        }
        if (!index) {
            // A skipped key leaves no mark, so its value is not looked at and its repetition is
            // not noticed.
            if (unknown == UnknownKeys::Skip) {
                continue;
            }
            std::vector<std::string_view> names;
            for (const Field& field : fields) {
                names.push_back(field.name);
            }
            return std::unexpected(
                error_at(path, key, "unknown field `" + key.text + "`, expected " + one_of(names)));
        }
        if (seen[*index]) {
            return std::unexpected(error_at(path, key, "duplicate field `" + key.text + "`"));
        }
        // The flag means that the key was present, even when its value is null; what null means
        // for the field is left to its read callback.
        seen[*index] = true;
        auto status = fields[*index].read(value, child_path(path, key.text));
        if (!status) {
            return status;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            // There is no key to point at, so the error carries the path and position of the
            // mapping itself. Entries are read before this check, so a bad value is reported ahead
            // of a missing field.
            return std::unexpected(error_at(path, node, "missing field `" + std::string(fields[i].name) + "`"));
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

}  // namespace qvt::yaml
