#!/usr/bin/env bash
# Runs the by-hand commands of README.md as they are written: every line of its
# ```sh blocks (a line ending in "\" goes on with the next), in order, from the
# top of a scratch tree whose build/ folder links to this tree's built programs,
# with a demo store made as `make run` makes it. The reader's own demo store is
# never touched. A command that starts the program passes once its main window
# is on the screen (Xvfb); the program is then closed. Stops at the first
# command that fails. Blocks marked ```text (make, a real reader, sudo) are not run.
# Also checks the pcscd note of `make run MODULE=...` with the OpenSC module.
# Needs `make run` or `make build` first (the native tools, the x64 program, the bridge).
# Prints "ok - ..." / "not ok - ..." and finally "readme: N passed, M failed".
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
xvfb_again QTM_README_INNER "${BASH_SOURCE[0]}" "$@"

passed=0; failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $1"; failed=$((failed + 1)); }
finish() { echo "readme: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }

for f in "$BUILD/native/softtoken/softtoken-ctl" "$BUILD/native/softtoken/libquenvar11.so" \
         "$BUILD/win64/dist/QuenvarTokenManager.exe" "$BUILD/bridge/quenvar11.dll.so"; do
  [ -e "$f" ] || { not_ok "built: $f (run make run or make build first)"; finish; }
done

scratch=$(mktemp -d "$BUILD/readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/build"
for d in native win64 bridge wine64-prefix; do ln -s "$BUILD/$d" "$scratch/build/$d"; done
"$BUILD/native/softtoken/softtoken-ctl" --dir "$scratch/build/demo-store" init --slots 2 >/dev/null &&
  "$BUILD/native/softtoken/softtoken-ctl" --dir "$scratch/build/demo-store" insert 0 >/dev/null ||
  { not_ok "the demo store as make run makes it"; finish; }

# The commands, one per line: continuation lines joined.
mapfile -t commands < <(awk '
  /^```sh$/ { on = 1; next }
  /^```/ { on = 0; next }
  on && !/^[[:space:]]*(#|$)/ {
    if (sub(/\\$/, "")) { pending = pending $0; next }
    print pending $0; pending = ""
  }' "$ROOT/README.md")
[ "${#commands[@]}" -gt 0 ] || { not_ok "README.md has commands in sh blocks"; finish; }

TITLE="Quenvar Token Manager v0.105 z950627_1"
window_shown() { xwininfo -root -tree 2>/dev/null | grep -qF "\"$TITLE\""; }

# A command runs as a reader would type it: in the scratch tree, without the
# Wine variables this script's own helpers set.
run_as_written() { (cd "$scratch" && env -u WINEPREFIX -u WINEDEBUG -u WINEARCH -u WINEPATH bash -c "$1"); }

for cmd in "${commands[@]}"; do
  if [[ "$cmd" == *QuenvarTokenManager.exe* ]]; then
    run_as_written "$cmd" >"$scratch/program.log" 2>&1 &
    pid=$!
    deadline=$(($(date +%s) + ${QTM_README_DEADLINE_S:-120}))
    until window_shown || ! kill -0 "$pid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; do sleep 0.2; done
    if window_shown; then shown=1; else shown=0; fi
    WINEPREFIX="$scratch/build/wine64-prefix" "$WINESERVER64" -k >/dev/null 2>&1
    wait "$pid" 2>/dev/null
    if [ "$shown" = 1 ]; then ok "$cmd"; else
      not_ok "$cmd: no window \"$TITLE\""; tail -5 "$scratch/program.log" | sed 's/^/  /'; finish
    fi
  elif run_as_written "$cmd" >"$scratch/command.log" 2>&1; then
    ok "$cmd"
  else
    not_ok "$cmd"; tail -5 "$scratch/command.log" | sed 's/^/  /'; finish
  fi
done

# The note of make run MODULE=... (its first step, before any build).
note=$(QTM_RUN_MODULE=/usr/lib/softhsm/libsofthsm2.so QTM_RUN_NOTE_ONLY=1 bash "$ROOT/scripts/run.sh" 2>&1)
[ -z "$note" ] && ok "no pcscd note for SoftHSM2" || not_ok "no pcscd note for SoftHSM2: $note"
if pgrep -x pcscd >/dev/null 2>&1 || [ -S /run/pcscd/pcscd.comm ]; then
  echo "# pcscd runs on this machine: the note for OpenSC is not checked"
else
  note=$(QTM_RUN_MODULE=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so QTM_RUN_NOTE_ONLY=1 bash "$ROOT/scripts/run.sh" 2>&1)
  expected="note: pcscd is not running; OpenSC finds no reader without it.
      Install and start it: sudo apt-get install pcscd && sudo systemctl start pcscd"
  [ "$note" = "$expected" ] && ok "the pcscd note for OpenSC" || not_ok "the pcscd note for OpenSC: $note"
fi
finish
