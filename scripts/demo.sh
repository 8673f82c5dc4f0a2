#!/usr/bin/env bash
# The run command: builds the tool set, then brings a fresh client folder up to date from the
# reference application server with the real `updater` program, as the client would start it
# (/UPDATEMODE), shows what happened, and runs it again to show that nothing is copied twice.
# Then it starts the signing service `quillhost` headless with a temporary key store, calls it
# over HTTPS verified against the user's local CA, makes a key pair and a certificate through
# it, lists the certificates, signs a document through HTTP, verifies the signature with openssl
# and stops the service.
#
# It builds only the programs, in build-demo/ (no tests, no benchmarks). With VELM_DEMO_BUILD=DIR
# it uses the programs of that finished build instead and installs and builds nothing (the
# suite's demo test does so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${VELM_DEMO_BUILD:-}
if [ -z "$build" ]; then
    build=build-demo
    scripts/install-deps.sh build demo
    cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)"
fi

updater=$build/client/updater/updater
server=$build/testing/appserver/appserver
work=$(mktemp -d)
server_pid=
quillhost_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    if [ -n "$quillhost_pid" ]; then kill "$quillhost_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Version records of the built programs"
"$build/tools/velmutil/velmutil" version "$updater" "$server"

echo
echo "== The published client (generated)"
pub=$work/published
mkdir -p "$pub/forms/Отчёты"
# The sample client program: prints the arguments it was started with, and keeps them beside
# itself so that the demo can show them after the updater has ended.
cat >"$pub/Pavane" <<'EOF'
#!/bin/sh
echo "sample client started with: $*"
printf '%s\n' "$*" >"$(dirname "$0")/client-started.txt"
EOF
head -c 3000000 /dev/urandom >"$pub/core.BPL"
head -c 100000 /dev/urandom >"$pub/widgets.OCX"
: >"$pub/empty.BPL"
printf 'form 1\n' >"$pub/forms/invoice.frm"
printf 'годовой отчёт\n' >"$pub/forms/Отчёты/отчёт за год.frm"
find "$pub" -type f -printf '%10s  %P\n' | LC_ALL=C sort -k2

# The server's resource description: the client program, its libraries and the forms tree.
cat >"$work/description.xml" <<'EOF'
<RESOURCELIST CAPTION="Список ресурсов"><RESOURCE>
<RESOURCE NAME="UPDATER" CAPTION="Обновление клиентской части" REQUIRED="1"><ITEM><ITEM PATH="UPDATER"/></ITEM></RESOURCE>
<RESOURCE NAME="CLIENT" CAPTION="Клиентское приложение" REQUIRED="1"><ITEM>
<ITEM PATH="PAVANE"/><ITEM PATH="*.OCX"/><ITEM PATH="*.BPL"/><ITEM PATH="forms\*.*"/><ITEM PATH="forms\*\*.*"/>
</ITEM></RESOURCE></RESOURCE></RESOURCELIST>
EOF
tr -d '\n' <"$work/description.xml" >"$work/description.line"
printf '[CLIENTUPDATE]\nclient_resource_description_file=%s\n' "$work/description.line" \
    >"$work/server.ini"

echo
echo "== Reference application server on an ephemeral loopback port"
"$server" --config "$work/server.ini" --publish "$pub" --port 0 --port-file "$work/port" \
    --log "$work/server.log" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/"
echo "serving $pub at $url"

# A fresh client folder: the updater and the client INI, nothing else. Settings, boot log and
# locks of this run stay inside the demo's folder.
client=$work/client
mkdir -p "$client"
cp "$updater" "$client/updater"
printf '[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=%s\n' "$url" >"$client/Velm2Clnt.ini"
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
bootlog=$XDG_DATA_HOME/ClientUpdater/ClientLog/VelmBoot.log

