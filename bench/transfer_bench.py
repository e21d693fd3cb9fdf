#!/usr/bin/env python3
"""The quick one of the two transfer benchmarks: one random file sent with `zorv` (the program a
user runs) through `zorv relay` on loopback, against the same bytes through a socat relay chain, in
interleaved rounds; prints the medians with their spread, the phases and both ends' peak memory.
bench/transfer_compare.py runs the full set (Magic Wormhole, text, a folder of small files).

usage: transfer_bench.py [--size-mib N] [--rounds N] [--zorv PATH] [--zorv-before PATH] [--zorv-arg=OPTION ...] [--tmp DIR]
(needs root: runs itself in a private network namespace)
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer_compare as tc  # noqa: E402


def main():
    ap = tc.options(__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.set_defaults(rounds=3)
    args = ap.parse_args()
    zorv, socat, _, _ = tc.prepare(args, socat=True, wormhole=False)
    work = tempfile.mkdtemp(prefix="zorv-bench-", dir=args.tmp)
    try:
        size = args.size_mib * tc.MIB
        results = tc.file_case(args, zorv, socat, None, None, work, size)
        tc.report(size, results, args.rounds)
    finally:
        tc.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all(r.ok for r in results.values()) else 1)


if __name__ == "__main__":
    main()
