// How large a file the exact replacement and removal can take: the authority record and the
// source and goal copies all lie in the evidence family at once, which holds at most 1 MiB of file
// content. A request that fits goes through end to end; one byte more is refused before anything
// is written. Driven through the merge engine's entry points.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "checked/entry.hpp"
#include "checked_fixture.hpp"

namespace qvt::checked {
namespace {

using namespace test_support;

const std::string root_file = "docs/managed.txt";
const std::string bundle_file = ".qvt/stash/bundles/b1.bundle";

// The length of the authority record this request's evidence starts with; the source identity
// (when there is a source) is the file now at `relative`.
std::size_t authority_length(const Workspace& ws, const std::string& relative, const CheckedArtifactFact& source,
                             Goal goal) {
    const CheckedArtifact handle = ws.acquire(*native(), relative);
    std::optional<filesystem::FsLegacyDurableIdentity> source_identity;
    if (source.is_exact()) {
        source_identity = handle.observe_leaf_exact_current().value().identity.value().durable;
    }
    const auto record = CheckedArtifactAuthority::for_source(
        handle.family_key(), handle.action_key(source, goal).value(), source, goal, handle.path_identity(),
        handle.root_identity().durable, handle.parent().identity->durable, source_identity);
    return record.value().encode().value().size();
}

FsBytes filled(std::size_t length, std::uint8_t value) { return FsBytes(length, value); }

std::string text_of(const FsBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `snapshot` with each file's content folded to its length and hash, so that a difference in a
// tree of megabyte files stays readable.
std::map<std::string, std::string> summary(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto& [path, value] : snapshot(root)) {
        out.emplace(path, std::to_string(value.size()) + "/" + std::to_string(std::hash<std::string>{}(value)));
    }
    return out;
}

TEST(ExactSize, EvidenceThatFitsTheFamilyGoesThroughAndMoreIsRefusedUntouched) {
    enum class Shape { Replace, Create, Remove };
    struct Case {
        const char* name;
        Shape shape;
        // Lengths from the room the authority record leaves of the 1 MiB.
        std::function<std::size_t(std::size_t)> source_length;
        std::function<std::size_t(std::size_t)> goal_length;
    };
    const auto none = [](std::size_t) { return std::size_t{0}; };
    const auto one = [](std::size_t) { return std::size_t{1}; };
    const auto room = [](std::size_t left) { return left; };
    const auto room_and_one = [](std::size_t left) { return left + 1; };
    const auto half = [](std::size_t left) { return left / 2; };
    const auto other_half = [](std::size_t left) { return left - left / 2; };
    const auto other_half_and_one = [](std::size_t left) { return left - left / 2 + 1; };
    const auto room_less_one = [](std::size_t left) { return left - 1; };
    const auto kib600 = [](std::size_t) { return std::size_t{600 * 1024}; };
    const auto above_limit = [](std::size_t) { return std::size_t{family_byte_limit + 1}; };
    const Case cases[] = {
        {"replace, halves that fill the family", Shape::Replace, half, other_half},
        {"replace, halves one byte over", Shape::Replace, half, other_half_and_one},
        {"replace a one-byte source by a goal that fills the family", Shape::Replace, one, room_less_one},
        {"replace a one-byte source by a goal one byte over", Shape::Replace, one, room},
        {"replace a source that fills the family by a one-byte goal", Shape::Replace, room_less_one, one},
        {"replace a source one byte over by a one-byte goal", Shape::Replace, room, one},
        {"replace 600 KiB by 600 KiB", Shape::Replace, kib600, kib600},
        {"replace a one-byte source by a goal above 1 MiB", Shape::Replace, one, above_limit},
        {"create a bundle that fills the family", Shape::Create, none, room},
        {"create a bundle one byte over", Shape::Create, none, room_and_one},
        {"remove a file that fills the family", Shape::Remove, room, none},
        {"remove a file one byte over", Shape::Remove, room_and_one, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        const std::string relative = c.shape == Shape::Create ? bundle_file : root_file;
        std::filesystem::create_directories(ws.at(relative).parent_path());
        const bool has_source = c.shape != Shape::Create;
        const bool has_goal = c.shape != Shape::Remove;
        if (has_source) {
            test::write_file(ws.at(relative), "o");  // the same file object receives the source bytes below
        }
        const FsBytes probe_goal = filled(1, 'g');
        const std::size_t authority = authority_length(
            ws, relative, has_source ? CheckedArtifactFact::exact(bytes("o")) : CheckedArtifactFact::missing(),
            has_goal ? Goal(probe_goal) : Goal());
        const std::size_t left = family_byte_limit - authority;
        const FsBytes source = filled(c.source_length(left), 's');
        const FsBytes goal = filled(c.goal_length(left), 'g');
        const std::size_t total = authority + source.size() + goal.size();
        if (has_source) {
            test::write_file(ws.at(relative), text_of(source));
        }
        const auto before = summary(ws.root());

        Result<void> done;
        switch (c.shape) {
        case Shape::Replace:
            done = replace_merge_root_artifact(*native(), ws.root(), relative, source, goal);
            break;
        case Shape::Create:
            done = replace_merge_preservation_bundle(*native(), ws.root(), relative, std::nullopt, goal);
            break;
        case Shape::Remove:
            done = remove_merge_root_artifact(*native(), ws.root(), relative, source);
            break;
        }

        if (total <= family_byte_limit) {
            ASSERT_TRUE(done) << done.error().message();
            if (has_goal) {
                EXPECT_TRUE(test::read_file(ws.at(relative)) == text_of(goal));
            } else {
                EXPECT_FALSE(std::filesystem::exists(ws.at(relative)));
            }
            EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
            continue;
        }
        ASSERT_FALSE(done);
        const bool bundle = c.shape == Shape::Create;
        EXPECT_EQ(done.error().code(),
                  bundle ? ErrorCode::PreservationEvidenceMismatch : ErrorCode::MergeRecoveryRequired);
        std::string parts = "authority record " + std::to_string(authority);
        if (has_source) {
            parts += ", source " + std::to_string(source.size());
        }
        if (has_goal) {
            parts += ", goal " + std::to_string(goal.size());
        }
        EXPECT_EQ(done.error().message(),
                  std::string(bundle ? "checked preservation bundle" : "checked workspace artifact '" + relative + "'") +
                      ": " + (has_goal ? "replacement" : "removal") + " evidence of " + std::to_string(total) +
                      " bytes (" + parts + ") exceeds the 1 MiB (1048576-byte) evidence family limit");
        // Nothing was written: the target is the same file with the same bytes, and not even the
        // evidence directory was made.
        EXPECT_EQ(summary(ws.root()), before);
        EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
    }
}

// Evidence an earlier run left for a request too large to finish (its authority, perhaps its
// staged goal) is refused the same way before the source is detached: detaching it would leave
// the family beyond its bound with the managed name empty.
TEST(ExactSize, TheLeftoverStartOfATooLargeRequestIsRefusedBeforeDetach) {
    const FsBytes source = filled(600 * 1024, 's');
    const FsBytes goal = filled(600 * 1024, 'g');
    const auto source_fact = CheckedArtifactFact::exact(source);
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "authority and staged goal left" : "authority left");
        Workspace ws;
        std::filesystem::create_directories(ws.at(root_file).parent_path());
        test::write_file(ws.at(root_file), text_of(source));
        const CheckedArtifact handle = ws.acquire(*native(), root_file);
        const auto authority = handle.ensure_authority(source_fact, goal, handle.observe_leaf_exact_current().value());
        ASSERT_TRUE(authority) << authority.error().message();
        if (staged) {
            ASSERT_TRUE(handle.ensure_goal(*authority, source_fact, goal));
        }
        EXPECT_EQ(handle.classify_replace(source_fact, goal), CheckedArtifactState::Resumable);
        const auto before = summary(ws.root());

        const auto refused = replace_merge_root_artifact(*native(), ws.root(), root_file, source, goal);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().ends_with(
            ", source 614400, goal 614400) exceeds the 1 MiB (1048576-byte) evidence family limit"))
            << refused.error().message();
        EXPECT_EQ(summary(ws.root()), before);
        EXPECT_TRUE(test::read_file(ws.at(root_file)) == text_of(source));
    }
}

}  // namespace
}  // namespace qvt::checked
