"""Prints SPAKE2 known answers from python-spake2 as JSON: for each case both sides' entropy, their
messages and the key they agree on. Entropy is derived from a seed so that runs are repeatable."""

import hashlib
import json
import sys

from spake2 import SPAKE2_Symmetric

CASES = [
    (b"", b""),
    (b"password", b""),
    (b"4-purple-sausages", b"lothar.com/wormhole/text-or-file-xfer"),
    (b"7-aardvark-adroitness", b"zorv.app/tunnel/v1"),
    ("ümlaut-ß-код".encode(), b"identity with spaces"),
    (b"\x00\xff" * 40, b"x" * 200),
]



out = []
for i, (pw, ident) in enumerate(CASES):
    ea = hashlib.sha512(b"a%d" % i).digest()
    eb = hashlib.sha512(b"b%d" % i).digest()
    a = SPAKE2_Symmetric(pw, idSymmetric=ident, entropy_f=lambda n, e=ea: e[:n])
    b = SPAKE2_Symmetric(pw, idSymmetric=ident, entropy_f=lambda n, e=eb: e[:n])
    ma, mb = a.start(), b.start()
    ka, kb = a.finish(mb), b.finish(ma)
    assert ka == kb
    out.append({"password": pw.hex(), "identity": ident.hex(), "entropy_a": ea.hex(), "entropy_b": eb.hex(),
                "message_a": ma.hex(), "message_b": mb.hex(), "key": ka.hex()})
json.dump(out, sys.stdout)
