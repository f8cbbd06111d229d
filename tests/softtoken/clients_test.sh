#!/usr/bin/env bash
# Real PKCS#11 clients against the software token: OpenSC's pkcs11-tool and GnuTLS's p11tool, each given
# the module path explicitly, plus the control program. Every run gets its own token directory, home and
# configuration folders, so nothing of the user's p11-kit set-up is read.
#
# Usage: clients_test.sh MODULE CONTROL_PROGRAM
set -euo pipefail

module=$1
control=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ixa-softtoken-clients-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME"
export IXA_SOFTTOKEN_DIR=$work/tokens IXA_SOFTTOKEN_SCRYPT_N=16
unset IXA_SOFTTOKEN_SLOTS IXA_SOFTTOKEN_SO_PIN IXA_SOFTTOKEN_USER_PIN

step=""
out=$work/out
fail() {
    echo "FAILED: $step: $*" >&2
    [ -f "$out" ] && sed 's/^/    /' "$out" >&2
    exit 1
}
# run DESCRIPTION COMMAND...: the command must succeed.
run() {
    step=$1
    shift
    "$@" >"$out" 2>&1 || fail "exit status $?"
}
# refuse DESCRIPTION COMMAND...: the command must fail.
refuse() {
    step=$1
    shift
    if "$@" >"$out" 2>&1; then fail "succeeded"; fi
}
expect() { grep -q -- "$1" "$out" || fail "no \"$1\" in the output"; }
expect_not() { if grep -q -- "$1" "$out"; then fail "\"$1\" in the output"; fi; }
count() { grep -c -- "$1" "$out" || true; }

p11() { pkcs11-tool --module "$module" "$@"; }

so=87654321
user=1234

# ---- The control program ----
step="create"
id=$(IXA_SOFTTOKEN_SO_PIN=$so IXA_SOFTTOKEN_USER_PIN=$user "$control" create --label "Client Test" \
    --so-tries 5 --user-tries 3 --public-memory 200000 --private-memory 200000) || fail "create failed"
[ -n "$id" ] || fail "no id printed"
run "list" "$control" list
expect "$id"
expect "\"Client Test\""
expect "3/3"
refuse "PIN on the command line" "$control" create --so-pin 12345678
expect "never taken from the command line"
refuse "no PIN source without a terminal" "$control" create </dev/null
expect "no SO PIN given"
refuse "bad number" "$control" create --so-tries many
expect "whole number"
refuse "unknown command" "$control" frobnicate
expect "unknown command"
refuse "unplug an unknown token" "$control" unplug NOSUCH
expect "no token \"NOSUCH\""
printf '%s\n' "$so" >"$work/so.pin"
printf '%s\n' "$user" >"$work/user.pin"
run "create with PIN files, unplugged" "$control" create --serial SPARE --unplugged \
    --so-pin-file "$work/so.pin" --user-pin-file "$work/user.pin"
refuse "short PIN" env IXA_SOFTTOKEN_SO_PIN=1 IXA_SOFTTOKEN_USER_PIN=1234 "$control" create
expect "SO PIN must have 4 to 16 characters"
run "list shows the spare unplugged" "$control" list
grep -E "^SPARE +- " "$out" >/dev/null || fail "SPARE is not shown unplugged"

# ---- pkcs11-tool ----
run "slot list" p11 -L
expect "Client Test"
expect "$id"
expect "token initialized"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj "/CN=Client Test" \
    -days 30 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null

run "write a certificate" p11 --login --pin $user --write-object "$work/cert.der" --type cert --id 01 --label cert1
run "write a private key" p11 --login --pin $user --write-object "$work/key.der" --type privkey --id 01 --label key1
run "write a public key" p11 --login --pin $user --write-object "$work/pub.der" --type pubkey --id 01 --label pub1

run "objects without login" p11 -O
expect "Certificate Object"
expect "Public Key Object"
expect_not "Private Key Object"
run "objects with login" p11 -O --login --pin $user
expect "Private Key Object"
expect "label:      key1"

echo "data to sign" >"$work/data"
run "sign with SHA256-RSA-PKCS" p11 --login --pin $user --sign -m SHA256-RSA-PKCS --id 01 -i "$work/data" -o "$work/sig"
run "signature verifies" openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data"
openssl dgst -sha256 -binary "$work/data" >"$work/digest"
run "sign with RSA-PKCS" p11 --login --pin $user --sign -m RSA-PKCS --id 01 -i "$work/data" -o "$work/sig2"
run "raw signature verifies" openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -in "$work/data" -sigfile "$work/sig2"

