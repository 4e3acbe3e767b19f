"""A password in a source URL: the workspace documents keep the user name without it, every answer, event,
result and error shows it as "***", and the member's own Git configuration keeps the URL as given. The remote
is served over smart HTTP by `git http-backend` on 127.0.0.1."""

import http.server
import socket
import threading

import cbor2
import pytest
import yaml

import _qvt_core
from conftest import GitHttp, call, decode, git, message, meta, request_id, selection
from test_member_lifecycle import write_snapshot

SECRET = "S3cr3tPw"


def serve_lib(tmp_path, handler):
    """A bare repository lib.git of one commit behind a loopback smart-HTTP server running `handler`; answers the
    server and the repository's URL with a user and password."""
    work = tmp_path / "work"
    git(tmp_path, "init", "-q", "-b", "main", str(work))
    (work / "file.txt").write_text("lib\n")
    git(work, "add", "file.txt")
    git(work, "commit", "-q", "-m", "lib")
    served = tmp_path / "served"
    served.mkdir()
    git(tmp_path, "clone", "-q", "--bare", str(work), str(served / "lib.git"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.root = str(served)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, f"http://alice:{SECRET}@127.0.0.1:{server.server_address[1]}/lib.git"


@pytest.fixture
def http_remote(tmp_path):
    """A bare repository lib.git behind a loopback smart-HTTP server; answers its URL with a user and password."""
    server, url = serve_lib(tmp_path, GitHttp)
    try:
        yield url
    finally:
        server.shutdown()
        server.server_close()


def source(url):
    return {1: url, 2: "lib", 3: None, 4: None}


def events_of(rid):
    return [cbor2.loads(event) for event in _qvt_core.subscribe_events("op_" + rid)]


def shown_nowhere(*blobs):
    for blob in blobs:
        assert SECRET.encode() not in (blob if isinstance(blob, bytes) else str(blob).encode())


def root_files(root):
    return {path: (root / path).read_bytes() for path in git(root, "ls-files", "--cached").stdout.split()}


def test_init_records_no_password_and_shows_none(tmp_path, http_remote):
    root = tmp_path / "ws"
    kept = http_remote.replace(SECRET + "@", "***@")
    stored = http_remote.replace(":" + SECRET + "@", "@")

    plan_rid = request_id("init_plan")
    planned = _qvt_core.call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                             message(meta(plan_rid, dry_run=True), str(root), [source(http_remote)], None, None))
    shown_nowhere(planned)
    assert kept in decode(planned)[1][2][0][6][4]

    rid = request_id("init")
    answer = _qvt_core.call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                            message(meta(rid), str(root), [source(http_remote)], None, None))
    result = _qvt_core.operation_result("op_" + rid)
    events = _qvt_core.subscribe_events("op_" + rid)
    shown_nowhere(answer, result, *events)
    assert decode(result)[4] == 1

    manifest = yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())
    assert manifest["members"][0]["remotes"][0]["url"] == stored
    # Nothing the root's next commit would publish holds the password.
    shown_nowhere(*root_files(root).values(), git(root, "diff", "--cached").stdout)
    # The member's own Git configuration keeps what the caller gave, as `git clone` does.
    assert git(root / "lib", "config", "remote.origin.url").stdout.strip() == http_remote

    warnings = [e for e in events_of(rid) if e[5] == 4 and e[6] == 2]
    assert [(e[7], e[8]) for e in warnings] == [("mem_lib", "lib")]
    assert "'origin'" in warnings[0][9] and "not written" in warnings[0][9]

    # A sync reads the member's remote again: the manifest stays as it was and nothing changes.
    before = (root / "qvt.conf" / "qvt.yml").read_bytes()
    synced = _qvt_core.call("repo_sync", "RepoSyncRequest", "RepoSyncResponse",
                            message(meta(request_id("sync"), workspace={1: str(root), 2: None}), None))
    shown_nowhere(synced)
    assert [row[4] for row in decode(synced)[1][2]] == [2]  # Noop
    assert (root / "qvt.conf" / "qvt.yml").read_bytes() == before


