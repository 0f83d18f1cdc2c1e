#!/usr/bin/env bash
# Installs a build folder into a fresh prefix (with a blank in its name, as a user's may have) and
# checks what a desktop finds there: a valid desktop entry for the installed program, the icons
# under the program's icon name at their real sizes, and the program with what it starts beside
# it, and nothing else. With --start (inside tests/integration/with-desktop.sh) it then launches
# the program through its desktop entry, as a desktop does, and sees the installed program start
# its client and show windows of the entry's window class.
set -euo pipefail
build=$1
start=${2:-}
work=$(mktemp -d)
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install check: $*" >&2
  exit 1
}

prefix="$work/pre fix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
fi

# The desktop entry.
entry="$prefix/share/applications/com.korvane.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry at share/applications/com.korvane.desktop.desktop"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused the entry: $said"
[ -z "$said" ] || fail "desktop-file-validate: $said"
value() { sed -n "s/^$1=//p" "$entry"; }
expect() {
  [ "$(value "$1")" = "$2" ] || fail "$1 is '$(value "$1")', not '$2'"
}
expect Type Application
expect Name Korvane
expect Comment "Korvane for Linux: tray, settings, chat and signed updates around the Korvane client"
expect Icon korvane-desktop
expect Exec "\"$prefix/bin/korvane-desktop\""
expect StartupWMClass Korvane-desktop

# The icons, each at the size of its folder.
sizes=()
for png in "$prefix"/share/icons/hicolor/*/apps/korvane-desktop.png; do
  [ -f "$png" ] || fail "no icon named korvane-desktop in share/icons/hicolor"
  folder=$(basename "$(dirname "$(dirname "$png")")")
  [ "$(od -An -tx1 -N16 "$png" | tr -d ' \n')" = "89504e470d0a1a0a0000000d49484452" ] ||
    fail "$png is not a PNG picture"
  size=$(od -An -tu1 -j16 -N8 "$png" |
    awk '{ printf "%dx%d", (($1 * 256 + $2) * 256 + $3) * 256 + $4, (($5 * 256 + $6) * 256 + $7) * 256 + $8 }')
  [ "$size" = "$folder" ] || fail "the icon in $folder is $size"
  sizes+=("$size")
done
[ "${sizes[*]}" = "128x128 32x32 512x512" ] || fail "icon sizes ${sizes[*]}"

# The program: bin/ links to the executable, which finds its resource folder beside itself.
link="$prefix/bin/korvane-desktop"
[ -L "$link" ] || fail "bin/korvane-desktop is not a link"
exe=$(readlink -f "$link")
folder=$(dirname "$exe")
case "$folder" in "$prefix"/lib*/korvane-desktop) ;; *) fail "the program is installed in $folder" ;; esac
[ "$(head -c 4 "$exe" | od -An -tx1 | tr -d ' \n')" = "7f454c46" ] && [ -x "$exe" ] ||
  fail "$exe is no executable program"
[ -x "$folder/node/node" ] || fail "no node runtime beside the program"
[ "$("$folder/node/node" -e 'process.stdout.write("runs")')" = "runs" ] || fail "the installed node does not run"
[ -f "$folder/client/scripts/desktop-presence.mjs" ] || fail "no client entry script beside the program"
[ -f "$folder/client/package.json" ] || fail "no client package file beside the program"
below=${folder#"$prefix/"}
expected=$(printf '%s\n' bin/korvane-desktop "$below/korvane-desktop" "$below/node/node" \
  "$below/client/scripts/desktop-presence.mjs" "$below/client/package.json" \
  share/applications/com.korvane.desktop.desktop share/icons/hicolor/{32x32,128x128,512x512}/apps/korvane-desktop.png |
  sort)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ: $(diff <(echo "$expected") <(echo "$installed") | tr '\n' ' ')"

if [ "$start" != "--start" ]; then
  echo "install check: entry, icons and program laid out in a fresh prefix"
  exit 0
fi

# Launched from its entry with a data folder of its own (the ship stays off: no portal here).
data="$work/data"
mkdir -p "$data/korvane"
echo '{"ship":false}' >"$data/korvane/desktop-app.json"
LOCALAPPDATA="$data" KORVANE_SUBSTITUTE_SCENARIO="" gio launch "$entry" >"$work/launch.log" 2>&1 ||
  fail "gio launch failed: $(cat "$work/launch.log")"
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --class '^Korvane-desktop$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window of class Korvane-desktop appeared"
program_pid=$(xdotool getwindowpid "$window")
[ "$(readlink -f "/proc/$program_pid/exe")" = "$exe" ] || fail "the window is not the installed program's"
xprop -id "$window" WM_CLASS | grep -q '"Korvane-desktop"$' || fail "WM_CLASS: $(xprop -id "$window" WM_CLASS)"
presence=""
for _ in $(seq 1 300); do
  presence=$(ls "$data/korvane/machine-privacy-tray"/tray-*.json 2>/dev/null | head -n1 || true)
  [ -n "$presence" ] && break
  sleep 0.1
done
[ -n "$presence" ] || fail "the installed program's client wrote no presence file"
grep -qx "Bundled client process started." "$data/korvane/desktop-client.log" ||
  fail "client log: $(cat "$data/korvane/desktop-client.log" 2>/dev/null)"
kill -TERM "$program_pid"
# Not our child: once it has ended, it may linger as a zombie until its new parent reaps it.
running() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
for _ in $(seq 1 200); do
  running "$program_pid" || break
  sleep 0.1
done
if running "$program_pid"; then fail "the program did not end on SIGTERM"; fi
program_pid=""
echo "install check: the installed program started from its entry and ran its client"
