/*
 * Checks how the workspace root is preserved while a publication has left its lock, merge marker
 * and index entries half in place. A spec built from the record, the plan and a base commit
 * describes the managed files in three forms: at the base commit, at the target commit and as the
 * publication left them. The first tests compare specs, images and refusals with values Git
 * computes. The last fixture runs the stash and reset phases on a real repository, using the spec
 * to move the managed files aside and put them back around the user's work.
 */
#include <gtest/gtest.h>

#include <string>

#include "checked/root/preservation_steps.hpp"
#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_root_spec.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::preserve_artifacts {
namespace {

using test::preserving::Preserving;
using Prefix = v1::PublicationPrefixV1;
using Index = v1::PublicationIndexFormV1;

// The commits, the record's candidate_marker_path and the expected index facts all use this one
// path; they have to agree for the spec to find the marker.
const std::string kMarkerPath = "qvt.conf/markers/merge-marker.yaml";

// A root whose base commit holds the baseline lock (and an unrelated commit marker), and whose
// composition commit adds the merge marker and the new lock; a record publishing that candidate.
struct RootHandoff : Preserving {
    // Commit with the baseline lock and no merge marker; the spec tests pass it as the clean base.
    std::string base;
    std::string composition;
    // Starts as a completed record because that one already has a publication and a candidate,
    // which the constructor dereferences.
    v1::MergeOperationRecordV1 published = test::completed_record();
    // Filled by hand, without a publication handoff; a test that wants a managed spec sets one on
    // its plan.
    V1PreservationOwnerPlan plan;

