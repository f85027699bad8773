#!/usr/bin/env bash
# Installs every Debian package Ravix needs to build, test and benchmark.
# Idempotent and non-interactive; does nothing slow when all is present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang clang-tidy clang-format libclang-rt-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # Qt's own texts (standard buttons, file chooser) in the program's language,
  # and the desktop's own file chooser (GTK desktops, the desktop portal)
  qt6-translations-l10n qt6-gtk-platformtheme qt6-xdgdesktopportal-platformtheme
  # Chinese text in the desktop program
  fonts-wqy-microhei
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libpcre2-dev libhiredis-dev
  nlohmann-json3-dev libcpp-httplib-dev libsecret-1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # servers the integration tests start, and the GUI checks' display
  nginx python3 python3-pyftpdlib vsftpd dante-server tinyproxy redis-server
  # redis-cli joins the test cluster's nodes
  redis-tools
  # slows a download's reads to interrupt its verification
  strace
  # a real terminal for ravix-get's progress display
  tmux
  xvfb xauth
  # the download benchmark's reference clients and its time and memory figures
  aria2 curl time
  # the test command stops what it started in the background (pgrep)
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
. "$(dirname "$0")/lib/hold-services.sh"
"${sudo_cmd[@]}" apt-get update -qq
hold_services "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
