"""The road of `call`: method lookup, message-name checks, decoding, preparation and the handler."""

import cbor2
import pytest

import _qvt_core
from conftest import (CALL_ROWS, RECORDED_ROWS, decode, message, meta, meta_request, request_for,
                      request_id)

# Rows whose handler is built answer for real; their own tests cover them.
HANDLED = {"ls", "resolve_forall_targets", "status", "create_workspace", "create_repo", "add_existing_repo",
           "branch", "commit", "detach_repo_member", "attach_repo_member", "repo_sync", "remote_identity",
           "init_from_sources", "clone_repo_member", "stage", "stash", "local_family", "tag", "push", "diff", "merge",
           "pull_head", "list_snapshots", "capture", "snapshot", "materialize", "pull_snapshot", "clone_workspace",
           "log", "clone_local_workspace"}
HANDLER_ROWS = [row for row in CALL_ROWS
                if not row[0].startswith(("transport_", "configure_")) and row[0] not in HANDLED]


@pytest.mark.parametrize("method", ["LS", "ls ", " ls", "list", "Status", "", "lsx", "l"])
def test_unknown_method_names_are_refused_without_looking_further(method):
    with pytest.raises(ValueError) as raised:
        _qvt_core.call(method, "no such message", "nor this", b"\xff garbage")
    assert type(raised.value) is ValueError
    assert str(raised.value) == "unsupported qvt-core method: " + method
    assert not hasattr(raised.value, "code")


@pytest.mark.parametrize("method,request_message,response_message", HANDLER_ROWS)
def test_every_row_travels_to_its_handler(method, request_message, response_message):
    rid = request_id(method)
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call(method, request_message, response_message, request_for(method, rid))
    error = raised.value
    assert error.code == "UnsupportedOperation"
    assert error.machine_message == f"{method} is not supported by this qvt-core build"
    assert str(error) == f"UnsupportedOperation: {method} is not supported by this qvt-core build"
    assert error.member_id is None and error.target_kind is None and error.detail is None
    # Only the rows that register their operation leave a record behind.
    if method in RECORDED_ROWS:
        assert _qvt_core.subscribe_events("op_" + rid) == []
        assert _qvt_core.try_operation_result("op_" + rid) is None
    elif method != "merge":
        with pytest.raises(RuntimeError, match=f"^operation op_{rid} not found$"):
            _qvt_core.try_operation_result("op_" + rid)


@pytest.mark.parametrize("method,request_message,response_message", CALL_ROWS)
def test_wrong_request_name_is_reported_first(method, request_message, response_message):
    for declared in [request_message + " ", request_message.lower(), "", response_message]:
        with pytest.raises(ValueError) as raised:
            _qvt_core.call(method, declared, "WrongResponse", b"\xff")
        assert str(raised.value) == f"{method} expects {request_message}, got {declared}"
    with pytest.raises(ValueError) as raised:
        _qvt_core.call(method, request_message, response_message + "s", b"\xff")
    assert str(raised.value) == f"{method} returns {response_message}, got {response_message}s"


def test_message_names_of_the_row_quirks():
    with pytest.raises(ValueError, match="^diff returns DiffManifestResponse, got DiffResponse$"):
        _qvt_core.call("diff", "DiffRequest", "DiffResponse", b"")
    with pytest.raises(ValueError, match="^resolve_forall_targets expects LsRequest, got ResolveForallTargetsRequest$"):
        _qvt_core.call("resolve_forall_targets", "ResolveForallTargetsRequest", "LsResponse", b"")
    with pytest.raises(ValueError, match="^configure_transport_runtime expects TransportRuntimeRequest, got "
                                         "ConfigureTransportRuntimeRequest$"):
        _qvt_core.call("configure_transport_runtime", "ConfigureTransportRuntimeRequest", "TransportRuntimeResponse",
                       b"")


def status(data):
    return _qvt_core.call("status", "StatusRequest", "StatusResponse", data)


@pytest.mark.parametrize("data", [
    b"",
    meta_request("r_trailing") + b"\x00",
    b"\xc1" + meta_request("r_tagged")[:0] + b"\xc0\x60",   # a tagged item
    b"\xbf\x01\x61x\xff",                                   # an indefinite-length map
    b"\xa1\x01",                                            # truncated
])
def test_undecodable_bytes_fail_with_decode_cbor(data):
    with pytest.raises(ValueError) as raised:
        status(data)
    assert str(raised.value) == "decode CBOR failed"


def meta_without(key):
    value = meta("r_missing")
    del value[key]
    return value


