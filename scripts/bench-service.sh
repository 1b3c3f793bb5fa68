#!/usr/bin/env bash
# Load on the reference update service, measured against nginx on the same machine.
#   checks:    wrk (2 threads) asks the service's /updates/check with C connections, and nginx
#              (2 workers) serves the same reply as a static file with as many; alternating
#              rounds, the median round of each shown: replies per second, p50/p99, failures
#   launchers: L launchers at once each ask the service and download the build (10 MiB) from
#              the static mirror its reply names (nginx), while wrk keeps asking the service
#              with 50 connections: the time until every launcher has the whole build, the
#              bytes the mirror and the service sent, the service's CPU over that time
#   soak:      with SOAK seconds, checks with C connections for that long, the service's
#              resident memory sampled every 10 s
#   attacks:   with ATTACKS=1, SLOWLORIS connections (5000) sending a head a byte every 3 s
#              (reconnecting when closed) while a fresh client asks 20 times, 2 s apart: how
#              many answers came within 1 s; then 10,000 admin-password guesses from one
#              address over at most 60 s: how many got a verdict
# With TLS=1 the service and nginx serve HTTPS (a self-signed certificate made here) and every
# part goes over it. Both servers write an access log line per request to a file.
# With ROLLOUT=1 a newer release is staged to 10 % on top of the one offered, and the checks
# carry a rollout number outside it: the service passes the staged release over on every
# question.
# Usage: scripts/bench-service.sh [build-dir]
# Environment: CONNECTIONS (1000), SECONDS_PER_ROUND (15), ROUNDS (3), LAUNCHERS (200), SOAK (0),
#              TLS (0), ATTACKS (0), SLOWLORIS (5000), PARTS ("checks launchers": either or both),
#              ROLLOUT (0)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
bin="$build/bin"
connections="${CONNECTIONS:-1000}"
seconds="${SECONDS_PER_ROUND:-15}"
rounds="${ROUNDS:-3}"
launchers="${LAUNCHERS:-200}"
soak="${SOAK:-0}"
tls="${TLS:-0}"
attacks="${ATTACKS:-0}"
slowloris="${SLOWLORIS:-5000}"
parts=" ${PARTS:-checks launchers} "
rollout="${ROLLOUT:-0}"
for tool in wrk nginx curl python3 openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
ninja -C "$build" tavrin-update-service tavrin-publish >/dev/null
# Every connection is a file descriptor, on both sides.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/tavrin-bench-service-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The mirror: nginx serving the publishing folder under /files/ and the static reply, over HTTP
# and (on a second port) HTTPS.
mirror_port="$(free_port)"
mirror_tls_port="$(free_port)"
mkdir -p "$work/root" "$work/static" "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
cat > "$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/json json; application/zip zip; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$mirror_port backlog=4096;
    listen 127.0.0.1:$mirror_tls_port ssl backlog=4096;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /files/ { alias $work/root/; }
    location = /check.json { root $work/static; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
mirror="http://127.0.0.1:$mirror_port"
tls_args=()
if [ "$tls" = 1 ]; then
  mirror="https://127.0.0.1:$mirror_tls_port"
  tls_args=(--cert "$work/cert.pem" --key "$work/key.pem")
fi

# The build: 10 MiB that does not compress, published with the mirror's address.
mkdir -p "$work/build/app"
head -c $((10 << 20)) /dev/urandom > "$work/build/app/data.bin"
printf '#!/bin/sh\nexit 0\n' > "$work/build/app/app"
"$bin/tavrin-publish" --root "$work/root" --app bench --platform linux --channel stable --version 1.0.1 \
  --files-base-url "$mirror/files" "$work/build" >/dev/null
zip_bytes=$(stat -c %s "$work/root/bench/linux/stable/1.0.1/bench-1.0.1.zip" 2>/dev/null ||
  find "$work/root/bench/linux/stable/1.0.1" -name '*.zip' -exec stat -c %s {} \;)
rollout_query=""
if [ "$rollout" = 1 ]; then
  "$bin/tavrin-publish" --root "$work/root" --app bench --platform linux --channel stable --version 1.0.2 \
    --rollout 10 --files-base-url "$mirror/files" "$work/build" >/dev/null
  rollout_query="&rollout=5000"
fi

TR_SERVICE_ADMIN_PASSWORD="bench-$RANDOM$RANDOM" "$bin/tavrin-update-service" --root "$work/root" ${tls_args[@]+"${tls_args[@]}"} \
  > "$work/service.out" 2> "$work/service.log" &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 100); do grep -q Listening "$work/service.out" 2>/dev/null && break; sleep 0.05; done
