# bash completion for vireo-boot: its commands and options, the values of
# --programmer and --speed, the port names that `vireo-boot ports` lists, and
# files by kind (.fw packages, .bmp font sheets, .hex/.bin images, .png
# pictures, .jsonl/.csv board logs, folders).

# _vireo_boot_files EXT...: the files of those extensions (any case) and the
# folders that start with the word under the cursor.
_vireo_boot_files() {
  local cur=$1 ext
  shift
  local IFS=$'\n'
  COMPREPLY=($(compgen -d -- "$cur"))
  for ext in "$@"; do
    COMPREPLY+=($(compgen -f -X "!*.$ext" -- "$cur"))
    COMPREPLY+=($(compgen -f -X "!*.${ext^^}" -- "$cur"))
  done
  compopt -o filenames 2>/dev/null
  return 0
}

_vireo_boot() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  local commands="inspect ports upgrade fonts font-preview pack unpack verify records line db"
  local valued=" --port --speed --programmer --line-time-check --log --operator --trigger --count --serve -o --output --scale --device-id --page-sizes --flash --eeprom --rbf --public-key --signature --db --since --until --station --outcome --failure --serial --serial-counter --serial-first --serial-last --serial-file --shift-start "

  # The command, and the arguments before the cursor that are not options
  # nor an option's value.
  local command= i word positionals=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $valued == *" $word "* ]] && ((i++))
    elif [[ -z $command ]]; then
      command=$word
    else
      ((positionals++))
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help --help-all --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return 0
  fi

  case $prev in
    --port)
      if [[ $cur == /* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      else
        local ports
        ports=$("${COMP_WORDS[0]}" ports 2>/dev/null | awk '$1 ~ /^COM[0-9]+$/ { print $1 }')
        COMPREPLY=($(compgen -W "$ports" -- "$cur"))
      fi
      return 0
      ;;
    --programmer)
      COMPREPLY=($(compgen -W "rs485 lira17" -- "$cur"))
      return 0
      ;;
    --speed)
      COMPREPLY=($(compgen -W "9600 115200" -- "$cur"))
      return 0
      ;;
    --trigger)
      COMPREPLY=($(compgen -W "answer plug enter" -- "$cur"))
      return 0
      ;;
    --line-time-check)
      COMPREPLY=($(compgen -W "auto on off" -- "$cur"))
      return 0
      ;;
    --count | --shift-start | --serve)
      return 0
      ;;
    --outcome)
      COMPREPLY=($(compgen -W "passed failed interrupted" -- "$cur"))
      return 0
      ;;
    --failure)
      COMPREPLY=($(compgen -W "page_attempts page_number_refused write no_version wrong_version port_open port_lost out_of_step file interrupted signature serial" -- "$cur"))
      return 0
      ;;
    --db | --since | --until | --station | --serial)
      return 0
      ;;
    --flash | --eeprom | --rbf)
      _vireo_boot_files "$cur" hex bin
      return 0
      ;;
    -o | --output)
      case $command in
        font-preview) _vireo_boot_files "$cur" png ;;
        pack) _vireo_boot_files "$cur" fw ;;
        unpack)
          COMPREPLY=($(compgen -d -- "$cur"))
          compopt -o filenames 2>/dev/null
          ;;
      esac
      return 0
      ;;
    --log)
      _vireo_boot_files "$cur" jsonl csv
      return 0
      ;;
    --public-key)
      _vireo_boot_files "$cur" pub
      return 0
      ;;
    --signature)
      _vireo_boot_files "$cur" minisig
      return 0
      ;;
    --scale | --device-id | --page-sizes | --operator)
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    local options="--help"
    case $command in
      inspect | ports) options+=" --json" ;;
      upgrade | fonts) options+=" --port --speed --programmer --trace --quiet --line-time-check --json --log --operator --watch --trigger --count --shift-start --serve --public-key --require-signature --db"
        [[ $command == upgrade ]] && options+=" --serial --serial-counter --serial-first --serial-last --serial-file --serial-reuse" ;;
      font-preview) options+=" --output --scale" ;;
      pack) options+=" --output --device-id --page-sizes --flash --eeprom --rbf" ;;
      unpack) options+=" --output" ;;
      verify) options+=" --signature --public-key" ;;
      records) options+=" --db --since --until --station --outcome --failure --serial --json --csv --summary" ;;
      line) options+=" --db --serve --since --until --shift-start" ;;
      db) options+=" --db --log" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
  fi

  # records reads any number of board logs.
  if [[ $command == records ]]; then
    _vireo_boot_files "$cur" jsonl csv
    return 0
  fi
  ((positionals > 0)) && return 0
  case $command in
    inspect | upgrade | unpack) _vireo_boot_files "$cur" fw ;;
    verify) _vireo_boot_files "$cur" fw bmp ;;
    fonts | font-preview) _vireo_boot_files "$cur" bmp ;;
    db) COMPREPLY=($(compgen -W "init sync" -- "$cur")) ;;
  esac
  return 0
}

complete -F _vireo_boot vireo-boot
