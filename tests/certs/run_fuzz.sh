#!/usr/bin/env bash
# Runs the certificate and key-blob fuzz target briefly from a seed corpus made
# here with OpenSSL (a certificate with extensions, one without, and an RSA
# PRIVATEKEYBLOB). Prints "certs-fuzz: N passed, M failed".
# Usage: run_fuzz.sh FUZZ_BINARY [SECONDS]
set -uo pipefail
fuzz=$1; seconds=${2:-30}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/k.pem" -subj "/C=DE/O=Seed/CN=Seed leaf" -days 2 \
  -outform DER -out "$work/corpus/leaf.der" >/dev/null 2>&1
openssl req -x509 -key "$work/k.pem" -subj "/CN=v1" -days 2 -outform DER -out "$work/corpus/plain.der" \
  -config /dev/null -addext "" >/dev/null 2>&1 || true
openssl rsa -in "$work/k.pem" -outform MSBLOB -out "$work/corpus/key.blob" >/dev/null 2>&1
ls "$work/corpus" | grep -q . || { echo "certs-fuzz: 0 passed, 1 failed (no seed corpus)"; exit 1; }
if "$fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
  grep -E 'stat::number_of_executed_units' "$work/log" | sed 's/^/  /'
  echo "certs-fuzz: 1 passed, 0 failed"
else
  tail -40 "$work/log"
  echo "certs-fuzz: 0 passed, 1 failed"
  exit 1
fi
