"""Timing of sovra_compile_ast on typical query texts (run by hand, not a test).

    python bench/bench_compile.py [path/to/sovra.duckdb_extension]
    python bench/bench_compile.py --cold [--rounds 7] [--batch 300] OLD.duckdb_extension [NEW.duckdb_extension ...]

Without --cold it prints, per query, the time of one compile measured two ways: a statement per compile
(includes DuckDB's statement overhead) and 20 000 compiles in one statement. Both mostly read the kept compile
of the same text (the extension keeps a connection's compiles by text), so they time the call, not the compiler.

--cold times the compiler itself, per query shape: each compile is of a text no compile has seen, the same
query with its variables renamed (p -> pz17), which the compiler does the same work for (checked: the SQL of
each renamed text, with the names put back, is the SQL of the query as written). Each round runs one child
process per build given, the builds alternated; each child times `batch` fresh texts of each shape in one
statement (cold), and the same number of calls of one text it compiled before (warm: the call, the statement
and the kept compile's look-up). Printed: per shape and build, the medians over the rounds of the cold and warm
time of one call, and cold - warm, the compiler's own cost per compile. A kept compile past the keeper's 256
also costs the look-up of the oldest to drop (a scan of the 256), which the cold time includes.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

import duckdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension")

SETUP = [
    "CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, age INTEGER, employer_id INTEGER)",
    "CREATE TABLE company(id INTEGER PRIMARY KEY, title VARCHAR)",
    "CREATE TABLE knows(src INTEGER, tgt INTEGER, since INTEGER)",
    "CREATE TABLE nick(person_id INTEGER, nick VARCHAR)",
    "CREATE TABLE follows(id INTEGER, src INTEGER, dst INTEGER)",
]
REGISTRATIONS = [
    ("sovra_register_concept", ("Person", "person", "id", "")),
    ("sovra_register_concept", ("Company", "company", "id", "")),
    ("sovra_register_property", ("Person", "name", "name")),
    ("sovra_register_property", ("Person", "age", "age")),
    ("sovra_register_property", ("Company", "title", "title")),
    ("sovra_register_relationship", ("Person", "employer", "Company", "FK:employer_id")),
    ("sovra_register_relationship", ("Person", "knows", "Person", "JT:knows:src:tgt#since")),
    ("sovra_register_relationship", ("Person", "nickname", "", "JV:nick:person_id:nick")),
    ("sovra_register_concept", ("Follows", "follows", "id", "")),
    ("sovra_register_relationship", ("Follows", "src", "Person", "FK:src")),
    ("sovra_register_relationship", ("Follows", "dst", "Person", "FK:dst")),
]

# degree(p, d) over Person and its follows edges, its node set (of) p.
DEGREE_OF_P = ("[14,degree,p,[5,,d][16,degree,,[5,,node][5,,node_degree][5,node_concept,Person]"
               "[5,edge_concept,Follows][5,src_concept,Person][5,dst_concept,Person][5,src_rel,src][5,dst_rel,dst]"
               "[5,weight_rel,][5,directed,1][5,weighted,0][5,aggregator,][5,param_of,p]]]")

QUERIES = {
    "filter": "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    "fk-join": "[9,,,[10,,,[1,name,p][1,title,c]][11,,,][12,,,][13,,,[0,p,Person][0,c,Company[1,employer,p]]][15,,,]]",
    "bridge+negation": "[9,,,[10,,,[7,a,,[1,name,p]][7,b,,[1,name,q]][1,since,q,[16,bridge,knows,[5,,p]]]][11,,,"
    "[14,knows,p,[5,,q]][4,%7C,,[2,%21%3D,,[1,age,p][5,,30]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]]"
    "[12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]",
    "aggregate+top": "[9,,,[10,,,[1,title,c][7,n,,[6,count,,[0,p,Person]]]][11,,,[14,employer,p,[5,,c]]"
    "[2,=,,[5,,1][5,,1]]][12,,,[1,title,c]][13,,,[0,c,Company][0,p,Person]][15,,,]"
    "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[6,count,,[0,p,Person]]]]]",
    # A negation of conjuncts, two of them reading one bridge member, beside a property and a value test.
    "negated-members": "[9,,,[10,,,[1,name,p]][11,,,[6,NOT,,[3,%26,,[3,%26,,[3,%26,,"
    "[2,%21%3D,,[1,knows,p][5,,1]][2,%21%3D,,[1,knows,p][5,,2]]][2,%3E,,[1,age,p][5,,30]]]"
    "[2,%3D,,[1,nickname,p][5,,%27x%27]]]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    # A node set filtered by its own property, the query's rows ranked by another.
    "node-set-ranked": "[9,,,[10,,,[1,id,p][0,d,Primitive]][11,,," + DEGREE_OF_P + "[2,%3E,,[1,age,p][5,,30]]"
    "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]][5,,3]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    # Grouped by an entity whose aggregate reads the rows joined to it by their key column (eager groups).
    "grouped-per-entity": "[9,,,[10,,,[1,title,c][7,n,,[6,count,,[0,p,Person]]]][11,,,[14,employer,p,[5,,c]]"
    "[2,%3E,,[1,age,p][5,,30]]][12,,,[0,c,Company]][13,,,[0,c,Company][0,p,Person]][15,,,]]",
    "value-relationship": "[9,,,[10,,,[1,name,p]][11,,,[2,%3D,,[1,nickname,p][5,,%27annie%27]]][12,,,]"
    "[13,,,[0,p,Person]][15,,,]]",
    # A count per company title beside the count of every employed person (a scalar total, written last).
    "scalar-total": "[9,,,[10,,,[1,title,c][7,n,,[6,count,,[0,p,Person]]][7,t,,[6,count,,[0,p,Person]"
    "[5,sovra_scalar_agg,true]]]][11,,,[14,employer,p,[5,,c]]][12,,,[1,title,c]][13,,,[0,c,Company][0,p,Person]]"
    "[15,,,]]",
    # People who know nobody over 35: an existence test whose filters bind a value of their own.
    "existence-test": "[9,,,[10,,,[1,name,p]][11,,,[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]]"
    "[2,%3D%3D,,[0,y,Primitive][1,age,k]][2,%3E,,[0,y,Primitive][5,,35]]]][5,,0]]][12,,,][13,,,[0,p,Person][0,k,Person]]"
    "[15,,,]]",
    # People whom no person k employed by a company z (optional) titled with their name knows of: the outer join in
    # the existence test reads the enclosing row's name from a row of its own.
    "enclosing-outer-join": "[9,,,[10,,,[1,name,p]][11,,,[2,%3D%3D,,[6,count,,[0,k,Person][11,,,"
    "[14,employer,k,[5,,z]][2,%3D%3D,,[1,title,z][1,name,p]]]][5,,0]]][12,,,]"
    "[13,,,[0,p,Person][0,k,Person][0,z,Company[5,optional,true]]][15,,,]]",
    # Nicknames per name of a variable no source gives, which the filters name.
    "named-variable": "[9,,,[10,,,[1,name,p][6,count,,[1,nickname,q]]][11,,,[2,%3D%3D,,[0,q,Person][0,p,Person]]]"
    "[12,,,[1,name,p]][13,,,[0,p,Person]][15,,,]]",
}


def connect(path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + path.replace("'", "''") + "'")
    for statement in SETUP:
        con.execute(statement)
    for function, args in REGISTRATIONS:
        con.execute(f"SELECT {function}({', '.join('?' for _ in args)});", list(args)).fetchall()
    return con


# The queries' variables, and a bridge's name that spells two of them.
_VARIABLES = {"p", "q", "c", "k", "y", "d"}
_FIELD = re.compile(r"(?<=[\[,])([A-Za-z_][A-Za-z0-9_]*)(?=[\],])")
_BRIDGE = re.compile(r"\b(jt_)([a-z])(%01\w+%01)([a-z])\b")


def renamed(text, suffix):
    """`text` with each of its variables renamed by `suffix` (p -> pz17)."""
    text = _BRIDGE.sub(lambda m: m.group(1) + m.group(2) + suffix + m.group(3) + m.group(4) + suffix, text)
    return _FIELD.sub(lambda m: m.group(1) + suffix if m.group(1) in _VARIABLES else m.group(1), text)


def named_back(sql, suffix):
    return sql.replace(suffix, "")


def cold_child(path, batch):
    """Per shape, the time of one call on fresh texts (cold) and on one text compiled before (warm), in us."""
    con = connect(path)
    con.execute("SET threads = 1")
    compile_all = "SELECT count(sovra_compile_ast(t)) FROM unnest(?::VARCHAR[]) AS u(t)"
    out = {}
    for n, (name, text) in enumerate(QUERIES.items()):
        plain = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
        check = f"z{n}x0"
        same = con.execute("SELECT sovra_compile_ast(?)", [renamed(text, check)]).fetchone()[0]
        if named_back(same, check) != plain:
            raise SystemExit(f"{name}: the renamed query compiles to other SQL")
        fresh = [renamed(text, f"z{n}x{i + 1}") for i in range(batch)]
        start = time.perf_counter()
        con.execute(compile_all, [fresh]).fetchall()
        cold = (time.perf_counter() - start) / batch
        start = time.perf_counter()
        con.execute(compile_all, [[text] * batch]).fetchall()
        warm = (time.perf_counter() - start) / batch
        out[name] = (cold * 1e6, warm * 1e6)
    return out


def cold(builds, rounds, batch):
    times = {build: {name: ([], []) for name in QUERIES} for build in builds}
    for _ in range(rounds):
        for build in builds:
            answer = subprocess.run([sys.executable, __file__, "--child", build, "--batch", str(batch)],
                                    check=True, capture_output=True, text=True).stdout
            for name, (c, w) in json.loads(answer).items():
                times[build][name][0].append(c)
                times[build][name][1].append(w)
    print(f"{'shape':<20} {'build':<6} {'cold us':>9} {'warm us':>9} {'compiler us':>12}")
    for name in QUERIES:
        for i, build in enumerate(builds):
            c = statistics.median(times[build][name][0])
            w = statistics.median(times[build][name][1])
            print(f"{name:<20} {'#' + str(i + 1):<6} {c:>9.1f} {w:>9.1f} {c - w:>12.1f}")
    for i, build in enumerate(builds):
        print(f"#{i + 1}: {build}")


def warm(path):
    con = connect(path)
    print(f"{'query':<20} {'per statement':>14} {'amortised':>12}")
    for name, text in QUERIES.items():
        con.execute("SELECT sovra_compile_ast(?)", [text]).fetchall()
        runs = 2000
        start = time.perf_counter()
        for _ in range(runs):
            con.execute("SELECT sovra_compile_ast(?)", [text]).fetchall()
        per_statement = (time.perf_counter() - start) / runs
        batch = 20000
        start = time.perf_counter()
        con.execute("SELECT count(sovra_compile_ast(t)) FROM (SELECT ? AS t FROM range(?))", [text, batch]).fetchall()
        amortised = (time.perf_counter() - start) / batch
        print(f"{name:<20} {per_statement * 1e6:>11.1f} us {amortised * 1e6:>9.1f} us")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="*", default=[DEFAULT])
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--child")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--batch", type=int, default=300)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(cold_child(args.child, args.batch)))
    elif args.cold:
        cold(args.builds, args.rounds, args.batch)
    else:
        warm(args.builds[0])


if __name__ == "__main__":
    main()
