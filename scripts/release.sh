#!/usr/bin/env bash
# Makes a release of the program that the updater installs:
#
#   scripts/release.sh VERSION OUTDIR
#
# writes into OUTDIR
#   quillbox-VERSION-linux-x86_64.tar.gz          the archive: the program, as "quillbox"
#   quillbox-VERSION-linux-x86_64.tar.gz.minisig  its minisign signature, whose trusted comment
#                                                 carries "version:VERSION" (the updater refuses
#                                                 a signature without it)
#   latest.json                                   the manifest the updater reads
#
# Environment:
#   QB_SIGNING_KEY       the minisign secret key file (required; minisign asks for its password
#                        when it has one)
#   QB_BUILD_DIR         an existing build folder whose program (src/main/quillbox) is released;
#                        without it the script builds one of its own in build/release
#   QB_RELEASE_BASE_URL  where OUTDIR's files will be served (default: a placeholder host); the
#                        manifest names the archive under it. Upload latest.json to the address
#                        the program was built with (brand.json's downloadUrl).
#
# The program's own version (the project version of its build) must be VERSION: a release
# that reports another version would be offered again by every check.
set -euo pipefail

usage() {
  echo "usage: scripts/release.sh VERSION OUTDIR" >&2
  exit 2
}
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

[ $# -eq 2 ] || usage
version=$1
outdir=$2
semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ $version =~ $semver ]] || fail "\"$version\" is not a version (MAJOR.MINOR.PATCH)"
[ -n "${QB_SIGNING_KEY:-}" ] || fail "QB_SIGNING_KEY must name the minisign secret key file"
[ -f "$QB_SIGNING_KEY" ] || fail "no signing key at $QB_SIGNING_KEY"
command -v minisign >/dev/null || fail "minisign is not installed (scripts/install-deps.sh)"
base_url=${QB_RELEASE_BASE_URL:-https://download.quillbox.invalid/releases}
base_url=${base_url%/}

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${QB_BUILD_DIR:-}" ]; then
  build=$QB_BUILD_DIR
else
  build=$root/build/release
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCHMARKS=OFF
  cmake --build "$build" --target quillbox
fi
program=$build/src/main/quillbox
[ -f "$program" ] && [ -x "$program" ] || fail "no program at $program"
built_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ "$built_version" = "$version" ] ||
  fail "the program in $build is version \"$built_version\", not $version (set the project version in CMakeLists.txt)"

case $(uname -m) in
  x86_64) target=linux-x86_64 ;;
  *) fail "no release target for $(uname -m)" ;;
esac
name=quillbox-$version-$target.tar.gz

mkdir -p "$outdir"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$program" "$stage/quillbox"
# One regular file named "quillbox" in a ustar archive: what the updater's archive reader takes.
tar --format=ustar --owner=0 --group=0 --numeric-owner -czf "$outdir/$name" -C "$stage" quillbox

comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version")
minisign -S -s "$QB_SIGNING_KEY" -m "$outdir/$name" -x "$outdir/$name.minisig" -t "$comment" >/dev/null
# Checked with the key's public half, as the updater will.
minisign -R -s "$QB_SIGNING_KEY" -p "$stage/key.pub" >/dev/null
minisign -V -q -p "$stage/key.pub" -m "$outdir/$name" -x "$outdir/$name.minisig" ||
  fail "the signature does not verify"

python3 - "$version" "$base_url/$name" "$(base64 -w0 "$outdir/$name.minisig")" "$target" \
  >"$outdir/latest.json" <<'EOF'
import datetime, json, sys
version, url, signature, target = sys.argv[1:5]
manifest = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {target: {"url": url, "signature": signature}},
}
print(json.dumps(manifest, indent=2))
EOF

echo "release $version in $outdir: $name, $name.minisig, latest.json"
echo "the program checks it with the public key (keys/quillbox-update.pub):"
cat "$stage/key.pub"
