"""A tiny request builder: plov messages are CBOR maps with integer keys 1..N."""

import cbor2


def message(*fields):
    """Encode the fields as a plov message: the n-th argument goes under key n."""
    return cbor2.dumps({index: value for index, value in enumerate(fields, start=1)}, canonical=True)


def decode(data):
    return cbor2.loads(data)
