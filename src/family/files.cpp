/*
 * Translates the family index, the pointer and the marker between YAML text and values. Decoding
 * goes from text to a YAML node, then to a plain struct of strings, and for the index on to
 * checked types; the first failure ends it with a message and no partial result. Encoding builds a
 * mapping node and emits it. The two directions share key names by spelling alone and the readers
 * refuse unknown keys, so a key added to an encoder has to be added to its reader too.
 */
#include "family/files.hpp"

#include <array>
#include <map>

#include "yaml/document.hpp"
#include "yaml/fields.hpp"
#include "yaml/reader.hpp"

namespace qvt::family {
namespace {

using yaml::Field;
using yaml::Node;
using yaml::ReadStatus;
using yaml::UnknownKeys;

// A member row as the file spells it. Words and ids stay strings here, so that `decode_index` can
// convert them one by one and name the row in its message.
struct RowFile {
    std::string path;
    std::string kind;
    std::string state;
    std::string allocation_id;
    std::string source_path;
    std::string mode;
    std::optional<std::string> last_error;
    std::optional<std::string> owner;
};

struct RootFile {
    std::string allocation_id;
};

struct IndexFile {
    std::string schema;
    std::string family_id;
    RootFile root;
    // Keyed by the raw member key and sorted, so when several rows hold bad values `decode_index`
    // reports the one whose key comes first in byte order.
    std::map<std::string, RowFile> members;
};

ReadStatus read_row(const Node& node, const std::string& path, RowFile& out) {
    // Each entry ties a key to the member of `out` that it fills, so `out` may be half filled when
    // the read fails; `members_field` drops such a row.
    const std::array fields{
        yaml::text_field("path", out.path),
        yaml::text_field("kind", out.kind),
        yaml::text_field("state", out.state),
        yaml::text_field("allocation_id", out.allocation_id),
        yaml::text_field("source_path", out.source_path),
        yaml::text_field("mode", out.mode),
        yaml::optional_text_field("last_error", out.last_error),
        yaml::optional_text_field("owner", out.owner),
    };
    return yaml::read_struct(node, path, "RowFile", fields, UnknownKeys::Refuse);
}

ReadStatus read_root(const Node& node, const std::string& path, RootFile& out) {
    const std::array fields{yaml::text_field("allocation_id", out.allocation_id)};
    return yaml::read_struct(node, path, "RootFile", fields, UnknownKeys::Refuse);
}

// Only an empty value means no members; a spelled-out null is not a mapping.
Field members_field(std::map<std::string, RowFile>& out) {
    // The lambda holds a reference to the caller's map, so the returned field must not outlive it.
    return {"members", false, [&out](const Node& v, const std::string& p) -> ReadStatus {
                // `members:` with nothing after it is empty, plain and untagged, and passes.
                // `members: ""` is quoted and `members: ~` has text, so both are refused. A value
                // that is not a scalar goes straight on to `read_entries`.
                if (v.is_scalar() && !(v.text.empty() && v.style == yaml::ScalarStyle::Plain && v.tag.empty())) {
                    return std::unexpected(yaml::invalid_type(p, v, "a map"));
                }
                out.clear();
                return yaml::read_entries(v, p, [&out](std::string key, const Node& value,
                                                       const std::string& ep) -> ReadStatus {
                    RowFile row{};
                    auto status = read_row(value, ep, row);
                    if (status) {
                        out.insert_or_assign(std::move(key), std::move(row));
                    }
                    return status;
                });
            }};
}

ReadStatus read_index_file(const Node& node, IndexFile& out) {
    const std::array fields{
        yaml::text_field("schema", out.schema),
        yaml::text_field("family_id", out.family_id),
        yaml::record_field("root", out.root, read_root),
        members_field(out.members),
    };
    return yaml::read_struct(node, "", "IndexFile", fields, UnknownKeys::Refuse);
}

// Turns a word into the enumerator whose number is the word's position in the list, comparing
// exact bytes, so `Ready` does not match `ready`. An unlisted word gives nothing, and the caller
// makes the message.
template <typename E, std::size_t N>
std::optional<E> from_word(std::string_view text, const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// These lists must keep the order and numbering of their enums, because `from_word` casts the
// index: `bare` is 1 as a kind but 2 as a mode. The spellings must also equal those `word`
// returns, or `decode_index` would refuse what `encode_index` wrote.
constexpr std::array<std::string_view, 2> kind_words{"checkout", "bare"};
constexpr std::array<std::string_view, 3> state_words{"creating", "ready", "disposing"};
constexpr std::array<std::string_view, 3> mode_words{"verbatim", "clean", "bare"};

std::expected<Node, std::string> parse(std::string_view text) { return yaml::parse_document(text); }

std::string unknown_value(const std::string& name, std::string_view key, const std::string& value) {
    return "row `" + name + "`: `" + std::string(key) + ": " + value + "` is not a known value";
}

}  // namespace

// Quotes each accepted id and joins them with "or": `x` found where `a` and `b` are accepted
// starts the message with "`schema: x` is not `a` or `b`".
std::string wrong_schema_any(std::string_view found, const std::vector<std::string_view>& accepted) {
    std::string list;
    bool is_accepted = false;
    for (std::string_view id : accepted) {
        if (!list.empty()) {
            list += " or ";
        }
        list += "`" + std::string(id) + "`";
        is_accepted = is_accepted || id == found;
    }
    std::string message =
        "`schema: " + std::string(found) + "` is not " + list + "; this file is not in a format this store reads";
    // Index schemas this store knows, with the release that first read each: a file from a
    // newer or older family format points the user at the release that reads it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> known{{
        {index_schema_v1, "1.0.0"},
        {index_schema_v2, "1.0.14"},
    }};
    for (const auto& [schema, version] : known) {
        if (schema == found && !is_accepted) {
            message += "; `" + std::string(found) + "` is read by qvt " + std::string(version) +
                       " and later, so upgrade qvt to at least " + std::string(version);
        }
    }
    return message;
}

