#!/usr/bin/env bash
# The fleet mode (brzmqtt bench pub) against Locust with paho-mqtt users and against N mosquitto_pub
# processes: the same load on one local mosquitto, messages delivered per CPU-second of each client.
# Builds brzmqtt into ${BUILD_DIR:-build} first (BENCH_NO_BUILD=1 skips that); arguments go to
# bench/fleet_compare.py (--clients, --interval, --duration, --size, --only NAME, --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
  TARGET=brzmqtt BUILD_DIR="$BUILD_DIR" scripts/build.sh >&2
fi
exec /usr/bin/python3 bench/fleet_compare.py --brzmqtt "$BUILD_DIR/brzmqtt" "$@"
