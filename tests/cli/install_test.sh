#!/usr/bin/env bash
# `cmake --install` puts the command-line host, its man page and its bash
# completion where man and bash-completion look; the installed program runs,
# the man page renders without warnings, and the completion completes.
#   install_test.sh BUILD_DIR WORK
set -eu
build=$1 work=$2
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/quillmere share/man/man1/quillmere.1.gz share/bash-completion/completions/quillmere; do
    [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$work/prefix/bin/quillmere" --version | grep -q "^quillmere " || { echo "the installed quillmere does not run"; exit 1; }
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/prefix/share/man/man1/quillmere.1.gz" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$work/prefix/share/man/man1/quillmere.1.gz" 2>/dev/null | grep -q "Permission denied opening the device" \
    || { echo "the man page lacks the exit statuses"; exit 1; }

complete_words() {  # words... : what the completion offers for the last word
    bash -c '
        _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
        _filedir() { COMPREPLY=(FILE); }
        source "$0"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _quillmere
        echo "${COMPREPLY[*]}"' "$work/prefix/share/bash-completion/completions/quillmere" "$@"
}
[ "$(complete_words quillmere ve)" = "verify version" ] || { echo "completion of commands: $(complete_words quillmere ve)"; exit 1; }
[ "$(complete_words quillmere update --dr)" = "--dry-run" ] || { echo "completion of options"; exit 1; }
[ "$(complete_words quillmere update x)" = "FILE" ] || { echo "completion of the file"; exit 1; }
[ "$(complete_words quillmere st)" = "station" ] || { echo "completion of station: $(complete_words quillmere st)"; exit 1; }
[ "$(complete_words quillmere line f)" = "firmware" ] || { echo "completion of line's commands"; exit 1; }
[ "$(complete_words quillmere station j)" = "FILE" ] || { echo "completion of the job file"; exit 1; }
echo "installed: quillmere, quillmere(1), bash completion"
