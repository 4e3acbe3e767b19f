// The validation of a record against a valid one (what a transition asks) refuses exactly what
// the whole validation refuses, with the same first error; and the texts it keeps parsed and
// hashed are found again only by their exact bytes.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "merge_record/v1/candidate_rules.hpp"
#include "merge_record/v1/detail/text_memo.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "model/error.hpp"
#include "v1_validate_support.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::edited_record;
using test::parse_data;
using test::text_of;

struct Verdict {
    bool ok = false;
    model::ErrorCode code = model::ErrorCode::InternalError;
    std::string message;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    if (verdict.ok) {
        return out << "valid";
    }
    return out << model::error_code_yaml_name(verdict.code) << ": " << verdict.message;
}

Verdict verdict_of(const model::Result<ValidatedV1Record>& result) {
    if (result) {
        return {true, model::ErrorCode::InternalError, {}};
    }
    return {false, result.error().code(), result.error().message()};
}

MergeOperationRecordV1 record_of(const yaml::Value& value) {
    auto record = MergeOperationRecordV1::deserialize(value);
    EXPECT_TRUE(record.has_value()) << record.error().message;
    return record ? *record : MergeOperationRecordV1{};
}

// `next` judged whole, against `previous`, and through the thread's remembered record after
// `previous` was validated: the three answers agree. Answers the whole validation's.
Verdict expect_same_answers(const MergeOperationRecordV1& previous, const MergeOperationRecordV1& next) {
    auto valid = validate_v1_record_whole(previous);
    EXPECT_TRUE(valid.has_value()) << "the previous record must be valid: " << verdict_of(valid);
    if (!valid) {
        return {};
    }
    const Verdict whole = verdict_of(validate_v1_record_whole(next));
    EXPECT_EQ(verdict_of(validate_v1_record_after(*valid, next)), whole);
    EXPECT_TRUE(validate_v1_record(previous).has_value());
    EXPECT_EQ(verdict_of(validate_v1_record(next)), whole);
    return whole;
}

// Every record of the refusal table that reads into the record type, judged against its valid
// base and against every valid record of the table made from the same base: one change in the
// envelope, the baseline, a row, the selection, the acceptance or the publication at a time.
TEST(V1ValidateAfter, TheRefusalTableAgainstEveryValidRecordOfItsBase) {
    const yaml::Value table = parse_data("invalid_records.yaml");
    const yaml::Value* cases = table.find("cases");
    ASSERT_NE(cases, nullptr);
    std::map<std::string, yaml::Value> bases;
    struct Case {
        std::string name;
        std::string base;
        bool valid = false;
        bool refused = false;  // by the validation stage
        MergeOperationRecordV1 record;
    };
    std::vector<Case> records;
    for (const yaml::Value& c : cases->items) {
        if (c.find("text") != nullptr) {
            continue;
        }
        std::string base = text_of(c, "base");
        if (base.empty()) {
            base = "valid_executing.yaml";
        }
        if (!bases.contains(base)) {
            bases.emplace(base, parse_data(base));
        }
        auto record = MergeOperationRecordV1::deserialize(edited_record(bases.at(base), c));
        if (!record) {
            continue;  // refused by its shape, before any validation
        }
        records.push_back({text_of(c, "name"), base, text_of(c, "stage") == "ok", text_of(c, "stage") == "validation",
                           std::move(*record)});
    }
    std::size_t refused = 0;
    for (const auto& [name, value] : bases) {
        std::vector<const MergeOperationRecordV1*> valid_records;
        const MergeOperationRecordV1 base = record_of(value);
        valid_records.push_back(&base);
        for (const Case& c : records) {
            if (c.base == name && c.valid) {
                valid_records.push_back(&c.record);
            }
        }
        for (const MergeOperationRecordV1* previous : valid_records) {
            for (const Case& c : records) {
                if (c.base != name) {
                    continue;
                }
                SCOPED_TRACE(name + ": " + c.name);
                const Verdict whole = expect_same_answers(*previous, c.record);
                refused += whole.ok ? 0 : 1;
                // Refused by another stage, a record may still pass the validation.
                if (previous == &base && (c.valid || c.refused)) {
                    EXPECT_EQ(whole.ok, c.valid) << whole;
                }
            }
        }
    }
    EXPECT_GT(refused, 0U);
}

ParticipantMap::mapped_type& row(MergeOperationRecordV1& record, const std::string& key) {
    return record.participants.at(key);
}

