"""The road of `call`: method lookup, message-name checks, decoding, preparation and the handler."""

import time

import cbor2
import pytest

import _qvt_core
from conftest import (BODIES, CALL_ROWS, INTERNAL_ERROR, MESSAGES, RECORDED_ROWS, decode, encode, message, meta,
                      meta_request, request_for, request_id)

NOWHERE = "/nonexistent/qvt-test/caller"
NOT_BUILT = "is not supported by this qvt-core build"
# ActionKind wire values of the rows that register their operation.
RECORDED_ACTIONS = {"init_from_sources": 1, "add_existing_repo": 2, "materialize": 4, "pull_head": 8,
                    "pull_snapshot": 9, "push": 10, "repo_sync": 16, "clone_workspace": 19, "clone_repo_member": 22,
                    "attach_repo_member": 24, "clone_local_workspace": 27, "local_family": 28}
FAILED = 5


def row_request(method, rid):
    """A request of `method` that its handler refuses or answers without touching anything: the caller stands in
    a directory that does not exist, and the transport rows get values they refuse."""
    if method == "transport_capabilities":
        return message("qvt.protocol/no-such-version")
    if method == "configure_transport_runtime":
        return message(-1, "qvt.protocol/v0")
    return request_for(method, rid, invocation={1: NOWHERE})


@pytest.mark.parametrize("method", ["LS", "ls ", " ls", "list", "Status", "", "lsx", "l"])
def test_unknown_method_names_are_refused_without_looking_further(method):
    with pytest.raises(ValueError) as raised:
        _qvt_core.call(method, "no such message", "nor this", b"\xff garbage")
    assert type(raised.value) is ValueError
    assert str(raised.value) == "unsupported qvt-core method: " + method
    assert not hasattr(raised.value, "code")


@pytest.mark.parametrize("method,request_message,response_message", CALL_ROWS)
def test_every_row_of_the_table_reaches_a_built_handler(method, request_message, response_message):
    try:
        _qvt_core.call(method, request_message, response_message, row_request(method, request_id(method)))
    except RuntimeError as error:
        # The handler's own refusal, never the answer of a row whose command is missing from the build.
        assert NOT_BUILT not in str(error)
        assert hasattr(error, "code"), str(error)


def test_the_recorded_rows_are_the_rows_the_table_registers():
    assert set(RECORDED_ACTIONS) == RECORDED_ROWS
    for method, request_message, response_message in CALL_ROWS:
        rid = request_id(method)
        try:
            _qvt_core.call(method, request_message, response_message, row_request(method, rid))
        except RuntimeError:
            pass
        if method in RECORDED_ROWS:
            assert _qvt_core.try_operation_result("op_" + rid) is not None, method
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


@pytest.mark.parametrize("method", sorted(RECORDED_ACTIONS))
def test_a_failed_recorded_call_records_its_failure_at_once(method):
    rid = request_id(method)
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call(method, *MESSAGES[method], row_request(method, rid))
    # Read without waiting: a failed call that left no result would make a waiting reader wait for ever.
    stored = _qvt_core.try_operation_result("op_" + rid)
    assert stored is not None
    result = decode(stored)
    assert (result[1], result[2], result[3], result[4]) == ("op_" + rid, rid, RECORDED_ACTIONS[method], FAILED)
    assert [(e[1], e[2]) for e in result[8]] == [(INTERNAL_ERROR, "RuntimeError: " + str(raised.value))]
    assert decode(_qvt_core.operation_result("op_" + rid)) == result
    assert _qvt_core.wait_events("op_" + rid, 0, 0)[1] is True
    # The operation is complete: the same request is not run again.
    with pytest.raises(RuntimeError, match=f"^operation op_{rid} is already complete$"):
        _qvt_core.call(method, *MESSAGES[method], row_request(method, rid))


# --- bounded identity fields and paths ---------------------------------------------------------------------------

def _identity(name="Ann", email="ann@example.com"):
    return {1: name, 2: email, 3: None, 4: None}


def _attribution(actor=None, author=None, committer=None, credential=None):
    return {"attribution": {1: actor, 2: author, 3: committer, 4: credential}}


