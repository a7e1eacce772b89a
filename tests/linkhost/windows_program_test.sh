#!/usr/bin/env bash
# linkhost.exe, the validator and info on Windows, as a user runs it: from
# the folder the release's files were installed into, in a Wine prefix of
# its own made afresh. The sound DLL passes; DLLs with one planted fault
# each (a wrong filter coefficient, a crash in the third block, a hang at
# 1-frame blocks, a slot that pops the wrong number of bytes) fail with the
# right verdict within the time limit; a process the DLL starts ends with
# its group; Ctrl-C ends the run and its groups at once with status 130;
# info of a DLL that hangs fails at its --timeout.
# The JSON and JUnit reports hold the same checks with the same results as
# linkhost's on Linux, and `info` prints what linkhost info prints. A DLL
# in a folder with a non-ASCII name is validated and described, and its
# report written to a file with such a name.
#
# Usage: windows_program_test.sh LINKHOST WIN32_BUILD_DIR WORK_DIR CMAKE
# Exits 77 (skipped) when the win32 build or Wine is not there.
set -uo pipefail
source "$(dirname "$0")/wine_test_common.sh"

linkhost=$1
win32=$2
work=$3
cmake=$4
patched="$win32/tests/linkhost"
# A prefix made afresh, as on a machine that never ran Wine.
export WINEPREFIX="$work/wineprefix"
faults=(wrong_coefficient crash_17_frames hang_one_frame wrong_pop hides_crash
        starts_process spins_in_process)
require_win32_build "$win32/zelm_audio_link.dll" "$win32/linkhost.exe" \
  "$win32/linkbridge.exe" "$patched/faulty_hanging_factory.dll" $(for fault in "${faults[@]}"; do echo "$patched/patched_$fault.dll"; done)
unset DISPLAY WAYLAND_DISPLAY
# Names reach Wine's command line in the locale's encoding.
export LC_ALL=C.UTF-8
rm -rf "$work"
mkdir -p "$WINEPREFIX"
cd "$work" || exit 1
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# The release's files, as the zip holds them.
folder="$work/zelm_audio_link"
"$cmake" --install "$win32" --prefix "$folder" --strip >install.txt 2>&1 ||
  { cat install.txt; exit 1; }
for file in linkhost.exe zelm_audio_link.dll; do
  [ -f "$folder/$file" ] || fail "the installed folder has no $file"
done
for fault in "${faults[@]}"; do cp "$patched/patched_$fault.dll" "$folder/"; done
cd "$folder" || exit 1

# Runs linkhost.exe with its arguments; `status`, `took` (ms), out.txt and
# errors.txt say how it went.
run() {
  local start
  start=$(date +%s%N)
  status=0
  wine linkhost.exe "$@" >"$work/out.txt" 2>"$work/errors.txt" || status=$?
  took=$((($(date +%s%N) - start) / 1000000))
}
says() { grep -qF -- "$1" "$work/out.txt"; }

run validate zelm_audio_link.dll
if [ "$status" -ne 0 ] ||
  ! says " 0 failed, 0 crashed, 0 timed out, 5 skipped: zelm_audio_link.dll failed none of the checks that ran"; then
  fail "the sound DLL: exit status $status: $(cat "$work/out.txt" "$work/errors.txt")"
else
  echo "ok: linkhost.exe validate zelm_audio_link.dll passes, in $took ms"
fi

# Each planted fault: the group that catches it, the line of the check that
# says so (-v), all within the group's time limit of 3 s and Wine's start.
planted=(
  "wrong_coefficient|filter|fail  filter.bit-exact-17: expected the formula's output over 64 blocks, got block 2 of 17 frames"
  "crash_17_frames|filter|crash filter.completes: crashed with exception 0xC0000005 (access violation) at 0x"
  "hides_crash|block|crash block.completes: crashed with exception 0xC0000005 (access violation) at 0x"
  "hang_one_frame|filter|hung  filter.completes: timed out after 3 s"
  "wrong_pop|calls|fail  calls.handler-table-stack-4: expected every operation to pop exactly its arguments, got slot 12 NotifyC"
)
for case in "${planted[@]}"; do
  IFS='|' read -r fault group line <<<"$case"
  run validate "patched_$fault.dll" --only "$group" --timeout 3 -v
  if [ "$status" -ne 1 ] || ! says "$line" || [ "$took" -gt 20000 ] ||
    ! says "patched_$fault.dll does not keep the contract"; then
    fail "patched_$fault.dll: exit status $status in $took ms: $(cat "$work/out.txt" "$work/errors.txt")"
  else
    echo "ok: patched_$fault.dll: ${line%%:*}, in $took ms"
  fi
done

# A process the DLL starts is in its group's job, and ends with it.
stray_left() { pgrep -f zelm-stray-process >/dev/null; }
run validate patched_starts_process.dll --only block
if [ "$status" -ne 0 ] || ! says "| started the stray process" || stray_left; then
  fail "the DLL that starts a process: exit status $status, left: $(pgrep -af zelm-stray-process)"
  pkill -f zelm-stray-process
else
  echo "ok: the process a DLL started ended with its group"
fi

# Ctrl-C, which Wine gives a console program as the console's event, ends
# the run and the group that hangs at once.
wine linkhost.exe validate patched_spins_in_process.dll --only block --timeout 60 \
  >"$work/out.txt" 2>&1 &
