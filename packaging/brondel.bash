# bash completion for brondel: subcommands, options, and the host aliases of the
# configuration file ($XDG_CONFIG_HOME/brondel/config, by default ~/.config/brondel/config).
# Installed as /usr/share/bash-completion/completions/brondel.

_brondel_alias() {
  local f="${XDG_CONFIG_HOME:-$HOME/.config}/brondel/config"
  [ -r "$f" ] || return 0
  awk 'tolower($1) == "host" { for (i = 2; i <= NF; i++) { if ($i ~ /^#/) break; if ($i !~ /[*?]/) print $i } }' \
    "$f" 2>/dev/null
}

_brondel() {
  local cur prev sub="" i operandos=0
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD - 1]}"
  local globales="-h --help --version -u --user --key-file -q --quiet --json -v --verbose
    --retries --connect-timeout --timeout --no-extensions --tls --ca-file --accept-new"
  local deGet="-o --output -r --recursive -n --no-clobber -c --continue -j --jobs
    --limit-rate --max-listing --max-depth --max-entries"
  local deLs="-l --long"
  local deMirror="--delete --checksum --dry-run --exclude --include -c --continue
    -j --jobs --limit-rate --max-listing --max-depth --max-entries"

  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      get | ls | mirror)
        if [ -z "$sub" ]; then
          sub=${COMP_WORDS[i]}
          continue
        fi
        ;;
    esac
    if [ -n "$sub" ]; then
      case "${COMP_WORDS[i]}" in
        -u | --user | --key-file | -o | --output | -j | --jobs | --retries | --connect-timeout | \
          --timeout | --max-listing | --max-depth | --max-entries | --exclude | --include | --limit-rate | \
          --tls | --ca-file)
          ((i++))
          ;;
        -*) ;;
        *) ((operandos++)) ;;
      esac
    fi
  done

  case "$prev" in
    --key-file | -o | --output | --ca-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0
      ;;
    --tls)
      COMPREPLY=($(compgen -W "require auto off" -- "$cur"))
      return 0
      ;;
    -u | --user | -j | --jobs | --retries | --connect-timeout | --timeout | --max-listing | \
      --max-depth | --max-entries | --exclude | --include | --limit-rate)
      COMPREPLY=()
      return 0
      ;;
  esac

  if [[ "$cur" == -* ]]; then
    local opciones="$globales"
    [ "$sub" = get ] && opciones="$globales $deGet"
    [ "$sub" = ls ] && opciones="$globales $deLs"
    [ "$sub" = mirror ] && opciones="$globales $deMirror"
    COMPREPLY=($(compgen -W "$opciones" -- "$cur"))
    return 0
  fi
  if [ -z "$sub" ]; then
    COMPREPLY=($(compgen -W "get ls mirror" -- "$cur"))
    return 0
  fi
  if [ "$operandos" -eq 0 ]; then
    COMPREPLY=($(compgen -W "$(_brondel_alias)" -- "$cur"))
    return 0
  fi
  # mirror's LOCAL, after its REMOTE
  if [ "$sub" = mirror ] && [ "$operandos" -eq 2 ]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return 0
  fi
  COMPREPLY=()
  return 0
}

complete -F _brondel brondel
