"""The folder page in two headless Chromium browsers against the real server: rows and
breadcrumbs, a hostile name shown as text, upload by the picker and of a folder by drag and drop,
removal of ticked entries, the refresh push, and a chat both ways with a call invitation.
Screenshots at desktop and phone widths go to $ZORV_KEEP_SCREENSHOTS when set."""

import asyncio
import json
import os
import shutil
import tempfile

import zorvtest
import webtest
from cdp import Browser

ROWS = "Array.from(document.querySelectorAll('.directory-listing td.name a')).map(a => a.textContent)"


def on_disk(root, *names):
    return all(os.path.exists(os.path.join(root, n)) for n in names)


async def wait_disk(pred, what):
    loop = asyncio.get_running_loop()
    end = loop.time() + 30
    while not pred():
        if loop.time() > end:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


async def checks(srv, root, base):
    a = await Browser.start(srv.url + "/?peer=local")
    b = await Browser.start(srv.url + "/")
    try:
        # Rows, order and the hostile name as plain text.
        rows = await a.wait_for(ROWS + ".length >= 3 && " + ROWS)
        assert rows == ["photos/", "<script>alert(1)", "notes & plans.txt"], rows
        assert await a.eval("document.title") == "send"
        assert await a.eval("window.zorvInjected === undefined")
        # Chat online in both.
        for br in (a, b):
            await br.wait_for("!document.getElementById('chatSend').disabled", "chat connected")

        # Chat both ways; the writer sees its own message on the right.
        async def say(br, text):
            await br.eval("document.getElementById('chatInput').value = %s" % json.dumps(text))
            await br.eval("document.getElementById('chatSend').click()")

        bubbles = "Array.from(document.querySelectorAll('.chat-msg')).map(m => [m.classList.contains('mine'), m.querySelector('.chat-bubble').textContent])"
        await say(a, "hello from here <i>x</i>")
        await b.wait_for(bubbles + ".length === 1")
        assert await b.eval(bubbles) == [[False, "hello from here <i>x</i>"]]
        assert await b.eval("document.querySelector('.chat-sender').textContent") == "local"
        await say(b, "hi back")
        await a.wait_for(bubbles + ".length === 2")
        assert await a.eval(bubbles) == [[True, "hello from here <i>x</i>"], [False, "hi back"]]
        assert await a.eval("document.querySelectorAll('.chat-msg i').length") == 0, "texts are never markup"
        # An invitation becomes a call link with the reader's own role; a foreign one stays text.
        await say(a, "📞 /videocall.html?room=call_abc&chatUserId=local")
        await say(a, "📞 //evil.example/videocall.html?room=x")
        await b.wait_for(bubbles + ".length === 4")
        href = await b.eval("document.querySelector('.call-link').getAttribute('href')")
        assert href == "/videocall.html?room=call_abc&chatUserId=remote", href
        assert await b.eval("document.querySelectorAll('.call-link').length") == 1

        if os.environ.get("ZORV_KEEP_SCREENSHOTS"):
            out = os.environ["ZORV_KEEP_SCREENSHOTS"]
            await a.screenshot(os.path.join(out, "listing-desktop.png"), 1280, 900)
            await a.screenshot(os.path.join(out, "listing-phone.png"), 390, 844, mobile=True)

        # Upload by the picker: both pages get the refresh push and show the files.
        up = os.path.join(base, "up")
        os.makedirs(up)
        for n in ["one.txt", "two & #2.txt"]:
            with open(os.path.join(up, n), "w") as f:
                f.write(n * 100)
        await a.set_files("#uploadPicker", [os.path.join(up, n) for n in ["one.txt", "two & #2.txt"]])
        await wait_disk(lambda: on_disk(root, "one.txt", "two & #2.txt"), "picked files on disk")
        with open(os.path.join(root, "two & #2.txt")) as f:
            assert f.read() == "two & #2.txt" * 100
        for br in (a, b):
            await br.wait_for(ROWS + ".includes('two & #2.txt')", "refreshed rows")

        # A folder dropped on the page is made and filled.
        tree = os.path.join(base, "dropped")
        os.makedirs(os.path.join(tree, "inner"))
        with open(os.path.join(tree, "inner", "deep.txt"), "w") as f:
            f.write("deep")
        with open(os.path.join(tree, "top.txt"), "w") as f:
            f.write("top")
        for kind in ["dragEnter", "dragOver", "drop"]:
            await a.cmd("Input.dispatchDragEvent", type=kind, x=300, y=300,
                        data={"items": [], "files": [tree], "dragOperationsMask": 1})
        await wait_disk(lambda: on_disk(root, "dropped/top.txt", "dropped/inner/deep.txt"), "dropped folder on disk")

        # Tick two entries and remove them with the button.
        await a.wait_for(ROWS + ".includes('dropped/')")
        await a.eval("""(() => {
            for (const box of document.querySelectorAll('.del-chk')) {
                const name = box.closest('tr').querySelector('td.name a').textContent;
                if (name === 'one.txt' || name === 'two & #2.txt') box.click();
            }
        })()""")
        # The button comes back once the upload status has been shown.
        await a.wait_for("document.getElementById('uploadBtn').textContent === 'Remove (2)' && "
                         "document.getElementById('uploadBtn').style.display === ''", "remove mode")
        await a.eval("document.getElementById('uploadBtn').click()")
        await wait_disk(lambda: not os.path.exists(os.path.join(root, "one.txt")) and
                        not os.path.exists(os.path.join(root, "two & #2.txt")), "ticked files removed")
        await a.wait_for("!" + ROWS + ".includes('one.txt')", "rows without the removed files")
        assert on_disk(root, "notes & plans.txt", "dropped/top.txt")

        # Breadcrumbs of a deeper folder; the role stays across folder changes.
        await a.goto(srv.url + "/dropped/inner")
        crumbs = await a.eval("Array.from(document.querySelectorAll('.breadcrumbs-path a, .breadcrumbs-path .current')).map(e => [e.textContent, e.getAttribute('href')])")
        assert crumbs == [["send", "/"], ["dropped", "/dropped"], ["inner", None]], crumbs
        assert await a.eval("sessionStorage.getItem('chatPeerRole')") == "local"
        assert await a.wait_for(ROWS) == ["deep.txt"]
    finally:
        await a.close()
        await b.close()


def main():
    zorvtest.ensure_private_netns()
    base = tempfile.mkdtemp(prefix="zorv-web-page-")
    try:
        root = os.path.join(base, "send")
        os.makedirs(os.path.join(root, "photos"))
        with open(os.path.join(root, "notes & plans.txt"), "w") as f:
            f.write("x" * 1536)
        with open(os.path.join(root, "<script>alert(1)"), "w") as f:
            f.write("<script>window.zorvInjected = 1</script>")
        srv = webtest.Server(root)
        try:
            asyncio.run(checks(srv, root, base))
        finally:
            srv.stop()
        print("ok")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
