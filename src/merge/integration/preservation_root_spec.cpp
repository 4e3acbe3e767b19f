/*
 * Builds the three managed forms that a root with a publication handoff moves between, and takes
 * the pre-image its stash is guarded by. v1_root_preservation_spec reads the base and target forms
 * out of commits through clean_form, but derives the form the publication left from the recorded
 * candidate and the handoff, not from the checkout. managed_fact turns file bytes into the index
 * facts of all three. v1_preservation_image asks for the spec first and chooses the capture by
 * whether one came back.
 */
#include "merge/integration/preservation_root_spec.hpp"

#include "base/hex.hpp"
#include "base/sha1.hpp"
#include "base/sha256.hpp"
#include "checked/root/preservation_steps.hpp"
#include "records/manifest.hpp"

namespace qvt::merge::integration::preserve_artifacts {
namespace {

model::ModelError spec_refusal(const V1PreservationOwnerPlan& plan, std::string_view message) {
    return preserve::owner_error(plan.owner, plan.member_path, message);
}

// Git's blob id: the digest of "blob <length>\0" followed by the bytes.
std::optional<std::string> blob_id(std::size_t width, const std::string& bytes) {
    // For the content "abc" the digest covers "blob 3", one zero byte and "abc". The zero byte
    // needs push_back, because appending it as a C string literal would add nothing.
    std::string framed = "blob " + std::to_string(bytes.size());
    framed.push_back('\0');
    framed += bytes;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size());
    // A SHA-1 digest is 40 hex digits and a SHA-256 digest 64. Any width other than 40 takes the
    // SHA-256 branch, so the width has to be checked before the call, as managed_fact does.
    if (width == 40) {
        const auto digest = base::sha1(view);
        return digest ? std::optional(base::hex_lower(*digest)) : std::nullopt;
    }
    const auto digest = base::sha256(view);
    return digest ? std::optional(base::hex_lower(*digest)) : std::nullopt;
}

git::GitCandidateFile managed_file(std::string path, std::string bytes) {
    return git::GitCandidateFile{std::move(path), std::move(bytes)};
}

}  // namespace

model::Result<git::GitRootManagedIndexFact> managed_fact(std::size_t width, const std::string& path,
                                                         const std::optional<std::string>& bytes) {
    // Tested before the absence case, so an unsupported width is refused even for a path that has
    // no bytes.
    if (width != 40 && width != 64) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "root preservation commit has an unsupported object-id width"));
    }
    // A fact with a path and no entry is a statement in itself: the index is expected to hold
    // nothing there.
    if (!bytes) {
        return git::GitRootManagedIndexFact{path, std::nullopt};
    }
    const std::optional<std::string> oid = blob_id(width, *bytes);
    if (!oid) {
        return std::unexpected(
            model::ModelError(model::ErrorCode::IoError, "root preservation blob id could not be computed"));
    }
    // 0100644 is Git's mode for a regular, non-executable file.
    return git::GitRootManagedIndexFact{path, git::GitRootManagedIndexEntry{*oid, 0100644, 0, false, false, false}};
}

model::Result<git::GitRootManagedForm> clean_form(const git::GitReader& git, const V1PreservationOwnerPlan& plan,
                                                  const std::string& commit, const std::string& marker_path) {
    // Two kinds of "no" come back from the read: a failed result is an error and gets the plan's
    // attribution, while an empty optional means the commit has no such file.
    auto marker = git.read_file_at_commit(plan.repository_path, commit, marker_path);
    if (!marker) {
        return std::unexpected(preserve::attach_v1(std::move(marker).error(), plan));
    }
    auto lock = git.read_file_at_commit(plan.repository_path, commit, std::string(kManagedLockPath));
    if (!lock) {
        return std::unexpected(preserve::attach_v1(std::move(lock).error(), plan));
    }
    // The lock is required of a clean commit, the marker is not: without a marker, form.marker
    // stays empty and its index fact says absent.
    if (!*lock) {
        return std::unexpected(spec_refusal(plan, "root clean commit has no managed lock file"));
    }
    git::GitRootManagedForm form;
    form.lock = managed_file(std::string(kManagedLockPath), **lock);
    if (*marker) {
        form.marker = managed_file(marker_path, **marker);
    }
    // The length of the commit id stands for the object-id width, so `commit` has to be a full id;
    // an abbreviated one ends in the width refusal.
    form.marker_index = QVT_TRY(managed_fact(commit.size(), marker_path, *marker));
    form.lock_index = QVT_TRY(managed_fact(commit.size(), std::string(kManagedLockPath), *lock));
    return form;
}

