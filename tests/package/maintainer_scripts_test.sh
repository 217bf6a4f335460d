#!/usr/bin/env bash
# Runs the package's maintainer scripts against a scratch settings file and a stand-in systemctl
# that only records its arguments: secrets are filled on a first install and only where empty, the
# file stays 0600 root, upgrades change no setting, and systemd is only told to reload, restart on
# upgrade and stop on removal. Needs root or fakeroot (the scripts chown); exits 77 without either.
#
# usage: maintainer_scripts_test.sh PACKAGING_DIR
set -euo pipefail
shopt -s nullglob

packaging=$1

asRoot=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v fakeroot >/dev/null; then
        echo "neither root nor fakeroot: skipped"
        exit 77
    fi
    asRoot=(fakeroot)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work/bin"
# Records its arguments, then exits with the status in systemctl.status beside the log (default 0).
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
status=$(cat "$SYSTEMCTL_LOG.status" 2>/dev/null || echo 0)
exit "$status"
EOF
chmod +x "$work/bin/systemctl"

# prepare CASE [systemd]: a fresh directory for one case, holding the packaged settings file and the
# three scripts pointed at it; with "systemd", the scripts see a running systemd.
prepare() {
    dir="$work/$1"
    mkdir -p "$dir/run"
    [ "${2:-}" = systemd ] && mkdir -p "$dir/run/systemd/system"
    install -m 0600 "$packaging/quorvel.env" "$dir/quorvel.env"
    for script in postinst prerm postrm; do
        sed -e "s|/etc/quorvel/quorvel.env|$dir/quorvel.env|" \
            -e "s|/run/systemd/system|$dir/run/systemd/system|" \
            "$packaging/$script" >"$dir/$script"
        # Never let a script reach this machine's settings, systemd or systemctl.
        if grep -nE '(^|[^[:alnum:]_.-])/(etc/quorvel|run/systemd|(usr/)?bin/systemctl)' "$dir/$script" >&2; then
            echo "FAIL: $script still names a path of this machine" >&2
            exit 1
        fi
    done
    : >"$dir/systemctl.log"
}

# run SCRIPT ARGS...: runs one script of the current case as dpkg would (as root), then records the
# settings file's mode and owner as root sees them in $dir/attributes.
run() {
    local script=$1
    shift
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    if ! ENV_FILE="$dir/quorvel.env" SYSTEMCTL_LOG="$dir/systemctl.log" PATH="$work/bin:$PATH" \
        "${asRoot[@]}" sh -c 'sh "$0" "$@" && stat -c "%a %U:%G" "$ENV_FILE"' "$dir/$script" "$@" \
        >"$dir/attributes" 2>"$dir/stderr"; then
        fail "$(basename "$dir"): $script $* failed: $(cat "$dir/stderr")"
        return 1
    fi
}

value() { sed -n "s/^$1=//p" "$dir/quorvel.env"; }

# A first install fills each empty secret with its own random value and changes no other line.
prepare first-install
if run postinst configure ""; then
    [ "$(cat "$dir/attributes")" = "600 root:root" ] ||
        fail "first install left the file as $(cat "$dir/attributes")"
    seen=""
    for key in JWT_SECRET READER_PASSWORD ADMIN_PASSWORD; do
        secret=$(value "$key")
        [[ "$secret" =~ ^[A-Za-z0-9]{32,}$ ]] || fail "$key became '$secret'"
        [[ "$seen" == *" $secret "* ]] && fail "$key repeats another secret"
        seen+=" $secret "
    done
    diff <(grep -vE '^(JWT_SECRET|READER_PASSWORD|ADMIN_PASSWORD)=' "$packaging/quorvel.env") \
        <(grep -vE '^(JWT_SECRET|READER_PASSWORD|ADMIN_PASSWORD)=' "$dir/quorvel.env") >&2 ||
        fail "first install changed lines other than the secrets"
