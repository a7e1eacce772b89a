#!/usr/bin/env bash
# linkhost with the 32-bit Windows DLL, hosted by linkbridge.exe under Wine:
# its renders are bit for bit the native module's, from any path and with as
# many inputs as the native module takes, it describes the same module and
# its DC filter measures the same, and
# a DLL or helper that fails, crashes or is no program is a clear error that
# loses nothing.
#
# Usage: windows_module_test.sh LINKHOST WIN32_BUILD_DIR WORK_DIR prepare|test
#   prepare  creates the Wine prefix named by WINEPREFIX, once
#   test     runs the checks
# Exits 77 (skipped) when the win32 build or Wine is not there.
set -uo pipefail
source "$(dirname "$0")/wine_test_common.sh"

linkhost=$1
win32=$2
work=$3
action=$4
dll="$win32/zelm_audio_link.dll"
bridge="$win32/linkbridge.exe"
faulty="$win32/tests/linkhost"

require_win32_build "$dll" "$bridge"

if [ "$action" = prepare ]; then
  if [ ! -e "$WINEPREFIX/.created" ]; then
    rm -rf "$WINEPREFIX"
    WINEARCH=win32 wine wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.created"
  fi
  exit 0
fi

enter_work_directory "$work"

# Renders the same command with the native module and with the DLL and
# requires identical files.
same_render() {
  local name=$1
  shift
  if ! "$linkhost" render "$@" -o "native-$name.wav" --quiet; then
    fail "$name: the native render failed"
    return
  fi
  if ! "$linkhost" render "$@" --module "$dll" -o "dll-$name.wav" --quiet; then
    fail "$name: the render with the DLL failed"
    return
  fi
  if cmp -s "native-$name.wav" "dll-$name.wav"; then
    echo "ok: $name is bit-identical with the DLL"
  else
    fail "$name: the DLL's output differs from the native module's"
  fi
}

same_render demo --dc-filter
same_render demo-unfiltered --no-dc-filter
"$linkhost" render --no-dc-filter -o demo-input.wav --quiet
if command -v sox >/dev/null; then
  sox -n -r 44100 -c 1 -b 16 noise.flac synth 0.7 whitenoise vol 0.3 dcshift 0.1
  same_render files demo-input.wav noise.flac --dc-filter --frames 100
  same_render files-muted demo-input.wav noise.flac --mute --dc-filter --frames 1
else
  same_render files demo-input.wav --dc-filter --frames 100
fi

# Any path that names the native module names the DLL as well, whatever
# the locale: the DLL renders as the native module does from each of them.
long_dir=$(printf 'a-long-folder-name-%02d/' $(seq 1 16))
latin1=$(printf 'lat\351n-1.dll')
# Names Windows cannot spell at all reach Wine through a plain-named link.
unspellable=('q"uote.dll' 'back\slash.dll' 'star*?.dll' 'a:b<c>d|e.dll' 'space.dll '
  'dot./in.dll')
mkdir -p "zelm é" "$long_dir" sub dot. tmp
for name in "zelm é/zelm é.dll" "with space.dll" "it's.dll" "hash#1.dll" "100%.dll" \
  "%20%s.dll" "-dash.dll" "${long_dir}long.dll" "no-extension" "ünï😀.dll" \
  "$latin1" "${unspellable[@]}"; do
  cp -- "$dll" "$name"
done
ln -s "../zelm é/zelm é.dll" sub/symlink.dll
"$linkhost" render demo-input.wav -o native-paths.wav --quiet
for locale in C.UTF-8 C; do
  for name in "zelm é/zelm é.dll" "with space.dll" "it's.dll" "hash#1.dll" "100%.dll" \
    "%20%s.dll" "-dash.dll" "${long_dir}long.dll" "no-extension" "ünï😀.dll" \
    "$latin1" "sub/symlink.dll" "$PWD/zelm é/zelm é.dll" "${unspellable[@]}"; do
    rm -f dll-paths.wav
    if ! LC_ALL=$locale "$linkhost" render demo-input.wav --module "$name" \
      -o dll-paths.wav --quiet 2>stderr.txt; then
      fail "the DLL as \"$name\" under LC_ALL=$locale: $(cat stderr.txt)"
    elif ! cmp -s native-paths.wav dll-paths.wav; then
      fail "the DLL as \"$name\" under LC_ALL=$locale renders otherwise"
    fi
  done
done
# Wine's character set follows LC_CTYPE when LC_ALL is not set.
rm -f dll-paths.wav
env -u LC_ALL -u LC_CTYPE LANG=C "$linkhost" render demo-input.wav --module "ünï😀.dll" \
  -o dll-paths.wav --quiet 2>stderr.txt && cmp -s native-paths.wav dll-paths.wav ||
  fail "the DLL as \"ünï😀.dll\" under LANG=C: $(cat stderr.txt)"
# The link goes once the render is over.
TMPDIR=$PWD/tmp "$linkhost" render demo-input.wav --module 'q"uote.dll' -o dll-paths.wav \
  --quiet || fail "the DLL as q\"uote.dll with TMPDIR set did not render"
