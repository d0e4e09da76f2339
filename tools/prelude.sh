# The start that tools/dist.sh and tools/docs.sh share; sourced by them with
# the name their messages begin with:  . tools/prelude.sh NAME
# It moves to the top of the tree and gives them:
#   stage TEXT...          a line "NAME: TEXT" on stderr
#   log_dir                build/dist/logs, where the chatter of the tools they
#                          run goes (created)
#   quiet LOG COMMAND...   runs COMMAND with its output in $log_dir/LOG; on
#                          failure shows the end of that log and fails.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
prelude_name=$1

stage() { echo "$prelude_name: $*" >&2; }

log_dir=build/dist/logs
mkdir -p "$log_dir"

quiet() {
    local log=$log_dir/$1
    shift
    if ! "$@" >"$log" 2>&1; then
        echo "$prelude_name: failed: $*" >&2
        tail -n 40 "$log" >&2
        echo "$prelude_name: (the whole output: $log)" >&2
        return 1
    fi
}
