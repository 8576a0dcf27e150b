#!/usr/bin/env bash
# Serving pages and media against nginx serving the same bytes from the same disk.
#
#   bench/serve_bench.sh [--seconds N] [--rounds N] [--work "page mp3 mp4 range"] [--conns "1 16 64"]
#
# Both servers run on loopback and are driven by wrk with keep-alive at 1, 16 and
# 64 connections, one server after the other for each cell, for --rounds rounds
# (default 2) of --seconds seconds (default 5) each. The cells:
#   page   GET / (the console page; nginx serves the same bytes from a file)
#   mp3    a random one of 20 MP3 files of 2.9 MB, whole
#   mp4    one 50 MB MP4 file, whole
#   range  random 1 MiB ranges of the MP4 file (206)
# Prints requests per second of each server, the ratio kovira/nginx of each cell
# (the median over the rounds), each server's processor time per request (all of
# nginx's processes; less swayed by a loaded machine than the rates), the machine's
# load, and the server's resident memory before and after.
#
# nginx 1.22 (nginx-light) runs with sendfile on, tcp_nopush on, tcp_nodelay on,
# worker_processes auto, access_log off and keep-alive. nginx-light and wrk are
# installed from Debian when missing (needs root or sudo).
#
# The server is $KOVIRA_SERVER, by default build/bench/localserver/app/kovira-server
# (configure with -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF -DKOVIRA_BENCH=ON).
set -euo pipefail

seconds=5
rounds=2
works="page mp3 mp4 range"
conns="1 16 64"
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --work) works=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--rounds N] [--work LIST] [--conns LIST]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
server=${KOVIRA_SERVER:-$root/build/bench/localserver/app/kovira-server}
[[ -x $server ]] || { echo "no server program at $server (set KOVIRA_SERVER)" >&2; exit 2; }

