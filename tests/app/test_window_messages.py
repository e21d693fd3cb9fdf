"""Real `zorv` windows driven as a user drives them, against a `zorv relay` and command-line peers on
127.0.0.1 in a private network (and mount) namespace: what a window says must be what happened, in
the user's language (a save that could not go where it was asked says where it went, a save all's
notices agree with its status, a pasted link with a line end is a link, a receive folder that
refuses files is named, a log export without a Downloads folder says so, a pasted link never drops
a stored relay password, and every text the window shows is translated)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from zorvtest import ensure_private_netns, write_random
from window_case import WindowCase
from zorv_windows import ZORV, Relay, Window, link_lines, new_base, wait_until

CODE = "7342-window-messages-meet"
LANGUAGES = ("ja-JP", "ru-RU", "tr-TR", "zh-CN")
SHOTS = os.environ.get("ZORV_SHOT_DIR", tempfile.gettempdir())


def escaped(text):
    """A text as the driver's setclip takes it on one line."""
    return text.replace("\\", "\\\\").replace("\n", "\\n")


class ReceivedWindow(Window):
    def __init__(self, *args, received=(), **kwargs):
        self.received = received
        super().__init__(*args, **kwargs)

    def _start(self, paths=()):
        if self.received:
            recv = os.path.join(self.root, "recv")
            os.makedirs(recv)
            for n, name in enumerate(self.received):
                write_random(os.path.join(recv, name), 1000 + n, n + 1)
            self.received = ()
        super()._start(paths)