    RootHandoff() {
        ws.init(".");
        // Written before the commit so that it belongs to the baseline. It shares the directory
        // with the merge marker but must not be taken for it.
        ws.write(".", "qvt.conf/markers/earlier.yaml", "an earlier commit marker\n");
        base = ws.commit(".", "qvt.conf/qvt.lock.yml", "lock: baseline\n", "baseline");
        ws.write(".", kMarkerPath, "marker: new\n");
        composition = ws.commit(".", "qvt.conf/qvt.lock.yml", "lock: merged\n", "composition");
        published.state = v1::OperationState::Preserving;
        published.publication->candidate_marker_path = kMarkerPath;
        auto& candidate = *published.publication->candidate;
        // The lock and marker bytes equal those committed above, byte for byte, since the tests
        // compare blob ids made from them. The two boundary texts are in no commit and differ so
        // that a test can tell which one was chosen.
        candidate.baseline_lock_yaml = "lock: baseline\n";
        candidate.lock_yaml = "lock: merged\n";
        candidate.marker_yaml = "marker: new\n";
        candidate.baseline_boundary_text = "baseline boundary\n";
        candidate.boundary_text = "merged boundary\n";
        plan.owner_id = "@root";
        plan.owner = v1::PreservationOwnerV1{v1::PreservationOwnerV1::Participant{"@root"}};
        plan.repository_path = ws.root().string();
        plan.member_path = ".";
        plan.branch = "main";
        // Protected commit, head and anchor are all the composition here; RootWalk pulls them
        // apart.
        plan.protected_commit = composition;
        plan.head_commit = composition;
        plan.rollback_anchor = composition;
        plan.backup_ref_name = "refs/qvt/merge/" + published.merge_id + "/root/head";
    }
    // Lets Git compute the expected blob id. The scratch file sits inside .git so it does not show
    // up as untracked, and hash-object without -w stores no object.
    [[nodiscard]] std::string blob(const std::string& bytes) const {
        ws.write(".", ".git/qvt-test-blob", bytes);
        return ws.git(".", {"hash-object", (ws.root() / ".git/qvt-test-blob").string()});
    }
    // The expected index entry of an ordinary managed file: a regular, non-executable file at
    // stage 0 with none of the three flags set.
    [[nodiscard]] git::GitRootManagedIndexFact present(const std::string& path, const std::string& bytes) const {
        return {path, git::GitRootManagedIndexEntry{blob(bytes), 0100644, 0, false, false, false}};
    }
};

// Without a handoff the spec call succeeds with an empty optional, which is different from an
// error, and the image is then the plain one Git gives for that repository.
TEST(RootPreservationSpec, MemberAndRootWithoutHandoffTakeThePlainImage) {
    RootHandoff r;
    const auto plans = r.owners();
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    // Makes libs/b dirty, so the member's image has something to report and the comparison is not
    // just between two empty images.
    r.ws.write("libs/b", "loose.txt", "untracked\n");
    for (const V1PreservationOwnerPlan& plan : {plans->front(), r.plan}) {
        const auto spec = v1_root_preservation_spec(r.git, r.published, plan, plan.head_commit);
        ASSERT_TRUE(spec.has_value()) << spec.error().message();
        EXPECT_FALSE(spec->has_value());
        const auto image = v1_preservation_image(test::native_file_system(), r.git, r.published, plan, plan.head_commit);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        EXPECT_EQ(*image, *r.git.preservation_image(plan.repository_path, true));
    }
    const auto member_image = v1_preservation_image(test::native_file_system(), r.git, r.published, plans->front(), plans->front().head_commit);
    EXPECT_TRUE(member_image->untracked);
}

// Each publication point gives its own form of what the publication left; the clean forms come
// from the commits, with blob ids as git computes them.
TEST(RootPreservationSpec, HandoffFormFollowsThePublicationPoint) {
    // One row per publication point. marker_file and lock_bytes describe the files on disk, staged
    // describes the index, and boundary is the text expected in the spec.
    struct Case {
        Prefix prefix;
        Index index;
        bool marker_file;
        std::string lock_bytes;
        bool staged;
        std::string boundary;
    };
    // The points build up: Marker has the marker file only, Lock adds the merged lock, Boundary
    // adds the merged boundary text. Lock with Pre, for example, has both new files on disk while
    // the index still holds the baseline lock and no marker.
    const Case cases[] = {
        {Prefix::Baseline, Index::Pre, false, "lock: baseline\n", false, "baseline boundary\n"},
        {Prefix::Lock, Index::Pre, true, "lock: merged\n", false, "baseline boundary\n"},
        {Prefix::Boundary, Index::Staged, true, "lock: merged\n", true, "merged boundary\n"},
        {Prefix::Marker, Index::Staged, true, "lock: baseline\n", true, "baseline boundary\n"},
    };
    RootHandoff r;
    for (const Case& c : cases) {
        V1PreservationOwnerPlan plan = r.plan;
        plan.root_publication_handoff = v1::PreservationPublicationCandidateV1{c.prefix, c.index};
        // The base is an argument, while the target commit comes from the plan.
        const auto spec = v1_root_preservation_spec(r.git, r.published, plan, r.base);
        ASSERT_TRUE(spec.has_value()) << spec.error().message();
        ASSERT_TRUE(spec->has_value());
        const git::GitRootPreservationSpec& s = **spec;
        EXPECT_EQ(s.branch, "main");
        EXPECT_EQ(s.base_commit, r.base);
        EXPECT_EQ(s.target_commit, r.composition);
        EXPECT_EQ(s.marker_path, kMarkerPath);
        EXPECT_EQ(s.boundary, c.boundary);
        // Compared in order: the member paths first, then the tool's own directory.
        EXPECT_EQ(s.excluded_paths, (std::vector<std::string>{"apps/a", "libs/c", "libs/b", ".qvt"}));
        ASSERT_EQ(s.forms.size(), 3U);

        // Base: the baseline commit has no marker.
        EXPECT_FALSE(s.forms[0].marker.has_value());
        EXPECT_EQ(s.forms[0].lock.bytes, "lock: baseline\n");
        EXPECT_EQ(s.forms[0].marker_index, (git::GitRootManagedIndexFact{kMarkerPath, std::nullopt}));
        EXPECT_EQ(s.forms[0].lock_index, r.present("qvt.conf/qvt.lock.yml", "lock: baseline\n"));
        // Target: the composition commit's marker and lock.
        ASSERT_TRUE(s.forms[1].marker.has_value());
        EXPECT_EQ(s.forms[1].marker->bytes, "marker: new\n");
        EXPECT_EQ(s.forms[1].marker_index, r.present(kMarkerPath, "marker: new\n"));
        EXPECT_EQ(s.forms[1].lock_index, r.present("qvt.conf/qvt.lock.yml", "lock: merged\n"));

        const git::GitRootManagedForm& left = s.forms[2];
        EXPECT_EQ(left.marker.has_value(), c.marker_file);
        EXPECT_EQ(left.lock.bytes, c.lock_bytes);
        // Once staged, the index follows the files on disk. For Marker that means a staged marker
        // next to the baseline lock, because the new lock is not written yet at that point.
        if (c.staged) {
            EXPECT_EQ(left.lock_index, r.present("qvt.conf/qvt.lock.yml", c.lock_bytes));
            EXPECT_EQ(left.marker_index, r.present(kMarkerPath, "marker: new\n"));
        } else {
            // Before staging, the index still holds the baseline lock and no marker.
            EXPECT_EQ(left.lock_index, r.present("qvt.conf/qvt.lock.yml", "lock: baseline\n"));
            EXPECT_EQ(left.marker_index, (git::GitRootManagedIndexFact{kMarkerPath, std::nullopt}));
        }
    }
}

// Each case removes one thing the spec needs and expects an error naming it, with the root's
// prefix in front.
TEST(RootPreservationSpec, RefusesWhatCannotBeCarriedExactly) {
    RootHandoff r;
    V1PreservationOwnerPlan plan = r.plan;
    // The handoff is needed here: without one the spec would be empty and the missing pieces would
    // not be looked at.
    plan.root_publication_handoff = v1::PreservationPublicationCandidateV1{Prefix::Baseline, Index::Pre};
    // A commit without parents over an empty tree, made with plumbing commands so that HEAD, the
    // index and the checkout stay as they are.
    const std::string lockless = r.ws.git(".", {"commit-tree", "-m", "empty", r.ws.git(".", {"mktree"})});

    struct Case {
        const char* name;
        // Gets copies of the record and the base commit and changes one of them.
        std::function<void(v1::MergeOperationRecordV1&, std::string&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"no lock in the base commit", [&](auto&, std::string& base) { base = lockless; },
         "root clean commit has no managed lock file"},
        {"no publication", [](auto& record, auto&) { record.publication.reset(); },
         "root handoff has no publication progress"},
        {"no candidate", [](auto& record, auto&) { record.publication->candidate.reset(); },
         "root handoff has no publication candidate"},
        {"no marker path", [](auto& record, auto&) { record.publication->candidate_marker_path.reset(); },
         "root handoff has no managed marker path"},
        {"no manifest", [](auto& record, auto&) { record.baseline.manifest_yaml.reset(); },
         "root preservation baseline has no manifest bytes"},
    };
    for (const Case& c : cases) {
        // Fresh copies for each case, so that a field cleared by one does not hide the message
        // expected from the next.
        auto record = r.published;
        std::string base = r.base;
        c.change(record, base);
        const auto refused = v1_root_preservation_spec(r.git, record, plan, base);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch) << c.name;
        EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': " + c.message) << c.name;
        // The image has to fail on the same input; falling back to the plain image would count the
        // publication's files as the user's work.
        EXPECT_FALSE(v1_preservation_image(test::native_file_system(), r.git, record, plan, base).has_value()) << c.name;
    }
}

