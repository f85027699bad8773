# Runs a command while Debian's service starts are held back, so that packaged servers
# (nginx, vsftpd, redis …) do not start as system services when apt installs them.
# The hold exists only for the command: a policy-rc.d that was already there is left
# as it was, and one made here is removed afterwards, even when the command fails, so
# packages installed later on this machine start their services as usual.
#   hold_services CMD [ARG…]
# POLICY_RC_D names the file (default /usr/sbin/policy-rc.d).
hold_services() {
  local policy="${POLICY_RC_D:-/usr/sbin/policy-rc.d}"
  local made=0 rc=0
  if [ ! -e "$policy" ] && [ -w "$(dirname "$policy")" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    made=1
    # An interrupted install must not leave the hold behind either.
    trap 'rm -f "$policy"; exit 130' INT
    trap 'rm -f "$policy"; exit 143' TERM
  fi
  "$@" || rc=$?
  if [ "$made" -eq 1 ]; then
    rm -f "$policy"
    trap - INT TERM
  fi
  return "$rc"
}
