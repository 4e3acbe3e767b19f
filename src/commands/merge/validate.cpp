/*
 * Decides whether a merge request may go ahead and builds the commit message its participants will
 * carry. Checks run in a fixed order and the first refusal ends them, so a request with several
 * faults reports only one. The operation id check draws the merge id the operation would get first
 * and passes it on to the name check, which judges it as a ref component and by the length of the
 * names derived from it. Message validation and message building share one normaliser, so a body
 * accepted at the start is not refused when the commit text is made.
 */
#include "commands/merge/validate.hpp"

#include "base/strings.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/name_bounds.hpp"
#include "operation/clock.hpp"
#include "records/validation.hpp"

namespace qvt::commands::merge {
namespace {

using model::ErrorCode;
using protocol::MergeOp;

// Wraps a failure for the functions that return no value; those returning a string call
// `model::fail` themselves.
model::Result<void> refuse(ErrorCode code, std::string message) { return model::fail(code, std::move(message)); }

// The end of a refusal of a request id the merge's Git refs could not be named after.
constexpr std::string_view ref_rule_advice =
    ", which Git refuses in a ref name; a merge names the refs that keep its members' work after it. Use a "
    "request_id that neither begins nor ends with '.', holds no \"..\" and does not end with \".lock\". Nothing was "
    "written";

// Presence alone decides: a field supplied as an empty string or as false is refused like any
// other value.
model::Result<void> reject_present(std::string_view field, bool present) {
    if (present) {
        return refuse(ErrorCode::MergeValidationFailed, std::string(field) + " is not accepted for this merge operation");
    }
    return {};
}

// The label carries both the policy field and its command-line flag, so the text serves callers of
// either interface.
model::Result<void> reject_policy_field(std::string_view label, bool present) {
    if (present) {
        return refuse(ErrorCode::MergeValidationFailed, "merge does not accept " + std::string(label));
    }
    return {};
}

// A missing source and a blank one get the same refusal, so later steps can dereference the source
// of a start.
model::Result<void> require_source(const std::optional<std::string>& source_ref) {
    if (!source_ref || records::validation::is_blank(*source_ref)) {
        return refuse(ErrorCode::MergeValidationFailed, "source_ref is required for merge start");
    }
    return {};
}

// Leaves `merge_id` out on purpose of its callers: these operations may name the merge they mean,
// and the id is compared with the open one elsewhere.
model::Result<void> reject_recovery_fields(const protocol::MergeRequest& request) {
    QVT_TRY(reject_present("source_ref", request.source_ref.has_value()));
    QVT_TRY(reject_present("mode", request.mode.has_value()));
    QVT_TRY(reject_present("message", request.message.has_value()));
    return reject_present("preserve", request.preserve.has_value());
}

// The first three settings are judged by value, so a request may spell out any other choice. The
// remaining ones are refused as soon as they are set, whatever they hold, because a merge gives
// them no meaning.
model::Result<void> validate_policy(const protocol::OperationPolicy& policy) {
    if (policy.partial == protocol::PartialBehavior::Allow) {
        return refuse(ErrorCode::MergeValidationFailed, "partial merge policy is not supported");
    }
    if (policy.destructive == protocol::DestructiveBehavior::Force) {
        return refuse(ErrorCode::MergeValidationFailed, "merge does not support a force/destructive policy");
    }
    if (policy.unsupported_member == protocol::UnsupportedMemberBehavior::Skip) {
        return refuse(ErrorCode::MergeValidationFailed, "merge does not support skipping selected participants");
    }
    QVT_TRY(reject_policy_field("policy.sync (--sync)", policy.sync.has_value()));
    QVT_TRY(reject_policy_field("policy.remote (--remote)", policy.remote.has_value()));
    QVT_TRY(reject_policy_field("policy.concurrency (--jobs)", policy.concurrency.has_value()));
    QVT_TRY(reject_policy_field("policy.progress_min_interval_ms (--progress-interval)",
                                policy.progress_min_interval_ms.has_value()));
    return reject_policy_field("policy.max_connections_per_host (--max-per-host)",
                               policy.max_connections_per_host.has_value());
}

}  // namespace

// Works in three steps whose order matters: line ends are converted, final line feeds are dropped,
// and only then is the body tested for being blank. For example, "a\r\nb\r\r\n" becomes "a\nb\n\n"
// and ends as "a\nb".
model::Result<std::string> normalize_custom_body(std::string_view message) {
    if (message.find('\0') != std::string_view::npos) {
        return model::fail(ErrorCode::MergeValidationFailed, "merge commit message contains a NUL byte");
    }
    std::string body;
    body.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r') {
            body.push_back('\n');
            // The line feed of a CRLF pair is skipped because its carriage return has already
            // produced one; without this each pair would become two line ends. The bound check
            // covers a carriage return that is the last byte.
            if (i + 1 < message.size() && message[i + 1] == '\n') {
                ++i;
            }
        } else {
            body.push_back(message[i]);
        }
    }
    // Only line feeds are removed here, so spaces at the end of the last line stay in the body.
    while (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    if (records::validation::is_blank(body)) {
        return model::fail(ErrorCode::MergeValidationFailed, "merge commit message must not be empty");
    }
    return body;
}

