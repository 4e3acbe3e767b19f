/*
 * Sorts diff operands into revisions and paths, and loads the snapshots a comparison refers to.
 * The classifier walks the operands once, looking at the file system first and then asking the
 * context's resolver, which tries the candidate repositories in order and stops at the first that
 * knows the text. Once one operand has been taken as a path, no later one may be a revision. The
 * first bad operand or snapshot ends the call with an error.
 */
#include "commands/diff/classify.hpp"

#include <system_error>

#include "commands/framework/invocation.hpp"
#include "commands/framework/pathspec_routing.hpp"
#include "records/store.hpp"

namespace qvt::commands::diff {

namespace fs = std::filesystem;
using model::ErrorCode;

namespace {

model::ModelError ambiguous(const std::string& operand, const std::string& reason, const std::string& command) {
    return model::ModelError(ErrorCode::InvalidRequest,
                             "ambiguous argument '" + operand + "': " + reason +
                                 ". Use '--' to separate paths from revisions, like this:\n'" + command +
                                 " [<revision>...] -- [<file>...]'");
}

bool exists_as_path(const RevContext& context, const std::string& operand) {
    // An operand that cannot be placed inside the workspace counts as missing, even if such a file
    // exists elsewhere on the disk.
    if (!framework::workspace_relative_operand(context.root, context.base, operand)) {
        return false;
    }
    const fs::path given(operand);
    const fs::path full = framework::lexical_normalize(given.is_absolute() ? given : context.base / given);
    // With an error_code, a lookup that fails reads as "does not exist" instead of throwing.
    std::error_code error;
    return fs::exists(full, error);
}

}  // namespace

std::vector<fs::path> candidate_repos(const git::GitReader& git, const fs::path& root,
                                      const records::ManifestArtifact& manifest) {
    std::vector<fs::path> candidates{root};
    for (const records::ManifestMember& member : manifest.members) {
        if (!member.active || member.type != records::ArtifactSourceKind::Git) {
            continue;
        }
        const fs::path directory = root / member.path;
        // A member whose check fails is left out just like one that is not a repository; the root
        // is listed without a check.
        if (git.is_repository(directory.string()).value_or(false)) {
            candidates.push_back(directory);
        }
    }
    return candidates;
}

RevResolver repository_rev_resolver(const git::GitReader& git) {
    return [&git](const std::vector<fs::path>& candidates, const std::string& text) {
        // A candidate that is not a repository fails to open inside `read_ref`, which counts as
        // not resolving there.
        for (const fs::path& candidate : candidates) {
            const auto resolved = git.read_ref(candidate.string(), text);
            // Two layers must both hold: the read succeeded, and it found a ref.
            if (resolved && resolved->has_value()) {
                return true;
            }
        }
        return false;
    };
}

// Order matters. With `main` known and `src/a.c` on disk, "main src/a.c gone.c" gives revisions
// {main} and paths {src/a.c, gone.c}, while "gone.c" on its own is an error. Before the first path
// an operand must be exactly one of revision or path; after it, an unknown name is accepted as a
// path.
model::Result<ClassifiedOperands> classify_operands_for_command(const std::vector<std::string>& operands,
                                                               const RevContext& context, const std::string& command) {
    ClassifiedOperands out;
    bool path_seen = false;
    for (const std::string& operand : operands) {
        const bool plus = operand.starts_with('+');
        // An operand that names an existing path ("../x", "./a..b") is read as one before any
        // range reading of its dots.
        const bool exists = !plus && exists_as_path(context, operand);
        // A leading '+' is taken as a revision without looking at the disk or asking the resolver.
        // The ends of a range are not resolved here either, so a range naming an unknown revision
        // passes this step.
        if (plus || (!exists && qvt::diff::split_range(operand))) {
            if (path_seen) {
                return std::unexpected(ambiguous(operand, "a revision cannot follow a path operand", command));
            }
            out.revisions.push_back(operand);
            continue;
        }
        if (!path_seen) {
            const bool revision = context.resolver(context.candidates, operand);
            if (revision && exists) {
                return std::unexpected(ambiguous(operand, "both a revision and a path exist", command));
            }
            if (revision) {
                out.revisions.push_back(operand);
            } else if (exists) {
                out.paths.push_back(operand);
                path_seen = true;
            } else {
                return std::unexpected(
                    ambiguous(operand, "unknown revision or path not in the working tree", command));
            }
            continue;
        }
        // Existence is enough after a path, so a name that is also a revision is not ambiguous
        // here, unlike before the first path.
        if (exists) {
            out.paths.push_back(operand);
            continue;
        }
        if (context.resolver(context.candidates, operand)) {
            return std::unexpected(ambiguous(operand, "a revision cannot follow a path operand", command));
        }
        out.paths.push_back(operand);
    }
    return out;
}

model::Result<ClassifiedOperands> classify_operands(const std::vector<std::string>& operands,
                                                   const RevContext& context) {
    return classify_operands_for_command(operands, context, "qvt diff");
}

// The old side comes before the new one, and a snapshot named on both sides is listed twice.
std::vector<std::string> comparison_snapshot_ids(const qvt::diff::ParsedComparison& comparison) {
    std::vector<std::string> ids;
    if (comparison.old_side && comparison.old_side->is_snapshot()) ids.push_back(comparison.old_side->text);
    if (comparison.new_side && comparison.new_side->is_snapshot()) ids.push_back(comparison.new_side->text);
    return ids;
}

model::Result<std::vector<records::SnapshotArtifact>> read_referenced_snapshots(
    const filesystem::FileSystem& file_system, const fs::path& root, const std::string& workspace_id, const std::vector<std::string>& identifiers) {
    std::vector<records::SnapshotArtifact> snapshots;
    for (const std::string& id : identifiers) {
        auto snapshot = records::store::read_snapshot_in(file_system, root, id);
        if (!snapshot) {
            // A missing snapshot keeps its own error. Other read failures get the same code, but
            // with a message that names the snapshot and the cause.
            if (snapshot.error().code() == ErrorCode::SnapshotNotFound) {
                return std::unexpected(std::move(snapshot).error());
            }
            return model::fail(ErrorCode::SnapshotNotFound,
                               "snapshot '" + id + "' could not be read: " + snapshot.error().message());
        }
        // Being readable under this root is not enough: the snapshot must also record the current
        // workspace's id.
        if (snapshot->workspace_id != workspace_id) {
            return model::fail(ErrorCode::SnapshotNotFound, "snapshot '" + id + "' belongs to workspace '" +
                                                                snapshot->workspace_id + "' instead of current workspace '" +
                                                                workspace_id + "'");
        }
        snapshots.push_back(std::move(*snapshot));
    }
    return snapshots;
}

}  // namespace qvt::commands::diff