// The width is the length of the object id in hex digits: 40 selects SHA-1 and 64 selects SHA-256.
TEST(RootPreservationSpec, ManagedFactWidths) {
    RootHandoff r;
    EXPECT_EQ(managed_fact(40, "qvt.conf/qvt.lock.yml", std::string("lock: merged\n")),
              r.present("qvt.conf/qvt.lock.yml", "lock: merged\n"));
    const auto wide = managed_fact(64, "qvt.conf/qvt.lock.yml", std::string("lock: merged\n"));
    ASSERT_TRUE(wide.has_value() && wide->entry.has_value());
    // A SHA-256 repository computes the same id.
    const std::string sha256_repo = (r.ws.root() / "sha256").string();
    // The fixture's repository gives 40-digit ids, so the 64-digit one is checked against a second
    // repository created with the other hash.
    test::git_output({"init", "-q", "--object-format=sha256", sha256_repo});
    test::write_file(r.ws.root() / "sha256" / "lock", "lock: merged\n");
    EXPECT_EQ(wide->entry->oid, test::git_output({"-C", sha256_repo, "hash-object", "lock"}));
    // No bytes means the path is absent from the index: the fact keeps the path and has no entry,
    // and that is not an error.
    EXPECT_EQ(managed_fact(64, "x", std::nullopt), (git::GitRootManagedIndexFact{"x", std::nullopt}));
    const auto odd = managed_fact(41, "x", std::string("y"));
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().message(), "root preservation commit has an unsupported object-id width");
}

