"""The blocking readers: the interpreter lock is released while they wait, and signals get through."""

import _thread
import socket
import threading
import time

import pytest

import _qvt_core
from conftest import message, meta, request_for, request_id

# Listeners that never accept, kept open for the life of the process: a clone from one waits for
# the transport time-out (3 s, chosen by no test of this process) before its operation completes.
_SILENT = []
# Events are numbered from 0: none of these operations gets this far.
BEYOND_ANY_EVENT = 1000


def running_operation(tmp_path):
    """A submitted init whose only source never answers: it runs, without a result, for the time-out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    _SILENT.append(listener)
    rid = request_id("running")
    source = {1: f"http://127.0.0.1:{listener.getsockname()[1]}/r.git", 2: None, 3: None, 4: None}
    _qvt_core.submit("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse",
                     message(meta(rid), str(tmp_path / "ws"), [source], None, None))
    return "op_" + rid


def test_wait_events_answers_at_once_with_a_zero_time_out(tmp_path):
    operation_id = running_operation(tmp_path)
    start = time.monotonic()
    assert _qvt_core.wait_events(operation_id, BEYOND_ANY_EVENT, 0) == ([], False)
    assert time.monotonic() - start < 0.5


def test_wait_events_waits_its_time_out_without_the_interpreter_lock(tmp_path):
    operation_id = running_operation(tmp_path)
    counted = 0
    done = threading.Event()

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    answer = _qvt_core.wait_events(operation_id, BEYOND_ANY_EVENT, 400)
    waited = time.monotonic() - start
    done.set()
    counter.join()
    assert answer == ([], False)
    assert 0.35 <= waited < 5
    assert counted > 1000


@pytest.mark.parametrize("reader", [
    lambda op: _qvt_core.operation_result(op),
    lambda op: _qvt_core.merge_operation_response(op),
    lambda op: _qvt_core.wait_events(op, BEYOND_ANY_EVENT, 2**64 - 1),
])
def test_a_blocked_reader_can_be_interrupted(reader, tmp_path):
    operation_id = running_operation(tmp_path)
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


def test_other_threads_run_while_one_waits_for_a_result(tmp_path):
    rid = request_id("blocked")
    operation_id = running_operation(tmp_path)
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