std::expected<FamilyView, std::string> decode_index(std::string_view text) {
    auto document = parse(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    std::string schema;
    // The schema is read first, on its own and with other keys skipped. With the strict read
    // alone, a file of another version could be refused for an unfamiliar key instead of for its
    // schema.
    const std::array probe{yaml::text_field("schema", schema)};
    if (auto status = yaml::read_struct(*document, "", "IndexSchemaProbe", probe, UnknownKeys::Skip); !status) {
        return std::unexpected(std::move(status).error().message);
    }
    if (schema != index_schema_v1 && schema != index_schema_v2) {
        return std::unexpected(wrong_schema_any(schema, {index_schema_v1, index_schema_v2}));
    }
    IndexFile file;
    if (auto status = read_index_file(*document, file); !status) {
        return std::unexpected(std::move(status).error().message);
    }
    // The struct now has the right shape, but its values are still raw text. Ids, names and words
    // are converted one at a time, each with a message that says where in the file it stood.
    auto family_id = FamilyId::make(file.family_id);
    if (!family_id) {
        return std::unexpected("`family_id`: " + family_id.error());
    }
    auto root_allocation = AllocationId::make(file.root.allocation_id);
    if (!root_allocation) {
        return std::unexpected("`root.allocation_id`: " + root_allocation.error());
    }
    FamilyView view{std::move(*family_id), std::move(*root_allocation), {}};
    for (auto& [key, row] : file.members) {
        auto name = MemberName::parse(key);
        if (!name) {
            return std::unexpected("member key `" + key + "`: " + name.error().message);
        }
        MemberRow member;
        auto kind = from_word<MemberKind>(row.kind, kind_words);
        if (!kind) {
            return std::unexpected(unknown_value(key, "kind", row.kind));
        }
        auto state = from_word<RowState>(row.state, state_words);
        if (!state) {
            return std::unexpected(unknown_value(key, "state", row.state));
        }
        auto allocation = AllocationId::make(row.allocation_id);
        if (!allocation) {
            return std::unexpected("row `" + key + "`: `allocation_id`: " + allocation.error());
        }
        auto mode = from_word<CloneMode>(row.mode, mode_words);
        if (!mode) {
            return std::unexpected(unknown_value(key, "mode", row.mode));
        }
        // A row without an owner leaves `member.owner` as a new `MemberRow` has it. The move
        // selects the `OwnerToken::parse` overload that takes over the string instead of copying
        // it.
        if (row.owner) {
            auto owner = OwnerToken::parse(std::move(*row.owner));
            if (!owner) {
                return std::unexpected("row `" + key + "`: `owner`: " + owner.error().message);
            }
            member.owner = std::move(*owner);
        }
        // `path`, `source_path` and `last_error` are taken over as the text the file holds; a
        // caller that needs a normalised path has to check it with `path::validate`.
        member.path = std::move(row.path);
        member.kind = *kind;
        member.state = *state;
        member.allocation_id = std::move(*allocation);
        member.source_path = std::move(row.source_path);
        member.mode = *mode;
        member.last_error = std::move(row.last_error);
        view.members.insert_or_assign(std::move(*name), std::move(member));
    }
    return view;
}

std::expected<std::string, std::string> encode_index(const FamilyView& view) {
    Node root = Node::mapping();
    root.add("schema", Node::string(std::string(index_schema_v2)));
    root.add("family_id", Node::string(view.family_id.text()));
    Node root_entry = Node::mapping();
    root_entry.add("allocation_id", Node::string(view.root_allocation.text()));
    root.add("root", std::move(root_entry));
    Node members = Node::mapping();
    for (const auto& [name, row] : view.members) {
        Node entry = Node::mapping();
        entry.add("path", Node::string(row.path));
        entry.add("kind", Node::string(std::string(word(row.kind))));
        entry.add("state", Node::string(std::string(word(row.state))));
        entry.add("allocation_id", Node::string(row.allocation_id.text()));
        entry.add("source_path", Node::string(row.source_path));
        entry.add("mode", Node::string(std::string(word(row.mode))));
        // An absent optional is left out rather than written as an empty string: an empty `owner`
        // would be refused by `OwnerToken::parse` on the next read.
        if (row.last_error) {
            entry.add("last_error", Node::string(*row.last_error));
        }
        if (row.owner) {
            entry.add("owner", Node::string(row.owner->text()));
        }
        members.add(name.text(), std::move(entry));
    }
    root.add("members", std::move(members));
    return yaml::emit_document(root);
}

std::expected<std::string, std::string> encode_pointer(const FamilyId& family_id, std::string_view root_path) {
    Node root = Node::mapping();
    root.add("schema", Node::string(std::string(pointer_schema)));
    root.add("family_id", Node::string(family_id.text()));
    root.add("root_path", Node::string(std::string(root_path)));
    return yaml::emit_document(root);
}

// Both ids are spelled by the same `text()` calls that `encode_index` uses, so a marker and an
// index row made from equal ids hold equal strings.
std::expected<std::string, std::string> encode_marker(const FamilyId& family_id, const AllocationId& allocation_id) {
    Node root = Node::mapping();
    root.add("schema", Node::string(std::string(marker_schema)));
    root.add("family_id", Node::string(family_id.text()));
    root.add("allocation_id", Node::string(allocation_id.text()));
    return yaml::emit_document(root);
}

// There is no schema probe as in `decode_index`: the strict read comes first, so the schema is
// judged only once all keys are known. `family_id` comes back as plain text, not passed through
// `FamilyId::make`.
std::expected<PointerFile, std::string> decode_pointer(std::string_view text) {
    auto document = parse(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    PointerFile out;
    const std::array fields{yaml::text_field("schema", out.schema), yaml::text_field("family_id", out.family_id),
                            yaml::text_field("root_path", out.root_path)};
    if (auto status = yaml::read_struct(*document, "", "PointerFile", fields, UnknownKeys::Refuse); !status) {
        return std::unexpected(std::move(status).error().message);
    }
    if (out.schema != pointer_schema) {
        return std::unexpected(wrong_schema_any(out.schema, {pointer_schema}));
    }
    return out;
}

// Works as `decode_pointer` does, with the marker's keys and schema. Both ids are returned as
// text; a caller that wants a `FamilyId` or an `AllocationId` still has to make it and handle a
// refusal.
std::expected<MarkerFile, std::string> decode_marker(std::string_view text) {
    auto document = parse(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    MarkerFile out;
    const std::array fields{yaml::text_field("schema", out.schema), yaml::text_field("family_id", out.family_id),
                            yaml::text_field("allocation_id", out.allocation_id)};
    if (auto status = yaml::read_struct(*document, "", "MarkerFile", fields, UnknownKeys::Refuse); !status) {
        return std::unexpected(std::move(status).error().message);
    }
    if (out.schema != marker_schema) {
        return std::unexpected(wrong_schema_any(out.schema, {marker_schema}));
    }
    return out;
}

}  // namespace qvt::family
