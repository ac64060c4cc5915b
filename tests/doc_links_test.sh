#!/usr/bin/env bash
# doc_links.sh on small documents: the links it must take, and those it must
# find broken, naming them.
#
# usage: tests/doc_links_test.sh DOC_LINKS_SCRIPT
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs"
cat >"$work/docs/other.md" <<'EOF'
# Other

## Twice
## Twice
## `Z80DB_KERNEL`, and the rest: (notes)!
## Café — crème
## [Linked](other.md) heading ##

```sh
# not a heading
```
EOF
: >"$work/picture.png"

passed=0
failed=0
# expect_links WHAT STATUS DOCUMENT [TEXT IN THE OUTPUT]
expect_links() {
    local output status=0
    printf '%s\n' "$3" >"$work/case.md"
    output=$(bash "$script" "$work/case.md" 2>&1) || status=$?
    if [ "$status" != "$2" ] || [[ $output != *"${4-}"* ]]; then
        failed=$((failed + 1))
        printf 'FAIL: %s: status %s, wanted %s%s\n%s\n' "$1" "$status" "$2" "${4:+, saying $4}" "$output"
    else
        passed=$((passed + 1))
    fi
}

expect_links "a file" 0 '[other](docs/other.md)'
expect_links "a folder" 0 '[the docs](docs/)'
expect_links "a picture" 0 '![a picture](picture.png "its title")'
expect_links "a heading of the same file" 0 $'# Top\n\n## The part\n\n[there](#the-part)'
expect_links "a heading of another file" 0 '[there](docs/other.md#other)'
expect_links "a repeated heading, the second" 0 '[there](docs/other.md#twice-1)'
expect_links "code and punctuation left out, underscores kept" 0 \
    '[there](docs/other.md#z80db_kernel-and-the-rest-notes)'
expect_links "letters beyond ASCII kept" 0 '[there](docs/other.md#café--crème)'
expect_links "a link in a heading shown by its text" 0 '[there](docs/other.md#linked-heading)'
expect_links "a link split over lines" 0 $'see [the\nother](docs/other.md) file'
expect_links "links with a scheme not followed" 0 '[site](https://example.invalid/missing.md)'
expect_links "links in code are text" 0 $'`[x](missing.md)`\n\n```\n[x](missing.md)\n```'

expect_links "a missing file" 1 '[gone](docs/gone.md)' 'docs/gone.md: no such file'
expect_links "a missing heading of the same file" 1 $'# Top\n\n[there](#bottom)' '#bottom: no heading'
expect_links "a missing heading of another file" 1 '[there](docs/other.md#three)' 'no heading'
expect_links "a repeated heading, one too many" 1 '[there](docs/other.md#twice-2)' 'no heading'
expect_links "a comment in a code block is no heading" 1 '[there](docs/other.md#not-a-heading)' \
    'no heading'
expect_links "an anchor spelt in capitals" 1 '[there](docs/other.md#Other)' 'no heading'
expect_links "a path from the top" 1 '[there](/docs/other.md)' 'from the top'
expect_links "one broken among good ones" 1 \
    $'[a](docs/other.md) [b](docs/gone.md) [c](docs/other.md#twice)' 'docs/gone.md'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
