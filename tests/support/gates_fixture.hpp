#pragma once

// Shared pieces of the gate tests: merge record texts a writer of each schema would leave, and
// the runtime services of a backend.

#include <filesystem>
#include <string>

#include "git/git2_repository.hpp"

#include "support/temp_dir.hpp"
#include "git/operation_services.hpp"

namespace qvt::test::gates {

inline const std::string v1_record = "schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n";
inline const std::string v0_record = "schema: qvt.merge-operation/v0\nrecord_schema_version: 0\n";
inline const std::string v3_record = "schema: qvt.merge-operation/v3\nrecord_schema_version: 3\n";
inline const std::string not_yaml = "schema: [unclosed\n";

inline void put_open_record(const std::filesystem::path& root, const std::string& merge_id, const std::string& text) {
    write_file(root / ".qvt" / "merge" / (merge_id + ".yaml"), text);
}

}  // namespace qvt::test::gates
