#!/usr/bin/env bash
# The install as other programs meet it. The build is installed into a scratch prefix; a software token
# gets a certificate from a PFX file through the installed ixa-admin, which finds the module by its bare
# name; then a client reads it:
#   p11kit  `p11-kit list-modules` and p11tool with the installed module files as their configuration:
#           the software token is there once, the bridge is not (and is tried, once p11-kit is named in
#           its enable-in line);
#   nss     an NSS database with the installed module added by `modutil`: `certutil -L -h LABEL`;
#   proxy   the same through p11-kit's proxy module and the installed module files.
#
# Usage: clients_test.sh p11kit|nss|proxy
# Environment: IXA_CMAKE, IXA_BUILD_DIR, IXA_PKCS11DIR and IXA_DATADIR (the install's folders, relative to its
# prefix), IXA_P11KIT_PROXY. A sanitized tree installs the software token built without the
# sanitizers, so that these programs can load it.
#
# p11-kit reads no user configuration as root, so root runs every step as nobody, in a folder nobody owns.
set -euo pipefail

case=$1
if [ -z "${IXA_TEST_WORK:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/ixa-install-clients-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    "$IXA_CMAKE" --install "$IXA_BUILD_DIR" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; exit 1; }
    cp "$0" "$work/clients_test.sh"
    cd "$work"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R 65534:65534 "$work"
        IXA_TEST_WORK=$work setpriv --reuid=65534 --regid=65534 --clear-groups bash clients_test.sh "$case"
    else
        IXA_TEST_WORK=$work bash clients_test.sh "$case"
    fi
    exit
fi

work=$IXA_TEST_WORK
prefix=$work/prefix
softtoken_module=$prefix/$IXA_PKCS11DIR/libixa_softtoken.so
module_files=$prefix/$IXA_DATADIR/p11-kit/modules
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME/pkcs11" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export IXA_SOFTTOKEN_DIR=$work/tokens IXA_SOFTTOKEN_SCRYPT_N=16
unset IXA_SOFTTOKEN_SLOTS IXA_SOFTTOKEN_SO_PIN IXA_SOFTTOKEN_USER_PIN IXA_LANGUAGE_FILE IXA_BRIDGE_MODULE
# The installed programs find the module and the language file from their own folder.
export IXA_MIDDLEWARE=libixa_softtoken.so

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
expect() { grep -q -- "$1" "$out" || fail "no \"$1\" in the output"; }
expect_not() { if grep -q -- "$1" "$out"; then fail "\"$1\" in the output"; fi; }
label="Ixa Client Token"
pin=24681357
run "create a token" env IXA_SOFTTOKEN_SO_PIN=87654321 IXA_SOFTTOKEN_USER_PIN=$pin \
    "$prefix/bin/ixa-softtoken" create --label "$label"

# ---- p11-kit's module list ----
if [ "$case" = p11kit ]; then
    ln -s "$module_files" "$XDG_CONFIG_HOME/pkcs11/modules"
    run "p11-kit lists the modules" p11-kit list-modules
    expect "^ixa-softtoken: $softtoken_module"
    expect "token: $label"
    # Neither listed nor tried.
    expect_not "p11bridge"
    run "p11tool, a p11-kit client, lists the token once" p11tool --list-tokens
    [ "$(grep -c "Label: $label" "$out")" = 1 ] || fail "the token is not listed once"

    # Named in its enable-in line, the bridge is loaded from the path its file gives. In a sanitized
    # tree it needs the sanitizer runtime, whose complaint then stops p11-kit: the bridge is the one
    # module here that could make it.
    rm "$XDG_CONFIG_HOME/pkcs11/modules"
    mkdir "$XDG_CONFIG_HOME/pkcs11/modules"
    cp "$module_files/ixa-softtoken.module" "$XDG_CONFIG_HOME/pkcs11/modules/"
    sed 's/^enable-in:.*/enable-in: p11-kit/' "$module_files/ixa-p11bridge.module" \
        >"$XDG_CONFIG_HOME/pkcs11/modules/ixa-p11bridge.module"
    export IXA_BRIDGE_MODULE=$softtoken_module
    p11-kit list-modules >"$out" 2>&1 || true
    step="the enabled bridge is loaded"
    grep -q -e "^ixa-p11bridge: $prefix/$IXA_PKCS11DIR/libixa_p11bridge.so" \
        -e "ASan runtime does not come first" "$out" || fail "p11-kit did not load it"
    echo "p11-kit checks passed"
    exit 0
fi

# ---- NSS ----
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/CN=Nguyen Van NSS" -days 30 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:pfx-pass \
    -out "$work/a.pfx"
run "import the PFX file" env IXA_PIN=$pin IXA_PFX_PASSWORD=pfx-pass \
    "$prefix/bin/ixa-admin" import-pfx "$work/a.pfx"

db=sql:$work/nssdb
mkdir "$work/nssdb"
printf '%s\n' "$pin" >"$work/pin"
run "make the NSS database" certutil -N -d "$db" --empty-password
case $case in
nss)
    run "add the module" modutil -force -dbdir "$db" -add "Ixa software token" -libfile "$softtoken_module"
    ;;
proxy)
    ln -s "$module_files" "$XDG_CONFIG_HOME/pkcs11/modules"
    run "add p11-kit's proxy" modutil -force -dbdir "$db" -add "p11-kit" -libfile "$IXA_P11KIT_PROXY"
    ;;
*) fail "unknown case $case" ;;
esac
run "NSS lists the token's certificate" certutil -L -d "$db" -h "$label" -f "$work/pin"
expect "^$label:Nguyen Van NSS "
step="NSS reads it whole"
certutil -L -d "$db" -h "$label" -f "$work/pin" -n "$label:Nguyen Van NSS" -r >"$work/nss.der" 2>"$out" ||
    fail "exit status $?"
cmp -s "$work/nss.der" "$work/cert.der" || fail "the certificate NSS read is not the PFX file's"
echo "NSS checks passed ($case)"