def closed_port():
    """A port on 127.0.0.1 nobody listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_failed_init_shows_no_password_in_its_error_or_result(tmp_path):
    port = closed_port()
    url = f"http://alice:{SECRET}@127.0.0.1:{port}/nothing.git"
    rid = request_id("init_refused")
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                       message(meta(rid), str(tmp_path / "ws"), [source(url)], None, None))
    error = raised.value
    shown_nowhere(str(error), error.machine_message, error.response_meta_cbor or b"")
    stored = _qvt_core.try_operation_result("op_" + rid)
    assert stored is not None
    shown_nowhere(stored, *_qvt_core.subscribe_events("op_" + rid))


def test_repo_clone_shows_no_password(tmp_path, http_remote):
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), None))
    rid = request_id("clone")
    answer = _qvt_core.call("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse",
                            message(meta(rid, workspace={1: str(root), 2: None}), source(http_remote), None, None))
    shown_nowhere(answer, _qvt_core.operation_result("op_" + rid), *_qvt_core.subscribe_events("op_" + rid))
    manifest = yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())
    assert manifest["members"][0]["remotes"][0]["url"] == http_remote.replace(":" + SECRET + "@", "@")
    assert git(root / "lib", "config", "remote.origin.url").stdout.strip() == http_remote


def warnings_of(rid):
    return [(e[7], e[8], e[9]) for e in events_of(rid) if e[5] == 4 and e[6] == 2]


def workspace_with_checkout(tmp_path, url):
    """A new workspace and, at libs/web inside it, a repository of one commit whose origin is `url`."""
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), None))
    checkout = root / "libs" / "web"
    git(tmp_path, "init", "-q", "-b", "main", str(checkout))
    (checkout / "f.txt").write_text("content\n")
    git(checkout, "add", "f.txt")
    git(checkout, "commit", "-q", "-m", "first")
    git(checkout, "remote", "add", "origin", url)
    return root, checkout


def test_registering_and_syncing_a_checkout_record_no_password_and_warn(tmp_path):
    given = f"https://alice:{SECRET}@example.invalid/web.git"
    root, checkout = workspace_with_checkout(tmp_path, given)

    def recorded_url():
        [member] = yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())["members"]
        return member["id"], member["remotes"][0]["url"]

    rid = request_id("add")
    answer = call("add_existing_repo", message(meta(rid, invocation={1: str(root)}), "libs/web", None, None, None))
    shown_nowhere(answer, *_qvt_core.subscribe_events("op_" + rid))
    member_id, url = recorded_url()
    assert url == "https://alice@example.invalid/web.git"
    [(warned_id, warned_path, text)] = warnings_of(rid)
    assert (warned_id, warned_path) == (member_id, "libs/web")
    assert "'origin'" in text and "not written" in text
    assert git(checkout, "config", "remote.origin.url").stdout.strip() == given

    # A sync that takes a new URL from the checkout records it without its password and warns.
    moved = f"https://alice:{SECRET}@example.invalid/moved.git"
    git(checkout, "remote", "set-url", "origin", moved)
    sync_rid = request_id("sync")
    synced = call("repo_sync", message(meta(sync_rid, workspace={1: str(root), 2: None}), None))
    shown_nowhere(synced, *_qvt_core.subscribe_events("op_" + sync_rid))
    assert recorded_url() == (member_id, "https://alice@example.invalid/moved.git")
    assert [(i, p) for i, p, _ in warnings_of(sync_rid)] == [(member_id, "libs/web")]
    assert git(checkout, "config", "remote.origin.url").stdout.strip() == moved

    # Without a password there is nothing to warn about.
    git(checkout, "remote", "set-url", "origin", "https://example.invalid/plain.git")
    plain_rid = request_id("sync_plain")
    call("repo_sync", message(meta(plain_rid, workspace={1: str(root), 2: None}), None))
    assert recorded_url() == (member_id, "https://example.invalid/plain.git")
    assert warnings_of(plain_rid) == []


def add_checkout_request(rid, root, member_id=None):
    return message(meta(rid, invocation={1: str(root)}), "libs/web", None, None, None)


def attach_request(rid, root, member_id):
    return message(meta(rid, invocation={1: str(root)}, selection=selection(member_id)))


@pytest.mark.parametrize("method, make_request", [("attach_repo_member", attach_request),
                                                  ("add_existing_repo", add_checkout_request)])
def test_reattaching_a_checkout_records_no_password_and_warns(tmp_path, method, make_request):
    root, checkout = workspace_with_checkout(tmp_path, "https://example.invalid/web.git")
    call("add_existing_repo", add_checkout_request(request_id("add"), root))
    [member] = yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())["members"]
    member_id = member["id"]
    # The commit the member is proved by, so that `repo add` reattaches under the old identifier.
    write_snapshot(root, "s1", {member_id: ("libs/web", git(checkout, "rev-parse", "HEAD").stdout.strip())})
    call("detach_repo_member", message(meta(request_id("detach"), invocation={1: str(root)},
                                            selection=selection(member_id))))
    given = f"https://alice:{SECRET}@example.invalid/moved.git"
    git(checkout, "remote", "set-url", "origin", given)

    rid = request_id("reattach")
    answer = call(method, make_request(rid, root, member_id))
    shown_nowhere(answer, *_qvt_core.subscribe_events("op_" + rid))
    [member] = yaml.safe_load((root / "qvt.conf" / "qvt.yml").read_text())["members"]
    assert (member["id"], member["active"]) == (member_id, True)
    assert member["remotes"][0]["url"] == "https://alice@example.invalid/moved.git"
    [(warned_id, warned_path, text)] = warnings_of(rid)
    assert (warned_id, warned_path) == (member_id, "libs/web")
    assert "'origin'" in text and "not written" in text
    assert git(checkout, "config", "remote.origin.url").stdout.strip() == given


class AuthGitHttp(GitHttp):
    """`git http-backend` behind Basic authentication as alice."""

    def _serve(self):
        import base64
        expected = "Basic " + base64.b64encode(f"alice:{SECRET}".encode()).decode()
        if self.headers.get("Authorization") != expected:
            body = b"authentication required\n"
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="qvt"')
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super()._serve()

    do_GET = _serve
    do_POST = _serve


def test_the_root_proof_reads_a_member_through_its_url_with_the_password_and_names_it_when_the_read_fails(tmp_path):
    from test_publish import push_request
    server, url = serve_lib(tmp_path, AuthGitHttp)
    root = tmp_path / "ws"
    try:
        call("init_from_sources", message(meta(request_id("init")), str(root), [source(url)], None, None))
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "workspace")
        git(tmp_path, "init", "-q", "--bare", "-b", "main", str(tmp_path / "root.git"))
        git(root, "remote", "add", "origin", "file://" + str(tmp_path / "root.git"))
        # git reads the member's remote through the URL it was given, password and all.
        assert git(root / "lib", "rev-parse", "HEAD").stdout.strip() in git(root / "lib", "ls-remote", "origin").stdout

        pushed = decode(call("push", push_request(request_id("push"), root, targets=["@root"])))[1]
        assert pushed[1][4] == 1, pushed
        assert git(tmp_path / "root.git", "rev-parse", "main").stdout == git(root, "rev-parse", "HEAD").stdout
    finally:
        server.shutdown()
        server.server_close()

    # With the server gone the proof cannot read the member's remote, and says whose and which.
    git(root, "commit", "-q", "--allow-empty", "-m", "again")
    rid = request_id("push_gone")
    answer = decode(_qvt_core.call("push", "PushRequest", "PushResponse", push_request(rid, root, targets=["@root"])))
    shown_nowhere(cbor2.dumps(answer), *_qvt_core.subscribe_events("op_" + rid))
    (row,) = answer[1][2]
    error = row[5]
    assert (error[3], error[4]) == ("mem_lib", "lib"), error
    assert error[2].startswith(f"member 'mem_lib' at 'lib': reading remote 'origin' (http://alice:***@127.0.0.1:"), error
    assert "for the root's publication proof failed" in error[2], error


def test_a_member_clone_that_cannot_reach_its_remote_names_the_member_and_the_remote(tmp_path):
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), None))
    port = closed_port()
    url = f"http://alice:{SECRET}@127.0.0.1:{port}/lib.git"
    rid = request_id("clone_unreachable")
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse",
                       message(meta(rid, workspace={1: str(root), 2: None}), source(url), None, None))
    error = raised.value
    shown_nowhere(str(error), error.machine_message, error.response_meta_cbor or b"")
    assert error.machine_message.startswith("member 'mem_lib' at 'lib': cloning remote 'origin' "
                                            f"(http://alice:***@127.0.0.1:{port}/lib.git) failed: "), \
        error.machine_message
    assert not (root / "lib").exists()