need=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v sqlite3 >/dev/null 2>&1 || need+=(sqlite3)
command -v curl >/dev/null 2>&1 || need+=(curl)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null ||
    { "${sudo_cmd[@]}" apt-get update -q >/dev/null &&
      "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null; }
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
kovira_pid=
nginx_pid=
cleanup() {
  [[ -s $work/nginx/error.log ]] && tail -3 "$work/nginx/error.log" | sed "s/^/nginx: /" >&2
  [[ -n $kovira_pid ]] && kill "$kovira_pid" 2>/dev/null && wait "$kovira_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # url
  for _ in $(seq 1 300); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}

# The files: 20 MP3s of 2.9 MB and one 50 MB MP4, random bytes.
mkdir -p "$work/www/mp3" "$work/data"
# nginx reads as its own worker user.
chmod 755 "$work" "$work/www" "$work/www/mp3"
for i in $(seq 1 20); do head -c 2900000 /dev/urandom >"$work/www/mp3/$i.mp3"; done
head -c 50000000 /dev/urandom >"$work/www/clip.mp4"
mp4_size=50000000

# kovira-server in a fresh data folder, its songs stored as a scan stores them.
kport=$(free_port)
(cd "$work/data" && exec "$server" --port "$kport" >"$work/kovira.log" 2>&1) &
kovira_pid=$!
wait_for "http://127.0.0.1:$kport/healthcheck"
db=$(ls "$work/data"/zdevdb* | grep -v -- '-wal$\|-shm$\|-journal$' | head -1)
{
  echo "BEGIN;"
  for i in $(seq 1 20); do
    echo "INSERT INTO _songs (id, artist_name, title) VALUES ($i, 'Artist', 'Song $i');"
    echo "INSERT INTO _song_medias (path, filename, hash, duration, media_type, song_id)" \
      "VALUES ('$work/www/mp3/$i.mp3', '$i.mp3', 'h$i', 187000, 'mp3', $i);"
  done
  echo "INSERT INTO _songs (id, artist_name, title) VALUES (21, 'Artist', 'Clip');"
  echo "INSERT INTO _song_medias (path, filename, hash, duration, media_type, song_id)" \
    "VALUES ('$work/www/clip.mp4', 'clip.mp4', 'h21', 200000, 'mp4', 21);"
  echo "COMMIT;"
} | sqlite3 "$db"
# nginx serves the very bytes of the console page.
curl -fs "http://127.0.0.1:$kport/" -o "$work/www/index.html"
curl -fs -o /dev/null "http://127.0.0.1:$kport/media/p/21" ||
  { echo "the server does not serve the stored media" >&2; exit 1; }

nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  types { text/html html; audio/mpeg mp3; video/mp4 mp4; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nport/index.html"

# wrk scripts: a random MP3 of 20, a random 1 MiB range of the MP4.
cat >"$work/mp3.lua" <<'EOF'
local prefix = os.getenv("MP3_PREFIX")
local suffix = os.getenv("MP3_SUFFIX")
request = function()
  return wrk.format(nil, prefix .. math.random(1, 20) .. suffix)
end
EOF
cat >"$work/range.lua" <<EOF
local path = os.getenv("RANGE_PATH")
local mib = 1048576
request = function()
  local first = math.random(0, $mp4_size - mib)
  return wrk.format(nil, path, {Range = "bytes=" .. first .. "-" .. (first + mib - 1)})
end
EOF

rss_kb() { ps -o rss= -p "$kovira_pid" | tr -d ' '; }

# User and system clock ticks of a server so far: kovira-server, or nginx's master
# and workers.
cpu_ticks() {  # server
  local pids
  if [[ $1 == kovira ]]; then pids=$kovira_pid; else pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; fi
  local total=0 p fields
  for p in $pids; do
    fields=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + $(awk '{print $12 + $13}' <<<"$fields")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

run_wrk() {  # connections url [script] -> requests per second
  local c=$1 url=$2 script=${3:-}
  local threads=$((c < 4 ? c : 4))
  local args=(-t"$threads" -c"$c" -d"${seconds}s" --latency)
  [[ -n $script ]] && args+=(-s "$script")
  local out
  out=$(wrk "${args[@]}" "$url" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk saw failed answers from $url:" >&2
    echo "$out" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

cell() {  # server work connections -> requests per second
  local server=$1 work_kind=$2 c=$3 base
  if [[ $server == kovira ]]; then base="http://127.0.0.1:$kport"; else base="http://127.0.0.1:$nport"; fi
  case $work_kind in
    page) run_wrk "$c" "$base/" ;;
    mp3)
      if [[ $server == kovira ]]; then
        MP3_PREFIX=/media/p/ MP3_SUFFIX= run_wrk "$c" "$base/" "$work/mp3.lua"
      else
        MP3_PREFIX=/mp3/ MP3_SUFFIX=.mp3 run_wrk "$c" "$base/" "$work/mp3.lua"
      fi
      ;;
    mp4)
      if [[ $server == kovira ]]; then run_wrk "$c" "$base/media/p/21"; else run_wrk "$c" "$base/clip.mp4"; fi
      ;;
    range)
      if [[ $server == kovira ]]; then
        RANGE_PATH=/media/p/21 run_wrk "$c" "$base/" "$work/range.lua"
      else
        RANGE_PATH=/clip.mp4 run_wrk "$c" "$base/" "$work/range.lua"
      fi
      ;;
  esac
}

echo "kovira-server: $server"
echo "nginx: $("$nginx_bin" -v 2>&1)"
echo "cores: $(nproc); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wrk: ${seconds}s per run, $rounds rounds, servers alternated"
rss_start=$(rss_kb)

results=$work/results
: >"$results"
for r in $(seq 1 "$rounds"); do
  for w in $works; do
    for c in $conns; do
      # Alternate which server goes first from round to round.
      if ((r % 2 == 1)); then order=(kovira nginx); else order=(nginx kovira); fi
      for s in "${order[@]}"; do
        t0=$(cpu_ticks "$s")
        rps=$(cell "$s" "$w" "$c")
        t1=$(cpu_ticks "$s")
        # Milliseconds of processor time per request.
        cpu=$(awk -v d=$((t1 - t0)) -v hz="$ticks_per_second" -v r="${rps:-0}" -v s="$seconds" \
          'BEGIN { printf "%.4f", (r > 0 ? 1000 * d / hz / (r * s) : 0) }')
        echo "$r $w $c $s ${rps:-0} $cpu" >>"$results"
      done
    done
  done
done
rss_end=$(rss_kb)

echo
printf "%-6s %5s %14s %14s %8s %16s %16s\n" work conns nginx kovira ratio "nginx ms CPU/req" "kovira ms CPU/req"
for w in $works; do
  for c in $conns; do
    awk -v w="$w" -v c="$c" '
      $2 == w && $3 == c { v[$1 " " $4] = $5; cpu[$4] += $6; rounds[$1] = 1 }
      END {
        n = 0
        for (r in rounds) {
          k = v[r " kovira"]; g = v[r " nginx"]
          ratio[++n] = g > 0 ? k / g : 0; ks += k; gs += g
        }
        # median of the rounds ratios
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (ratio[j] < ratio[i]) { t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
        m = n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2
        printf "%-6s %5d %14.1f %14.1f %8.2f %16.3f %16.3f%s\n", w, c, gs / n, ks / n, m, cpu["nginx"] / n, cpu["kovira"] / n, (m >= 0.8 ? "" : "  below 0.8")
      }' "$results"
  done
done
echo
echo "kovira-server resident memory: $((rss_start / 1024)) MB at start, $((rss_end / 1024)) MB after"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
