// Family inspection and exact classification: nothing here writes, except the flush of the
// managed parent that a durable observation makes before a leaf at its goal is called finished.

#include "checked/classification.hpp"

#include <algorithm>

#include "base/arithmetic.hpp"
#include "base/utf8.hpp"
#include "checked/artifact.hpp"

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::FsKind;

// An exact source with a goal is Replace and without one is Remove; a missing source with a goal
// is Create. The rest, such as a missing source without a goal, has no operation, and
// classify_exact reports it as Ambiguous.
std::optional<ExactOperation> exact_operation(const CheckedArtifactFact& source, bool has_goal) {
    if (source.is_exact()) {
        return has_goal ? ExactOperation::Replace : ExactOperation::Remove;
    }
    if (source.is_missing() && has_goal) {
        return ExactOperation::Create;
    }
    return std::nullopt;
}

// The table is indexed by the numeric value of the classification, so its eleven entries must keep
// that enum's order. A value past the end makes `at` throw instead of reading beyond the array.
CheckedArtifactState public_state(ExactClassification classification) {
    static constexpr std::array<CheckedArtifactState, 11> mapping = {
        CheckedArtifactState::Complete,   CheckedArtifactState::NotStarted, CheckedArtifactState::Resumable,
        CheckedArtifactState::Resumable,  CheckedArtifactState::Resumable,  CheckedArtifactState::Resumable,
        CheckedArtifactState::Resumable,  CheckedArtifactState::Resumable,  CheckedArtifactState::Resumable,
        CheckedArtifactState::Complete,   CheckedArtifactState::Ambiguous,
    };
    return mapping.at(static_cast<std::size_t>(classification));
}

// Reduces the managed leaf to one table column. The tests overlap, so their order decides: file
// identity first, then absence, then content.
ManagedForm managed_form(const LeafObservation& leaf, const CheckedArtifactFact& source,
                         const CheckedArtifactFact& goal, const FamilyResidue& residue) {
    // A leaf that is the very file held as source evidence also has the source's content, so a
    // content test placed first would say AtSource. In a Replace with authority and both evidence
    // files, that would turn SourceLinked into Ambiguous.
    if (residue.source && leaf.identity && *leaf.identity == residue.source->identity) {
        return ManagedForm::IsSourceEvidence;
    }
    if (residue.goal && leaf.identity && *leaf.identity == residue.goal->identity) {
        return ManagedForm::IsGoalEvidence;
    }
    // Must come before the comparison with `source`: in a Create the source is itself missing, and
    // a missing leaf would count as AtSource, a column that is Ambiguous in every Create row.
    if (leaf.fact.is_missing()) {
        return ManagedForm::Absent;
    }
    // If source and goal are equal, AtSource wins. classify_replace_exact sends equal bytes to
    // classify_noop before this can matter to it.
    if (leaf.fact == source) {
        return ManagedForm::AtSource;
    }
    if (leaf.fact == goal) {
        return ManagedForm::AtGoal;
    }
    return ManagedForm::Foreign;
}