class WindowMessages(WindowCase):
    def window(self, name, tab, prefs=None, env_over=None, paths=(), received=()):
        """A window; received: names of files already in its receive folder when it starts."""
        w = ReceivedWindow(self.base, name, dict(self.prefs, tab=tab, **(prefs or {})), paths, env_over,
                           received=received)
        self.addCleanup(w.close)
        if paths:
            wait_until(lambda: "done " + " ".join(paths) in w.output(), "the queue from the command line")
        return w

    def read_only(self, folder):
        self.small_disk(folder, "ro,size=1m")

    def downloads(self, w):
        folder = os.path.join(w.dir, "home", "Downloads")
        os.makedirs(folder, exist_ok=True)
        return folder

    def toasts(self, w, verb="toasts"):
        """The notices so far: their messages, or (toastsshown) their texts as shown."""
        return [t for t in w.ask(verb).split("|") if t]

    def test_save_one_that_cannot_go_there_says_where_it_went(self):
        self.read_only(os.path.join(self.base, "read-only"))
        cases = (("a read-only folder", os.path.join(self.base, "read-only", "a.txt"), "Read-only file system"),
                 ("a missing folder", os.path.join(self.base, "missing", "a.txt"), "No such file or directory"))
        for n, (what, chosen, cause) in enumerate(cases):
            with self.subTest(what):
                r = self.window("saver%d" % n, 1, received=["a.txt"])
                downloads = self.downloads(r)
                wait_until(lambda: r.ask("labels", "recvList") == "a.txt", "the received file's row")
                r.do("rowclick", "recvList", "recvSave a.txt")
                wait_until(lambda: r.shown("fileSaveDialog"), "the save dialog")
                r.do("set", "fileNameEdit", chosen)
                r.do("accept", "fileSaveDialog")
                went = os.path.join(downloads, "a.txt")
                want = "Not saved there (open %s: %s): saved to %s instead" % (chosen, cause, went)
                wait_until(lambda: r.text("recvStatus") == want, "the status: " + r.text("recvStatus"))
                self.assertIn(want, self.toasts(r))
                self.assertTrue(os.path.isfile(went))
                self.assertFalse(os.path.exists(os.path.join(r.root, "recv", "a.txt")))

    def test_a_long_notice_shows_its_whole_text(self):
        # A save that went elsewhere, in Russian: several wrapped lines and a path too long for one.
        os.makedirs(SHOTS, exist_ok=True)
        chosen = os.path.join(self.base, "missing", "a.txt")
        # The width the window starts with, its narrowest, a wide one.
        for width in (None, 350, 700):
            with self.subTest(width):
                r = self.window("notice%s" % width, 1, prefs={"lang": "ru-RU"}, received=["a.txt"])
                went = os.path.join(self.downloads(r), "a.txt")
                if width:
                    r.do("resize", str(width), "700")
                    wait_until(lambda: r.ask("size") == "%d 700" % width, "the size: " + r.ask("size"))
                wait_until(lambda: r.ask("labels", "recvList") == "a.txt", "the received file's row")
                r.do("rowclick", "recvList", "recvSave a.txt")
                wait_until(lambda: r.shown("fileSaveDialog"), "the save dialog")
                r.do("set", "fileNameEdit", chosen)
                r.do("accept", "fileSaveDialog")
                wait_until(lambda: any(went in t for t in self.toasts(r)), "the notice: %s" % self.toasts(r))
                wait_until(lambda: r.ask("resting", "toast") == "1", "the notice at rest")
                r.do("shot", os.path.join(SHOTS, "notice-save-elsewhere-ru-RU-%s.png" % (width or "start")))
                self.assertEqual(r.ask("fits", "toastText"), "1", "the notice's text is cut")
                r.close()

    def test_save_all_notices_agree_with_its_status(self):
        # A name that exists in Downloads, and whose free form "name (1).txt" is too long for a name.
        long_name = "n" * 248 + ".txt"
        r = self.window("saver", 1, received=["a.txt", "b.txt", "c.txt", long_name])
        downloads = self.downloads(r)
        with open(os.path.join(downloads, long_name), "w") as f:
            f.write("there before")
        wait_until(lambda: len(r.ask("labels", "recvList").split("|")) == 4, "the received rows")
        r.do("click", "saveAllDownloadsButton")
        wait_until(lambda: r.text("recvStatus").startswith("Saved 3 of 4 entries to Download; not saved: "),
                   "the status: " + r.text("recvStatus"))
        status = r.text("recvStatus")
        self.assertTrue(status.endswith("File name too long"), status)
        self.assertEqual(r.ask("labels", "recvList"), long_name)
        with open(os.path.join(downloads, long_name)) as f:
            self.assertEqual(f.read(), "there before")
        # One notice, of what happened; long names in it lose their middles, never their ends.
        self.assertEqual(wait_until(lambda: self.toasts(r), "the notices"), [status])
        shown = self.toasts(r, "toastsshown")[0]
        self.assertNotEqual(shown, status)
        self.assertTrue(shown.startswith("Saved 3 of 4 entries to Download; not saved: nnnn"), shown)
        self.assertTrue(shown.endswith(" (1).txt: File name too long"), shown)
        self.assertEqual(len(shown.split("…")), 3, shown)

    def test_rows_a_save_all_leaves_keep_their_bars(self):
        # What a save all could not save stays listed as it was: whole, its bar full, with its save.
        long_name = "n" * 248 + ".txt"

        def name_taken(downloads):
            with open(os.path.join(downloads, long_name), "w") as f:
                f.write("there before")
        # What: the received files, what is done to Downloads, the status's start, the rows left.
        cases = (("a name too long for Downloads", ["a.txt", long_name], name_taken, "Saved 1 of 2 ", [long_name]),
                 ("a read-only Downloads", ["a.txt", "b.txt"], self.read_only, "Saved 0 of 2 ", ["a.txt", "b.txt"]))
        os.makedirs(SHOTS, exist_ok=True)
        for n, (what, names, spoil, saved, left) in enumerate(cases):
            with self.subTest(what):
                r = self.window("saver%d" % n, 1, received=names)
                spoil(self.downloads(r))
                wait_until(lambda: len(r.ask("labels", "recvList").split("|")) == len(names), "the received rows")
                r.do("click", "saveAllDownloadsButton")
                wait_until(lambda: r.text("recvStatus").startswith(saved), "the status: " + r.text("recvStatus"))
                self.assertEqual(r.ask("labels", "recvList"), "|".join(left))
                for name in left:
                    size = 1000 + names.index(name)
                    wait_until(lambda: r.row_bar("recvList", name) == (size, size),
                               "the full bar of %s: %s" % (name, r.row_bar("recvList", name)))
                    self.assertEqual(r.ask("rowshown", "recvList", "recvSave", name), "1")
                r.do("shot", os.path.join(SHOTS, "save-all-left-%d.png" % n))

    def test_a_share_link_with_a_line_end_is_a_link(self):
        r = self.window("receiver", 0)
        r.do("set", "sendCode", CODE)
        r.do("setclip", "nothing yet")
        r.do("click", "copyCodeButton")
        link = wait_until(lambda: r.ask("clip").startswith("https://") and r.ask("clip"), "a share link")
        r.do("tab", "1")
        for tail in ("\n", "\r\n", "  \n"):
            with self.subTest(repr(tail)):
                r.do("set", "recvCode", "")
                r.do("setclip", escaped(link + tail))
                r.do("click", "pasteLinkButton")
                self.assertEqual(r.text("recvCode"), CODE)

    def test_a_receive_folder_that_refuses_files_is_named(self):
        r = self.window("receiver", 1)
        recv = os.path.join(r.root, "recv")
        self.read_only(recv)
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        want = "Cannot receive: the receive folder %s cannot be written (Read-only file system)" % recv
        wait_until(lambda: r.text("recvStatus") == want, "the status: " + r.text("recvStatus"))
        self.assertIn(want, self.toasts(r))
        self.assertTrue(r.shown("downloadButton"))

    def test_log_export_without_a_downloads_folder_says_so(self):
        w = self.window("exporter", 2, env_over={"ZORV_NO_DIALOGS": "1"})
        wait_until(lambda: w.shown("exportLog"), "the export button")
        w.do("click", "exportLog")
        wait_until(lambda: w.shown("exportInfo"), "the export's message")
        missing = os.path.join(w.dir, "home", "Downloads")
        self.assertEqual(w.text("qt_msgbox_label"), "zorvdebuglog.txt not saved: The Downloads folder %s is missing\n"
                         "The log is on the clipboard." % missing)

    def test_a_link_never_drops_a_stored_relay_password(self):
        # The sender's profile home is this relay; the receiver's home is another, with a password.
        s = self.window("sender", 0, {"relay-profiles": json.dumps([{"name": "home", "address": self.relay.address,
                                                                     "address6": "", "ports": self.relay.ports_text}]),
                                      "current-relay": "home"})
        s.do("set", "sendCode", CODE)
        s.do("setclip", "nothing yet")
        s.do("click", "copyCodeButton")
        link = wait_until(lambda: s.ask("clip").startswith("https://") and s.ask("clip"), "a share link")
        self.assertEqual(link_lines(link)[1:3], ["home", self.relay.address])
        other = "192.0.2.1:9009"
        home = {"name": "home", "address": other, "address6": "", "ports": "9009", "password": "home-pw",
                "socks4": "", "connect": ""}

        def paste(r):
            r.do("setclip", escaped(link))
            r.do("click", "pasteLinkButton")
            self.assertEqual(r.text("recvCode"), CODE)

        def put_away(r):
            # Opened while the window is away: told once it is back.
            r.do("hide")
            r.do("intent", link)
            wait_until(lambda: r.prefs().get("current-relay") == "home (2)", "the new profile")
            self.assertFalse([t for t in self.toasts(r) if "home keeps its password" in t])
            r.do("show")
        # How the link arrives: pasted on the Receive tab, opened with the app (a phone's intent),
        # and opened with it while its window is away.
        cases = (("pasted", paste, {}), ("opened with the app", lambda r: r.do("intent", link), {"ZORV_AS_MOBILE": "1"}),
                 ("opened while away", put_away, {"ZORV_AS_MOBILE": "1"}))
        told = {}
        for n, (what, arrive, env) in enumerate(cases):
            with self.subTest(what):
                r = self.window("receiver%d" % n, 1, {"relay-profiles": json.dumps([home]), "current-relay": "home",
                                                      "relay-address": other, "relay-ports": "9009"}, env_over=env)
                arrive(r)
                # The link's relay is chosen, without the password; home keeps it, for its own relay.
                wait_until(lambda: r.prefs().get("current-relay") == "home (2)", "the new profile: " + json.dumps(r.prefs()))
                self.assertEqual(r.prefs()["relay-address"], self.relay.address)
                told[what] = wait_until(lambda: [t for t in self.toasts(r) if "home keeps its password" in t],
                                        "the notice: %s" % self.toasts(r))
                r.do("tab", "3")
                self.assertEqual(r.text("settings-relay-password"), "")
                r.do("choose", "relayProfileSelect", "home")
                self.assertEqual(r.text("settings-relay-address"), other)
                self.assertEqual(r.text("settings-relay-password"), "home-pw")
                r.close()
        # Each way says the same, once.
        self.assertEqual(len(set(map(tuple, told.values()))), 1, told)
        self.assertEqual(len(told["pasted"]), 1, told)

    def shown_texts(self, w):
        """Every text of every tab, the Settings sections open."""
        texts = set()
        for tab in range(5):
            w.do("tab", str(tab))
            texts.update(t for t in w.ask("texts").split("\n") if t)
        return texts

    def test_every_text_is_translated(self):
        # Open Settings sections show all of their rows.
        prefs = {"accordion": list(range(7))}
        english = self.shown_texts(self.window("en-US", 0, dict(prefs, lang="en-US")))
        # The same in every language: names. A single lower-case word is the name of a setting, a
        # file, a variable or a value (the Settings rows are labelled with the command line's flags).
        same = {"Zorv", "QR", "TOTP-ZORV_SECRET"}
        name = re.compile(r"^(\$[A-Z0-9_]+|[.a-z0-9_/-][.,a-zA-Z0-9_/-]*)$")
        for lang in LANGUAGES:
            with self.subTest(lang):
                w = self.window(lang, 0, dict(prefs, lang=lang))
                texts = self.shown_texts(w)
                # "Logo" is also the Turkish word.
                same_here = same | ({"Logo"} if lang == "tr-TR" else set())
                untranslated = sorted(t for t in texts & english if t not in same_here and not name.match(t)
                                      and "://" not in t and self.relay.address not in t)
                self.assertEqual(untranslated, [])
                self.assertEqual(w.ask("untranslated"), "")

    def test_transfer_messages_are_translated(self):
        path = os.path.join(self.src, "a.txt")
        write_random(path, 1000, 1)
        # Codes that never meet: both sides get the hint, in Japanese.
        s = self.window("sender-ja", 0, {"lang": "ja-JP"}, paths=[path])
        r = self.window("receiver-ja", 1, {"lang": "ja-JP"})
        s.do("set", "sendCode", CODE)
        s.do("click", "sendButton")
        r.do("set", "recvCode", "8123-nobody-else-here")
        r.do("click", "downloadButton")
        hint = "まだ相手を待っています"
        wait_until(lambda: r.text("recvStatus").startswith(hint), "the receiver's hint", timeout=120)
        wait_until(lambda: s.text("sendStatus").startswith(hint), "the sender's hint", timeout=120)
        # A command-line receiver in a read-only folder stops the send of a Russian window.
        ru = self.window("sender-ru", 0, {"lang": "ru-RU"}, paths=[path])
        code = "7343-receiver-stops-here"
        ru.do("set", "sendCode", code)
        ru.do("click", "sendButton")
        folder = os.path.join(self.base, "read-only")
        self.read_only(folder)
        home = os.path.join(self.base, "cli")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for key in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_PASS", "ZORV_CONFIG_DIR"):
            env.pop(key, None)
        with open(os.path.join(self.base, "cli.out"), "ab") as out:
            wait_until(lambda: ru.text("sendStatus") == "Пусть собеседник нажмёт «Скачать» сейчас",
                       "the hashes: " + ru.text("sendStatus"))
            rc = subprocess.call([ZORV, "--relay", self.relay.address, "--yes", code], cwd=folder, env=env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=120)
        self.assertNotEqual(rc, 0)
        wait_until(lambda: ru.shown("sendButton"), "the sender's end")
        self.assertTrue(ru.text("sendStatus").startswith("send: получатель остановился: "), ru.text("sendStatus"))
        for w in (s, r, ru):
            self.assertEqual(w.ask("untranslated"), "")


if __name__ == "__main__":
    ensure_private_netns(extra=["-m"])  # a mount namespace too: read-only folders
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