def _actor(actor_id="act_1", **fields):
    return {1: actor_id, 2: fields.get("display_name"), 3: fields.get("email"), 4: fields.get("authority")}


# field, method, how the field's value goes into the request (meta fields, body keys)
BOUNDED_FIELDS = [
    ("attribution.git_author.name", "commit", lambda v: (_attribution(author=_identity(name=v)), {})),
    ("attribution.git_author.email", "commit", lambda v: (_attribution(author=_identity(email=v)), {})),
    ("attribution.git_committer.name", "commit", lambda v: (_attribution(committer=_identity(name=v)), {})),
    ("attribution.git_committer.email", "commit", lambda v: (_attribution(committer=_identity(email=v)), {})),
    ("attribution.actor.actor_id", "status", lambda v: (_attribution(actor=_actor(v)), {})),
    ("attribution.actor.display_name", "status", lambda v: (_attribution(actor=_actor(display_name=v)), {})),
    ("attribution.actor.email", "status", lambda v: (_attribution(actor=_actor(email=v)), {})),
    ("attribution.actor.authority", "status", lambda v: (_attribution(actor=_actor(authority=v)), {})),
    ("attribution.credential_ref", "status", lambda v: (_attribution(credential=v), {})),
    # Every answer's metadata echoes these two.
    ("request_id", "status", lambda v: ({"rid": v}, {})),
    ("schema_version", "status", lambda v: ({"schema": v}, {})),
    ("workspace.root", "status", lambda v: ({"workspace": {1: v, 2: None}}, {})),
    ("invocation.caller_cwd", "ls", lambda v: ({"invocation": {1: v}}, {})),
    ("root", "create_workspace", lambda v: ({}, {2: v})),
    ("root", "init_from_sources", lambda v: ({}, {2: v})),
    ("destination", "clone_workspace", lambda v: ({}, {3: v})),
]


def _bounded_request(method, place, value, extra=None):
    meta_fields, body = place(value)
    rid = meta_fields.pop("rid", request_id("bound"))
    return encode({1: meta(rid, **meta_fields), **BODIES[method], **body, **(extra or {})})


def _timed_call(method, data):
    """Seconds of processor time the call took (which grows far less than the time on the clock with the load of
    a machine running many tests side by side), and what it raised (None when it answered)."""
    started = time.process_time()
    try:
        _qvt_core.call(method, *MESSAGES[method], data)
    except (RuntimeError, ValueError) as raised:
        return time.process_time() - started, raised
    return time.process_time() - started, None


@pytest.mark.parametrize("field,method,place", BOUNDED_FIELDS, ids=[f"{m}:{f}" for f, m, _ in BOUNDED_FIELDS])
def test_an_identity_field_or_path_over_its_bound_is_refused_at_once_naming_it(field, method, place):
    # An absolute path, so that a path field gets as far as its own handling when it is within its bound.
    huge = "/" + "a" * (4 << 20)
    # The same request with the field short and as many bytes under a key no request knows: decoding
    # costs the same, so what the field itself costs shows as the difference.
    baseline, _ = _timed_call(method, _bounded_request(method, place, "/short", {99: huge}))
    elapsed, error = _timed_call(method, _bounded_request(method, place, huge))
    assert isinstance(error, RuntimeError)
    assert (error.code, error.machine_message) == ("InvalidRequest", f"{field} is longer than 4096 bytes")
    assert elapsed < baseline + 1.0

    # At the bound the length is no reason to refuse: whatever the request meets next, it is not that.
    at_bound = "/nonexistent/" + "a" * (4096 - len("/nonexistent/"))
    _, error = _timed_call(method, _bounded_request(method, place, at_bound))
    assert error is None or "is longer than" not in str(error)

    # One byte over the bound is refused as the huge field is.
    _, error = _timed_call(method, _bounded_request(method, place, at_bound + "a"))
    assert isinstance(error, RuntimeError)
    assert (error.code, error.machine_message) == ("InvalidRequest", f"{field} is longer than 4096 bytes")
