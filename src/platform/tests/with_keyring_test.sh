#!/bin/sh
# The keyring wrapper's own cases: a daemon that never gets ready or ends at once makes the
# wrapper fail, saying so, without running the command; a real one serves the command, which
# gets its exit status through, and is gone once the wrapper has returned.
set -u
here=$(cd "$(dirname "$0")" && pwd)
wrapper="$here/with-keyring.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qb-keyring-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A stand-in daemon on the search path: $1 is its body.
fake_daemon() {
  mkdir -p "$scratch/bin"
  printf '#!/bin/sh\n%s\n' "$1" >"$scratch/bin/gnome-keyring-daemon"
  chmod +x "$scratch/bin/gnome-keyring-daemon"
}

# name | daemon body | what the wrapper must say | the daemon's words it must pass on
while IFS='|' read -r name body message words; do
  fake_daemon "$body"
  rm -f "$scratch/ran"
  out=$(PATH="$scratch/bin:$PATH" QB_KEYRING_START_LIMIT=2 \
    "$wrapper" sh -c ": >'$scratch/ran'" 2>&1)
  status=$?
  [ $status -ne 0 ] || fail "$name: the wrapper succeeded"
  [ ! -e "$scratch/ran" ] || fail "$name: the command ran"
  for said in "$message" "gnome-keyring-daemon: $words"; do
    case $out in *"$said"*) ;; *) fail "$name: no \"$said\" in: $out" ;; esac
  done
done <<'CASES'
never ready|echo waiting >&2; exec sleep 60|did not start within 2 s|waiting
ends at once|echo cannot start >&2; exit 3|does not own org.freedesktop.secrets|cannot start
CASES

# The real daemon: the command finds it holding the Secret Service's name, and its status
# comes back through the wrapper.
# shellcheck disable=SC2016
"$wrapper" sh -c 'dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets >"$1"; exit 7' sh "$scratch/owner" 2>"$scratch/err"
status=$?
[ $status -eq 7 ] || fail "the command's status 7 came back as $status: $(cat "$scratch/err")"
keyring=$(awk '{print $2}' "$scratch/owner")
if [ -z "$keyring" ]; then
  fail "no process held org.freedesktop.secrets"
elif kill -0 "$keyring" 2>/dev/null; then
  fail "the keyring daemon (pid $keyring) still runs after the wrapper returned"
fi

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures != 0))
