#include "merge/integration/conf_integrity.hpp"

namespace qvt::merge::integration::integrity {

namespace v1 = merge_record::v1;

model::ModelError drift() {
    return model::ModelError(model::ErrorCode::MergeDrift,
                             "configuration integrity marker differs from the frozen publication baseline and candidate");
}

void append_candidate(const v1::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& expected) {
    if (candidate.conf_integrity) {
        expected.push_back(git::GitCandidateFile{std::string(marker_path), candidate.conf_integrity->yaml});
    }
}

void append_baseline(const v1::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& expected,
                     std::vector<std::string>& absent) {
    if (!candidate.conf_integrity) {
        return;
    }
    if (const auto& baseline = candidate.conf_integrity->baseline) {
        expected.push_back(git::GitCandidateFile{std::string(marker_path), std::string(baseline->begin(), baseline->end())});
    } else {
        absent.emplace_back(marker_path);
    }
}

}  // namespace qvt::merge::integration::integrity
