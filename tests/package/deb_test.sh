#!/usr/bin/env bash
# Makes the Debian package from the release build into a temporary directory and checks what it
# ships: paths, modes and owners, control fields, conffiles, maintainer scripts, the unit's sandbox
# and a settings file without any secret. Exits 77 (skipped) when dpkg-deb is missing.
#
# usage: deb_test.sh CPACK CPACK_CONFIG PACKAGING_DIR VERSION
set -euo pipefail

cpack=$1
config=$2
packaging=$3
version=$4

if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb not found: skipped"
    exit 77
fi

work=$(mktemp -d)
# The install step behind cpack writes its manifest into the build directory; a manifest that was
# not there before this test goes again with the temporary directory.
manifest="$(dirname "$config")/install_manifest.txt"
hadManifest=no
[ -e "$manifest" ] && hadManifest=yes
cleanup() {
    rm -rf "$work"
    [ "$hadManifest" = yes ] || rm -f "$manifest"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! "$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack did not make the package" >&2
    exit 1
fi
shopt -s nullglob
debs=("$work"/out/quorvel_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
    ls -l "$work/out" >&2
    echo "FAIL: expected one quorvel_*.deb, found ${#debs[@]}" >&2
    exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quorvel_${version}_${arch}.deb" ] ||
    fail "package file is named $(basename "$deb")"

# Paths with the mode and owner each must have in the archive.
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "/", $6); print $1, $2, $6 }' >"$work/listing"
while read -r mode owner path; do
    grep -qxF -- "$mode $owner $path" "$work/listing" ||
        fail "$path is not listed as $mode $owner: $(grep -F -- " $path" "$work/listing" || echo absent)"
done <<'EOF'
-rwxr-xr-x root/root /usr/bin/quorvel
-rw-r--r-- root/root /lib/systemd/system/quorvel.service
-rw------- root/root /etc/quorvel/quorvel.env
EOF

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "Package is '$(dpkg-deb -f "$deb" Package)'"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is '$(dpkg-deb -f "$deb" Version)'"
depends=$(dpkg-deb -f "$deb" Depends)
# The first word of each entry is a package name; versions and alternatives follow it.
dependedOn=$(tr ',|' '\n' <<<"$depends" | awk 'NF { print $1 }')
for runtime in libboost-json1.81.0 libboost-url1.81.0 libssl3 libutf8proc2 libpq5; do
    grep -qxF "$runtime" <<<"$dependedOn" || fail "Depends lacks $runtime: $depends"
done
# The database server is only suggested: without DATABASE_URL the service needs none.
[ "$(dpkg-deb -f "$deb" Suggests)" = postgresql ] ||
    fail "Suggests is '$(dpkg-deb -f "$deb" Suggests)'"

# Control archive: the settings file is a conffile; the maintainer scripts are the ones in the
# source tree and executable.
dpkg-deb -e "$deb" "$work/control"
grep -qxF /etc/quorvel/quorvel.env "$work/control/conffiles" ||
    fail "conffiles does not list /etc/quorvel/quorvel.env: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
    cmp -s "$packaging/$script" "$work/control/$script" || fail "$script differs from the source"
done

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/quorvel.service"
for line in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes CapabilityBoundingSet= \
    Type=simple Restart=on-failure; do
    grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done
grep -qE '^MemoryMax=[0-9]+[KMGT]?$' "$unit" || fail "the unit has no MemoryMax= limit"
# The unit starts the packaged binary with the packaged settings.
execStart=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$execStart" = /usr/bin/quorvel ] || fail "ExecStart is '$execStart'"
environmentFile=$(sed -n 's/^EnvironmentFile=//p' "$unit")
[ "$environmentFile" = /etc/quorvel/quorvel.env ] || fail "EnvironmentFile is '$environmentFile'"

# Every variable of the README's settings table is in the file; the only ones given a value are
# the three secrets, left empty, and the login limit, which the package turns on.
env="$work/root/etc/quorvel/quorvel.env"
readme="$packaging/../README.md"
settings=$(awk '/^\| Variable \| Default \| Meaning \|$/ { table = 1; next }
                table && !/^\|/ { exit }
                table' "$readme" | grep -oE '^\| `[A-Z_]+`' | tr -d '|` ' || true)
[ -n "$settings" ] || fail "$readme has no settings table (| Variable | Default | Meaning |)"
for setting in $settings; do
    grep -qE "^#?$setting=" "$env" || fail "the settings file does not name $setting"
done
active=$(grep -vE '^[[:space:]]*(#|$)' "$env" | sort)
[ "$active" = $'ADMIN_PASSWORD=\nJWT_SECRET=\nLOGIN_LIMIT=10\nREADER_PASSWORD=' ] ||
    fail "the settings file sets more than the three empty secrets and LOGIN_LIMIT: $active"

# The stripped binary still starts and finds its libraries.
if ! out=$("$work/root/usr/bin/quorvel" -version 2>&1); then
    fail "the packaged binary failed -version: $out"
elif [[ "$out" != "version matching git tag and branch: version ["* ]]; then
    fail "the packaged binary printed '$out'"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$deb"), Depends: $depends"
