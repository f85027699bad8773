#!/usr/bin/env bash
# The service hold lasts exactly as long as the install: made and removed around the
# command, kept when it fails, and a policy file that was already there is never touched.
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib/hold-services.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export POLICY_RC_D="$work/policy-rc.d"
failures=0
passes=0
check() { # NAME CONDITION…
  local name="$1"
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
  fi
}

# The command sees an executable hold that refuses service starts.
hold_services sh -c '[ -x "$POLICY_RC_D" ] && ! "$POLICY_RC_D"' >/dev/null
check "hold present while the command runs" test $? -eq 0
check "hold removed afterwards" test ! -e "$POLICY_RC_D"

hold_services sh -c 'exit 7'
check "the command's failure is passed on" test $? -eq 7
check "hold removed after a failure" test ! -e "$POLICY_RC_D"

printf '#!/bin/sh\nexit 0\n' >"$POLICY_RC_D"
chmod 0755 "$POLICY_RC_D"
before="$(cat "$POLICY_RC_D")"
hold_services true
check "an existing policy file is kept" test -e "$POLICY_RC_D"
check "an existing policy file is unchanged" test "$(cat "$POLICY_RC_D")" = "$before"
rm -f "$POLICY_RC_D"

# Interrupted install: the hold goes with it.
(hold_services sh -c 'kill -INT $PPID; sleep 1') >/dev/null 2>&1
check "hold removed after an interrupt" test ! -e "$POLICY_RC_D"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