echo
echo "== updater /UPDATEMODE /UPDATEKIND:2 (first run, empty client folder)"
status=0
"$client/updater" /UPDATEMODE /UPDATEKIND:2 || status=$?
echo "exit status: $status"
for _ in $(seq 100); do [ -s "$client/client-started.txt" ] && break; sleep 0.05; done
echo "-- boot log"
cat "$bootlog"
echo "-- client folder (besides the published files: the updater, the client INI, the lock file"
echo "   of the folder that every run takes and leaves in place, and the sample client's note)"
find "$client" -type f -printf '%M %10s  %P\n' | LC_ALL=C sort -k3
echo "-- the restarted client received: $(cat "$client/client-started.txt")"
echo "-- checksums of the published files: published vs client"
published=$(cd "$pub" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
if (cd "$client" && sha256sum --quiet --strict -c) <<<"$published" >"$work/check.out" 2>&1; then
    echo "identical ($(wc -l <<<"$published") files)"
else
    echo "DIFFERENT"; cat "$work/check.out"
fi

echo
echo "== updater /UPDATEMODE again (nothing to copy)"
lines=$(wc -l <"$bootlog")
before=$(grep -c 'get_file' "$work/server.log" || true)
status=0
"$client/updater" /UPDATEMODE || status=$?
echo "exit status: $status"
echo "-- new boot log lines"
tail -n +"$((lines + 1))" "$bootlog"
after=$(grep -c 'get_file' "$work/server.log" || true)
echo "-- get_file requests in this run: $((after - before))"

echo
echo "== Stopping the server"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo "-- server log: comparisons, and the parts it sent per file"
grep 'compare_files' "$work/server.log"
grep -o 'get_file .* offset' "$work/server.log" | sed 's/^get_file //; s/ offset$//' | sort | uniq -c

echo
echo "== quillhost, headless, with a temporary key store"
# The software GOST key store serves as the CryptoPro provider; keys, certificates, settings and
# the log stay inside the demo's folder.
gost_engine=/usr/lib/$(gcc -print-multiarch)/engines-3/gost.so
ossl() { OPENSSL_CONF=/dev/null openssl "$@"; }
mkdir -p "$XDG_CONFIG_HOME/velm/quillhost" "$work/profile" "$work/ca"
printf '[Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider]\nType=75\nBackend=softgost\n' \
    >"$XDG_CONFIG_HOME/velm/quillhost/providers.conf"
# Headless, nobody can answer the question before a key is used: the password file of unattended
# use (mode 0600, checked) gives every new container its password.
(umask 077; printf '*=demo-password\n' >"$work/passwords")
echo "password file for unattended use: $work/passwords (mode $(stat -c %a "$work/passwords"))"
USERPROFILE=$work/profile VELM_QUILLHOST_HTTP_PORT=0 VELM_QUILLHOST_HTTPS_PORT=0 \
    VELM_QUILLHOST_PASSWORD_FILE=$work/passwords \
    VELM_QUILLHOST_PORTS_FILE=$work/quillhost.ports "$build/quillhost/quillhost" &
quillhost_pid=$!
for _ in $(seq 100); do [ -s "$work/quillhost.ports" ] && break; sleep 0.05; done
qurl="http://127.0.0.1:$(sed -n 's/^http=//p' "$work/quillhost.ports")/"
qsurl="https://127.0.0.1:$(sed -n 's/^https=//p' "$work/quillhost.ports")/"
echo "listening at $qurl and $qsurl"
# No administrator's TLS pair here, so HTTPS uses the pair made for this user at the first start.
echo "-- GetVersion over HTTPS, verified against the user's local CA:"
echo "   $(curl -sS --max-time 10 --cacert "$XDG_DATA_HOME/velm/quillhost/tls/ca.pem" "${qsurl}?act=GetVersion")"
echo "-- GetVersion: $(curl -s "${qurl}?act=GetVersion")"
echo "-- test:       $(curl -s "${qurl}?act=test")"

echo "-- GenerateKeys (a new key container and its certificate request)"
answer=$(curl -s -d '{"serialNumber":"","params":"","certAttrs":"CN=Иванов Иван;O=Учреждение","enhancedKeyUsage":"1.3.6.1.5.5.7.3.2","exportable":false}' \
    "${qurl}?act=GenerateKeys")
echo "${answer:0:100}..."
request=$(printf '%s' "$answer" | sed -n 's/.*request=\([^;]*\);.*/\1/p')
printf '%s' "$request" | base64 -d >"$work/ca/request.der"
ossl req -engine "$gost_engine" -inform DER -in "$work/ca/request.der" -verify -noout -subject \
    -nameopt utf8 2>&1 | grep -v '^Engine'
container=$(printf '%s' "$answer" | sed -n 's/.*keyContainer=\([^;]*\);.*/\1/p')
keyfile=$XDG_DATA_HOME/velm/KeyContainers/$container/exchange.key
echo "-- the new container's key is encrypted under the password (PKCS#8 EncryptedPrivateKeyInfo):"
sed -n '/-----BEGIN/,$p' "$keyfile" | ossl asn1parse | grep -E 'PBES2|PBKDF2|hmacWith|aes-|INTEGER'
echo "-- openssl opens it with the password only:"
ossl pkey -engine "$gost_engine" -in "$keyfile" -passin pass:demo-password -noout 2>/dev/null &&
    echo "   with the password: opened"
ossl pkey -engine "$gost_engine" -in "$keyfile" -passin pass:wrong -noout 2>/dev/null ||
    echo "   with another one: refused"

echo "-- a throwaway GOST CA issues the certificate; it goes into the user's store"
ossl genpkey -engine "$gost_engine" -algorithm gost2001 -pkeyopt paramset:A \
    -out "$work/ca/ca.key" 2>/dev/null
ossl req -engine "$gost_engine" -new -x509 -key "$work/ca/ca.key" -md_gost94 -days 2 \
    -subj "/CN=Demo CA" -out "$work/ca/ca.pem" 2>/dev/null
ossl x509 -engine "$gost_engine" -req -inform DER -in "$work/ca/request.der" -CA "$work/ca/ca.pem" \
    -CAkey "$work/ca/ca.key" -md_gost94 -set_serial 0x1001 -days 2 -outform DER \
    -out "$work/ca/signer.der" 2>/dev/null
"$build/tools/certstore/velm-certstore" import "$work/ca/signer.der"

echo "-- getSystemCertificates"
certs=$(curl -s "${qurl}?act=getSystemCertificates")
echo "${certs:0:100}..."
cert=$(printf '%s' "$certs" | sed 's/^\["\([^"]*\)".*/\1/')

echo "-- Sign (PKCS#7 with the certificate) of a document through HTTP; the key is unlocked with"
echo "   the password file's \"*\" line, as nobody can be asked here"
document="Платёжное поручение № 1 от $(date +%F)"
printf '%s' "$document" >"$work/document.txt"
body=$(printf '{"Params":"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1","Cert":"%s","XMLData":"<docs><doc id=\\"1\\"><stringForSign><![CDATA[%s]]></stringForSign></doc></docs>"}' \
    "$cert" "$(printf '%s' "$document" | base64 -w0)")
answer=$(curl -s -H 'Content-Type: application/json' --data-binary "$body" "${qurl}?act=Sign")
echo "${answer:0:100}..."
printf '%s' "$answer" | sed 's/.*"sign":"\([^"]*\)".*/\1/' | base64 -d >"$work/signature.der"
echo "-- openssl cms -verify of the signature over the document"
ossl cms -engine "$gost_engine" -verify -binary -inform DER -in "$work/signature.der" \
    -content "$work/document.txt" -CAfile "$work/ca/ca.pem" -purpose any -out /dev/null 2>&1 |
    grep -v '^Engine'

echo "-- a page of a site nobody has allowed is refused"
code=$(curl -s -o "$work/refused.json" -w '%{http_code}' -H 'Origin: https://unknown.example' \
    "${qurl}?act=getSystemCertificates")
echo "HTTP $code: $(sed -n 's/.*"ErrorMsg":"\([^"]*\)".*/\1/p' "$work/refused.json")"

echo
echo "== Stopping quillhost (SIGTERM, as \"Выход\")"
kill "$quillhost_pid"
status=0
wait "$quillhost_pid" || status=$?
quillhost_pid=
echo "exit status: $status"
echo "-- its log"
cat "$work/profile/.velm/quillhost/logs/"*.log | tr -d '\r' | cut -c1-120
