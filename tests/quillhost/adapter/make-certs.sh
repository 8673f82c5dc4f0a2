#!/usr/bin/env bash
# Certificates of the crypto adapter tests, made with the openssl command line:
#   make-certs.sh <output folder> <GOST engine path> <CRL base URL> <CRL folder>
# A GOST R 34.10-2012 (256) root CA whose certificates point at <CRL base URL>/ca.crl; signer
# certificates and keys for GOST R 34.10-2001 and 2012 (256, 512); a revoked one; one whose CRL
# point cannot be reached; one whose CRL is out of date; one whose CRL is dated tomorrow; one whose
# CRL point serves gentime.crl (the test writes it); one that expired two days ago and one valid
# from tomorrow; one of another CA; one of an expired CA; an RSA one. Time-stamp authorities: an
# RSA one (self-signed), a GOST one issued by the CA, an RSA one without the timeStamping usage,
# and one that claims to be issued by the CA but is signed by another key. The CA's CRLs go to
# <CRL folder>. The global openssl.cnf is never read.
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
for crl in stale early gentime oldca; do sed "s#/ca.crl#/$crl.crl#" leaf.ext > $crl.ext; done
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
issue early gost2012_256 A md_gost12_256 early.ext
issue gentime gost2012_256 A md_gost12_256 gentime.ext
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

# The CA's database, for CRLs and for certificates with given validity periods.
cacnf() {  # folder
    mkdir -p "$1/new"
    : > "$1/index.txt"
    echo 05 > "$1/crlnumber"
    echo 40 > "$1/serial"
    cat <<CNF
[ca]
default_ca = ca
[ca]
database = $1/index.txt
crlnumber = $1/crlnumber
serial = $1/serial
new_certs_dir = $1/new
default_md = md_gost12_256
default_crl_days = 7
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
}
cacnf "$out/db" > ca.cnf
at() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
dated() {  # name start end: a signer certificate of the CA valid from start to end
    quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key"
    quiet openssl req "${E[@]}" -new -key "$1.key" -md_gost12_256 -subj "/CN=Подписант $1" \
        -utf8 -out "$1.csr"
    quiet openssl ca "${E[@]}" -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key \
        -preserveDN -startdate "$2" -enddate "$3" -extfile leaf.ext -in "$1.csr" -out "$1.pem"
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
dated expired "$(at '-12 days')" "$(at '-2 days')"
dated notyet "$(at '+1 day')" "$(at '+10 days')"

# A CA that expired yesterday, and a certificate it issued that is valid today.
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out oldca.key
quiet openssl req "${E[@]}" -new -key oldca.key -md_gost12_256 -subj "/CN=Expired CA" \
    -out oldca.csr
printf 'basicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\n' > oldca-self.ext
cacnf "$out/olddb" > oldca.cnf
quiet openssl ca "${E[@]}" -batch -notext -config oldca.cnf -selfsign -keyfile oldca.key \
    -preserveDN -startdate "$(at '-30 days')" -enddate "$(at '-1 day')" -extfile oldca-self.ext \
    -in oldca.csr -out oldca.pem
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out oldleaf.key
quiet openssl req "${E[@]}" -new -key oldleaf.key -md_gost12_256 -subj "/CN=Old CA signer" \
    -out oldleaf.csr
quiet openssl x509 "${E[@]}" -req -in oldleaf.csr -CA oldca.pem -CAkey oldca.key -md_gost12_256 \
    -set_serial 77 -days 10 -extfile oldca.ext -out oldleaf.pem
openssl x509 -in oldleaf.pem -outform DER -out oldleaf.der
quiet openssl ca "${E[@]}" -config oldca.cnf -cert oldca.pem -keyfile oldca.key -gencrl \
    -out oldca.crl.pem
openssl crl -in oldca.crl.pem -outform DER -out "$crldir/oldca.crl"

# The CA's CRL, listing "revoked".
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl.pem
openssl crl -in ca.crl.pem -outform DER -out "$crldir/ca.crl"
# A CRL whose next update has passed, for the certificate "stale".
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl \
    -crl_lastupdate 20200101000000Z -crl_nextupdate 20200108000000Z -out stale.crl.pem
openssl crl -in stale.crl.pem -outform DER -out "$crldir/stale.crl"
# A CRL that is issued only tomorrow, for the certificate "early".
quiet openssl ca "${E[@]}" -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl \
    -crl_lastupdate "$(at '+1 day')" -crl_nextupdate "$(at '+8 days')" -out early.crl.pem
openssl crl -in early.crl.pem -outform DER -out "$crldir/early.crl"

# The time-stamp authorities.
quiet openssl req -new -x509 -newkey rsa:2048 -nodes -keyout tsa.key -subj "/CN=Test TSA" \
    -days 10 -addext "extendedKeyUsage=critical,timeStamping" -out tsa.pem
quiet openssl req -new -x509 -newkey rsa:2048 -nodes -keyout tsa-noeku.key \
    -subj "/CN=TSA without timeStamping" -days 10 -addext "extendedKeyUsage=clientAuth" \
    -out tsa-noeku.pem
cat > tsa.ext <<CNF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
CNF
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out tsa-gost.key
quiet openssl req "${E[@]}" -new -key tsa-gost.key -md_gost12_256 -subj "/CN=GOST TSA" \
    -out tsa-gost.csr
quiet openssl x509 "${E[@]}" -req -in tsa-gost.csr -CA ca.pem -CAkey ca.key -md_gost12_256 \
    -set_serial 50 -days 10 -extfile tsa.ext -out tsa-gost.pem
# The CA's name and serial number with another key: the authority's certificate names the CA
# as its issuer (and no key identifier), but the CA's key does not verify it.
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out forger.key
quiet openssl req "${E[@]}" -new -x509 -key forger.key -md_gost12_256 -days 30 \
    -set_serial 0x0100 -subj "/C=RU/O=Velm test/CN=Тестовый УЦ 2012" -utf8 -out forger.pem
quiet openssl genpkey "${E[@]}" -algorithm gost2012_256 -pkeyopt paramset:A -out tsa-forged.key
quiet openssl req "${E[@]}" -new -key tsa-forged.key -md_gost12_256 -subj "/CN=Forged TSA" \
    -out tsa-forged.csr
quiet openssl x509 "${E[@]}" -req -in tsa-forged.csr -CA forger.pem -CAkey forger.key \
    -md_gost12_256 -set_serial 51 -days 10 -extfile tsa.ext -out tsa-forged.pem
