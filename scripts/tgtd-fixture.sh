#!/usr/bin/env bash
# A real SCSI target for the tests: tgtd serving one LUN over iSCSI on
# 127.0.0.1, on a free port (never 3260) and with a control port of its own,
# so that it cannot meet a tgtd that something else runs.  The LUN is a
# sparse backing file of 1 GiB (0x200000 blocks of 512, as the emulated disk
# by default), large enough for every block the bench addresses.
#
#   tgtd-fixture.sh run COMMAND [ARG...]
#       starts a daemon, runs COMMAND with
#         XR71_ISCSI_URL      iscsi://127.0.0.1:PORT/IQN/1
#         XR71_ISCSI_BACKING  the backing file
#         XR71_TGTD_DIR       a directory for further daemons (start/stop)
#       and stops every daemon of that directory on every way out (COMMAND's
#       end, Ctrl-C, SIGTERM, SIGHUP), leaving no daemon or file behind.
#       The exit status is COMMAND's.
#   tgtd-fixture.sh start DIR
#       starts a daemon whose files live in DIR (created; it must not exist
#       yet): DIR/url, DIR/backing, DIR/pid, DIR/control, DIR/tgtd.log.
#   tgtd-fixture.sh stop DIR
#       stops the daemon of DIR and removes DIR.
#
# tgtd ignores SIGTERM: stopping deletes the target and then the daemon
# through tgtadm, and kills it only when it lingers after that.
set -euo pipefail

IQN=iqn.2026-12.org.xr71:bench
BLOCKS=$((0x200000))
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

die() { echo "tgtd-fixture: $*" >&2; exit 1; }

tgtd_alive() {  # pid: the process is still that tgtd
  [ -n "$1" ] && [ -r "/proc/$1/comm" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = tgtd ]
}

port_taken() {  # tcp port: something listens on it
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

listens() {  # pid port: that process listens on the port
  $SUDO ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

adm() {  # control-port tgtadm-args...
  local control=$1
  shift
  $SUDO tgtadm -C "$control" "$@"
}

start() {
  local dir=$1
  command -v tgtd >/dev/null || die "tgtd is not installed (Debian package tgt)"
  mkdir "$dir" || die "cannot create $dir"
  local backing="$dir/backing"
  truncate -s $((BLOCKS * 512)) "$backing"
  local try port control pid ok
  for try in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    control=$((1000 + RANDOM % 30000))
    [ "$port" -ne 3260 ] || continue
    port_taken "$port" && continue
    [ -e "/var/run/tgtd/socket.$control" ] && continue
    $SUDO tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" >"$dir/tgtd.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/pid"
    echo "$control" >"$dir/control"
    ok=0
    for _ in $(seq 1 100); do
      tgtd_alive "$pid" || break
      if listens "$pid" "$port" && adm "$control" --mode system --op show >/dev/null 2>&1; then
        ok=1
        break
      fi
      sleep 0.05
    done
    if [ "$ok" -eq 1 ]; then
      adm "$control" --lld iscsi --mode target --op new --tid 1 --targetname "$IQN" &&
        adm "$control" --lld iscsi --mode logicalunit --op new --tid 1 --lun 1 \
          --backing-store "$backing" &&
        adm "$control" --lld iscsi --mode target --op bind --tid 1 --initiator-address 127.0.0.1 ||
        { stop_daemon "$dir"; die "tgtadm could not set up the target (see $dir/tgtd.log)"; }
      echo "iscsi://127.0.0.1:$port/$IQN/1" >"$dir/url"
      return 0
    fi
    stop_daemon "$dir"  # port or control port taken meanwhile: try others
  done
  cat "$dir/tgtd.log" >&2 || true
  rm -rf "$dir"
  die "tgtd did not start"
}

stop_daemon() {  # dir: the daemon is gone afterwards, its files stay
  local dir=$1 pid control
  pid=$(cat "$dir/pid" 2>/dev/null || true)
  control=$(cat "$dir/control" 2>/dev/null || true)
  if tgtd_alive "$pid"; then
    adm "$control" --lld iscsi --mode target --op delete --force --tid 1 >/dev/null 2>&1 || true
    adm "$control" --mode system --op delete >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
      tgtd_alive "$pid" || break
      sleep 0.05
    done
    if tgtd_alive "$pid"; then
      $SUDO kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 1 40); do
        tgtd_alive "$pid" || break
        sleep 0.05
      done
    fi
  fi
  if [ -n "$control" ]; then
    $SUDO rm -f "/var/run/tgtd/socket.$control" "/var/run/tgtd/socket.$control.lock"
  fi
  rm -f "$dir/pid"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  stop_daemon "$dir"
  rm -rf "$dir"
}

base=""
run() {
  base=$(mktemp -d "${TMPDIR:-/tmp}/xr71-tgtd.XXXXXX")
  cleanup() {
    local d
    [ -n "$base" ] || return 0
    for d in "$base"/*/; do
      [ -d "$d" ] && stop "${d%/}"
    done
    rm -rf "$base"
  }
  trap cleanup EXIT
  # COMMAND runs in the background so that a signal reaches this shell at
  # once (not after COMMAND ends); it is passed on to COMMAND.
  child=""
  on_signal() {
    [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true
    [ -z "$child" ] || wait "$child" 2>/dev/null || true
    exit "$1"
  }
  trap 'on_signal 130' INT
  trap 'on_signal 143' TERM
  trap 'on_signal 129' HUP
  start "$base/main"
  export XR71_ISCSI_URL XR71_ISCSI_BACKING="$base/main/backing" XR71_TGTD_DIR="$base"
  XR71_ISCSI_URL=$(cat "$base/main/url")
  echo "tgtd-fixture: tgtd serves $XR71_ISCSI_URL"
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}

case "${1:-}" in
  run) shift; [ $# -gt 0 ] || die "run: no command"; run "$@" ;;
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 run COMMAND... | start DIR | stop DIR" ;;
esac
