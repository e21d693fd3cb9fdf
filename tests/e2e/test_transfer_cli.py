"""Text and standard input through the real command line: `zorv send --text`, piped input, and
`zorv --yes` with the code phrase in ZORV_SECRET, through `zorv relay` on loopback."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_transfer as t

ZORV = os.environ.get("ZORV_BIN", "")


class CliTransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = tempfile.mkdtemp(prefix="zorv-e2e-cfg-")
        cls.env = dict(os.environ, ZORV_CONFIG_DIR=cls.cfg)
        with open(os.path.join(cls.cfg, "relay.err"), "wb") as err:
            cls.relay = subprocess.Popen([ZORV, "relay", "--host", "127.0.0.1", "--ports", "9009,9010,9011,9012,9013"],
                                         stdout=subprocess.DEVNULL, stderr=err, env=cls.env)
        t.wait_for_port(9013)

    @classmethod
    def tearDownClass(cls):
        cls.relay.terminate()
        cls.relay.wait(30)
        shutil.rmtree(cls.cfg, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-e2e-cli-")
        self.src, self.dst = os.path.join(self.work, "s"), os.path.join(self.work, "r")
        os.makedirs(self.src)
        os.makedirs(self.dst)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def transfer(self, code, send_args, stdin_data=None):
        global_args = ["--relay", "127.0.0.1:9009", "--disable-clipboard"]
        with open(os.path.join(self.work, "send.err"), "wb") as err:
            sender = subprocess.Popen([ZORV] + global_args + ["send", "--code", code, "--no-local"] + send_args,
                                      cwd=self.src, stdin=subprocess.PIPE if stdin_data else subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err, env=self.env)
        if stdin_data:
            sender.stdin.write(stdin_data)
            sender.stdin.close()
        r = subprocess.run([ZORV] + global_args + ["--yes"], cwd=self.dst, capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=dict(self.env, ZORV_SECRET=code))
        rc = sender.wait(60)
        with open(os.path.join(self.work, "send.err")) as f:
            self.assertEqual(rc, 0, f.read())
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def test_text_is_shown(self):
        r = self.transfer("6789-text-only-here", ["--text", "a short note"])
        self.assertIn(b"a short note", r.stdout)
        self.assertEqual(os.listdir(self.dst), [])

    def test_standard_input_arrives(self):
        data = os.urandom(300_000)
        self.transfer("6790-piped-input-here", [], stdin_data=data)
        names = os.listdir(self.dst)
        self.assertEqual(len(names), 1, names)
        self.assertTrue(names[0].startswith("zorv-stdin-"))
        with open(os.path.join(self.dst, names[0]), "rb") as f:
            self.assertTrue(f.read() == data)


if __name__ == "__main__":
    if not ZORV:
        print("ZORV_BIN is not set", file=sys.stderr)
        sys.exit(1)
    t.ensure_private_netns()
    unittest.main(verbosity=2)
