#!/usr/bin/env bash
# Installs the build into a fresh prefix (with a blank, a dollar sign and a percent sign in its
# path) and checks the layout a desktop needs: program, resources, engine, desktop entry, icons,
# AppStream data and the README, the entry and the data passing their validators and the entry
# loading in GLib. As root: the engine copy with CAP_NET_ADMIN is runnable by the group
# kavro-tun only. Last, the uninstall removes every file the install put in place.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# Another user must be able to reach the prefix (the capability checks below).
chmod 0755 "$tmp"
prefix="$tmp/my \$prefix 100%"
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
id=com.dorvane.tiko.accelerator
for f in bin/kavro lib/kavro/sing-box/sing-box lib/kavro/icons/32x32.png lib/kavro/route-rules/domestic-domains.json \
         lib/kavro/scripts/kavro-mcp-stdio.mjs share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/32x32/apps/kavro.png share/icons/hicolor/128x128/apps/kavro.png \
         share/icons/hicolor/256x256/apps/kavro.png share/doc/kavro/README.md; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/kavro" ] || fail "bin/kavro is not executable"
[ -x "$prefix/lib/kavro/sing-box/sing-box" ] || fail "the engine is not executable"
cmp -s "$here/README.md" "$prefix/share/doc/kavro/README.md" || fail "share/doc/kavro/README.md is not the README"

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
# The percent sign is doubled in Exec; GLib takes Exec's first word as it stands, so the program
# is started through env.
grep -qxF "Exec=/usr/bin/env \"$tmp/my \\\\\$prefix 100%%/bin/kavro\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
grep -qxF "TryExec=$prefix/bin/kavro" "$entry" || fail "TryExec does not name the installed program: $(grep ^TryExec= "$entry")"
grep -qx "Icon=kavro" "$entry" || fail "Icon is not the theme name"
grep -qx "StartupWMClass=$id" "$entry" || fail "StartupWMClass is not the window's class"
# What `gio launch` loads: the entry, and the command line it would run.
loaded="$(/usr/bin/python3 -c 'import sys
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print(info.get_commandline() if info else "not loaded")' "$entry")"
[ "$loaded" = "/usr/bin/env \"$tmp/my \\\$prefix 100%%/bin/kavro\"" ] || fail "GLib loads the entry as: $loaded"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" >/dev/null \
  || fail "appstreamcli refused the metadata"

# The installed program finds its resources beside bin/ without any environment variable.
# --version and --help answer without a window; without a display the program says so in one line.
out="$(env -u KAVRO_RESOURCE_DIR -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kavro" --version)" || fail "kavro --version failed"
[[ "$out" =~ ^KAVRO\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "kavro --version printed: $out"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kavro" --help)" || fail "kavro --help failed"
[[ "$out" == Usage:\ kavro* ]] || fail "kavro --help printed: $out"
if out="$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
          "$prefix/bin/kavro" 2>&1)"; then
  fail "kavro started without a display"
fi
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && [[ "$out" == *display* ]] || fail "no-display message: $out"
# An argument the program does not take: one line naming it, the usage, exit status 2, and no
# window (the program never reaches its display, which it would name).
for args in "--no-such-option" "--versoin" "--bogus --help" "--help --bogus" "some-file"; do
  # shellcheck disable=SC2086
  code=0; out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kavro" $args 2>&1 >/dev/null)" || code=$?
  first="${args%% *}"; [ "$first" = "--help" ] && first="--bogus"
  [ "$code" = 2 ] || fail "kavro $args: exit status $code"
  [ "$(printf '%s\n' "$out" | wc -l)" = 2 ] && [[ "$(printf '%s\n' "$out" | head -n 1)" == *"'$first'"* ]] \
    && [[ "$(printf '%s\n' "$out" | tail -n 1)" == Usage:\ kavro* ]] || fail "kavro $args printed: $out"
done

# Launch at logon from the installed copy (the command harness, put beside the program, stands in
# for it): the entry loads in GLib and starts that very copy, "%" in its path and all.
harness="$prefix/bin/kavro-invoke"
cp "$build/kavro-invoke" "$harness"
user=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
      XDG_CACHE_HOME="$tmp/cache" KAVRO_RUNTIME_BASE="$tmp/var-lib")
