#!/usr/bin/env bash
# Two benches on two machines: copy B serves its bus through the iSCSI portal
# with its chip in target mode, copy A's bridge reaches it across a network
# and runs the automatic test against it.  The machines are two network
# namespaces that this test makes, each with a virtual switch (vde_switch,
# whose tap is the namespace's interface), the switches joined by a wire
# with 5 ms of delay each way (wirefilter).  In the middle of a command the
# link is cut for 2 s (nftables drops everything in B's namespace), then
# healed: A's bridge reports the lost connection once, that pass fails as
# with a dying target, and the passes after the heal pass again, with B's
# target mode still counting the commands.
#
# Needs root (network namespaces, tap devices, nftables); skips otherwise.
# Everything it makes (namespaces, switches, the wire, the two copies, its
# scratch directory) goes on every way out.  Nothing is sent outside the two
# namespaces: they have no route beyond their own /24.
#
# Usage: two_machines_test.sh XR71-BINARY
# Knobs for looking closer: XR71_NETNS_CUT_AT (the text on A's screen that
# the cut waits for), XR71_NETNS_CUT_DELAY (seconds after it),
# XR71_NETNS_A_ARGS (more options for A, e.g. --trace=FILE), XR71_NETNS_KEEP
# (a directory that gets both screens).
set -euo pipefail

xr71=${1:?usage: two_machines_test.sh XR71-BINARY}
SKIP=77
delay_ms=${XR71_NETNS_DELAY_MS:-5}
partition_s=${XR71_NETNS_PARTITION_S:-2}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: two network namespaces need root (run as root, or skip this test)"
  exit $SKIP
fi
for tool in ip nft vde_switch wirefilter; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs iproute2, nftables and vde2)"
    exit $SKIP
  fi
done
if [ ! -c /dev/net/tun ]; then
  echo "SKIP: no /dev/net/tun for the switches' taps"
  exit $SKIP
fi

tag=$$
ns_a=xr71a-$tag
ns_b=xr71b-$tag
addr_a=10.71.0.1
addr_b=10.71.0.2
port=3260
iqn=iqn.2027-01.org.xr71:local.id0
dir=$(mktemp -d /tmp/xr71-netns.XXXXXX)
pids=()