// Runs the full normalisation and discards the body, so acceptance here and the text built later
// cannot follow different rules.
model::Result<void> validate_custom_commit_message(std::string_view message) {
    if (auto body = normalize_custom_body(message); !body) {
        return std::unexpected(std::move(body).error());
    }
    return {};
}

model::Result<std::string> final_member_commit_message(const std::optional<std::string>& custom,
                                                       std::string_view source_ref, std::string_view target_branch,
                                                       std::string_view merge_id, std::string_view operation_id) {
    // A custom message that fails normalisation leaves the function here; the default text is
    // built from the two names without that check.
    std::string message = custom ? QVT_TRY(normalize_custom_body(*custom))
                                 : "Merge '" + std::string(source_ref) + "' into '" + std::string(target_branch) + "'";
    // Git reads trailers from a last paragraph of their own, hence the empty line before them.
    // With ids m1 and op_1, the body "Fix\n" gives "Fix\n\nQVT-Merge-ID: m1\nQVT-Operation-ID:
    // op_1".
    message += "\n\nQVT-Merge-ID: ";
    message += merge_id;
    message += "\nQVT-Operation-ID: ";
    message += operation_id;
    return message;
}

// Rules that cut across operations come first, then the switch applies those of the single
// operation. A new operation needs its own case, since a value that matches none falls through to
// acceptance.
model::Result<void> validate_merge_request(const protocol::MergeRequest& request) {
    const MergeOp op = request.op;
    if (op != MergeOp::Start && request.meta.is_dry_run()) {
        return refuse(ErrorCode::MergeValidationFailed, "dry_run is accepted only for merge start");
    }
    if (request.meta.policy) {
        QVT_TRY(validate_policy(*request.meta.policy));
    }
    // An absent id is fine and a blank one is not, for every operation; a start is refused later
    // for supplying an id at all.
    if (request.merge_id && records::validation::is_blank(*request.merge_id)) {
        return refuse(ErrorCode::MergeValidationFailed, "merge_id must not be empty when supplied");
    }
    // Unlike the presence checks, an explicit false passes here for every operation.
    if (op != MergeOp::Start && request.filesystem_strict.value_or(false)) {
        return refuse(ErrorCode::InvalidRequest, "--filesystem-strict is accepted only when starting a merge");
    }
    if (request.local_source_name) {
        return refuse(ErrorCode::MergeValidationFailed,
                      "local_source_name must be resolved by the local-family merge wrapper before the merge engine runs");
    }
    if (request.wait_secs) {
        return refuse(ErrorCode::MergeValidationFailed,
                      "--wait <secs> waits for the local-family lock and is accepted only with --remote <name>");
    }
    switch (op) {
        case MergeOp::Start:
            QVT_TRY(require_source(request.source_ref));
            // A start draws its own merge id, so a supplied one is refused rather than ignored.
            QVT_TRY(reject_present("merge_id", request.merge_id.has_value()));
            QVT_TRY(reject_present("preserve", request.preserve.has_value()));
            if (request.message) {
                QVT_TRY(validate_custom_commit_message(*request.message));
            }
            return {};
        // Abort is the one operation that takes `preserve`, which is why it does not share the
        // recovery check below.
        case MergeOp::Abort:
            QVT_TRY(reject_present("source_ref", request.source_ref.has_value()));
            QVT_TRY(reject_present("mode", request.mode.has_value()));
            return reject_present("message", request.message.has_value());
        case MergeOp::Continue:
        case MergeOp::Status:
        case MergeOp::Gc:
            return reject_recovery_fields(request);
    }
    return {};
}