answers="$(printf '%s\n' '{"id":1,"cmd":"set_startup_enabled","args":{"enabled":true}}' \
  '{"id":2,"cmd":"get_startup_enabled","args":{}}' | "${user[@]}" "$harness" 2>/dev/null)"
[ "$answers" = '{"id":1,"ok":true,"value":null}
{"id":2,"ok":true,"value":true}' ] || fail "launch at logon from the installed copy: $answers"
autostart="$tmp/config/autostart/$id.desktop"
desktop-file-validate "$autostart" || fail "desktop-file-validate refused the autostart entry"
grep -qx "Icon=kavro" "$autostart" && grep -qxF "TryExec=$harness" "$autostart" \
  || fail "the autostart entry: $(cat "$autostart")"
# The copy, replaced by a script that says where it was started from, is what `gio launch` starts.
# (Replaced by a rename: the harness run above may still be on its way out, holding its file.)
printf '#!/bin/sh\nprintf "%%s" "$0" > "%s/started"\n' "$tmp" > "$harness.new"
chmod 0755 "$harness.new" && mv -f "$harness.new" "$harness"
launched="$("${user[@]}" gio launch "$autostart" 2>&1)" || fail "gio launch: $launched"
for _ in $(seq 100); do [ -s "$tmp/started" ] && break; sleep 0.1; done
[ "$(cat "$tmp/started" 2>/dev/null)" = "$harness" ] || fail "gio launch started: $(cat "$tmp/started" 2>/dev/null) ($launched)"
rm -f "$harness"

engine="$prefix/lib/kavro/sing-box/sing-box"
tun="$prefix/lib/kavro/sing-box/sing-box-tun"
if [ "$(id -u)" = 0 ] && command -v setcap >/dev/null && command -v setpriv >/dev/null; then
  # The capability goes to a copy that only the group may run, never to the plain engine.
  gid="$(getent group kavro-tun | cut -d: -f3)"
  [ -n "$gid" ] || fail "the group kavro-tun was not created"
  [ "$(stat -c '%a %U %G' "$tun" 2>&1)" = "750 root kavro-tun" ] || fail "sing-box-tun: $(stat -c '%a %U %G' "$tun" 2>&1)"
  [[ "$(getcap "$tun")" == *cap_net_admin=ep* ]] || fail "sing-box-tun holds no CAP_NET_ADMIN: $(getcap "$tun")"
  [ -z "$(getcap "$engine")" ] || fail "the plain engine holds a capability: $(getcap "$engine")"
  [ "$(stat -c '%a' "$engine")" = 755 ] || fail "the plain engine's mode: $(stat -c '%a' "$engine")"
  cmp -s "$engine" "$tun" || fail "sing-box-tun is not the engine"
  # nobody (65534), outside the group, cannot run the copy that holds the capability, only the plain
  # one. setpriv keeps root's capabilities until its own exec, so a shell that runs as nobody makes
  # the exec whose permission counts.
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c 'exec "$0" "$@"')
  if out="$("${as_nobody[@]}" "$tun" version 2>&1)"; then fail "uid 65534 ran sing-box-tun: $out"; fi
  [[ "$out" == *"Permission denied"* ]] || fail "uid 65534 running sing-box-tun: $out"
  "${as_nobody[@]}" "$engine" version >/dev/null || fail "uid 65534 cannot run the plain engine"
  # A member of the group can.
  setpriv --reuid=65534 --regid=65534 --groups="$gid" -- /bin/sh -c 'exec "$0" "$@"' "$tun" version >/dev/null \
    || fail "a member of kavro-tun cannot run sing-box-tun"
  grep -qxF "$tun" "$build/install_manifest.txt" || fail "sing-box-tun is not in the install manifest"
else
  [ ! -e "$tun" ] || fail "an install without root made sing-box-tun"
fi

# The uninstall removes every file of the install, and the program's own folders with them.
cmake -DMANIFEST="$build/install_manifest.txt" -P "$here/cmake/uninstall.cmake" >/dev/null || fail "the uninstall failed"
left="$(find "$prefix" -not -type d)"
[ -z "$left" ] || fail "the uninstall left: $left"
[ ! -e "$prefix/lib/kavro" ] && [ ! -e "$prefix/share/doc/kavro" ] || fail "the uninstall left the program's folders"
exit "$status"
