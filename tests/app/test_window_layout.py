"""The layout of real windows as a user meets it: a long status never makes the window taller or
wider than the user made it, and nothing below it moves; the Send status keeps its lines while a
send runs. The Send and Receive tabs after a long-name send in Russian are photographed into
$ZORV_SHOT_DIR (docs/screenshots/ keeps them)."""

import os
import tempfile

from zorvtest import write_random
from zorv_windows import wait_until
from window_case import CODE, WindowCase, geom, main

SHOTS = os.environ.get("ZORV_SHOT_DIR", tempfile.gettempdir())
RU_SENT, RU_RECEIVED, RU_READY = "Файл отправлен", "Получено", "Пусть собеседник нажмёт «Скачать» сейчас"


class WindowLayout(WindowCase):
    def test_a_long_name_in_russian_keeps_the_window_and_its_controls(self):
        os.makedirs(SHOTS, exist_ok=True)
        name = "отчёт-" + "x" * 234 + ".bin"  # 250 characters
        path = os.path.join(self.src, name)
        write_random(path, 100000, 8)
        for n, theme in enumerate(("light", "black")):
            with self.subTest(theme):
                prefs = {"lang": "ru-RU", "theme": theme}
                s = self.window("sender-" + theme, 0, [path], prefs=prefs)
                r = self.window("receiver-" + theme, 1, prefs=prefs)
                for w in (s, r):
                    wait_until(lambda: w.ask("fonts") == "1", "the fonts")
                    self.assertEqual(w.ask("size"), "350 700", w.name)
                idle = {w: geom(s, w) for w in ("sendStatus", "sendCode", "sendButton")}
                recv_idle = {w: geom(r, w) for w in ("recvStatus", "recvCode", "downloadButton")}
                code = "%d%s" % (n, CODE)
                self.start_send(s, code, ready=RU_READY)
                r.do("set", "recvCode", code)
                r.do("click", "downloadButton")
                wait_until(lambda: r.text("recvStatus") == "%s: %s" % (RU_RECEIVED, name) and r.shown("downloadButton"),
                           "the end of the receive: " + r.text("recvStatus"))
                wait_until(lambda: s.text("sendStatus") == "%s: %s" % (RU_SENT, name) and s.shown("sendButton"),
                           "the end of the send: " + s.text("sendStatus"))
                wait_until(lambda: r.ask("labels", "recvList") == name, "the received file's row")
                # A whole transfer, however short, leaves its full bar in view on both sides.
                for w, bar in ((s, "overallBar"), (r, "recvOverallBar")):
                    self.assertTrue(w.shown(bar), bar)
                    value, top = w.bar(bar)
                    self.assertEqual(value, top, bar)
                for w, tab, status, at in ((s, "0", "sendStatus", idle), (r, "1", "recvStatus", recv_idle)):
                    w.do("tab", tab)
                    self.assertEqual(w.ask("size"), "350 700", w.name)
                    # The status ends with an ellipsis within its lines; the whole text is its tooltip.
                    wait_until(lambda: w.ask("tooltip", status) == w.text(status), "the tooltip of " + status)
                    for widget, where in at.items():
                        self.assertEqual(geom(w, widget), where, "%s: %s" % (w.name, widget))
                    wait_until(lambda: not w.shown("toastText"), "the toast's end")
                    shot = "%s-long-name-ru-RU-%s.png" % ("send" if w is s else "receive", theme)
                    w.do("shot", os.path.join(SHOTS, shot))
                    # The size the user asks for is the size the window takes.
                    for size in ("350 600", "350 700"):
                        w.do("resize", *size.split())
                        wait_until(lambda: w.ask("size") == size, "the size %s: %s" % (size, w.ask("size")))
                s.close()
                r.close()

    def test_the_send_status_keeps_its_lines(self):
        # The status grows from one line to four while a send waits for a receiver that never
        # comes: the code row, Cancel and the bar stay where they were.
        path = os.path.join(self.src, "a.txt")
        write_random(path, 1000, 1)
        s = self.window("sender", 0, [path])
        r = self.window("receiver", 1)
        self.start_send(s, CODE)
        at = {w: geom(s, w) for w in ("sendCode", "cancelButton", "sendQueueScroll")}
        # Another room (a one-time code of another minute does that too): nobody ever comes.
        r.do("set", "recvCode", "8123-nobody-else-here")
        r.do("click", "downloadButton")
        hint = "Still waiting for the other side: the codes most likely differ"
        wait_until(lambda: r.text("recvStatus").startswith(hint), "the receiver's hint", timeout=120)
        wait_until(lambda: s.text("sendStatus").startswith(hint), "the sender's hint", timeout=120)
        self.assertTrue(s.shown("cancelButton"))
        for w, where in at.items():
            self.assertEqual(geom(s, w), where, w)
        self.assertEqual(s.ask("tooltip", "sendStatus"), s.text("sendStatus"))


if __name__ == "__main__":
    main()
