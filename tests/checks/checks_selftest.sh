#!/usr/bin/env bash
# The style checks of scripts/test, each shown to fail on a seeded violation and to pass
# without it: the formatter's check, the layer check and clang's lock analysis.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/checks
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect pass|fail description command...
  local want=$1 what=$2
  shift 2
  if "$@" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" = "$want" ]; then
    echo "ok: $what ($got)"
  else
    echo "WRONG: $what: expected $want, got $got"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  fi
}

# The formatter: a misplaced brace, and a call past 100 columns.
mkdir -p "$work/fmt"
cp "$root/.clang-format" "$work/fmt/"
good='int Sum(int a, int b) {\n  return a + b;\n}\n'
printf "$good" >"$work/fmt/good.cpp"
printf 'int Sum(int a, int b)\n{\n  return a + b;\n}\n' >"$work/fmt/brace.cpp"
call='Sum(the_first_value_of_this_rather_long_sum_here, the_second_value_of_this_rather_long_sum_here)'
printf "$good"'int Long() {\n  return %s + 1;\n}\n' "$call" >"$work/fmt/long.cpp"
expect fail "clang-format check, misplaced brace" clang-format --dry-run -Werror "$work/fmt/brace.cpp"
expect fail "clang-format check, line past 100 columns" clang-format --dry-run -Werror \
  "$work/fmt/long.cpp"
expect pass "clang-format check, formatted file" clang-format --dry-run -Werror "$work/fmt/good.cpp"

# The layers: the engine including the agent, and the engine including only what is below it.
mkdir -p "$work/src/engine"
printf '#include "engine/engine_log.h"\n#include "agent/run_sequence.h"\n' >"$work/src/engine/up.cpp"
printf '#include "engine/engine_log.h"\n#include "platform/clock.h"\n' >"$work/src/engine/down.cpp"
expect fail "layer check, upward include" "$root/scripts/check-layers" "$work/src/engine/up.cpp"
expect pass "layer check, downward includes" "$root/scripts/check-layers" "$work/src/engine/down.cpp"

# Production is what the CMake targets build, whatever a file is called: the family engines and
# the run sequence are checked, their unit tests are not.
build=${1:-$root/build}
if [ -f "$build/production_sources.txt" ]; then
  "$root/scripts/check-layers" --list --build "$build" >"$work/production" 2>&1
  for f in src/engine/voip/voip_engine.cpp src/engine/dhcp/dhcp_engine.h src/agent/run_sequence.cpp \
           src/engine/engine_family.h src/engine/status_codes.h src/platform/posix/notice_text_only.cpp; do
    expect pass "layer check covers $f" grep -qx "$f" "$work/production"
  done
  expect fail "layer check leaves out unit tests" grep -q '_test\.cpp$' "$work/production"
  expect fail "layer check leaves out test support" grep -qE 'ws_peer_fixture|agent_test_support' \
    "$work/production"
else
  echo "skipped: production list (no $build/production_sources.txt)"
fi
# A seeded upward include in a family's engine file fails; the file as it is passes.
mkdir -p "$work/src/engine/dhcp"
cp "$root/src/engine/dhcp/dhcp_engine.cpp" "$work/src/engine/dhcp/dhcp_engine.cpp"
expect pass "layer check, a family engine as it is" "$root/scripts/check-layers" \
  "$work/src/engine/dhcp/dhcp_engine.cpp"
printf '#include "agent/wrappers/dhcp_wrapper.h"\n' >>"$work/src/engine/dhcp/dhcp_engine.cpp"
expect fail "layer check, a family engine including its wrapper" "$root/scripts/check-layers" \
  "$work/src/engine/dhcp/dhcp_engine.cpp"

# The lock analysis: an unguarded read of a GUARDED_BY member.
if command -v clang++ >/dev/null; then
  analyse() { clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror -I "$root/src" "$1"; }
  expect fail "lock analysis, unguarded access" analyse "$here/unguarded_access.cpp"
  expect pass "lock analysis, guarded access" analyse "$here/guarded_access.cpp"
else
  echo "skipped: lock analysis (no clang++)"
fi

[ $failures -eq 0 ]
