#!/usr/bin/env bash
# Installs the build into a fresh prefix (with a blank and a dollar sign in its path) and checks
# the layout a desktop needs: program, resources, engine, desktop entry, icons and AppStream data,
# the entry and the data passing their validators.
set -euo pipefail
build="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/my \$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
id=com.dorvane.tiko.accelerator
for f in bin/kavro lib/kavro/sing-box/sing-box lib/kavro/icons/32x32.png lib/kavro/route-rules/domestic-domains.json \
         lib/kavro/scripts/kavro-mcp-stdio.mjs share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/32x32/apps/kavro.png share/icons/hicolor/128x128/apps/kavro.png \
         share/icons/hicolor/256x256/apps/kavro.png; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/kavro" ] || fail "bin/kavro is not executable"
[ -x "$prefix/lib/kavro/sing-box/sing-box" ] || fail "the engine is not executable"

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qxF "Exec=\"$tmp/my \\\\\$prefix/bin/kavro\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
grep -qx "Icon=kavro" "$entry" || fail "Icon is not the theme name"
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
exit "$status"