fi
[ ! -s "$dir/systemctl.log" ] || fail "systemctl ran without systemd: $(cat "$dir/systemctl.log")"
leftovers=("$dir"/quorvel.env.*)
[ ${#leftovers[@]} -eq 0 ] || fail "first install left ${leftovers[*]} behind"

# What the admin wrote stays: set values, a commented line, a value given only as white space
# counts as empty.
prepare admin-values
sed -i -e 's/^JWT_SECRET=$/JWT_SECRET=chosen-by-the-admin/' \
    -e 's/^READER_PASSWORD=$/READER_PASSWORD=   /' \
    -e 's/^ADMIN_PASSWORD=$/#ADMIN_PASSWORD=/' "$dir/quorvel.env"
if run postinst configure ""; then
    [ "$(value JWT_SECRET)" = chosen-by-the-admin ] || fail "JWT_SECRET became '$(value JWT_SECRET)'"
    [[ "$(value READER_PASSWORD)" =~ ^[A-Za-z0-9]{32,}$ ]] ||
        fail "a blank READER_PASSWORD became '$(value READER_PASSWORD)'"
    grep -qxF '#ADMIN_PASSWORD=' "$dir/quorvel.env" || fail "the commented ADMIN_PASSWORD changed"
    [ -z "$(value ADMIN_PASSWORD)" ] || fail "a commented ADMIN_PASSWORD was given a value"
fi

# A file the admin opened up is closed again.
prepare loosened
chmod 0644 "$dir/quorvel.env"
if run postinst configure ""; then
    [ "$(cat "$dir/attributes")" = "600 root:root" ] ||
        fail "a 0644 file was left as $(cat "$dir/attributes")"
fi

# Each row: case, systemd, script and arguments, then the systemctl calls expected (one per "|",
# empty for none), and whether the settings file must come out unchanged.
while IFS=';' read -r name systemd command calls unchanged; do
    prepare "$name" "$systemd"
    cp "$dir/quorvel.env" "$dir/before"
    read -r -a args <<<"$command"
    [ "${#args[@]}" -eq 2 ] && args+=("")
    run "${args[@]}" || continue
    want=$(tr '|' '\n' <<<"$calls")
    [ "$(cat "$dir/systemctl.log")" = "$want" ] ||
        fail "$name: systemctl got '$(tr '\n' '|' <"$dir/systemctl.log")', want '$calls'"
    if [ "$unchanged" = unchanged ]; then
        cmp -s "$dir/before" "$dir/quorvel.env" || fail "$name: the settings file changed"
    fi
done <<'EOF'
install-under-systemd;systemd;postinst configure;daemon-reload;filled
upgrade-under-systemd;systemd;postinst configure 0.0.9;daemon-reload|try-restart quorvel.service;unchanged
upgrade-without-systemd;;postinst configure 0.0.9;;unchanged
remove-under-systemd;systemd;prerm remove;stop quorvel.service;unchanged
prerm-upgrade;systemd;prerm upgrade 0.2.0;;unchanged
postrm-remove;systemd;postrm remove;daemon-reload;unchanged
postrm-purge;systemd;postrm purge;daemon-reload;unchanged
postrm-upgrade;systemd;postrm upgrade 0.2.0;;unchanged
remove-without-systemd;;prerm remove;;unchanged
EOF

# A systemctl that fails (a unit systemd never loaded, a restart that fails) fails no script, so
# dpkg can still finish the install, the upgrade or the removal.
prepare failing-systemctl systemd
echo 1 >"$dir/systemctl.log.status"
for command in "postinst configure 0.0.9" "prerm remove" "postrm remove"; do
    read -r -a args <<<"$command"
    run "${args[@]}" || true
done
[ "$(wc -l <"$dir/systemctl.log")" -eq 4 ] ||
    fail "failing systemctl: calls were '$(tr '\n' '|' <"$dir/systemctl.log")'"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
