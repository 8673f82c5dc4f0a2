#!/usr/bin/env bash
# Certificates of the crypto adapter tests, made with the openssl command line:
#   make-certs.sh <output folder> <GOST engine path> <CRL base URL> <CRL folder>
# A GOST R 34.10-2012 (256) root CA whose certificates point at <CRL base URL>/ca.crl; signer
# certificates and keys for GOST R 34.10-2001 and 2012 (256, 512); a revoked one; one whose CRL
# point cannot be reached; one whose CRL is out of date; one of another CA; an RSA one; and an RSA time-stamp authority. The CA's CRL goes to
# <CRL folder>/ca.crl. The global openssl.cnf is never read.
set -euo pipefail
out=$1 engine=$2 crlurl=$3 crldir=$4
mkdir -p "$out" "$crldir"
cd "$out"
export OPENSSL_CONF=/dev/null
E=(-engine "$engine")
quiet() { "$@" >/dev/null 2>&1 || { "$@"; exit 1; }; }

quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key
quiet openssl req "${E[@]}" -new -x509 -key ca.key -md_gost12_256 -days 30 -set_serial 0x0100 \
    -subj "/C=RU/O=Velm test/CN=Тестовый УЦ 2012" -utf8 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out ca.pem

cat > leaf.ext <<CNF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:ldap://ldap.example.invalid/cn=CA,URI:$crlurl/ca.crl
CNF
sed "s#/ca.crl#/stale.crl#" leaf.ext > stale.ext
cat > nocrl.ext <<CNF
basicConstraints = CA:FALSE
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1:1/ca.crl
CNF
serial=16
issue() {  # name algorithm paramset digest extfile
    quiet openssl genpkey "${E[@]}" -algorithm "$2" -pkeyopt "paramset:$3" -out "$1.key"
    quiet openssl req "${E[@]}" -new -key "$1.key" -"$4" -subj "/CN=Подписант $1" -utf8 -out "$1.csr"
    serial=$((serial + 1))
    quiet openssl x509 "${E[@]}" -req -in "$1.csr" -CA ca.pem -CAkey ca.key -md_gost12_256 \
        -set_serial "$serial" -days 10 -extfile "$5" -out "$1.pem"
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
issue g2001 gost2001 A md_gost94 leaf.ext
issue g256 gost2012_256 A md_gost12_256 leaf.ext
issue g512 gost2012_512 A md_gost12_512 leaf.ext
issue revoked gost2012_256 B md_gost12_256 leaf.ext
issue nocrl gost2012_256 A md_gost12_256 nocrl.ext
issue nokey gost2012_256 A md_gost12_256 leaf.ext
issue stale gost2012_256 A md_gost12_256 stale.ext
openssl x509 -in ca.pem -outform DER -out ca.der

# A certificate of another CA that no store holds: its path cannot be built.
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out other-ca.key
quiet openssl req "${E[@]}" -new -x509 -key other-ca.key -md_gost12_256 -days 30 \
    -subj "/CN=Other CA" -addext "basicConstraints=critical,CA:TRUE" -out other-ca.pem
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out orphan.key
quiet openssl req "${E[@]}" -new -key orphan.key -md_gost12_256 -subj "/CN=Orphan" -out orphan.csr
quiet openssl x509 "${E[@]}" -req -in orphan.csr -CA other-ca.pem -CAkey other-ca.key \
    -md_gost12_256 -set_serial 99 -days 10 -extfile leaf.ext -out orphan.pem
openssl x509 -in orphan.pem -outform DER -out orphan.der

quiet openssl req -new -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj "/CN=RSA" -days 10 \
    -out rsa.pem
openssl x509 -in rsa.pem -outform DER -out rsa.der

# The CA's CRL, listing "revoked".
cat > ca.cnf <<CNF
[ca]
default_ca = ca
[ca]
database = $out/index.txt
crlnumber = $out/crlnumber
default_md = md_gost12_256
default_crl_days = 7
CNF
: > index.txt
echo 05 > crlnumber
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl.pem
openssl crl -in ca.crl.pem -outform DER -out "$crldir/ca.crl"
# A CRL whose next update has passed, for the certificate "stale".
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl \
    -crl_lastupdate 20200101000000Z -crl_nextupdate 20200108000000Z -out stale.crl.pem
openssl crl -in stale.crl.pem -outform DER -out "$crldir/stale.crl"

# The time-stamp authority.
quiet openssl req -new -x509 -newkey rsa:2048 -nodes -keyout tsa.key -subj "/CN=Test TSA" \
    -days 10 -addext "extendedKeyUsage=critical,timeStamping" -out tsa.pem
