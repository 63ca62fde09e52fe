#!/usr/bin/env bash
# Sourced by the test script: starts a JACK server with the dummy driver so that
# PortAudio sees real devices on a machine without a sound card.
vn_start_jack() {
  export JACK_NO_AUDIO_RESERVATION=1
  # A server of our own per run, so parallel runs never share or stop each other's.
  export JACK_DEFAULT_SERVER="${JACK_DEFAULT_SERVER:-velmora-test-$$}"
  if jack_lsp -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1; then
    return 0
  fi
  jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 960 \
    >"${TMPDIR:-/tmp}/$JACK_DEFAULT_SERVER.log" 2>&1 &
  VN_JACK_PID=$!
  for _ in $(seq 1 100); do
    if jack_lsp -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "jackd did not come up:" >&2
  cat "${TMPDIR:-/tmp}/$JACK_DEFAULT_SERVER.log" >&2
  return 1
}

vn_stop_jack() {
  if [ -n "${VN_JACK_PID:-}" ]; then
    kill "$VN_JACK_PID" 2>/dev/null || true
    wait "$VN_JACK_PID" 2>/dev/null || true
  fi
}
