#!/usr/bin/env bash
# Installs the build into a scratch prefix as a user would
# (cmake --install BUILD --prefix P) and checks what lands there: the
# program, its manual page (rendered by man without a warning, every option
# of --help in it) and its bash completion (every long option of --help, and
# the values of the options that take a word, each one a value xr71 takes).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
cmake=${2:-cmake}
prefix=$(mktemp -d /tmp/xr71-install-test.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass; else fail "$what"; fi; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; echo "0 passed, 1 failed"; exit 1; }
xr71=$prefix/bin/xr71
page=$prefix/share/man/man1/xr71.1
completion=$prefix/share/bash-completion/completions/xr71
for f in "$xr71" "$page" "$completion"; do check "installed: ${f#$prefix/}" test -s "$f"; done
check "bin/xr71 is executable" test -x "$xr71"

# -V is --version.
version=$("$xr71" --version)
check "--version says xr71 and a version: '$version'" grep -qE '^xr71 [0-9]+\.[0-9]+' <<<"$version"
check "-V prints what --version does" [ "$("$xr71" -V)" = "$version" ]

# The long options and their value forms, as --help prints them.
help=$("$xr71" --help)
mapfile -t longs < <(grep -oE '^  (-[a-zA-Z], |    )--[a-z0-9-]+(=[^ ]+)?' <<<"$help" | sed -E 's/^ +(-[a-zA-Z], )?//')
check "--help lists options" [ "${#longs[@]}" -gt 10 ]

# The manual page: no warnings from groff or man, every option in it.
warnings=$(groff -man -ww -z "$page" 2>&1)
check "groff -man -ww warns of nothing: $warnings" [ -z "$warnings" ]
rendered=$(MANWIDTH=100 man --warnings -l "$page" 2>"$prefix/man.err")
check "man -l warns of nothing: $(cat "$prefix/man.err")" [ ! -s "$prefix/man.err" ]
check "man -l shows the version" grep -q "${version#xr71 }" <<<"$rendered"
# `man xr71` as a user reads it, from the installed tree: what a manual page has.
shown=$(MANPATH="$prefix/share/man" MANWIDTH=100 man xr71 2>&1)
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "MENU KEYS" "SCRIPTED INPUT" "HOST SCRIPTS" "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  check "man xr71 has the section $s" grep -qx "$s" <<<"$shown"
done
# Whether a line of stdin, blanks aside, starts with the word $1.
starts_a_line() {
  awk -v f="$1" '{ sub(/^ +/, "") } index($0, f) == 1 && (length($0) == length(f) || substr($0, length(f) + 1, 1) == " ") { found = 1 } END { exit !found }'
}
section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s) } on' <<<"$shown"; }
# Every key that the bench's main and setup menus print is in MENU KEYS.
menus=$(printf 'sqq' | "$xr71" 2>/dev/null | tr '\f' '\n')
mapfile -t keys < <(grep -oE '^  [A-Za-z0-9] (\.\.\.|- )' <<<"$menus" | cut -c3 | sort -u)
check "the menus show keys (${#keys[@]})" [ "${#keys[@]}" -gt 20 ]
for k in "${keys[@]}"; do
  check "MENU KEYS explains $k" grep -qE "^ {7}$k {6}" <<<"$(section "MENU KEYS")"
done
for k in '@x' '@{N}x' '@@'; do check "SCRIPTED INPUT explains $k" grep -qF -- "$k" <<<"$(section "SCRIPTED INPUT")"; done
# The script language: every form --help-script lists, in the manual page too.
script=$("$xr71" --help-script)
mapfile -t forms < <(grep -oE '^  [a-z][^ ]*' <<<"$script" | sed 's/^  //' | grep -v '^xr71$' | sort -u)
check "--help-script lists the language (${#forms[@]} forms)" [ "${#forms[@]}" -gt 30 ]
for f in "${forms[@]}"; do
  check "HOST SCRIPTS shows $f" starts_a_line "$f" <<<"$(section "HOST SCRIPTS")"
done
for st in 0 1 2 3 4 5 128+N; do check "EXIT STATUS explains $st" starts_a_line "$st" <<<"$(section "EXIT STATUS")"; done
check "FILES names the shared bus" grep -q /dev/shm/xr71-bus-NAME <<<"$(section FILES)"
for e in --disk-image= --bus= --iscsi= --iscsi-serve= --vcd= --host=; do
  check "EXAMPLES show $e" grep -qF -- "xr71 $e" <<<"$(section EXAMPLES)"
done
for o in "${longs[@]}"; do
  name=${o%%=*}
  check "man page shows $o" grep -qE "^ +(-[a-zA-Z], )?${name}(=| |$)" <<<"$rendered"
done

