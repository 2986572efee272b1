#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs the whole suite with ctest.
# In CI (CI=true) or with --sanitizers it then runs the suite again under address+undefined
# sanitizers and the threaded tests under the thread sanitizer, and finishes with a fuzz smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."

SANITIZERS=0
ALL_BROKERS=0
if [ "${CI:-}" = "true" ]; then SANITIZERS=1; fi
for arg in "$@"; do
  case "$arg" in
    --sanitizers) SANITIZERS=1 ;;
    --all-brokers) ALL_BROKERS=1 ;;
    --no-sanitizers) SANITIZERS=0 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
JOBS=${JOBS:-2}
CTEST_JOBS=${CTEST_JOBS:-4}

run_suite() {  # build dir, ctest arguments...
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$CTEST_JOBS" --output-on-failure --timeout 300 "$@")
}

# Sanitized programs run 5 to 15 times slower; a time-bounded end-to-end case that misses its
# window there gets up to two more runs (a sanitizer report fails every run alike). Each re-run is
# named at the end of the run, so a test that needed one stays visible.
run_sanitized_suite() {  # build dir, ctest arguments...
  local log status=0
  log=$(mktemp)
  run_suite "$@" --repeat until-pass:3 2>&1 | tee "$log" || status=$?
  local failed
  failed=$(grep -E 'Test +#[0-9]+: .*\*\*\*' "$log" | grep -v '\*\*\*Skipped' | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*\*\*\*(\S+).*/\1 (\2)/' || true)
  if [ -n "$failed" ]; then
    echo "== runs that failed under the sanitizers (each was run again):"
    echo "$failed"
  fi
  rm -f "$log"
  return "$status"
}

echo "== build (RelWithDebInfo, -Werror)"
BUILD_DIR=build JOBS=$JOBS scripts/build.sh -DBRZ_WERROR=ON
echo "== tests"
run_suite build

if [ "$ALL_BROKERS" = 1 ]; then
  # The broker scenarios against RabbitMQ and ejabberd as well as aedes, in one process so that each
  # broker starts once (RabbitMQ takes tens of seconds to start).
  missing=()
  for p in rabbitmq-server ejabberd; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  echo "== broker scenarios: aedes, RabbitMQ and ejabberd"
  BRZ_ALL_BROKERS=1 build/e2e_broker_scenarios_tests
fi

if [ "$SANITIZERS" = 1 ]; then
  # Benchmarks are not built here; the normal build above already runs every end-to-end case. The
  # browser test only repeats there what the remote-control tests show under the sanitizers.
  echo "== address+undefined sanitizer build"
  BUILD_DIR=build-asan JOBS=$JOBS scripts/build.sh -DBRZ_WERROR=ON -DBRZ_SANITIZE=address -DBRZ_BENCH=OFF
  echo "== tests under address+undefined sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_sanitized_suite build-asan -E "${ASAN_EXCLUDE:-Load|packaging_|WebConsole|Browser}"

  echo "== thread sanitizer build"
  BUILD_DIR=build-tsan JOBS=$JOBS scripts/build.sh -DBRZ_WERROR=ON -DBRZ_SANITIZE=thread -DBRZ_BENCH=OFF
  echo "== tests under the thread sanitizer"
  # The program ends without joining the threads that serve its connections (by design), so
  # thread-leak reports at exit are not faults.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0 \
    run_sanitized_suite build-tsan -E "${TSAN_EXCLUDE:-Load|packaging_|WebConsole|Browser}"

  if [ -x scripts/fuzz.sh ]; then
    echo "== fuzz smoke run"
    scripts/fuzz.sh --smoke
  fi
fi
