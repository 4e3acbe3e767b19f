// What each merge operation accepts, in the order the checks run.

#include <git2.h>
#include <gtest/gtest.h>

#include "commands/merge/dispatch.hpp"
#include "commands/merge/validate.hpp"
#include "merge_record/store/name_bounds.hpp"

namespace qvt::commands::merge {
namespace {

using model::ErrorCode;
using protocol::MergeOp;

// Only the operation and the two metadata strings are filled in. The other fields keep their
// defaults, so a refusal in a case comes from what that case sets.
protocol::MergeRequest request(MergeOp op) {
    protocol::MergeRequest out;
    out.meta.request_id = "r1";
    out.meta.schema_version = "schema-1";
    out.op = op;
    return out;
}

// An empty refusal means the request must be accepted; otherwise both the code and the exact text
// have to match.
struct ValidationCase {
    const char* name;
    protocol::MergeRequest request;
    std::optional<std::pair<ErrorCode, std::string>> refusal;
};

// The edit is a plain function pointer, so the lambdas in the table can convert to it only while
// they capture nothing. Their auto parameter is deduced as MergeRequest.
protocol::MergeRequest with(MergeOp op, void (*edit)(protocol::MergeRequest&)) {
    protocol::MergeRequest out = request(op);
    edit(out);
    return out;
}

// Several requests break two rules at once. The refusal they expect names the rule that is checked
// first, so reordering the checks changes these results even if the same requests stay refused.
TEST(MergeRequestValidation, EachOperationTakesOnlyItsFields) {
    // Shorthand for the code most refusals carry. The strict filesystem case spells its pair out
    // because it expects InvalidRequest instead.
    const auto invalid = [](std::string message) {
        return std::optional<std::pair<ErrorCode, std::string>>({ErrorCode::MergeValidationFailed, std::move(message)});
    };
    const ValidationCase cases[] = {
        {"status alone", request(MergeOp::Status), std::nullopt},
        {"start with a source", with(MergeOp::Start, [](auto& r) { r.source_ref = "feature"; }), std::nullopt},
        {"dry status, before any policy check",
         with(MergeOp::Status, [](auto& r) {
             r.meta.dry_run = true;
             r.meta.policy = protocol::OperationPolicy{};
             r.meta.policy->partial = protocol::PartialBehavior::Allow;
         }),
         invalid("dry_run is accepted only for merge start")},
        {"sync before concurrency",
         with(MergeOp::Start, [](auto& r) {
             // Concurrency is assigned before sync, yet the refusal names sync: the order of the
             // checks decides, not the order in which the fields were set.
             r.source_ref = "feature";
             r.meta.policy = protocol::OperationPolicy{};
             r.meta.policy->concurrency = 4;
             r.meta.policy->sync = protocol::SyncBehavior::Merge;
         }),
         invalid("merge does not accept policy.sync (--sync)")},
        {"force", with(MergeOp::Gc, [](auto& r) {
             r.meta.policy = protocol::OperationPolicy{};
             r.meta.policy->destructive = protocol::DestructiveBehavior::Force;
         }),
         invalid("merge does not support a force/destructive policy")},
        {"blank merge id before start's own rule",
         with(MergeOp::Start, [](auto& r) {
             // The source is valid, so only the merge id is at issue. Three spaces count as empty,
             // and that is reported before the rule that start takes no merge id at all.
             r.source_ref = "feature";
             r.merge_id = "   ";
         }),
         invalid("merge_id must not be empty when supplied")},
        {"strict filesystem on abort",
         with(MergeOp::Abort, [](auto& r) { r.filesystem_strict = true; }),
         std::optional<std::pair<ErrorCode, std::string>>(
             {ErrorCode::InvalidRequest, "--filesystem-strict is accepted only when starting a merge"})},
        {"not strict on abort", with(MergeOp::Abort, [](auto& r) { r.filesystem_strict = false; }), std::nullopt},
        {"local source", with(MergeOp::Status, [](auto& r) { r.local_source_name = "sibling"; }),
         invalid("local_source_name must be resolved by the local-family merge wrapper before the merge engine runs")},
        {"wait", with(MergeOp::Status, [](auto& r) { r.wait_secs = 3; }),
         invalid("--wait <secs> waits for the local-family lock and is accepted only with --remote <name>")},
        {"blank source", with(MergeOp::Start, [](auto& r) { r.source_ref = "\t\n"; }),
         invalid("source_ref is required for merge start")},
        {"start naming a merge", with(MergeOp::Start, [](auto& r) {
             // This id is not blank, so it passes the check for empty ids and reaches the rule
             // that start does not accept one.
             r.source_ref = "feature";
             r.merge_id = "m1";
         }),
         invalid("merge_id is not accepted for this merge operation")},
        {"empty custom message", with(MergeOp::Start, [](auto& r) {
             r.source_ref = "feature";
             r.message = "\n\n\n ";
         }),
         invalid("merge commit message must not be empty")},
        {"abort preserving a named merge", with(MergeOp::Abort, [](auto& r) {
             // Supplying preserve is what matters, not its value: false is accepted here and
             // refused on continue further down. The strict filesystem flag differs, since false
             // on abort is treated like leaving it out.
             r.preserve = false;
             r.merge_id = "m1";
         }),
         std::nullopt},
        {"abort with a mode", with(MergeOp::Abort, [](auto& r) { r.mode = protocol::MergeMode::FfOnly; }),
         invalid("mode is not accepted for this merge operation")},
        {"continue with preserve", with(MergeOp::Continue, [](auto& r) { r.preserve = false; }),
         invalid("preserve is not accepted for this merge operation")},
        {"gc with a source", with(MergeOp::Gc, [](auto& r) { r.source_ref = "x"; }),
         invalid("source_ref is not accepted for this merge operation")},
    };
    for (const ValidationCase& c : cases) {
        const auto result = validate_merge_request(c.request);
        // Accepted cases end here, because the checks below read an error that exists only when
        // the result holds no value.
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().message());
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().code(), c.refusal->first) << c.name;
        EXPECT_EQ(result.error().message(), c.refusal->second) << c.name;
    }
}

