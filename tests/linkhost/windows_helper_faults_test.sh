#!/usr/bin/env bash
# linkhost with a Windows helper that hangs, stops, dies or is interrupted:
# a watchdog ends a helper that does not answer, an ending signal ends the
# run at once with the helper, and every such run says what happened in one
# line and leaves no temporary file and no helper behind.
#
# Usage: windows_helper_faults_test.sh LINKHOST WIN32_BUILD_DIR WORK_DIR
# Runs in the Wine prefix named by WINEPREFIX, which the linkhost_wine
# fixture makes. Exits 77 (skipped) when the win32 build or Wine is not there.
set -uo pipefail
source "$(dirname "$0")/wine_test_common.sh"

linkhost=$1
win32=$2
work=$3
faulty="$win32/tests/linkhost"

require_win32_build "$win32/linkbridge.exe" "$faulty/faulty_hanging_factory.dll" \
  "$faulty/faulty_hanging_link.dll" "$faulty/faulty_slow_link.dll" \
  "$faulty/linkbridge_version_1.exe"
enter_work_directory "$work"

# Two seconds of sound: hundreds of blocks at 64 frames, each of which takes
# the slow DLL 20 ms per link, so a render lasts while a test acts on it.
"$linkhost" render --no-dc-filter -o input.wav --quiet

# Waits up to `limit` seconds for `condition` (a command) to hold.
eventually() {
  local limit=$1
  shift
  local tries=$((limit * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

has_temporary() { compgen -G '.kept.wav.linkhost-*' >/dev/null; }
has_child() { pgrep -P "$run" >/dev/null; }
has_ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ "$state" == Z* ]]
}
run_ended() { ! kill -0 "$run" 2>/dev/null; }

# Starts linkhost in the background as $run, with what it says in files.
start() {
  printf 'an earlier render' >kept.wav
  : >stdout.txt
  : >stderr.txt
  before=$(ls -A)
  "$linkhost" "$@" >stdout.txt 2>stderr.txt &
  run=$!
}

# Waits for $run (up to 60 s, far less than the default watchdog's minute
# for a late answer), then checks that it exited with `status`, said one
# line with `reason`, printed nothing, and left everything as it was.
expect_end() {
  local what=$1 status=$2 reason=$3 got=0
  if ! eventually 60 run_ended; then
    kill -KILL "$run"
    wait "$run"
    fail "$what: linkhost did not end"
    return
  fi
  wait "$run" || got=$?
  if [ "$got" -ne "$status" ]; then
    fail "$what: exit status $got, not $status: $(cat stderr.txt)"
  elif [ "$(wc -l <stderr.txt)" -ne 1 ] || ! grep -qF -- "$reason" stderr.txt; then
    fail "$what: standard error is not one line with \"$reason\": $(cat stderr.txt)"
  elif [ -s stdout.txt ]; then
    fail "$what: it printed $(cat stdout.txt)"
  elif [ "$(cat kept.wav)" != "an earlier render" ] || [ "$(ls -A)" != "$before" ]; then
    fail "$what: the earlier output was touched or something was left beside it"
  elif [ -n "${helper:-}" ] && ! has_ended "$helper"; then
    fail "$what: the helper still runs"
  else
    echo "ok: $what: $(cat stderr.txt)"
  fi
  helper=
}

# The helper of the render that has started, once it is mid-render.
helper_mid_render() {
  if ! eventually 60 has_temporary || ! eventually 60 has_child; then
    fail "$1: the render did not start"
    return 1
  fi
  helper=$(pgrep -P "$run" | head -n 1)
  # Some blocks in: Wine has started and the helper answers.
  sleep 1
}

start info --timeout 3 "$faulty/faulty_hanging_factory.dll"
expect_end "info on a factory that never returns" 1 \
  "the Windows helper (wine linkbridge.exe) did not answer within 3 s while describing the module and was killed"

start render input.wav -o kept.wav --timeout 3 -m "$faulty/faulty_hanging_factory.dll"
expect_end "a render on a factory that never returns" 1 \
  "did not answer within 3 s before the render and was killed (--timeout SECONDS allows longer)"

# A helper of another version of the protocol refuses linkhost's request.
older_helper="$faulty/linkbridge_version_1.exe"
for command in render info; do
  if [ "$command" = render ]; then
    start render input.wav -o kept.wav -m "$win32/zelm_audio_link.dll" --bridge "$older_helper"
  else
    start info "$win32/zelm_audio_link.dll" --bridge "$older_helper"
  fi
  expect_end "$command with a helper of another version" 1 \
    "linkhost: the Windows helper speaks version 1 of the bridge protocol, and linkhost version 2"
