#!/usr/bin/env python3
"""Checks the links between the project's documents: README.md, DEVELOPERS.md,
the guides in doc/ and the collection's ansible/README.md, under the folder
given. A relative link must name a file or folder that is there, and its
#anchor a heading of that document as GitHub renders it; a link of the
collection's README must stay inside ansible/, which is shipped alone.
A fenced code block that follows a line ending in ":" whose last link names
a file other than a document quotes that file: it must hold the file's
lines, all of them or a run of them, as they are. Prints each broken link
or quote as FILE:LINE: TARGET: why, and exits 1 if any. Links with a scheme
(https:, mailto:) are not followed."""

import glob
import os
import re
import sys
import unicodedata

DOCUMENTS = ['README.md', 'DEVELOPERS.md', 'doc/*.md', 'ansible/README.md']
SHIPPED_ALONE = 'ansible'

FENCE = re.compile(r'^ {0,3}(`{3,}|~{3,})')
CODE_SPAN = re.compile(r'(`+)(.+?)\1')
INLINE_LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE = re.compile(r'^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)')
HEADING = re.compile(r'^ {0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$')
HTML_ANCHOR = re.compile(r'<a\s[^>]*(?:name|id)="([^"]+)"')
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')
ANCHORS = {}


def prose_lines(path):
    """The lines of a Markdown file with their numbers, fenced code left out."""
    fence = None
    with open(path, encoding='utf-8') as text:
        for number, line in enumerate(text, 1):
            opening = FENCE.match(line)
            if fence:
                if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                    fence = None
            elif opening:
                fence = opening.group(1)
            else:
                yield number, line.rstrip('\n')


def slug(heading):
    """The anchor GitHub gives a heading: its text lowercased, punctuation dropped, blanks as hyphens."""
    text = CODE_SPAN.sub(r'\2', heading)
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text)
    kept = (c for c in text.lower()
            if c in ' -_' or unicodedata.category(c)[0] in 'LNM')
    return ''.join(kept).replace(' ', '-')


def anchors(path, cache=None):
    """Every anchor of a Markdown file: its headings', a repeated one numbered as GitHub does, and HTML ones."""
    cache = ANCHORS if cache is None else cache
    if path not in cache:
        found, seen = set(), {}
        for _, line in prose_lines(path):
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else '%s-%d' % (base, count))
            found.update(HTML_ANCHOR.findall(line))
        cache[path] = found
    return cache[path]


def targets(path):
    """Each link's line number and target, links inside code left out."""
    for number, line in prose_lines(path):
        line = CODE_SPAN.sub('', line)
        for target in INLINE_LINK.findall(line):
            yield number, target
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)


def quotes(path):
    """Each fenced code block that quotes a file: the number of the line before it that names the file, that
    line's last link, and the block's lines."""
    fence, named, block = None, None, []
    with open(path, encoding='utf-8') as text:
        for number, line in enumerate(text, 1):
            opening = FENCE.match(line)
            if fence:
                if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                    fence = None
                    if quoting:
                        yield quoting + (block,)
                else:
                    block.append(line.rstrip('\n'))
            elif opening:
                fence, quoting, named, block = opening.group(1), named, None, []
            elif line.strip():
                links = INLINE_LINK.findall(CODE_SPAN.sub('', line))
                named = (number, links[-1]) if line.rstrip().endswith(':') and links and links[-1] and not \
                    SCHEME.match(links[-1]) and not links[-1].partition('#')[0].endswith('.md') else None


def problems(root):
    """Each broken link under root, as FILE:LINE: TARGET: why."""
    documents = sorted({os.path.relpath(found, root)
                        for pattern in DOCUMENTS for found in glob.glob(os.path.join(root, pattern))})
    for document in documents:
        here = os.path.dirname(os.path.join(root, document))
        for number, target in targets(os.path.join(root, document)):
            if not target or SCHEME.match(target):
                continue
            where = '%s:%d: %s' % (document, number, target)
            name, _, anchor = target.partition('#')
            path = os.path.normpath(os.path.join(here, name)) if name else os.path.join(root, document)
            inside = os.path.relpath(path, root)
            if document.startswith(SHIPPED_ALONE + '/') and not inside.startswith(SHIPPED_ALONE + '/'):
                yield '%s: leaves %s/, which is shipped alone' % (where, SHIPPED_ALONE)
            elif not os.path.exists(path):
                yield '%s: no such file' % where
            elif anchor and path.endswith('.md') and anchor not in anchors(path):
                yield '%s: no such heading in %s' % (where, inside)
        for number, target, block in quotes(os.path.join(root, document)):
            path = os.path.normpath(os.path.join(here, target))
            if os.path.isfile(path):
                with open(path, encoding='utf-8') as text:
                    lines = text.read().splitlines()
                if not any(lines[start:start + len(block)] == block for start in range(len(lines) - len(block) + 1)):
                    yield '%s:%d: %s: the block after it is not that file\'s text, whole or in part' % (
                        document, number, target)


def main():
    broken = list(problems(sys.argv[1] if len(sys.argv) > 1 else '.'))
    for problem in broken:
        print(problem)
    return 1 if broken else 0


if __name__ == '__main__':
    sys.exit(main())
