"""The blocking readers: the interpreter lock is released while they wait, and signals get through."""

import _thread
import threading
import time

import pytest

import _qvt_core
from conftest import request_for, request_id


def running_operation():
    """An operation registered by a recorded row whose handler failed: it never gets a result."""
    rid = request_id("running")
    with pytest.raises(RuntimeError):
        _qvt_core.call("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                       request_for("init_from_sources", rid))
    return "op_" + rid


def test_wait_events_answers_at_once_with_a_zero_time_out():
    operation_id = running_operation()
    start = time.monotonic()
    assert _qvt_core.wait_events(operation_id, 0, 0) == ([], False)
    assert time.monotonic() - start < 0.5


def test_wait_events_waits_its_time_out_without_the_interpreter_lock():
    operation_id = running_operation()
    counted = 0
    done = threading.Event()

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    answer = _qvt_core.wait_events(operation_id, 0, 400)
    waited = time.monotonic() - start
    done.set()
    counter.join()
    assert answer == ([], False)
    assert 0.35 <= waited < 5
    assert counted > 1000


@pytest.mark.parametrize("reader", [
    lambda op: _qvt_core.operation_result(op),
    lambda op: _qvt_core.merge_operation_response(op),
    lambda op: _qvt_core.wait_events(op, 0, 2**64 - 1),
])
def test_a_blocked_reader_can_be_interrupted(reader):
    operation_id = running_operation()
    ran_meanwhile = threading.Event()

    def interrupt():
        ran_meanwhile.set()
        _thread.interrupt_main()

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        reader(operation_id)
    timer.join()
    assert ran_meanwhile.is_set()
    assert time.monotonic() - start < 5


def test_other_threads_run_while_one_waits_for_a_result():
    rid = request_id("blocked")
    operation_id = running_operation()
    outcome = []

    def waiter():
        try:
            _qvt_core.operation_result(operation_id)
        except KeyboardInterrupt:  # pragma: no cover - only the main thread gets signals
            outcome.append("interrupted")

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    time.sleep(0.1)
    # The waiter blocks without the lock: this thread can run a whole submission meanwhile.
    _qvt_core.submit("push", "PushRequest", "PushResponse", request_for("push", rid))
    assert _qvt_core.operation_result("op_" + rid)
    assert thread.is_alive()
