// The URL-scheme preference a materialize records is stamped with the request's clock: run under a
// clock decades behind the system's, the file holds that clock's time.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "commands/materialize/materialize.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using test::HandWorkspace;

// 2001-01-01T00:00:00.250Z.
std::int64_t old_clock_ms() { return 978'307'200'250; }

// Builds a workspace whose member is already checked out, so the request has nothing to clone and
// no network is needed. What matters is the side effect: the explicit scheme in the request ends
// up in url-scheme.yml.
TEST(MaterializeUrlScheme, TheRecordedPreferenceCarriesTheRequestsTime) {
    HandWorkspace ws;
    ws.declare("mem_a", "libs/a");
    static_cast<void>(ws.make_member_repo("libs/a"));
    HandWorkspace::git(ws.member_dir("libs/a"), {"remote", "add", "origin", "https://example.invalid/a.git"});
    ws.lock_from_checkout("mem_a");
    ws.write();
    // The rules have to be in place before "add -A", or the member's repository and the .qvt files
    // would be staged in the root.
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
    HandWorkspace::git(ws.root(), {"add", "-A"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});

    protocol::MaterializeRequest request;
    request.meta.request_id = "clock";
    request.meta.schema_version = "v0";
    // The transport options are optional, so they are created before the scheme inside them is
    // set.
    request.meta.transport = protocol::TransportOptions{};
    request.meta.transport->url_scheme = protocol::UrlScheme::Https;
    request.target.kind = protocol::MaterializeTargetKind::Lock;
    git::OperationServices services = test::native_services();
    // Only the clock is replaced, and it must be done before the services are handed over.
    services.now_ms = &old_clock_ms;
    auto answered = handle_materialize(services, ws.root(), request, "op_clock");
    ASSERT_TRUE(answered) << answered.error().display();

    const std::string text = test::read_file(ws.root() / ".qvt" / "url-scheme.yml");
    // The leading newline ties the match to a line start, and the whole run of three lines must
    // appear in this order.
    EXPECT_NE(text.find("\nscheme: https\nrecorded_by: materialize\nrecorded_at_ms: 978307200250\n"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace qvt::commands::materialize
