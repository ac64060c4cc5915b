#!/usr/bin/env bash
# Every relative link of the given Markdown files leads to a file or folder that
# exists, and every #anchor to a heading of the Markdown file it names (the file
# itself for a bare #anchor). Anchors are made of headings as GitHub makes them:
# the heading's text as shown, in lower case, without punctuation but hyphens and
# underscores, spaces turned into hyphens, and -1, -2... after a repeated one.
# Links in code (spans and fenced blocks) are text, and links with a scheme
# (https:, mailto:) lead outside: neither is checked.
#
# usage: tests/doc_links.sh FILE.md...
set -u
# Letters are letters in any script, as for GitHub.
export LC_ALL=C.UTF-8

# The patterns, kept in variables as bash wants them.
fence='^ {0,3}(```|~~~)'
heading='^ {0,3}#{1,6}[[:space:]]+(.*)$'
closing_hashes='^(.*[^[:space:]])[[:space:]]+#+[[:space:]]*$'
shown_link='!?\[([^]]*)\]\([^)]*\)'
code_span='`[^`]*`'
link_target='\]\(([^)[:space:]]*)([[:space:]]+"[^"]*")?\)'
scheme='^[A-Za-z][A-Za-z0-9+.-]*:'

# The anchors of a Markdown file, one a line.
anchors_of() {
    local line text slug candidate in_code=0
    local -A taken=()
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ $line =~ $fence ]]; then
            in_code=$((1 - in_code))
            continue
        fi
        ((in_code)) && continue
        [[ $line =~ $heading ]] || continue
        text=${BASH_REMATCH[1]}
        # A closing run of # is not part of the heading.
        [[ $text =~ $closing_hashes ]] && text=${BASH_REMATCH[1]}
        # The text as shown: a link or an image by its text, code without its
        # backticks, emphasis without its stars.
        while [[ $text =~ $shown_link ]]; do
            text=${text/"${BASH_REMATCH[0]}"/"${BASH_REMATCH[1]}"}
        done
        text=${text//\`/}
        text=${text//\*/}
        slug=${text,,}
        slug=${slug//[^[:alnum:] _-]/}
        slug=${slug// /-}
        candidate=$slug
        while [[ -n ${taken[$candidate]+set} ]]; do
            taken[$slug]=$((taken[$slug] + 1))
            candidate=$slug-${taken[$slug]}
        done
        taken[$candidate]=0
        printf '%s\n' "$candidate"
    done <"$1"
}

declare -A anchors=()
broken=0
checked=0
for file in "$@"; do
    folder=$(dirname "$file")
    number=0
    in_code=0
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if [[ $line =~ $fence ]]; then
            in_code=$((1 - in_code))
            continue
        fi
        ((in_code)) && continue
        while [[ $line =~ $code_span ]]; do
            line=${line/"${BASH_REMATCH[0]}"/}
        done
        while [[ $line =~ $link_target ]]; do
            line=${line/"${BASH_REMATCH[0]}"/}
            target=${BASH_REMATCH[1]}
            [[ $target =~ $scheme ]] && continue
            checked=$((checked + 1))
            path=${target%%#*}
            anchor=
            [[ $target == *"#"* ]] && anchor=${target#*#}
            if [ -z "$path" ]; then
                resolved=$file
            elif [[ $path == /* ]]; then
                echo "$file:$number: $target: a path from the top of the repository, which only some sites resolve"
                broken=$((broken + 1))
                continue
            else
                resolved=$folder/$path
            fi
            if [ ! -e "$resolved" ]; then
                echo "$file:$number: $target: no such file"
                broken=$((broken + 1))
                continue
            fi
            [ -n "$anchor" ] || continue
            if [[ $resolved != *.md ]]; then
                echo "$file:$number: $target: an anchor in a file that is not Markdown"
                broken=$((broken + 1))
                continue
            fi
            key=$(realpath "$resolved")
            [[ -n ${anchors[$key]+set} ]] || anchors[$key]=$(anchors_of "$resolved")
            if ! grep -qxF -- "$anchor" <<<"${anchors[$key]}"; then
                echo "$file:$number: $target: no heading there makes the anchor #$anchor"
                broken=$((broken + 1))
            fi
        done
    done <"$file"
done
echo "$checked relative links checked in $# files, $broken broken"
[ "$broken" -eq 0 ]
