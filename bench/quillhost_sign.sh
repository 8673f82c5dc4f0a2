#!/usr/bin/env bash
# Sign through quillhost's HTTP interface next to `openssl cms -sign`, with the same data, the
# same GOST R 34.10-2012 (256) key and the certificate included, in the same hyperfine run:
#   - 10 MiB: `curl` posting the Sign request (the data in Base64 inside the XML inside the JSON
#     body, as pages send it) to the running service, PKCS#7 and CAdES-BES, against
#     `openssl cms -sign -binary` and `openssl cms -sign -cades` of the raw data;
#   - 1 KiB: the same pairs, then the latency of one Sign request with wrk (one connection, a
#     new one per request, as the service closes it after every answer);
#   - the 10 MiB Sign again from a client that is already running (the body sent from memory),
#     which leaves curl's own start and reading out.
# The service runs headless with its own home, key store and log, over the crypto adapter
# library beside it. Each answer is checked to carry a signature.
#
#   bench/quillhost_sign.sh [build folder]      (default: build)
#   RUNS=10 SECONDS_PER_RUN=5 WORK=/tmp bench/quillhost_sign.sh
#   PERF=10m-pkcs7 bench/quillhost_sign.sh      (records the service with perf while it signs the
#                                                10 MiB PKCS#7 request PERF_REQUESTS times, default
#                                                20; prints the report)
#   BEFORE=/path/to/other/build bench/quillhost_sign.sh
#                                               (the quillhost of another build runs beside, and
#                                                its Sign requests join the same hyperfine runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-10}
duration=${SECONDS_PER_RUN:-5}
engine=${GOST_ENGINE:-/usr/lib/x86_64-linux-gnu/engines-3/gost.so}
work=$(mktemp -d "${WORK:-/tmp}/velm-qh-sign-bench-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for tool in quillhost/quillhost quillhost/QarnCryptoApiAdapter32.so tools/certstore/certstore; do
    [ -e "$build/$tool" ] || { echo "build $build/$tool first (cmake --build $build)" >&2; exit 1; }
done
for tool in hyperfine wrk curl python3 openssl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

. "$root/bench/signing-keys.sh"
signing_keys "$build" "$work" "$engine" "http://127.0.0.1:9" "$work/crl"
c=$work/certs

# Starts the quillhost of a build with a home of its own; prints its Sign URL.
serve() {  # serve BUILD NAME
    mkdir -p "$work/$2/run"
    HOME=$work/$2 USERPROFILE=$work/$2 XDG_RUNTIME_DIR=$work/$2/run VELM_QUILLHOST_HTTP_PORT=0 \
        VELM_QUILLHOST_HTTPS_PORT=0 VELM_QUILLHOST_PORTS_FILE=$work/$2/ports \
        "$1/quillhost/quillhost" >/dev/null 2>&1 &
    echo $! > "$work/$2/pid"
    for _ in $(seq 100); do [ -s "$work/$2/ports" ] && break; sleep 0.05; done
    echo "http://127.0.0.1:$(sed -n 's/^http=//p' "$work/$2/ports")/?act=Sign"
}
url=$(serve "$build" home)
qpid=$(cat "$work/home/pid")
pids+=($qpid)
if [ -n "${BEFORE:-}" ]; then
    before_url=$(serve "$(cd "$BEFORE" && pwd)" before)
    pids+=($(cat "$work/before/pid"))
fi

head -c 1024 /dev/urandom > "$work/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/10m.bin"
# The request bodies: PKCS#7 with the certificate, CAdES-BES (which always includes it).
python3 - "$work" "$c/g256.der" <<'PY'
import base64, json, sys
work, cert = sys.argv[1], base64.b64encode(open(sys.argv[2], "rb").read()).decode()
hash = "HASH_ALG_ID=1.2.643.7.1.1.2.2"  # GOST R 34.11-2012 (256), as the key needs
params = {"pkcs7": "PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1;" + hash,
          "bes": "CADES_SIGN_TYPE=CADES_BES;" + hash}
for size in ("1k", "10m"):
    data = base64.b64encode(open(f"{work}/{size}.bin", "rb").read()).decode()
    xml = f'<docs><doc id="1"><stringForSign><![CDATA[{data}]]></stringForSign></doc></docs>'
    for name, p in params.items():
        with open(f"{work}/{size}-{name}.json", "w") as f:
            json.dump({"Params": p, "Cert": cert, "XMLData": xml}, f)
PY
post() {  # post BODY-FILE OUT-FILE [URL]
    curl -sf -H 'Expect:' -H 'Content-Type: application/json' --data-binary "@$1" -o "$2" \
        "${3:-$url}"
}
for u in "$url" ${before_url:-}; do
    for body in "$work"/*-*.json; do
        post "$body" "$work/answer.json" "$u"
        grep -q '"sign":"MII' "$work/answer.json" ||
            { echo "no signature for $body from $u:" >&2; cat "$work/answer.json" >&2; exit 1; }
    done
done

if [ -n "${PERF:-}" ]; then
    perf record -g -o "$work/perf.data" -p "$qpid" -- sleep 600 >/dev/null 2>&1 &
    perfpid=$!
    sleep 1
    for _ in $(seq "${PERF_REQUESTS:-20}"); do post "$work/${PERF}.json" "$work/answer.json"; done
    kill -INT "$perfpid" 2>/dev/null || true
    wait "$perfpid" || true
    echo "-- by library"
    perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null |
        grep -E '^ +[0-9.]+%' | head -8
    echo "-- by function"
    perf report -i "$work/perf.data" --no-children --sort dso,sym --percent-limit 1 --stdio \
        2>/dev/null | grep -E '^ +[0-9.]+%' | cut -c1-150 | head -25
    exit 0
fi

o="openssl cms -sign -engine $engine -binary -signer $c/g256.pem -inkey $c/g256.key -md md_gost12_256 -outform DER"
for size in 1k 10m; do
    data=$work/$size.bin
    echo "== $size"
    hyperfine -N --warmup 2 --runs "$runs" --style basic --export-json "$work/$size.json" \
        -n "quillhost Sign PKCS#7 $size" "curl -sf -H Expect: --data-binary @$work/$size-pkcs7.json -o $work/a.json $url" \
        -n "openssl cms PKCS#7 $size" "$o -in $data -out $work/o.p7s" \
        -n "quillhost Sign CAdES-BES $size" "curl -sf -H Expect: --data-binary @$work/$size-bes.json -o $work/a.json $url" \
        -n "openssl cms -cades $size" "$o -cades -in $data -out $work/o.p7s" \
        ${before_url:+-n "before: quillhost Sign PKCS#7 $size"} \
        ${before_url:+"curl -sf -H Expect: --data-binary @$work/$size-pkcs7.json -o $work/a.json $before_url"} \
        ${before_url:+-n "before: quillhost Sign CAdES-BES $size"} \
        ${before_url:+"curl -sf -H Expect: --data-binary @$work/$size-bes.json -o $work/a.json $before_url"} \
        >/dev/null
    python3 - "$work/$size.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1000 for r in results}
low = {r["command"]: r["min"] * 1000 for r in results}
print("| command | median wall [ms] | min [ms] | user+sys of the process [ms] |")
print("|:---|---:|---:|---:|")
for r in results:
    print("| %s | %.1f | %.1f | %.1f |" % (r["command"], med[r["command"]], r["min"] * 1000,
                                          (r["user"] + r["system"]) * 1000))
names = list(med)
pairs = [(names[0], names[1]), (names[2], names[3])]
if len(names) > 4:
    pairs += [(names[4], names[1]), (names[5], names[3])]
# The fastest runs too: on a shared machine they are the steadier ratio.
for a, b in pairs:
    print("%s / %s: %.2fx (fastest runs %.2fx)" % (a, b, med[a] / med[b], low[a] / low[b]))
PY
done

# The service's own CPU per Sign (its user+sys from /proc over a few requests), to set beside
# openssl's user+sys above: steadier than wall times on a shared machine.
cpu_ms() {  # cpu_ms PID
    awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$1/stat"
}
for name in home ${before_url:+before}; do
    for format in pkcs7 bes; do
        pid=$(cat "$work/$name/pid")
        u=$url label="this build"
        [ "$name" = home ] || { u=$before_url; label=before; }
        start=$(cpu_ms "$pid")
        for _ in 1 2 3 4 5; do post "$work/10m-$format.json" "$work/answer.json" "$u"; done
        echo "$label: service CPU per 10m $format Sign: $(python3 -c "print(round(($(cpu_ms "$pid") - $start) / 5, 1))") ms"
    done
done

# The service's latency for one 10 MiB Sign with a client that is already running, as a page's
# browser is: the body sent from memory over a new connection, up to the last byte of the answer.
# Next to the curl runs above it separates the service's time from curl's own start and reading.
for format in pkcs7 bes; do
  for u in "$url" ${before_url:-}; do
    [ "$u" = "$url" ] || echo -n "before: "
    python3 - "${u#http://}" "$work/10m-$format.json" "$format" <<'PY'
import socket, sys, time
where, path = sys.argv[1].split("/", 1)
host, port = where.split(":")
body = open(sys.argv[2], "rb").read()
request = (b"POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n"
           % (path.encode(), where.encode(), len(body))) + body
times = []
for _ in range(11):
    start = time.perf_counter()
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(1 << 16):
            answer += chunk
    times.append((time.perf_counter() - start) * 1000)
    if b'"sign":"MII' not in answer:
        sys.exit("no signature in the answer: %r" % answer[:300])
times.sort()
print("10 MiB Sign %s, client already running: median %.1f ms, fastest %.1f ms"
      % (sys.argv[3], times[len(times) // 2], times[0]))
PY
  done
done

# One 1 KiB Sign request at a time on a new connection each: wrk's mean latency.
for format in pkcs7 bes; do
  for u in "$url" ${before_url:-}; do
    [ "$u" = "$url" ] || echo "before:"
    lua=$work/$format.lua
    python3 - "$work/1k-$format.json" "$lua" <<'PY'
import json, sys
body = open(sys.argv[1]).read()
open(sys.argv[2], "w").write('wrk.method = "POST"\nwrk.body = %s\n'
    'wrk.headers["Content-Type"] = "application/json"\n' % json.dumps(body))
PY
    wrk -t1 -c1 -d"${duration}s" -H "Connection: close" -s "$lua" --latency "$u" |
        awk -v f="$format" '/Latency/ && !l {print "1 KiB Sign " f " through HTTP: mean " $2 ", stdev " $3; l=1}
            /50%/ {print "  median " $2} /Requests\/sec/ {print "  " $0}
            /Non-2xx|Socket errors/ {print "ERRORS: " $0 > "/dev/stderr"}'
  done
done
