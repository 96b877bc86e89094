#!/usr/bin/env bash
# The road through qvtool on a fresh emulated card: one line per step, non-zero exit if any
# step fails. Usage: demo.sh BUILD_DIR
# With ZRPCSCDRV_READER=pcsc (or pcsc:NAME) the same road runs on the card in a PC/SC reader,
# for example an image served to pcscd by `qvcard serve`; that card is formatted first.
set -u
build=${1:-build}
build=$(cd "$build" && pwd)
qvtool="$build/qvtool"
qvcard="$build/qvcard"
demo="$build/demo"

rm -rf "$demo"
mkdir -p "$demo"
export ZRPCSCDRV_READER=${ZRPCSCDRV_READER:-emulator}
export ZRPCSCDRV_CARD="$demo/card.img"
export ZRPCSCDRV_PORT=USB1
export ZRPCSCDRV_TRACE="$demo/trace.log"
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_TRACE_SECRETS

failures=0
step() {
  local name=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    printf 'ok    %-34s %s\n' "$name" "$(printf '%s' "$out" | tail -n 1)"
  else
    printf 'FAIL  %-34s %s\n' "$name" "$(printf '%s' "$out" | tail -n 1)"
    failures=$((failures + 1))
  fi
}

check() {  # check NAME COMMAND...: a step whose output is not shown
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then
    printf 'ok    %s\n' "$name"
  else
    printf 'FAIL  %s\n' "$name"
    failures=$((failures + 1))
  fi
}

if [[ $ZRPCSCDRV_READER == pcsc* ]]; then
  printf 'quorvane demo on the card in a PC/SC reader (%s)\n' "$ZRPCSCDRV_READER"
else
  printf 'quorvane demo on an emulated card (%s)\n' "$ZRPCSCDRV_CARD"
  step "create a blank card"             "$qvcard" create --blank "$ZRPCSCDRV_CARD"
fi
step "format it"                       "$qvtool" format
step "reader and key store"            bash -c "'$qvtool' info | tr '\n' ' '"
step "login with the default PIN"      bash -c "printf '123456\n' | '$qvtool' login --pin-stdin"
step "change the PIN to 654321"        bash -c "printf '123456\n654321\n' | '$qvtool' set-pin --pin-stdin"
check "the old PIN is refused now"     bash -c "! printf '123456\n' | '$qvtool' login --pin-stdin"
step "login with the new PIN"          bash -c "printf '654321\n' | '$qvtool' login --pin-stdin"
step "set the PIN to 111111 (admin)"   bash -c "printf '111111\n' | '$qvtool' set-pin --admin --pin-stdin"
step "login with 111111"               bash -c "printf '111111\n' | '$qvtool' login --pin-stdin"
step "unlock restores the default PIN" "$qvtool" unlock
step "login with 123456 again"         bash -c "printf '123456\n' | '$qvtool' login --pin-stdin"

head -c 700 /dev/urandom >"$demo/sample.bin"
step "store a 700-byte file"           "$qvtool" file put sample --kind 0 "$demo/sample.bin"
step "read it back"                    "$qvtool" file get sample --kind 0 -o "$demo/sample.out"
check "the bytes read back are equal"  cmp "$demo/sample.bin" "$demo/sample.out"
step "list the files"                  bash -c "'$qvtool' file ls --kind 0 | tr '\n' ' '"
step "delete it"                       "$qvtool" file rm sample --kind 0
check "the list is empty again"        bash -c "[ -z \"\$('$qvtool' file ls --kind 0)\" ]"

for alg in md5 sha1; do
  ours=$("$qvtool" digest "$alg" "$demo/sample.bin" 2>/dev/null)
  theirs=$(openssl dgst "-$alg" -r "$demo/sample.bin" 2>/dev/null | cut -d' ' -f1)
  check "digest $alg matches openssl ($ours)" test -n "$ours" -a "$ours" = "$theirs"
done
step "40 random bytes"                 "$qvtool" random 40

