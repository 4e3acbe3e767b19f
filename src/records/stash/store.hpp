#pragma once

// The stash bundles of a workspace, one file per stash in `.qvt/stash/bundles`. Writes are
// durable staged writes; reads and the listing use plain file calls.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "records/stash/bundle.hpp"

namespace qvt::records::stash {

[[nodiscard]] std::filesystem::path bundle_path(const std::filesystem::path& root, std::string_view stash_id);
[[nodiscard]] model::Result<void> write_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                  const StashBundle& bundle);
[[nodiscard]] model::Result<StashBundle> read_bundle(const std::filesystem::path& root, std::string_view stash_id);
// Newest first: `created_at` then `stash_id`, both descending byte-wise; a missing directory
// lists nothing.
[[nodiscard]] model::Result<std::vector<StashBundle>> list_bundles(const std::filesystem::path& root);
// IoError with the system's text.
[[nodiscard]] model::ModelError io_error(const std::error_code& error);

}  // namespace qvt::records::stash
