/*
 * Compares a managed file's bytes on disk with an expected form and moves it from one form to
 * another. Plain observation reads the file and answers yes or no. Replacement and transition
 * checks first acquire a checked artifact for the same root and relative path, then hand it the
 * source form as the state to be found and the goal as the state to reach. An absent form stands
 * for "no file" throughout, which is what turns a replacement into a removal. Path splitting is
 * separate and touches no file.
 */
#include "checked/root/managed_files.hpp"

#include "checked/artifact.hpp"
#include "checked/entry.hpp"
#include "checked/observation.hpp"

namespace qvt::checked::root {

namespace {

constexpr std::string_view root_artifact_label = "root preservation artifact";

// The span is a view into `text`, so the string must stay alive while the view is in use.
std::span<const std::uint8_t> managed_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

CheckedArtifactFact managed_fact(const ManagedForm& form) {
    return form ? CheckedArtifactFact::exact(managed_bytes(*form)) : CheckedArtifactFact::missing();
}

// Being exact is a condition of its own, because a missing file can also show zero bytes. An empty
// file therefore matches an empty `expected`, while a missing one matches nothing.
bool managed_exact(const CheckedArtifactFact& fact, std::string_view expected) {
    const auto bytes = fact.bytes();
    return fact.is_exact() && std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == expected;
}

Result<CheckedArtifactFact> observe_managed(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            std::string_view relative) {
    return observe_filesystem_artifact_in(fs, root, relative, ErrorCode::PreservationEvidenceMismatch,
                                          root_artifact_label);
}

// Acquired under the same error code and label as `observe_managed`, so reading and changing a
// file refuse alike.
Result<CheckedArtifact> acquire_managed(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view relative) {
    return CheckedArtifact::acquire_with_escape_in(fs, {CatalogPrivateLocationV1::Workspace, root}, relative,
                                                   ErrorCode::PreservationEvidenceMismatch,
                                                   std::string(root_artifact_label), true);
}

}  // namespace

Result<bool> observe_relative(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              const ManagedForm& expected, std::string_view relative) {
    const CheckedArtifactFact fact = QVT_TRY(observe_managed(fs, root, relative));
    // A missing file is an answer here, not a failure: true when no file was expected, false
    // otherwise.
    if (fact.is_missing()) {
        return !expected.has_value();
    }
    // The `has_value` test must come first, since `*expected` may not be read when no file was
    // expected.
    return expected.has_value() && managed_exact(fact, *expected);
}

Result<bool> observe_required(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              const git::GitCandidateFile& candidate) {
    // A missing file gives false rather than an error, and there is no way to ask for absence
    // here.
    return managed_exact(QVT_TRY(observe_managed(fs, root, candidate.path)), candidate.bytes);
}

Result<bool> observe_boundary(const filesystem::FileSystem& fs, const git::GitReader& repository,
                              const std::string& work_directory, std::string_view expected) {
    // The Git directory comes from the reader rather than from joining ".git" to the work
    // directory, because in a linked worktree ".git" is a file.
    const git::GitRepositoryPaths paths = QVT_TRY(repository.repository_paths(work_directory));
    return managed_exact(QVT_TRY(observe_managed(fs, paths.git_dir, "info/exclude")), expected);
}

Result<void> replace_relative(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::string_view relative, const ManagedForm& source, const ManagedForm& goal) {
    const CheckedArtifact artifact = QVT_TRY(acquire_managed(fs, root, relative));
    // `source` goes along in both branches as the form that must be found, so other contents are
    // not taken for the old version.
    if (goal) {
        return artifact.replace_exact(managed_fact(source), managed_bytes(*goal));
    }
    return artifact.remove_exact(managed_fact(source));
}

Result<CheckedArtifactState> observe_transition(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                std::string_view relative, const ManagedForm& source,
                                                const ManagedForm& goal) {
    const CheckedArtifact artifact = QVT_TRY(acquire_managed(fs, root, relative));
    if (goal) {
        return public_state(QVT_TRY(artifact.classify_replace_exact(managed_fact(source), managed_bytes(*goal))));
    }
    if (source) {
        return artifact.classify_remove(managed_fact(source));
    }
    // With neither a source nor a goal there is nothing to replace or remove. Only a durable
    // absence is then complete; a file that turns up is foreign and makes the state ambiguous.
    const CheckedArtifactFact durable = QVT_TRY(artifact.observe_durable());
    return durable.is_missing() ? CheckedArtifactState::Complete : CheckedArtifactState::Ambiguous;
}

Result<ManagedPathSplit> split_managed_path(std::string_view path) {
    const auto refuse = [](std::string_view text) {
        return model::fail(ErrorCode::PreservationEvidenceMismatch, std::string(text));
    };
    if (path.starts_with('/')) {
        return refuse("managed path is not relative");
    }
    const std::vector<std::string> components = relative_components(path);
    // The emptiness test must come first, because `back()` on an empty vector is undefined.
    if (components.empty() || !is_plain_name(components.back())) {
        return refuse("managed leaf name is noncanonical");
    }
    ManagedPathSplit split;
    // Stops before the last component, which is the leaf. "a/b/c" gives the parent {"a", "b"} and
    // the leaf "c"; a single name skips the loop and leaves the parent empty.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (!is_plain_name(components[i])) {
            return refuse("managed parent path is noncanonical");
        }
        split.parent.push_back(components[i]);
    }
    split.leaf = components.back();
    return split;
}

}  // namespace qvt::checked::root
