#!/usr/bin/env bash
# Signing through the crypto adapter library next to `openssl cms -sign` with the same data and
# the same GOST R 34.10-2012 (256) key, in the same run, as whole processes (hyperfine):
#   - 1 KiB and 10 MiB of data;
#   - detached PKCS#7 with the certificate, next to `openssl cms -sign -binary`;
#   - CAdES-BES, next to `openssl cms -sign -cades`;
#   - CAdES-X Long Type 1 alone (openssl has no counterpart), against the time-stamp and CRL
#     stand-ins on loopback;
#   - then each format again with the library loaded once (one signature's mean in the process,
#     as quillhost signs).
#
#   bench/cryptoadapter.sh [build folder]      (default: build)
#   RUNS=20 WORK=/tmp bench/cryptoadapter.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-20}
engine=${GOST_ENGINE:-/usr/lib/x86_64-linux-gnu/engines-3/gost.so}
work=$(mktemp -d "${WORK:-/tmp}/velm-adapter-bench-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
for tool in bench/bench_qarnsign tools/certstore/certstore testing/tsaserver/tsaserver \
    testing/crlserver/crlserver; do
    [ -x "$build/$tool" ] || { echo "build $build/$tool first (cmake --build $build)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }

# A private key store and certificate store for the run.
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config OPENSSL_CONF=/dev/null
mkdir -p "$XDG_CONFIG_HOME/velm/quillhost" "$work/crl"
printf '[Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider]\nType=75\nBackend=softgost\n' \
    > "$XDG_CONFIG_HOME/velm/quillhost/providers.conf"

# Starts a stand-in and waits for its "listening on 127.0.0.1:<port>" line.
start() {
    local out=$1; shift
    "$@" > "$out" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^listening on' "$out" 2>/dev/null && break
        sleep 0.05
    done
    sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$out"
}
crlport=$(start "$work/crl.out" "$build/testing/crlserver/crlserver" --dir "$work/crl")
"$root/tests/quillhost/adapter/make-certs.sh" "$work/certs" "$engine" \
    "http://127.0.0.1:$crlport" "$work/crl"
c=$work/certs
"$build/tools/certstore/certstore" import-key "$c/g256.key" bench-g256 --no-password >/dev/null 2>&1
"$build/tools/certstore/certstore" import "$c/g256.pem" >/dev/null
"$build/tools/certstore/certstore" import "$c/ca.pem" --store ROOT >/dev/null
tsaport=$(start "$work/tsa.out" "$build/testing/tsaserver/tsaserver" --cert "$c/tsa.pem" \
    --key "$c/tsa.key")

head -c 1024 /dev/urandom > "$work/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/10m.bin"
q="$build/bench/bench_qarnsign"
o="openssl cms -sign -engine $engine -binary -signer $c/g256.pem -inkey $c/g256.key -md md_gost12_256 -outform DER"
for size in 1k 10m; do
    data=$work/$size.bin
    echo "== $size"
    hyperfine --warmup 2 --runs "$runs" --style basic --export-json "$work/$size.json" \
        -n "adapter PKCS#7 $size" "$q pkcs7 $c/g256.der $data $work/a.p7s" \
        -n "openssl cms PKCS#7 $size" "$o -in $data -out $work/o.p7s" \
        -n "adapter CAdES-BES $size" "$q bes $c/g256.der $data $work/a.p7s" \
        -n "openssl cms -cades $size" "$o -cades -in $data -out $work/o.p7s" \
        -n "adapter CAdES-X Long Type 1 $size" \
        "$q xlong $c/g256.der $data $work/a.p7s http://127.0.0.1:$tsaport/tsp"
    # Medians of the wall time (the machine may be shared) and the mean CPU time of each
    # process; the ratios compare the adapter with openssl for the same format.
    python3 - "$work/$size.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1000 for r in results}
print("| command | median wall [ms] | mean user+sys [ms] |")
print("|:---|---:|---:|")
for r in results:
    print("| %s | %.1f | %.1f |" % (r["command"], med[r["command"]], (r["user"] + r["system"]) * 1000))
cpu = {r["command"]: (r["user"] + r["system"]) * 1000 for r in results}
names = list(med)
for a, b in ((names[0], names[1]), (names[2], names[3])):
    print("%s / %s: wall %.2fx, CPU %.2fx" % (a, b, med[a] / med[b], cpu[a] / cpu[b]))
PY
    # The library loaded once, as in quillhost: mean of one signature in the same process.
    for format in pkcs7 bes xlong; do
        ms=$(QARNSIGN_REPEAT=$runs "$q" "$format" "$c/g256.der" "$data" "$work/a.p7s" \
            "http://127.0.0.1:$tsaport/tsp")
        echo "in process, $format $size: $ms ms per signature"
    done
done
