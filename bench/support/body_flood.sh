# Sourced by the body benchmarks. Needs `pid` (the measured process), `conns` and `work` (a
# scratch directory).
status_kib() { awk -v k="$1:" '$1==k{print $2}' "/proc/$pid/status"; }

# flood_header: the column titles of the rows flood prints.
flood_header() { printf '%-42s %8s %10s %12s   %s\n' body 'wall s' 'RSS MiB' 'peak MiB' answers; }

# flood <label> <url> <body file> [curl options...]: `conns` curls POST the file at once; one row
# with the wall time, the resident memory before, the peak over the run (VmHWM, reset first) and
# the answers by status.
flood() {
  local what="$1" url="$2" file="$3"; shift 3
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  local before start end
  before=$(( $(status_kib VmRSS) / 1024 ))
  start=$(date +%s.%N)
  seq "$conns" | xargs -P "$conns" -I{} curl -sk -o /dev/null -w '%{http_code}\n' --max-time 120 \
    -X POST "$@" --data-binary @"$file" "$url" >"$work/codes" || true
  end=$(date +%s.%N)
  local codes
  codes="$(sort "$work/codes" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
  printf '%-42s %8s %10s %12s   %s\n' "$what" "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')" \
    "$before" "$(( $(status_kib VmHWM) / 1024 ))" "$codes"
}
