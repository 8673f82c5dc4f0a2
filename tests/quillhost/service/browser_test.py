#!/usr/bin/env python3
"""quillhost as a real browser meets it.

Starts the headless program on ephemeral ports in a temporary home, serves two test pages from
two loopback origins (one allowed in the user's origins list, one not), and loads each page in
headless Chromium. The page's script calls the service with fetch: GET, POST with a JSON body
(so the browser sends a real pre-flight first), HTTPS once the per-user CA is trusted through
quillhost-trust in the temporary home's NSS database. The script writes what it got into the
page, which Chromium dumps.

usage: browser_test.py QUILLHOST QUILLHOST_TRUST
Exit status 0 passed, 1 failed, 77 skipped (no Chromium or certutil).
"""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    # Virtual time stands still while fetches are pending, so the DOM is dumped after the
    # script's calls have all ended (or failed).
    "--virtual-time-budget=15000",
]

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>quillhost browser test</title></head>
<body><pre id="result">pending</pre>
<script>
const http = "http://127.0.0.1:%(http)d/", https = "https://127.0.0.1:%(https)d/";
const out = {};
async function call(name, url, init) {
  try {
    const r = await fetch(url, init);
    // Readable only when the answer named this page's origin as allowed.
    out[name] = {status: r.status, body: await r.text()};
  } catch (e) {
    out[name] = {error: String(e)};
  }
}
const json = body => ({method: "POST", headers: {"Content-Type": "application/json",
                                                 "X-Requested-With": "XMLHttpRequest"},
                       body: JSON.stringify(body)});
(async () => {
  // Requests a page makes without CORS: no Origin, but marked by the browser as another site's.
  await new Promise(done => {
    const img = new Image();
    img.onload = img.onerror = done;
    img.src = http + "?act=img-probe";
  });
  await call("nocors", http + "?act=nocors-probe", {mode: "no-cors"});
  await call("get", http + "?act=GetVersion");
  await call("post", http + "?act=GetVersion", json({probe: "pre-flight"}));
  await call("https", https + "?act=GetVersion");
  document.getElementById("result").textContent = JSON.stringify(out);
})();
</script></body></html>
"""

failures = []


def check(condition, what):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


class Page(http.server.BaseHTTPRequestHandler):
    content = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.content)))
        self.end_headers()
        self.wfile.write(self.content)

    def log_message(self, *args):
        pass


def serve_page():
    handler = type("PageHandler", (Page,), {})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, handler


def wait_for_ports(path, process, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if process.poll() is not None:
            return None
        if os.path.exists(path):
            numbers = [int(n) for n in re.findall(r"\d+", open(path).read())]
            if len(numbers) >= 2:
                return numbers[0], numbers[1]
        time.sleep(0.05)
    return None


def load(chromium, url, env, profile):
    run = subprocess.run([chromium, *CHROMIUM_FLAGS, "--user-data-dir=" + profile,
                          "--dump-dom", url], env=env, capture_output=True, text=True,
                         timeout=90)
    found = re.search(r'<pre id="result">(.*?)</pre>', run.stdout, re.S)
    if not found or found.group(1) == "pending":
        print(run.stdout[-2000:], run.stderr[-2000:], sep="\n")
        return {}
    text = found.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
    return json.loads(text)


def main():
    quillhost, trust = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if chromium is None or shutil.which("certutil") is None:
        print("skipped: chromium or certutil is not installed (packages chromium, libnss3-tools)")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="velm-browser-") as tmp:
        home = os.path.join(tmp, "home")
        run_dir = os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(run_dir, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "USERPROFILE")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=run_dir,
                   VELM_QUILLHOST_HTTP_PORT="0", VELM_QUILLHOST_HTTPS_PORT="0",
                   VELM_QUILLHOST_PORTS_FILE=os.path.join(tmp, "ports"))

        allowed, allowed_handler = serve_page()
        refused, refused_handler = serve_page()
        allowed_origin = "http://127.0.0.1:%d" % allowed.server_address[1]
        # Another origin on the same host: only the port differs.
        refused_origin = "http://localhost:%d" % refused.server_address[1]
        origins = os.path.join(env["XDG_CONFIG_HOME"], "velm/quillhost/origins.conf")
        os.makedirs(os.path.dirname(origins))
        with open(origins, "w") as f:
            f.write("allow %s\ndeny %s\n" % (allowed_origin, refused_origin))

        service = subprocess.Popen([quillhost], env=env, stdin=subprocess.DEVNULL)
        try:
            ports = wait_for_ports(env["VELM_QUILLHOST_PORTS_FILE"], service)
            check(ports is not None, "quillhost started and wrote its ports")
            if ports is None:
                return 1
            page = (PAGE % {"http": ports[0], "https": ports[1]}).encode()
            allowed_handler.content = refused_handler.content = page

            # Before the trust step the browser refuses the service's certificate.
            got = load(chromium, allowed_origin + "/", env, os.path.join(tmp, "profile-0"))
            check("Failed to fetch" in got.get("https", {}).get("error", ""),
                  "HTTPS refused by the browser before the local CA is trusted")

            # The documented trust step, after the service made its pair at first start.
            done = subprocess.run([trust], env=env, capture_output=True, text=True, timeout=60)
            check(done.returncode == 0, "quillhost-trust trusted the local CA: " +
                  done.stdout.strip() + done.stderr.strip())

            got = load(chromium, allowed_origin + "/", env, os.path.join(tmp, "profile-a"))
            print("allowed origin:", json.dumps(got)[:600])
            for name in ("get", "post", "https"):
                answer = got.get(name, {})
                check(answer.get("status") == 200 and
                      re.fullmatch(r'\{"result": "\d+\.\d+\.\d+\.\d+"\}', answer.get("body", "")),
                      "%s from the allowed origin answered with the version" % name)

            # The image and the no-cors fetch reached the service without an Origin and were
            # refused before any command: no ">>" line for them, a refusal line instead.
            logs = os.path.join(home, ".velm/quillhost/logs")
            log = "".join(open(os.path.join(logs, n), encoding="utf-8").read()
                          for n in os.listdir(logs))
            for probe in ("img-probe", "nocors-probe"):
                check(">> " + probe not in log, "%s without Origin was refused" % probe)
            check(re.search(r'Refused: Sec-Fetch-Site "(cross|same)-site" without Origin', log)
                  is not None, "the refusal names the browser's Sec-Fetch-Site mark")

            got = load(chromium, refused_origin + "/", env, os.path.join(tmp, "profile-r"))
            print("refused origin:", json.dumps(got)[:600])
            for name in ("get", "post", "https"):
                check("Failed to fetch" in got.get(name, {}).get("error", ""),
                      "%s from the refused origin blocked by the browser" % name)
        finally:
            service.send_signal(signal.SIGTERM)
            try:
                code = service.wait(timeout=15)
            except subprocess.TimeoutExpired:
                service.kill()
                code = None
            check(code == 0, "quillhost ended on SIGTERM with status 0 (got %s)" % code)
            allowed.shutdown()
            refused.shutdown()

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