// One change to a valid record at a time: in a row, in what every row is judged against, and
// across rows; `refused` says what the whole validation answers.
TEST(V1ValidateAfter, OneChangeInARowOrAcrossRows) {
    using Edit = std::function<void(MergeOperationRecordV1&)>;
    struct EditCase {
        const char* name;
        const char* base;
        Edit edit;
        bool refused;
    };
    const std::string other_commit(40, 'e');
    const EditCase cases[] = {
        // What the unchanged rows are judged against.
        {"merge id changed: every unchanged row's trailer names the old one", "valid_executing.yaml",
         [](auto& r) { r.merge_id = "merge-2"; }, true},
        {"operation id changed", "valid_executing.yaml", [](auto& r) { r.operation_id = "op_2"; }, true},
        {"blank writer version", "valid_executing.yaml", [](auto& r) { r.writer_version = " "; }, true},
        {"baseline manifest text changed by one byte, its digest kept", "valid_executing.yaml",
         [](auto& r) { *r.baseline.manifest_yaml += "\n"; }, true},
        // A changed row.
        {"a row steps validly", "valid_executing.yaml",
         [](auto& r) {
             row(r, "mem_b").state = ParticipantState::UpToDate;
             row(r, "mem_b").resulting_commit = row(r, "mem_b").before_commit;
         },
         false},
        {"a changed row's result is not an object id", "valid_executing.yaml",
         [](auto& r) {
             row(r, "mem_a").state = ParticipantState::FastForwarded;
             row(r, "mem_a").resulting_commit = "xyz";
         },
         true},
        {"a changed row's evidence does not fit its state", "valid_executing.yaml",
         [](auto& r) { row(r, "mem_b").state = ParticipantState::UpToDate; }, true},
        {"a changed row's commit message", "valid_executing.yaml",
         [](auto& r) { row(r, "mem_a").commit_message = "Merge"; }, true},
        {"a changed row's path leaves its baseline member", "valid_executing.yaml",
         [](auto& r) { row(r, "mem_a").path = "apps/z"; }, true},
        {"the root row's checkout leaves the baseline", "valid_executing.yaml",
         [&](auto& r) { row(r, "@root").before_commit = other_commit; }, true},
        // Across rows.
        {"a row aborted while the merge executes", "valid_executing.yaml",
         [](auto& r) { row(r, "mem_a").state = ParticipantState::Aborted; }, true},
        {"a selected target repeated", "valid_executing.yaml",
         [](auto& r) { r.selected_targets.insert(r.selected_targets.begin(), "mem_b"); }, true},
        {"a row moved to another key", "valid_executing.yaml",
         [](auto& r) {
             r.participants.emplace("mem_c", row(r, "mem_a"));
             r.participants.erase("mem_a");
         },
         true},
        {"the selection reordered", "valid_executing.yaml",
         [](auto& r) { std::swap(r.selected_targets[0], r.selected_targets[1]); }, true},
        {"a selected row's result leaves its acceptance", "valid_completed.yaml",
         [&](auto& r) { row(r, "mem_a").resulting_commit = other_commit; }, true},
        {"a row's before commit leaves its result", "valid_completed.yaml",
         [](auto& r) { row(r, "mem_b").before_commit = std::string(40, 'c'); }, true},
        // The acceptance and publication texts.
        {"accepted lock text changed by one byte, its digest kept", "valid_completed.yaml",
         [](auto& r) { r.accepted_workspace->lock.exact_yaml += "\n"; }, true},
        {"accepted lock text changed by one byte with its digest", "valid_completed.yaml",
         [](auto& r) {
             r.accepted_workspace->lock.exact_yaml += "\n";
             r.accepted_workspace->lock.sha256 = *digest(r.accepted_workspace->lock.exact_yaml);
         },
         true},
        {"accepted metadata manifest names another workspace, with its digest", "valid_completed.yaml",
         [](auto& r) {
             std::string& text = r.accepted_workspace->metadata_base.manifest_exact_yaml;
             text.replace(text.find("ws_demo"), 7, "ws_demx");
             r.accepted_workspace->metadata_base.manifest_sha256 =
                 *digest(r.accepted_workspace->metadata_base.manifest_exact_yaml);
         },
         true},
        {"candidate marker text changed by one byte with its digest", "valid_completed.yaml",
         [](auto& r) {
             r.publication->candidate->marker_yaml += "\n";
             r.publication->candidate->marker_sha256 = *digest(r.publication->candidate->marker_yaml);
         },
         true},
        {"candidate marker names another actor", "valid_completed.yaml",
         [](auto& r) { r.publication->candidate->actor_id = "actor_other"; }, true},
        {"completed without publication", "valid_completed.yaml", [](auto& r) { r.publication.reset(); }, true},
    };
    std::map<std::string, MergeOperationRecordV1> bases;
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!bases.contains(c.base)) {
            bases.emplace(c.base, record_of(parse_data(c.base)));
        }
        MergeOperationRecordV1 next = bases.at(c.base);
        c.edit(next);
        const Verdict whole = expect_same_answers(bases.at(c.base), next);
        EXPECT_EQ(!whole.ok, c.refused) << whole;
        // And back: the valid base judged against a valid edited record.
        if (whole.ok) {
            EXPECT_TRUE(expect_same_answers(next, bases.at(c.base)).ok);
        }
    }
}

std::string sha256_now(std::string_view text) { return base::hex_lower(*base::sha256(base::bytes_of(text))); }

// A text kept with its answer is found again only by its exact bytes: a text of the same length
// that differs in its last byte is hashed and parsed afresh.
TEST(V1ValidateAfter, KeptTextsAreFoundOnlyByTheirBytes) {
    std::string text(4096, 'a');
    std::string other = text;
    other.back() = 'b';
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(detail::text_sha256(text), sha256_now(text));
        EXPECT_EQ(detail::text_sha256(other), sha256_now(other));
    }

    const MergeOperationRecordV1 record = record_of(parse_data("valid_executing.yaml"));
    const std::string lock = *record.baseline.lock_yaml;
    std::string renamed = lock;
    const std::size_t at = renamed.find("ws_demo");
    ASSERT_NE(at, std::string::npos);
    renamed.replace(at, 7, "ws_dema");
    std::string broken = lock;
    broken.replace(broken.find("qvt.lock/v0"), 11, "qvt.lock/v9");
    for (int round = 0; round < 2; ++round) {
        const auto parsed = detail::parsed_lock(lock);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->workspace_id, "ws_demo");
        const auto parsed_renamed = detail::parsed_lock(renamed);
        ASSERT_NE(parsed_renamed, nullptr);
        EXPECT_EQ(parsed_renamed->workspace_id, "ws_dema");
        EXPECT_EQ(detail::parsed_lock(broken), nullptr);
    }
}

}  // namespace
}  // namespace qvt::merge_record::v1
