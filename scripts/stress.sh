#!/usr/bin/env bash
# Runs a command while 16 busy processes load every core, then stops them:
# a check that the test suite's verdicts do not depend on machine speed.
#   bash scripts/stress.sh bash scripts/test.sh
# STRESS_WORKERS sets how many busy processes run (16 unless given).
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
command -v stress-ng >/dev/null || { echo "stress-ng is missing: run scripts/setup.sh" >&2; exit 2; }
workers=${STRESS_WORKERS:-16}
# Its own process group, so that stopping it stops every worker.
setsid stress-ng --cpu "$workers" --cpu-method all --timeout 0 --quiet &
hog=$!
stop_hog() {
  kill -TERM -- "-$hog" 2>/dev/null || true
  wait "$hog" 2>/dev/null || true
}
trap stop_hog EXIT
trap 'exit 130' INT TERM
echo "stress.sh: $workers busy processes (group $hog); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
started=$(date +%s)
status=0
"$@" || status=$?
echo "stress.sh: '$*' ended with $status after $(( $(date +%s) - started )) s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
