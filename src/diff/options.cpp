/*
 * Checks the diff options of a request and converts them into the inputs of the repository diff.
 * reject_unsupported_options stops at the first option it refuses, while build_backend_options
 * refuses nothing: it clamps numbers, fills in defaults and leaves out what the check turns down,
 * so the check has to run before it.
 */
#include "diff/options.hpp"

#include <algorithm>

namespace qvt::diff {

namespace {

std::unexpected<model::ModelError> unsupported(const std::string& option, const std::string& detail) {
    return model::fail(model::ErrorCode::UnsupportedOperation, "unsupported diff option '" + option + "': " + detail);
}

}  // namespace

model::Result<void> reject_unsupported_options(const protocol::DiffOptions& options) {
    // Setting this to false is accepted, the same as leaving it out.
    if (options.find_copies.value_or(false)) {
        return unsupported("find_copies", "copy detection is not implemented in v0");
    }
    if (options.diff_filter) {
        return unsupported("diff_filter", "status filtering is not implemented in v0");
    }
    if (options.ignore_submodules) {
        return unsupported("ignore_submodules", "submodule ignore modes are not implemented in v0");
    }
    if (options.full_index.value_or(false)) {
        return unsupported("full_index", "full object-id rendering is not implemented in v0");
    }
    if (options.abbrev) {
        // A negative number is an invalid request, while any other is merely unsupported: -1 gives
        // InvalidRequest and 7 gives UnsupportedOperation.
        if (*options.abbrev < 0) {
            return model::fail(model::ErrorCode::InvalidRequest,
                               "invalid diff option 'abbrev': value must be non-negative");
        }
        return unsupported("abbrev", "custom object-id abbreviation is not implemented in v0");
    }
    if (options.output_format == protocol::DiffOutputFormat::PatchWithRaw ||
        options.output_format == protocol::DiffOutputFormat::PatchWithStat) {
        return unsupported("output_format", "patch-with-raw and patch-with-stat byte composition is not implemented in v0");
    }
    return {};
}

git::GitDiffInputs build_backend_options(const protocol::DiffOptions& options) {
    // Clamps before narrowing, so values do not wrap: -3 becomes 0 and 5000000000 becomes
    // 4294967295.
    auto clamp_u32 = [](std::int64_t value) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX));
    };
    git::GitDiffInputs inputs;
    if (options.context_lines) inputs.context_lines = clamp_u32(*options.context_lines);
    if (options.inter_hunk_context) inputs.interhunk_lines = clamp_u32(*options.inter_hunk_context);
    if (options.rename_threshold) {
        inputs.rename_threshold = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*options.rename_threshold, 0, 100));
    }
    if (options.rename_limit) {
        // A negative limit is raised to 0 first, as the cast would make it a huge unsigned number.
        inputs.rename_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*options.rename_limit, 0));
    }
    // The enumerators are passed on as bare numbers, so their values must agree with what the
    // backend reads.
    inputs.algorithm = static_cast<std::uint8_t>(options.algorithm.value_or(protocol::DiffAlgorithm::Default));
    inputs.whitespace = static_cast<std::uint8_t>(options.whitespace.value_or(protocol::DiffWhitespaceMode::None));
    inputs.find_renames = options.find_renames.value_or(false);
    inputs.force_text = options.text.value_or(false);
    inputs.reverse = options.reverse.value_or(false);
    inputs.include_typechange = true;
    return inputs;
}

}  // namespace qvt::diff
