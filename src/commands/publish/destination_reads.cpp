/*
 * Plans reads of remote refs, runs them together and keeps the answers for later lookups. Targets
 * and their dependencies are planned into one round, where equal reads share an index, and each
 * target's error is then worked out from the indexes it holds. Kept answers are found by
 * repository, remote and URL. They describe the remotes before any transfer, so `expect_transfers`
 * must see the planned pushes before the answers are relied on afterwards.
 */
#include "commands/publish/destination_reads.hpp"

#include <utility>

#include "git/url/url.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;

// Two absent repositories are equal, and an absent one never equals a present one. The comparison
// is by text alone: "/w/x/../app" equals "/w/app/", but symbolic links are not resolved.
bool same_repository_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    // Component-wise, so that a trailing separator does not make another path.
    return fs::path(*a).lexically_normal() == fs::path(*b).lexically_normal() ||
           (fs::path(*a) / "").lexically_normal() == (fs::path(*b) / "").lexically_normal();
}

// Appending an empty component gives "/w/app" and "/w/app/" the same key, in step with the
// comparison used when planning; otherwise a merged read could be missed at lookup.
std::optional<fs::path> key_path(const std::optional<std::string>& repository) {
    if (!repository) {
        return std::nullopt;
    }
    return (fs::path(*repository) / "").lexically_normal();
}

}  // namespace

// The root is not compared, so a merged read runs in the root of whoever planned it first. Reads
// are only appended, which keeps indexes handed out earlier valid.
std::size_t ReadRound::plan(const std::string& root, const std::string& url, const std::string& remote,
                            const std::optional<std::string>& repository) {
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        if (reads_[i].remote == remote && reads_[i].url == url &&
            same_repository_path(reads_[i].repository, repository)) {
            return i;
        }
    }
    reads_.push_back(DestinationRead{root, remote, url, repository});
    return reads_.size() - 1;
}

std::size_t ReadRound::plan_dependency(const std::string& root, const PublicationDependency& dependency) {
    return plan(root, dependency.read_url, dependency.remote, dependency.local_repository());
}

// The outer result is a failure of the whole round; each inner one belongs to the read at the same
// index.
model::Result<std::vector<model::Result<std::vector<git::GitRemoteRef>>>> ReadRound::run(
    const git::GitPeerReader& peer, ReadLimits limits) const {
    return runtime::par_map_per_host(
        reads_, limits.total, limits.per_host,
        [](const DestinationRead& read) { return git::url_scheme::git_host(read.url); },
        [&peer](const DestinationRead& read) {
            return peer.ls_remote_url(read.root, read.url, read.remote, read.repository);
        });
}

model::Result<std::pair<ReadPreflight, std::vector<std::optional<model::ModelError>>>>
ReadPreflight::read_before_transfers(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                     const git::GitPeerReader& peer, const fs::path& root,
                                     const std::vector<PreflightTarget>& targets, ReadLimits limits) {
    struct TargetPlan {
        // The target's own read is first, so the read at k serves the dependency at k - 1.
        std::vector<std::size_t> reads;
        // The dependency each read after the first serves.
        std::vector<PublicationDependency> dependencies;
        // Held back until the reads are done, because a failure of the target's own read is
        // reported ahead of it.
        std::optional<model::ModelError> dependency_error;
    };
    ReadRound round;
    std::vector<TargetPlan> plans;
    for (const PreflightTarget& target : targets) {
        TargetPlan plan;
        plan.reads.push_back(round.plan(target.path, target.destination.url, target.destination.remote, target.path));
        if (target.root_request) {
            auto dependencies = root_dependencies(file_system, git, root, *target.root_request);
            if (!dependencies) {
                plan.dependency_error = std::move(dependencies).error();
            } else {
                for (const PublicationDependency& dependency : *dependencies) {
                    plan.reads.push_back(round.plan_dependency(root.string(), dependency));
                    plan.dependencies.push_back(dependency);
                }
            }
        }
        plans.push_back(std::move(plan));
    }
    // A failure of the round as a whole ends the preflight without per-target errors.
    auto results = QVT_TRY(round.run(peer, limits));

    ReadPreflight preflight;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            const DestinationRead& read = round.reads()[i];
            // Copied, not moved, since the results are consulted again below. A failed read leaves
            // no entry, while a remote that advertised nothing is kept as an empty list.
            preflight.reads_[Key{key_path(read.repository), read.remote, read.url}] = *results[i];
        }
    }
    std::vector<std::optional<model::ModelError>> errors;
    for (const TargetPlan& plan : plans) {
        std::optional<model::ModelError> first;
        if (!results[plan.reads.front()]) {
            first = results[plan.reads.front()].error();
        } else if (plan.dependency_error) {
            first = plan.dependency_error;
        } else {
            // Stops at the first failed dependency in planning order; read 1 is explained by
            // dependency 0.
            for (std::size_t k = 1; k < plan.reads.size() && !first; ++k) {
                if (!results[plan.reads[k]]) {
                    first = proof_read_error(plan.dependencies[k - 1], results[plan.reads[k]].error());
                }
            }
        }
        errors.push_back(std::move(first));
    }
    return std::make_pair(std::move(preflight), std::move(errors));
}

// True for a forced refspec ("+a:b"), one without a colon ("main") and a deletion (":b"); a plain
// "a:b" does not count.
bool may_rewind(const git::GitPreparedPush& push) {
    for (const std::string& refspec : push.refspecs) {
        if (refspec.starts_with('+') || refspec.find(':') == std::string::npos || refspec.starts_with(':')) {
            return true;
        }
    }
    return false;
}

// One such push drops the answers for every destination, and nothing here clears the flag again.
void ReadPreflight::expect_transfers(const std::vector<git::GitPreparedPush>& pushes) {
    for (const git::GitPreparedPush& push : pushes) {
        if (may_rewind(push)) {
            reads_.clear();
            invalidated_ = true;
            return;
        }
    }
}

// The pointer leads into the map, so it must not be held across a call to `expect_transfers` that
// clears it. Null means no answer is available, which differs from an empty list.
const std::vector<git::GitRemoteRef>* ReadPreflight::kept(const std::optional<std::string>& repository,
                                                          const std::string& remote, const std::string& url) const {
    if (invalidated_) {
        return nullptr;
    }
    const auto found = reads_.find(Key{key_path(repository), remote, url});
    return found == reads_.end() ? nullptr : &found->second;
}

bool ReadPreflight::already_on_origin(const std::string& path, const git::GitPreparedPush& push) const {
    const std::vector<git::GitRemoteRef>* advertised = kept(path, push.remote, push.url);
    // Without the test for no refspecs, the loop below would have nothing to disprove and the push
    // would count as done.
    if (advertised == nullptr || push.refspecs.empty() || advertised->empty()) {
        return false;
    }
    for (std::string_view refspec : push.refspecs) {
        // Forcing makes no difference to whether the destination already holds the object, so the
        // plus is dropped before comparing.
        if (refspec.starts_with('+')) {
            refspec.remove_prefix(1);
        }
        const std::size_t colon = refspec.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        const std::string_view source = refspec.substr(0, colon);
        const std::string_view destination = refspec.substr(colon + 1);
        bool found = false;
        for (const git::GitRemoteRef& ref : *advertised) {
            // Source and object id are compared as text, so the source must be the full id as
            // advertised; a branch name such as "main" does not match and the answer is false.
            if (ref.name == destination && ref.oid == source) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

}  // namespace qvt::commands::publish
