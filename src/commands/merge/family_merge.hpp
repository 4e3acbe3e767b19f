#pragma once

// A merge from a member of this workspace's local family (or from its root): the named member's
// commits are imported into this workspace's repositories under one import ref, and the request,
// rewritten to merge that ref, runs as the ordinary merge while the family lock is held. Import
// refs are ordinary Git refs that outlive the request; every text about them says so.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "family/model.hpp"
#include "family/transition.hpp"
#include "git/operation_services.hpp"
#include "local_clone/import.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"
#include "records/lock.hpp"

namespace qvt::commands::merge::family_merge {

// The local part of a merge request that names a family member, as given.
struct FamilyMergeSelector {
    std::string local_source_name;
    std::optional<std::string> source_ref;
    std::optional<std::chrono::seconds> wait;
};

// The source ref the import ref stands for until one is minted: the request handed to the
// ordinary merge is checked against it before anything is imported.
inline constexpr std::string_view pending_import_ref = "refs/qvt/local-imports/pending";

// InvalidRequest for a request that cannot start a family merge; the ordinary merge's own
// refusal for a start that would not pass its validation; UnsupportedOperation for a dry run.
[[nodiscard]] model::Result<FamilyMergeSelector> validate_family_merge(const protocol::MergeRequest& request);

// "local family merge from `{name}`": every refusal of a family merge begins with it.
[[nodiscard]] std::string label(std::string_view local_source_name);

// The ready member (or the family root) the selector names; UnknownLocal otherwise.
[[nodiscard]] model::Result<family::BoundMember> resolve_family_merge(const std::optional<family::FamilyView>& view,
                                                                      const FamilyMergeSelector& selector);

// None for the source repositories' HEAD ("HEAD" or nothing); a "refs/..." text trimmed; any
// other text as a branch under "refs/heads/".
[[nodiscard]] std::optional<std::string> qualify_selector(const std::optional<std::string>& source_ref);

struct IdentityMismatch {
    std::string member_id;
    std::string here;
    std::string there;
};
// Members both locks record with different source identifiers, in member-id order.
[[nodiscard]] std::vector<IdentityMismatch> identity_mismatches(const records::LockArtifact& here,
                                                                const records::LockArtifact& there);

// The workspace root first, then one participant per lock row.
[[nodiscard]] std::vector<local_clone::Participant> participants_of(const std::filesystem::path& root,
                                                                    const records::LockArtifact& lock);

[[nodiscard]] std::string retained_clause(const std::vector<local_clone::ImportEffect>& effects);
[[nodiscard]] std::vector<local_clone::ImportEffect> effects_of(const local_clone::ImportedSource& imported);
[[nodiscard]] std::string summary(const std::optional<std::string>& qualified_ref, std::string_view member_name,
                                  const local_clone::ImportedSource& imported);
[[nodiscard]] model::ModelError import_error(std::string_view label, const std::optional<std::string>& qualified_ref,
                                             std::string_view member_name, std::string_view import_ref,
                                             const local_clone::ImportError& error);

// Drops the first operation-started event and passes every other event on, so that a caller of
// the family merge sees one start for the whole request however many runs it spans.
class AfterStarted final : public operation::EventSink {
public:
    explicit AfterStarted(operation::EventSink& inner) : inner_(inner) {}
    void deliver(protocol::OperationEvent event) override;

private:
    operation::EventSink& inner_;
    std::atomic<bool> started_{false};
};

// The whole family merge: events to the services' sink, the family lock held from before the
// import until the ordinary merge returns.
[[nodiscard]] model::Result<protocol::MergeResponse> handle(const git::OperationServices& services,
                                                            const std::filesystem::path& caller_dir,
                                                            protocol::MergeRequest request,
                                                            const std::string& operation_id);

}  // namespace qvt::commands::merge::family_merge
