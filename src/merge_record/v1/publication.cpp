/*
 * Converts the publication section between its structs and YAML values. Each type writes a mapping
 * key by key in a fixed order and reads it through a table of fields bound to a local object,
 * which is returned only if yaml::read_struct succeeds. The types nest: progress holds the
 * candidate, its hashes and the root's preservation rows, and the candidate holds the integrity
 * part. A key added to a writer needs an entry in the reader's table, and a key that a writer can
 * leave out must be one the reader does not require.
 */
#include "merge_record/v1/publication.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

Value ConfIntegrityPublication::serialize() const {
    Value out = Value::mapping();
    // An empty baseline is not an absent one: no bytes give an empty sequence, no baseline gives
    // null, and the reader keeps the two apart. The bytes 0x41 0xFF are written as 65 and 255.
    if (baseline) {
        Value bytes = Value::sequence();
        bytes.items.reserve(baseline->size());
        for (std::uint8_t byte : *baseline) {
            bytes.items.push_back(Value::of_unsigned(byte));
        }
        out.add("baseline", std::move(bytes));
    } else {
        out.add("baseline", Value::null());
    }
    out.add("yaml", text_value(yaml));
    put_extra(out, extra);
    return out;
}

ReadResult<ConfIntegrityPublication> ConfIntegrityPublication::deserialize(const Value& value) {
    ConfIntegrityPublication publication;
    // The entries hold references into the local publication, so the table must not outlive it;
    // read_struct fills the object through them.
    const ValueField fields[] = {
        {"baseline", false,
         [&](const Value& v) -> ReadStatus {
             // Null has to be caught before read_items, which wants a sequence; it clears the
             // optional and counts as success.
             if (v.kind == yaml::ValueKind::Null) {
                 publication.baseline.reset();
                 return {};
             }
             // Bytes gather in a local vector first, so a bad item part way through leaves the
             // baseline unset, not half filled.
             std::vector<std::uint8_t> bytes;
             auto status = yaml::read_items(v, "a sequence", [&](const Value& item) -> ReadStatus {
                 auto byte = yaml::read_u8(item);
                 if (!byte) {
                     return std::unexpected(std::move(byte).error());
                 }
                 bytes.push_back(*byte);
                 return {};
             });
             if (status) {
                 publication.baseline = std::move(bytes);
             }
             return status;
         }},
        text("yaml", publication.yaml),
    };
    if (auto status = yaml::read_struct(value, "struct ConfIntegrityPublication", fields, &publication.extra);
        !status) {
        return std::unexpected(std::move(status).error());
    }
    return publication;
}

Value PublicationCandidate::serialize() const {
    Value out = Value::mapping();
    out.add("marker_id", text_value(marker_id));
    out.add("root_branch", text_value(root_branch));
    out.add("actor_id", text_value(actor_id));
    if (conf_integrity) {
        out.add("conf_integrity", conf_integrity->serialize());
    }
    out.add("baseline_lock_yaml", text_value(baseline_lock_yaml));
    out.add("lock_yaml", text_value(lock_yaml));
    out.add("marker_yaml", text_value(marker_yaml));
    out.add("baseline_boundary_text", text_value(baseline_boundary_text));
    out.add("boundary_text", text_value(boundary_text));
    out.add("baseline_boundary_sha256", text_value(baseline_boundary_sha256));
    out.add("marker_sha256", text_value(marker_sha256));
    out.add("boundary_sha256", text_value(boundary_sha256));
    put_extra(out, extra);
    return out;
}

// Reads shape, not content: the digests are taken as text and not compared here with the texts
// they stand beside.
ReadResult<PublicationCandidate> PublicationCandidate::deserialize(const Value& value) {
    PublicationCandidate candidate;
    const ValueField fields[] = {
        text("marker_id", candidate.marker_id),
        text("root_branch", candidate.root_branch),
        text("actor_id", candidate.actor_id),
        optional_record("conf_integrity", candidate.conf_integrity),
        text("baseline_lock_yaml", candidate.baseline_lock_yaml),
        text("lock_yaml", candidate.lock_yaml),
        text("marker_yaml", candidate.marker_yaml),
        text("baseline_boundary_text", candidate.baseline_boundary_text),
        text("boundary_text", candidate.boundary_text),
        text("baseline_boundary_sha256", candidate.baseline_boundary_sha256),
        text("marker_sha256", candidate.marker_sha256),
        text("boundary_sha256", candidate.boundary_sha256),
    };
    if (auto status = yaml::read_struct(value, "struct PublicationCandidate", fields, &candidate.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return candidate;
}

Value PublicationCandidateHash::serialize() const {
    Value out = Value::mapping();
    out.add("path", text_value(path));
    out.add("sha256", text_value(sha256));
    return out;
}

ReadResult<PublicationCandidateHash> PublicationCandidateHash::deserialize(const Value& value) {
    PublicationCandidateHash hash;
    const ValueField fields[] = {text("path", hash.path), text("sha256", hash.sha256)};
    // No extra set is passed because the struct has none: a key other than path and sha256 does
    // not survive a read followed by a write.
    if (auto status = yaml::read_struct(value, "struct PublicationCandidateHash", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return hash;
}

// A default progress writes just step. Empty lists, absent optionals and a false flag leave no
// key, and the reader's fresh object already holds those same defaults, so what was left out reads
// back equal. Writing an explicit empty list or false would change the set of keys that the merge
// lifecycle hashes.
Value PublicationProgress::serialize() const {
    Value out = Value::mapping();
    out.add("step", write_enum(step));
    put_present(out, "candidate_lock_sha256", candidate_lock_sha256);
    put_present(out, "candidate_marker_path", candidate_marker_path);
    put_present(out, "root_merge_commit", root_merge_commit);
    put_present(out, "composition_commit", composition_commit);
    put_present(out, "composition_tree", composition_tree);
    if (!candidate_hashes.empty()) {
        out.add("candidate_hashes", list_value(candidate_hashes));
    }
    if (candidate) {
        out.add("candidate", candidate->serialize());
    }
    // Input with an explicit false reads the same as input without the key, and loses the key on
    // the next write.
    if (evidence_rolled_back) {
        out.add("evidence_rolled_back", Value::of_bool(true));
    }
    if (!root_preservation.empty()) {
        out.add("root_preservation", list_value(root_preservation));
    }
    put_present(out, "preservation_prefix", preservation_prefix);
    return out;
}

ReadResult<PublicationProgress> PublicationProgress::deserialize(const Value& value) {
    PublicationProgress progress;
    const ValueField fields[] = {
        enumeration("step", progress.step),
        optional_text("candidate_lock_sha256", progress.candidate_lock_sha256),
        optional_text("candidate_marker_path", progress.candidate_marker_path),
        optional_text("root_merge_commit", progress.root_merge_commit),
        optional_text("composition_commit", progress.composition_commit),
        optional_text("composition_tree", progress.composition_tree),
        record_list("candidate_hashes", progress.candidate_hashes),
        optional_record("candidate", progress.candidate),
        {"evidence_rolled_back", false,
         [&](const Value& v) { return store(yaml::read_boolean(v), progress.evidence_rolled_back); }},
        record_list("root_preservation", progress.root_preservation),
        optional_text("preservation_prefix", progress.preservation_prefix),
    };
    if (auto status = yaml::read_struct(value, "struct PublicationProgress", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return progress;
}

}  // namespace qvt::merge_record::v1
