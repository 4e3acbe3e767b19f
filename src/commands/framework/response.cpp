/*
 * Builds two pieces of a command's answer: the protocol view of a member, merged from its manifest
 * entry and its lock row, and an identifier slug derived from a member path.
 */
#include "commands/framework/response.hpp"

#include <filesystem>

#include "base/utf8.hpp"

namespace qvt::commands::framework {

using model::ErrorCode;

protocol::ResolvedMemberState protocol_state(const records::ManifestMember& member,
                                             const records::ResolvedMemberArtifact& row) {
    protocol::ResolvedMemberState state;
    state.member_id = member.id;
    state.path = row.path;
    state.source_id = member.source_id;
    state.source_kind = protocol::SourceKind::Git;
    state.commit = row.commit;
    state.branch = row.branch;
    state.detached = row.detached;
    state.upstream = row.upstream;
    state.dirty = row.dirty;
    // A row that does not say whether the member is materialized is reported as not materialized.
    state.materialized = row.materialized.value_or(false);
    for (const records::RemoteArtifact& remote : member.remotes) {
        state.remotes.push_back(protocol::RemoteSpec{remote.name, remote.url, remote.fetch, remote.push});
    }
    return state;
}

model::Result<std::string> path_slug(std::string_view path) {
    // The last normal component; a path ending in ".." or naming only the root has none.
    std::optional<std::string> last;
    for (const auto& component : std::filesystem::path(std::string(path))) {
        const std::string text = component.string();
        if (text.empty() || text == "/" || text == ".") {
            continue;
        }
        // A later ".." discards the name found before it: "libs/core/.." has no final component,
        // while "../core/" gives "core", because the empty component after the slash is skipped.
        last = text == ".." ? std::nullopt : std::optional<std::string>(text);
    }
    // The UTF-8 check has to come before the loop below, which steps through the name by decoded
    // character lengths.
    if (!last || base::utf8_error(*last).has_value()) {
        return model::fail(ErrorCode::InvalidRequest, "member path must have a final component");
    }
    std::string slug;
    std::size_t i = 0;
    const std::string& name = *last;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                slug.push_back(static_cast<char>(c - 'A' + 'a'));
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                slug.push_back(static_cast<char>(c));
            } else {
                slug.push_back('_');
            }
            ++i;
            continue;
        }
        // One "_" per non-ASCII character, whatever its encoded length (the name is valid UTF-8).
        slug.push_back('_');
        i += base::decode_utf8(name, i).length;
    }
    // Only the outer underscores go: "-My.Lib-" becomes "_my_lib_" and then "my_lib". A name
    // without any ASCII letter or digit is all underscores and is refused, so a returned slug is
    // not empty.
    const std::size_t first = slug.find_first_not_of('_');
    if (first == std::string::npos) {
        return model::fail(ErrorCode::InvalidRequest, "member path does not contain a usable id slug");
    }
    const std::size_t end = slug.find_last_not_of('_');
    return slug.substr(first, end - first + 1);
}

}  // namespace qvt::commands::framework
