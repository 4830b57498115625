# bash completion for kestrova. The words come from the program itself (its command
# table): `kestrova __complete WORD...` prints the candidates for the last word, or
# "__files"/"__dirs" when a file or folder name is wanted.
# shellcheck shell=bash

_kestrova() {
  local cur="${COMP_WORDS[COMP_CWORD]}" candidates
  COMPREPLY=()
  mapfile -t candidates < <("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
  case "${candidates[0]:-}" in
    __files) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    __dirs) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    *) mapfile -t COMPREPLY < <(compgen -W "${candidates[*]}" -- "$cur") ;;
  esac
}
complete -F _kestrova kestrova
