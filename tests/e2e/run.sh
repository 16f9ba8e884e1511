#!/usr/bin/env bash
# Hear it: two players, each its own user with its own link record, JACK
# server (dummy driver), X display (Xvfb) and Mumble client, set up by files
# alone, on one Mumble server on 127.0.0.1. Each player's game is
# quillop-host running the real addon on the game stand-in
# (tests/addon/gmod.lua) with the real module, fed the player's eyes in the
# game's own frame; both games join one game server, a third stand-in that
# lists them in its quillop_status. A buzz goes into the speaker's Mumble, and the listener's
# stereo output is measured for each row of the table, with Mumble 1.3
# (Debian 12) and Mumble 1.5 (Debian 13, in the root that scripts/trixie
# makes). Then the speaker walks a circle around the listener for the chart.
# Then the Mumble server follows the game: quillop-channels (quillop-channels/) speaks
# to the Mumble server over Ice, the game server tells it each player's
# channel, and a third player, the mate, joins; each player's token comes
# from the game server and goes through the real module into the record's
# identity, which the real client hands the Mumble server.
# Then, per version, the verdict table: quillop.Mumble() of the real module
# against the real client with each of Mumble's settings in turn, from the
# settings file that client saved itself.
#   tests/e2e/run.sh [--version 1.3|1.5]... [--addon DIR] [--modules DIR] [--out DIR] [--no-circle] [--no-audio] [--keep]
#   tests/e2e/run.sh --print-layout   (the table's lines with every figure 0; runs nothing)
# Needs root: it runs each player as a user of its own, and Mumble 1.5 in
# the Debian 13 root.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$src/build/linux
trixie=${QUILLOP_TRIXIE_CACHE:-/var/cache/quillop/trixie}/root

args=("$@")
versions=() addon=$src/addon/quillop modules=$build/module out=$src/build/e2e circle=yes keep=no layout=no audio=yes
while [ $# -gt 0 ]; do
  case $1 in
    --version) versions+=("$2"); shift 2 ;;
    --addon) addon=$(cd "$2" && pwd); shift 2 ;;
    --modules) modules=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    --no-circle) circle=no; shift ;;
    --no-audio) audio=no circle=no; shift ;;
    --keep) keep=yes; shift ;;
    --print-layout) layout=yes; shift ;;
    *) echo "usage: tests/e2e/run.sh [--version 1.3|1.5]... [--addon DIR] [--modules DIR] [--out DIR] [--no-circle] [--no-audio] [--keep] | --print-layout" >&2; exit 2 ;;
  esac
