# The counting of the suites that print "ok - NAME" / "not ok - NAME" lines
# and end with "SUITE: N passed, M failed". Sourced; $out is the suite's
# output folder.
passed=0; failed=0
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine_run.sh"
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
driver_run() { # FILE COMMAND...: one run of a test driver under Wine, its output in FILE, printed and counted
  # wine_run starts again a driver that Wine never loaded. The drivers also
  # print "# driver started" before anything else, so a run that was loaded
  # but never reached that line did nothing either and is tried again (twice
  # at most). A driver that never starts, or ends with an error before any
  # check, is a failed check.
  local file=$1 attempt rc; shift
  for attempt in 1 2 3; do
    wine_run "$@" >"$file" 2>&1 </dev/null; rc=$?
    grep -aq '^# driver started' "$file" && break
    echo "# the driver did not start (exit code $rc, try $attempt): ${*:2}"
  done
  if ! grep -aq '^# driver started' "$file"; then
    echo "not ok - the driver starts for: ${*:2}: exit code $rc" >>"$file"
  elif [ "$rc" -ne 0 ] && ! grep -aqE '^(not )?ok - ' "$file"; then
    echo "not ok - the driver makes its checks for: ${*:2}: exit code $rc" >>"$file"
  fi
  count "$file"
}
