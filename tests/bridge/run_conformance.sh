#!/usr/bin/env bash
# The conformance suite (the Windows build, under wine64) through the bridge:
#   run_conformance.sh ours BUILD     our native module (libquenvar11.so)
#   run_conformance.sh softhsm BUILD  SoftHSM2
# The same cases and answers as the suite against our DLL (ours) and natively
# against SoftHSM2 (softhsm). Left out on ours: the cases of the two PIN policy
# functions, which the bridge does not offer (its list has null entries there).
set -uo pipefail
kind=$1
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
BUILD=$(readlink -f "$2")
source "$ROOT/tests/bridge/bridge_env.sh"
W="$BUILD/win64"
wine_ready
export QTM_P11_KIND=$kind QTM_P11_BRIDGED=1 QTM_P11_MODULE; QTM_P11_MODULE=$(winpath "$BUILD/bridge/Quenvar11.dll")
if [ "$kind" = ours ]; then
  bridge_env "$BUILD" "$BUILD/native/softtoken/libquenvar11.so" QUENVAR_SOFTTOKEN_DIR
  export QTM_P11_CTL; QTM_P11_CTL=$(winpath "$W/softtoken/softtoken-ctl.exe")
  vendor="*PinPolicy*:InitToken.KeepsThePinPolicyAndResetsTheUserCounter:Lockout.PinOutsideThePolicyLengthIsNotCounted"
  vendor+=":Lockout.CountersSurviveFinalizeAndReload:Lockout.OldPinOfSetPinAndSoPinOfInitTokenAreCounted"
  vendor+=":Library.FunctionListIsCompleteAndExported"
  exec "$WINE64" "$W/tests/conformance/conformance_tests.exe" "--gtest_filter=-$vendor"
fi
bridge_env "$BUILD" /usr/lib/softhsm/libsofthsm2.so SOFTHSM2_CONF
export QTM_P11_SOFTHSM_TOKEN
QTM_P11_SOFTHSM_TOKEN=$(softhsm_token_template "$BUILD/bridge-softhsm-token") || { echo "softhsm2-util failed"; exit 1; }
exec "$WINE64" "$W/tests/conformance/conformance_tests.exe"