// Line endings are unified and newlines at the end removed, while spaces and tabs stay as typed.
TEST(MergeRequestValidation, CustomBodiesAreNormalised) {
    EXPECT_EQ(*normalize_custom_body("Fix\r\n\r\n"), "Fix");
    // Only the final newline goes. The two leading spaces and the space and tab at the end
    // survive, so this is not a general trim.
    EXPECT_EQ(*normalize_custom_body("  indented\t \n"), "  indented\t ");
    // The length is passed because building a string from the literal alone would stop at the NUL
    // byte and hide the very thing being tested.
    EXPECT_EQ(normalize_custom_body(std::string("a\0b", 3)).error().message(), "merge commit message contains a NUL byte");
    // Apart from the NUL this body is blank, so it would also fail as empty. The NUL is reported
    // first.
    EXPECT_EQ(normalize_custom_body(std::string("\n\n\n \0", 5)).error().message(),
              "merge commit message contains a NUL byte");
}

TEST(MergeRequestValidation, FrozenCommitMessageIsTheBodyThenBothTrailers) {
    // Without a custom body the subject is built from the two branch names. A blank line separates
    // the body from the trailers.
    EXPECT_EQ(*final_member_commit_message(std::nullopt, "main", "dev", "merge_op_1_0001", "op_1"),
              "Merge 'main' into 'dev'\n\nQVT-Merge-ID: merge_op_1_0001\nQVT-Operation-ID: op_1");
    EXPECT_EQ(*final_member_commit_message(std::string("Fix\r\n\r\n"), "main", "dev", "m", "op"),
              "Fix\n\nQVT-Merge-ID: m\nQVT-Operation-ID: op");
    // A custom body is normalised exactly as validation judged it, leading white space kept.
    EXPECT_EQ(*final_member_commit_message(std::string("  body\r second\n"), "main", "dev", "m", "op"),
              "  body\n second\n\nQVT-Merge-ID: m\nQVT-Operation-ID: op");
    // A supplied body that comes out blank is an error. It does not fall back to the generated
    // subject, which is kept for a body that was not given.
    const auto empty = final_member_commit_message(std::string("\n\n\n "), "main", "dev", "m", "op");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), model::ErrorCode::MergeValidationFailed);
    EXPECT_EQ(empty.error().message(), "merge commit message must not be empty");
}

TEST(MergeRequestValidation, OpenMergeIdentifierMustMatch) {
    // Giving no id accepts whichever merge is open; a given id has to equal it.
    EXPECT_TRUE(validate_open_merge_id(std::nullopt, "m1").has_value());
    EXPECT_TRUE(validate_open_merge_id(std::string("m1"), "m1").has_value());
    const auto mismatch = validate_open_merge_id(std::string("m2"), "m1");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code(), ErrorCode::MergeIdMismatch);
    EXPECT_EQ(mismatch.error().message(), "requested merge does not match the open merge 'm1'");
}

