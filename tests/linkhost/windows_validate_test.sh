#!/usr/bin/env bash
# linkhost validate with a 32-bit Windows DLL, whose groups of checks run in
# the Windows helper under Wine: the sound DLL passes every check, a DLL
# with a slot that pops the wrong number of bytes fails the stack checks
# and no others, DLLs that allocate, lock, sleep (or yield through a
# function they looked up by name) in Process each fail that real-time
# check alone, a DLL that crashes or hangs in one group has crashed or timed
# out only that group's "completes" check (and the checks it owed), in the
# text, the JSON and JUnit, keeps the verdicts given before, and leaves no
# helper behind. The message boxes are answered without a display, in a
# fresh prefix too, and a box with another caption fails its check; a DLL
# that ends the helper's process, throws out of an operation, hides its
# crash behind a filter of its own or spins crashes or times out its group,
# and one that
# writes to standard output and error leaves the protocol and the JSON on
# standard output whole. A sequence of operations replays in the helper.
# The DLL --against the native module, and the other way round, gives the
# same blocks; a DLL that flips one sample's lowest bit differs there, one
# that crashes differs where it crashed.
#
# Usage: windows_validate_test.sh LINKHOST WIN32_BUILD_DIR WORK_DIR NATIVE_MODULE
# Runs in the Wine prefix named by WINEPREFIX, which the linkhost_wine
# fixture makes, without a display, as on a machine that has none.
# Exits 77 (skipped) when the win32 build or Wine is not there.
set -uo pipefail
source "$(dirname "$0")/wine_test_common.sh"

linkhost=$1
win32=$2
work=$3
native=$4
dll="$win32/zelm_audio_link.dll"
bridge="$win32/linkbridge.exe"
patched="$win32/tests/linkhost"

# Each DLL that breaks real time, the one check it is to fail, and words of
# the failure that name the call and the place: the DLL and its function.
realtime_faults=(
  "allocates_in_process|realtime.no-allocation|calls of free in Process at patched_allocates_in_process.dll: (anonymous namespace)::process+0x"
  "locks_in_process|realtime.no-lock|calls of EnterCriticalSection in Process at patched_locks_in_process.dll: (anonymous namespace)::process+0x"
  "sleeps_in_process|realtime.no-sleep|calls of Sleep in Process at patched_sleeps_in_process.dll: (anonymous namespace)::process+0x"
  "writes_in_process|realtime.no-system-call|8192 calls of WriteFile in Process at patched_writes_in_process.dll: (anonymous namespace)::process+0x"
  "yields_by_lookup|realtime.no-sleep|calls of SwitchToThread in Process at patched_yields_by_lookup.dll: (anonymous namespace)::process+0x"
)
# Each DLL that ends its block group in the third Process, the verdict of
# block.completes in the text, and words of its detail that name how.
ending_faults=(
  "exits_in_process|crash|crashed: the module ended the process with ExitProcess(0) (called from patched_exits_in_process.dll)"
  "crt_exit_in_process|crash|crashed: the module ended the process with exit(0) (called from patched_crt_exit_in_process.dll)"
  "terminates_in_process|crash|crashed: the module ended the process with TerminateProcess(its own process, 0) (called from patched_terminates_in_process.dll)"
  "throws_in_process|crash|crashed: the module ended the process with abort() (called from patched_throws_in_process.dll)"
  "hides_crash|crash|crashed with exception 0xC0000005 (access violation) at 0x"
  "spins_in_process|hung |timed out after 5 s"
  "ends_unguarded|crash|crashed: the Windows helper exited with status 0 before its first check"
  "garbles_protocol|crash|crashed: the Windows helper's answers are garbled"
)
require_win32_build "$dll" "$bridge" "$patched/patched_wrong_pop.dll" \
  "$patched/patched_crash_17_frames.dll" "$patched/patched_hang_one_frame.dll" \
  "$patched/patched_wrong_box_caption.dll" "$patched/patched_box_by_lookup.dll" \
  "$patched/patched_prints.dll" "$patched/patched_flips_lowest_bit.dll" \
  $(for fault in "${realtime_faults[@]}"; do echo "$patched/patched_${fault%%|*}.dll"; done) \
  $(for fault in "${ending_faults[@]}"; do echo "$patched/patched_${fault%%|*}.dll"; done)
unset DISPLAY WAYLAND_DISPLAY
enter_work_directory "$work"

# Runs linkhost validate, a line for every check; `status` and report.txt
# say how it went.
validate() {
  status=0
  "$linkhost" validate --verbose "$@" >report.txt 2>errors.txt || status=$?
}

# The names of the checks that failed, crashed or timed out, one a line,
# sorted. The checks a group owed when it ended early are "never reported";
# they follow from the ending a case is about, and are left out here.
failed_checks() {
  sed -n -E -e '/^(fail|crash|hung) +[^:]*: never reported/d' \
    -e 's/^(fail|crash|hung) +([^:]*).*/\2/p' report.txt | sort
}
not_passed() { grep -E '^(fail|crash|hung) ' report.txt; }

