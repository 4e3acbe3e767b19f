#include <gtest/gtest.h>

#include <string>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_root_spec.hpp"

namespace qvt::merge::integration::preserve_artifacts {
namespace {

using test::preserving::Preserving;
using Prefix = v1::PublicationPrefixV1;
using Index = v1::PublicationIndexFormV1;

const std::string kMarkerPath = "qvt.conf/markers/merge-marker.yaml";

// A root whose base commit holds the baseline lock (and an unrelated commit marker), and whose
// composition commit adds the merge marker and the new lock; a record publishing that candidate.
struct RootHandoff : Preserving {
    std::string base;
    std::string composition;
    v1::MergeOperationRecordV1 published = test::completed_record();
    V1PreservationOwnerPlan plan;

    RootHandoff() {
        ws.init(".");
        ws.write(".", "qvt.conf/markers/earlier.yaml", "an earlier commit marker\n");
        base = ws.commit(".", "qvt.conf/qvt.lock.yml", "lock: baseline\n", "baseline");
        ws.write(".", kMarkerPath, "marker: new\n");
        composition = ws.commit(".", "qvt.conf/qvt.lock.yml", "lock: merged\n", "composition");
        published.state = v1::OperationState::Preserving;
        published.publication->candidate_marker_path = kMarkerPath;
        auto& candidate = *published.publication->candidate;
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
        plan.protected_commit = composition;
        plan.head_commit = composition;
        plan.rollback_anchor = composition;
        plan.backup_ref_name = "refs/qvt/merge/" + published.merge_id + "/root/head";
    }
    [[nodiscard]] std::string blob(const std::string& bytes) const {
        ws.write(".", ".git/qvt-test-blob", bytes);
        return ws.git(".", {"hash-object", (ws.root() / ".git/qvt-test-blob").string()});
    }
    [[nodiscard]] git::GitRootManagedIndexFact present(const std::string& path, const std::string& bytes) const {
        return {path, git::GitRootManagedIndexEntry{blob(bytes), 0100644, 0, false, false, false}};
    }
};

TEST(RootPreservationSpec, MemberAndRootWithoutHandoffTakeThePlainImage) {
    RootHandoff r;
    const auto plans = r.owners();
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    r.ws.write("libs/b", "loose.txt", "untracked\n");
    for (const V1PreservationOwnerPlan& plan : {plans->front(), r.plan}) {
        const auto spec = v1_root_preservation_spec(r.git, r.published, plan, plan.head_commit);
        ASSERT_TRUE(spec.has_value()) << spec.error().message();
        EXPECT_FALSE(spec->has_value());
        const auto image = v1_preservation_image(r.git, r.published, plan, plan.head_commit);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        EXPECT_EQ(*image, *r.git.preservation_image(plan.repository_path, true));
    }
    const auto member_image = v1_preservation_image(r.git, r.published, plans->front(), plans->front().head_commit);
    EXPECT_TRUE(member_image->untracked);
}

// Each publication point gives its own form of what the publication left; the clean forms come
// from the commits, with blob ids as git computes them.
TEST(RootPreservationSpec, HandoffFormFollowsThePublicationPoint) {
    struct Case {
        Prefix prefix;
        Index index;
        bool marker_file;
        std::string lock_bytes;
        bool staged;
        std::string boundary;
    };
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
        const auto spec = v1_root_preservation_spec(r.git, r.published, plan, r.base);
        ASSERT_TRUE(spec.has_value()) << spec.error().message();
        ASSERT_TRUE(spec->has_value());
        const git::GitRootPreservationSpec& s = **spec;
        EXPECT_EQ(s.branch, "main");
        EXPECT_EQ(s.base_commit, r.base);
        EXPECT_EQ(s.target_commit, r.composition);
        EXPECT_EQ(s.marker_path, kMarkerPath);
        EXPECT_EQ(s.boundary, c.boundary);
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

TEST(RootPreservationSpec, RefusesWhatCannotBeCarriedExactly) {
    RootHandoff r;
    V1PreservationOwnerPlan plan = r.plan;
    plan.root_publication_handoff = v1::PreservationPublicationCandidateV1{Prefix::Baseline, Index::Pre};
    const std::string lockless = r.ws.git(".", {"commit-tree", "-m", "empty", r.ws.git(".", {"mktree"})});

    struct Case {
        const char* name;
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
        auto record = r.published;
        std::string base = r.base;
        c.change(record, base);
        const auto refused = v1_root_preservation_spec(r.git, record, plan, base);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch) << c.name;
        EXPECT_EQ(refused.error().message(), "workspace root '@root' at '.': " + c.message) << c.name;
        EXPECT_FALSE(v1_preservation_image(r.git, record, plan, base).has_value()) << c.name;
    }
}

TEST(RootPreservationSpec, ManagedFactWidths) {
    RootHandoff r;
    EXPECT_EQ(managed_fact(40, "qvt.conf/qvt.lock.yml", std::string("lock: merged\n")),
              r.present("qvt.conf/qvt.lock.yml", "lock: merged\n"));
    const auto wide = managed_fact(64, "qvt.conf/qvt.lock.yml", std::string("lock: merged\n"));
    ASSERT_TRUE(wide.has_value() && wide->entry.has_value());
    // A SHA-256 repository computes the same id.
    const std::string sha256_repo = (r.ws.root() / "sha256").string();
    test::git_output({"init", "-q", "--object-format=sha256", sha256_repo});
    test::write_file(r.ws.root() / "sha256" / "lock", "lock: merged\n");
    EXPECT_EQ(wide->entry->oid, test::git_output({"-C", sha256_repo, "hash-object", "lock"}));
    EXPECT_EQ(managed_fact(64, "x", std::nullopt), (git::GitRootManagedIndexFact{"x", std::nullopt}));
    const auto odd = managed_fact(41, "x", std::string("y"));
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().message(), "root preservation commit has an unsupported object-id width");
}

}  // namespace
}  // namespace qvt::merge::integration::preserve_artifacts