for _ in $(seq 100); do pgrep -f -- "--run-group block" >/dev/null && break; sleep 0.1; done
sleep 0.5
start=$(date +%s%N)
kill -INT "$(pgrep -f "linkhost.exe validate patched_spins" | head -1)"
status=0
wait $! || status=$?
took=$((($(date +%s%N) - start) / 1000000))
sleep 0.2
if [ "$status" -ne 130 ] || [ "$took" -gt 5000 ] || pgrep -f -- "--run-group" >/dev/null; then
  fail "Ctrl-C: exit status $status after $took ms: $(cat "$work/out.txt"); left: $(pgrep -af -- --run-group)"
else
  echo "ok: Ctrl-C ended the run with status 130 in $took ms, and its group with it"
fi

# One report on both systems: the JSON's keys and its checks, and the JUnit
# report's test cases, are linkhost's on Linux (run under Wine beside), for
# the sound DLL and for one whose group crashes.
same_reports() {
  local dll=$1
  shift
  run validate "$dll" "$@" --json --junit "$work/windows.xml"
  cp "$work/out.txt" "$work/windows.json"
  "$linkhost" validate "$dll" "$@" --bridge "$win32/linkbridge.exe" --json \
    --junit "$work/linux.xml" >"$work/linux.json" 2>"$work/linux-errors.txt"
  python3 - "$work/linux.json" "$work/windows.json" "$work/linux.xml" "$work/windows.xml" <<'PY'
import json, sys
import xml.etree.ElementTree as tree
linux, windows = (json.load(open(path)) for path in sys.argv[1:3])
if list(linux) != list(windows):
    sys.exit("keys: %s against %s" % (list(linux), list(windows)))
def checks(report):
    return [(c["name"], c["result"], sorted(c)) for c in report["checks"]]
if checks(linux) != checks(windows):
    sys.exit("checks differ: %s" % [c for c in checks(linux) if c not in checks(windows)])
for key in ("module", "strictness", "seed", "result", "passed", "failed", "crashed",
            "timed_out", "skipped"):
    if linux[key] != windows[key]:
        sys.exit("%s: %r against %r" % (key, linux[key], windows[key]))
def cases(path):
    return [(case.get("classname"), case.get("name"), [child.tag for child in case])
            for case in tree.parse(path).iter("testcase")]
if cases(sys.argv[3]) != cases(sys.argv[4]):
    sys.exit("the JUnit test cases differ")
PY
}
if ! same_reports zelm_audio_link.dll || ! same_reports patched_crash_17_frames.dll --only filter; then
  fail "the reports of linkhost and linkhost.exe differ (exit status $status)"
else
  echo "ok: the JSON and JUnit reports hold what linkhost's hold on Linux, a crash's too"
fi

# info: what linkhost info prints, the JSON byte for byte.
run info zelm_audio_link.dll
if [ "$status" -ne 0 ] || ! says "type:     audio" ||
  ! says "module:   zelm_audio_link.dll (Windows DLL)" ||
  ! says "  OriginalFilename: zelm_audio_link.dll"; then
  fail "info: exit status $status: $(cat "$work/out.txt" "$work/errors.txt")"
else
  echo "ok: linkhost.exe info names the link type and shows the version resource"
fi
run info zelm_audio_link.dll --json
"$linkhost" info zelm_audio_link.dll --bridge "$win32/linkbridge.exe" --json >"$work/linux-info.json"
if [ "$status" -ne 0 ] || ! cmp -s "$work/out.txt" "$work/linux-info.json"; then
  fail "info --json differs from linkhost's: $(diff "$work/out.txt" "$work/linux-info.json" | head)"
else
  echo "ok: linkhost.exe info --json is linkhost info --json"
fi

# A DLL whose factory never returns fails info at its --timeout, and
# leaves no report file.
cp "$patched/faulty_hanging_factory.dll" .
run info faulty_hanging_factory.dll --timeout 1 --json-file hanging.json
if [ "$status" -ne 1 ] || [ "$took" -gt 10000 ] || [ -n "$(ls hanging.json* 2>/dev/null)" ] ||
  ! grep -qF "faulty_hanging_factory.dll did not answer within 1 s while describing the module" "$work/errors.txt"; then
  fail "info of a hanging DLL: exit status $status in $took ms: $(cat "$work/errors.txt")"
else
  echo "ok: info of a DLL that hangs fails at its --timeout, in $took ms"
fi

# A folder and a report file whose names are no ASCII.
unusual="Prüfung-試験"
mkdir "$unusual" && cp zelm_audio_link.dll "$unusual/"
run validate "$unusual/zelm_audio_link.dll" --only handler --json-file "Bericht-報告.json"
if [ "$status" -ne 0 ] || ! says "$unusual/zelm_audio_link.dll keeps the contract" ||
  ! grep -qF "\"module\": \"$unusual/zelm_audio_link.dll\"" "Bericht-報告.json"; then
  fail "validate in $unusual: exit status $status: $(cat "$work/out.txt" "$work/errors.txt")"
else
  echo "ok: a DLL in $unusual is validated, its report written to Bericht-報告.json"
fi
run info "$unusual/zelm_audio_link.dll"
if [ "$status" -ne 0 ] || ! says "module:   $unusual/zelm_audio_link.dll (Windows DLL)"; then
  fail "info in $unusual: exit status $status: $(cat "$work/out.txt" "$work/errors.txt")"
else
  echo "ok: a DLL in $unusual is described"
fi

# The server of a prefix is found through the prefix: it is ended before
# the prefix goes with the work folder.
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
trap - EXIT
finish_checks "$work"