helpers_left() { pgrep -f "$(realpath "$bridge")" >/dev/null; }

start=$(date +%s%N)
validate "$dll" --json-file report.json
took=$((($(date +%s%N) - start) / 1000000))
# Every check runs under Wine, the real-time counts too; only the long runs
# wait for strictness 10, and a DLL has no ELF tables.
skipped=$(sed -n 's/^skip  \([^:]*\).*/\1/p' report.txt | sort | tr '\n' ' ')
if [ "$status" -ne 0 ] || ! grep -q " 0 failed, 0 crashed, 0 timed out, 5 skipped: " report.txt ||
  [ "$skipped" != "binary.elf-tables binary.only-the-factory-exported binary.word-size sequences.completes soak.completes " ]; then
  fail "the sound DLL: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
else
  echo "ok: the sound DLL passes every check under Wine, in $took ms"
fi
for check in no-allocation no-lock no-sleep no-system-call; do
  grep -q "^pass  realtime.$check: 2048 blocks" report.txt ||
    fail "the sound DLL: realtime.$check was not counted and passed"
done
for group in calls handler statuses menus block filter mends realtime threads speed; do
  grep -qx "pass  $group.completes" report.txt || fail "the sound DLL: no $group.completes"
done
grep -q '"name": "calls.link-table-stack-12", "result": "pass"' report.json ||
  fail "the sound DLL: the JSON report has no passed calls.link-table-stack-12"

# The block times of the speed group, measured inside the helper: the checks
# of each rate with their figures in the JSON report, and RESULT for each,
# the re-run's figure beside them when the longest block was over budget.
block_times_are() {
  python3 - "$1" report.json <<'PY'
import json, sys
result, path = sys.argv[1], sys.argv[2]
checks = [c for c in json.load(open(path))["checks"]
          if c["name"].startswith("speed.block-time-")]
rates = [c["measurements"]["rate_hz"] for c in checks]
for check in checks:
    measured = check["measurements"]
    keys = ["median_ns", "p99_ns", "p999_ns", "max_ns", "budget_ns"]
    values = [measured[key] for key in keys]
    if check["result"] != result or not all(isinstance(v, (int, float)) for v in values) \
            or sorted(values[:4]) != values[:4] \
            or measured["budget_ns"] != round(256e9 / measured["rate_hz"]) \
            or (result == "fail") != (measured.get("rerun_fastest_ns", 0) > values[4]):
        sys.exit("%s: %s" % (check["name"], json.dumps(check)))
if rates != [44100, 48000, 96000]:
    sys.exit("the rates timed: %s" % rates)
PY
}
block_times_are pass || fail "the sound DLL: the speed group's block times"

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
  IFS='|' read -r name check words <<<"$fault"
  module=patched_$name.dll
  validate "$patched/$module" --only 'realtime*'
  if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "$check" ] ||
    ! grep -q "^fail  $check: .* (Process [0-9]" report.txt ||
    ! grep -qE "^fail  $check: .* from its base\)" report.txt ||
    ! grep -qF "$words" report.txt; then
    fail "$module: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
  else
    echo "ok: $module: $(grep '^fail' report.txt)"
  fi
done

# The filter and realtime groups both run blocks of 17 frames; the others
# do not.
validate "$patched/patched_crash_17_frames.dll" --json-file report.json --junit report.xml
if [ "$status" -ne 1 ] ||
  [ "$(failed_checks)" != "$(printf '%s.completes\n' filter realtime)" ]; then
  fail "a crash in the filter group: exit status $status: $(grep -v '^pass' report.txt)"
elif ! grep -qF "crash filter.completes: crashed with exception 0xC0000005 (access violation) at 0x" report.txt ||
  ! grep -qF "after filter.bit-exact-2" report.txt ||
  ! grep -qE "^[0-9]+ passed, 0 failed, [1-9][0-9]* crashed, 0 timed out, " report.txt; then
  fail "a crash in the filter group: not named: $(not_passed)"
elif ! grep -qx "pass  filter.bit-exact-2" report.txt || ! grep -qx "pass  mends.completes" report.txt ||
  ! grep -q "^crash filter.bit-exact-17: never reported, as the group crashed with exception" report.txt; then
  fail "a crash in the filter group: the verdicts before it or the later groups are lost"
elif ! python3 - report.json report.xml <<'PYTHON'
import json, sys, xml.etree.ElementTree as tree
report = json.load(open(sys.argv[1]))
statuses = {check["name"]: check["status"] for check in report["checks"]}
crashed = sum(status == "crashed" for status in statuses.values())
suite = tree.parse(sys.argv[2]).getroot().find("testsuite")
case = [c for c in suite.iter("testcase") if c.get("name") == "filter.completes"][0]
assert statuses["filter.completes"] == "crashed" and report["crashed"] == crashed
assert report["failed"] == 0 and report["result"] == "fail"
assert suite.get("errors") == str(crashed) and suite.get("failures") == "0"
assert case.find("error").get("type") == "crashed" and case.find("failure") is None
PYTHON
then
  fail "a crash in the filter group: the JSON or JUnit report does not say crashed"