done
[ ${#versions[@]} -gt 0 ] || versions=(1.3 1.5)

die() { echo "e2e: $*" >&2; exit 1; }

# The table, as the docs show it: its rows in order, with what each player
# does between them (run_version sets the players up). Its lines go to the
# screen and, in a real run, to $out/table.txt, which tests/docs/samples.py
# --write puts into docs/developers.md.
tab() {   # FORMAT ARGS...
  local line
  # shellcheck disable=SC2059
  printf -v line "$@"
  printf '%s' "$line"
  if [ -n "${table_file:-}" ]; then printf '%s' "$line" >>"$table_file"; fi
}
# The table's three kinds of line, each counted as passed or failed; a real
# run and the layout for the docs' check print them alike.
counted() {   # OK
  if [ "$1" = yes ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
verdict_word() { if [ "$1" = yes ]; then echo pass; else echo FAIL; fi; }
level_line() {   # NAME EXPECTATION LEFT RIGHT SECONDS OK
  local lr
  lr=$(awk -v l="$3" -v r="$4" 'BEGIN { printf "%+.1f", r - l }')
  tab '  %-44s %-26s %7.1f %7.1f %7s %4ds  %s\n' "$1" "$2" "$3" "$4" "$lr" "$5" "$(verdict_word "$6")"
  counted "$6"
}
where_line() {   # NAME WANTED GOT SECONDS OK
  tab '  %-44s %-26s %23s %4ds  %s\n' "$1" "Mumble users in channels" "" "$4" "$(verdict_word "$5")"
  if [ "$5" = yes ]; then tab '    %s\n' "$3"; else tab '    wanted: %s\n    got:    %s\n' "$2" "$3"; fi
  counted "$5"
}
view_line() {   # SECONDS OK
  tab '  %-44s %-26s %23s %4ds  %s\n' "game server: both players in 3D" "2 of 2 players in 3D" "" "$1" "$(verdict_word "$2")"
  counted "$2"
}
table() {
  tab '\nMumble %s: the listener hears the speaker (levels in dBFS; R-L is right over left)\n' "$version"
  tab '  %-44s %-26s %7s %7s %7s %5s  %s\n' row expected left right R-L took verdict
  near=
  place_speaker 90 3
  row "speaker 3 m to the right" "right louder by 3 dB" 30 "R - L >= 3 && R > -60"
  place_speaker 270 3
  row "speaker 3 m to the left" "left louder by 3 dB" 30 "L - R >= 3 && L > -60"
  angles[listener]="0 180 0"; send listener
  place_speaker 90 3
  row "listener turned around, speaker as before" "left louder by 3 dB" 30 "L - R >= 3 && L > -60"
  angles[listener]="0 0 0"; send listener
  place_speaker 0 3
  row "speaker 3 m in front (near)" "heard" 30 "L > -60 && R > -60"
  near=$(both "$last_l" "$last_r")
  place_speaker 0 60
  row "speaker 60 m in front (far)" "6 dB below near" 30 "10 * log((10 ^ (L / 10) + 10 ^ (R / 10)) / 2) / log(10) <= N - 6"
  tab '  %-44s far is %.1f dB below near\n' "" "$(awk -v n="$near" -v f="$(both "$last_l" "$last_r")" 'BEGIN { print n - f }')"
  mode=team team[speaker]=2
  send listener; send speaker
  place_speaker 90 3
  row "other team, quillop_context_mode team" "equal within 1 dB" 30 "(R - L) ^ 2 <= 1 && L > -60"
  team[speaker]=1
  send listener; send speaker
  row "same team, quillop_context_mode team" "right louder by 3 dB" 30 "R - L >= 3 && R > -60"
  mode=shared
  send listener; send speaker
  row "shared again" "right louder by 3 dB" 30 "R - L >= 3 && R > -60"
  server_view
  if [ $circle = yes ]; then
    # The speaker walks a circle of 3 m around the listener, who faces +x.
    : >"$out/circle-$version.dat"
    for b in $(seq 0 15 360); do
      place_speaker "$b" 3
      sleep 0.5
      echo "$b $(measure)" >>"$out/circle-$version.dat"
    done
    place_speaker 90 3
  fi
  # A paused game calls nothing; Mumble lets go of it after 5 s without a
  # tick, and places nobody for the listener until it links again.
  paused[listener]=1; send listener
  sleep 5
  row "listener's game paused over 5 s" "equal within 1 dB" 30 "(R - L) ^ 2 <= 1 && L > -60"
  paused[listener]=0; send listener
  row "listener's game resumed" "right louder by 3 dB" 40 "R - L >= 3 && R > -60"
  # Stopped as a logout stops it; one that hangs while quitting is killed.
  kill -TERM "${mumble_pid[listener]}"
  for _ in $(seq 100); do alive "${mumble_pid[listener]}" || break; sleep 0.2; done
  kill -KILL "${mumble_pid[listener]}" 2>/dev/null || true
  wait_for 30 "the listener's Mumble quitting" not_alive "${mumble_pid[listener]}"
  start_mumble listener
  row "listener's Mumble restarted" "right louder by 3 dB" 60 "R - L >= 3 && R > -60"

  # What the game's own voice chat keeps from the living, heard as long as
  # the Mumble server does not follow the game.
  alive[speaker]=0; send speaker
  row "speaker dead, no channels" "heard" 30 "L > -60 && R > -60"
  alive[speaker]=1; send speaker
  channel_rows
  tab '  Mumble %s: %d s\n' "$version" $((SECONDS - t0))
}

# The Mumble server follows the game: listener and mate on team Red, the
# speaker on Blue, in team mode. Silence is below -60 dBFS (an ear that gets
# nothing reads -150); every wait is for Mumble and the program's poll, with
# limits far beyond them.
SILENT="L < -60 && R < -60"
channel_rows() {
  local p
  tab '  %s\n' "the Mumble server follows the game (quillop-channels; team mode; listener and mate Red, speaker Blue)"
  if [ -n "$channels_missing" ]; then
    tab '  %-44s %s\n' "channel rows" "skipped: $channels_missing"
    return
  fi
  start_desk mate
  start_mumble mate
  start_program
  mode=team team[listener]=1 team[speaker]=2 team[mate]=1
  send listener; send speaker
  gs_channels="http://127.0.0.1:$http_port $channels_secret"
  send_server
  where_row "speaker on the other team" "listener=Red mate=Root speaker=Blue" 60
  row "other team, channels on" "silent: below -60 dBFS" 60 "$SILENT"
  start_game mate
  eye[mate]="0 -120 64" angles[mate]="0 0 0" paused[mate]=0
  send mate
  where_row "mate's token arrives" "listener=Red mate=Red speaker=Blue" 60
  team[speaker]=1; send speaker; send_server
  row "team change: speaker to the listener's team" "right louder by 3 dB" 60 "R - L >= 3 && R > -60"
  alive[speaker]=0; send speaker; send_server
  row "speaker dead, channels on" "silent: below -60 dBFS" 60 "$SILENT"
  alive[speaker]=1; send speaker; send_server
  row "speaker spawns again" "right louder by 3 dB" 60 "R - L >= 3 && R > -60"
  restart_server
  where_row "Mumble server restarted" "listener=Red mate=Red speaker=Red" 120
  row "after the Mumble server's restart" "right louder by 3 dB" 60 "R - L >= 3 && R > -60"
  # The game changes while the program is away; it picks the state up again.
  stop_pid "$program_pid"
  team[speaker]=2; send speaker; send_server
  start_program
  where_row "program restarted, speaker changed team" "listener=Red mate=Red speaker=Blue" 60
  row "after the program's restart" "silent: below -60 dBFS" 60 "$SILENT"
  gs_leave=speaker; send_server; gs_leave=
  where_row "speaker left the game" "listener=Red mate=Red speaker=Root" 60
  gs_channels=off; send_server
  stop_pid "$program_pid"
  cp "$vdir/channels.log.all" "$out/channels-$version.log"
  stop_mumble mate
  for p in "${desk_pids[@]}"; do stop_pid "$p"; done
}
summary() {   # SECONDS
  tab '\ne2e: %d s for Mumble %s\n' "$1" "${versions[*]}"
}
totals() {
  tab 'e2e: %d passed, %d failed\n' "$passed" "$failed"
}

# The verdict table: the listener's Mumble with each setting in turn. The
# real client is given the setting in its Mumble.conf and quits cleanly, so
# that it saves it its own way (1.3 rewrites Mumble.conf, 1.5 takes it over
# into mumble_settings.json), and that saved file, kept in
# $out/settings/VERSION/ROW/, is what it starts with for the row. The
# verdict is the real module's, asked as the player, until it names the
# row's cause (Mumble may take a moment to map the record).
verdict_of() { as_host listener "$run/game/quillop-host" --modules "$run/game/bin" "$run/game/verdict.lua" 2>&1; }
verdict_row() {   # NAME CHANGE|off VERDICT [DETAIL]
  local name=$1 change=$2 want=$3 detail=${4:-} h=$vdir/listener file got end ok=no slug
  file=$h/.config/Mumble/Mumble.conf
  [ "$version" = 1.5 ] && file=$h/.config/Mumble/Mumble/mumble_settings.json
  slug=$(tr -c 'a-zA-Z0-9\n' - <<<"$name")
  if alive "${mumble_pid[listener]}"; then stop_mumble listener; fi
  if [ "$change" != off ]; then
    write_settings listener "$change"
    rm -f "$h/.config/Mumble/Mumble/mumble_settings.json"
    start_mumble listener
    quit_mumble listener
    [ -s "$file" ] || die "Mumble $version saved no $file"
    mkdir -p "$out/settings/$version/$slug"
    cp "$file" "$out/settings/$version/$slug/"
    start_mumble listener
  fi
  end=$((SECONDS + 20))
  while :; do
    got=$(verdict_of)
    if head -n 1 <<<"$got" | grep -qE -- "$want" && { [ -z "$detail" ] || grep -qE -- "$detail" <<<"$got"; }; then ok=yes; break; fi
    [ $SECONDS -lt $end ] || break
    sleep 0.5
  done
  printf '  %-32s %s\n' "$name" "$([ $ok = yes ] && echo pass || echo FAIL)"
  if [ $ok = yes ]; then
    printf '    %s\n' "$(head -n 1 <<<"$got")"
    passed=$((passed + 1))
  else
    printf '    wanted: %s %s\n' "$want" "$detail"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}

verdict_rows() {
  local v=${version//./\\.}
  echo
  echo "Mumble $version: quillop.Mumble() with each of Mumble's settings in turn (the verdict as the player sees it)"
  verdict_row "all on" "" "^Mumble $v is running and will place voices\$" "is mapped by that Mumble"
  verdict_row "positional audio off" "s/^positional=true/positional=false/" "^Mumble $v is running, but its positional audio is off"
  verdict_row "transmit position off" "s/^postransmit=true/postransmit=false/" \
    "^Mumble $v is running, but \"Link to Game and Transmit Position\" is off"
  if [ "$version" = 1.5 ]; then
    verdict_row "Link plugin disabled" 's/\\enabled=true/\\enabled=false/' "^Mumble $v is running, but its Link plugin is disabled"
    verdict_row "Link plugin PA not allowed" 's/\\positionalDataEnabled=true/\\positionalDataEnabled=false/' \
      "^Mumble $v is running, but its Link plugin may not give positional data"
    # Minimum Volume set to what Mumble takes as its default: the client
    # leaves it out of what it saves (so the details say "Mumble's default"),
    # which checks the default the module assumes against the real client.
    verdict_row "Minimum Volume default" "s/^maxdistancevolume=0.1/maxdistancevolume=0/" \
      "^Mumble $v is running and will place voices\$" "minimum volume 0 % \\(Mumble's default\\)"
  else
    verdict_row "Minimum Volume default" "s/^maxdistancevolume=0.1/maxdistancevolume=0.8/" \
      "^Mumble $v is running and will place voices, but far players stay loud: \"Minimum Volume\" is 80 %" \
      "minimum volume 80 % \\(Mumble's default\\)"
  fi
  stop_mumble listener
  verdict_row "Mumble not running" off "^Mumble is not running"
}

# The table's layout for the docs' check: every row, no figure, nothing run.
if [ $layout = yes ]; then
  row() { level_line "$1" "$2" 0 0 0 yes; }
  where_row() { where_line "$1" "$2" "$2" 0 yes; }
  start_desk() { :; }
  start_game() { :; }
  start_program() { :; }
  send_server() { :; }
  restart_server() { :; }
  stop_pid() { :; }
  stop_mumble() { :; }
  cp() { :; }
  channels_missing='' desk_pids=() http_port=0 channels_secret='' program_pid=0 vdir=''
  server_view() { view_line 0 yes; }
  both() { echo 0; }
  place_speaker() { :; }
  send() { :; }
  sleep() { :; }
  kill() { :; }
  alive() { return 1; }
  wait_for() { :; }
  start_mumble() { :; }
  declare -A eye angles team alive paused mumble_pid=([listener]=0)
  passed=0 failed=0 circle=no last_l=0 last_r=0 t0=$SECONDS
  # The settings rows print beside the table, not in it, but count in its totals.
  verdict_row() { passed=$((passed + 1)); }
  for version in "${versions[@]}"; do table; verdict_rows >/dev/null; done
  summary 0
  totals
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then exec sudo -- bash "$0" "${args[@]}"; fi
# A mount namespace of our own: Mumble 1.5's root gets this machine's /dev,
# /proc, /sys and /tmp bound in, and they all go away with the last process.
if [ -z "${QUILLOP_E2E_NAMESPACE:-}" ]; then
  export QUILLOP_E2E_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "${args[@]}"
fi

for f in "$build/tools/quillop-host" "$build/tests/e2e/e2e-audio" "$modules/gmcl_quillop_linux64.dll"; do
  [ -e "$f" ] || die "$f is missing; run make e2e (or cmake --build --preset linux)"
done
for v in "${versions[@]}"; do
  case $v in
    1.3) [ -x /usr/bin/mumble ] && [ -x /usr/sbin/murmurd ] || die "Mumble 1.3 is missing; run scripts/setup" ;;
    1.5) [ -x "$trixie/usr/bin/mumble" ] && [ -x "$trixie/usr/bin/mumble-server" ] || die "Mumble 1.5 is missing in $trixie; run scripts/setup" ;;
    *) die "no such Mumble version: $v (1.3 or 1.5)" ;;
  esac
done

# A slot per run: its users, ports and JACK servers are its own, so two runs
# on one machine never meet. The lock is held until this script ends.
slot=
for n in $(seq 0 15); do
  exec {lock}>"/tmp/quillop-e2e-slot-$n.lock"
  if flock -n "$lock"; then
    busy=no
    for k in 0 1 2 3 4 5; do
      if [ -n "$(ss -Hltnu "sport = :$((50000 + 10 * n + k))")" ]; then busy=yes; fi
    done
    if [ $busy = no ]; then slot=$n; break; fi
  fi
  exec {lock}>&-
done
[ -n "$slot" ] || die "no free slot (16 runs at once, or their ports taken)"
uid_base=$((64100 + 4 * slot))
declare -A uid=([listener]=$uid_base [speaker]=$((uid_base + 1)) [server]=$((uid_base + 2)) [mate]=$((uid_base + 3)))

run=$(mktemp -d /tmp/quillop-e2e.XXXXXX)
chmod 755 "$run"
pids=()

# The link records and JACK's files of our users: left over from a run that
# was killed, or by this one.
clear_shm() {
  local u
  for u in "${uid[@]}"; do find /dev/shm -mindepth 1 -maxdepth 1 -uid "$u" -exec rm -rf {} + 2>/dev/null || true; done
}

cleanup() {
  local p left t
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for t in $(seq 50); do
    left=no
    for p in "${pids[@]}"; do if alive "$p"; then left=yes; fi; done
    [ $left = no ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  clear_shm
  if [ $keep = yes ]; then echo "e2e: kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clear_shm

# What the players run, where their users can read it.
mkdir -p "$run/game/bin"
cp "$build/tools/quillop-host" "$build/tests/e2e/e2e-audio" "$src/tests/addon/gmod.lua" "$src/tests/addon/sha256.lua" \
  "$src/tests/addon/json.lua" "$src/tests/e2e/player.lua" "$src/tests/e2e/game_server.lua" "$src/tests/e2e/verdict.lua" \
  "$run/game/"
cp "$modules/gmcl_quillop_linux64.dll" "$run/game/bin/"
cp -r "$addon" "$run/game/addon"
echo 'require("quillop") print(type(quillop.Identity))' >"$run/game/identity.lua"
chmod -R a+rX "$run/game"

# The channel rows need the program, Ice for Python, and a module that
# writes the player's token into the record's identity.
channels_missing=
if [ ! -e "$src/quillop-channels/program/__main__.py" ]; then
  channels_missing="no quillop-channels/program in this tree"
elif ! /usr/bin/python3 -c "import Ice" 2>/dev/null; then
  channels_missing="no ZeroC Ice for Python (python3-zeroc-ice); run scripts/setup"
elif [ "$("$run/game/quillop-host" --modules "$run/game/bin" "$run/game/identity.lua" 2>&1)" != function ]; then
  channels_missing="the module has no quillop.Identity"
else
  cp -r "$src/quillop-channels/program" "$run/game/quillop-channels"
  chmod -R a+rX "$run/game/quillop-channels"
fi

# The server's certificate, which every client is told to trust.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$run/server-key.pem" -out "$run/server-cert.pem" \
  -days 30 -subj /CN=quillop-e2e >/dev/null 2>&1
digest=$(openssl x509 -in "$run/server-cert.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr A-F a-f)
chmod 644 "$run/server-key.pem"

# Starts a program in the background, logging to LOG; prints nothing and
# sets $started to its pid, which the cleanup stops.
start() {   # LOG CMD...
  local log=$1; shift
  # The subshell becomes the program (exec), so the pid is the program's.
  (exec_as=exec; "$@") >"$log" 2>&1 {lock}>&- &
  started=$!
  disown "$started"   # its end is ours to check; no job messages
  pids+=("$started")
}

# Runs a command as a player: its user, home, display and JACK server; with
# Mumble 1.5 inside the Debian 13 root.
as() {   # WHO CMD...
  local who=$1; shift
  ${exec_as:-} "${inroot[@]}" setpriv --reuid="${uid[$who]}" --regid="${uid[$who]}" --clear-groups \
    env -i HOME="$vdir/$who" PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
    DISPLAY=":${display[$who]:-0}" JACK_DEFAULT_SERVER="quillop-e2e-$slot-$who" "$@"
}
# The same on this machine itself, for what is not Mumble's: the game, Xvfb.
as_host() {   # WHO CMD...
  local inroot=()
  as "$@"
}

wait_for() {   # SECONDS WHAT CMD... : runs CMD until it succeeds
  local end=$((SECONDS + $1)) what=$2; shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || die "$what: not within the time allowed"
    sleep 0.2
  done
}
# Running, and not a zombie waiting to be reaped.
alive() { ps -o stat= -p "$1" 2>/dev/null | grep -qv Z; }
not_alive() { ! alive "$1"; }
jack_up() { as "$1" "$run/game/e2e-audio" up >/dev/null 2>&1; }
log_has() { grep -q -- "$2" "$1" 2>/dev/null; }
count_in() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# The game side: each player's state in the game's frame, sent as a whole.
declare -A eye angles team alive paused display mumble_pid
mode=shared seq=0
# The game server's view: each player's team and life as the game has them
# (the arrays above), whether it tells quillop-channels, and who leaves.
gs_channels=off gs_leave=
send_server() {
  local h=$vdir/gameserver who
  seq=$((seq + 1))
  {
    printf 'seq %d\nmode %s\nchannels %s\n' "$seq" "$mode" "$gs_channels"
    for who in listener speaker mate; do printf 'player %s %s %s\n' "$who" "${team[$who]:-1}" "${alive[$who]:-1}"; done
    if [ -n "$gs_leave" ]; then printf 'leave %s\n' "$gs_leave"; fi
  } >"$h/ctl.new"
  mv "$h/ctl.new" "$h/ctl"
  wait_for 30 "the game server taking its new state" grep -sqx "$seq" "$h/ack"
}

# Where the Mumble server has each user, by Ice, as where.py prints it.
where_now() { /usr/bin/python3 "$src/tests/e2e/where.py" "$ice_port" "$vdir/server/ice-secret" "Quillop e2e"; }
# A row of where everyone is: until it is as WANTED or SECONDS have passed.
where_row() {   # NAME WANTED SECONDS
  local start=$SECONDS got ok=no
  while :; do
    got=$(where_now 2>>"$vdir/where.log") || got="(no answer from the Mumble server's Ice)"
    if [ "$got" = "$2" ]; then ok=yes; break; fi
    [ $((SECONDS - start)) -lt "$3" ] || break
    sleep 0.5
  done
  where_line "$1" "$2" "$got" $((SECONDS - start)) $ok
}

# quillop-channels beside the Mumble server, as the server's user; its log
# of every start goes to channels.log.all.
start_program() {
  start "$vdir/channels.log" as_host server /usr/bin/python3 "$run/game/quillop-channels" \
    --secret-file "$vdir/server/channels-secret" --listen "127.0.0.1:$http_port" --ice "127.0.0.1:$ice_port" \
    --ice-secret-file "$vdir/server/ice-secret" --state-dir "$vdir/server/state"
  program_pid=$started
  wait_for 60 "quillop-channels speaking to Mumble $version's server" \
    log_has "$vdir/channels.log" "speaking to Mumble server"
}

# Stops one program we started, as a logout would, then for good.
stop_pid() {   # PID
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do alive "$1" || break; sleep 0.2; done
  kill -KILL "$1" 2>/dev/null || true
  wait_for 10 "pid $1 stopping" not_alive "$1"
  if [ "$1" = "${program_pid:-}" ]; then cat "$vdir/channels.log" >>"$vdir/channels.log.all"; fi
}

start_server() {
  start "$vdir/server/log" as server "$server_bin" -ini "$vdir/server/murmur.ini" -fg
  server_pid=$started
  wait_for 60 "Mumble $version's server listening on 127.0.0.1:$port" log_has "$vdir/server/log" "listening on 127.0.0.1:$port"
}
# The clients find it again by themselves (Mumble reconnects to a lost server).
restart_server() {
  stop_pid "$server_pid"
  cat "$vdir/server/log" >>"$vdir/server/log.all"
  start_server
}

# A player's desk: X display (Xvfb picks a free one and writes its number)
# and JACK server.
start_desk() {   # WHO
  local who=$1
  start "$vdir/$who/xvfb.log" as_host "$who" sh -c 'exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$HOME/display"'
  desk_pids+=("$started")
  wait_for 30 "the $who's X display" test -s "$vdir/$who/display"
  display[$who]=$(cat "$vdir/$who/display")
  start "$vdir/$who/jackd.log" as "$who" jackd --no-realtime -n "quillop-e2e-$slot-$who" -d dummy -r 48000 -p 512
  desk_pids+=("$started")
  wait_for 30 "the $who's JACK server" jack_up "$who"
}
# A player's game, which joins the game server and takes what it sends.
start_game() {   # WHO
  local who=$1
  install -d -m 755 -o "${uid[$who]}" -g "${uid[$who]}" "$vdir/gameserver/spool/to-$who"
  start "$vdir/$who/game.log" as_host "$who" "$run/game/quillop-host" --modules "$run/game/bin" "$run/game/player.lua" \
    "$run/game/gmod.lua" "$run/game/addon" "$run/game/bin" "$vdir/$who/ctl" "$vdir/$who/ack" \
    "$vdir/gameserver/spool" "$who"
  desk_pids+=("$started")
}
send() {   # WHO
  local who=$1 h=$vdir/$1
  seq=$((seq + 1))
  printf 'seq %d\neye %s\nangles %s\nteam %s\nalive %s\nmode %s\npaused %s\n' "$seq" "${eye[$who]}" \
    "${angles[$who]}" "${team[$who]}" "${alive[$who]:-1}" "$mode" "${paused[$who]}" >"$h/ctl.new"
  if [ -n "${ask:-}" ]; then echo "status 1" >>"$h/ctl.new"; fi
  mv "$h/ctl.new" "$h/ctl"
  wait_for 30 "the game of the $who taking its new state" grep -sqx "$seq" "$h/ack"
}

# Metres in the game's inches, and where the speaker stands: BEARING degrees
# clockwise from where a listener at the centre facing +x looks, METRES away.
INCH=0.0254
place_speaker() {   # BEARING METRES
  eye[speaker]=$(awk -v b="$1" -v m="$2" -v i=$INCH 'BEGIN { r = m / i; a = b * atan2(0, -1) / 180;
    printf "%.3f %.3f 64", r * cos(a), -r * sin(a) }')
  send speaker
}

start_mumble() {   # WHO
  local who=$1 before
  before=$(count_in "$vdir/server/log" "$who(-1)> Authenticated")
  start "$vdir/$who/mumble.log" as "$who" "$client" "mumble://$who@127.0.0.1:$port/"
  mumble_pid[$who]=$started
  wait_for 60 "the $who's Mumble $version connecting" more_logins "$who" "$before"
}

# Stopped as a logout stops it, which is a clean quit: Mumble saves its
# settings and lets go of the record. One that hangs while quitting is killed.
stop_mumble() {   # WHO
  local p=${mumble_pid[$1]}
  kill -TERM "$p"
  for _ in $(seq 100); do alive "$p" || break; sleep 0.2; done
  kill -KILL "$p" 2>/dev/null || true
  wait_for 10 "the $1's Mumble quitting" not_alive "$p"
}

# Quits as a player does, with Ctrl+Q in its main window (asking nothing:
# ui/askonquit=false); only then does Mumble save its settings.
quit_mumble() {   # WHO
  local p=${mumble_pid[$1]} w
  w=$(as_host "$1" timeout 30 xdotool search --sync --onlyvisible --pid "$p" --name Mumble | head -n 1) ||
    die "no main window of the $1's Mumble $version"
  as_host "$1" xdotool windowfocus --sync "$w" key --clearmodifiers ctrl+q
  for _ in $(seq 100); do alive "$p" || return 0; sleep 0.2; done
  die "the $1's Mumble $version did not quit on Ctrl+Q"
}

# The listener's two ears in dBFS over SECONDS.
ears() { as listener "$run/game/e2e-audio" level '^mumble:output' "$1" 2>>"$vdir/listener/ears.log"; }
hears_something() { awk -v s="$(ears 1)" 'BEGIN { split(s, x, " "); exit !(x[1] > -60 || x[2] > -60) }'; }
more_logins() { [ "$(count_in "$vdir/server/log" "$1(-1)> Authenticated")" -gt "$2" ]; }

# One measurement: one-second windows until two in a row agree within half
# a dB on both sides (Mumble's automatic gain moves the level a little), at
# most eight; the last two averaged.
measure() {
  local a b i
  a=$(ears 1) || die "cannot hear the listener's Mumble"
  for i in $(seq 7); do
    b=$(ears 1) || die "cannot hear the listener's Mumble"
    if awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " ");
        d1 = x[1] - y[1]; d2 = x[2] - y[2]; exit !(d1 * d1 <= 0.25 && d2 * d2 <= 0.25) }'; then break; fi
    a=$b
  done
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.2f %.2f\n", (x[1] + y[1]) / 2, (x[2] + y[2]) / 2 }'
}

# Both ears as one level in dB (the mean power of left and right).
both() { awk -v l="$1" -v r="$2" 'BEGIN { printf "%.2f", 10 * log((10 ^ (l / 10) + 10 ^ (r / 10)) / 2) / log(10) }'; }

# A row: measures until CONDITION holds on the levels L and R (and N, the
# near level) or SECONDS have passed, then prints the last measurement.
# Waiting is for Mumble (a new position reaches the listener in a fraction
# of a second, a context change or a relink in a few); the verdict is on one
# measurement. The limits are far beyond that, so a busy machine only makes
# a row take longer.
passed=0 failed=0
row() {   # NAME EXPECTATION SECONDS CONDITION
  local name=$1 expect=$2 limit=$3 cond=$4 start=$SECONDS l r m lr ok=no
  while :; do
    # Not a process substitution: that would run with Ctrl+C ignored.
    m=$(measure) || exit 1
    read -r l r <<<"$m"
    if awk -v L="$l" -v R="$r" -v N="${near:-0}" "BEGIN { exit !($cond) }"; then ok=yes; break; fi
    [ $((SECONDS - start)) -lt "$limit" ] || break
  done
  level_line "$name" "$expect" "$l" "$r" $((SECONDS - start)) $ok
  last_l=$l last_r=$r
}

mount_root() {
  [ -n "${root_mounted:-}" ] && return
  mount --rbind /dev "$trixie/dev"
  mount -t proc proc "$trixie/proc"
  mount --rbind /sys "$trixie/sys"
  mount --bind /tmp "$trixie/tmp"
  root_mounted=yes
}

run_version() {
  version=$1
  local t0=$SECONDS who b log
  vdir=$run/$version
  local k=0
  [ "$version" = 1.5 ] && k=1
  port=$((50000 + 10 * slot + k))
  if [ "$version" = 1.5 ]; then
    mount_root
    inroot=(chroot "$trixie") server_bin=/usr/bin/mumble-server client=/usr/bin/mumble
  else
    inroot=() server_bin=/usr/sbin/murmurd client=/usr/bin/mumble
  fi
  ice_port=$((port + 2)) http_port=$((port + 4))
  mkdir -p "$vdir/server"
  openssl rand -hex 16 >"$vdir/server/ice-secret"
  channels_secret=$(openssl rand -hex 20)
  printf '%s\n' "$channels_secret" >"$vdir/server/channels-secret"
  # No autoban: the verdict rows log the listener in and out often. Ice on
  # loopback, with a write secret, for quillop-channels.
  cat >"$vdir/server/murmur.ini" <<EOF
database=$vdir/server/murmur.sqlite
host=127.0.0.1
port=$port
ice="tcp -h 127.0.0.1 -p $ice_port"
icesecretwrite=$(cat "$vdir/server/ice-secret")
bonjour=false
users=10
welcometext=
sslCert=$run/server-cert.pem
sslKey=$run/server-key.pem
autobanAttempts=0
EOF
  chmod 600 "$vdir/server/ice-secret" "$vdir/server/channels-secret"
  chown -R "${uid[server]}:${uid[server]}" "$vdir/server"
  start_server

  for who in listener speaker mate; do make_home "$who"; done
  # The game server both games join; each player's game leaves what it sends
  # the server in the spool, which every player may write.
  mkdir -p "$vdir/gameserver/spool"
  chmod 1777 "$vdir/gameserver/spool"
  start "$vdir/gameserver/log" "$run/game/quillop-host" "$run/game/game_server.lua" "$run/game/gmod.lua" \
    "$run/game/addon" "$vdir/gameserver/spool" "$vdir/gameserver/status" "$vdir/gameserver/ctl" "$vdir/gameserver/ack"
  for who in listener speaker; do
    start_desk "$who"
    start_game "$who"
  done
  # The mate's, when it comes, are stopped after the channel rows.
  desk_pids=()
  # The listener in the middle of the map facing +x; the speaker 3 m to its right.
  mode=shared gs_channels=off gs_leave='' team=() alive=()
  eye[listener]="0 0 64" angles[listener]="0 0 0" team[listener]=1 paused[listener]=0
  angles[speaker]="0 0 0" team[speaker]=1 paused[speaker]=0
  send listener
  place_speaker 90 3
  for who in listener speaker; do start_mumble "$who"; done
  if [ $audio = yes ]; then
    start "$vdir/speaker/buzz.log" as speaker "$run/game/e2e-audio" buzz '^mumble:input'
    wait_for 60 "the speaker's buzz reaching the listener" hears_something
    table
  fi
  verdict_rows

  for who in listener speaker mate gameserver; do
    log=$vdir/$who/game.log
    [ $who = gameserver ] && log=$vdir/gameserver/log
    [ -e "$log" ] || continue
    if [ "$(grep -c 'script error' "$log")" -gt 0 ]; then
      echo "  the $who's game had script errors:"; grep 'script error' "$log" | head -3
      failed=$((failed + 1))
    fi
  done
  stop_all
}

# The game server's quillop_status: both players in 3D (a player's game
# tells the server a change within a few seconds), each line naming the
# running Mumble's version, told by the module from the process. The module
# looks at Mumble when the link's state changes and when the player types
# quillop_status, and a look over its time budget (a busy machine) goes on
# at the next: the players type it every 3 s (on 2 busy cores, a dozen asks
# once did not get a look through the running programs), no more often than
# the server takes their asks for its view without dropping one.
server_view() {
  local start=$SECONDS ok=no status=$vdir/gameserver/status next_ask=0
  local placing="in 3D, writing for .*; Mumble ${version//./\\.} will place voices\$"
  while :; do
    if grep -qx '2 of 2 players in 3D' "$status" 2>/dev/null \
      && [ "$(grep -c "$placing" "$status" 2>/dev/null)" = 2 ]; then ok=yes; break; fi
    [ $((SECONDS - start)) -lt 90 ] || break
    if [ $SECONDS -ge $next_ask ]; then
      ask=1; send listener; send speaker; ask=
      next_ask=$((SECONDS + 3))
    fi
    sleep 0.5
  done
  view_line $((SECONDS - start)) $ok
  sed -n '/players in 3D/,$s/^/    /p' "$status" 2>/dev/null || true
}

# Stops everything this version started before the next one runs.
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  pids=()
  clear_shm
}

# Mumble's settings as a player's Mumble.conf (Qt's INI form, which Mumble
# 1.5 takes over into its mumble_settings.json at its first start), changed
# by the sed commands CHANGE: everything that places voices on.
write_settings() {   # WHO CHANGE
  local who=$1 h=$vdir/$1 link_hash
  # Mumble 1.5 keeps a plugin's settings under the SHA-1 of its path.
  link_hash=$(printf %s /usr/lib/x86_64-linux-gnu/mumble/plugins/liblink.so | sha1sum | cut -d' ' -f1)
  sed -e "${2:-}" >"$h/.config/Mumble/Mumble.conf" <<EOF
[General]
lastupdate=2

[audio]
input=JACK
output=JACK
transmit=0
noisesupress=0
noiseCancelMode=0
positional=true
postransmit=true
headphone=false
mindistance=1
maxdistance=15
maxdistancevolume=0.1

[jack]
output=2
autoconnect=false
startserver=false

[ui]
username=$who
askonquit=false
updatecheck=false
plugincheck=false
usage=false

[plugins]
$link_hash\\enabled=true
$link_hash\\positionalDataEnabled=true
EOF
  chown "${uid[$who]}:${uid[$who]}" "$h/.config/Mumble/Mumble.conf"
}

# A player's home: Mumble's settings file, its certificate where Mumble
# looks for one at its first start, and its database trusting our server.
make_home() {   # WHO
  local who=$1 h=$vdir/$1
  mkdir -p "$h/.config/Mumble" "$h/Documents" "$h/.local/share/Mumble/Mumble"
  write_settings "$who" ""
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$h/key.pem" -out "$h/cert.pem" -days 30 -subj "/CN=$who" >/dev/null 2>&1
  openssl pkcs12 -export -inkey "$h/key.pem" -in "$h/cert.pem" -passout pass: \
    -out "$h/Documents/MumbleAutomaticCertificateBackup.p12"
  sqlite3 "$h/.local/share/Mumble/Mumble/mumble.sqlite" \
    "CREATE TABLE cert (id INTEGER PRIMARY KEY AUTOINCREMENT, hostname TEXT, port INTEGER, digest TEXT);
     CREATE UNIQUE INDEX cert_host_port ON cert(hostname, port);
     INSERT INTO cert (hostname, port, digest) VALUES ('127.0.0.1', $port, '$digest');"
  chown -R "${uid[$who]}:${uid[$who]}" "$h"
}

# The circle: the levels of both ears by the speaker's bearing, a panel per
# version.
chart() {
  local png=$out/e2e-circle.png plots=() v
  for v in "${versions[@]}"; do
    plots+=("set title 'Mumble $v'; plot '$out/circle-$v.dat' using 1:2 with linespoints pt 7 lc rgb '#1f5fbf' title 'left ear', '' using 1:3 with linespoints pt 5 lc rgb '#c0392b' title 'right ear'")
  done
  gnuplot <<PLOT
set terminal pngcairo size $((200 + 460 * ${#versions[@]})),460 font 'sans,11'
set output '$png'
set multiplot layout 1,${#versions[@]} title "A speaker walks a 3 m circle around the listener, talking: the level on each of the listener's ears"
set xrange [0:360]
set xtics ('in front' 0, 'right' 90, 'behind' 180, 'left' 270, 'in front' 360)
set xlabel "where the speaker stands, seen by the listener"
set ylabel 'level (dB full scale)'
set grid
set yrange [-85:-10]
set key below horizontal
$(printf '%s\n' "${plots[@]}")
unset multiplot
PLOT
  echo "e2e: chart in $png"
}

mkdir -p "$out"
table_file=$out/table.txt
: >"$table_file"
# Xvfb makes the folder of X's sockets if it is missing, then owned by a player.
[ -d /tmp/.X11-unix ] || install -d -m 1777 /tmp/.X11-unix
t_all=$SECONDS
for v in "${versions[@]}"; do run_version "$v"; done
summary $((SECONDS - t_all))
if [ $circle = yes ]; then chart; fi
totals
[ "$failed" -eq 0 ]