# The completion, as bash calls it: COMP_LINE up to COMP_POINT.
# shellcheck disable=SC1090
source "$completion"
check "complete -p xr71 names the function" [ "$(complete -p xr71)" = "complete -F _xr71 xr71" ]
complete_line() {
  COMP_LINE="xr71 $1"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _xr71 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}"
}
for o in "${longs[@]}"; do
  name=${o%%=*}
  want=$name
  [[ $o == *=* ]] && want="$name="
  check "completing ${name} offers $want" grep -qxF -- "$want" <<<"$(complete_line "$name")"
done
check "completing - offers every long option" [ "$(complete_line - | grep -c '^--')" -eq "${#longs[@]}" ]

# Values: the words of a form like a|b|c, and of --disk-parity-error's PHASE.
words_of() { complete_line "$1=" | tr '\n' ' ' | sed 's/ $//'; }
hang_form=$(printf '%s\n' "${longs[@]}" | grep '^--disk-hang=' | cut -d= -f2)
check "--disk-hang= completes its form's words ($hang_form): $(words_of --disk-hang)" \
  [ "$(words_of --disk-hang)" = "${hang_form//|/ }" ]
check "--disk-parity-error= completes the phases: $(words_of --disk-parity-error)" \
  [ "$(words_of --disk-parity-error)" = "data: status: message:" ]
check "--disk-hang=st completes status" [ "$(complete_line --disk-hang=st)" = status ]
check "--no-chip= completes nothing" [ -z "$(complete_line --no-chip=)" ]
# Every word offered is a value xr71 takes (a number after a trailing colon).
for o in "${longs[@]}"; do
  [[ $o == *=* && $o != *=FILE ]] || continue
  name=${o%%=*}
  for w in $(words_of "$name"); do
    [[ $w == *: ]] && w="${w}0"
    "$xr71" "$name=$w" --help >/dev/null 2>&1
    check "xr71 takes the completed $name=$w" [ $? -eq 0 ]
  done
done
# File names for FILE values; without = among the word breaks the whole
# word is replaced, option included.
mkdir "$prefix/work" && touch "$prefix/work/run.vcd" && cd "$prefix/work" || exit 1
check "--vcd=r completes a file name" [ "$(complete_line --vcd=r)" = run.vcd ]
COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
check "the whole word without = as a word break" [ "$(complete_line --disk-hang=re)" = --disk-hang=reselect ]
check "and a whole file word" [ "$(complete_line --trace=r)" = --trace=run.vcd ]
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
# A file name with a space is one reply, however the word was quoted, and
# a value may be the next word (as xr71 takes it: --trace FILE).
touch "my run.vcd"
replies() { complete_line "$1" | wc -l; }
for line in '--vcd=my' '--vcd=my\ r' '--vcd="my r' "--vcd='my" '--trace my' '--trace my\ ' "--vcd 'my r"; do
  check "completing $line offers 'my run.vcd' whole: $(complete_line "$line" | tr '\n' '|')" \
    [ "$(complete_line "$line")" = "my run.vcd" ]
done
check "--trace r completes run.vcd" [ "$(complete_line '--trace r')" = run.vcd ]
check "--disk-hang re completes reselect" [ "$(complete_line '--disk-hang re')" = reselect ]
check "--disk-hang then a space offers its form's words: $(complete_line '--disk-hang ' | tr '\n' ' ')" \
  [ "$(complete_line '--disk-hang ' | tr '\n' ' ' | sed 's/ $//')" = "${hang_form//|/ }" ]
check "a switch takes no value: --no-chip --no-c offers --no-chip" [ "$(complete_line '--no-chip --no-c')" = --no-chip ]
check "an option after a value: --trace x --vcd-l offers --vcd-limit=" [ "$(complete_line '--trace x --vcd-l')" = --vcd-limit= ]
# Each value offered as the next word, xr71 takes as the next word.
for o in "${longs[@]}"; do
  [[ $o == *=* && $o != *=FILE ]] || continue
  name=${o%%=*}
  for w in $(complete_line "$name "); do
    [[ $w == *: ]] && w="${w}0"
    "$xr71" "$name" "$w" --help >/dev/null 2>&1
    check "xr71 takes the completed $name $w" [ $? -eq 0 ]
  done
done

# The same in an interactive bash, Tab pressed as a user presses it: the
# shell quotes the name it puts in, and the program gets it whole.
mapfile -t got < <(python3 "$here/completion_pty.py" "$completion" "$prefix/work" \
  '--vcd=my' '--trace my' '--vcd my\ r' "--trace 'my" '--disk-hang re' '--disk-parity-error st')
want=('<--vcd=my run.vcd>' '<--trace><my run.vcd>' '<--vcd><my run.vcd>' '<--trace><my run.vcd>'
  '<--disk-hang><reselect>' '<--disk-parity-error><status:>')
for k in "${!want[@]}"; do
  check "Tab in bash gives ${want[k]}: ${got[k]:-nothing}" [ "${got[k]:-}" = "${want[k]}" ]
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
