# bash completion for kestrova: commands, subcommands, option names and the values of
# the options that take a fixed set.
# shellcheck shell=bash

_kestrova() {
  local cur prev command="" sub="" i
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD - 1]}"
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -*) ;;
      *)
        if [ -z "$command" ]; then
          command="${COMP_WORDS[i]}"
        elif [ -z "$sub" ]; then
          sub="${COMP_WORDS[i]}"
        fi
        ;;
    esac
  done

  case "$prev" in
    --browser | -browser)
      if [ "$command" = uninstall ]; then
        mapfile -t COMPREPLY < <(compgen -W "chrome chromium edge all" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "chrome chromium edge" -- "$cur")
      fi
      return
      ;;
    --backend | -backend)
      case "$command" in
        runtime) mapfile -t COMPREPLY < <(compgen -W "cpu cuda" -- "$cur") ;;
        *) mapfile -t COMPREPLY < <(compgen -W "auto cpu cuda" -- "$cur") ;;
      esac
      return
      ;;
    --model | -model | --dataset | -dataset | --output | -output | --runtime | -runtime | --path | -path)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --home | -home | --workdir | -workdir)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
  esac

  if [ -z "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "setup install install-native-host uninstall runtime model
      status doctor benchmark serve native-host logs version help" -- "$cur")
    return
  fi

  local options=""
  case "$command" in
    setup) options="--browser --extension-id --backend" ;;
    install | install-native-host) options="--browser --extension-id --path --home --workdir" ;;
    uninstall) options="--browser --purge --yes --home --json" ;;
    runtime)
      if [ -z "$sub" ]; then
        mapfile -t COMPREPLY < <(compgen -W "download status" -- "$cur")
        return
      fi
      [ "$sub" = download ] && options="--backend" || options="--json"
      ;;
    model)
      if [ -z "$sub" ]; then
        mapfile -t COMPREPLY < <(compgen -W "download status" -- "$cur")
        return
      fi
      [ "$sub" = download ] && options="--channel" || options="--json"
      ;;
    status) options="--browser --extension-id --json --url" ;;
    doctor) options="--browser --extension-id --json --deep --timeout" ;;
    benchmark)
      options="--backend --runtime --model --dataset --limit --warmup --startup-timeout
        --request-timeout --json --output"
      ;;
    serve)
      options="--host --port --token --allow-origin --model --backend --backend-url
        --fake-backend"
      ;;
    native-host) options="--model --backend --backend-url --fake-backend" ;;
  esac
  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options -h" -- "$cur")
  fi
}
complete -F _kestrova kestrova
