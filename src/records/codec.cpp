/*
 * Converts the workspace's records between YAML node trees and C++ structs, in both directions. On
 * the way in, each reader builds a table of fields bound to the members of its output struct and
 * hands it to yaml::read_struct; the readers of nested records are passed into that table as
 * functions. On the way out, the to_node overloads build mappings key by key and leave out
 * optionals that hold no value. Reader and writer of a record are tied only by their key names, so
 * a renamed key must change on both sides. No text is parsed here and no schema string is
 * compared: callers do both.
 */
#include "records/detail/codec.hpp"

#include <array>

#include "base/url_credentials.hpp"
#include "yaml/fields.hpp"

namespace qvt::records::detail {
namespace {

using namespace yaml;

// The words are indexed by the numeric value of the participant's target_kind when a marker is
// written, so 0 gives "member" and 1 gives "root". The order must follow the enumerators, and a
// new enumerator needs a word here, or the write would index past the end.
constexpr std::array<std::string_view, 2> target_kind_words = {"member", "root"};

// The field refers directly to out.id, so out must outlive the read_struct call; the same holds
// for the field tables of the other readers.
ReadStatus read_workspace_header(const Node& node, const std::string& path, WorkspaceHeader& out) {
    const Field fields[] = {text_field("id", out.id)};
    return yaml::read_struct(node, path, "WorkspaceHeader", fields, UnknownKeys::Skip);
}

// The four keys are optional because the writer drops those without a value. A mapping with none
// of them is still a desired record, which differs from a member with no "desired" key.
ReadStatus read_desired(const Node& node, const std::string& path, DesiredRefArtifact& out) {
    const Field fields[] = {
        optional_text_field("branch", out.branch),
        optional_text_field("commit", out.commit),
        optional_text_field("git_tag", out.git_tag),
        optional_bool_field("local_only", out.local_only),
    };
    return yaml::read_struct(node, path, "DesiredRefArtifact", fields, UnknownKeys::Skip);
}

// Reads one remote and then cleans its URL, so that the value in memory equals the one to_node
// would write back.
ReadStatus read_remote(const Node& node, const std::string& path, RemoteArtifact& out) {
    const Field fields[] = {
        text_field("name", out.name),
        text_field("url", out.url),
        bool_field("fetch", out.fetch),
        bool_field("push", out.push),
    };
    // A failed read returns here, before the URL is touched; the password is stripped only from a
    // URL that was really read.
    QVT_TRY(yaml::read_struct(node, path, "RemoteArtifact", fields, UnknownKeys::Skip));
    // A password is never recorded: one a hand edit (or an older writer) left in the document is
    // not taken up, so the remote reads as it would be written, and no answer that shows the
    // manifest's remotes can carry it.
    out.url = base::without_url_password(out.url);
    return {};
}

// Reads one entry of the manifest's member list. The "private" key is passed with false because
// the writer emits it only for private members: a public member's mapping has no such key and must
// still be readable. The nested "desired" and "remotes" go through read_desired and read_remote,
// so the password rule applies to each remote of each member.
ReadStatus read_member(const Node& node, const std::string& path, ManifestMember& out) {
    const Field fields[] = {
        bool_field("private", out.private_, false),
        text_field("id", out.id),
        text_field("path", out.path),
        variant_field("type", out.type, artifact_source_kind_words, true),
        text_field("source_id", out.source_id),
        bool_field("active", out.active),
        optional_record_field("desired", out.desired, read_desired),
        record_list_field("remotes", out.remotes, read_remote),
    };
    return yaml::read_struct(node, path, "ManifestMember", fields, UnknownKeys::Skip);
}

// Reads one resolved member, the counterpart of ResolvedMemberArtifact::to_yaml_value. Lock,
// snapshot and commit marker share this reader, so a change to a key affects all three documents.
// The member's id is not among the fields, since it is the key under which the row is stored.
ReadStatus read_row(const Node& node, const std::string& path, ResolvedMemberArtifact& out) {
    const Field fields[] = {
        text_field("path", out.path),
        optional_text_field("source_id", out.source_id),
        variant_field("source_kind", out.source_kind, artifact_source_kind_words, true),
        optional_text_field("commit", out.commit),
        optional_text_field("branch", out.branch),
        optional_bool_field("detached", out.detached),
        optional_text_field("upstream", out.upstream),
        optional_bool_field("dirty", out.dirty),
        optional_bool_field("materialized", out.materialized),
    };
    return yaml::read_struct(node, path, "ResolvedMemberArtifact", fields, UnknownKeys::Skip);
}

// Shared by the snapshot and the commit marker; created_by_node writes the same single key.
ReadStatus read_created_by(const Node& node, const std::string& path, CreatedByArtifact& out) {
    const Field fields[] = {text_field("actor_id", out.actor_id)};
    return yaml::read_struct(node, path, "CreatedByArtifact", fields, UnknownKeys::Skip);
}

// The writer omits before_commit and branch when they hold no value, so both are read as optional
// while path is not.
ReadStatus read_marker_root(const Node& node, const std::string& path, MarkerRootArtifact& out) {
    const Field fields[] = {
        text_field("path", out.path),
        optional_text_field("before_commit", out.before_commit),
        optional_text_field("branch", out.branch),
    };
    return yaml::read_struct(node, path, "MarkerRootArtifact", fields, UnknownKeys::Skip);
}

// Reads one value of the merge record's participants map. The target's name is the map key and is
// therefore not a field here. The kind is stored as a word from target_kind_words, the same table
// that the writer indexes.
ReadStatus read_participant(const Node& node, const std::string& path, MarkerMergeParticipantArtifact& out) {
    const Field fields[] = {
        variant_field("target_kind", out.target_kind, target_kind_words, false),
        text_field("target_branch", out.target_branch),
        text_field("before_commit", out.before_commit),
        text_field("source_commit", out.source_commit),
        text_field("resulting_commit", out.resulting_commit),
    };
    return yaml::read_struct(node, path, "MarkerMergeParticipantArtifact", fields, UnknownKeys::Skip);
}

// Reads the merge part of a commit marker. The marker's reader treats this whole record as
// optional, but once it is present its own text fields are expected, except root_merge_commit,
// which the writer may leave out.
ReadStatus read_merge(const Node& node, const std::string& path, MarkerMergeArtifact& out) {
    const Field fields[] = {
        text_field("merge_id", out.merge_id),
        text_field("operation_id", out.operation_id),
        text_field("source_ref", out.source_ref),
        text_list_field("selected_targets", out.selected_targets),
        record_map_field("participants", out.participants, read_participant),
        optional_text_field("root_merge_commit", out.root_merge_commit),
    };
    return yaml::read_struct(node, path, "MarkerMergeArtifact", fields, UnknownKeys::Skip);
}

// Writes the members of a lock, snapshot or marker as a mapping from id to row. The order in the
// document is the iteration order of the container, and no members give an empty mapping, not a
// left-out key.
Node members_node(const ResolvedMembers& members) {
    Node node = Node::mapping();
    for (const auto& [id, row] : members) {
        node.add(id, row.to_yaml_value());
    }
    return node;
}

Node created_by_node(const CreatedByArtifact& created_by) {
    Node node = Node::mapping();
    node.add("actor_id", Node::string(created_by.actor_id));
    return node;
}

// Adds the key only when a value is set, so the absence of a key is how "not known" is stored. An
// optional that holds an empty string is still written.
void add_optional(Node& node, std::string key, const std::optional<std::string>& value) {
    if (value) {
        node.add(std::move(key), Node::string(*value));
    }
}

// Tests whether a value is present, not whether it is true: dirty set to false is written as
// false, while an unset dirty leaves no key. Merging the two cases would lose the difference on
// the next read.
void add_optional(Node& node, std::string key, const std::optional<bool>& value) {
    if (value) {
        node.add(std::move(key), Node::boolean(*value));
    }
}

}  // namespace

// Reads the manifest. Its members are a list, each carrying its own id, unlike the lock, where the
// id is the map key. The schema is only taken over as text here, so a caller that cares about it
// has to compare it.
ReadStatus read_record(const Node& node, const std::string& path, ManifestArtifact& out) {
    const Field fields[] = {
        text_field("schema", out.schema),
        record_field("workspace", out.workspace, read_workspace_header),
        record_list_field("members", out.members, read_member),
    };
    return yaml::read_struct(node, path, "ManifestArtifact", fields, UnknownKeys::Skip);
}

// Reads the lock. Its members go through unique_record_map_field with "member" as the word for an
// entry, whereas the snapshot and the commit marker use the plain record_map_field for the same
// kind of rows.
ReadStatus read_record(const Node& node, const std::string& path, LockArtifact& out) {
    const Field fields[] = {
        text_field("schema", out.schema),
        text_field("workspace_id", out.workspace_id),
        text_field("manifest_schema", out.manifest_schema),
        unique_record_map_field("members", out.members, read_row, "member"),
    };
    return yaml::read_struct(node, path, "LockArtifact", fields, UnknownKeys::Skip);
}

// The selected members are kept as a list of their own beside the rows, and this reader does not
// check that the two agree.
ReadStatus read_record(const Node& node, const std::string& path, SnapshotArtifact& out) {
    const Field fields[] = {
        text_field("schema", out.schema),
        text_field("workspace_id", out.workspace_id),
        text_field("snapshot_id", out.snapshot_id),
        text_field("created_at", out.created_at),
        record_field("created_by", out.created_by, read_created_by),
        text_list_field("selected_members", out.selected_members),
        record_map_field("members", out.members, read_row),
    };
    return yaml::read_struct(node, path, "SnapshotArtifact", fields, UnknownKeys::Skip);
}

// Reads a commit marker. The origin hash and the merge record are optional, matching the two
// places where the writer leaves a key out at the top level. Selected and committed targets are
// separate lists and are not compared here.
ReadStatus read_record(const Node& node, const std::string& path, MarkerArtifact& out) {
    const Field fields[] = {
        text_field("schema", out.schema),
        text_field("qvt_commit_id", out.qvt_commit_id),
        text_field("workspace_id", out.workspace_id),
        optional_text_field("origin_url_hash", out.origin_url_hash),
        text_field("created_at", out.created_at),
        record_field("created_by", out.created_by, read_created_by),
        record_field("root", out.root, read_marker_root),
        text_list_field("selected_targets", out.selected_targets),
        text_list_field("committed_targets", out.committed_targets),
        record_map_field("members", out.members, read_row),
        optional_record_field("merge", out.merge, read_merge),
    };
    return yaml::read_struct(node, path, "MarkerArtifact", fields, UnknownKeys::Skip);
}

// Reads the digests of the conf files. The "files" entry is a hand-built field, because its values
// are plain text and not records: the outer lambda walks the mapping and the inner one stores a
// digest under each path.
ReadStatus read_record(const Node& node, const std::string& path, ConfIntegrityMarker& out) {
    const Field fields[] = {
        text_field("schema", out.schema),
        {"files", true, [&out](const Node& v, const std::string& p) -> ReadStatus {
             // Clearing first makes the result depend on the document alone, even when the caller
             // passes a marker that already holds entries.
             out.files.clear();
             return yaml::read_entries(v, p, [&out](std::string key, const Node& value,
                                                    const std::string& ep) -> ReadStatus {
                 auto digest = yaml::read_text(value, ep);
                 if (!digest) {
                     // A value that cannot be read as text fails the entry with that error, and
                     // nothing is stored under its key.
                     return std::unexpected(std::move(digest).error());
                 }
                 // Should the same key be handed over twice, the later digest replaces the earlier
                 // one.
                 out.files.insert_or_assign(std::move(key), std::move(*digest));
                 return {};
             });
         }},
    };
    return yaml::read_struct(node, path, "ConfIntegrityMarker", fields, UnknownKeys::Skip);
}

// Builds the manifest document from the inside out: the members first, then the workspace, then
// the root. The keys are added to the root as schema, workspace, members, so the order in which
// the parts are built does not show in the document.
Node to_node(const ManifestArtifact& record) {
    Node members = Node::sequence();
    for (const ManifestMember& member : record.members) {
        Node m = Node::mapping();
        // Written only when true, so that public members carry no extra key; read_member relies on
        // the same default of false.
        if (member.private_) {
            m.add("private", Node::boolean(true));
        }
        m.add("id", Node::string(member.id));
        m.add("path", Node::string(member.path));
        m.add("type", Node::string(std::string(source_kind_word(member.type))));
        m.add("source_id", Node::string(member.source_id));
        m.add("active", Node::boolean(member.active));
        // The mapping is added whenever desired holds a record, even if all four of its values are
        // unset. That keeps an empty desired record apart from none at all.
        if (member.desired) {
            Node desired = Node::mapping();
            add_optional(desired, "branch", member.desired->branch);
            add_optional(desired, "commit", member.desired->commit);
            add_optional(desired, "git_tag", member.desired->git_tag);
            add_optional(desired, "local_only", member.desired->local_only);
            m.add("desired", std::move(desired));
        }
        Node remotes = Node::sequence();
        for (const RemoteArtifact& remote : member.remotes) {
            Node r = Node::mapping();
            r.add("name", Node::string(remote.name));
            // A password never reaches a workspace document, which is committed and pushed.
            r.add("url", Node::string(base::without_url_password(remote.url)));
            r.add("fetch", Node::boolean(remote.fetch));
            r.add("push", Node::boolean(remote.push));
            remotes.push(std::move(r));
        }
        // Added even when the member has no remotes, which gives an empty sequence.
        m.add("remotes", std::move(remotes));
        members.push(std::move(m));
    }
    Node workspace = Node::mapping();
    workspace.add("id", Node::string(record.workspace.id));
    Node root = Node::mapping();
    root.add("schema", Node::string(record.schema));
    root.add("workspace", std::move(workspace));
    root.add("members", std::move(members));
    return root;
}

// The members are written through members_node, the same row form that snapshots and commit
// markers use.
Node to_node(const LockArtifact& record) {
    Node root = Node::mapping();
    root.add("schema", Node::string(record.schema));
    root.add("workspace_id", Node::string(record.workspace_id));
    root.add("manifest_schema", Node::string(record.manifest_schema));
    root.add("members", members_node(record.members));
    return root;
}

Node to_node(const SnapshotArtifact& record) {
    Node root = Node::mapping();
    root.add("schema", Node::string(record.schema));
    root.add("workspace_id", Node::string(record.workspace_id));
    root.add("snapshot_id", Node::string(record.snapshot_id));
    root.add("created_at", Node::string(record.created_at));
    root.add("created_by", created_by_node(record.created_by));
    root.add("selected_members", text_list_node(record.selected_members));
    root.add("members", members_node(record.members));
    return root;
}

// Writes a commit marker in the same key order as its reader's table. The optional parts are the
// origin hash, the root's commit and branch, and the whole merge mapping; everything else is
// written even when empty.
Node to_node(const MarkerArtifact& record) {
    Node root = Node::mapping();
    root.add("schema", Node::string(record.schema));
    root.add("qvt_commit_id", Node::string(record.qvt_commit_id));
    root.add("workspace_id", Node::string(record.workspace_id));
    add_optional(root, "origin_url_hash", record.origin_url_hash);
    root.add("created_at", Node::string(record.created_at));
    root.add("created_by", created_by_node(record.created_by));
    Node marker_root = Node::mapping();
    marker_root.add("path", Node::string(record.root.path));
    add_optional(marker_root, "before_commit", record.root.before_commit);
    add_optional(marker_root, "branch", record.root.branch);
    root.add("root", std::move(marker_root));
    root.add("selected_targets", text_list_node(record.selected_targets));
    root.add("committed_targets", text_list_node(record.committed_targets));
    root.add("members", members_node(record.members));
    if (record.merge) {
        const MarkerMergeArtifact& merge = *record.merge;
        Node m = Node::mapping();
        m.add("merge_id", Node::string(merge.merge_id));
        m.add("operation_id", Node::string(merge.operation_id));
        m.add("source_ref", Node::string(merge.source_ref));
        m.add("selected_targets", text_list_node(merge.selected_targets));
        Node participants = Node::mapping();
        for (const auto& [target, participant] : merge.participants) {
            Node p = Node::mapping();
            // The enumerator's number selects the word, so 1 writes "root", which read_participant
            // looks up in the same table. The index is not checked against the table's two
            // entries.
            p.add("target_kind",
                  Node::string(std::string(target_kind_words[static_cast<std::size_t>(participant.target_kind)])));
            p.add("target_branch", Node::string(participant.target_branch));
            p.add("before_commit", Node::string(participant.before_commit));
            p.add("source_commit", Node::string(participant.source_commit));
            p.add("resulting_commit", Node::string(participant.resulting_commit));
            participants.add(target, std::move(p));
        }
        m.add("participants", std::move(participants));
        add_optional(m, "root_merge_commit", merge.root_merge_commit);
        root.add("merge", std::move(m));
    }
    return root;
}

// Keys are the conf files' paths and values their digests, both written exactly as given. An empty
// map still produces the "files" key, which the reader's table marks as true for required.
Node to_node(const ConfIntegrityMarker& record) {
    Node files = Node::mapping();
    for (const auto& [path, digest] : record.files) {
        files.add(path, Node::string(digest));
    }
    Node root = Node::mapping();
    root.add("schema", Node::string(record.schema));
    root.add("files", std::move(files));
    return root;
}

}  // namespace qvt::records::detail

namespace qvt::records {

// Writes the row that read_row reads. The add_optional helpers sit in the unnamed namespace inside
// detail, and the qualified name reaches them only because this definition is in the same source
// file. The path and the source kind are always written; the other seven keys appear only with a
// value.
yaml::Node ResolvedMemberArtifact::to_yaml_value() const {
    yaml::Node node = yaml::Node::mapping();
    node.add("path", yaml::Node::string(path));
    detail::add_optional(node, "source_id", source_id);
    node.add("source_kind", yaml::Node::string(std::string(source_kind_word(source_kind))));
    detail::add_optional(node, "commit", commit);
    detail::add_optional(node, "branch", branch);
    detail::add_optional(node, "detached", detached);
    detail::add_optional(node, "upstream", upstream);
    detail::add_optional(node, "dirty", dirty);
    detail::add_optional(node, "materialized", materialized);
    return node;
}

}  // namespace qvt::records
