#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages and the shell completion:
#   man_test.sh lint MAN_DIR                 mandoc finds nothing to warn about, style included
#   man_test.sh statuses MAN_DIR TAVCI       libtavci64(3)'s table holds the library's texts
#   man_test.sh options MAN_DIR TAVCI_SIM    --help and the manual list the same options
#   man_test.sh installed BUILD_DIR          man and bash-completion find them under a prefix,
#                                            with the documents they name
set -uo pipefail
mode=$1
failed=0 passed=0
check() { # WHAT OK: counts the outcome
    if [ "$2" = 0 ]; then passed=$((passed + 1)); else echo "FAIL: $1"; failed=$((failed + 1)); fi
}

case $mode in
lint)
    # Cross-references are looked up in a manual tree of these pages and the
    # names installed as links to them (man/CMakeLists.txt), and in nothing
    # else, so the result does not depend on the manuals this machine has.
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    for page in "$2"/*.[1-8]; do
        mkdir -p "$tree/man${page##*.}"
        cp "$page" "$tree/man${page##*.}/"
    done
    for link in $(grep -oE '[A-Za-z0-9_.+-]+\.[1-8]=[A-Za-z0-9_.+-]+\.[1-8]' "$2/CMakeLists.txt"); do
        ln -s "${link#*=}" "$tree/man${link##*.}/${link%=*}"
    done
    makewhatis "$tree"
    check "makewhatis $tree" $?
    # Only a reference to a manual of another project may be missing: whether
    # the system's manuals are installed is up to the machine (container
    # images often drop them). Every name of this project's must resolve.
    ours='(tavci|TavCi|libtavci|is_dir |dev_file_probe |errormessages |isVmware )'
    for page in "$2"/*.[1-8]; do
        out=$(MANPATH=$tree mandoc -Tlint -W style "$page" 2>&1 |
            awk -v ours="Xr $ours" '!/: STYLE: referenced manual not found: Xr / || $0 ~ ours')
        [ -z "$out" ]
        check "mandoc -Tlint -W style $page: $out" $?
        # Words a flag macro took for flags: a single dash before a word that
        # is no compiler option (-l..., -f..., -D..., -W..., -std, -pthread).
        words=$(mandoc -Tascii "$page" | sed 's/.\x08//g' | grep -oE '(^|[ ([])-[A-Za-z][A-Za-z0-9-]+' |
            sed 's/^[ ([]//' | grep -vE '^-([lfDW]|std$|pthread$)' | tr '\n' ' ')
        [ -z "$words" ]
        check "$page renders words as flags: $words" $?
    done ;;
statuses)
    # The table of libtavci64(3) as it renders, against the library's texts:
    # a word taken for a macro is lost from the page, not from the source.
    rendered=$(mandoc -Tascii -O width=300 "$2/libtavci64.3" | sed 's/.\x08//g' |
        awk '/^   [A-Z]/ { on = $0 ~ /^   Statuses$/; next }
             on && /^ +[0-9]+ / { n = $1; sub(/^ +[0-9]+ +/, ""); print n ": " $0 }')
    texts=$("$3" status $(seq 0 40))
    differences=$(diff <(echo "$texts") <(echo "$rendered"))
    status=$?
    check "libtavci64(3) renders statuses other than the library's (<: library, >: page): $(echo "$differences" | grep '^[<>]' | tr '\n' ' ')" $status ;;
options)
    man=$2/tavci.1 sim=$3
    # Long options named in the manual's .It lines, under each command's .Ss
    # (global: OPTIONS; sim: its Simulated host subsection).
    from_man() {
        awk -v want="$1" '
            /^\.Sh / { sh = $2; ss = "" }
            /^\.Ss / { ss = $2 }
            /^\.It Fl -/ {
                key = sh == "OPTIONS" ? (ss == "Simulated" ? "sim" : "global") : sh == "COMMANDS" ? ss : ""
                if (key == want) print "--" substr($3, 2)
            }' "$man" | sort -u
    }
    # Long options at the start of an option line of the help, in one block.
    from_help() { # FIRST_HEADING LAST_HEADING ARGS...
        local first=$1 last=$2
        shift 2
        "$sim" "$@" | awk -v first="$first" -v last="$last" '
            index($0, first) == 1 { on = 1; next }
            on && (index($0, last) == 1 || $0 == "") { exit }
            on && /^  --/ { print $1 }' | sort -u
    }
    for command in info status send recv exchange; do
        diff <(from_help options: "global options" "$command" --help) <(from_man "$command") >/dev/null
        check "the options of $command differ between --help (<) and tavci(1) (>): $(diff <(from_help options: "global options" "$command" --help) <(from_man "$command") | tr '\n' ' ')" $?
    done
    diff <(from_help "global options" "simulated host" --help) <(from_man global) >/dev/null
    check "the global options differ between --help and tavci(1)" $?
    diff <(from_help "simulated host" "exit status" --help) <(from_man sim) >/dev/null
    check "the simulated host's options differ between tavci-sim --help and tavci(1)" $? ;;
installed)
    build=$2
    prefix=$(mktemp -d)
    trap 'rm -rf "$prefix"' EXIT
    cmake --install "$build" --prefix "$prefix" >/dev/null
    check "cmake --install" $?
    for page in tavci tavci-sim tavci-send libtavci64 tavci64-sim TavCiInitialize TavCi isVmware \
        TavCiCreate TavCiOpen TavCiClose TavCiSend TavCiRecv TavCiIoctl TavCiStatusMessage \
        errormessages TavCiPrintBuffer TavCiTestFlag is_dir dev_file_probe \
        tavci64-diag tavci_diag_explain tavci_diag_describe tavci_diag_free; do
        file=$(ls "$prefix"/share/man/man[13]/"$page".[13] 2>/dev/null)
        if command -v man >/dev/null; then
            MANPATH= man -M "$prefix/share/man" -P cat "$page" 2>/dev/null | grep -q "^NAME"
        else
            [ -n "$file" ] && mandoc -Tascii "$file" | grep -q "^NAME"
        fi
        check "no manual page $page under $prefix/share/man" $?
    done
    # The documents the pages point to are installed where they say, and the README too.
    docs=$(cat "$prefix"/share/man/man[13]/*.[13] | grep -o 'share/doc/tavci64/[^ ]*[^ .,;)]' | sort -u)
    for doc in share/doc/tavci64/README.md share/doc/tavci64/python/README.md $docs; do
        [ -f "$prefix/$doc" ]
        check "$doc is not installed under $prefix" $?
    done
    grep -q examples/explain.c <<<"$docs" && grep -q docs/capture-format.md <<<"$docs"
    check "the pages name the installed examples/explain.c and docs/capture-format.md: $docs" $?
    completions=$prefix/share/bash-completion/completions
    complete_line() { # WORDS...: what completing the last word offers
        bash -c 'source /usr/share/bash-completion/bash_completion
            source "$1/${2##*/}"; shift
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            _tavci "$1" "${@: -1}" "${@: -2:1}"; echo "${COMPREPLY[*]}"' _ "$completions" "$@"
    }
    while IFS='|' read -r words offered; do
        # shellcheck disable=SC2086
        got=$(complete_line $words)
        [ "$got" = "$offered" ]
        check "completing '$words' offered '$got', not '$offered'" $?
    done <<'END'
tavci in|info
tavci e|exchange
tavci --t|--trace
tavci-sim --l|--layout
tavci recv --w|--wait
tavci --trace 2 info --|--probe --json --help
tavci-send --s|--shared
tavci help st|status
tavci-sim --host e|esxi
tavci sh|show
tavci show --j|--json
tavci capture --sn|--snaplen
tavci capture -w x.pcapng -- disow|disown
tavci-sim r|recv run
tavci-sim --replay x.pcapng e|exchange
tavci-sim --st|--strict
tavci-sim --b|--busy
tavci-sim --readiness o|on off
tavci-sim run --st|--strict
tavci-sim run --busy 0 disow|disown
END
    ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
