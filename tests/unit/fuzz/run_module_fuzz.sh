#!/usr/bin/env bash
# Runs the module-answers fuzz target briefly from seeds made here: for each
# reader, a well-behaved script, one whose counts grow between calls, and one
# whose search never ends. Prints "module-fuzz: N passed, M failed".
# Usage: run_module_fuzz.sh FUZZ_BINARY [SECONDS]
set -uo pipefail
fuzz=$1; seconds=${2:-25}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
python3 - "$work/corpus" <<'PY'
import sys, os
corpus = sys.argv[1]
def seed(name, data):
    open(os.path.join(corpus, name), "wb").write(bytes(data))
ok = 0x00
# Listing: init, then find (OK, 1 handle 7), reads of the row's attributes, find (OK, none), final.
seed("list", [0, ok] + [ok, 1, 7] + [ok] + [4, 1, 2, 3, 4] * 8 + [ok, 0] + [ok])
# Properties: each attribute's length then value.
seed("properties", [1] + [ok, 4, ok, 4, 1, 0, 0, 0] * 40)
# Rename: the chosen object's label and id, a search that answers the same handles again and again.
seed("rename-endless", [2] + [ok, 3, ok, 3, 97, 98, 99] * 6 + [ok] + [ok, 2, 5, 6] * 40)
# Mechanism list: 3 entries, then CKR_OK with 84.
seed("mechanisms-grow", [3, ok, 3, ok, 84, 0x10, 0x90, 0x10, ok, 0, 0, 0])
# Generation: handles, the point's length then value, the identifier set.
seed("generate", [4 + 5 * 3, ok, 11, 12, ok, 67, ok, 67, 4, 65, 4] + [0x11] * 64 + [ok, ok])
PY
failed=0
if "$fuzz" -max_total_time="$seconds" -max_len=2048 -timeout=10 -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
  grep -E 'stat::number_of_executed_units' "$work/log" | sed 's/^/  /'
else
  failed=1
fi
# Every reader was reached by the campaign.
"$fuzz" -runs=0 -print_coverage=1 "$work/corpus" >"$work/coverage" 2>&1
for reader in listTokenObjects readObjectProperties collectRenameObjects renameObjects readKeyGenerationOffers \
    generateKeyPairOn; do
  grep -Eq "^COVERED_FUNC: .* $reader[ (]" "$work/coverage" || { echo "  never reached: $reader"; failed=1; }
done
if [ $failed -eq 0 ]; then
  echo "module-fuzz: 1 passed, 0 failed"
else
  tail -40 "$work/log"
  echo "module-fuzz: 0 passed, 1 failed"
  exit 1
fi
