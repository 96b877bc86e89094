#!/usr/bin/env bash
# qvtool's key subcommands against the openssl command line: the card's signature public key
# exported as PEM and DER, signatures over SHA-256 and SHA-1 digests verified by openssl, a
# tampered file refused by both, and one-line errors naming the cause.
# usage: qvtool_sign_test.sh BUILD_DIR
set -u
build=$1
. "$(dirname "$0")/../fixtures/emulated_card.sh"
lines() { printf '%s' "$1" | wc -l; }

"$build/qvcard" create --formatted "$ZRPCSCDRV_CARD" >/dev/null || exit 1
out=$("$qvtool" pubkey 2>&1) && fail "pubkey without a key pair succeeded"
case $out in *"holds no signature public key"*) ;; *) fail "no key pair: $out" ;; esac
[ "$(lines "$out")" -eq 0 ] || fail "more than one line: $out"
out=$(printf '123456\n' | "$qvtool" sign /dev/null --pin-stdin 2>&1) && fail "sign without a key"
case $out in *"no usable signature key pair"*) ;; *) fail "sign without a key: $out" ;; esac

"$qvtool" keypair >/dev/null || fail "keypair"
"$qvtool" pubkey -o "$work/pub.pem" >/dev/null || fail "pubkey pem"
"$qvtool" pubkey --der -o "$work/pub.der" >/dev/null || fail "pubkey der"
openssl pkey -pubin -in "$work/pub.der" -inform DER -out "$work/from-der.pem" 2>/dev/null ||
  fail "openssl cannot read the DER key"
cmp -s "$work/pub.pem" "$work/from-der.pem" || fail "PEM and DER keys differ"
openssl pkey -pubin -in "$work/pub.pem" -text -noout 2>/dev/null | grep -q "Public-Key: (1024 bit)" ||
  fail "not a 1024-bit RSA key"

head -c 3000 /dev/urandom >"$work/data"
for hash in sha256 sha1; do
  printf '123456\n' | "$qvtool" sign "$work/data" --hash "$hash" --pin-stdin -o "$work/sig.$hash" \
    >/dev/null || fail "sign $hash"
  openssl dgst "-$hash" -verify "$work/pub.pem" -signature "$work/sig.$hash" "$work/data" \
    >/dev/null 2>&1 || fail "openssl refuses the $hash signature"
  openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -sigfile "$work/sig.$hash" \
    -pkeyopt "digest:$hash" -in <(openssl dgst "-$hash" -binary "$work/data") >/dev/null 2>&1 ||
    fail "openssl pkeyutl refuses the $hash signature"
  "$qvtool" verify "$work/data" "$work/sig.$hash" --hash "$hash" >/dev/null || fail "verify $hash"
done
# The digest defaults to SHA-256, and a signature over other data is refused by both sides.
"$qvtool" verify "$work/data" "$work/sig.sha1" >/dev/null 2>&1 && fail "sha1 signature taken as sha256"
printf 'x' >>"$work/data"
"$qvtool" verify "$work/data" "$work/sig.sha256" >/dev/null 2>&1 && fail "tampered data verified"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.sha256" "$work/data" \
  >/dev/null 2>&1 && fail "openssl verified tampered data"

out=$(printf '000000\n' | "$qvtool" sign "$work/data" --pin-stdin 2>&1) && fail "wrong PIN signed"
case $out in *"PIN was refused"*) ;; *) fail "wrong PIN: $out" ;; esac
"$qvtool" keypair --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown option is not a usage error"
for c in keypair pubkey sign verify; do
  "$qvtool" "$c" --help | grep -q "^usage: qvtool $c" || fail "$c --help"
done
exit $status