model::Result<std::optional<git::GitRootPreservationSpec>> v1_root_preservation_spec(
    const git::GitReader& git, const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan,
    const std::string& base_commit) {
    using Spec = std::optional<git::GitRootPreservationSpec>;
    // Success with an empty optional, which sends v1_preservation_image to the plain capture. The
    // gaps tested below are errors instead, so a root with a handoff cannot slip into that path.
    if (!plan.root_publication_handoff) {
        return Spec();
    }
    if (!record.publication) {
        return std::unexpected(spec_refusal(plan, "root handoff has no publication progress"));
    }
    if (!record.publication->candidate) {
        return std::unexpected(spec_refusal(plan, "root handoff has no publication candidate"));
    }
    if (!record.publication->candidate_marker_path) {
        return std::unexpected(spec_refusal(plan, "root handoff has no managed marker path"));
    }
    const v1::PublicationCandidate& candidate = *record.publication->candidate;
    const std::string& marker_path = *record.publication->candidate_marker_path;
    const v1::PreservationPublicationCandidateV1& handoff = *plan.root_publication_handoff;
    using Prefix = v1::PublicationPrefixV1;

    git::GitRootManagedForm base = QVT_TRY(clean_form(git, plan, base_commit, marker_path));
    git::GitRootManagedForm target = QVT_TRY(clean_form(git, plan, plan.protected_commit, marker_path));

    git::GitRootManagedForm left;
    if (handoff.prefix != Prefix::Baseline) {
        left.marker = managed_file(marker_path, candidate.marker_yaml);
    }
    // The lock changes at prefix Lock and stays changed at Boundary. Prefix Marker therefore pairs
    // the candidate's marker with the baseline lock.
    const bool new_lock = handoff.prefix == Prefix::Lock || handoff.prefix == Prefix::Boundary;
    left.lock = managed_file(std::string(kManagedLockPath), new_lock ? candidate.lock_yaml : candidate.baseline_lock_yaml);
    const std::size_t width = base_commit.size();
    // Staged means the index agrees with the files of this form, so the facts are computed from
    // the same bytes.
    if (handoff.index == v1::PublicationIndexFormV1::Staged) {
        left.marker_index = QVT_TRY(managed_fact(
            width, marker_path, left.marker ? std::optional(left.marker->bytes) : std::optional<std::string>()));
        left.lock_index = QVT_TRY(managed_fact(width, left.lock.path, left.lock.bytes));
    } else {
        // The index still holds what the publication started from, whatever the files say.
        left.marker_index = QVT_TRY(managed_fact(width, marker_path, std::nullopt));
        // With prefix Boundary and an unstaged index, the lock file has the candidate's bytes
        // while this fact still carries the baseline's blob id.
        left.lock_index = QVT_TRY(managed_fact(width, std::string(kManagedLockPath), candidate.baseline_lock_yaml));
    }

    if (!record.baseline.manifest_yaml) {
        return std::unexpected(spec_refusal(plan, "root preservation baseline has no manifest bytes"));
    }
    // The members come from the manifest bytes in the record, so an edit to the manifest in the
    // checkout does not change what is excluded.
    const records::ManifestArtifact manifest = QVT_TRY(records::ManifestArtifact::from_yaml(*record.baseline.manifest_yaml));
    std::vector<std::string> excluded;
    for (const records::ManifestMember& member : manifest.members) {
        excluded.push_back(member.path);
    }
    excluded.emplace_back(".qvt");

    // The forms are passed by position: base, target, left. The boundary text switches later than
    // the lock, so prefix Lock still goes with the baseline boundary.
    return Spec(git::GitRootPreservationSpec{
        plan.branch,
        base_commit,
        plan.protected_commit,
        marker_path,
        {std::move(base), std::move(target), std::move(left)},
        handoff.prefix == Prefix::Boundary ? candidate.boundary_text : candidate.baseline_boundary_text,
        std::move(excluded),
    });
}

model::Result<git::GitPreservationImage> v1_preservation_image(const filesystem::FileSystem& fs,
                                                               const git::GitReader& git,
                                                               const v1::MergeOperationRecordV1& record,
                                                               const V1PreservationOwnerPlan& plan,
                                                               const std::string& base_commit,
                                                               preserve::OwnerReads* reads) {
    // `base_commit` matters just for the spec and `reads` just for the plain capture.
    const std::optional<git::GitRootPreservationSpec> spec =
        QVT_TRY(v1_root_preservation_spec(git, record, plan, base_commit));
    auto image = spec ? checked::root::prepare_root_preservation_stash(fs, git, plan.repository_path, *spec)
                      : preserve::owner_image(git, plan.repository_path, reads);
    if (!image) {
        // The capture reads one repository and cannot name it: its refusal names the member here,
        // so that the way it gives is run where it belongs.
        model::ModelError error = std::move(image).error();
        // An error that already names a member keeps that name.
        if (!error.member_id()) {
            error = std::move(error).with_member(plan.owner_id, plan.member_path);
        }
        return std::unexpected(std::move(error));
    }
    return *image;
}

}  // namespace qvt::merge::integration::preserve_artifacts