// Each name is judged twice, by the project's own check and by libgit2, and the two must agree.
// The check adds the reason, which libgit2's yes or no does not give.
TEST(MergeRequestValidation, ARefComponentFaultIsWhatGitRefusesInTheMergesRefs) {
    // name, why it cannot be a component of a ref name (empty: it can)
    const std::pair<std::string, std::string> cases[] = {
        {"merge_op_r.1_0001", ""},
        {"a.b", ""},
        {"a.lockb", ""},
        {"a@b", ""},
        {"@", ""},
        {"-a-", ""},
        {"a..b", "holds \"..\""},
        {".a", "begins with '.'"},
        {"a.", "ends with '.'"},
        {"a.lock", "ends with \".lock\""},
        {"a@{b", "holds \"@{\""},
        {"", "is empty"},
        {"a b", "holds a space"},
        {"a~b", "holds '~'"},
        {"a^b", "holds '^'"},
        {"a:b", "holds ':'"},
        {"a?b", "holds '?'"},
        {"a*b", "holds '*'"},
        {"a[b", "holds '['"},
        {"a\\b", "holds '\\'"},
        {"a\tb", "holds the control byte 0x09"},
    };
    // The call returns how many initialisations are outstanding, so success is at least 1, and it
    // is paired with the shutdown after the loop.
    ASSERT_GE(git_libgit2_init(), 1);
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        const std::optional<std::string> fault = merge_record::store::ref_component_fault(name);
        // No fault becomes the empty string, which is how the table marks an acceptable name.
        EXPECT_EQ(fault.value_or(""), why);
        // libgit2 judges a ref name that ends with it the same way.
        const std::string ref = "refs/qvt/merge/" + name;
        // The name is judged at the end of a longer ref, which is why "@" passes: Git refuses it
        // only as a whole ref name. The function's return value reports whether the call worked,
        // and the verdict arrives in this variable.
        int valid = 0;
        ASSERT_EQ(git_reference_name_is_valid(&valid, ref.c_str()), 0);
        EXPECT_EQ(valid != 0, why.empty()) << ref;
    }
    // The slash is tested apart from the table because libgit2 would accept refs/qvt/merge/a/b as
    // a valid ref of more components, so the two verdicts could not agree.
    git_libgit2_shutdown();
    // A slash would split the merge's component in two.
    EXPECT_EQ(merge_record::store::ref_component_fault("a/b").value_or(""), "holds '/'");
}

TEST(MergeRequestValidation, AStartRequestIdNoRefCanBeNamedAfterIsRefusedSayingWhy) {
    const std::string advice =
        ", which Git refuses in a ref name; a merge names the refs that keep its members' work after it. Use "
        "a request_id that neither begins nor ends with '.', holds no \"..\" and does not end with \".lock\". Nothing "
        "was written";
    const std::pair<std::string, std::string> cases[] = {
        {"a..b", "request_id \"a..b\" holds \"..\""},
        {".a", "request_id \".a\" begins with '.'"},
        {"a.", "request_id \"a.\" ends with '.'"},
        {"a.lock", "request_id \"a.lock\" ends with \".lock\""},
    };
    for (const auto& [id, why] : cases) {
        SCOPED_TRACE(id);
        // The operation id carries a prefix, so for ".a" it is "op_.a", which does not begin with
        // a dot. The refusal still says that the request_id does, as that is the value a user can
        // change.
        const auto refused = validate_start_operation_id(id, "op_" + id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message(), "merge start refused: " + why + advice);
    }
    // A single dot between other characters is allowed.
    EXPECT_TRUE(validate_start_operation_id("a.b", "op_a.b").has_value());
    // A merge id drawn by another identifier source is judged on its own.
    const auto drawn = validate_merge_id_names("r1", "merge_..r1");
    // Here the request id "r1" has no fault of its own, so the text quotes the merge id as well
    // and places the ".." there.
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error().message(),
              "merge start refused: request_id \"r1\" gives the merge id \"merge_..r1\" that holds \"..\"" + advice);
}

TEST(MergeDispatch, NoOpenMergeNamesTheArchiveHint) {
    protocol::MergeRequest named = request(MergeOp::Continue);
    named.merge_id = "m1";
    EXPECT_EQ(no_open_merge(named, "there is no open merge to continue").message(),
              "there is no open merge to continue; merge 'm1' is not open. Use `qvt merge --status m1` to read it if "
              "it is archived");
    // With no merge id in the request there is nothing to look up in the archive, so the given
    // text comes back without the hint.
    const model::ModelError plain = no_open_merge(request(MergeOp::Abort), "no coordinated merge is open");
    EXPECT_EQ(plain.code(), ErrorCode::OperationNotFound);
    EXPECT_EQ(plain.message(), "no coordinated merge is open");
}

}  // namespace
}  // namespace qvt::commands::merge
