#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from request bodies,
# parameters and certificates like those the tests use. The certificates and bundles come from
# the openssl command-line tool. Re-running replaces the seeds; inputs kept from fuzzing runs
# (found-*) stay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[[ -d $out ]] && find "$out" -type f ! -name 'found-*' -delete
mkdir -p "$out"/{fuzz_intake_body,fuzz_intake_http,fuzz_certificate,fuzz_pkcs7_bundle,fuzz_codecs,fuzz_encryption_actions}

n=0
seed() {  # seed TARGET CONTENT (printf %b escapes)
  n=$((n + 1))
  printf '%b' "$2" >"$out/$1/seed-$n"
}

bodies=(
  '{"action":"GetAPIVersion"}'
  '{"action":"getapiversion"}'
  '{"action":"gEtApIvErSiOn","data":[1]}'
  '{"action":"GetAPIVersion","data":1e400}'
  '{"action":"LoadLib","data":{"x":-1e400}}'
  '"GetAPIVersion"'
  '[{"action":"GetAPIVersion"}]'
  '{"data":{}}'
  '{"action":5}'
  '{"action":"LoadLib"}'
  '{"action":"LoadLib","data":{"model":"eToken"}}'
  '{"action":"FormatDisk","data":{}}'
  '{"action":"CheckPassword","data":{"pin":"1234"}}'
  '{"action":"SetPassword","data":{"pin":"1234","newpin":"5678"}}'
  '{"action":"SetLanguage","data":{"language":"zh-tw"}}'
  '{"action":"Sign","data":["t1","t2"],"serialNo":"00FA","enableGRD":true,"PWDCache":null}'
  '{"action":"SignPKCS7","data":["text"],"commonName":"Test User","intervene":"y"}'
  '{"action":"selectCertificateByCN","data":{"commonName":"Test User"}}'
  '{"action":"selectCertificateBySerialNum","data":{"serialNo":"00FA"}}'
  '{"action":"GetMatchedCN","data":{"commonName":"Test"}}'
  '{"action":"GetDiffCertByCN","data":{"commonName":"Test"}}'
  '{"action":"createPKCS10","data":{"commonName":"Test User","organization":"Example"}}'
  '{"action":"installCert","data":{"certificate":"MIIB"}}'
  '{"action":"LoadCertB64","data":{"certificate":"MIIB"}}'
  '{"action":"setCardSN","data":{"serialNumber":"A123"}}'
  '{"action":"makeCard","data":{"sid":"A123456789"}}'
  '{"action":"getCardSN"}'
  '{"action":"GetCertSN"}'
  '{"action":"getSID"}'
  '{"action":"MakeRequestCertB64"}'
  '{"action":"ShowGR"}'
  '{"action":"Close"}'
  '{"action":"Encrypt","data":{"key":"0123456789abcdef","source_data":"12345678"}}'
  '{"action":"Decrypt","data":{"key":"0123456789ABCDEF","source_data":"ABC"}}'
  '{"action":"Encrypt","data":{"key":"session","source_data":"x"}}'
  '{"action":"EncryptPin","data":{"user_id":"A1","user_pin":"1234","certificate":"MIIB"}}'
  '{"action":"EncryptPinByPubkey","data":{"user_id":"A1","user_pin":"1234","publicKey":"00C0FFEE","exponents":"010001"}}'
  '{"action":"ExchangeKey","data":{"publicKey":"AQAB"}}'
  '{"action":"GetAPIVersion","x":[[[[[[[[[[]]]]]]]]]]}'
  '{"action":"GetAPIVersion","data":"bad \xff byte"}'
)
for body in "${bodies[@]}"; do
  seed fuzz_intake_body "\x00$body"
done
seed fuzz_intake_body '\x02{"action":"GetAPIVersion"}'
seed fuzz_intake_body '\x03https://evil.example/?localhost\n{"action":"GetAPIVersion"}'
seed fuzz_intake_body '\x03http://user:pw@LOCALHOST:99/\n{"action":"GetAPIVersion"}'

