#!/bin/sh
# Every tool prints its usage on standard output and exits 0 on --help, and
# exits 2 with the usage on standard error on an option it does not know.
set -u
status=0
for tool in "$@"; do
  out=$("$tool" --help 2>/dev/null)
  rc=$?
  case "$out" in
    usage:*) ;;
    *) echo "FAIL: $tool --help printed no usage on standard output"; status=1 ;;
  esac
  [ "$rc" -eq 0 ] || { echo "FAIL: $tool --help exited $rc"; status=1; }

  err=$("$tool" --no-such-option 2>&1 >/dev/null)
  rc=$?
  [ "$rc" -eq 2 ] || { echo "FAIL: $tool --no-such-option exited $rc"; status=1; }
  case "$err" in
    *usage:*) ;;
    *) echo "FAIL: $tool --no-such-option printed no usage on standard error"; status=1 ;;
  esac
done
exit $status
