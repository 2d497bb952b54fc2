"""Makes the page in one file, which works opened from a folder (file://) as well as served:
the style, the scripts, the worker and the module inside it, and a policy that lets nothing
else in. A browser will not start a worker from a file beside a page opened from a folder, but
starts one from the text inside the page.

Usage: inline_page.py SITE OUTPUT.html   (SITE holds index.html and the files it loads)
"""
import base64
import hashlib
import os
import re
import sys

site, output = sys.argv[1:3]


def read(name):
    with open(os.path.join(site, name), encoding="utf-8") as f:
        return f.read()


def digest(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


def inert(text, what):
    """Text that may stand inside a script element: nothing in it may end the element."""
    if re.search(r"</script", text, re.IGNORECASE):
        sys.exit(f"inline_page.py: {what} holds </script")
    return text


page = read("index.html")
style = read("style.css")
scripts = [inert(read(name), name) for name in ("zip.js", "app.js")]
worker = inert(read("vorl.js") + "\n" + read("worker.js"), "the worker")
# The worker starts either module with the one script: the two builds' scripts must not differ
# but in the name of the module each looks for by itself.
if read("vorl-simd.js").replace("vorl-simd.wasm", "vorl.wasm") != read("vorl.js"):
    sys.exit("inline_page.py: the scripts of the two modules differ")
modules = {}
for form, name in (("plain", "vorl.wasm"), ("simd", "vorl-simd.wasm")):
    with open(os.path.join(site, name), "rb") as f:
        modules[form] = base64.b64encode(f.read()).decode()

policy = ("default-src 'none'; script-src %s 'wasm-unsafe-eval'; style-src %s; "
          "worker-src blob:; connect-src blob:; img-src data: blob:; object-src 'none'; "
          "base-uri 'none'; form-action 'none'") % (" ".join(map(digest, scripts)), digest(style))
page, found = re.subn(r'(<meta http-equiv="Content-Security-Policy"\s+content=")[^"]*"',
                      lambda m: m.group(1) + policy + '"', page)
assert found == 1, "the page's policy"
page, found = re.subn(r'<link rel="stylesheet" href="style.css">', lambda m: f"<style>{style}</style>",
                      page)
assert found == 1, "the page's style"
page, found = re.subn(r'\s*<script src="(zip|app).js" defer></script>', "", page)
assert found == 2, "the page's scripts"
body_end = ('<script type="text/plain" id="vorl-worker">%s</script>\n%s\n%s\n</body>'
            % (worker, "\n".join(f'<script type="application/octet-stream" id="vorl-module-{form}">'
                                  f'{text}</script>' for form, text in modules.items()),
               "\n".join(f"<script>{script}</script>" for script in scripts)))
page, found = re.subn(r"</body>", lambda m: body_end, page)
assert found == 1, "the page's end"
with open(output, "w", encoding="utf-8") as f:
    f.write(page)
