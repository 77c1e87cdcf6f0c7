#!/bin/sh
# tools/install-deps while another package install holds the package lists'
# lock: it says that it waits, tries again, and installs once the lock is free;
# apt-get is asked to wait for dpkg's own lock. apt-get, dpkg-query and id are
# stand-ins on PATH, so nothing is installed.
set -u
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat >"$dir/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Every package installed but one.
for a in "$@"; do case "$a" in -*|'${Package}'*) ;; xdotool) ;; *) printf '%s=installed ' "$a" ;; esac; done
STUB
cat >"$dir/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
cat >"$dir/bin/debconf-set-selections" <<'STUB'
#!/bin/sh
cat >/dev/null
STUB
# Refuses twice, as while another install holds the lists' lock, then succeeds.
cat >"$dir/bin/apt-get" <<STUB
#!/bin/sh
echo "\$*" >>"$dir/calls"
n=\$(cat "$dir/refusals" 2>/dev/null || echo 0)
if [ "\$n" -lt 2 ]; then
  echo \$((n + 1)) >"$dir/refusals"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
STUB
printf '#!/bin/sh\n' >"$dir/bin/sleep"
chmod +x "$dir/bin/"*
out=$(PATH="$dir/bin:$PATH" APT_LOCK_WAIT=60 bash "$script" 2>&1)
rc=$?
status=0
[ "$rc" -eq 0 ] || { echo "FAIL: install-deps exited $rc: $out"; status=1; }
case "$out" in
  *"waiting up to 60 s for it to finish"*) ;;
  *) echo "FAIL: no line said that it waits: $out"; status=1 ;;
esac
[ "$(grep -c ' update' "$dir/calls")" -eq 3 ] || { echo "FAIL: update was not tried again: $(cat "$dir/calls")"; status=1; }
grep -q "DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends xdotool" "$dir/calls" ||
  { echo "FAIL: install did not wait for dpkg's lock: $(cat "$dir/calls")"; status=1; }
exit $status
