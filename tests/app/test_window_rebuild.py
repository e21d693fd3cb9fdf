"""A language or a theme chosen in Settings while a window sends: the running send keeps its widgets,
the Settings tab says that the change applies when the transfer ends, and the rebuilt window then
shows the send's result (its status and full bar), in the new language."""

import os
import subprocess

from zorvtest import write_random
from zorv_windows import wait_until
from window_case import CODE, WindowCase, main


class Rebuild(WindowCase):
    def test_a_change_during_a_send_waits_for_its_end_and_keeps_its_result(self):
        big = os.path.join(self.src, "big.bin")
        write_random(big, 24 << 20, 3)
        # About 25 s of sending: the change must land while it runs, and under load a window's
        # rebuild alone has taken ten.
        self.prefs["upload-throttle"] = "1M"
        # select, choice, the note and the result in the language that follows the choice.
        cases = (("settings-lang", "ja-JP", "変更は転送が終わると適用されます", "ファイルを送信しました: big.bin"),
                 ("settings-theme", "black", "The change applies when the transfer ends", "Sent file: big.bin"))
        runs = []
        for n, (select, choice, note, result) in enumerate(cases):
            s = self.window("sender%d" % n, 0, [big], prefs={"accordion": [0]})  # Appearance open
            code = "%d%s" % (n, CODE)
            self.start_send(s, code)
            got = os.path.join(self.base, "got%d" % n)
            os.makedirs(got)
            receiver = self.cli(["--yes", "--overwrite", code], subprocess.DEVNULL, cwd=got)
            runs.append((s, receiver))
        for (select, choice, note, result), (s, receiver) in zip(cases, runs):
            with self.subTest(select):
                wait_until(lambda: 0 < s.bar("overallBar")[0] < s.bar("overallBar")[1], "the moving bar")
                s.do("tab", "3")
                s.do("choose", select, choice)
                self.assertEqual(s.text(select), choice)
                self.assertEqual(s.text("settingsPending"), note)
                self.assertTrue(s.shown("settingsPending"))
                # The running send keeps its widgets: Cancel, the bar, no second Send.
                s.do("tab", "0")
                self.assertTrue(s.shown("cancelButton"), s.text("sendStatus") + "\n" + s.output()[-3000:])
                self.assertTrue(s.shown("overallBar"))
                self.assertFalse(s.shown("sendButton"))
        for n, ((select, choice, note, result), (s, receiver)) in enumerate(zip(cases, runs)):
            with self.subTest(select):
                wait_until(lambda: receiver.poll() is not None, "the command-line receiver")
                self.assertEqual(receiver.returncode, 0)
                with open(big, "rb") as a, open(os.path.join(self.base, "got%d" % n, "big.bin"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                # Then the window is built anew (the note is gone with the old Settings tab), and
                # shows how the send ended.
                wait_until(lambda: s.shown("sendButton") and s.text("settingsPending") == "", "the rebuilt window")
                self.assertEqual(s.text("sendStatus"), result)
                self.assertTrue(s.shown("overallBar"))
                value, top = s.bar("overallBar")
                self.assertEqual(value, top)
                if select == "settings-lang":
                    self.assertEqual(s.text("downloadButton"), "ダウンロード")


if __name__ == "__main__":
    main()
