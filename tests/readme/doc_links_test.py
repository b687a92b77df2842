#!/usr/bin/env python3
"""Every relative link of the documents (README.md, CONTRIBUTING.md, ARCHITECTURE.md,
CHANGELOG.md, docs/**/*.md) names a file or folder of the tree, and every #anchor a
heading of the page it points into, as GitHub makes anchors of headings.

    doc_links_test.py --root .
"""
import argparse
import glob
import os
import re
import sys
import tempfile
import unittest

ROOT = None
PAGES = ["README.md", "CONTRIBUTING.md", "ARCHITECTURE.md", "CHANGELOG.md", "docs/**/*.md"]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def prose(text):
    """The lines outside code blocks, fenced or indented: those are examples, not
    links or headings."""
    fenced, code, blank = False, False, True
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if line.strip() == "":
            blank = True
            continue
        code = line.startswith("    ") and (blank or code)
        blank = False
        if not fenced and not code:
            yield line


def anchors(text):
    """The anchors GitHub gives the headings of a page: lower case, punctuation
    dropped, blanks made hyphens, a repeated one numbered -1, -2, ..."""
    seen, result = {}, set()
    for line in prose(text):
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", match.group(1)).replace("`", "")  # a link keeps its text
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else "%s-%d" % (slug, count))
    return result


def headings_of(path, cache):
    if path not in cache:
        with open(path, encoding="utf-8") as page:
            cache[path] = anchors(page.read())
    return cache[path]


def broken_links(root, patterns=PAGES):
    """(page, target, why) of every link that does not resolve."""
    broken, cache = [], {}
    pages = sorted({p for pattern in patterns for p in glob.glob(os.path.join(root, pattern), recursive=True)})
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for line in prose(text):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):  # code spans hold no links
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto: ...
                    continue
                path, _, anchor = target.partition("#")
                where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                name = os.path.relpath(page, root)
                if not os.path.exists(where):
                    broken.append((name, target, "no such file"))
                elif anchor and (not where.endswith(".md") or anchor not in headings_of(where, cache)):
                    broken.append((name, target, "no such heading"))
    return broken


class RepositoryLinks(unittest.TestCase):
    def test_every_link_and_anchor_resolves(self):
        broken = broken_links(ROOT)
        self.assertEqual([], ["%s: %s (%s)" % b for b in broken])

    def test_the_pages_are_there(self):
        for page in ("README.md", "CONTRIBUTING.md", "ARCHITECTURE.md", "docs/zylgate/index.md"):
            self.assertTrue(os.path.isfile(os.path.join(ROOT, page)), page)


class Checker(unittest.TestCase):
    """The checker on pages of its own: it must find what is broken and only that."""

    def check(self, files):
        with tempfile.TemporaryDirectory() as folder:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(text)
            return sorted((page, target) for page, target, _ in broken_links(folder, ["*.md", "docs/**/*.md"]))

    def test_anchors_as_github_makes_them(self):
        text = "# Read, write & trace\n## `zylgate --check`\n## Notes\n## Notes\n## [Python](x.md) and C++\n"
        self.assertEqual({"read-write--trace", "zylgate---check", "notes", "notes-1", "python-and-c"}, anchors(text))

    def test_broken_files_and_anchors_are_found_and_code_is_left_alone(self):
        found = self.check({
            "README.md": "# Top\n[ok](docs/a.md#part-one) [ok](#top) [ok](docs/) [web](https://example.org/#x)\n"
                         "[gone](docs/b.md) [bad anchor](docs/a.md#part-two) [self](#nowhere)\n"
                         "`[in code](missing.md)`\n\n    [indented](missing.md)\n\n```\n[fenced](missing.md)\n```\n",
            "docs/a.md": "# Page\n## Part one\n[up](../README.md#top) [up bad](../README.md#bottom)\n",
        })
        self.assertEqual([("README.md", "#nowhere"), ("README.md", "docs/a.md#part-two"), ("README.md", "docs/b.md"),
                          ("docs/a.md", "../README.md#bottom")],
                         found)


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
