# shellcheck shell=bash
# The commands of README.md, read from it so that CI runs them as a reader
# copies them: what the README says and what CI runs cannot drift apart.
# Sourced by .ci/run and .ci/packages, from the top of the clone.

# The commands of the sh blocks of a document's section, one a line, comments
# left out.   doc_commands FILE HEADING
doc_commands() {
    awk -v heading="## $2" '$0 == heading { inside = 1; next } /^## / { inside = 0 } inside' "$1" |
        sed -n '/^```sh$/,/^```$/p' | sed '/^```/d; /^#/d; /^[[:space:]]*$/d'
}

# The commands of the README's Quick start.
readme_quick_start() {
    doc_commands README.md "Quick start"
}

# The commands that install Debian packages named in the README's prose (not
# the downloads), one a line: what a reader installs before building.
readme_package_installs() {
    grep -o '`sudo apt-get install [^`./]*`' README.md | tr -d '`'
}

# The command of the Install table's row whose download cell matches an
# extended regular expression: the first code in its last cell.
#   readme_install_command 'z80db_.*\.deb'
readme_install_command() {
    awk -F ' [|] ' -v download="$1" '/^\| / && NF >= 3 && $2 ~ download { print $3; exit }' README.md |
        sed -n 's/^`\([^`]*\)`.*/\1/p'
}

# Runs one command of the README as written, saying it first, with no input to
# answer a question with (a question fails the command rather than waiting).
readme_run() {
    # A heading or a row renamed in the document finds nothing: that is a failure.
    [ -n "$1" ] || { echo "no command found in the document where CI looks for one" >&2; return 1; }
    printf '+ %s\n' "$1"
    bash -c "$1" </dev/null
}