step "a 2048-bit signature key pair"   "$qvtool" keypair --signature --bits 2048
step "export its public key (PEM)"     "$qvtool" pubkey -o "$demo/signature.pem"
step "sign a file (SHA-256, card)"     bash -c "printf '123456\n' | '$qvtool' sign '$demo/sample.bin' --pin-stdin -o '$demo/sample.sig'"
step "openssl verifies the signature"  openssl dgst -sha256 -verify "$demo/signature.pem" -signature "$demo/sample.sig" "$demo/sample.bin"
step "qvtool verifies it too"          "$qvtool" verify "$demo/sample.bin" "$demo/sample.sig"

head -c 64 /dev/urandom >"$demo/plain.bin"
step "3DES-CBC with a generated key"   "$qvtool" encrypt 3des-cbc --new-key "$demo/3des.key" "$demo/plain.bin" -o "$demo/3des.ct"
check "openssl gives the same bytes"   bash -c "openssl enc -des-ede3-cbc -nopad -iv 0000000000000000 -K \$(od -An -tx1 -v '$demo/3des.key' | tr -d ' \n') -in '$demo/plain.bin' | cmp -s - '$demo/3des.ct'"
step "3DES-CBC decrypts it back"       "$qvtool" decrypt 3des-cbc --key "$demo/3des.key" "$demo/3des.ct" -o "$demo/3des.out"
check "the plain text is back"         cmp "$demo/plain.bin" "$demo/3des.out"
step "SSF33 on the card"               "$qvtool" encrypt ssf33 --new-key "$demo/ssf33.key" "$demo/plain.bin" -o "$demo/ssf33.ct"
step "SSF33 decrypts it back"          "$qvtool" decrypt ssf33 --key "$demo/ssf33.key" "$demo/ssf33.ct" -o "$demo/ssf33.out"
check "the plain text is back"         cmp "$demo/plain.bin" "$demo/ssf33.out"

# Certificates: a throwaway CA made with openssl, and a signature certificate the CA issues for
# the card's signature public key (-force_pubkey), stored and read back. The request is signed
# with a software key pair from the library, which also shows that key pair working.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=quorvane demo CA" -keyout "$demo/ca.key" -out "$demo/ca.pem" >/dev/null 2>&1
openssl x509 -in "$demo/ca.pem" -outform DER -out "$demo/ca.der" 2>/dev/null
step "store the throwaway CA as root CA" "$qvtool" cert import root "$demo/ca.pem"
step "read it back as DER"             "$qvtool" cert export root --der -o "$demo/ca.out"
check "the DER read back is equal"     cmp "$demo/ca.der" "$demo/ca.out"
step "a 2048-bit key pair in software" bash -c "'$qvtool' keypair --software -o '$demo/user.key' >'$demo/user.pub' && echo \"private key \$(stat -c %a '$demo/user.key')\""
check "openssl accepts the private key" openssl pkey -in "$demo/user.key" -check -noout
openssl req -new -key "$demo/user.key" -subj "/CN=quorvane demo user" -out "$demo/user.csr" 2>/dev/null
openssl x509 -req -in "$demo/user.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" -CAcreateserial \
  -force_pubkey "$demo/signature.pem" -days 2 -outform DER -out "$demo/user.der" 2>/dev/null
step "store its signature certificate" "$qvtool" cert import sig "$demo/user.der"
step "read it back as DER"             "$qvtool" cert export sig --der -o "$demo/user.out"
check "the DER read back is equal"     cmp "$demo/user.der" "$demo/user.out"
check "its key is the card's signature key" bash -c "[ \"\$(openssl x509 -inform DER -in '$demo/user.out' -noout -pubkey)\" = \"\$('$qvtool' pubkey --pem)\" ]"
check "the CA's signature verifies"    bash -c "openssl x509 -inform DER -in '$demo/user.out' -out '$demo/user.pem' && openssl verify -CAfile '$demo/ca.pem' '$demo/user.pem'"
step "list the certificates"           bash -c "'$qvtool' cert list | tr -s ' ' | tr '\n' ';'"

