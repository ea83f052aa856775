# The counting of the suites that print "ok - NAME" / "not ok - NAME" lines
# and end with "SUITE: N passed, M failed". Sourced; $out is the suite's
# output folder.
passed=0; failed=0
count() { # FILE: its ok / not ok lines are printed and counted (named after $CASE when set)
  if [ -n "${CASE:-}" ]; then sed -i -E "s/^(not )?ok - /&$CASE: /" "$1"; fi
  cat "$1"
  passed=$((passed + $(grep -c '^ok - ' "$1")))
  failed=$((failed + $(grep -c '^not ok - ' "$1")))
}
check() { # NAME COMMAND...: a check made by the script itself; the command's output is shown when it fails
  local name=$1; shift
  if "$@" >"$out/check.txt" 2>&1; then echo "ok - $name"; passed=$((passed + 1))
  else echo "not ok - $name"; sed 's/^/  /' "$out/check.txt" | tail -8; failed=$((failed + 1)); fi
}
eventually() { # COMMAND...: succeeds once the command does, asked again until the drivers' deadline has passed
  local limit=$(($(date +%s%3N) + ${QTM_E2E_DEADLINE_MS:-30000}))
  until "$@"; do
    [ "$(date +%s%3N)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