service="$(head -1 "$work/service.out" | sed 's/^Listening on //')"
for _ in $(seq 100); do curl -sk -o /dev/null "$mirror/check.json" && break; sleep 0.05; done
check="$service/updates/check?app_id=bench&platform=linux&channel=stable&current_version=1.0.0"
curl -sk "$check" > "$work/static/check.json"
grep -q '"update_available":true' "$work/static/check.json" || { echo "no offer: $(cat "$work/static/check.json")" >&2; exit 1; }
if [ "$rollout" = 1 ]; then
  grep -q '"version":"1.0.1"' "$work/static/check.json" || { echo "the staged release was offered" >&2; exit 1; }
  echo "Rollout: 1.0.2 staged to 10 %, checks from rollout number 5000 (offered 1.0.1)"
fi
echo "Reply: $(wc -c < "$work/static/check.json") bytes; build $zip_bytes bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# One wrk run: "replies/s p50 p99 failures" (failures: socket errors and non-2xx replies).
load() {
  local url="$1" conns="$2" secs="$3" out
  out="$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 5s --latency "$url")"
  python3 - "$out" <<'EOF'
import re, sys
text = sys.argv[1]
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if not m: return float("nan")
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(m.group(1)) if m else 0
print(f"{rate:.0f} {ms('50%'):.2f} {ms('99%'):.2f} {errors}")
EOF
}

median_of() { sort -n | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}'; }

if [[ "$parts" == *" checks "* ]]; then
echo
echo "== checks: $connections connections, ${seconds} s a round, $rounds rounds each =="
for round in $(seq "$rounds"); do
  echo "service $(load "$check" "$connections" "$seconds")" | tee -a "$work/checks"
  echo "nginx   $(load "$mirror/check.json" "$connections" "$seconds")" | tee -a "$work/checks"
done
for who in service nginx; do
  line="$(grep "^$who" "$work/checks" | sort -k2 -n | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')"
  read -r _ rate p50 p99 failures <<< "$line"
  echo "$who median: $rate replies/s, p50 $p50 ms, p99 $p99 ms, $failures failed"
  eval "${who}_rate=$rate"
done
echo "service/nginx: $(python3 -c "print(f'{$service_rate / $nginx_rate:.2f}')"); service RSS $(( $(rss_kib) / 1024 )) MiB"
echo "(wrk keeps every connection busy: the mean latency of any server is connections / rate)"
fi

if [[ "$parts" == *" launchers "* ]]; then
echo
echo "== $launchers launchers downloading from the mirror while checks go on =="
mirror_bytes_before=$(awk '{s += $10} END {printf "%.0f\n", s}' "$work/nginx/access.log")
service_files_before=$(grep -c '^GET /files/' "$work/service.log" || true)
launcher() {
  local url
  url="$(curl -sk "$check" | python3 -c 'import json, sys; print(json.load(sys.stdin)["url"])')"
  curl -sk -o /dev/null -w '%{size_download}\n' "$url"
}
wrk -t1 -c50 -d600s "$check" > /dev/null 2>&1 &
background_checks=$!
ticks_before=$(cpu_ticks)
started=$(date +%s.%N)
launcher_pids=()
for i in $(seq "$launchers"); do
  launcher > "$work/launcher.$i" &
  launcher_pids+=($!)
done
for pid in "${launcher_pids[@]}"; do wait "$pid" || true; done
finished=$(date +%s.%N)
ticks_after=$(cpu_ticks)
kill "$background_checks" 2>/dev/null || true
wait "$background_checks" 2>/dev/null || true
whole=$(cat "$work"/launcher.* | grep -cx "$zip_bytes" || true)
elapsed=$(python3 -c "print(f'{$finished - $started:.2f}')")
mirror_bytes=$(( $(awk '{s += $10} END {printf "%.0f\n", s}' "$work/nginx/access.log") - mirror_bytes_before ))
service_files=$(( $(grep -c '^GET /files/' "$work/service.log" || true) - service_files_before ))
echo "$whole of $launchers launchers got the whole build in $elapsed s; the mirror sent $((mirror_bytes >> 20)) MiB,"
echo "the service $service_files file requests; service CPU $(python3 -c "print(f'{($ticks_after - $ticks_before) / $ticks_per_second:.2f} s ({100 * ($ticks_after - $ticks_before) / $ticks_per_second / ($finished - $started):.0f} % of a core)')") while answering checks"
fi

if [ "$soak" -gt 0 ]; then
  echo
  echo "== soak: $connections connections for $soak s =="
  wrk -t2 -c"$connections" -d"${soak}s" --timeout 5s --latency "$check" > "$work/soak.out" &
  soaker=$!
  samples=""
  while kill -0 "$soaker" 2>/dev/null; do samples="$samples $(( $(rss_kib) / 1024 ))"; sleep 10; done
  wait "$soaker" || true
  echo "service RSS every 10 s (MiB):$samples"
  grep -E "Requests/sec|99%|Socket errors|Non-2xx" "$work/soak.out" || true
fi
if [ "$attacks" = 1 ]; then
  echo
  echo "== attacks: $slowloris slowloris connections, then 10,000 password guesses =="
  python3 "$here/scripts/service-attacks.py" "$service" "$slowloris"
fi
echo
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