namespace {

using EC = ExactClassification;
constexpr EC A = EC::Ambiguous;

// The three flags are the key, telling which family files were accepted. `by_form` is indexed by
// the numeric value of ManagedForm, so the columns must keep that enum's order.
struct TableRow {
    bool authority;
    bool source_file;
    bool goal_file;
    std::array<EC, 6> by_form;  // Absent, AtSource, AtGoal, IsSourceEvidence, IsGoalEvidence, Foreign
};

// Rows that are not listed (every row without authority but with an evidence file among them)
// are Ambiguous.
constexpr std::array<TableRow, 5> replace_rows = {{
    {false, false, false, {A, EC::Untouched, EC::AlreadyGoal, A, A, A}},
    {true, false, false, {A, EC::Authorized, EC::CleanupPending, A, A, A}},
    {true, false, true, {A, EC::Authorized, A, A, A, A}},
    {true, true, false, {A, A, EC::GoalPublished, EC::SourceLinked, A, A}},
    {true, true, true, {EC::SourceDetached, A, A, EC::SourceLinked, EC::GoalLinked, A}},
}};
// A Create has no source file to keep, so no row lists one. With authority and a staged goal file,
// an absent leaf is GoalStaged, and a leaf that is that same file is GoalLinked.
constexpr std::array<TableRow, 3> create_rows = {{
    {false, false, false, {EC::Untouched, A, EC::AlreadyGoal, A, A, A}},
    {true, false, false, {EC::Authorized, A, EC::CleanupPending, A, A, A}},
    {true, false, true, {EC::GoalStaged, A, A, A, EC::GoalLinked, A}},
}};
// For a Remove the absent leaf is the goal: without authority it is AlreadyGoal, with authority
// alone CleanupPending, and with the source file still held SourceDetached. No row lists a goal
// file.
constexpr std::array<TableRow, 3> remove_rows = {{
    {false, false, false, {EC::AlreadyGoal, EC::Untouched, A, A, A, A}},
    {true, false, false, {EC::CleanupPending, EC::Authorized, A, A, A, A}},
    {true, true, false, {EC::SourceDetached, A, A, EC::SourceLinked, A, A}},
}};

// Looks for a row matching all three flags. A combination without a row, such as a Create with a
// source file, gives Ambiguous, so a new state has to be added to a table before it can be
// accepted.
template <std::size_t N>
EC look_up(const std::array<TableRow, N>& rows, bool authority, bool source_file, bool goal_file, ManagedForm form) {
    for (const TableRow& row : rows) {
        if (row.authority == authority && row.source_file == source_file && row.goal_file == goal_file) {
            return row.by_form.at(static_cast<std::size_t>(form));
        }
    }
    return A;
}

// The residue an over-large family gives: nothing accepted, ambiguous.
FamilyResidue refused_family() { return FamilyResidue{std::nullopt, std::nullopt, std::nullopt, true}; }

}  // namespace

// Works from its arguments alone, with no file access, so each combination of flags and form can
// be checked without a directory.
ExactClassification classify_table(ExactOperation operation, bool authority, bool source_file, bool goal_file,
                                   ManagedForm form) {
    switch (operation) {
        case ExactOperation::Replace: return look_up(replace_rows, authority, source_file, goal_file, form);
        case ExactOperation::Create: return look_up(create_rows, authority, source_file, goal_file, form);
        case ExactOperation::Remove: return look_up(remove_rows, authority, source_file, goal_file, form);
    }
    return A;
}

// Without a private directory there can be no residue, so the empty result stands for a family
// with no files and not for an error. The request is built only once the directory has been
// opened.
Result<FamilyResidue> CheckedArtifact::inspect_family(const CheckedArtifactFact& source, Goal goal) const {
    auto private_dir = QVT_TRY(open_private(false));
    if (!private_dir) {
        return FamilyResidue{};
    }
    return inspect_in(*private_dir, QVT_TRY(request(source, goal)));
}

// The same inspection for a request already built; classify_exact and classify_noop come through
// here.
Result<FamilyResidue> CheckedArtifact::inspect_family(const Request& request) const {
    auto private_dir = QVT_TRY(open_private(false));
    if (!private_dir) {
        return FamilyResidue{};
    }
    return inspect_in(*private_dir, request);
}

