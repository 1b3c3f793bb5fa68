#!/usr/bin/env bash
# The benchmark build: about 1 GiB in about 2,000 files under DIR (its bin/ holds the program),
# made with SCRATCH for temporary pools.   make_bench_build DIR SCRATCH
make_bench_build() {
  local src="$1" scratch="$2" i kib
  # The build: 100 large files of 10 MiB and 1,900 small ones (1-64 KiB); half of each kind
  # random (stored, as packers do with incompressible data), half text-like (deflated).
  mkdir -p "$src/bin" "$src/data" "$src/res"
  printf '#!/bin/sh\nexit 0\n' > "$src/bin/tavrin_trader"
  # What the Windows launcher recognises as the program (only the ".exe" extension counts there).
  printf 'MZ' > "$src/bin/tavrin_trader.exe"
  chmod 755 "$src/bin/tavrin_trader"
  head -c $((64 << 20)) /dev/urandom > "$scratch/random.pool"
  (set +o pipefail; yes "tavrin launcher benchmark line with some repeated words 0123456789" | head -c $((16 << 20)) > "$scratch/text.pool")
  for i in $(seq 0 99); do
    if ((i % 2)); then
      openssl enc -aes-128-ctr -pass "pass:$i" -nosalt -pbkdf2 -in "$scratch/random.pool" 2>/dev/null | head -c $((10 << 20)) > "$src/data/large$i.bin" || true
    else
      { head -c $((8 << 20)) "$scratch/text.pool"; dd if="$scratch/random.pool" bs=1M skip="$i" count=2 status=none; } > "$src/data/large$i.txt"
    fi
  done
  for i in $(seq 0 1898); do
    kib=$((RANDOM % 64 + 1))
    if ((i % 2)); then
      dd if="$scratch/random.pool" of="$src/res/small$i.bin" bs=1K skip=$((i * 4)) count="$kib" status=none
    else
      dd if="$scratch/text.pool" of="$src/res/small$i.txt" bs=1K skip=$((i % 7)) count="$kib" status=none
    fi
  done
  rm -f "$scratch/random.pool" "$scratch/text.pool"
}

# Starts an update service for ROOT and waits until it listens; its base URL goes to ROOT.base,
# and its process id onto the caller's `pids` for the caller's clean-up. Called as a command of
# its own: in a command substitution the id would stay in the subshell and the service would
# outlive the benchmark.   serve_bench_root ROOT APP_ID   (uses $bin)
serve_bench_root() {
  "$bin/tavrin-update-service" --root "$1" > "$1.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do grep -q Listening "$1.out" 2>/dev/null && break; sleep 0.05; done
  head -1 "$1.out" | sed 's/^Listening on //' > "$1.base"
  # Digests and manifests are made on the first question: not timed.
  curl -s -o /dev/null "$(cat "$1.base")/updates/check?app_id=$2&platform=linux&channel=stable&current_version=0.0.0"
}