@pytest.mark.parametrize("data,debug", [
    (cbor2.dumps([1, 2]), 'WrongType { expected: "map" }'),
    (message(), "MissingKey(1)"),
    (cbor2.dumps({2: "x"}), "MissingKey(1)"),
    (message(None), 'WrongType { expected: "map" }'),
    (message(meta_without(9)), "MissingKey(9)"),
    (message(meta_without(3)), "MissingKey(3)"),
    (message(meta("r", schema=None)), 'WrongType { expected: "text" }'),
    (message(meta(7)), 'WrongType { expected: "text" }'),
    (message(meta("r", dry_run="yes")), 'WrongType { expected: "bool" }'),
    (message(meta("r", policy={1: None, 2: None, 3: 6, 4: None, 5: None, 6: None, 7: None, 8: None})),
     'UnknownEnum { enum_name: "SyncBehavior", value: 6 }'),
    (message(meta("r", transport={1: None, 2: [], 3: 3})), 'UnknownEnum { enum_name: "UrlScheme", value: 3 }'),
    (message(meta("r", transport={1: None, 2: [], 3: "ssh"})), 'WrongType { expected: "int" }'),
    (message(meta("r", selection={1: None, 2: [], 3: [], 4: []})), "MissingKey(5)"),
    (message(meta("r", invocation={1: 5})), 'WrongType { expected: "text" }'),
])
def test_requests_that_do_not_decode_name_their_fault(data, debug):
    with pytest.raises(ValueError) as raised:
        status(data)
    assert str(raised.value) == "decode StatusRequest failed: " + debug


NOWHERE = "/nonexistent/qvt-test/caller"


def capture(data):
    return _qvt_core.call("capture", "CaptureRequest", "CaptureResponse", data)


def test_keys_in_any_order_and_unknown_keys_are_accepted():
    inner = meta("r_order", dry_run=None, policy={8: 2, 7: -10, 6: -3, 5: None, 4: 1, 3: 5, 2: 0, 1: 1},
                 invocation={1: NOWHERE})
    reordered = dict(reversed(list(inner.items())))
    reordered[99] = ["anything", {1: b"\x00"}]
    data = cbor2.dumps({42: 1.5, 1: reordered})  # insertion order kept: not the canonical order
    # Decoded, the request reaches the handler, which finds no workspace there.
    with pytest.raises(RuntimeError) as raised:
        capture(data)
    assert raised.value.code == "WorkspaceNotFound"


def test_dry_run_null_is_accepted():
    with pytest.raises(RuntimeError, match="^WorkspaceNotFound: "):
        capture(message(meta("r_dry", dry_run=None, invocation={1: NOWHERE})))


def test_a_request_that_fails_to_decode_registers_nothing():
    rid = request_id("undecodable")
    broken = meta(rid)
    del broken[9]
    for method, req, resp in [("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse"),
                              ("merge", "MergeRequest", "MergeResponse")]:
        with pytest.raises(ValueError):
            _qvt_core.call(method, req, resp, message(broken))
        with pytest.raises(RuntimeError, match=f"^operation op_{rid} not found$"):
            _qvt_core.try_operation_result("op_" + rid)


WORKSPACE_NOT_FOUND = 2


def merge_call(rid):
    return _qvt_core.call("merge", "MergeRequest", "MergeResponse", request_for("merge", rid))


def test_two_merges_with_one_request_id_the_second_does_nothing():
    rid = request_id("merge")
    with pytest.raises(RuntimeError) as first:
        merge_call(rid)
    # A status outside any workspace: the handler's own refusal.
    assert first.value.code == "WorkspaceNotFound"
    before = _qvt_core.operation_result("op_" + rid)

    with pytest.raises(RuntimeError) as second:
        merge_call(rid)
    assert str(second.value) == f"operation op_{rid} already exists"
    assert not hasattr(second.value, "code")
    assert _qvt_core.operation_result("op_" + rid) == before


def test_a_failed_merge_call_records_its_error():
    rid = request_id("merge_failed")
    with pytest.raises(RuntimeError):
        merge_call(rid)
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[1] == "op_" + rid
    assert result[2] == rid
    assert result[3] == 25
    assert result[4] == 5
    assert result[7] == []
    assert result[8] == [{1: WORKSPACE_NOT_FOUND, 2: "qvt.conf/qvt.yml missing",
                          3: None, 4: None, 5: None, 6: None, 7: None}]
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.merge_operation_response("op_" + rid)
    assert str(raised.value) == f"operation op_{rid} completed without a successful merge response"


def test_a_failed_recorded_call_leaves_events_and_no_result():
    rid = request_id("events_only")
    for _ in range(2):  # a record without a result may run again (here: no workspace where it was called)
        with pytest.raises(RuntimeError, match="^WorkspaceNotFound: "):
            _qvt_core.call("pull_head", "PullHeadRequest", "PullHeadResponse", request_for("pull_head", rid))
    assert _qvt_core.try_operation_result("op_" + rid) is None
    assert _qvt_core.wait_events("op_" + rid, 0, 0) == ([], False)