// Works in two passes. The first bounds the family by entry count and bytes; the second observes
// each entry and accepts at most one authority, one goal file and one source file. An entry that
// fits none of these sets `ambiguous` but does not stop the scan, while a failed file system call
// returns an error.
Result<FamilyResidue> CheckedArtifact::inspect_in(const FsDirectory& private_dir, const Request& request) const {
    const std::string& action = request.action;
    const std::string prefix = family_prefix(family_key_);
    const std::string own_authority = authority_name(family_key_, action);

    auto entries = fs().read_directory_at(private_dir);
    if (!entries) {
        return std::unexpected(step_error("list private family entries", entries.error()));
    }
    // Bound the family before any entry is observed: count every entry, add up the lengths of the
    // regular files. An entry whose type the listing does not report is looked up, never skipped.
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        // The lossy conversion keeps a name with invalid bytes after the prefix in the family,
        // where the second pass marks it ambiguous. The raw name is what gets stored and opened.
        if (!base::lossy_utf8(entry.name).starts_with(prefix)) {
            continue;
        }
        names.push_back(entry.name);
        // Exactly family_entry_limit entries are still accepted; the next one refuses the whole
        // family before it is opened.
        if (names.size() > family_entry_limit) {
            return refused_family();
        }
        FsKind kind = entry.kind;
        if (kind == FsKind::Other) {
            auto metadata = fs().metadata_at(private_dir, entry.name);
            if (!metadata) {
                return std::unexpected(step_error("stat private family entry", metadata.error()));
            }
            kind = metadata->kind;
        }
        if (kind != FsKind::File) {
            continue;
        }
        auto file = fs().open_file_at(private_dir, entry.name);
        if (!file) {
            return std::unexpected(step_error("stat private family entry", file.error()));
        }
        auto length = fs().file_len(*file);
        if (!length) {
            return std::unexpected(step_error("stat private family entry", length.error()));
        }
        // Saturation keeps very large lengths from wrapping to a small total that would pass the
        // limit.
        total = base::saturating_add(total, *length);
        if (total > family_byte_limit) {
            return refused_family();
        }
    }
    // Listing order is not fixed. Sorting makes the scan order, and so which of two candidates is
    // accepted first, the same on each run.
    std::ranges::sort(names);

    FamilyResidue residue;
    for (const std::string& name : names) {
        const LeafObservation seen = QVT_TRY(observe_leaf_exact(fs(), private_dir, name, code_, label_));
        if (!base::valid_utf8(name)) {
            residue.ambiguous = true;
            continue;
        }
        if (name == own_authority) {
            // Content that is not exact, or that does not decode as an authority record, counts as
            // ambiguous and not as an absent authority.
            auto record = seen.fact.is_exact() ? CheckedArtifactAuthority::decode(seen.fact.bytes()) : std::nullopt;
            if (record && !residue.authority) {
                residue.authority = std::move(*record);
            } else {
                residue.ambiguous = true;
            }
            continue;
        }
        // The request's own authority name was handled above, so this suffix belongs to a record
        // under another name in the same family. An entry without an identity cannot be tied to
        // its name by the digest below.
        if (name.ends_with(".authority") || !seen.identity) {
            residue.ambiguous = true;
            continue;
        }
        // The expected names are rebuilt from the identity of the file found. A different file
        // placed under an old evidence name has another digest, matches neither name, and makes
        // the family ambiguous.
        auto digest = seen.identity->name_digest();
        if (!digest) {
            residue.ambiguous = true;
            continue;
        }
        if (name == goal_name(family_key_, action, *digest)) {
            // The name alone is not enough: the request must have a goal, no goal file may have
            // been accepted yet, and the content must equal the requested goal. The identity is
            // kept for managed_form to compare with the leaf.
            if (request.goal && !residue.goal && seen.fact == request.goal_fact) {
                residue.goal = FamilyFile{name, *seen.identity};
            } else {
                residue.ambiguous = true;
            }
        } else if (name == source_name(family_key_, action, *digest)) {
            if (!residue.source && seen.fact == request.source) {
                residue.source = FamilyFile{name, *seen.identity};
            } else {
                residue.ambiguous = true;
            }
        } else {
            residue.ambiguous = true;
        }
    }

    if (!residue.authority) {
        // Evidence files have meaning only beside the authority record that covers them, so on
        // their own they are ambiguous.
        if (residue.source || residue.goal) {
            residue.ambiguous = true;
        }
        return residue;
    }
    const CheckedArtifactAuthority& authority = *residue.authority;
    // A record made for other source or goal values marks the family ambiguous. It still stays in
    // the residue.
    if (!authority.matches_request(family_key_, action, path_identity_, root_identity_.durable, request.source_value,
                                   request.goal_value)) {
        residue.ambiguous = true;
    }
    // The source file must be the one the authority recorded, not just one with equal bytes. If
    // the authority recorded no source identity, a source file is ambiguous. The reverse, a
    // recorded identity without a source file, is left to the tables.
    if (residue.source &&
        (!authority.source_identity || *authority.source_identity != residue.source->identity.durable)) {
        residue.ambiguous = true;
    }
    return residue;
}

Result<ExactClassification> CheckedArtifact::classify_exact(const CheckedArtifactFact& source, Goal goal) const {
    return classify_exact(QVT_TRY(request(source, goal)));
}

