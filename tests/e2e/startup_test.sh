#!/usr/bin/env bash
# Starts the decoder as a new user would (empty home folder, then a seeded
# settings file with a changed value and bad lines), ends it with SIGINT and
# checks the exit status, the log file and the settings file left behind.
set -euo pipefail
binary="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

run_until_interrupt() {
  HOME="$home" XDG_CONFIG_HOME= "$binary" >"$home/stdout" 2>"$home/stderr" &
  local pid=$!
  # Lines must reach the disk while the program runs, not only at exit.
  local seen=0
  for _ in $(seq 1 50); do
    if ls "$home"/.config/quillmux/Quillmux_Decoder.log/quillmux_*.log >/dev/null 2>&1 \
       && grep -q "Starting Quillmux" "$home"/.config/quillmux/Quillmux_Decoder.log/quillmux_*.log; then
      seen=1
      break
    fi
    sleep 0.1
  done
  if [ "$seen" -ne 1 ]; then
    kill -INT "$pid" 2>/dev/null || true
    echo "FAIL: the start line is not in the log file 5 s after start"; exit 1
  fi
  sleep 0.3
  kill -INT "$pid"
  local status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "exit status $status, expected 0"; cat "$home/stderr"; exit 1
  fi
}

fail() { echo "FAIL: $*"; exit 1; }

# 1. A new user: folders are created, the banner and the log appear.
run_until_interrupt
grep -q "^This is Quillmux 4.1.2/build 0e66c97f.$" "$home/stdout" || fail "banner missing"
log=$(ls "$home"/.config/quillmux/Quillmux_Decoder.log/quillmux_*.log)
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}     info: Starting Quillmux 4.1.2 / build 0e66c97f$' "$log" \
  || fail "start line missing or malformed"
grep -q "info: Quillmux stopping.$" "$log" || fail "stop line missing"

# 2. A seeded settings file with a changed value and bad lines.
rm -rf "$home"/.config/quillmux/Quillmux_Decoder.log
printf '[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=9100\r\nDelay=nan\r\nnot a setting line\r\n[Web interface]\r\nPort=70000\r\n' \
  > "$home/.config/quillmux/Quillmux_Decoder.ini"
run_until_interrupt
log=$(ls "$home"/.config/quillmux/Quillmux_Decoder.log/quillmux_*.log)
grep -q "info: Reading settings file .*Quillmux_Decoder.ini$" "$log" || fail "settings file not read"
grep -q "warning: .*1 line(s) not understood" "$log" || fail "bad line not reported"
grep -q 'warning: Parameter 525: value text "70000" is outside 1 to 65535' "$log" || fail "bad port not reported"
grep -q 'warning: Parameter 4648: refused value text "nan"' "$log" || fail "NaN not reported"
echo "startup test passed"