// A root standing in the middle of its publication (the candidate's lock and merge marker written
// and staged) on top of the merge result, with the user's own commit, an edit of the workspace
// configuration and an untracked file; qvt.conf/markers also holds a commit marker and the
// conf-integrity marker, and the index keeps the resolve-undo record of a conflict the merge
// result resolved by hand.
struct RootWalk : RootHandoff {
    // The hand-resolved merge commit, used as the protected commit and so as the place where the
    // reset has to end.
    std::string resolved;
    std::string user;
    // Status and index listing taken right after the publication's files were staged. Both the
    // stash and the reset must bring the root back to exactly these.
    std::string handoff_status;
    std::string handoff_index;

    RootWalk() {
        auto& candidate = *published.publication->candidate;
        candidate.lock_yaml = "lock: published\n";
        candidate.marker_yaml = "marker: published\n";
        // As in a workspace, the member is no part of the root: its boundary leaves it out.
        candidate.baseline_boundary_text = "/libs/b/\n";
        // Puts the boundary text into Git's exclude file, so libs/b does not appear as untracked
        // in the status captured below.
        ws.write(".", ".git/info/exclude", candidate.baseline_boundary_text);
        // Takes libs/b out of the index but leaves its directory on disk; the next commit records
        // the removal.
        ws.git(".", {"rm", "-q", "--cached", "libs/b"});
        ws.write(".", "qvt.conf/markers/conf-integrity.yml", "integrity\n");
        ws.write(".", "qvt.conf/qvt.yml", "config\n");
        // Three versions of the same line, base, side and main, make the merge below conflict.
        ws.commit(".", "notes.txt", "base\n", "notes");
        ws.git(".", {"checkout", "-q", "-b", "side"});
        ws.commit(".", "notes.txt", "side\n", "side notes");
        ws.git(".", {"checkout", "-q", "main"});
        ws.commit(".", "notes.txt", "main\n", "main notes");
        // The merge has to stop here: staging the resolution of a real conflict is what makes Git
        // write the resolve-undo record.
        EXPECT_NE(ws.try_git(".", {"merge", "-q", "side"}).exit_code, 0);
        ws.write(".", "notes.txt", "resolved\n");
        ws.git(".", {"add", "notes.txt"});
        ws.git(".", {"commit", "-q", "--no-edit"});
        resolved = ws.git(".", {"rev-parse", "HEAD"});
        user = ws.commit(".", "user.txt", "user commit\n", "user");
        ws.write(".", "qvt.conf/qvt.lock.yml", candidate.lock_yaml);
        ws.write(".", kMarkerPath, candidate.marker_yaml);
        ws.git(".", {"add", "qvt.conf/qvt.lock.yml", kMarkerPath});
        // Taken before a test adds edits of its own, so the captured state holds the publication's
        // staged files and no user work.
        handoff_status = status();
        handoff_index = ws.git(".", {"ls-files", "-s", "qvt.conf"});
        // HEAD is at the user's commit, one past the protected merge result, so the reset has a
        // commit to move back over.
        plan.protected_commit = resolved;
        plan.head_commit = user;
        plan.rollback_anchor = user;
        // Matches what was just done: marker and lock are written and staged, while the boundary
        // is still the baseline text.
        plan.root_publication_handoff = v1::PreservationPublicationCandidateV1{Prefix::Lock, Index::Staged};
    }
    // With -uall each untracked file is listed by itself, so a stray file inside an untracked
    // directory also changes the result.
    [[nodiscard]] std::string status() const { return ws.git(".", {"status", "--porcelain", "-uall"}); }
    [[nodiscard]] std::string file(const std::string& path) const { return test::read_file(ws.root() / path); }