post() {  # post BODY [REFERER]
  local body=$1 referer=${2-http://localhost/}
  printf 'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n'
  [[ -n $referer ]] && printf 'Referer: %s\r\n' "$referer"
  printf 'Content-Length: %d\r\n\r\n%s' "${#body}" "$body"
}
get='GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
version=$(post '{"action":"GetAPIVersion"}')
seed fuzz_intake_http "\x00$version"
seed fuzz_intake_http "\x00$get$version"                          # pipelined GET then POST
seed fuzz_intake_http "\x00$version$version"                      # pipelined POSTs
seed fuzz_intake_http "\x0f$version"                              # in pieces of 8 bytes
seed fuzz_intake_http "\x01$version"                              # byte by byte
seed fuzz_intake_http '\x00OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n\r\n'
seed fuzz_intake_http '\x00POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n{}'
seed fuzz_intake_http '\x00POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n'
seed fuzz_intake_http '\x00POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}'
seed fuzz_intake_http '\x00POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://localhost/\r\nReferer: http://evil.example/\r\nContent-Length: 26\r\n\r\n{"action":"GetAPIVersion"}'
seed fuzz_intake_http '\x00POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"action":'
seed fuzz_intake_http "\x00$(post 'not json')$version"
seed fuzz_intake_http "\x00$(post '{"action":"Encrypt","data":{"key":"session","source_data":"x"}}')"
seed fuzz_intake_http '\x00GET /x HTTP/1.0\r\n\r\n'

# DER certificates, as the openssl tool writes them.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -subj "/C=TW/O=Example/CN=Test CA" \
  -days 3650 -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/user.key" -subj "/C=TW/O=Example/CN=Test User" \
  -out "$tmp/user.csr" 2>/dev/null
openssl x509 -req -in "$tmp/user.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -set_serial 0xFA -days 365 \
  -out "$tmp/user.pem" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ec.key" \
  -subj "/CN=\\U00E9t\\U00E9 \\U6E2C\\U8A66" -utf8 -days 30 -out "$tmp/ec.pem" 2>/dev/null
for c in ca user ec; do openssl x509 -in "$tmp/$c.pem" -outform DER -out "$out/fuzz_certificate/$c.der"; done

# PKCS#7 bundles: end-entity certificate with its issuer, alone, and the CA alone.
openssl crl2pkcs7 -nocrl -certfile "$tmp/user.pem" -certfile "$tmp/ca.pem" -out "$tmp/chain.p7b"
openssl crl2pkcs7 -nocrl -certfile "$tmp/user.pem" -out "$tmp/user.p7b"
cp "$tmp/chain.p7b" "$out/fuzz_pkcs7_bundle/chain-pem"              # first byte 0x2D: modulus of 45 bytes
{ printf '\x00'; cat "$tmp/chain.p7b"; } >"$out/fuzz_pkcs7_bundle/chain"
{ printf '\x00'; cat "$tmp/user.p7b"; } >"$out/fuzz_pkcs7_bundle/user"
{ printf '\x00'; grep -v -- '-----' "$tmp/chain.p7b"; } >"$out/fuzz_pkcs7_bundle/chain-bare-base64"
{ printf '\x00'; grep -v -- '-----' "$tmp/chain.p7b" | tr -d '\n'; } >"$out/fuzz_pkcs7_bundle/chain-one-line"
{ printf '\x03\x01\x00\x01'; cat "$tmp/chain.p7b"; } >"$out/fuzz_pkcs7_bundle/chain-other-modulus"

# Codecs: hexadecimal and Base64 texts.
seed fuzz_codecs '0123456789abcdefABCDEF'
seed fuzz_codecs '00FA'
seed fuzz_codecs 'ABC'
seed fuzz_codecs 'zz00'
seed fuzz_codecs 'AQAB'
seed fuzz_codecs 'AQ=='
seed fuzz_codecs 'QUJDRA='
grep -v -- '-----' "$tmp/user.pem" >"$out/fuzz_codecs/base64-lines"
grep -v -- '-----' "$tmp/user.pem" | tr -d '\n' >"$out/fuzz_codecs/base64-one-line"

# Encryption actions: the structured target starts from a few byte patterns.
for i in 0 1 2 3 4; do
  printf "\\x0$i\\x07\\x07\\x07\\x07\\x01" >"$out/fuzz_encryption_actions/action-$i"
  printf "\\x0$i\\x05\\x02\\x05\\x00\\x06\\x01" >"$out/fuzz_encryption_actions/changed-$i"
done
echo "make-corpus: seeds written to $out"
