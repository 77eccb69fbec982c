"""Writes extension/test/view_body_parse_trees.hpp: DuckDB's parse trees of the view bodies the C++ tests read.

The views read a body's SQL through DuckDB's parse tree (json_serialize_sql); the C++ tests run without
DuckDB, so they read trees captured once from each DuckDB release the package supports. Run with one
Python interpreter per release (each with its DuckDB installed):

    python scripts/view_body_parse_trees.py .venv/bin/python v156/bin/python

Query locations and members holding nothing (null, "", [], false) are left out to keep the file small;
the reader treats a missing member as an empty one.
"""

import json
import os
import subprocess
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_OUT = os.path.join(_ROOT, "extension", "test", "view_body_parse_trees.hpp")

# Every body a C++ test reads (captured from the first release given); the first READ_ON_EACH_RELEASE, whose
# reading is checked on every release, are captured from each.
READ_ON_EACH_RELEASE = 7
BODIES = [
    'SELECT e.s, r.t FROM e JOIN "R" AS r ON e.t = r.s WHERE e.s <> 0',
    'SELECT x.id AS "id", z.id FROM node AS x CROSS JOIN node z, e l WHERE l.s = x.id AND l.t = z.id',
    "select distinct a.k from main.a inner join b on (a.k = b.k and a.v = b.v) where (a.v >= 2);",
    "SELECT 'o''b' AS tag, -1.5e3, TRUE, NULL, s FROM e WHERE t IS NOT NULL AND s IS NULL AND t != -2 AND s == 'x'",
    'SELECT "A"."Odd ""col""" FROM "Main"."T" AS "A"',
    "SELECT s FROM e WHERE s < 1 AND s <= 2 AND s > 0 AND s >= t AND 3 = s",
    "SELECT 1.5, 0.005, -2.25, 12345678901234567890, -9223372036854775808, 9007199254740993, false FROM e",
    "SELECT e.s, f.t AS u FROM e JOIN f ON e.t = f.s WHERE f.t > 1",
    "SELECT e.s FROM e JOIN f AS e ON e.s = e.t",
    "SELECT a.s FROM e AS a JOIN e AS b ON a.t = b.s",
    "SELECT v.s FROM e JOIN v ON e.s = v.s",
    "SELECT s FROM e JOIN f ON e.t = f.s",
    "SELECT e.u FROM e",
    "SELECT g.s FROM g",
    "SELECT e.s, e.t FROM e JOIN v ON e.t = v.s",
    "SELECT count(s) FROM e",
    "SELECT * FROM e",
    "SELECT s FROM e WHERE s IN (1)",
    "SELECT s FROM e",
    "SELECT s, t FROM e",
    'SELECT e.s, r.t FROM e JOIN "R" AS r ON e.t = r.s',
    'SELECT e.t FROM "W" AS w JOIN e ON e.s = w.s',
    'SELECT e.t FROM "W" AS p JOIN e ON e.s = p.k',
    'SELECT n.id FROM "W" AS p JOIN road AS r ON r.s = p.k JOIN node AS n ON r.t = n.id',
    "SELECT e.s, f.u FROM e JOIN f ON e.s = f.s",
    'SELECT "x"."id" AS "id", z.id FROM node AS x CROSS JOIN node AS z CROSS JOIN e AS l CROSS JOIN "R" AS r '
    "WHERE l.s = x.id AND l.t = r.s AND r.t = z.id AND l.s <> 'o''b'",
]

_CAPTURE = """
import duckdb, json, sys
con = duckdb.connect()
bodies = json.load(sys.stdin)
print(json.dumps({"release": duckdb.__version__,
                  "trees": [con.execute("SELECT json_serialize_sql(?)", [b]).fetchone()[0] for b in bodies]}))
"""


def _compact(value):
    if isinstance(value, dict):
        kept = {}
        for key, member in value.items():
            if key.startswith("query_location"):
                continue
            member = _compact(member)
            if member is None or member is False or (isinstance(member, (str, list, dict)) and not member):
                continue
            kept[key] = member
        return kept
    if isinstance(value, list):
        return [_compact(v) for v in value]
    return value


def _cpp_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    releases = []
    for python in argv:
        bodies = BODIES if not releases else BODIES[:READ_ON_EACH_RELEASE]
        done = subprocess.run([python, "-c", _CAPTURE], input=json.dumps(bodies), capture_output=True, text=True,
                              check=True)
        captured = json.loads(done.stdout)
        # Python's integers are exact, so 64-bit values are written back as DuckDB printed them.
        trees = [json.dumps(_compact(json.loads(t)), separators=(",", ":"))
                 for t in captured["trees"]]
        releases.append((captured["release"], trees))
    lines = [
        "// Written by scripts/view_body_parse_trees.py (run it again to capture another release): DuckDB's",
        "// parse trees (json_serialize_sql) of the view bodies the tests read, one list per release, query",
        "// locations and members holding nothing left out.",
        "#pragma once",
        "",
        "#include <map>",
        "#include <stdexcept>",
        "#include <string>",
        "#include <vector>",
        "",
        "namespace captured {",
        "",
        "struct Release {",
        "\tconst char *duckdb;",
        "\tstd::map<std::string, std::string> trees; // body SQL -> its parse tree",
        "};",
        "",
        "inline const std::vector<Release> &Releases() {",
        "\tstatic const std::vector<Release> releases = {",
    ]
    for release, trees in releases:
        lines.append("\t    {" + _cpp_text(release) + ",")
        lines.append("\t     {")
        for body, tree in zip(BODIES, trees):
            lines.append("\t         {" + _cpp_text(body) + ",")
            lines.append("\t          " + _cpp_text(tree) + "},")
        lines.append("\t     }},")
    lines += [
        "\t};",
        "\treturn releases;",
        "}",
        "",
        "// The tree of `sql` captured from the first release; throws when none was (add the body to the script).",
        "inline const std::string &TreeOf(const std::string &sql) {",
        "\tauto &trees = Releases().front().trees;",
        "\tauto found = trees.find(sql);",
        "\tif (found == trees.end()) {",
        "\t\tthrow std::runtime_error(\"no parse tree captured for: \" + sql);",
        "\t}",
        "\treturn found->second;",
        "}",
        "",
        "} // namespace captured",
        "",
    ]
    with open(_OUT, "w") as out:
        out.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
