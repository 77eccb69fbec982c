"""The arrows between the extension's core folders: the list the build links by (SOVRA_CORE_ARROWS in
extension/CMakeLists.txt), the includes of the sources, and the drawing in docs/architecture.md say the same.

The build alone finds an include of a folder the includer's arrows do not name (its header is not on the
include path, also when the folder is reached through another: the folders link privately, so include paths
are not passed on), but not an arrow nothing uses, nor a drawing that has drifted from the list."""

import os
import re

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_CORE = os.path.join(_ROOT, "extension", "core")


def cmake_arrows():
    """{(folder, folder it points to)} from SOVRA_CORE_ARROWS."""
    text = open(os.path.join(_ROOT, "extension", "CMakeLists.txt"), encoding="utf-8").read()
    block = re.search(r"set\(SOVRA_CORE_ARROWS\s+(.*?)\)", text, re.S).group(1)
    arrows = set()
    for entry in re.findall(r'"([^"]*)"', block):
        folder, _, below = entry.partition(":")
        arrows.add((folder, None))
        arrows.update((folder, lower) for lower in below.split())
    return arrows


def include_arrows():
    """{(folder, folder whose header it includes)} over every source of extension/core."""
    folders = [name for name in os.listdir(_CORE) if os.path.isdir(os.path.join(_CORE, name))]
    home = {}
    for folder in folders:
        for name in os.listdir(os.path.join(_CORE, folder)):
            home[name] = folder
    arrows = {(folder, None) for folder in folders}
    unknown = []
    for folder in folders:
        for name in os.listdir(os.path.join(_CORE, folder)):
            path = os.path.join(_CORE, folder, name)
            for header in re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(path, encoding="utf-8", errors="replace").read(),
                                     re.M):
                if header in home:
                    if home[header] != folder:
                        arrows.add((folder, home[header]))
                elif "/" not in header and not header.endswith(".h"):
                    unknown.append("%s/%s: %s" % (folder, name, header))
    assert not unknown, "includes of no core folder's header (a header is named by its file name):\n" + "\n".join(unknown)
    return arrows


def drawn_arrows(text):
    """{(folder, folder it points to)} from the drawing under "Inside `core/`" ("A <- B": B includes A;
    either side a name or "{a, b}"; a chain "A <- B <- C" is two arrows; "(...)" is a remark)."""
    block = re.search(r"Inside `core/`:\s*```\n(.*?)```", text, re.S).group(1)
    arrows = set()
    for line in block.splitlines():
        line = re.sub(r"\(.*\)", "", line).strip()
        if not line or line.startswith("A <- B"):
            continue
        sides = [set(re.findall(r"\w+", part)) for part in line.split("<-")]
        for lower, upper in zip(sides, sides[1:]):
            arrows.update((u, None) for u in upper)
            arrows.update((lower_folder, None) for lower_folder in lower)
            arrows.update((u, lower_folder) for u in upper for lower_folder in lower)
    return arrows


def _show(arrows):
    return "\n".join("  %s -> %s" % arrow for arrow in sorted(a for a in arrows if a[1] is not None)) or "  (none)"


def test_the_includes_are_the_arrows_the_build_links_by():
    links, includes = cmake_arrows(), include_arrows()
    assert {a for a, _ in includes} == {a for a, _ in links}, "a core folder without arrows, or arrows of no folder"
    assert includes <= links, "includes no arrow of SOVRA_CORE_ARROWS allows directly:\n" + _show(includes - links)
    assert links <= includes, "arrows of SOVRA_CORE_ARROWS that no include uses:\n" + _show(links - includes)


def test_the_architecture_drawing_is_the_list():
    drawn = drawn_arrows(open(os.path.join(_ROOT, "docs", "architecture.md"), encoding="utf-8").read())
    links = cmake_arrows()
    assert drawn == links, ("docs/architecture.md draws\n" + _show(drawn - links) + "\nwhich the list has not, and "
                            "leaves out\n" + _show(links - drawn))


def test_the_drawing_reader():
    # A chain, a set on either side and a remark, as the drawing writes them.
    drawn = drawn_arrows("Inside `core/`:\n\n```\na <- {b, c} <- d   (remark <- x)\n{a, b} <- e\n\nA <- B: legend\n```\n")
    assert drawn - {(f, None) for f in "abcde"} == {
        ("b", "a"), ("c", "a"), ("d", "b"), ("d", "c"), ("e", "a"), ("e", "b")}
