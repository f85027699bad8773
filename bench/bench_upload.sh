#!/usr/bin/env bash
# Uploads one file to a loopback pyftpdlib (an account) and to a loopback
# vsftpd (anonymous uploads) with `ravix-get --upload` (logging in at a loopback
# ravixd, which names both servers) and with `curl -T`, in one run, and prints
# wall time, CPU time (user + system) and peak memory of each, from
# /usr/bin/time; then kills an upload at the middle and times the run that
# resumes it. Every server copy is compared with the source.
#
#   bench/bench_upload.sh [BUILD_DIR] [SIZE_MIB]     (defaults: build, 1024)
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/loopback.sh
. "$root/bench/lib/loopback.sh"
get="$root/$build/ravix-get"
[ -x "$get" ] || get="$build/ravix-get"
[ -x "$get" ] || { echo "no ravix-get at $get (build it first)" >&2; exit 1; }
ravixd="$root/$build/ravixd"
[ -x "$ravixd" ] || ravixd="$build/ravixd"
[ -x "$ravixd" ] || { echo "no ravixd at $ravixd (build it first)" >&2; exit 1; }
bench_require curl bc /usr/bin/time
[ -x /usr/bin/python3 ] || { echo "missing /usr/bin/python3" >&2; exit 1; }

bench_setup
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; bench_cleanup' EXIT
bench_make_file file.bin "$size_mib"
source_file="$work/www/file.bin"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no server on port $1" >&2
  exit 1
}

# pyftpdlib with the account bench/bench in $work/ftp.
mkdir -p "$work/ftp"
py_port=$(free_port)
/usr/bin/python3 -I -c '
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
a = DummyAuthorizer()
a.add_user("bench", "bench", sys.argv[2], perm="elradfmwMT")
FTPHandler.authorizer = a
FTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler).serve_forever()
' "$py_port" "$work/ftp" 2>"$work/pyftpd.log" &
pids+=($!)
wait_port "$py_port"

# vsftpd with anonymous uploads into $work/vroot/upload (when it can run here).
vs_port=""
if [ -x /usr/sbin/vsftpd ] && [ "$(id -u)" = 0 ] && getent passwd ftp >/dev/null; then
  vs_port=$(free_port)
  mkdir -p "$work/vroot/upload" "$work/vempty"
  chmod 755 "$work/vroot"
  chown ftp "$work/vroot/upload"
  cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
background=NO
seccomp_sandbox=NO
listen_address=127.0.0.1
listen_port=$vs_port
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$work/vroot
secure_chroot_dir=$work/vempty
pasv_enable=YES
use_localtime=NO
CONF
  /usr/sbin/vsftpd "$work/vsftpd.conf" &
  pids+=($!)
  wait_port "$vs_port"
fi

# ravixd logs in two accounts, each with the FTP log-in of one server: bench
# (pyftpdlib, server 1) and anon (vsftpd, server 2). ravix-get reads the
# password from its standard input, as from a terminal.
web_port=$(free_port)
servers='{"desc": "pyftpdlib", "ip": "127.0.0.1", "port": '"$py_port"'}'
[ -z "$vs_port" ] || servers+=', {"desc": "vsftpd", "ip": "127.0.0.1", "port": '"$vs_port"'}'
account() { # NAME FTP_USER FTP_PASSWORD
  printf '{"account": "%s", "password": "bench", "user_id": %d, "group_id": 0, "user_name": "%s",
    "email": "%s@example.test", "is_vip": false, "score": "1", "ftp_username": "%s", "ftp_password": "%s",
    "upload_size_limit": 1099511627776, "spaces": []}' "$1" "$((1000 + ${#1}))" "$1" "$1" "$2" "$3"
}
cat >"$work/ravixd.json" <<JSON
{"web": {"host": "127.0.0.1", "port": $web_port, "isp": "loopback"},
 "store": {"path": "$work/ravixd.db"},
 "accounts": [$(account bench bench bench), $(account anon anonymous bench)],
 "upload_servers": [$servers], "pick_codes": []}