else
  echo "ok: a crash in the filter group: $(not_passed | head -1)"
fi

validate "$patched/patched_hang_one_frame.dll" --only 'filter*' --timeout 5
if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "filter.completes" ] ||
  ! grep -qF "hung  filter.completes: timed out after 5 s before its first check" report.txt; then
  fail "a hang in the filter group: exit status $status: $(grep -v '^pass' report.txt)"
elif helpers_left; then
  fail "a hang in the filter group: a helper still runs"
else
  echo "ok: a hang in the filter group: $(not_passed)"
fi

validate "$patched/patched_over_budget.dll" --only 'speed.block-time-*' --json-file report.json
expected=$(printf 'speed.block-time-256-frames-%s-hz\n' 44100 48000 96000)
if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "$expected" ] ||
  ! grep -qE "; the worst block, re-run alone 7 times after a warm-up, took [6-9][0-9]{3} µs at the fastest" report.txt ||
  ! block_times_are fail; then
  fail "a DLL over the budget on every block: exit status $status: $(cat report.txt errors.txt)"
else
  echo "ok: a DLL over the budget on every block: $(grep -m1 '^fail' report.txt)"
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
  IFS='|' read -r module verdict words <<<"$fault"
  module=patched_$module.dll
  validate "$patched/$module" --only 'block*' --timeout 5
  if [ "$status" -ne 1 ] || [ "$(failed_checks)" != "block.completes" ] ||
    ! grep -qF "$verdict block.completes: $words" report.txt; then
    fail "$module: exit status $status: $(grep -v '^pass' report.txt) $(cat errors.txt)"
  elif helpers_left; then
    fail "$module: a helper still runs"
  else
    echo "ok: $module: $(not_passed)"
  fi
done

# A sequence written by hand, played in the helper: the sound DLL plays it,
# the DLL that faults on a block of 17 frames crashes the helper, which
# fails the replay alone; linkhost itself cannot play a DLL.
printf '%s\n' 'linkhost operation sequence 1' 'linkAttachFrameCount 0 0' \
  'hostSetFrameCount 0 9' 'linkProcess 0' >frames17.txt
validate "$dll" --replay frames17.txt
sound_status=$status
validate "$patched/patched_crash_17_frames.dll" --replay frames17.txt
if [ "$sound_status" -ne 0 ] || [ "$status" -ne 1 ] ||
  ! grep -qF "fails the sequence of frames17.txt: the Windows helper crashed with exception 0xC0000005" report.txt; then
  fail "a replay in the helper: exit statuses $sound_status and $status: $(cat report.txt errors.txt)"
elif helpers_left; then
  fail "a replay in the helper: a helper still runs"
else
  validate "$dll" --replay frames17.txt --in-process
  if [ "$status" -ne 2 ]; then
    fail "a DLL's replay --in-process: exit status $status, not 2"
  else
    echo "ok: a sequence replays in the helper, and --in-process refuses a DLL"
  fi
fi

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

# The DLL is the native module's code built for Windows: the same seeded
# sequences give the same blocks, bit for bit, whichever side it is on, and
# the DLL that flips one sample's lowest bit differs by 1 ULP there.
same="gave the same [1-9][0-9]* blocks, bit for bit, in [1-9][0-9]* sequences of seed 1"
validate "$dll" --against "$native" --duration 1
dll_status=$status
dll_report=$(cat report.txt errors.txt)
validate "$native" --against "$dll" --duration 1
if [ "$dll_status" -ne 0 ] || ! grep -qE "$same" <<<"$dll_report" ||
  [ "$status" -ne 0 ] || ! grep -qE "$same" report.txt; then
  fail "the DLL against the native module: exit statuses $dll_status and $status: $dll_report $(cat report.txt errors.txt)"
elif helpers_left; then
  fail "the DLL against the native module: a helper still runs"
else
  echo "ok: the DLL and the native module give the same blocks: $(cat report.txt)"
fi
# Each DLL that differs from the native module, and the words that say where.
differing=(
  "flips_lowest_bit|differ at block [0-9]+ \\(sequence [0-9]+, step [0-9]+, linkProcess of link [0-9]+\\), sample 0 \\(channel 0, frame 0\\): .* against .*, 1 ULP apart"
  "crash_17_frames|differ at block [0-9]+: .*patched_crash_17_frames.dll crashed with exception 0xC0000005 .* in the Windows helper"
)
for case in "${differing[@]}"; do
  module=patched_${case%%|*}.dll
  validate "$patched/$module" --against "$native" --duration 2
  if [ "$status" -ne 1 ] || ! grep -qE "${case#*|}" report.txt; then
    fail "$module against the native module: exit status $status: $(cat report.txt errors.txt)"
  elif helpers_left; then
    fail "$module against the native module: a helper still runs"
  else
    echo "ok: $(cat report.txt)"
  fi
done

finish_checks "$work"
