# Sourced by load scripts. family_ticks <pid>: the user and system CPU clock ticks of a process
# and its live children, counting the children that exited and were reaped (their time moves
# into the parent's children's time). A child reaped between the reading of the list and of its
# own times is lost to the sum, so read it when none is exiting (wait_children_at_most).
family_ticks() {
  local pid sum=0 t
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    t="$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    sum=$((sum + t))
  done
  echo "$sum"
}

# wait_children_at_most <pid> <n>: waits (up to 10 s) until the process has at most n children,
# e.g. until the backends of clients that just disconnected have exited and been reaped.
wait_children_at_most() {
  local i
  for i in $(seq 100); do
    [ "$(wc -w <"/proc/$1/task/$1/children" 2>/dev/null || echo 0)" -le "$2" ] && return 0
    sleep 0.1
  done
}