done

# These two must start within the limit before they stop answering: long
# enough for Wine to start on a loaded machine.
start render input.wav -o kept.wav --frames 64 --timeout 10 -m "$faulty/faulty_hanging_link.dll"
expect_end "a link that hangs at its third block" 1 "did not answer within 10 s at block 3"

start render input.wav -o kept.wav --frames 64 --timeout 10 -m "$faulty/faulty_slow_link.dll"
if helper_mid_render "a stopped helper"; then
  kill -STOP "$helper"
  expect_end "a stopped helper" 1 "did not answer within 10 s at block"
fi

# The blocks travel through memory with no name in any file system (a
# memfd), so that nothing of it is left in /dev/shm however a run ends:
# neither linkhost nor its helper holds a file there.
shared_memory_files() {
  ls -l "/proc/$1/fd" 2>/dev/null | grep -F -- '-> /dev/shm/'
}
check_no_shared_file() {
  local what=$1 process
  for process in "$run" "$helper"; do
    if shared_memory_files "$process"; then
      fail "$what: process $process has a file in /dev/shm open"
    fi
  done
  ls -l "/proc/$run/fd" 2>/dev/null | grep -qF -- '-> /memfd:linkhost-blocks' ||
    fail "$what: linkhost holds no memfd for the blocks"
}

start render input.wav -o kept.wav --frames 64 -m "$faulty/faulty_slow_link.dll"
if helper_mid_render "a killed helper"; then
  check_no_shared_file "a killed helper"
  kill -KILL "$helper"
  expect_end "a helper killed from outside" 1 \
    "the Windows helper (wine linkbridge.exe) crashed at block"
  grep -qF "it was killed by signal 9 (Killed)" stderr.txt ||
    fail "a killed helper: the signal is not named: $(cat stderr.txt)"
fi

# linkhost killed with SIGKILL mid-render: its helper finds the pipe closed
# and ends by itself within a few seconds, and only the temporary output
# file of the render is left.
start render input.wav -o kept.wav --frames 64 -m "$faulty/faulty_slow_link.dll"
if helper_mid_render "linkhost killed"; then
  check_no_shared_file "linkhost killed"
  kill -KILL "$run"
  wait "$run" 2>/dev/null
  eventually 5 has_ended "$helper" || fail "linkhost killed: its helper still runs"
  rm -f .kept.wav.linkhost-*
  [ "$(ls -A)" = "$before" ] || fail "linkhost killed: it left $(ls -A)"
  echo "ok: linkhost killed with SIGKILL: its helper ended"
  helper=
fi

for signal in HUP INT TERM QUIT; do
  start render input.wav -o kept.wav --frames 64 -m "$faulty/faulty_slow_link.dll"
  if helper_mid_render "SIG$signal"; then
    kill "-$signal" "$run"
    expect_end "SIG$signal mid-render" $((128 + $(kill -l "$signal"))) \
      "linkhost: interrupted; kept.wav was not written"
  fi
done

# While Wine starts, or a factory keeps the helper from its first answer, a
# signal ends the run. Usage: before_first_answer SIGNAL STATUS LINE COMMAND...
before_first_answer() {
  local signal=$1 status=$2 line=$3
  shift 3
  start "$@"
  if eventually 60 has_child; then
    helper=$(pgrep -P "$run" | head -n 1)
    kill "-$signal" "$run"
    expect_end "SIG$signal before the helper's first answer ($1)" "$status" "$line"
  else
    fail "$1 on a factory that never returns: no helper started"
  fi
}
before_first_answer TERM 143 "linkhost: interrupted; kept.wav was not written" \
  render input.wav -o kept.wav -m "$faulty/faulty_hanging_factory.dll"
before_first_answer INT 130 "linkhost: interrupted; nothing was shown" \
  info "$faulty/faulty_hanging_factory.dll"

# A stopped helper cannot answer, nor be heard to end: the interrupt alone
# must end the run, long before the watchdog would.
start render input.wav -o kept.wav --frames 64 -m "$faulty/faulty_slow_link.dll"
if helper_mid_render "an interrupt with the helper stopped"; then
  kill -STOP "$helper"
  sleep 0.5
  kill -INT "$run"
  expect_end "an interrupt with the helper stopped" 130 \
    "linkhost: interrupted; kept.wav was not written"
fi

finish_checks "$work"
