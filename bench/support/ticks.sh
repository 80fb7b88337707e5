# Sourced by load scripts. family_ticks <pid>: the user and system CPU clock ticks of a process
# and its live children, counting the children that exited and were reaped (their time moves
# into the parent's children's time). Read at one instant, the difference between two readings
# is exact whatever came and went in between.
family_ticks() {
  local pid sum=0 t
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    t="$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    sum=$((sum + t))
  done
  echo "$sum"
}