    // Walks `phases` in order, the way the reverse lane does: each phase observed exactly before
    // (or already done), carried out, and observed exactly after.
    template <typename Phase, typename StepOf>
    void walk(const git::GitRootPreservationSpec& spec, const std::vector<Phase>& phases, StepOf step_of,
              const std::optional<std::string>& preimage) {
        using Seen = checked::root::GitRootStepObservation;
        const filesystem::FileSystem& fs = test::native_file_system();
        for (const Phase phase : phases) {
            SCOPED_TRACE(static_cast<int>(phase));
            const auto step = step_of(phase);
            ASSERT_TRUE(step.has_value()) << step.error().message();
            std::optional<std::string> guard;
            // Only stash phases have a guard, made from the pre-image hash. The reset passes no
            // pre-image, and this compile-time branch keeps it from being dereferenced there.
            if constexpr (std::is_same_v<Phase, v1::PreservationStashPhaseV1>) {
                guard = preserve_cursor::stash_guard(phase, *preimage);
            }
            const auto seen = checked::root::observe_root_preservation_step(fs, git, plan.repository_path, spec, *step, guard);
            ASSERT_TRUE(seen.has_value()) << seen.error().message();
            // Anything but Ambiguous may go on. A phase whose effect is already present is not
            // carried out again, which is how a resumed walk would meet it.
            ASSERT_NE(*seen, Seen::Ambiguous);
            if (*seen == Seen::Before) {
                const auto done =
                    checked::root::execute_root_preservation_step_checked(fs, git, git, git, plan.repository_path, spec,
                                                                         *step, guard, 1700000000123);
                ASSERT_TRUE(done.has_value()) << done.error().message();
            }
            // Observes again with the same spec, step and guard, so the result is judged by the
            // repository and not by what the execution returned.
            const auto after = checked::root::observe_root_preservation_step(fs, git, plan.repository_path, spec, *step, guard);
            ASSERT_TRUE(after.has_value()) << after.error().message();
            EXPECT_TRUE(*after == Seen::After || *after == Seen::ParentPublished);
        }
    }
};

