#!/usr/bin/env bash
# shellcheck disable=SC2016 # backquotes are Markdown here, never a command
# The links between the project's documents (tests/links.py): this tree's
# resolve, and a link to a file or a heading that is not there is caught.
set -u
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/tally.sh
. "$here/tally.sh"

test_links_between_the_documents_resolve() {
    out=$(python3 "$here/links.py" "$here/.." 2>&1)
    expect "$?: $out" "0: " "links of this tree"
}

# Each case: the document given a line 2, that line, and what the checker
# prints (nothing where every link resolves). Each document's line 1 is a
# heading; doc/guide.md's are "The fleet's status", "The `links` suite"
# and "A change" twice. doc/example.yml holds two lines, "a: 1" and "b: 2".
cases=(
    README.md '[g](doc/guide.md) [l](LICENSE) [w](https://example.invalid/x)' ''
    README.md 'see [g](doc/missing.md)' 'README.md:2: doc/missing.md: no such file'
    README.md '[g](doc/guide.md#the-fleets-status) [l](doc/guide.md#the-links-suite)' ''
    README.md '[g](doc/guide.md#the-fleet-status)' 'README.md:2: doc/guide.md#the-fleet-status: no such heading in doc/guide.md'
    README.md '[g](doc/guide.md#a-change) [h](doc/guide.md#a-change-1)' ''
    README.md '[g](doc/guide.md#a-change-2)' 'README.md:2: doc/guide.md#a-change-2: no such heading in doc/guide.md'
    README.md '[r](#is-it-well)' ''
    README.md '[d]: doc/missing.md' 'README.md:2: doc/missing.md: no such file'
    README.md '[r](#is-it-well-)' 'README.md:2: #is-it-well-: no such heading in README.md'
    README.md '`[g](missing.md)`' ''
    README.md $'```\n[g](missing.md)\n```' ''
    doc/guide.md '[r](../README.md#is-it-well)' ''
    doc/guide.md '[r](README.md)' 'doc/guide.md:2: README.md: no such file'
    ansible/README.md '[g](../doc/guide.md)' 'ansible/README.md:2: ../doc/guide.md: leaves ansible/, which is shipped alone'
    doc/guide.md $'[e](example.yml), its end:\n\n```yaml\nb: 2\n```' ''
    doc/guide.md $'[e](example.yml):\n```yaml\nb: 3\n```' "doc/guide.md:2: example.yml: the block after it is not that file's text, whole or in part"
)

test_a_broken_link_or_anchor_is_caught() {
    local i tree
    tree=$(mktemp -d)
    for ((i = 0; i < ${#cases[@]}; i += 3)); do
        rm -rf "${tree:?}"/* && mkdir -p "$tree/doc" "$tree/ansible"
        printf '# Is it well?\n' > "$tree/README.md"
        printf '## The fleet'"'"'s status\n## The `links` suite\n## A change\n## A change\n' > "$tree/doc/guide.md"
        printf '# The collection\n' > "$tree/ansible/README.md"
        printf 'a: 1\nb: 2\n' > "$tree/doc/example.yml"
        touch "$tree/LICENSE"
        sed -i "1r /dev/stdin" "$tree/${cases[i]}" <<< "${cases[i + 1]}"
        out=$(python3 "$here/links.py" "$tree" 2>&1)
        expect "$?: $out" "$([ -n "${cases[i + 2]}" ] && echo 1 || echo 0): ${cases[i + 2]}" "${cases[i]}: ${cases[i + 1]}"
    done
    rm -rf "$tree"
}

for name in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
    failures=0
    "$name"
    if [ "$failures" -eq 0 ]; then ok "$name"; else not_ok "$name"; fi
done
finish
