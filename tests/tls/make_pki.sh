#!/usr/bin/env bash
# Makes the certificates and keys of the TLS tests in DIR, with the openssl
# command alone, in a few seconds:
#
#   make_pki.sh DIR
#
#   ca.pem ca.key                 "Marquo Test CA", the anchor of most cases
#   server.pem server.key         localhost (DNS:localhost, IP:127.0.0.1, IP:::1), by ca
#   expired.pem expired.key       the same names, valid 2020-01-01 to 2021-01-01 only
#   wrongname.pem wrongname.key   broker.invalid only, by ca
#   other-ca.pem other-ca.key     "Marquo Other CA", which no case trusts with ca.pem
#   other.pem other.key           the localhost names, by other-ca
#   client.pem client.key         "marquo-client" for client authentication, by ca;
#                                 the key as unencrypted PKCS#8
#   client-rsa.key                the same key as PKCS#1 ("RSA PRIVATE KEY")
#   client.p12                    certificate and key, password "secret"
#   client-nopass.p12             the same with an empty password
#   client-enc.key                the client key as encrypted PKCS#8, password "secret"
#   client-ec.pem client-ec.key   a P-256 client certificate, by ca
#   foreign.pem foreign.key       a client certificate by other-ca
#   ca-bundle.pem                 other-ca.pem and ca.pem in one file
#
# Everything is made anew on every run, so a second run leaves the same set
# of files. Nothing is printed unless a step fails.
set -euo pipefail
dir=${1:?usage: make_pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
scratch=$(mktemp -d "$dir/.pki.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Runs one openssl step with its chatter kept back, shown only on failure.
quiet() {
  if ! "$@" >"$scratch/out" 2>&1; then
    echo "make_pki.sh: failed: $*" >&2
    cat "$scratch/out" >&2
    exit 1
  fi
}

# The extensions of each kind of certificate, by section name.
cat >"$scratch/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[wrongname]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:broker.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

# ca NAME SUBJECT: a self-signed CA.
ca() {
  quiet openssl req -x509 -newkey rsa:2048 -noenc -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -config "$scratch/ext.cnf" -extensions ca
}

# leaf NAME SUBJECT ISSUER SECTION [KEY OPTIONS...]: a certificate signed by
# ISSUER, valid from now on for ten years, with a new key (RSA 2048 unless
# other -newkey options are given).
serial=1000
leaf() {
  local name=$1 subject=$2 issuer=$3 section=$4
  shift 4
  local key_options=("$@")
  ((${#key_options[@]})) || key_options=(-newkey rsa:2048)
  quiet openssl req -new "${key_options[@]}" -noenc -keyout "$name.key" -out "$scratch/$name.csr" \
    -subj "/CN=$subject"
  serial=$((serial + 1))
  quiet openssl x509 -req -in "$scratch/$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -set_serial "$serial" -days 3650 -sha256 -extfile "$scratch/ext.cnf" -extensions "$section" \
    -out "$name.pem"
}

ca ca "Marquo Test CA"
ca other-ca "Marquo Other CA"
leaf server localhost ca server
leaf wrongname broker.invalid ca wrongname
leaf other localhost other-ca server
# Wine's PKCS#12 import (crypt32 on GnuTLS) spoils an RSA key one of whose
# numbers is shorter than its full length, about one key in fifty, and the
# handshake then fails to sign; Windows has no such trouble. The tests of
# the client certificate must not fail by the luck of the key, so its key
# is drawn until every number has its full length (2048-bit modulus and
# private exponent, 1024-bit primes and the rest).
full_rsa_key() {
  local lengths
  for _ in $(seq 50); do
    quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"
    # The byte count of each number as `openssl rsa -text` prints it, a
    # leading 00 not counted.
    lengths=$(openssl rsa -in "$1" -text -noout 2>/dev/null | awk '
      /^[a-zA-Z]/ { name = $1 }
      /^    / { gsub(/[ :]/, ""); if (!(name in hex)) sub(/^00/, ""); hex[name] = hex[name] $0 }
      END { for (n in hex) print n, length(hex[n]) / 2 }')
    awk '($1 ~ /^(modulus|privateExponent):$/ && $2 < 256) ||
         ($1 ~ /^(prime1|prime2|exponent1|exponent2|coefficient):$/ && $2 < 128) { bad = 1 }
         END { exit bad }' <<<"$lengths" && return 0
  done
  return 1
}
full_rsa_key client.key || {
  echo "no client key of full length in 50 tries"
  exit 1
}
leaf client marquo-client ca client -key client.key
leaf client-ec marquo-client-ec ca client -newkey ec -pkeyopt ec_paramgen_curve:P-256
leaf foreign marquo-foreign other-ca client

# The expired certificate: openssl x509 -req of OpenSSL 3.0 cannot set a
# start date in the past, openssl ca can, from a throwaway database.
mkdir "$scratch/db"
: >"$scratch/db/index.txt"
echo 2000 >"$scratch/db/serial"
cat >"$scratch/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $scratch/db/index.txt
new_certs_dir = $scratch/db
serial = $scratch/db/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
CNF
quiet openssl req -new -newkey rsa:2048 -noenc -keyout expired.key -out "$scratch/expired.csr" \
  -subj /CN=localhost
quiet openssl ca -batch -notext -config "$scratch/ca.cnf" -cert ca.pem -keyfile ca.key \
  -in "$scratch/expired.csr" -out expired.pem -startdate 20200101000000Z -enddate 20210101000000Z \
  -extfile "$scratch/ext.cnf" -extensions server

# The client key in the other forms a user may have. The PKCS#12 files use
# the SHA-1 and 3DES protection that every Windows since 7 (and Wine's
# crypt32) reads; OpenSSL 3's default (AES and PBKDF2) is newer than some of
# them.
quiet openssl rsa -in client.key -traditional -out client-rsa.key
p12=(openssl pkcs12 -export -in client.pem -inkey client.key -certpbe PBE-SHA1-3DES
  -keypbe PBE-SHA1-3DES -macalg sha1)
quiet "${p12[@]}" -out client.p12 -passout pass:secret
quiet "${p12[@]}" -out client-nopass.p12 -passout pass:
quiet openssl pkcs8 -topk8 -in client.key -out client-enc.key -passout pass:secret

cat other-ca.pem ca.pem >ca-bundle.pem
