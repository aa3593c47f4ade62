#!/usr/bin/env python3
"""Every relative link in canhub's documentation resolves: README.md, docs/*.md and
python/README.md, in the source tree or where an install put them (the same places relative to
each other, since README links into docs/ and python/). A link names a file or folder that
exists, and its #anchor, if any, a heading of the page it points to, spelled as GitHub makes
heading anchors. Code (fenced or indented blocks, `spans`) holds no links.

    doc_links.py ROOT          check the pages under ROOT; one line per broken link, exit 1
    doc_links.py --self-test   the check finds the broken links of a small tree of its own
"""
import os
import re
import sys
import tempfile

PAGES = ["README.md", "python/README.md"]
LINK = re.compile(r'!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r"(`+)[\s\S]*?\1")


def pages_under(root):
    found = [page for page in PAGES if os.path.isfile(os.path.join(root, page))]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted("docs/" + name for name in os.listdir(docs) if name.endswith(".md"))
    return found


def prose(text):
    """The text without its code: fenced blocks, indented blocks and code spans."""
    kept, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") or line.startswith("\t"):
            kept.append("")
            continue
        kept.append(line)
    return CODE_SPAN.sub("", "\n".join(kept))


def anchors(path):
    """The anchors GitHub gives the headings of a page: lower case, punctuation dropped, spaces
    as hyphens, a repeated one numbered; and those a page sets itself with <a id="...">, which
    GitHub keeps too."""
    seen, result = {}, set()
    with open(path, encoding="utf-8") as page:
        text = page.read()
    for line in prose_keeping_headings(text):
        result.update(re.findall(r'<a\s+(?:id|name)="([^"]+)"', line))
        match = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def prose_keeping_headings(text):
    fenced = False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif not fenced:
            yield line


def check(root):
    broken = []
    pages = pages_under(root)
    if "README.md" not in pages:
        return ["README.md: missing"]
    for page in pages:
        path = os.path.join(root, page)
        with open(path, encoding="utf-8") as source:
            text = prose(source.read())
        for number, line in enumerate(text.split("\n"), 1):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue  # http:, https:, mailto: are not ours to check
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                where = f"{page}:{number}: {target}"
                if not os.path.exists(linked):
                    broken.append(f"{where}: no such file")
                elif anchor and os.path.isfile(linked) and linked.endswith(".md") and anchor not in anchors(linked):
                    broken.append(f"{where}: no heading with the anchor #{anchor}")
    return broken


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "python"))
        files = {
            "README.md": "# Top\n\n## Which canhub.dll: the C runtime\n\n"
                         "[ok](docs/a.md) [ok](docs/a.md#testing-a-hosts-recovery) [ok](#top)\n"
                         "[ok](#which-canhubdll-the-c-runtime) [ok](python/README.md) [ok](https://example.org/x)\n"
                         "[ok](docs/a.md#set-here)\n"
                         "[gone](docs/gone.md) [bad anchor](docs/a.md#nowhere)\n"
                         "`[code](nowhere.md)`\n\n    [indented code](nowhere.md)\n\n```\n[fenced](nowhere.md)\n```\n",
            "docs/a.md": "# Testing a host's recovery\n\n[back](../README.md#top) [self](#missing)\n"
                         "<a id=\"set-here\"></a>A paragraph with an anchor of its own.\n",
            "python/README.md": "[up](../docs/a.md) [gone](../docs/b.md)\n",
        }
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        got = check(root)
        want = [
            "README.md:8: docs/gone.md: no such file",
            "README.md:8: docs/a.md#nowhere: no heading with the anchor #nowhere",
            "python/README.md:1: ../docs/b.md: no such file",
            "docs/a.md:3: #missing: no heading with the anchor #missing",
        ]
        if sorted(got) != sorted(want):
            print("the check found:\n  " + "\n  ".join(got) + "\nwhere it should find:\n  " + "\n  ".join(want))
            return 1
    print("the check finds the broken links, and only those")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    broken = check(argv[1])
    for line in broken:
        print(f"broken link: {line}")
    if broken:
        return 1
    print(f"every relative link resolves in {len(pages_under(argv[1]))} pages under {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