# ---- A key pair made on the token signs, and the token and OpenSSL verify ----
run "generate a key pair" p11 --login --pin $user --keypairgen --key-type rsa:2048 --id 42 --label generated
expect "Public Key Object; RSA 2048 bits"
expect "always sensitive, never extractable, local"
run "read its public key" p11 --read-object --type pubkey --id 42 -o "$work/gen-pub.der"
printf 'data to sigm\n' >"$work/changed"
for mechanism in SHA256-RSA-PKCS RSA-PKCS; do
    run "sign with the generated key ($mechanism)" p11 --login --pin $user --sign -m $mechanism --id 42 \
        -i "$work/data" -o "$work/gen-sig"
    run "the token verifies it ($mechanism)" p11 --verify -m $mechanism --id 42 -i "$work/data" \
        --signature-file "$work/gen-sig"
    expect "Signature is valid"
    # pkcs11-tool reports a signature that does not match, and exits 0 all the same.
    run "changed data fails ($mechanism)" p11 --verify -m $mechanism --id 42 -i "$work/changed" \
        --signature-file "$work/gen-sig"
    expect "Invalid signature"
done
run "OpenSSL verifies the generated key's signature" openssl pkeyutl -verify -pubin -keyform DER \
    -inkey "$work/gen-pub.der" -in "$work/data" -sigfile "$work/gen-sig"

run "change the user PIN" p11 --change-pin --pin $user --new-pin 5678
refuse "old PIN refused" p11 -O --login --pin $user
expect "CKR_PIN_INCORRECT"
run "new PIN works" p11 -O --login --pin 5678
expect "Private Key Object"

# A wrong PIN, repeated, locks the user PIN; the SO unblocks it and the key still signs.
refuse "wrong PIN 1" p11 -O --login --pin 0000
refuse "wrong PIN 2" p11 -O --login --pin 0000
run "count low and final try shown" p11 -L
expect "final user PIN try"
refuse "wrong PIN 3" p11 -O --login --pin 0000
refuse "locked" p11 -O --login --pin 5678
expect "CKR_PIN_LOCKED"
run "SO unblocks with --init-pin" p11 --init-pin --login --login-type so --so-pin $so --new-pin 2468
run "unblocked PIN signs with the old key" p11 --login --pin 2468 --sign -m SHA256-RSA-PKCS --id 01 \
    -i "$work/data" -o "$work/sig3"
run "its signature verifies" openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig3" "$work/data"

# ---- p11tool ----
run "p11tool lists the public objects" p11tool --provider "$module" --list-all
expect "type=cert"
expect "type=public"
expect_not "type=private"
run "p11tool lists everything after login" p11tool --provider "$module" --login --set-pin 2468 --list-all
expect "type=private"
expect "object=key1"

# ---- Two processes writing at once lose nothing ----
for i in 1 2 3 4; do
    p11 --login --pin 2468 --write-object "$work/cert.der" --type cert --id 0$((i + 1)) --label "parallel $i" \
        >"$work/par$i" 2>&1 &
done
wait
run "every parallel write is there" p11 -O --type cert
[ "$(count 'label:      parallel')" = 4 ] || fail "expected 4 parallel certificates"

run "delete an object" p11 --login --pin 2468 --delete-object --type cert --id 02
run "it is gone" p11 -O --type cert
[ "$(count 'label:      parallel')" = 3 ] || fail "expected 3 parallel certificates"

# ---- Initialisation wipes the token ----
run "init-token" p11 --init-token --so-pin $so --label "Wiped"
run "new label, no user PIN" p11 -L
expect "Wiped"
expect_not "PIN initialized"
run "no objects" p11 -O
expect_not "Object"

# ---- Unplugging and plugging ----
run "unplug" "$control" unplug "$id"
run "slot empty" p11 -L
expect_not "Wiped"
run "plug again" "$control" plug --slot 2 "$id"
run "in reader 2 now" p11 -L
grep -A1 "Slot 2" "$out" | grep -q "Ixa Virtual Reader 2" || fail "reader 2 is not listed"
expect "Wiped"

# ---- A damaged token file is reported and left alone ----
file=$IXA_SOFTTOKEN_DIR/$id.token
printf '\xff' | dd of="$file" bs=1 seek=40 conv=notrunc status=none
before=$(sha256sum "$file")
p11 -L >"$out" 2>&1 || true
expect_not "Wiped"
refuse "login on a damaged token" p11 --slot 2 -O --login --pin 2468
refuse "init-token on a damaged token" p11 --slot 2 --init-token --so-pin $so --label "Over"
[ "$(sha256sum "$file")" = "$before" ] || fail "the damaged file was written"
run "list names the problem" "$control" list
expect "cannot be used"
run "remove it" "$control" remove "$id"
[ ! -e "$file" ] || fail "the file is still there"

echo "all client checks passed"
