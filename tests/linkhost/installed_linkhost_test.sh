#!/usr/bin/env bash
# linkhost as `cmake --install` leaves it, in a DESTDIR: with no module
# named it loads the native module of its install tree, not the build's,
# and still does when the tree is moved elsewhere; with the win32 build's
# helper installed, it hosts a DLL that has no helper beside it.
#
# Usage: installed_linkhost_test.sh CMAKE BUILD_DIR WIN32_BUILD_DIR WORK_DIR native|windows
#   native   the native module
#   windows  the DLL (label wine; exits 77, skipped, without the win32 build
#            or Wine)
set -uo pipefail
cmake=$1
build=$2
win32=$3
work=$4
action=$5

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
if ! DESTDIR=$work/destdir "$cmake" --install "$build" --prefix /opt/zelm >install.log 2>&1; then
  cat install.log
  echo "FAIL: cmake --install failed"
  exit 1
fi
tree=$work/destdir/opt/zelm

if [ "$action" = native ]; then
  # The module the run loads, by info's first line.
  loaded_module() { env -u LD_LIBRARY_PATH "$1" info 2>&1 | head -1; }
  expected="module:   $tree/lib/zelm_audio_link/zelm_audio_link.so (native)"
  got=$(loaded_module "$tree/bin/linkhost")
  [ "$got" = "$expected" ] || fail "installed: \"$got\", not \"$expected\""
  # Every command that takes the default module finds the installed one.
  if ! measured=$(env -u LD_LIBRARY_PATH "$tree/bin/linkhost" response --json 2>&1) ||
    ! grep -qF "\"module\": \"$tree/lib/zelm_audio_link/zelm_audio_link.so\"" <<<"$measured"; then
    fail "installed: response does not measure the installed module: $measured"
  fi
  mv "$work/destdir" "$work/moved"
  expected="module:   $work/moved/opt/zelm/lib/zelm_audio_link/zelm_audio_link.so (native)"
  got=$(loaded_module "$work/moved/opt/zelm/bin/linkhost")
  [ "$got" = "$expected" ] || fail "moved: \"$got\", not \"$expected\""
else
  helper=$tree/lib/zelm_audio_link/linkbridge.exe
  dll=$win32/zelm_audio_link.dll
  if [ ! -f "$helper" ] || [ ! -f "$dll" ] || ! command -v wine >/dev/null; then
    echo "skipped: no win32 build (helper and DLL) or no wine"
    exit 77
  fi
  : "${WINEPREFIX:?the tests run in a Wine prefix of their own}"
  mkdir alone
  cp "$dll" alone/
  if ! description=$("$tree/bin/linkhost" info alone/zelm_audio_link.dll 2>&1); then
    fail "the DLL alone in its folder: $description"
  elif ! grep -q "hosted under Wine" <<<"$description"; then
    fail "the DLL alone in its folder is described as: $(head -1 <<<"$description")"
  fi
  wineserver -k >/dev/null 2>&1 || true
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
cd / && rm -rf "$work"
echo "all checks passed"
