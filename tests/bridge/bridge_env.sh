# Sourced by the bridge suites: the environment that puts the bridge in front
# of a native module for a Windows process under wine64.
#   bridge_env BUILD NATIVE_MODULE [VARIABLES]  (VARIABLES: QUENVAR_NATIVE_ENV)
# and, for the conformance suite on SoftHSM2, a token made once by the native
# softhsm2-util that each test copies:
#   softhsm_token_template DIR   (prints the Windows form of the token folder)
bridge_env() {
  export WINEDLLPATH="$1/bridge" QUENVAR_NATIVE_MODULE="$2" QUENVAR_NATIVE_ENV="${3:-}"
}

softhsm_token_template() {
  local dir=$1
  rm -rf "$dir"; mkdir -p "$dir/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" >"$dir/softhsm2.conf"
  SOFTHSM2_CONF="$dir/softhsm2.conf" softhsm2-util --init-token --free --label "Quenvar Model-R1" \
    --so-pin saffron --pin 135790 >/dev/null || return 1
  local p; p=$(readlink -f "$dir/tokens"); printf 'Z:%s' "${p//\//\\}"
}
