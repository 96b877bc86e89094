#!/usr/bin/env bash
# qvtool's card key pairs of both sizes against the openssl command line: keypair --bits 2048
# (and 1024, the default; other sizes a usage error), the public key openssl reads as a
# 2048-bit key, 256-byte signatures openssl verifies and qvtool verify checks, for both pairs,
# and a 1024-bit pair again over a 2048-bit one.
# usage: qvtool_keys_2048_test.sh BUILD_DIR
set -u
build=$1
. "$(dirname "$0")/../fixtures/emulated_card.sh"

"$build/qvcard" create --formatted "$ZRPCSCDRV_CARD" >/dev/null || exit 1
for bits in 1536 4096 0 x; do
  "$qvtool" keypair --bits "$bits" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "--bits $bits is not a usage error"
done
"$qvtool" keypair --bits >/dev/null 2>&1
[ $? -eq 2 ] || fail "--bits without a size is not a usage error"
"$qvtool" keypair --help | grep -q -- "--bits" || fail "keypair --help does not name --bits"

head -c 5000 /dev/urandom >"$work/data"
# One pair at one size: generated, exported, a signature of the key's size that openssl and
# qvtool verify, and a tampered file refused.
check_pair() { # pair bits
  local pair=$1 bits=$2 flag=""
  [ "$pair" = exchange ] && flag=--exchange
  out=$("$qvtool" keypair $flag --bits "$bits") || fail "keypair $pair $bits"
  case $out in *"generated the $bits-bit $pair key pair"*) ;; *) fail "keypair says: $out" ;; esac
  "$qvtool" pubkey $flag -o "$work/pub.pem" >/dev/null || fail "pubkey $pair $bits"
  openssl pkey -pubin -in "$work/pub.pem" -text -noout 2>/dev/null |
    grep -q "Public-Key: ($bits bit)" || fail "$pair: not a $bits-bit RSA key"
  for hash in sha256 sha1; do
    printf '123456\n' | "$qvtool" sign "$work/data" $flag --hash "$hash" --pin-stdin \
      -o "$work/sig" >/dev/null || fail "sign $pair $bits $hash"
    [ "$(wc -c <"$work/sig")" -eq $((bits / 8)) ] || fail "$pair $bits: signature of the wrong size"
    openssl dgst "-$hash" -verify "$work/pub.pem" -signature "$work/sig" "$work/data" \
      >/dev/null 2>&1 || fail "openssl refuses the $pair $bits $hash signature"
    "$qvtool" verify "$work/data" "$work/sig" $flag --hash "$hash" >/dev/null ||
      fail "qvtool verify $pair $bits $hash"
  done
  cp "$work/data" "$work/tampered"
  printf 'x' >>"$work/tampered"
  "$qvtool" verify "$work/tampered" "$work/sig" $flag --hash sha1 >/dev/null 2>&1 &&
    fail "$pair $bits: tampered data verified"
  # A signature of the other size is refused, never taken for this key's.
  head -c $((bits == 2048 ? 128 : 256)) /dev/zero >"$work/other"
  "$qvtool" verify "$work/data" "$work/other" $flag >/dev/null 2>&1 &&
    fail "$pair $bits: a signature of the other size verified"
}
check_pair signature 2048
check_pair exchange 2048
check_pair signature 1024
check_pair signature 2048
# The default is 1024 bits.
"$qvtool" keypair >/dev/null || fail "keypair"
"$qvtool" pubkey -o "$work/pub.pem" >/dev/null || fail "pubkey"
openssl pkey -pubin -in "$work/pub.pem" -text -noout 2>/dev/null |
  grep -q "Public-Key: (1024 bit)" || fail "the default pair is not 1024 bits"
exit $status
