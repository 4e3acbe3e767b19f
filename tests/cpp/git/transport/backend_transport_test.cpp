// The transport operations as the backend object offers them.

#include "git/git2_repository.hpp"
#include "transport_fixture.hpp"

namespace qvt::git {
namespace {

using model::ErrorCode;

class BackendTransport : public ::testing::Test {
protected:
    // The isolation call comes first so that the backends made in the tests do not depend on the
    // user's own settings. The history has to be seeded before `bare_copy`, since the server
    // repository gets what `source_` holds at that moment.
    void SetUp() override {
        test::isolate_libgit2_configuration();
        transport::seed_history(source_);
        server_ = dir_ / "server.git";
        transport::bare_copy(source_, server_);
    }
    test::GitFixture source_{"source"};
    test::TempDir dir_;
    std::filesystem::path server_;
};

TEST_F(BackendTransport, AttemptsThroughTheSharedInterfaceShowInTheBackend) {
    const auto backend = Git2Repository::create();
    EXPECT_TRUE(transport_support::connection_timeout_ms().has_value()) << "a backend freezes the time-out";
    const auto services = backend.operation_services(&operation::wall_clock_ms);
    const auto target = (dir_ / "clone").string();
    const auto cloned = services.repository->clone_repo(transport::file_url(server_), target);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(services.repository->remotes(target).value().front().name, "origin");
    EXPECT_EQ(services.repository->fetch(target, "origin", operation::wall_clock_ms()).value(), "origin");
    // The calls went through the `services` interface, yet the backend's own list shows both in
    // call order, so the two share one record.
    const auto attempts = backend.transport_observations().snapshot();
    ASSERT_EQ(attempts.size(), 2U);
    EXPECT_EQ(attempts[0].operation, protocol::TransportOperation::Clone);
    EXPECT_EQ(attempts[1].operation, protocol::TransportOperation::Fetch);
}

TEST_F(BackendTransport, RequestIdentitiesAreCheckedWhenTheBackendIsMade) {
    const auto base = Git2Repository::create();
    protocol::TransportOptions missing;
    // A relative identity is looked up under the directory given to `with_transport`. No such file
    // exists there, so the backend is refused at once, before a remote is contacted.
    missing.ssh_identity = "no-such-key";
    const auto refused = base.with_transport(dir_.path().string(), missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::PermissionDenied);

    test::write_file(dir_ / "key", "k");
    protocol::TransportOptions options;
    options.ssh_identity = "key";
    options.remote_ssh_identities = {protocol::RemoteSshIdentity{"upstream", "key"}};
    const auto backend = base.with_transport(dir_.path().string(), options);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    // The derived backend keeps a record of its own, so its attempts do not appear under `base`.
    EXPECT_FALSE(backend->transport_observations().shares_list_with(base.transport_observations()));
    // Each override must match a name in the list: {origin, upstream} covers the one for upstream,
    // while {origin} leaves it over and is refused.
    EXPECT_TRUE(backend->validate_transport_remotes({"origin", "upstream"}).has_value());
    EXPECT_EQ(backend->validate_transport_remotes({"origin"}).error().message(),
              "SSH identity override names unused remote upstream");

    const auto target = (dir_ / "clone").string();
    ASSERT_TRUE(backend->clone_repo(transport::file_url(server_), target).has_value());
    // The path is stored and read back as written, with `~` unexpanded. No key file was made for
    // it, so storing does not require one.
    ASSERT_TRUE(backend->set_remote_identity(target, "origin", "~/.ssh/id").has_value());
    EXPECT_EQ(backend->remote_identity(target, "origin").value(), "~/.ssh/id");
    // A file destination never takes an identity, so the default one is not even looked at.
    EXPECT_TRUE(backend->validate_remote_identity(target, "origin", true).has_value());
    EXPECT_TRUE(backend->validate_url_identity(std::nullopt, std::nullopt, "https://example.org/r").has_value());
    // The override for upstream has a key file, but an https URL cannot use it. Naming an override
    // for such a URL is an error, whereas the call above, which names no remote, passes.
    EXPECT_EQ(backend->validate_url_identity(target, std::string("upstream"), "https://example.org/r").error().code(),
              ErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace qvt::git