// Gathers the facts in order: the parent directory, the family files, the leaf, then the
// operation. The table decides only when these agree; a disagreement gives Ambiguous as a value,
// and failed calls give an error.
Result<ExactClassification> CheckedArtifact::classify_exact(const Request& request) const {
    if (!parent_present() || !QVT_TRY(pinned_parent_is_current())) {
        return ExactClassification::Ambiguous;
    }
    const FamilyResidue residue = QVT_TRY(inspect_family(request));
    if (residue.ambiguous) {
        return ExactClassification::Ambiguous;
    }
    const LeafObservation leaf = QVT_TRY(observe_leaf());
    const auto operation = exact_operation(request.source, request.goal.has_value());
    if (!operation) {
        return ExactClassification::Ambiguous;
    }
    if (residue.authority) {
        const CheckedArtifactAuthority& authority = *residue.authority;
        // The record is tied to the parent directory's durable identity, so a directory recreated
        // at the same path does not inherit it.
        if (authority.parent_identity != parent_.identity->durable) {
            return ExactClassification::Ambiguous;
        }
        // inspection accepted the authority only for this request, so it matches it already
        const bool agrees = authority.source_identity
                                ? (authority.operation == AuthorityOperation::Remove) ==
                                      (*operation == ExactOperation::Remove)
                                : authority.operation == AuthorityOperation::WriteGoal &&
                                      *operation == ExactOperation::Create;
        // With a source identity, record and request must agree on whether this is a removal.
        // Without one, only WriteGoal with Create fits, so a Replace whose authority names no
        // source is Ambiguous.
        if (!agrees) {
            return ExactClassification::Ambiguous;
        }
    }
    const ManagedForm form = managed_form(leaf, request.source, request.goal_fact, residue);
    const ExactClassification outcome = classify_table(*operation, residue.authority.has_value(),
                                                       residue.source.has_value(), residue.goal.has_value(), form);
    // This outcome reports the work as finished, so the leaf is observed again durably. If it no
    // longer equals the goal, for instance after a change since the first look, the answer is
    // Ambiguous.
    if (outcome == ExactClassification::AlreadyGoal) {
        if (QVT_TRY(observe_durable()) != request.goal_fact) {
            return ExactClassification::Ambiguous;
        }
    }
    return outcome;
}

// Checks a replacement by identical bytes, which has just two outcomes, NoopComplete or Ambiguous.
// Any family file rules out completion, even if the leaf already has the right content.
Result<ExactClassification> CheckedArtifact::classify_noop(const Request& request) const {
    const FamilyResidue residue = QVT_TRY(inspect_family(request));
    if (residue.authority || residue.source || residue.goal || residue.ambiguous) {
        return ExactClassification::Ambiguous;
    }
    if (QVT_TRY(observe_durable()) == request.goal_fact) {
        return ExactClassification::NoopComplete;
    }
    return ExactClassification::Ambiguous;
}

Result<ExactClassification> CheckedArtifact::classify_replace_exact(const CheckedArtifactFact& source,
                                                                    std::span<const std::uint8_t> goal) const {
    return classify_replace_exact(QVT_TRY(request(source, goal)));
}

Result<ExactClassification> CheckedArtifact::classify_replace_exact(const Request& request) const {
    // An invalid source is an error here, while classify_exact would report it as Ambiguous. A
    // missing source passes and is classified as a Create.
    if (request.source.is_invalid()) {
        return std::unexpected(error("invalid source cannot authorize mutation"));
    }
    // `request.goal` must be set, since it is dereferenced here. Equal bytes have to leave before
    // classify_exact, where a leaf with that content and no residue would be AtSource, giving
    // Untouched instead of complete.
    if (request.source.is_exact() && std::ranges::equal(request.source.bytes(), *request.goal)) {
        // A replacement by the same bytes is a check only.
        return classify_noop(request);
    }
    return classify_exact(request);
}

Result<CheckedArtifactState> CheckedArtifact::classify_replace(const CheckedArtifactFact& source,
                                                               std::span<const std::uint8_t> goal) const {
    return public_state(QVT_TRY(classify_replace_exact(source, goal)));
}

Result<CheckedArtifactState> CheckedArtifact::classify_remove(const CheckedArtifactFact& source) const {
    // A removal of a missing source has no operation, so it is refused as an error here instead of
    // coming back as Ambiguous.
    if (!source.is_exact()) {
        return std::unexpected(error("checked removal requires exact existing source bytes"));
    }
    return public_state(QVT_TRY(classify_exact(source, std::nullopt)));
}

}  // namespace qvt::checked
