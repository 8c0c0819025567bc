# Sourced by scripts/test and scripts/build-instrumented: the wall and CPU time of a step, one
# line of the cost file (scripts/ci-cost prints it).

# Sets cost_now to "wall user sys": the children's CPU seconds from `times`, which must run in
# the calling shell (in a subshell it would count only the subshell's own children). $1: a file
# to pass them through.
cost_now=""
read_cost_now() {
  times >"$1"
  read -r cost_now < <(awk -v wall="$(date +%s.%N)" '
    function s(t, p) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] }
    NR == 2 { printf "%s %.2f %.2f\n", wall, s($1), s($2) }' "$1")
  rm -f "$1"
}

# Prints the cost line of step $1 from the readings $2 to $3.
cost_line() {
  awk -v step="$1" -v a="$2" -v b="$3" 'BEGIN { split(a, x, " "); split(b, y, " ")
    printf "%s\t%.1f\t%.1f\t%.1f\n", step, y[1] - x[1], y[2] - x[2], y[3] - x[3] }'
}
