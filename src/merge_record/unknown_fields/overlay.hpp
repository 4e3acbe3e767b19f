#pragma once

// Putting kept unknown fields back into a rewritten record: following a locator into the
// replacement tree. The manifest operations that use it are declared with the manifest.

#include "merge_record/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::unknown_fields::overlay {

// The mapping the container path names in `tree`; null when the container does not exist there
// (a missing or null step, a row no longer present); a failure text when the path cannot be
// followed.
[[nodiscard]] Checked<yaml::Value*> resolve_container(yaml::Value& tree, const Container& container);

}  // namespace qvt::merge_record::unknown_fields::overlay
