#pragma once

// Reading what remote destinations advertise, economically: equal reads merged, run in parallel
// per host, and the push command's reads before any transfer kept for the proof that follows,
// unless a planned transfer could rewind a destination.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "commands/publish/publication.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::publish {

struct ReadLimits {
    std::size_t total = 50;
    std::size_t per_host = 8;
};

struct DestinationRead {
    std::string root;  // where the anonymous remote is made
    std::string remote;
    std::string url;
    std::optional<std::string> repository;  // whose configuration picks the SSH identity
};

class ReadRound {
public:
    // The index of an equal read already planned, else of a new one.
    std::size_t plan(const std::string& root, const std::string& url, const std::string& remote,
                     const std::optional<std::string>& repository);
    std::size_t plan_dependency(const std::string& root, const PublicationDependency& dependency);
    [[nodiscard]] model::Result<std::vector<model::Result<std::vector<git::GitRemoteRef>>>> run(
        const git::GitPeerReader& peer, ReadLimits limits) const;
    [[nodiscard]] const std::vector<DestinationRead>& reads() const { return reads_; }

private:
    std::vector<DestinationRead> reads_;
};

struct PreflightTarget {
    std::string path;
    git::GitPreparedPush destination;
    std::optional<protocol::PushRequest> root_request;  // the root target only
};

class ReadPreflight {
public:
    using Key = std::tuple<std::optional<std::filesystem::path>, std::string, std::string>;

    // One optional error per target: the first failure of its own read or its dependencies'.
    [[nodiscard]] static model::Result<std::pair<ReadPreflight, std::vector<std::optional<model::ModelError>>>>
    read_before_transfers(const filesystem::FileSystem& file_system, const git::GitReader& git,
                          const git::GitPeerReader& peer, const std::filesystem::path& root,
                          const std::vector<PreflightTarget>& targets, ReadLimits limits);

    // A transfer that may rewind a destination makes every kept read stale.
    void expect_transfers(const std::vector<git::GitPreparedPush>& pushes);
    [[nodiscard]] const std::vector<git::GitRemoteRef>* kept(const std::optional<std::string>& repository,
                                                            const std::string& remote, const std::string& url) const;
    [[nodiscard]] bool already_on_origin(const std::string& path, const git::GitPreparedPush& push) const;
    [[nodiscard]] bool invalidated() const { return invalidated_; }

private:
    std::map<Key, std::vector<git::GitRemoteRef>> reads_;
    bool invalidated_ = false;
};

[[nodiscard]] bool may_rewind(const git::GitPreparedPush& push);

}  // namespace qvt::commands::publish