cleanup() {
  local rc=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  local daemons=() f pid k
  for f in "$dir"/*.pid; do
    [ -f "$f" ] && daemons+=("$(cat "$f")")
  done
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # The switches and the wire are not our children: they are waited for
  # until they are gone, so that nothing runs on once the test has ended.
  for pid in "${daemons[@]}"; do
    for ((k = 0; k < 40 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); ++k)); do sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
  done
  [ -n "${XR71_NETNS_KEEP:-}" ] && cp "$dir"/a.out "$dir"/b.out "$XR71_NETNS_KEEP"/ 2>/dev/null
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$dir"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

fail() {
  echo "FAIL: $*"
  echo "---- A (last 3000 bytes of its screen):"
  tr '\r' '\n' <"$dir/a.out" 2>/dev/null | tail -c 3000
  echo "---- B (last 1500 bytes):"
  tr '\r' '\n' <"$dir/b.out" 2>/dev/null | tail -c 1500
  exit 1
}

# Waits up to $2 seconds until command $1 succeeds.
wait_until() {
  local what=$1 seconds=$2 k
  for ((k = 0; k < seconds * 10; ++k)); do
    if eval "$what"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ---- the two machines and the wire between them
ip netns add "$ns_a"
ip netns add "$ns_b"
for side in a b; do
  ns=ns_$side
  ip netns exec "${!ns}" vde_switch --sock "$dir/sw$side" --tap "tap$side" --daemon --pidfile "$dir/sw$side.pid" \
    </dev/null >/dev/null
done
wait_until '[ -S "$dir/swa/ctl" ] && [ -S "$dir/swb/ctl" ]' 10 || fail "the switches did not start"
wirefilter -v "$dir/swa:$dir/swb" -d "$delay_ms" --daemon --pidfile "$dir/wire.pid" </dev/null >/dev/null
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" addr add "$addr_a/24" dev tapa
ip -n "$ns_b" addr add "$addr_b/24" dev tapb
ip -n "$ns_a" link set tapa up
ip -n "$ns_b" link set tapb up

# ---- B: its chip at ID 0 in target mode for the portal's adapter at ID 6
mkfifo "$dir/b.in" "$dir/a.in"
exec 3<>"$dir/b.in"
ip netns exec "$ns_b" "$xr71" --iscsi-serve="$addr_b:$port" --no-disk <"$dir/b.in" >"$dir/b.out" 2>&1 &
pids+=($!)
printf 'sm0\nt6\nqt' >&3
wait_until 'grep -q "hit any key to Exit" "$dir/b.out" 2>/dev/null' 20 || fail "B did not reach target mode"
grep -q "iSCSI portal listening on $addr_b:$port" "$dir/b.out" || fail "B's portal does not say where it listens"

# ---- A: the bridge at ID 0 reaches B's ID 0 across the wire; key 4.
# Its time-out (1 s) is shorter than the partition, so the cut is seen.
exec 4<>"$dir/a.in"
ip netns exec "$ns_a" "$xr71" --iscsi="iscsi://$addr_b:$port/$iqn/0" --iscsi-timeout=1000 ${XR71_NETNS_A_ARGS:-} \
  <"$dir/a.in" >"$dir/a.out" 2>&1 &
pids+=($!)
wait_until 'grep -q "Quit; exit this program" "$dir/a.out" 2>/dev/null' 20 || fail "A did not start"
printf '4' >&4

passes() { grep -ac 'pass count      = *[0-9]* d' "$dir/a.out" || true; }
lost() { grep -ac 'connection lost' "$dir/a.out" || true; }
again() { grep -ac 'connected again' "$dir/a.out" || true; }
served() { { grep -ao "number IO's = *[0-9A-F]* h *[0-9]* d" "$dir/b.out" || true; } | tail -n 1 | awk '{print $(NF-1)}'; }

wait_until '[ "$(passes)" -ge 4 ]' 120 || fail "A's automatic test did not reach its fourth pass"
before=$(wc -c <"$dir/a.out")
[ "$(lost)" -eq 0 ] || fail "the connection was lost before the partition"
b_before=$(served)
# The cut comes as a step starts: its commands are on the wire.
cut_at=${XR71_NETNS_CUT_AT:-Initiator Asynchronous test}
for ((k = 0; k < 3000; ++k)); do
  tail -c +"$before" "$dir/a.out" | grep -aq "$cut_at" && break
  sleep 0.01
done
sleep "${XR71_NETNS_CUT_DELAY:-0}"

# ---- the partition, in the middle of a command: A sends all the time
ip netns exec "$ns_b" nft -f - <<'EOF'
table inet xr71_partition {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
EOF
sleep "$partition_s"
ip netns exec "$ns_b" nft delete table inet xr71_partition

wait_until '[ "$(lost)" -ge 1 ]' 10 || fail "A did not report the lost connection"
# A failed step stops the loop until a key, as on a bench whose target died:
# the space bar goes on; a pass that ended failed ends the test ("All tests
# complete"), and a key and 4 start it again, as a person would.  Then four
# whole passes after the connection is back.
ends_with() { tail -c 200 "$dir/a.out" | tr -d '\r\n' | grep -aq -- "$1\$"; }
restarts=0
restart_at=$(passes)
for ((k = 0; k < 1800; ++k)); do
  if [ "$(again)" -ge 1 ] && [ "$(passes)" -ge $((restart_at + 5)) ]; then break; fi
  size=$(wc -c <"$dir/a.out")
  sleep 0.2
  [ "$(wc -c <"$dir/a.out")" -eq "$size" ] || continue # still printing
  if ends_with 'space bar to continue or q to quit'; then
    printf ' ' >&4
  elif ends_with 'hit any key to return to main menu'; then
    printf ' ' >&4
  elif ends_with 'Quit; exit this program *? *'; then
    restarts=$((restarts + 1))
    [ "$restarts" -le 5 ] || fail "the automatic test had to be started again $restarts times"
    restart_at=$(passes)
    printf '4' >&4
  fi
done
[ "$(again)" -ge 1 ] || fail "A did not connect again after the heal"
[ "$(passes)" -ge $((restart_at + 5)) ] || fail "A's passes did not go on after the heal"

# ---- what it shows
text=$(tr '\r' '\n' <"$dir/a.out")
[ "$(lost)" -eq 1 ] || fail "the lost connection was reported $(lost) times, not once"
[ "$(again)" -eq 1 ] || fail "'connected again' came $(again) times, not once"
# The pass that met the cut failed a step, as with a dying target.
tail -c +"$before" "$dir/a.out" | grep -aqE 'FAIL|ERROR|Timeout' ||
  fail "no step failed while the link was cut"
# From the reconnect on, nothing failed: the first selection after the heal
# connected again and every step since passed.
sed -n '/connected again/,$p' <<<"$text" | grep -aqE 'FAIL|ERROR|Timeout|failed' &&
  fail "a step failed after the connection was back"
# Every step of the last three passes passed.
last=$(printf '%s\n' "$text" | awk '/pass count/ {n++} {if (n) buf[n] = buf[n] $0 "\n"} END {for (k = n - 3; k < n; ++k) printf "%s", buf[k]}')
printf '%s\n' "$last" | grep -aqE 'FAIL|ERROR|Timeout' && fail "a step failed in the passes after the heal"
[ "$(printf '%s\n' "$last" | grep -ac '\.\.\. pass')" -ge 15 ] || fail "the passes after the heal show too few steps passing"
# B is still in target mode and counted the commands of the new session too.
kill -0 "${pids[0]}" 2>/dev/null || fail "B is gone"
b_after=$(served)
[ -n "$b_before" ] && [ -n "$b_after" ] && [ "$b_after" -gt "$b_before" ] ||
  fail "B's target mode did not count on (before the cut $b_before, now $b_after)"
echo "ok: $(passes) passes of A against B across ${delay_ms} ms each way; one cut of ${partition_s} s, reported once, healed; B counted $b_after commands"