// Three checks in order: the form of the operation id, the request id as a ref component, then the
// merge id drawn from the operation id. The bare prefix "op_" is refused, as at least one
// character must follow it.
model::Result<void> validate_start_operation_id(std::string_view request_id, std::string_view operation_id) {
    constexpr std::string_view prefix = "op_";
    if (operation_id.size() <= prefix.size() || !operation_id.starts_with(prefix) ||
        !records::validation::is_portable(operation_id)) {
        return refuse(ErrorCode::InvalidRequest,
                      "merge start refused: request_id " + base::debug_quoted(base::bounded_operand(request_id)) +
                          " gives the operation id " + base::debug_quoted(base::bounded_operand(operation_id)) +
                          ", which a merge record cannot carry; use only letters, digits, '.', '_' and '-' in the "
                          "request_id. Nothing was written");
    }
    // The request id is judged as a ref name component on its own, as if it ended a ref name: the
    // merge names its refs after it, and the caller reads the rule on what they typed, whatever
    // stands around it in a merge id.
    if (const auto fault = merge_record::store::ref_component_fault(request_id)) {
        return refuse(ErrorCode::InvalidRequest, "merge start refused: request_id " +
                                                     base::debug_quoted(base::bounded_operand(request_id)) + " " +
                                                     *fault + std::string(ref_rule_advice));
    }
    // The merge id a start of this operation draws first; its names are judged before the lock is
    // taken, so a refusal leaves the workspace exactly as it was.
    return validate_merge_id_names(request_id, operation::OperationScopedIds(operation_id).next_id("merge").text);
}

// Takes the request id only for the wording and the bound; what is judged is the merge id. The ref
// rule comes before the length, so an id that breaks both is reported for its form.
model::Result<void> validate_merge_id_names(std::string_view request_id, std::string_view merge_id) {
    namespace store = merge_record::store;
    if (const auto fault = store::ref_component_fault(merge_id)) {
        return refuse(ErrorCode::InvalidRequest, "merge start refused: request_id " +
                                                     base::debug_quoted(base::bounded_operand(request_id)) +
                                                     " gives the merge id " +
                                                     base::debug_quoted(base::bounded_operand(merge_id)) + " that " +
                                                     *fault + std::string(ref_rule_advice));
    }
    // The longest derived name stands for all of them: if it fits, so do the shorter ones. A name
    // exactly at the limit is accepted.
    const std::size_t longest = store::longest_derived_name(merge_id);
    if (longest <= store::file_name_byte_limit) {
        return {};
    }
    // The early return above keeps this subtraction from wrapping. The bound counts one byte of
    // the name for each byte of the request id: a 240-byte request id whose longest name is 10
    // bytes over gets a bound of 230. When the excess is as large as the request id or larger, the
    // bound is 0 instead of an underflow.
    const std::size_t over = longest - store::file_name_byte_limit;
    const std::size_t bound = request_id.size() > over ? request_id.size() - over : 0;
    return refuse(ErrorCode::InvalidRequest,
                  "merge start refused: request_id " + base::debug_quoted(base::bounded_operand(request_id)) + " is " +
                      std::to_string(request_id.size()) + " bytes long, over the " + std::to_string(bound) +
                      " bytes a merge can name its record, temporaries, stash bundle and refs after within the " +
                      std::to_string(store::file_name_byte_limit) +
                      "-byte limit of a file name; use a shorter request_id. Nothing was written");
}

// Refuses only when the record found is marked archived; finding none is acceptance.
model::Result<void> refuse_taken_merge_id(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::string_view request_id, std::string_view merge_id) {
    const auto taken = merge_record::store::taken_record(fs, root, merge_id);
    // An open record of this id is the open merge itself: the open-merge gate answers the start, as
    // it answers one under any other id.
    if (!taken || !taken->archived) {
        return {};
    }
    return refuse(ErrorCode::InvalidRequest,
                  "merge start refused: request_id " + base::debug_quoted(base::bounded_operand(request_id)) +
                      " gives the merge id " + base::debug_quoted(base::bounded_operand(merge_id)) +
                      ", used by an earlier merge of this workspace (its archived record is there); use a "
                      "request_id no earlier merge used. Nothing was written");
}

// With no id supplied, the request applies to whichever merge is open.
model::Result<void> validate_open_merge_id(const std::optional<std::string>& supplied, std::string_view open_merge_id) {
    if (supplied && *supplied != open_merge_id) {
        return refuse(ErrorCode::MergeIdMismatch,
                      "requested merge does not match the open merge '" + base::escaped_operand(open_merge_id) + "'");
    }
    return {};
}

}  // namespace qvt::commands::merge
