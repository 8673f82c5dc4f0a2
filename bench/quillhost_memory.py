#!/usr/bin/env python3
"""quillhost's memory under a mixed signing load and after it.

Starts the program (with the crypto adapter library beside it) headless in a temporary home
whose store MY holds the fixture certificate linked to a software key container, then runs 32
clients for the given time (half over HTTPS, a new connection per request): Sign of documents of
1 KB to 1 MB in three forms (PKCS#7 with the certificate, CAdES-BES, a signature of a hash
value). The resident memory (VmRSS) is sampled every second; the figures are its peak during
the load and its value 30 s after the load ended.

usage: bench/quillhost_memory.py [build folder] [seconds of load]   (defaults: build, 600)
"""

import base64
import json
import os
import random
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from quillhost_process import memory_kib, service_env, start

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROVIDER = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"
FORMS = [
    ("PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1", "0"),
    ("CADES_SIGN_TYPE=CADES_BES;PKCS7_INCLUDE_CERTIFICATE=1", "0"),
    ("PKCS7_SIGN=1;HASH_ALG_ID=1.2.643.2.2.9", "1"),
]


def prepare(build, home):
    env = service_env(home)
    os.makedirs(home + "/config/velm/quillhost")
    with open(home + "/config/velm/quillhost/providers.conf", "w") as f:
        f.write("[%s]\nType=75\nBackend=softgost\n" % PROVIDER)
    fixtures = os.path.join(build, "tests/quillhost/fixtures")
    certstore = os.path.join(build, "tools/certstore/certstore")
    subprocess.run([certstore, "import-key", fixtures + "/gost.key", "BENCH-KEY", "--no-password"],
                   env=env, check=True, capture_output=True)
    subprocess.run([certstore, "import", fixtures + "/gost.der"], env=env, check=True,
                   capture_output=True)
    return env, open(fixtures + "/gost.der", "rb").read()


def request(port, tls, body):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = context.wrap_socket(raw)
    head = ("POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (port, len(body))).encode()
    raw.sendall(head + body)
    answer = b""
    while True:
        part = raw.recv(65536)
        if not part:
            break
        answer += part
    raw.close()
    return answer


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    with tempfile.TemporaryDirectory(prefix="velm-qh-memory-") as home:
        env, cert = prepare(build, home)
        process, ports = start(os.path.join(build, "quillhost/quillhost"), home, env)
        try:
            http, https = ports["http"], ports["https"]
            cert64 = base64.b64encode(cert).decode()
            bodies = []
            for params, is_hash in FORMS:
                for size in (1 << 10, 64 << 10, 1 << 20):
                    # A hash value is 32 bytes (GOST R 34.11-94), whatever the document's size.
                    data = os.urandom(32 if is_hash == "1" else size)
                    xml = ('<docs><doc id="1" isHash="%s"><stringForSign><![CDATA[%s]]>'
                           '</stringForSign></doc></docs>' % (is_hash,
                                                              base64.b64encode(data).decode()))
                    bodies.append(json.dumps({"Params": params, "Cert": cert64,
                                              "XMLData": xml}).encode())
            idle = memory_kib(process.pid, "VmRSS")
            end = time.monotonic() + seconds
            counts = {"ok": 0, "failed": 0}
            lock = threading.Lock()

            def client(number):
                tls = number % 2 == 1
                while time.monotonic() < end:
                    answer = request(https if tls else http, tls, random.choice(bodies))
                    good = answer.startswith(b"HTTP/1.1 200") and b'"sign":"' in answer
                    with lock:
                        counts["ok" if good else "failed"] += 1

            threads = [threading.Thread(target=client, args=(n,)) for n in range(32)]
            for t in threads:
                t.start()
            peak = 0
            while any(t.is_alive() for t in threads):
                peak = max(peak, memory_kib(process.pid, "VmRSS"))
                time.sleep(1)
            for t in threads:
                t.join()
            time.sleep(30)
            after = memory_kib(process.pid, "VmRSS")
            print("| load | signatures | failed | RSS idle before (MiB) | peak under load (MiB) "
                  "| 30 s after (MiB) |\n|---|---|---|---|---|---|")
            print("| %d s, 32 clients | %d | %d | %.1f | %.1f | %.1f |"
                  % (seconds, counts["ok"], counts["failed"], idle / 1024, peak / 1024,
                     after / 1024))
            if counts["failed"]:
                raise SystemExit("failed requests")
        finally:
            process.terminate()
            process.wait(timeout=30)


if __name__ == "__main__":
    main()
