"""Small things a user sees in real windows: the Language select shows a stored language without
its region; the file dialog's toolbar shows its icons in every theme; the privacy check box on
About keeps clear of the links above it in Japanese; the Log tab at the default level shows what
happened, not the hand-offs to the GUI thread."""

import os

from zorvtest import write_random
from zorv_windows import wait_until
from window_case import WindowCase, geom, main


class WindowLooks(WindowCase):
    def test_the_language_select_shows_the_stored_language(self):
        # A stored tag without its region is that language; another language shows the placeholder.
        # Japanese, stored with or without its region, draws the Han characters it shares with
        # Chinese in their Japanese forms: the Japanese face comes first of the CJK faces.
        for stored, shown, cjk in (("en", "en-US", "SC"), ("ja", "ja-JP", "JP"), ("ja-JP", "ja-JP", "JP"),
                                   ("de-DE", "(Select one)", "SC")):
            with self.subTest(stored):
                w = self.window("lang-" + stored, 3, prefs={"lang": stored})
                self.assertEqual(w.text("settings-lang"), shown)
                wait_until(lambda: w.ask("fonts") == "1", "the fonts")
                faces = [f for f in w.ask("fontchain").split("|") if f.startswith("Noto Sans CJK")]
                self.assertTrue(faces and faces[0] == "Noto Sans CJK " + cjk, faces)
                w.close()

    def test_the_file_dialog_shows_its_toolbar_icons(self):
        for theme in ("light", "black"):
            with self.subTest(theme):
                w = self.window("dialog-" + theme, 0, prefs={"theme": theme})
                w.do("click", "addFileButton")
                wait_until(lambda: w.shown("toParentButton"), "the file dialog")
                for button in ("backButton", "toParentButton", "newFolderButton", "listModeButton"):
                    self.assertGreater(int(w.ask("inked", button)), 80, "%s in %s: a dot, not an icon" % (button, theme))
                w.close()

    def test_the_privacy_check_keeps_clear_of_the_links_in_japanese(self):
        for lang in ("ja-JP", "en-US"):
            with self.subTest(lang):
                w = self.window("about-" + lang, 4, prefs={"lang": lang})
                wait_until(lambda: w.ask("fonts") == "1", "the fonts")
                links = [geom(w, l) for l in ("engineLink", "frontLink", "releaseLink") if w.shown(l)]
                check = geom(w, "privacyCheck")
                # The links overlap each other's padding (6 px above and below their text); the
                # check box keeps a few pixels clear of the last one's text.
                text_bottom = links[-1][1] + links[-1][3] - 6
                self.assertGreaterEqual(check[1], text_bottom + 3, "%s: %s under %s" % (lang, check, links))
                w.close()

    def test_the_log_tab_shows_no_hand_offs_at_the_default_level(self):
        path = os.path.join(self.src, "a.txt")
        write_random(path, 1000, 1)
        w = self.window("log", 0, [path], prefs={"debug-level": "debug"})
        # Each tab change repaints through the hand-off queue; About says why it checks nothing.
        for tab in ("1", "0", "3", "0", "4", "2"):
            w.do("tab", tab)
        wait_until(lambda: "skip version check" in w.text("logText"), "the log's lines: " + w.text("logText")[-500:])
        self.assertNotIn("executeAll", w.text("logText"))


if __name__ == "__main__":
    main()
