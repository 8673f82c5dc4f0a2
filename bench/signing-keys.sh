# Sourced by the signing benchmarks: a key store and certificate store of their own under WORK,
# with the GOST R 34.10-2012 (256) signer of the adapter tests' certificates in it.
#   signing_keys BUILD WORK ENGINE CRL-URL CRL-FOLDER     (certificates end up in WORK/certs)
signing_keys() {
    local build=$1 work=$2 engine=$3 crlurl=$4 crldir=$5
    local root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config OPENSSL_CONF=/dev/null
    mkdir -p "$XDG_CONFIG_HOME/velm/quillhost" "$crldir"
    printf '[Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider]\nType=75\nBackend=softgost\n' \
        > "$XDG_CONFIG_HOME/velm/quillhost/providers.conf"
    "$root/tests/quillhost/adapter/make-certs.sh" "$work/certs" "$engine" "$crlurl" "$crldir"
    "$build/tools/certstore/certstore" import-key "$work/certs/g256.key" bench-g256 --no-password \
        >/dev/null 2>&1
    "$build/tools/certstore/certstore" import "$work/certs/g256.pem" >/dev/null
    "$build/tools/certstore/certstore" import "$work/certs/ca.pem" --store ROOT >/dev/null
}
