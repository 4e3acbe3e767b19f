"""Transport capabilities and the process-wide time-out. Each scenario runs in a fresh process,
since the first backend of a process freezes the time-out for good."""

import pytest

from conftest import run_fresh

IN_USE = "transport timeout is process-wide and already in use; choose it before creating a backend"

HELPERS = """
def configure(ms, version='qvt.protocol/v0'):
    return cbor2.loads(call('configure_transport_runtime', message(ms, version)))[1]
def capabilities(version):
    return cbor2.loads(call('transport_capabilities', message(version)))
def make_backend():
    return fail(lambda: call('capture', message(meta('r1', schema='v0', invocation={1: '/nonexistent/qvt-test'}))))
"""


def test_capabilities_for_the_exact_version_only():
    result = run_fresh(HELPERS + """
result = {
    'ok': {str(k): v for k, v in capabilities('qvt.protocol/v0').items()},
    'refused': [fail(lambda v=v: capabilities(v)) for v in ['qvt.protocol/v1', 'qvt.protocol/v0 ', 'QVT.PROTOCOL/V0']],
    # capabilities make no backend: any value may still be chosen
    'after': configure(1234),
}
""")
    assert result["ok"] == {"1": True, "2": False}
    for refusal in result["refused"]:
        assert refusal == ["RuntimeError",
                           "UnsupportedOperation: unsupported protocol version for transport capabilities",
                           "UnsupportedOperation", "unsupported protocol version for transport capabilities"]
    assert result["after"] == 1234


def test_chosen_before_the_first_backend_then_frozen():
    result = run_fresh(HELPERS + """
result = [configure(5000), configure(7000), configure(7000), make_backend(), configure(7000),
          fail(lambda: configure(3000)), fail(lambda: configure(5000))]
""")
    assert result[:3] == [5000, 7000, 7000]
    assert result[3][2] == "WorkspaceNotFound"  # the capture handler made its backend, then found no workspace
    assert result[4] == 7000
    for refusal in result[5:]:
        assert refusal == ["RuntimeError", "UnsupportedOperation: " + IN_USE, "UnsupportedOperation", IN_USE]


def test_the_first_backend_applies_the_default():
    result = run_fresh(HELPERS + """
make_backend()
result = [configure(3000), fail(lambda: configure(5000)), fail(lambda: configure(0))]
""")
    assert result[0] == 3000
    assert result[1][3] == IN_USE
    assert result[2][3] == IN_USE


@pytest.mark.parametrize("method", ["merge", "remote_identity", "init_from_sources"])
def test_other_backends_freeze_it_too(method):
    result = run_fresh(HELPERS + f"""
fail(lambda: call('{method}', request_for('{method}', 'r1')))
result = fail(lambda: configure(4000))
""")
    assert result[3] == IN_USE


def test_refusals_in_their_order():
    result = run_fresh(HELPERS + """
result = [
    fail(lambda: configure(2147483648)),
    fail(lambda: configure(-2147483649)),
    fail(lambda: configure(-1)),
    fail(lambda: configure(-1, 'qvt.protocol/v9')),
    fail(lambda: _qvt_core.call('configure_transport_runtime', 'TransportRuntimeRequest', 'TransportRuntimeResponse',
                                message(None, 'qvt.protocol/v0'))),
    fail(lambda: _qvt_core.call('configure_transport_runtime', 'TransportRuntimeRequest', 'TransportRuntimeResponse',
                                message('5000', 'qvt.protocol/v0'))),
    configure(0),
]
""")
    assert result[0][2:] == ["InvalidRequest", "transport timeout is outside the supported millisecond range"]
    assert result[1][2:] == ["InvalidRequest", "transport timeout is outside the supported millisecond range"]
    assert result[2][2:] == ["InvalidRequest", "transport timeout cannot be negative"]
    assert result[3][2:] == ["UnsupportedOperation", "unsupported protocol version for transport runtime"]
    for malformed in result[4:6]:
        assert malformed == ["ValueError", 'decode TransportRuntimeRequest failed: WrongType { expected: "int" }',
                             None, None]
    assert result[6] == 0
