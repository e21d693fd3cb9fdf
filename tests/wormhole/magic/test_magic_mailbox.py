"""Runs the mailbox client's live tests against Debian's mailbox server in a private network
namespace."""

import os
import subprocess
import sys

from zorvtest import ensure_private_netns
from magicpeers import Servers


def main():
    ensure_private_netns()
    with Servers() as s:
        env = dict(os.environ, ZORV_MAILBOX_URL=s.url)
        rc = subprocess.call([os.environ["ZORV_MAGIC_LIVE_TESTS"]], env=env, timeout=300)
    sys.exit(rc)


if __name__ == "__main__":
    main()