// The other entries under qvt.conf/markers are no managed objects of the merge: the spec is valid
// beside them and the stash and the reset leave them exactly as they were, while only the user's
// own work goes into the stash and the publication's files are carried around both.
TEST(RootPreservationSpec, StashAndResetCarryTheManagedFilesAndLeaveOtherMarkersAlone) {
    using SP = v1::PreservationStashPhaseV1;
    using RP = v1::PreservationRefResetPhaseV1;
    RootWalk r;
    // REUC is the signature of the resolve-undo extension in Git's index file. Without it the test
    // would still run but no longer cover an index that has such a record.
    ASSERT_NE(test::read_file(r.ws.root() / ".git/index").find("REUC"), std::string::npos)
        << "git no longer keeps the resolve-undo record";
    r.ws.write(".", "qvt.conf/qvt.yml", "config edited by the user\n");
    r.ws.write(".", "todo.txt", "untracked\n");
    const filesystem::FileSystem& fs = test::native_file_system();

    // The base is the user's commit because that is where HEAD stands; the stash is made on top of
    // it.
    const auto stash_spec = v1_root_preservation_spec(r.git, r.published, r.plan, r.user);
    ASSERT_TRUE(stash_spec.has_value() && stash_spec->has_value()) << (stash_spec ? "" : stash_spec.error().message());
    // Taken after the edits and before the first phase, since its hash guards the stash phases.
    const auto image = v1_preservation_image(fs, r.git, r.published, r.plan, r.user);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_TRUE(image->unstaged && image->untracked);
    std::vector<SP> stash_phases;
    // Asks next_stash_phase for the root's order instead of repeating it here, and stops before
    // WriteBundle, which has no root Git step.
    for (SP phase = SP::NormalizeParent; phase != SP::WriteBundle;) {
        stash_phases.push_back(phase);
        const auto next = preserve_cursor::next_stash_phase(phase, true);
        ASSERT_TRUE(next.has_value());
        phase = *next;
    }
    r.walk(**stash_spec, stash_phases,
           [&](SP phase) { return preserve_cursor::stash_step(phase, r.published.merge_id); }, image->preimage_sha256);

    // The stash holds exactly the user's work; the publication's files are back as it left them.
    EXPECT_EQ(r.ws.git(".", {"stash", "list", "--format=%gs"}),
              "On main: qvt:stash_" + r.published.merge_id + ": merge preservation");
    // The lock and the merge marker must be missing from this list, although both were staged when
    // the stash began.
    EXPECT_EQ(r.ws.git(".", {"stash", "show", "--include-untracked", "--name-only", "stash@{0}"}),
              "qvt.conf/qvt.yml\ntodo.txt");
    EXPECT_EQ(r.ws.git(".", {"show", "stash@{0}:qvt.conf/qvt.yml"}), "config edited by the user");
    // The edit and the untracked file are gone from the checkout, and what remains is the
    // publication's staged state.
    EXPECT_EQ(r.status(), r.handoff_status);
    EXPECT_EQ(r.ws.git(".", {"ls-files", "-s", "qvt.conf"}), r.handoff_index);

    // Built again now that the stash phases have changed the repository, still from the user's
    // commit because stashing does not move HEAD.
    const auto reset_spec = v1_root_preservation_spec(r.git, r.published, r.plan, r.user);
    ASSERT_TRUE(reset_spec.has_value() && reset_spec->has_value());
    r.walk(**reset_spec,
           std::vector<RP>{RP::PrepareParent, RP::PrepareMarker, RP::PrepareLock, RP::PrepareIndex, RP::ResetRef,
                           RP::RestoreIndex, RP::RestoreLock, RP::RestoreParent, RP::RestoreMarker},
           [](RP phase) { return preserve_cursor::reset_step(phase); }, std::nullopt);

    // Back on the merge result, the user's commit out of the checkout, the publication as it was.
    EXPECT_EQ(r.ws.git(".", {"rev-parse", "HEAD"}), r.resolved);
    // HEAD must still be attached: the branch itself moved back, the commit was not just checked
    // out detached.
    EXPECT_EQ(r.ws.git(".", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_FALSE(std::filesystem::exists(r.ws.root() / "user.txt"));
    EXPECT_EQ(r.status(), r.handoff_status);
    EXPECT_EQ(r.ws.git(".", {"ls-files", "-s", "qvt.conf"}), r.handoff_index);
    // The merge result's commit holds "lock: merged", so reading "lock: published" shows that the
    // publication's bytes were put back over what the reset checked out.
    EXPECT_EQ(r.file("qvt.conf/qvt.lock.yml"), "lock: published\n");
    EXPECT_EQ(r.file(kMarkerPath), "marker: published\n");
    EXPECT_EQ(r.file("qvt.conf/markers/earlier.yaml"), "an earlier commit marker\n");
    EXPECT_EQ(r.file("qvt.conf/markers/conf-integrity.yml"), "integrity\n");
}

// The steps of the phases that have none are refused, naming why.
TEST(RootPreservationSpec, BundleAndCompletePhasesHaveNoRootStep) {
    // These are the phases at which the root walks above stop. Asking for their step gives an
    // error instead of a step that does nothing.
    const auto bundle = preserve_cursor::stash_step(v1::PreservationStashPhaseV1::WriteBundle, "m");
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(bundle.error().message(), "bundle phase has no root Git step");
    const auto complete = preserve_cursor::reset_step(v1::PreservationRefResetPhaseV1::Complete);
    ASSERT_FALSE(complete.has_value());
    EXPECT_EQ(complete.error().message(), "complete reset has no Git step");
}

}  // namespace
}  // namespace qvt::merge::integration::preserve_artifacts
