# What the Wine scripts of linkhost's tests share; sourced, not run.

# Exits 77 (skipped) unless every named file of the win32 build and Wine
# itself are there, and insists on a Wine prefix of the tests' own.
require_win32_build() {
  local needed
  for needed in "$@"; do
    if [ ! -f "$needed" ]; then
      echo "skipped: no $needed (build the win32 preset first)"
      exit 77
    fi
  done
  if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
    echo "skipped: no wine on PATH"
    exit 77
  fi
  : "${WINEPREFIX:?the tests run in a Wine prefix of their own}"
}

# Works in a fresh `$1`, with one Wine server for the whole run rather than
# one per render, ended with the script.
enter_work_directory() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 1
  wineserver -p
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Ends the script: 1 when any check failed, else 0 with `$1` removed.
finish_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  cd / && rm -rf "$1"
  echo "all checks passed"
  exit 0
}
