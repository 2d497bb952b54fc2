"""Drives the built page in headless Chromium: a dozen files chosen at once, every result read
back from the page and compared with what the native tool writes for the same input.

Usage: page_test.py SITE NATIVE_VORL SCREENSHOT.png
Needs Debian's chromium, chromium-driver and python3-selenium; finds chromium on PATH or in
VORL_CHROMIUM.
"""
import base64
import functools
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

SITE = TOOL = SCREENSHOT = None


def native(tool, source, folder):
    """What the tool writes for `source`, started as if it lay in `folder`, and its status."""
    run = subprocess.run([os.path.join(folder, "Vorl"), source], executable=tool, cwd=folder,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         start_new_session=True, timeout=120)
    base, extension = os.path.splitext(os.path.basename(source))
    output = os.path.join(folder, base + (".vrl" if extension.lower() == ".swp" else ".swp"))
    with open(output, "rb") as f:
        data = f.read()
    os.remove(output)
    return data, run.returncode


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


class Page(unittest.TestCase):
    def setUp(self):
        try:
            from selenium import webdriver
        except ImportError:
            self.skipTest("needs python3-selenium")
        chromium = os.environ.get("VORL_CHROMIUM") or shutil.which("chromium")
        driver = shutil.which("chromedriver")
        if not chromium or not driver:
            self.skipTest("needs chromium and chromium-driver")
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet, directory=SITE))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.profile = tempfile.mkdtemp()
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=900,1000",
                     "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = webdriver.ChromeService(executable_path=driver) if hasattr(
            webdriver, "ChromeService") else None
        from selenium.webdriver.chrome.service import Service
        self.browser = webdriver.Chrome(options=options, service=service or Service(driver))
        self.browser.set_script_timeout(120)

    def bytes_in_page(self, blob, *args):
        """The bytes of the Blob that the JavaScript expression `blob` gives, or promises, read
        in the page; `args` are its arguments[0], arguments[1] ..."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"Promise.resolve({blob}).then(b => b.arrayBuffer()).then(b => {{"
                  "  let s = ''; const u = new Uint8Array(b);"
                  "  for (let i = 0; i < u.length; i += 32768)"
                  "    s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));"
                  "  done(btoa(s)); });")
        return base64.b64decode(self.browser.execute_async_script(script, *args))

    def assertNoScriptFailed(self):
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], [entry["message"] for entry in errors])

    def tearDown(self):
        if hasattr(self, "browser"):
            self.browser.quit()
            self.server.shutdown()
            shutil.rmtree(self.profile, ignore_errors=True)

    def test_a_dozen_files_convert_as_the_tool_converts_them(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        work = tempfile.mkdtemp()
        inputs = os.path.join(work, "in")
        os.mkdir(inputs)
        names = []
        for k, size in enumerate((1, 100, 4096, 20000, 65536, 300000, 1200000)):
            name = os.path.join(inputs, f"wall{k}.swp" if k % 2 else f"Wall{k}.SWP")
            data = random.Random(k).randbytes(size // 3) + bytes(size - size // 3)
            with open(name, "wb") as f:
                f.write(data)
            names.append(name)
        for k in (2, 4, 5):  # packed, by the tool
            packed, _ = native(TOOL, names[k], work)
            name = os.path.join(inputs, f"packed{k}.vrl")
            with open(name, "wb") as f:
                f.write(packed)
            names.append(name)
        with open(names[-1], "rb") as f:
            whole = f.read()
        cut = os.path.join(inputs, "cut.vrl")
        with open(cut, "wb") as f:
            f.write(whole[: len(whole) // 2])
        names.append(cut)
        other = os.path.join(inputs, "notes.txt")
        with open(other, "w") as f:
            f.write("not a texture")
        names.append(other)
        self.assertEqual(len(names), 12)

        self.browser.get(self.origin + "/index.html")
        self.assertIn("Vorl", self.browser.find_element(By.TAG_NAME, "h1").text)
        self.browser.find_element(By.ID, "files").send_keys("\n".join(names))
        WebDriverWait(self.browser, 120).until(
            lambda b: len(b.find_elements(By.CSS_SELECTOR, "#results a")) == 11 and
            b.execute_script("return document.body.dataset.idle === 'true'"))
        os.makedirs(os.path.dirname(os.path.abspath(SCREENSHOT)), exist_ok=True)
        self.browser.save_screenshot(SCREENSHOT)

        links = self.browser.find_elements(By.CSS_SELECTOR, "#results a")
        results = {}
        for link in links:
            data = self.bytes_in_page("fetch(arguments[0]).then(r => r.blob())",
                                      link.get_attribute("href"))
            results[link.get_attribute("download")] = (data, link.get_attribute("data-status"))
        for name in names[:-1]:
            expected, status = native(TOOL, name, work)
            base = os.path.splitext(os.path.basename(name))[0]
            output = base + (".vrl" if name.lower().endswith(".swp") else ".swp")
            data, mark = results[output]
            self.assertEqual(data, expected, output)
            self.assertEqual(mark, "damaged" if name == cut else "complete", output)
            self.assertEqual(status == 1, name == cut, output)
        refused = self.browser.find_element(By.CSS_SELECTOR, "#results li.refused")
        self.assertIn("notes.txt", refused.text)
        self.assertIn("Unsupported file type (must be .vrl or .swp).", refused.text)
        damaged = self.browser.find_element(By.CSS_SELECTOR, "#results li.damaged")
        self.assertIn('Input file "cut.vrl" is damaged or cut short.', damaged.text)

        # The zip of every result holds each one's bytes under its name.
        archive = self.bytes_in_page("window.vorlResultsZip()")
        path = os.path.join(work, "all.zip")
        with open(path, "wb") as f:
            f.write(archive)
        expected = {(n.replace(".swp", " (damaged).swp") if mark == "damaged" else n): data
                    for n, (data, mark) in results.items()}
        with zipfile.ZipFile(path) as zipped:
            self.assertIsNone(zipped.testzip())
            self.assertEqual(sorted(zipped.namelist()), sorted(expected))
            for name, data in expected.items():  # compared whole: a diff of them is no help
                self.assertTrue(zipped.read(name) == data, name)

        # Nothing went over the network but to this server (the browser's own chrome: pages
        # are no request); no script failed.
        requests = 0
        for entry in self.browser.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                url = message["params"]["request"]["url"]
                if url.split(":", 1)[0] in ("http", "https", "ws", "wss", "ftp"):
                    self.assertTrue(url.startswith(self.origin + "/"), url)
                    requests += 1
        self.assertGreaterEqual(requests, 5)  # the page, its script, style, worker and module
        self.assertNoScriptFailed()
        shutil.rmtree(work)

    def test_names_sizes_and_the_zip_as_an_archive_tool_reads_it(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        work = tempfile.mkdtemp()
        names = []
        for relative in ("d1/wall.swp", "d2/wall.swp", "a.swp", "b/a.SWP", "é漢字.swp",
                         "wall.v2.swp"):
            name = os.path.join(work, relative)
            os.makedirs(os.path.dirname(name), exist_ok=True)
            with open(name, "wb") as f:
                f.write(relative.encode() * 100)
            names.append(name)
        packed, _ = native(TOOL, names[0], work)
        cut = os.path.join(work, "cut.vrl")
        with open(cut, "wb") as f:
            f.write(packed[:len(packed) // 2])
        os.utime(cut, (1_600_000_000, 1_600_000_000))
        names.append(cut)

        # A browser that does not tell its processor count converts all the same.
        self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
            "source": "Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', "
                      "{ get: () => undefined });"})
        self.browser.get(self.origin + "/index.html")
        self.assertIsNone(self.browser.execute_script("return navigator.hardwareConcurrency"))
        self.browser.find_element(By.ID, "files").send_keys("\n".join(names))
        # A file larger than the format holds, dropped: refused by its size alone, unread.
        self.browser.execute_script("""
            const huge = { name: "huge.swp", size: 2 ** 31, lastModified: 0,
                           arrayBuffer: () => { throw new Error("read"); } };
            const drop = new Event("drop");
            drop.dataTransfer = { files: [huge] };
            document.dispatchEvent(drop);""")
        summary = "6 converted, 1 damaged, 1 refused"
        WebDriverWait(self.browser, 120).until(
            lambda b: b.find_element(By.ID, "summary").text == summary and
            b.execute_script("return document.body.dataset.idle === 'true'"))
        refused = self.browser.find_element(By.CSS_SELECTOR, "#results li.refused")
        self.assertIn('Input file "huge.swp" is too large to compress.', refused.text)
        path = os.path.join(work, "all.zip")
        with open(path, "wb") as f:
            f.write(self.bytes_in_page("window.vorlResultsZip()"))
        with zipfile.ZipFile(path) as zipped:
            self.assertIsNone(zipped.testzip())
            self.assertEqual(sorted(zipped.namelist()), sorted([
                "wall.vrl", "wall (2).vrl", "a.vrl", "a (2).vrl", "é漢字.vrl", "wall.v2.vrl",
                "cut (damaged).swp"]))
            for entry in zipped.infolist():
                self.assertEqual(entry.create_system, 3, entry.filename)  # names are UTF-8
            # The unpacked file carries its packed file's time; the packed ones are new.
            self.assertEqual(zipped.getinfo("cut (damaged).swp").date_time,
                             time.localtime(1_600_000_000)[:6])
            self.assertGreaterEqual(zipped.getinfo("a.vrl").date_time[0], 2024)
            self.assertEqual(zipped.read("wall.v2.vrl"), native(TOOL, names[5], work)[0])
        if shutil.which("unzip"):  # as Debian's archive tool extracts it
            subprocess.run(["unzip", "-q", path, "-d", os.path.join(work, "out")], check=True)
            self.assertTrue(os.path.exists(os.path.join(work, "out", "é漢字.vrl")))

        self.browser.find_element(By.ID, "clear").click()
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#results li"), [])
        self.assertEqual(self.browser.find_element(By.ID, "summary").text, "")
        self.assertFalse(self.browser.find_element(By.ID, "save-all").is_enabled())
        self.assertNoScriptFailed()
        shutil.rmtree(work)

    def test_the_page_in_one_file_converts_opened_from_a_folder(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        work = tempfile.mkdtemp()
        names = []
        for k, size in enumerate((5000, 70000)):
            name = os.path.join(work, f"tex{k}.swp")
            with open(name, "wb") as f:
                f.write(random.Random(k).randbytes(size // 2) + bytes(size // 2))
            names.append(name)
        packed, _ = native(TOOL, names[1], work)
        os.mkdir(os.path.join(work, "in"))
        names.append(os.path.join(work, "in", "packed1.vrl"))
        with open(names[-1], "wb") as f:
            f.write(packed)
        folder = os.path.join(work, "a folder")  # as a user keeps it, with nothing beside it
        os.mkdir(folder)
        shutil.copy(os.path.join(SITE, "vorl.html"), folder)
        self.browser.get("file://" + os.path.join(folder, "vorl.html"))
        self.browser.find_element(By.ID, "files").send_keys("\n".join(names))
        WebDriverWait(self.browser, 120).until(
            lambda b: b.find_element(By.ID, "summary").text == "3 converted" and
            b.execute_script("return document.body.dataset.idle === 'true'"))
        for name, output in zip(names, ("tex0.vrl", "tex1.vrl", "packed1.swp")):
            data = self.bytes_in_page(
                "fetch(document.querySelector(`a[download='${arguments[0]}']`).href)"
                ".then(r => r.blob())", output)
            self.assertTrue(data == native(TOOL, name, work)[0], output)
        self.assertNoScriptFailed()
        # Chromium validates WebAssembly SIMD: the page's worker runs the module in vectors.
        self.assertEqual(self.browser.execute_script("return document.body.dataset.codecForm"),
                         "ssse3")

        # The site's own page, opened from its folder, says what to do instead of failing.
        self.browser.get("file://" + os.path.join(SITE, "index.html"))
        notice = self.browser.find_element(By.CSS_SELECTOR, "p.notice")
        self.assertIn("Open vorl.html", notice.text)
        self.assertFalse(self.browser.find_element(By.ID, "files").is_enabled())
        shutil.rmtree(work)

    def test_the_layout_holds_at_phone_widths(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        work = tempfile.mkdtemp()
        long_name = os.path.join(work, "a_texture_with_a_rather_long_name_from_a_mod_folder.swp")
        with open(long_name, "wb") as f:
            f.write(bytes(1000))
        self.browser.get(self.origin + "/index.html")
        self.browser.find_element(By.ID, "files").send_keys(long_name)
        WebDriverWait(self.browser, 60).until(
            lambda b: b.find_element(By.ID, "summary").text == "1 converted")
        for width in (320, 360, 500):
            self.browser.set_window_size(width, 800)
            inner = self.browser.execute_script("return window.innerWidth")
            wide = self.browser.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(wide, inner, width)
            # A name keeps lines of a readable length: no column of a few letters.
            name = self.browser.find_element(By.CSS_SELECTOR, "#results .name")
            self.assertGreater(name.size["width"], inner / 3, width)
        shutil.rmtree(work)


if __name__ == "__main__":
    SITE, TOOL, SCREENSHOT = (os.path.abspath(arg) for arg in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
