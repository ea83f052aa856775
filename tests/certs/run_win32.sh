#!/usr/bin/env bash
# Runs qtm_certs_win32_tests.exe under wine64 and Xvfb with fixture files made
# for this run by make_fixtures.py (Python's cryptography and OpenSSL).
# Usage: run_win32.sh WIN64_TREE [gtest arguments...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib.sh"
tree=$1; shift
fixtures=$(mktemp -d "$BUILD/cert-fixtures.XXXXXX")
trap 'rm -rf "$fixtures"' EXIT
/usr/bin/python3 "$here/make_fixtures.py" "$fixtures" || { echo "fixtures could not be made"; exit 1; }
export QTM_CERT_FIXTURES="$(winpath "$fixtures")"
cd "$tree/tests/certs" && xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE64" qtm_certs_win32_tests.exe "$@"
