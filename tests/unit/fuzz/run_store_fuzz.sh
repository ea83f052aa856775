#!/usr/bin/env bash
# Runs the store parser's fuzz target briefly from seeds made here: a real
# store written by softtoken-ctl (a token with an SO PIN of its own, a fault),
# an object file in the clear, one with a sealed line, sealed values, and a
# token in the middle of a group write (a pending line).
# Prints "store-fuzz: N passed, M failed".
# Usage: run_store_fuzz.sh FUZZ_BINARY SOFTTOKEN_CTL [SECONDS]
set -uo pipefail
fuzz=$1; ctl=$2; seconds=${3:-20}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
"$ctl" --dir "$work/store" init --slots 1 --pin-cost 1000 >/dev/null &&
  "$ctl" --dir "$work/store" insert 0 --so-pin 12345678 --label Seed >/dev/null &&
  "$ctl" --dir "$work/store" fault C_Login CKR_PIN_LOCKED 2 >/dev/null ||
  { echo "store-fuzz: 0 passed, 1 failed (no seed store)"; exit 1; }
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def checked(text):
    h = 1469598103934665603
    for b in text.encode():
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return text + "check=%016x\n" % h
def rechecked(text):
    return checked(text[:text.rindex("check=")])
plain = checked("format=2\nid=1\nattr.00000000=u:0\nattr.00000001=b:1\nattr.00000003=x:53656564\n")
sealed = checked("format=2\nid=1\nsealed=5:" + "ab" * 12 + ":" + "cd" * 21 + "\n")
inner = checked("attr.00000000=u:3\nattr.00000011=x:" + "5a" * 32 + "\n")
read = lambda name: open(work + "/store/" + name).read()
token = read("slot0/token.txt")
# The same token in the middle of a group write: a pending line, its check made right.
pending = rechecked(token.replace("check=", "pending=1,2,7\ncheck=", 1))
def seed(name, token_text, obj, values):
    # Parts are separated by a line "%%": each part ends in a line break, so
    # the damage notes (none) are one empty line, not an empty part that
    # would join the separators and shift every later part by one.
    parts = [read("store.txt"), read("faults.txt"), token_text, "\n", obj, values]
    with open("%s/corpus/%s" % (work, name), "w") as f:
        f.write("%%\n".join(parts))
seed("plain", token, plain, inner)
seed("sealed", token, sealed, inner)
seed("plain-no-values", token, plain, "")
seed("pending", pending, plain, inner)
PY
# Half the time as the files come, half with every check line made right
# after mutation (the parsers behind the check).
half=$(( (seconds + 1) / 2 ))
failed=0
for recheck in 0 1; do
  if QTM_STORE_FUZZ_RECHECK=$recheck "$fuzz" -max_total_time="$half" -max_len=4096 -timeout=10 -print_final_stats=1 \
      "$work/corpus" >"$work/log$recheck" 2>&1; then
    grep -E 'stat::number_of_executed_units' "$work/log$recheck" | sed "s/^/  recheck=$recheck /"
  else
    tail -40 "$work/log$recheck"
    failed=1
  fi
done
# The campaign reaches the parsers behind the check lines: the sealed line,
# the values inside a seal, and the pending group of a token.
QTM_STORE_FUZZ_RECHECK=1 "$fuzz" -runs=0 -print_coverage=1 "$work/corpus" >"$work/coverage" 2>&1
for parser in parseSealed parseSealedText parsePending; do
  if grep -Eq "^COVERED_FUNC: .* $parser[ (]" "$work/coverage"; then
    echo "  reached: $parser"
  else
    echo "  never reached: $parser"
    failed=1
  fi
done
if [ $failed -eq 0 ]; then
  echo "store-fuzz: 1 passed, 0 failed"
else
  echo "store-fuzz: 0 passed, 1 failed"
  exit 1
fi
