#include "model/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <type_traits>
#include <string>

namespace qvt::model {
namespace {

struct CodeCase {
    std::int64_t wire;
    ErrorCode code;
    std::string_view name;
    std::string_view yaml;
};

TEST(ErrorCode, WireValueIsPositionAndNamesAreDistinct) {
    const CodeCase cases[] = {
        {0, ErrorCode::Ok, "Ok", "ok"},
        {1, ErrorCode::InvalidRequest, "InvalidRequest", "invalid_request"},
        {2, ErrorCode::WorkspaceNotFound, "WorkspaceNotFound", "workspace_not_found"},
        {28, ErrorCode::IoError, "IoError", "io_error"},
        {36, ErrorCode::SourceIdentityMismatch, "SourceIdentityMismatch", "source_identity_mismatch"},
        {48, ErrorCode::ArchivedRecordUnreadable, "ArchivedRecordUnreadable", "archived_record_unreadable"},
        {62, ErrorCode::UnknownLocal, "UnknownLocal", "unknown_local"},
        {72, ErrorCode::UrlSchemeUnavailable, "UrlSchemeUnavailable", "url_scheme_unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::int64_t>(c.code), c.wire) << c.name;
        EXPECT_EQ(error_code_name(c.code), c.name);
        EXPECT_EQ(error_code_yaml_name(c.code), c.yaml);
        EXPECT_EQ(error_code_from_wire(c.wire), c.code);
        EXPECT_EQ(error_code_from_yaml_name(c.yaml), c.code);
    }

    std::set<std::string_view> names;
    std::set<std::string_view> yaml_names;
    for (std::size_t i = 0; i < error_code_count; ++i) {
        const auto code = error_code_from_wire(static_cast<std::int64_t>(i));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(static_cast<std::size_t>(*code), i);
        names.insert(error_code_name(*code));
        yaml_names.insert(error_code_yaml_name(*code));
        EXPECT_EQ(error_code_from_yaml_name(error_code_yaml_name(*code)), code);
    }
    EXPECT_EQ(names.size(), error_code_count);
    EXPECT_EQ(yaml_names.size(), error_code_count);
}

TEST(ErrorCode, RefusesUnknownValues) {
    EXPECT_FALSE(error_code_from_wire(-1).has_value());
    EXPECT_FALSE(error_code_from_wire(73).has_value());
    EXPECT_FALSE(error_code_from_yaml_name("InvalidRequest").has_value());
    EXPECT_FALSE(error_code_from_yaml_name("invalid_request ").has_value());
    EXPECT_FALSE(error_code_from_yaml_name("").has_value());
}

TEST(ModelError, WithMemberPrefixesTheMessage) {
    struct Case {
        std::string id;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"mem_a", "a", "member 'mem_a' at 'a': boom"},
        {"@root", ".", "workspace root '@root' at '.': boom"},
        {"@root", "x", "member '@root' at 'x': boom"},
        {"mem_a", ".", "member 'mem_a' at '.': boom"},
    };
    for (const auto& c : cases) {
        const ModelError error = ModelError(ErrorCode::DirtyMember, "boom").with_member(c.id, c.path);
        EXPECT_EQ(error.message(), c.expected);
        EXPECT_EQ(error.member_id(), c.id);
        EXPECT_EQ(error.member_path(), c.path);
        EXPECT_EQ(error.display(), "DirtyMember: " + c.expected);
    }
}

TEST(ModelError, WithMemberNamesTheMemberOnceAndKeepsTheFirst) {
    const ModelError error =
        ModelError(ErrorCode::IoError, "x").with_member("mem_a", "a").with_member("mem_b", "b");
    EXPECT_EQ(error.message(), "member 'mem_a' at 'a': x");
    EXPECT_EQ(error.member_id(), "mem_a");
    EXPECT_EQ(error.member_path(), "a");
    // Fields set without a prefix also count as named: the message stays as it was given.
    const ModelError named =
        ModelError(ErrorCode::IoError, "y").with_member_fields(std::string("mem_a"), std::string("a"))
            .with_member("mem_b", "b");
    EXPECT_EQ(named.message(), "y");
    EXPECT_EQ(named.member_id(), "mem_a");
}

TEST(ModelError, DisplayOfEmptyMessage) {
    EXPECT_EQ(ModelError(ErrorCode::InternalError, "").display(), "InternalError: ");
}

TEST(ModelError, RecordContextIsReplacedAndCopiedDeeply) {
    ModelError error = ModelError(ErrorCode::MergeRecordUnreadable, "unreadable")
                           .with_record_context({"mrg_1", "s1", 1, MergeRecordRequiredWave::A1, std::nullopt})
                           .with_record_context({"mrg_2", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(error.record_context().has_value());
    EXPECT_EQ(error.record_context()->merge_id, "mrg_2");
    EXPECT_FALSE(error.record_context()->schema.has_value());

    ModelError copy = error;
    copy = std::move(copy).with_record_context({"changed", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(copy.record_context()->merge_id, "changed");
    EXPECT_EQ(error.record_context()->merge_id, "mrg_2");
    EXPECT_EQ(error.message(), "unreadable");
}

TEST(TargetKind, FromMemberFields) {
    using Opt = std::optional<std::string>;
    EXPECT_EQ(target_kind_of(Opt("@root"), Opt(".")), TargetKind::Root);
    EXPECT_EQ(target_kind_of(Opt("@root"), std::nullopt), TargetKind::Member);
    EXPECT_EQ(target_kind_of(std::nullopt, Opt("a")), TargetKind::Member);
    EXPECT_EQ(target_kind_of(Opt("mem_a"), Opt(".")), TargetKind::Member);
    EXPECT_EQ(target_kind_of(std::nullopt, std::nullopt), std::nullopt);
}

TEST(RequiredWave, FromExactSchemaText) {
    EXPECT_EQ(required_wave_for_schema("qvt.merge-operation/v1"), MergeRecordRequiredWave::A1);
    EXPECT_EQ(required_wave_for_schema("qvt.merge-operation/v4"), MergeRecordRequiredWave::A4);
    EXPECT_EQ(required_wave_for_schema("qvt.merge-operation/v5"), std::nullopt);
    EXPECT_EQ(required_wave_for_schema("qvt.merge-operation/v1 "), std::nullopt);
    EXPECT_EQ(required_wave_name(MergeRecordRequiredWave::A3), "A3");
}

TEST(ModelError, DebugListsTheSixFields) {
    const ModelError error = ModelError(ErrorCode::InvalidRequest, "bad").with_member("mem_a", "a");
    EXPECT_EQ(error.debug(),
              "ModelError { code: InvalidRequest, message: \"member 'mem_a' at 'a': bad\", member_id: "
              "Some(\"mem_a\"), member_path: Some(\"a\"), record_context: None, response_meta: None }");
}

static_assert(sizeof(ModelError) <= 16);
static_assert(sizeof(Result<void>) <= 16);
static_assert(std::is_base_of_v<std::expected<int, ModelError>, Result<int>>);

ModelError full_error() {
    return ModelError(ErrorCode::MergeRecordUnreadable, "unreadable")
        .with_member("mem_a", "a")
        .with_record_context({"mrg_1", "s1", 1, MergeRecordRequiredWave::A1, std::nullopt});
}

TEST(ModelError, ACopyChangesWithoutTouchingTheOriginal) {
    const ModelError original = full_error();
    const std::string before = original.debug();

    ModelError copy = original;
    EXPECT_EQ(copy.debug(), before);
    copy = std::move(copy)
               .with_member("mem_b", "b")
               .with_record_context({"mrg_2", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(copy.message(), "member 'mem_a' at 'a': unreadable");
    EXPECT_EQ(copy.record_context()->merge_id, "mrg_2");
    EXPECT_EQ(original.debug(), before);

    ModelError assigned(ErrorCode::IoError, "other");
    assigned = original;
    assigned = std::move(assigned).with_message("replaced");
    EXPECT_EQ(assigned.display(), "MergeRecordUnreadable: replaced");
    EXPECT_EQ(assigned.member_id(), "mem_a");
    EXPECT_EQ(original.debug(), before);
}

TEST(ModelError, MovedFromAndDefaultErrorsReadAsEmpty) {
    ModelError source = full_error();
    const ModelError moved = std::move(source);
    EXPECT_EQ(moved.member_path(), "a");

    const ModelError fresh;
    for (const ModelError* empty : {static_cast<const ModelError*>(&source), &fresh}) {
        EXPECT_EQ(empty->code(), ErrorCode::Ok);
        EXPECT_EQ(empty->message(), "");
        EXPECT_FALSE(empty->member_id() || empty->member_path() || empty->record_context() || empty->detail());
        EXPECT_EQ(empty->debug(), "ModelError { code: Ok, message: \"\", member_id: None, member_path: None, "
                                  "record_context: None, response_meta: None }");
    }
    // A moved-from error takes new contents like any other.
    source = ModelError(ErrorCode::DirtyMember, "dirty");
    source = std::move(source).with_member("@root", ".");
    EXPECT_EQ(source.display(), "DirtyMember: workspace root '@root' at '.': dirty");
    EXPECT_EQ(ModelError().with_member("mem_a", "a").message(), "member 'mem_a' at 'a': ");
}

TEST(ModelError, MemberFieldsAndMessageAreSetAsGiven) {
    const ModelError error = ModelError(ErrorCode::MemberNotFound, "gone")
                                 .with_member_fields(std::string("mem_a"), std::nullopt)
                                 .with_message("still gone");
    EXPECT_EQ(error.message(), "still gone");
    EXPECT_EQ(error.member_id(), "mem_a");
    EXPECT_FALSE(error.member_path().has_value());
    EXPECT_EQ(target_kind_of(error.member_id(), error.member_path()), TargetKind::Member);
}

TEST(ModelError, CopiesShareTheAttachedDetail) {
    struct Note : ErrorDetail {};
    const auto note = std::make_shared<const Note>();
    const ModelError error = ModelError(ErrorCode::InternalError, "x").with_detail(note);
    const ModelError copy = error;
    EXPECT_EQ(copy.detail(), note);
    EXPECT_EQ(error.detail(), note);
    EXPECT_NE(error.debug().find("response_meta: Some(..) }"), std::string::npos);
}

Result<int> half(int value) {
    if (value % 2 != 0) {
        return fail(ErrorCode::InvalidRequest, "odd");
    }
    return value / 2;
}

Result<int> quarter(int value) {
    const int h = QVT_TRY(half(value));
    return QVT_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8), 2);
    const auto failed = quarter(6);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "InvalidRequest: odd");
}

}  // namespace
}  // namespace qvt::model