! ls tmp | grep -q linkhost- || fail "the link for an unspellable name was left in TMPDIR"
echo "ok: the DLL loads from every path tried, in both locales"
# As many inputs as the native module takes: 4097 copies of a WAV file of
# three frames (16-bit mono, 44100 Hz), one block of 16 MiB through the pipe.
printf 'RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data\x06\0\0\0\x00\x10\x00\xf0\xff\x7f' >tiny.wav
inputs=()
for _ in $(seq 4097); do inputs+=(tiny.wav); done
same_render many-inputs "${inputs[@]}"
rm -f tiny.wav native-many-inputs.wav dll-many-inputs.wav

# What a command prints as JSON for the DLL is what it prints for the native
# module, apart from which module it was, its kind and the version resource
# only a DLL has.
same_json() {
  local what=$1 name=$2
  shift 2
  "$linkhost" "$@" --json >"native-$name.json"
  if "$linkhost" "$@" --json "$dll" >"dll-$name.json"; then
    if diff <(grep -v -e '"module"' -e '"kind"' -e '"version_resource"' "native-$name.json") \
      <(grep -v -e '"module"' -e '"kind"' -e '"version_resource"' "dll-$name.json") >/dev/null; then
      echo "ok: $what"
    else
      fail "$name: the DLL's answer differs from the native module's"
    fi
    grep -q '"kind": "windows"' "dll-$name.json" || fail "$name: the DLL is not called windows"
  else
    fail "$name on the DLL failed"
  fi
}

same_json "info describes the DLL as the native module" info info
# The DLL's DC filter measures as the native module's, figure for figure.
same_json "response measures the DLL's filter as the native module's" response \
  response --rate 48000

# A failed run: exit status 1, one line on standard error that gives
# `reason`, and an earlier output exactly as it was, with nothing beside it.
expect_failure() {
  local what=$1 reason=$2
  shift 2
  printf 'an earlier render' >kept.wav
  : >stdout.txt
  : >stderr.txt
  local before status=0
  before=$(ls -A)
  # A hang is a failure too, not a stuck test.
  timeout 60 "$linkhost" "$@" >stdout.txt 2>stderr.txt || status=$?
  if [ "$status" -ne 1 ]; then
    fail "$what: exit status $status, not 1"
  elif [ "$(wc -l <stderr.txt)" -ne 1 ] || ! grep -qF -- "$reason" stderr.txt; then
    fail "$what: standard error is not one line with \"$reason\": $(cat stderr.txt)"
  elif [ "$(cat kept.wav)" != "an earlier render" ] || [ "$(ls -A)" != "$before" ]; then
    fail "$what: the earlier output was touched or something was left beside it"
  else
    echo "ok: $what: $(cat stderr.txt)"
  fi
}

echo "not a module" >text.dll
expect_failure "a DLL that is not one" "cannot load module text.dll: Bad EXE format" \
  render demo-input.wav --module text.dll -o kept.wav
# Its reason names the path as it was given.
cp text.dll "zelm é/text.dll"
LC_ALL=C expect_failure "a non-ASCII path under LC_ALL=C that is no DLL" \
  "cannot load module zelm é/text.dll: Bad EXE format" \
  render demo-input.wav --module "zelm é/text.dll" -o kept.wav
expect_failure "no such DLL" "cannot load module gone.dll: No such file or directory" \
  render demo-input.wav --module gone.dll -o kept.wav
expect_failure "no such helper" "cannot use the Windows helper nowhere.exe" \
  render demo-input.wav --module "$dll" --bridge nowhere.exe -o kept.wav
# The helper must be a Windows program, checked before Wine starts: Wine
# would open a directory in its file manager, and a FIFO would never answer.
mkdir helper-dir.exe
mkfifo helper-fifo.exe
for case in "a directory:helper-dir.exe:Is a directory" \
  "a FIFO:helper-fifo.exe:not a regular file" \
  "a text file:text.dll:not a Windows program"; do
  IFS=: read -r what helper reason <<<"$case"
  expect_failure "a helper that is $what" \
    "cannot use the Windows helper $helper: $reason" \
    render demo-input.wav --module "$dll" --bridge "$helper" -o kept.wav
done
expect_failure "info with a helper that is a directory" \
  "cannot use the Windows helper helper-dir.exe: Is a directory" \
  info --bridge helper-dir.exe "$dll"
# One found beside the DLL is held to the same, not passed over.
mkdir -p beside/linkbridge.exe
cp "$dll" beside/module.dll
expect_failure "a directory beside the DLL where the helper would be" \
  "cannot use the Windows helper $PWD/beside/linkbridge.exe: Is a directory" \
  render demo-input.wav --module beside/module.dll -o kept.wav
mkdir folder.dll
expect_failure "a DLL that is a directory" "cannot load module folder.dll: Is a directory" \
  render demo-input.wav --module folder.dll -o kept.wav
rm -rf helper-dir.exe helper-fifo.exe beside folder.dll

if [ -f "$faulty/faulty_crashing_link.dll" ]; then
  expect_failure "a factory that returns null" \
    "the factory CreateZelmLinkHandler returned no handler" \
    render demo-input.wav --module "$faulty/faulty_null_factory.dll" -o kept.wav
  expect_failure "a DLL without the factory" "is not a module of this link type" \
    info "$faulty/faulty_no_factory.dll"
  expect_failure "a link that crashes at its third block" \
    "failed at block 3: exited with status 3: linkbridge: the module crashed: exception 0xC0000005" \
    render demo-input.wav --module "$faulty/faulty_crashing_link.dll" -o kept.wav
else
  echo "note: no faulty DLLs in $faulty; their cases are left out"
fi

finish_checks "$work"
