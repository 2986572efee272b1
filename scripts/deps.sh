#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; only missing ones.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev zlib1g-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients
  python3 python3-websockets python3-paho-mqtt
  python3-locust      # bench/fleet_compare.sh: the fleet mode against Locust users
  tinyproxy microsocks dante-server
  python3-jsonschema  # event lines and examples checked against the published schemas
  groff man-db        # the man page is rendered with warnings on
  dpkg-dev            # dpkg-shlibdeps computes the Debian package's Depends
  file                # the packaged binary is checked to be stripped
  # the web console test: a real browser, headless, driven by selenium
  chromium chromium-driver python3-selenium
  nodejs              # aedes, the second broker of the end-to-end tests (tests/brokers)
  libcli11-dev        # option parsing of brzmqtt pub, sub and rr
  zsh                 # the zsh completion script is checked with zsh -n
  parallel            # brzmqtt bench shards started together in the fleet tests
  # the interactive terminal: line editing and history (BSD licence); its test types into a
  # pseudo-terminal and reads the screen through a terminal emulation
  libedit-dev python3-pexpect python3-pyte
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# aedes and ws (npm) for the second broker of the end-to-end tests, pinned by tests/brokers/package-lock.json
# and installed into the git-ignored tests/brokers/node_modules.
if ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
BROKERS_DIR="$(cd "$(dirname "$0")/../tests/brokers" && pwd)"
if [ ! -f "$BROKERS_DIR/node_modules/aedes/package.json" ] || [ ! -f "$BROKERS_DIR/node_modules/ws/package.json" ]; then
  (cd "$BROKERS_DIR" && npm ci --no-audit --no-fund --loglevel=error)
fi
