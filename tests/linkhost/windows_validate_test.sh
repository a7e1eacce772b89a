#!/usr/bin/env bash
# linkhost validate with a 32-bit Windows DLL, whose groups of checks run in
# the Windows helper under Wine: the sound DLL passes every check, a DLL
# with a slot that pops the wrong number of bytes fails the stack checks
# and no others, DLLs that allocate, lock, sleep (or yield through a
# function they looked up by name) in Process each fail that real-time
# check alone, a DLL that crashes or hangs in one group fails only that
# group's "completes" check, keeps the verdicts given before, and leaves no
# helper behind. The message boxes are answered without a display, in a
# fresh prefix too, and a box with another caption fails its check; a DLL
# that ends the helper's process, throws out of an operation, hides its
# crash behind a filter of its own or spins fails its group, and one that
# writes to standard output and error leaves the protocol and the JSON on
# standard output whole.
#
# Usage: windows_validate_test.sh LINKHOST WIN32_BUILD_DIR WORK_DIR
# Runs in the Wine prefix named by WINEPREFIX, which the linkhost_wine
# fixture makes, without a display, as on a machine that has none.
# Exits 77 (skipped) when the win32 build or Wine is not there.
set -uo pipefail
source "$(dirname "$0")/wine_test_common.sh"

linkhost=$1
win32=$2
work=$3
dll="$win32/zelm_audio_link.dll"
bridge="$win32/linkbridge.exe"
patched="$win32/tests/linkhost"

# Each DLL that breaks real time, and the one check it is to fail.
realtime_faults=(
  "allocates_in_process realtime.no-allocation"
  "locks_in_process realtime.no-lock"
  "sleeps_in_process realtime.no-sleep"
  "yields_by_lookup realtime.no-sleep"
)
# Each DLL that ends its block group in the third Process, and words of the
# block.completes failure that name how.
ending_faults=(
  "exits_in_process|crashed: the module ended the process with ExitProcess(0) (called from patched_exits_in_process.dll)"
  "crt_exit_in_process|crashed: the module ended the process with exit(0) (called from patched_crt_exit_in_process.dll)"
  "terminates_in_process|crashed: the module ended the process with TerminateProcess(its own process, 0) (called from patched_terminates_in_process.dll)"
  "throws_in_process|crashed: the module ended the process with abort() (called from patched_throws_in_process.dll)"
  "hides_crash|crashed with exception 0xC0000005 (access violation) at 0x"
  "spins_in_process|did not finish within 5 s"
  "ends_unguarded|crashed: the Windows helper exited with status 0 before its first check"
  "garbles_protocol|crashed: the Windows helper's answers are garbled"
)
require_win32_build "$dll" "$bridge" "$patched/patched_wrong_pop.dll" \
  "$patched/patched_crash_17_frames.dll" "$patched/patched_hang_one_frame.dll" \
  "$patched/patched_wrong_box_caption.dll" "$patched/patched_box_by_lookup.dll" \
  "$patched/patched_prints.dll" \
  $(for fault in "${realtime_faults[@]}"; do echo "$patched/patched_${fault%% *}.dll"; done) \
  $(for fault in "${ending_faults[@]}"; do echo "$patched/patched_${fault%%|*}.dll"; done)
unset DISPLAY WAYLAND_DISPLAY
enter_work_directory "$work"

# Runs linkhost validate, a line for every check; `status` and report.txt
# say how it went.
validate() {
  status=0
  "$linkhost" validate --verbose "$@" >report.txt 2>errors.txt || status=$?
}

# The names of the failed checks, one a line, sorted.
# The checks a group owed when it crashed fail as "never reported"; they
# follow from the failure a case is about, and are left out here.
failed_checks() {
  sed -n -e '/^fail  [^:]*: never reported/d' -e 's/^fail  \([^:]*\).*/\1/p' report.txt | sort
}

helpers_left() { pgrep -f "$(realpath "$bridge")" >/dev/null; }

start=$(date +%s%N)
validate "$dll" --json-file report.json
took=$((($(date +%s%N) - start) / 1000000))
# Every check runs under Wine, the real-time counts too; only the long runs
# wait for strictness 10, and a DLL has no ELF tables.
skipped=$(sed -n 's/^skip  \([^:]*\).*/\1/p' report.txt | sort | tr '\n' ' ')
if [ "$status" -ne 0 ] || ! grep -q " 0 failed, 5 skipped: " report.txt ||
  [ "$skipped" != "binary.elf-tables binary.only-the-factory-exported binary.word-size sequences.completes soak.completes " ]; then
  fail "the sound DLL: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
else
  echo "ok: the sound DLL passes every check under Wine, in $took ms"
fi
for check in no-allocation no-lock no-sleep; do
  grep -q "^pass  realtime.$check: 2048 blocks" report.txt ||
    fail "the sound DLL: realtime.$check was not counted and passed"
done
for group in calls handler statuses menus block filter mends realtime threads speed; do
  grep -qx "pass  $group.completes" report.txt || fail "the sound DLL: no $group.completes"
done
grep -q '"name": "calls.link-table-stack-12", "result": "pass"' report.json ||
  fail "the sound DLL: the JSON report has no passed calls.link-table-stack-12"

