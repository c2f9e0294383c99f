# Throwaway signing material for the release's tests, made afresh in a folder
# of the test's own and gone with it: nothing of it is ever kept or committed.
# Sourced by bash tests; defines functions and nothing else.

# test_code_signing DIR: DIR/ca.pem, a certificate authority; DIR/signing.p12,
# the maker's code-signing certificate (O=Ostravend, CN=Ostravend, issued by
# that authority) with its key and the chain, protected by the passphrase in
# DIR/signing.pass; DIR/tsa.pem and DIR/tsa.key, a time-stamping authority
# issued by the same.
test_code_signing() {
    local d=$1
    mkdir -p "$d"
    (
        set -e
        cd "$d"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
            -subj "/O=Ostravend Test CA/CN=Ostravend Test CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
        # leaf NAME SUBJECT EXTENDED-KEY-USAGE
        leaf() {
            openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
            printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" >"$1.ext"
            openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem"
        }
        leaf signing "/O=Ostravend/CN=Ostravend" codeSigning
        leaf tsa "/O=Ostravend Test CA/CN=Ostravend Test Time Stamps" critical,timeStamping
        printf 'not-a-real-passphrase %s\n' "$RANDOM" >signing.pass
        openssl pkcs12 -export -name Ostravend -inkey signing.key -in signing.pem -certfile ca.pem \
            -passout file:signing.pass -out signing.p12
    ) >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; return 1; }
}

# test_pkcs11_token KEYS DIR: a SoftHSM token in DIR (its configuration in
# DIR/softhsm2.conf, for SOFTHSM2_CONF) labelled Ostravend, its user PIN in
# DIR/token.pin; inside it, the maker's code-signing key "codesign", generated
# there and never extractable; DIR/certs.pem, the key's certificate
# (O=Ostravend, CN=Ostravend, issued by the authority of test_code_signing in
# KEYS) followed by the authority's. The key is in no file: the request for
# its certificate is signed by the token.
test_pkcs11_token() {
    local keys=$1 d=$2
    mkdir -p "$d/tokens"
    (
        set -e
        cd "$d"
        export SOFTHSM2_CONF=$d/softhsm2.conf
        printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$d" >softhsm2.conf
        printf '%s' "token-pin-$RANDOM$RANDOM" >token.pin
        softhsm2-util --init-token --free --label Ostravend --so-pin "so-$RANDOM$RANDOM" --pin "$(cat token.pin)"
        pkcs11-tool --module "$(test_pkcs11_module)" --token-label Ostravend --login --pin "$(cat token.pin)" \
            --keypairgen --key-type rsa:2048 --label codesign --id 01 --usage-sign
        openssl req -new -engine pkcs11 -keyform engine -subj "/O=Ostravend/CN=Ostravend" -out codesign.csr \
            -key "pkcs11:token=Ostravend;object=codesign;type=private?pin-source=file:$d/token.pin"
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >codesign.ext
        openssl x509 -req -in codesign.csr -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial -days 2 \
            -extfile codesign.ext -out codesign.pem
        cat codesign.pem "$keys/ca.pem" >certs.pem
    ) >"$d/token.log" 2>&1 || { cat "$d/token.log" >&2; return 1; }
}

# test_pkcs11_module: SoftHSM's PKCS#11 module.
test_pkcs11_module() { echo /usr/lib/softhsm/libsofthsm2.so; }

# test_openpgp_key HOME NAME [PASSFILE]: a new GnuPG home with one signing key
# for "NAME <releases@ostravend.com>", protected by the passphrase in PASSFILE
# when given; prints the key's fingerprint.
test_openpgp_key() {
    local home=$1 name=$2 pass=(--passphrase '')
    [ -z "${3:-}" ] || pass=(--passphrase-file "$3")
    mkdir -p "$home"; chmod 700 "$home"
    gpg --homedir "$home" --batch --quiet --pinentry-mode loopback "${pass[@]}" \
        --quick-gen-key "$name <releases@ostravend.com>" ed25519 sign 2d 2>"$home/keygen.log" ||
        { cat "$home/keygen.log" >&2; return 1; }
    gpg --homedir "$home" --batch --quiet --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}

# test_gpg_done HOME: its agent ends before its folder goes.
test_gpg_done() { gpgconf --homedir "$1" --kill gpg-agent 2>/dev/null || true; }
