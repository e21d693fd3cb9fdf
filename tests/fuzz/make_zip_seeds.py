#!/usr/bin/env python3
"""Archive seeds the project's own writer never makes: deflated entries, a repeated entry (the
overwrite question), explicit folder entries with modes, and names a receiver must refuse."""
import io
import sys
import zipfile
from pathlib import Path

out = Path(sys.argv[1]) / "fuzz_zip"
out.mkdir(parents=True, exist_ok=True)


def archive(name, entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        for entry, data, mode in entries:
            info = zipfile.ZipInfo(entry, date_time=(2024, 5, 17, 12, 30, 0))
            info.compress_type = method
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)
    (out / name).write_bytes(buf.getvalue())


archive("deflated", [("d/", b"", 0o40755), ("d/a.txt", b"alpha " * 40, 0o100644), ("d/x", b"", 0o100600)])
archive("repeated", [("r/same.txt", b"first", 0o100644), ("r/same.txt", b"second", 0o100644)])
archive("escape", [("ok.txt", b"ok", 0o100644), ("../outside.txt", b"no", 0o100644)], zipfile.ZIP_STORED)
archive("symlink", [("l/target", b"t", 0o100644), ("l/link", b"../../x", 0o120777)], zipfile.ZIP_STORED)
