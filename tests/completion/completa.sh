#!/bin/bash
# The bash completion of brondel: it loads, completes the subcommands, every option that the
# program's --help lists, and the host aliases of the configuration file.
#   completa.sh SCRIPT BRONDEL
set -u
script=$1
brondel=$2
fallos=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

falla() {
  echo "FAIL: $*"
  fallos=$((fallos + 1))
}

# shellcheck disable=SC1090
source "$script" || { echo "FAIL: the script does not load"; exit 1; }
complete -p brondel >/dev/null 2>&1 || falla "no completion registered for brondel"

# completa WORD... : COMPREPLY for the last word, sorted, one line.
completa() {
  COMP_WORDS=(brondel "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _brondel
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

espera() {   # name, expected, got
  [ "$2" = "$3" ] || falla "$1: expected '$2', got '$3'"
}

export XDG_CONFIG_HOME=$tmp
mkdir -p "$tmp/brondel"
printf 'Host demo prueba\n  Port 7071\nHost *.example.org\nHost dev # a comment\nHost *\n  Retries 1\n' \
  >"$tmp/brondel/config"

espera "a subcommand" "get" "$(completa g)"
espera "the subcommands" "get ls mirror" "$(completa '')"
espera "an option of get" "--no-clobber" "$(completa get --no-c)"
espera "a global option" "--connect-timeout" "$(completa ls --conn)"
espera "aliases for the server" "demo dev prueba" "$(completa get -u ana '')"
espera "an alias begun" "demo dev" "$(completa get de)"
espera "no alias after the server" "" "$(completa get demo '')"
espera "no alias after an option's value" "demo" "$(COMP_WORDS=(brondel get -o dir dem); COMP_CWORD=4; COMPREPLY=(); _brondel; echo "${COMPREPLY[*]}")"

# Every long option that --help names is completed.
for sub in "" get ls mirror; do
  # shellcheck disable=SC2086
  for o in $("$brondel" $sub --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    # shellcheck disable=SC2086
    got=$(completa $sub "$o")
    case " $got " in
      *" $o "*) ;;
      *) falla "$sub $o: not completed (got '$got')" ;;
    esac
  done
done

[ "$fallos" = 0 ] && echo "completion: all cases passed"
exit $((fallos > 0))
