"""`submit`: the accepted envelope at once, one worker per operation, results read by identifier."""

import time

import pytest

import _qvt_core
from conftest import (INTERNAL_ERROR, SUBMIT_ROWS, decode, encode, message, meta, request_for,
                      request_id)

ACTOR = {1: {1: "alice", 2: None, 3: None, 4: None}, 2: None, 3: None, 4: None}


def submit(method, req, resp, data):
    return _qvt_core.submit(method, req, resp, data)


def wait_result(operation_id):
    return decode(_qvt_core.operation_result(operation_id))


@pytest.mark.parametrize("method", ["status", "ls", "Push", "push ", "merge_operation_response"])
def test_only_the_nine_methods_can_be_submitted(method):
    with pytest.raises(ValueError) as raised:
        _qvt_core.submit(method, "PushRequest", "PushResponse", request_for("push", "r_never"))
    assert str(raised.value) == "unsupported qvt-core method: " + method
    assert not hasattr(raised.value, "code")


# Every handler runs on the worker and its failure becomes the result; a caller directory that holds no
# workspace fails the commands that need one. The cloning commands and merge have tests of their own
# (test_cloning.py, test_materialize.py, test_merge_status.py).
@pytest.mark.parametrize("method,req,resp,action",
                         [row for row in SUBMIT_ROWS
                          if row[0] not in ("merge", "init_from_sources", "clone_workspace")])
def test_accepted_envelope_then_a_failed_result(method, req, resp, action, tmp_path):
    rid = request_id(method)
    invocation = {1: str(tmp_path / "no-workspace"), 2: None}
    accepted = submit(method, req, resp,
                      request_for(method, rid, schema="s-9", attribution=ACTOR, invocation=invocation))
    envelope_meta = {1: rid, 2: "s-9", 3: action, 4: 0, 5: "op_" + rid, 6: None, 7: ACTOR, 8: None}
    assert accepted == encode({1: {1: envelope_meta, 2: [], 3: []}})

    result = wait_result("op_" + rid)
    assert result[1] == "op_" + rid
    assert result[2] == rid
    assert result[3] == action
    assert result[4] == 5
    assert result[5] <= result[6]
    assert result[7] == []
    assert result[8] == [{1: INTERNAL_ERROR,
                          2: "RuntimeError: WorkspaceNotFound: qvt.conf/qvt.yml missing",
                          3: None, 4: None, 5: None, 6: None, 7: None}]
    assert result[9] is None and result[10] is None
    assert decode(_qvt_core.try_operation_result("op_" + rid)) == result
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.merge_operation_response("op_" + rid)
    assert str(raised.value) == f"operation op_{rid} completed without a successful merge response"


def test_the_operation_is_readable_as_soon_as_submit_returns():
    rid = request_id("at_once")
    submit("push", "PushRequest", "PushResponse", request_for("push", rid))
    events, _ = _qvt_core.wait_events("op_" + rid, 0, 0)
    assert events == []
    _qvt_core.try_operation_result("op_" + rid)  # None or the result, never "not found"


def test_a_completed_operation_is_not_run_again():
    rid = request_id("again")
    submit("push", "PushRequest", "PushResponse", request_for("push", rid))
    first = wait_result("op_" + rid)
    time.sleep(0.01)
    accepted = decode(submit("push", "PushRequest", "PushResponse", request_for("push", rid)))
    assert accepted[1][1][4] == 0
    time.sleep(0.05)
    assert wait_result("op_" + rid) == first
    # A call of a recorded row refuses an operation that already has its result.
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("push", "PushRequest", "PushResponse", request_for("push", rid))
    assert str(raised.value) == f"operation op_{rid} is already complete"
    assert not hasattr(raised.value, "code")


def test_a_request_that_fails_to_decode_registers_nothing():
    rid = request_id("bad")
    broken = meta(rid, dry_run=3)
    for method, req, resp, _ in SUBMIT_ROWS:
        with pytest.raises(ValueError) as raised:
            submit(method, req, resp, message(broken))
        assert str(raised.value) == f'decode {req} failed: WrongType {{ expected: "bool" }}'
    with pytest.raises(RuntimeError, match=f"^operation op_{rid} not found$"):
        _qvt_core.try_operation_result("op_" + rid)


def test_names_are_checked_before_the_bytes():
    with pytest.raises(ValueError, match="^push expects PushRequest, got StatusRequest$"):
        submit("push", "StatusRequest", "StatusResponse", b"")
    with pytest.raises(ValueError, match="^merge returns MergeResponse, got PushResponse$"):
        submit("merge", "MergeRequest", "PushResponse", b"")
    with pytest.raises(ValueError, match="^decode CBOR failed$"):
        submit("merge", "MergeRequest", "MergeResponse", b"")


def test_merge_submission():
    rid = request_id("merge")
    accepted = decode(submit("merge", "MergeRequest", "MergeResponse", request_for("merge", rid)))
    assert accepted == {
        1: {1: {1: rid, 2: "schema-1", 3: 25, 4: 0, 5: "op_" + rid, 6: None, 7: None, 8: None}, 2: [], 3: []},
        2: None, 3: 0, 4: False, 5: {key: 0 for key in range(1, 12)}, 6: [], 7: [],
        8: None, 9: None, 10: None, 11: None,
    }
    with pytest.raises(RuntimeError) as again:
        submit("merge", "MergeRequest", "MergeResponse", request_for("merge", rid))
    assert str(again.value) == f"operation op_{rid} already exists"

    result = wait_result("op_" + rid)
    assert result[3] == 25 and result[4] == 5
    # The merge worker keeps the handler's own error, not an InternalError rendering.
    assert result[8][0][1] == 2  # WorkspaceNotFound: a status outside any workspace
    assert result[8][0][2] == "qvt.conf/qvt.yml missing"
    with pytest.raises(RuntimeError, match=f"^operation op_{rid} completed without a successful merge response$"):
        _qvt_core.merge_operation_response("op_" + rid)
