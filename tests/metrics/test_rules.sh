#!/bin/sh
# The Prometheus files of contrib/prometheus as promtool judges them: the
# scrape configuration and the alerting rules are valid, and the rules' unit
# tests (marlo-rules.test.yml) pass.
# Usage: test_rules.sh CONTRIB_PROMETHEUS_DIR
# Exit status: 0 passed, 1 failed, 77 promtool is missing (only outside CI;
# in CI that fails).
set -eu
dir=$1
if ! command -v promtool >/dev/null; then
    echo "promtool not found (Debian: prometheus)" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
cd "$dir"
promtool check config prometheus.yml
promtool check rules marlo-rules.yml
promtool test rules marlo-rules.test.yml