# The long runs of strictness 10, shortened: the duration reaches the helper.
validate "$dll" --strictness 10 --only 's[eo][qa]*' --duration 2 --timeout 15
if [ "$status" -ne 0 ] || [ -n "$(failed_checks)" ] ||
  ! grep -qE '^pass  sequences\.played: [1-9][0-9]* sequences, [0-9]+ operations in [0-9.]+ s, seed 1' report.txt ||
  ! grep -qE '^pass  soak\.bit-exact: [1-9][0-9]* blocks, ' report.txt ||
  ! grep -qx 'pass  soak.finite' report.txt; then
  fail "the sound DLL at strictness 10: exit status $status: $(cat report.txt errors.txt)"
else
  echo "ok: the sound DLL at strictness 10: $(grep -E '^pass  (sequences.played|soak.bit-exact)' report.txt | tr '\n' ' ')"
fi

validate "$patched/patched_wrong_pop.dll"
expected=$(printf 'calls.handler-table-stack-%s\n' 0 12 4 8)
if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "$expected" ]; then
  fail "a slot that pops too little: exit status $status: $(grep -v '^pass' report.txt)"
elif ! grep -qF "got slot 12 NotifyC (4 argument words, 16 bytes) left the stack pointer 4 bytes low" report.txt; then
  fail "a slot that pops too little: the slot is not named: $(grep '^fail' report.txt)"
else
  echo "ok: a slot that pops too little: $(grep -m1 '^fail' report.txt)"
fi

for fault in "${realtime_faults[@]}"; do
  module=patched_${fault%% *}.dll
  check=${fault#* }
  validate "$patched/$module" --only 'realtime*'
  if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "$check" ] ||
    ! grep -q "^fail  $check: .* (Process [0-9]" report.txt; then
    fail "$module: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
  else
    echo "ok: $module: $(grep '^fail' report.txt)"
  fi
done

# The filter and realtime groups both run blocks of 17 frames; the others
# do not.
validate "$patched/patched_crash_17_frames.dll"
if [ "$status" -ne 1 ] ||
  [ "$(failed_checks)" != "$(printf '%s.completes\n' filter realtime)" ]; then
  fail "a crash in the filter group: exit status $status: $(grep -v '^pass' report.txt)"
elif ! grep -qF "fail  filter.completes: the group crashed with exception 0xC0000005 (access violation) at 0x" report.txt ||
  ! grep -qF "after filter.bit-exact-2" report.txt; then
  fail "a crash in the filter group: not named: $(grep '^fail' report.txt)"
elif ! grep -qx "pass  filter.bit-exact-2" report.txt || ! grep -qx "pass  mends.completes" report.txt ||
  ! grep -q "^fail  filter.bit-exact-17: never reported: " report.txt; then
  fail "a crash in the filter group: the verdicts before it or the later groups are lost"
else
  echo "ok: a crash in the filter group: $(grep -m1 '^fail' report.txt)"
fi

validate "$patched/patched_hang_one_frame.dll" --only 'filter*' --timeout 5
if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "filter.completes" ] ||
  ! grep -qF "filter.completes: the group did not finish within 5 s before its first check" report.txt; then
  fail "a hang in the filter group: exit status $status: $(grep -v '^pass' report.txt)"
elif helpers_left; then
  fail "a hang in the filter group: a helper still runs"
else
  echo "ok: a hang in the filter group: $(grep '^fail' report.txt)"
fi

# No display and a prefix Wine makes for this run alone.
WINEPREFIX="$work/fresh-prefix" validate "$dll" --only 'menus*'
WINEPREFIX="$work/fresh-prefix" wineserver -k >/dev/null 2>&1
if [ "$status" -ne 0 ] || [ -n "$(failed_checks)" ] ||
  ! grep -qx "pass  menus.item-1" report.txt; then
  fail "the sound DLL's menus in a fresh prefix: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
else
  echo "ok: the sound DLL's menus without a display, in a fresh prefix"
fi

validate "$patched/patched_wrong_box_caption.dll" --only 'menus*'
if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "menus.item-1" ] ||
  ! grep -qF "got Signal Analysis: Selected Signal Analysis" report.txt; then
  fail "a box with another caption: exit status $status: $(grep -v '^pass' report.txt)"
else
  echo "ok: a box with another caption: $(grep '^fail' report.txt)"
fi

validate "$patched/patched_box_by_lookup.dll" --only 'menus*'
if [ "$status" -ne 0 ] || [ -n "$(failed_checks)" ]; then
  fail "boxes through a MessageBoxA looked up by name: exit status $status: $(grep -v '^pass' report.txt)"
else
  echo "ok: boxes through a MessageBoxA looked up by name are answered"
fi

for fault in "${ending_faults[@]}"; do
  module=patched_${fault%%|*}.dll
  words=${fault#*|}
  validate "$patched/$module" --only 'block*' --timeout 5
  if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "block.completes" ] ||
    ! grep -qF "fail  block.completes: the group $words" report.txt; then
    fail "$module: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
  elif helpers_left; then
    fail "$module: a helper still runs"
  else
    echo "ok: $module: $(grep '^fail' report.txt)"
  fi
done

# Its bytes would pass for the start of a reply on the protocol's pipe.
status=0
"$linkhost" validate "$patched/patched_prints.dll" --only 'statuses*' \
  --json-file report.json >report.txt || status=$?
if [ "$status" -ne 0 ] || [ -n "$(failed_checks)" ] ||
  ! python3 -c 'import json, sys; json.load(open(sys.argv[1]))' report.json; then
  fail "a DLL that prints: exit status $status: $(head -c 300 report.json) $(grep -v '^pass' report.txt)"
else
  echo "ok: a DLL that prints leaves the protocol and the JSON whole"
fi

finish_checks "$work"
