#!/usr/bin/env bash
# Big payloads: brzmqtt against mosquitto_pub and mosquitto_sub (100 and 250 MiB, text and binary),
# and the console reader on lines of growing length. Builds brzmqtt into ${BUILD_DIR:-build} first
# (BENCH_NO_BUILD=1 skips that); arguments go to bench/big_payload.py (--repeat R, --sizes, --lines, --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
  TARGET=brzmqtt BUILD_DIR="$BUILD_DIR" scripts/build.sh >&2
fi
exec /usr/bin/python3 bench/big_payload.py --brzmqtt "$BUILD_DIR/brzmqtt" "$@"