JSON
"$ravixd" --config "$work/ravixd.json" 2>"$work/ravixd.log" &
pids+=($!)
wait_port "$web_port"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# upload ACCOUNT SERVER: the command line of one upload of the source file.
upload() {
  echo "echo bench | exec '$get' --data-dir '$work/data' --api http://127.0.0.1:$web_port --quiet --upload --account $1 --server $2 '$source_file'"
}

# Three runs of each client, alternating so that neither always goes first;
# medians of wall and CPU time, the peak memory of the last run.
rounds=${ROUNDS:-3}
printf '%-28s %10s %10s %12s %s\n' "client (median of $rounds)" "wall s" "cpu s" "peak MiB" "result"
pair() {
  local label=$1 copy=$2 ours=$3 theirs=$4
  local -a ours_wall=() ours_cpu=() theirs_wall=() theirs_cpu=()
  local ours_result=identical theirs_result=identical ours_rss theirs_rss _
  for _ in $(seq "$rounds"); do
    rm -f "$copy"
    bench_timed "$source_file" "$copy" bash -c "$ours"
    ours_wall+=("$wall") ours_cpu+=("$cpu") ours_rss=$rss_mib
    [ "$result" = identical ] || ours_result=$result
    rm -f "$copy"
    bench_timed "$source_file" "$copy" bash -c "$theirs"
    theirs_wall+=("$wall") theirs_cpu+=("$cpu") theirs_rss=$rss_mib
    [ "$result" = identical ] || theirs_result=$result
  done
  printf '%-28s %10s %10s %12s %s\n' "ravix -> $label" "$(bench_median "${ours_wall[@]}")" \
    "$(bench_median "${ours_cpu[@]}")" "$ours_rss" "$ours_result"
  printf '%-28s %10s %10s %12s %s\n' "curl -T -> $label" "$(bench_median "${theirs_wall[@]}")" \
    "$(bench_median "${theirs_cpu[@]}")" "$theirs_rss" "$theirs_result"
}

pair pyftpdlib "$work/ftp/upload/file.bin" "$(upload bench 1)" \
  "exec curl -s --ftp-create-dirs -T '$source_file' ftp://bench:bench@127.0.0.1:$py_port/upload/file.bin"
if [ -n "$vs_port" ]; then
  pair vsftpd "$work/vroot/upload/file.bin" "$(upload anon 2)" \
    "exec curl -s --ftp-create-dirs -T '$source_file' ftp://127.0.0.1:$vs_port/upload/file.bin"
else
  echo "(vsftpd skipped: needs /usr/sbin/vsftpd, root and the user ftp)"
fi

# Kill -9 at the middle, then the run that resumes from the server's size.
half=$((size_mib * 1024 * 1024 / 2))
rm -rf "$work/data" "$work/ftp/upload/file.bin"
bash -c "$(upload bench 1)" >/dev/null 2>&1 &
victim=$!
while [ "$(stat -c %s "$work/ftp/upload/file.bin" 2>/dev/null || echo 0)" -lt "$half" ]; do
  kill -0 "$victim" 2>/dev/null || break
  sleep 0.01
done
pkill -9 -P "$victim" 2>/dev/null || true
kill -9 "$victim" 2>/dev/null || true
wait "$victim" 2>/dev/null || true
sleep 0.5 # the server notices the cut connection and closes its copy
left=$(stat -c %s "$work/ftp/upload/file.bin")
status=0
/usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
  bash -c "$(upload bench 1)" >/dev/null 2>"$work/err.txt" || status=$?
read -r wall user sys _ <"$work/time.txt"
result=identical
[ "$status" -eq 0 ] || result="exit $status ($(head -c 200 "$work/err.txt"))"
[ "$status" -ne 0 ] || cmp -s "$source_file" "$work/ftp/upload/file.bin" || result=DIFFERENT
printf '%-28s %10.2f %10.2f %12s %s (resumed at %s of %s bytes)\n' "ravix resume after kill -9" "$wall" \
  "$(echo "$user + $sys" | bc)" "-" "$result" "$left" "$((size_mib * 1024 * 1024))"