# The PKCS #11 module: the card through pkcs11-tool (opensc), a signature key pair made on the
# card, a file signed through the module (PKCS #1 v1.5 and PSS) and the signatures checked by
# openssl.
module="$build/libquorvane-pkcs11.so"
p11() { pkcs11-tool --module "$module" "$@"; }
step "pkcs11-tool sees the token"      bash -c "pkcs11-tool --module '$module' --list-slots | grep 'token label'"
step "a key pair on the card (PKCS#11)" p11 --login --pin 123456 --keypairgen --key-type rsa:1024 --id 02
printf 'signed on the card through PKCS #11\n' >"$demo/p11.txt"
step "sign with SHA256-RSA-PKCS"       p11 --login --pin 123456 --sign --mechanism SHA256-RSA-PKCS --id 02 -i "$demo/p11.txt" -o "$demo/p11.sig"
step "export its public key"           p11 --read-object --type pubkey --id 02 -o "$demo/p11.pub.der"
step "openssl verifies the signature"  openssl dgst -sha256 -verify "$demo/p11.pub.der" -keyform DER -signature "$demo/p11.sig" "$demo/p11.txt"
step "sign with SHA256-RSA-PKCS-PSS"   p11 --login --pin 123456 --sign --mechanism SHA256-RSA-PKCS-PSS --id 02 -i "$demo/p11.txt" -o "$demo/p11.pss"
step "openssl verifies the PSS signature" openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify "$demo/p11.pub.der" -keyform DER -signature "$demo/p11.pss" "$demo/p11.txt"

# A 2048-bit pair on the card (the exchange pair, CKA_ID 01) and TLS 1.3 client
# authentication with it: a certificate for the card's key made through the pkcs11 engine,
# presented to an openssl server that demands one, at openssl's default security level (which
# takes RSA keys of 2048 bits and more).
step "a 2048-bit key pair on the card"  p11 --login --pin 123456 --keypairgen --key-type rsa:2048 --id 01
step "export its public key"           p11 --read-object --type pubkey --id 01 -o "$demo/tls.pub.der"
step "openssl reads a 2048-bit key"    bash -c "openssl pkey -pubin -inform DER -in '$demo/tls.pub.der' -noout -text | grep 'Public-Key'"
card_key="pkcs11:token=quorvane;id=%01;type=private;pin-value=123456"
step "a certificate for it (engine)"   env PKCS11_MODULE_PATH="$module" openssl req -engine pkcs11 -keyform engine -key "$card_key" -new -x509 -days 2 -subj "/CN=quorvane card" -out "$demo/card.pem"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quorvane demo server" \
  -keyout "$demo/server.key" -out "$demo/server.pem" >/dev/null 2>&1
# One handshake: the server takes one client on a port of its choosing, then ends; both sides
# verify the other's certificate.
tls13() {
  local out="$demo/s_server.out" port="" server i
  openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert "$demo/server.pem" \
    -key "$demo/server.key" -Verify 1 -verify_return_error -CAfile "$demo/card.pem" -tls1_3 \
    </dev/null >"$out" 2>&1 &
  server=$!
  for i in $(seq 200); do
    port=$(sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$out")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    kill "$server" 2>/dev/null
    echo "the server did not start: $(tail -n 1 "$out")"
    return 1
  fi
  if ! printf 'quorvane\n' | PKCS11_MODULE_PATH="$module" openssl s_client -connect "127.0.0.1:$port" \
    -engine pkcs11 -keyform engine -key "$card_key" -cert "$demo/card.pem" \
    -CAfile "$demo/server.pem" -verify_return_error -tls1_3 >"$demo/s_client.out" 2>&1; then
    kill "$server" 2>/dev/null
    echo "the client failed: $(grep -m 1 -i error "$demo/s_client.out")"
    return 1
  fi
  wait "$server"
  grep -q '^Protocol version: TLSv1.3' "$out" && grep -q 'verify return:1' "$out" &&
    grep -q 'CN = quorvane card' "$out" && grep -q 'New, TLSv1.3' "$demo/s_client.out" &&
    echo "TLSv1.3, client $(grep -m 1 '^Signature type' "$out")"
}
step "TLS 1.3 client authentication"   tls13

if [ "$failures" -ne 0 ]; then
  printf '%d step(s) failed; the driver trace is in %s\n' "$failures" "$ZRPCSCDRV_TRACE"
  exit 1
fi
printf 'all steps passed\n'
