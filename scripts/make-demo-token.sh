#!/usr/bin/env bash
# Creates the demo token once: a SoftHSM token in the user's data folder holding an RSA 2048 key
# pair and a certificate issued by a demo CA, and a settings file that maps the "eToken" model to
# the SoftHSM module. Prints the SOFTHSM2_CONF the agent must run with.
#   make-demo-token.sh DATA_DIR
set -euo pipefail
data=${1:?usage: make-demo-token.sh DATA_DIR}
token_dir=$data/demo-token
conf=$token_dir/softhsm2.conf
resources=$data/resources
module=/usr/lib/softhsm/libsofthsm2.so
label=KestoDemo
user_pin=${KESTO_DEMO_PIN:-123456}
so_pin=${KESTO_DEMO_SO_PIN:-12345678}

umask 077  # the folders 0700, the files 0600: the settings file names the module the agent loads
mkdir -p "$resources"
chmod 700 "$data"
if [[ ! -f $resources/KestoXHRService.json ]]; then
  cat > "$resources/KestoXHRService.json" <<JSON
{
  "key_passphrase": "m7kq4vzt",
  "allowed_referer_hosts": ["127.0.0.1", "localhost"],
  "modules": { "eToken": "$module" }
}
JSON
fi

chmod go-w "$resources/KestoXHRService.json"  # one an earlier run made under a looser umask
if [[ -f $token_dir/.ready ]]; then
  echo "$conf"
  exit 0
fi
rm -rf "$token_dir"
mkdir -p "$token_dir/tokens"
cat > "$conf" <<CONF
directories.tokendir = $token_dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF=$conf
softhsm2-util --init-token --free --label "$label" --so-pin "$so_pin" --pin "$user_pin" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  umask 077
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/C=TW/O=Kesto Demo/CN=Kesto Demo CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out user.key 2>/dev/null
  openssl req -new -key user.key -out user.csr -subj "/C=TW/O=Kesto Demo/CN=Demo User" 2>/dev/null
  printf 'keyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth,emailProtection\n' > ext
  openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x1A2B3C4D -days 730 \
    -extfile ext -out user.pem 2>/dev/null
  openssl pkey -in user.key -outform DER -out user.key.der
  openssl x509 -in user.pem -outform DER -out user.der
  openssl pkey -in user.key -pubout -outform DER -out user.pub.der
  common=(--module "$module" --token-label "$label" --login --pin "$user_pin")
  pkcs11-tool "${common[@]}" --write-object user.key.der --type privkey --id 01 --label "Demo User" --usage-sign >/dev/null
  pkcs11-tool "${common[@]}" --write-object user.pub.der --type pubkey --id 01 --label "Demo User" >/dev/null
  pkcs11-tool "${common[@]}" --write-object user.der --type cert --id 01 --label "Demo User" >/dev/null
  cp ca.pem "$token_dir/demo-ca.pem"
)
touch "$token_dir/.ready"
echo "$conf"
