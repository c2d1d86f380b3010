#!/bin/sh
# The demo's identity provider answers for the loopback launcher's built-in issuer and lets the demo
# account sign in: start it on its fixed port, read its discovery document, stop it.
set -eu
expected_issuer=$1
peers=$2
log=$(mktemp)
ready=$(mktemp)
node "$peers/identity_provider/provider.mjs" --port 48781 >"$ready" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log" "$ready"' EXIT
for _ in $(seq 1 300); do [ -s "$ready" ] && break; sleep 0.1; done
grep -q '"ready":true' "$ready" || { cat "$log"; exit 1; }
issuer=$(curl -sf "$expected_issuer/.well-known/openid-configuration" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).issuer))')
[ "$issuer" = "$expected_issuer" ] || { echo "issuer $issuer, expected $expected_issuer"; exit 1; }
state=$(curl -sf "http://127.0.0.1:48781/__admin/state")
case $state in *'"username":"player1"'*) ;; *) echo "no demo account: $state"; exit 1 ;; esac
echo "demo identity provider ok: $issuer"
