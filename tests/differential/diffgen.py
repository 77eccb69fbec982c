"""Differential testing of the query compiler.

A seed gives a small random model (simple and composite identities, a subtype, properties with missing
values, foreign-key, bridge and value relationships, in some worlds a relationship mapped onto a table of the
user's own; on first use, worlds of their own: a graph, a walked relationship, a hierarchy whose keys are apart,
and the values users meet, dates, timestamps, decimals, Booleans, quoted texts, a two-field identity and a concept
without entities; in some worlds a one-field identity named ``id``) loaded with random data through the public API, and
random queries over the language's forms. Every query is asked twice: through the package (``to_df()``) and
as SQL written here from the model's own tables, which never goes through the compiler. The two answers are
compared as multisets of rows (numbers with a tolerance). On the rule road (``run_seed(..., roads=("rule",))``)
the queries that select values of each row (plain values, embedded queries, weighed aggregates) are stated as
rules instead, each deriving a concept of its own whose entities are compared with the oracle's rows as a set,
also after writes through ``m.con``.

The semantics the oracle encodes are described in docs/compiler.md, "Differential testing".

Each query form is a generator function registered in ``FORMS``; ``KNOWN_FAULTS`` names the forms that
expose faults of the compiler still open, with the fault, so that the suite runs the others and a longer run
(``scripts/differential.py --forms all``) can run them all; ``RULE_FORMS`` and ``RULE_KNOWN_FAULTS`` are the
same for the rule road.
"""

import datetime as dt
import math
import random
from dataclasses import dataclass, field
from decimal import Decimal

import duckdb
import pandas as pd

from kelvo_duckdb.expression import Expression, FunctionCallExpression, PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.semantic_helpers import concat, distinct, except_, intersect, not_, not_sql, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import datetime as dates
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import strings
from kelvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, PrimitiveReference, String

# ---------------------------------------------------------------------------------------------------------
# The model
# ---------------------------------------------------------------------------------------------------------

LABELS = ["p", "q", "r"]
WEIGHTS = [0.5, 1.25, 2.0, 3.5]
TAGS = ["red", "green", "blue"]
STARS = [None, 0.0, 0.5, 2.0, 3.5]  # a missing value and a falsy one among them
DAYS = [1, 2, 3, 4]
INT_TYPE, STR_TYPE, FLOAT_TYPE = "int", "str", "float"
_DECIMAL = Number.size(10, 2)
# The kinds of the world of values users meet (``World.typed``): dates, timestamps, decimals and Booleans.
DATE_TYPE, STAMP_TYPE, DECIMAL_TYPE, BOOL_TYPE = "date", "stamp", "decimal", "bool"
# Texts as users write them: quotes of either kind, spaces within, before and after, an empty text (a value,
# not a missing one), a backslash, a letter outside ASCII.
CITIES = ["O'Hare", "New York", 'say "hi"', "a  b", "Z\u00fcrich", "back\\slash"]
NOTES = ["it's", "two  spaces", 'a "quoted" word', " lead", "trail ", "", "p", "O'Hare"]
DATES = [dt.date(1999, 12, 31), dt.date(2024, 1, 1), dt.date(2024, 2, 29), dt.date(2024, 3, 1)]
STAMPS = [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, 9, 30), dt.datetime(2024, 1, 1, 9, 30, 0, 500000),
          dt.datetime(2024, 2, 29, 23, 59, 59)]
AMOUNTS = [Decimal("0.00"), Decimal("1.25"), Decimal("10.50"), Decimal("-3.10"), Decimal("99999.99")]


@dataclass
class ConceptSpec:
    name: str
    keys: list  # [(field, kind)]
    parent: "ConceptSpec" = None
    props: list = field(default_factory=list)  # own properties [(field, kind)]
    fks: list = field(default_factory=list)  # own foreign keys [FkSpec]
    rows: list = field(default_factory=list)  # own entities: dicts field -> value (fks: target key tuple)
    concept: object = None  # the model's Concept
    partition: tuple = None  # (key property, {name: range}) of a partitioned root concept

    @property
    def composite(self):
        return len(self.keys) > 1

    @property
    def table(self):
        return self.name.lower()

    def all_props(self):
        return (self.parent.all_props() if self.parent else []) + self.props

    def all_fks(self):
        return (self.parent.all_fks() if self.parent else []) + self.fks

    def root(self):
        return self.parent.root() if self.parent else self

    def key_column(self):
        return "id" if self.root().composite else self.root().keys[0][0]


@dataclass
class FkSpec:
    name: str
    src: ConceptSpec
    tgt: ConceptSpec


@dataclass
class BridgeSpec:
    verb: str
    src: ConceptSpec
    tgt: ConceptSpec
    pairs: list = field(default_factory=list)  # (source key tuple, target key tuple)
    rel: object = None
    # A table of the user's own the relationship is mapped onto: (table, source column, target column),
    # None for the bridges the model makes.
    own: tuple = None


@dataclass
class ValueSpec:
    field: str
    src: ConceptSpec
    pairs: list = field(default_factory=list)  # (source key tuple, value)
    rel: object = None


def physical_key(spec, key):
    """The stored identity of an entity: its field, or the generated text of a composite identity (its fields
    joined by ``_``, a backslash or an underscore in a text field escaped by a backslash)."""
    if not spec.root().composite:
        return key[0]
    return "_".join(k.replace("\\", "\\\\").replace("_", "\\_") if isinstance(k, str) else str(k) for k in key)


class World:
    """A random model, its data, the loaded Model and the oracle's views over its tables."""

    def __init__(self, seed, stored_twice=False, id_field=True):
        self.seed = seed
        self.stored_twice = stored_twice
        self.id_field = id_field
        self.rng = random.Random(seed)
        self.concepts, self.bridges, self.values = [], [], []
        self._declare_specs()
        self._make_data()
        self.model = Model(f"diff_{seed}")
        self._declare_model()
        self._load()
        self._store_some_twice()
        self._keep_some_pairs_twice()
        self._create_views()
        self._graph = None
        self._walked = None
        self._keyed = None
        self._qualified = None
        self._typed = None
        self._created = None

    # --- declarations ---------------------------------------------------------------------------------------
    def _declare_specs(self):
        rng = self.rng
        composite_one = rng.choice(["A", "B"])
        for name in ["A", "B", "C"][: rng.choice([2, 3])]:
            low = name.lower()
            if name == composite_one:
                keys = [(f"{low}r", STR_TYPE), (f"{low}n", INT_TYPE)]
            else:
                keys = [(f"{low}id", INT_TYPE)]
            props = [(f"{low}x", INT_TYPE), (f"{low}y", INT_TYPE), (f"{low}lab", STR_TYPE)]
            if rng.random() < 0.7:
                props.append((f"{low}w", FLOAT_TYPE))
            self.concepts.append(ConceptSpec(name, keys, props=props))
        roots = list(self.concepts)
        base = rng.choice(roots)
        self.sub = ConceptSpec("S" + base.name, [], parent=base, props=[("sz", INT_TYPE)])
        self.concepts.insert(self.concepts.index(base) + 1, self.sub)
        for i in range(rng.choice([1, 2])):
            # From a later concept to an earlier one: no cycles, so each loads after its targets.
            tgt, src = sorted(rng.sample(roots, 2), key=roots.index)
            src.fks.append(FkSpec(f"f{i}{tgt.name.lower()}", src, tgt))
        for i in range(rng.choice([1, 2])):
            src, tgt = rng.sample(roots, 2)
            self.bridges.append(BridgeSpec(f"likes{i}", src, tgt))
        # A value relationship needs a single-column identity.
        self.values.append(ValueSpec("tag", rng.choice([c for c in roots if not c.composite])))
        # A relationship with a value of its own per pair (missing, 0.0 and others), from a stream of its own
        # so that the rest of the world is what it was before it was added.
        rated = random.Random(self.seed * 97 + 5)
        self.rates = BridgeSpec("rates", *rated.sample(roots, 2))
        self.rates_rng = rated
        # A relationship with an index role and a value per pair and index (``sells(v, w, day, price)``),
        # from a stream of its own too.
        sold = random.Random(self.seed * 131 + 3)
        self.sells = BridgeSpec("sells", *sold.sample(roots, 2))
        self.sells_rng = sold
        # A partitioned concept whose declared partitions leave out some stored keys (4 and missing
        # ones), and a requirement the data meets: neither may narrow a query's rows.
        side = random.Random(self.seed * 31 + 7)
        self.requirement = None
        if side.random() < 0.6:
            spec = side.choice(roots)
            low = spec.name.lower()
            spec.partition = (f"{low}x", side.choice([
                {"lo": (0, 2), "hi": (2, 4)},
                {"one": 1, "two": 2, "three": 3},
                {"below": (None, 1), "mid": (1, 3)},
            ]))
            if side.random() < 0.5:
                self.requirement = spec
        # In some worlds a single-field identity is named ``id``, as users often name it and as the stored
        # tables name a composite identity's key and the bridges' ends (``source_id``, ``target_id``): one
        # concept's, or every one's, so that a subtype inherits it, a link points at it, or both ends of a
        # relationship are named alike; or the subtype's own property. From a stream of its own: the rest of
        # the world is what it was.
        named = random.Random(self.seed * 263 + 59)
        self.id_named = []
        if self.id_field and named.random() < 0.25:
            simple = [c for c in roots if not c.composite]
            self.id_named = simple if named.random() < 0.5 else [named.choice(simple)]
            for spec in self.id_named:
                spec.keys = [("id", INT_TYPE)]
            # Else the subtype's own property, where its parent's identity is one field of another name: a
            # composite identity's table keeps its generated key as ``id``, so a member of that name there is
            # refused where it is declared.
            if not base.composite and base not in self.id_named:
                self.sub.props = [("id", INT_TYPE)]

    def _value(self, kind, missing=0.25):
        rng = self.rng
        if rng.random() < missing:
            return None
        if kind == INT_TYPE:
            return rng.randint(0, 4)
        if kind == STR_TYPE:
            return rng.choice(LABELS)
        return rng.choice(WEIGHTS)

    def _make_data(self):
        rng = self.rng
        used = {}
        for spec in self.concepts:
            root = spec.root()
            taken = used.setdefault(root.name, set())
            count = rng.randint(1, 3) if spec.parent else rng.randint(3, 6)
            while len(spec.rows) < count:
                if root.composite:
                    key = (rng.choice(["u", "v"]), rng.randint(1, 5))
                else:
                    key = (rng.randint(1, 30),)
                if key in taken:
                    continue
                taken.add(key)
                row = {"__key": key}
                for (fname, _), k in zip(root.keys, key):
                    row[fname] = k
                for fname, kind in spec.all_props():
                    row[fname] = self._value(kind)
                spec.rows.append(row)
        for spec in self.concepts:
            for fk in spec.all_fks():
                targets = self.entities(fk.tgt)
                for row in spec.rows:
                    row[fk.name] = rng.choice(targets)["__key"] if rng.random() < 0.7 else None
        for br in self.bridges:
            sources, targets = self.entities(br.src), self.entities(br.tgt)
            pairs = {(s["__key"], t["__key"]) for s in sources for t in targets if rng.random() < 0.3}
            br.pairs = sorted(pairs, key=repr)
        for vs in self.values:
            for s in self.entities(vs.src):
                for tag in rng.sample(TAGS, rng.choice([0, 1, 1, 2])):
                    vs.pairs.append((s["__key"], tag))
        rated, br = self.rates_rng, self.rates
        br.pairs = [(s["__key"], t["__key"], rated.choice(STARS)) for s in self.entities(br.src)
                    for t in self.entities(br.tgt) if rated.random() < 0.35]
        sold, br = self.sells_rng, self.sells
        br.pairs = [(s["__key"], t["__key"], day, sold.choice(STARS)) for s in self.entities(br.src)
                    for t in self.entities(br.tgt) if sold.random() < 0.35
                    for day in sorted(sold.sample(DAYS, sold.choice([1, 1, 2, 3])))]

    def owner(self, spec, key):
        """The concept (spec or a subtype of it) whose rows hold the entity of ``key``."""
        return next(c for c in self.concepts if (c is spec or c.parent is spec) and any(r["__key"] == key for r in c.rows))

    def entities(self, spec):
        """Entities of a concept: its own and its subtypes'."""
        out = list(spec.rows)
        for c in self.concepts:
            if c.parent is spec:
                out += self.entities(c)
        return out

    def _declare_model(self):
        m = self.model
        types = {INT_TYPE: Integer, STR_TYPE: String, FLOAT_TYPE: Float}
        for spec in self.concepts:
            if spec.parent is None and spec.partition is not None:
                spec.concept = m.Concept(spec.name, identify_by={f: types[k] for f, k in spec.keys},
                                         partition_by=spec.partition[0], partitions=spec.partition[1])
            elif spec.parent is None:
                spec.concept = m.Concept(spec.name, identify_by={f: types[k] for f, k in spec.keys})
            else:
                spec.concept = m.Concept(spec.name, extends=[spec.parent.concept])
        for spec in self.concepts:
            c = spec.concept
            for fname, kind in spec.props:
                t = types[kind]
                m.Property(f"{c} has {t:{fname}}")
            for fk in spec.fks:
                t = fk.tgt.concept
                m.Property(f"{c} refers {t:{fk.name}}")
        self._make_own_bridges()
        for br in self.bridges:
            mapped = None if br.own is None else JoinTable(*br.own)
            br.rel = m.Relationship(f"{br.src.concept} {br.verb} {br.tgt.concept}", mapped_to=mapped)
        for vs in self.values:
            vs.rel = m.Relationship(f"{vs.src.concept} tagged {String:{vs.field}}")
        self.rates.rel = m.Relationship(f"{self.rates.src.concept} rates {self.rates.tgt.concept} at {Float:stars}")
        self.sells.rel = m.Relationship(f"{self.sells.src.concept} sells {self.sells.tgt.concept} on {Integer:day} "
                                        f"at {Float:price}")
        if self.requirement is not None:
            spec = self.requirement
            m.require(getattr(spec.concept, spec.partition[0]) >= 0)

    def _make_own_bridges(self):
        """In some worlds a relationship is mapped onto a table of the user's own, made through ``m.con`` before
        the relationship is declared: columns named by the user (a key number as INTEGER or BIGINT, a composite
        identity's text as VARCHAR), with a primary key of the pair or none, at times a column of its own
        beside the ends, and some of the pairs already in it; the others are loaded by ``define()``. Drawn from
        a stream of its own: the rest of the world is what it was before it was added."""
        side = random.Random(self.seed * 239 + 41)
        self.own_rows = {}
        if side.random() >= 0.4:
            return
        con = self.model.con
        for br in self.bridges:
            if br.own is None and (br is self.bridges[0] or side.random() < 0.5):
                table = f"my_{br.verb}" if side.random() < 0.5 else f"{br.src.table}_to_{br.tgt.table}_{br.verb}"
                ends = side.choice([("who", "whom"), ("src_key", "dst_key"), (f"{br.src.table}_ref", "other")])

                def kind(spec):
                    return "VARCHAR" if spec.root().composite else side.choice(["INTEGER", "BIGINT"])
                columns = [f'"{ends[0]}" {kind(br.src)}', f'"{ends[1]}" {kind(br.tgt)}']
                if side.random() < 0.3:
                    columns.insert(side.choice([0, 2]), '"note" VARCHAR')
                if side.random() < 0.5:
                    columns.append(f'PRIMARY KEY ("{ends[0]}", "{ends[1]}")')
                con.execute(f'CREATE TABLE "{table}" ({", ".join(columns)})')
                # Pairs written by the user before: a set, no row twice (the table may have no key).
                written = [p for p in br.pairs if side.random() < 0.5]
                if written:
                    con.executemany(f'INSERT INTO "{table}" ("{ends[0]}", "{ends[1]}") VALUES (?, ?)',
                                    [[physical_key(br.src, s), physical_key(br.tgt, t)] for s, t in written])
                br.own = (table, ends[0], ends[1])
                self.own_rows[br.verb] = set(written)

    # --- loading through the public API ---------------------------------------------------------------------
    def lookup(self, spec, frame_or_key, prefix=""):
        root = spec.root()
        if isinstance(frame_or_key, tuple):
            return spec.concept.lookup(**{f: k for (f, _), k in zip(root.keys, frame_or_key)})
        return spec.concept.lookup(**{f: getattr(frame_or_key, prefix + f) for f, _ in root.keys})

    def _load(self):
        m, rng = self.model, self.rng
        for spec in self.concepts:
            root = spec.root()
            if not spec.rows:
                continue
            if rng.random() < 0.3:  # literals, one entity per new()
                news = []
                for row in spec.rows:
                    kw = {f: row[f] for f, _ in root.keys}
                    kw.update({f: row[f] for f, _ in spec.all_props()})
                    for fk in spec.all_fks():
                        if row[fk.name] is not None:
                            kw[fk.name] = self.lookup(fk.tgt, row[fk.name])
                    news.append(spec.concept.new(**kw))
                m.define(*news)
                continue
            # Frames of the entities, one per set of foreign keys present (a lookup must find its target).
            groups = {}
            for row in spec.rows:
                present = tuple(fk.name for fk in spec.all_fks() if row[fk.name] is not None)
                groups.setdefault(present, []).append(row)
            for present, rows in groups.items():
                cols = {}
                for f, kind in root.keys + spec.all_props():
                    values = [row[f] for row in rows]
                    cols[f] = pd.array(values, dtype="Int64") if kind == INT_TYPE else values
                fks = [fk for fk in spec.all_fks() if fk.name in present]
                for fk in fks:
                    for i, (f, _) in enumerate(fk.tgt.root().keys):
                        cols[f"t_{fk.name}_{f}"] = [row[fk.name][i] for row in rows]
                frame = m.data(pd.DataFrame(cols))
                kw = {f: getattr(frame, f) for f in cols if not f.startswith("t_")}
                for fk in fks:
                    kw[fk.name] = self.lookup(fk.tgt, frame, f"t_{fk.name}_")
                m.define(spec.concept.new(**kw))
        for br in self.bridges:
            written = self.own_rows.get(br.verb, set())
            pairs = [p for p in br.pairs if p not in written]
            if not pairs:
                continue
            cols = {}
            for i, (f, _) in enumerate(br.src.root().keys):
                cols["s_" + f] = [s[i] for s, _ in pairs]
            for i, (f, _) in enumerate(br.tgt.root().keys):
                cols["t_" + f] = [t[i] for _, t in pairs]
            fr = m.data(pd.DataFrame(cols))
            # Sources may be subtype entities: a lookup over the supertype finds them.
            m.define(br.rel(self.lookup(br.src, fr, "s_"), self.lookup(br.tgt, fr, "t_")))
        for vs in self.values:
            # Literal facts, all of a relationship's in one define().
            facts = []
            for key, value in vs.pairs:
                owner = next(c for c in self.concepts if any(r["__key"] == key for r in c.rows)
                             and (c is vs.src or c.parent is vs.src))
                facts.append(vs.rel(self.lookup(owner, key), value))
            if facts:
                m.define(*facts)
        br = self.rates
        if br.pairs:
            m.define(*[br.rel(self.lookup(self.owner(br.src, a), a), self.lookup(self.owner(br.tgt, b), b), stars)
                       for a, b, stars in br.pairs])
        br = self.sells
        if br.pairs:
            m.define(*[br.rel(self.lookup(self.owner(br.src, a), a), self.lookup(self.owner(br.tgt, b), b), day, price)
                       for a, b, day, price in br.pairs])

    def _store_some_twice(self):
        """In some worlds, an entity of the subtype's parent is stored in the subtype's table as well (classified
        into the subtype later), written through the connection: its row there holds some values of its own
        and NULL for the others. It is one entity of the subtype, each value from that row where it holds one,
        else from the parent's row. Only in worlds made with ``stored_twice``."""
        side = random.Random(self.seed * 53 + 11)
        sub, base = self.sub, self.sub.parent
        self.twice = []
        if not self.stored_twice or side.random() >= 0.4 or not base.rows:
            return
        con = self.model.con
        for row in side.sample(base.rows, min(len(base.rows), side.choice([1, 2]))):
            merged = {"__key": row["__key"]}
            stored = {}
            for f, _ in base.keys:
                merged[f] = stored[f] = row[f]
            for f, kind in base.all_props():
                own = None if side.random() < 0.5 else self._value(kind, missing=0)
                stored[f] = own
                merged[f] = row[f] if own is None else own
            (own_field, _), = sub.props
            merged[own_field] = stored[own_field] = self._value(INT_TYPE)
            for fk in base.all_fks():
                own = None
                if side.random() < 0.3:
                    own = side.choice(self.entities(fk.tgt))["__key"]
                stored[f"{fk.name}_id"] = None if own is None else physical_key(fk.tgt, own)
                merged[fk.name] = row[fk.name] if own is None else own
            columns = ", ".join(f'"{c}"' for c in stored)
            con.execute(f'INSERT INTO "{sub.table}" ({columns}) VALUES ({", ".join("?" for _ in stored)})',
                        list(stored.values()))
            base.rows.remove(row)
            sub.rows.append(merged)
            self.twice.append(row["__key"])

    def _keep_some_pairs_twice(self):
        """In some worlds, a few pairs kept in the subtype's own bridge of a relationship are written again into
        its parent's bridge through the connection (as a rule over the parent writes a subtype entity's pair
        there): each is still one fact, which the oracle's views read once."""
        side = random.Random(self.seed * 71 + 5)
        tables = self._tables()
        base = self.sub.parent
        bridges = [(f"_{br.verb}_{br.tgt.name.lower()}", "target_id") for br in self.bridges if br.src is base]
        bridges += [(f"_{vs.field}", f'"{vs.field}"') for vs in self.values if vs.src is base]
        self.pairs_twice = []
        for suffix, end in bridges:
            own, above = f"rel_{self.sub.name.lower()}{suffix}", f"rel_{base.name.lower()}{suffix}"
            if own not in tables or above not in tables or side.random() >= 0.5:
                continue
            pair = f"source_id, {end}"
            rows = self.model.con.execute(
                f'SELECT {pair} FROM "{own}" WHERE ({pair}) NOT IN (SELECT ({pair}) FROM "{above}") '
                f"ORDER BY {pair} LIMIT {side.choice([1, 2])}").fetchall()
            if rows:
                self.model.con.executemany(f'INSERT INTO "{above}" ({pair}) VALUES (?, ?)', [list(r) for r in rows])
                self.pairs_twice.append((above, len(rows)))

    # --- the oracle's views over the stored tables ----------------------------------------------------------
    def _tables(self):
        return {t for (t,) in self.model.con.execute(
            "SELECT table_name FROM information_schema.tables").fetchall()}

    def view(self, spec):
        return "dv_" + spec.name

    def _create_views(self):
        con, tables = self.model.con, self._tables()
        for spec in self.concepts:
            root = spec.root()
            cols = [f for f, _ in root.keys] + [f for f, _ in spec.all_props()]
            if self.twice and spec in (self.sub, self.sub.parent):
                con.execute(f'CREATE OR REPLACE TEMP VIEW "{self.view(spec)}" AS ' + self._merged_rows(spec, cols))
                continue
            parts = []
            for c in [spec] + [d for d in self.concepts if d.parent is spec]:
                select = [f'"{c.key_column()}" AS k'] + [f'"{f}"' for f in cols]
                select += [f'"{fk.name}_id" AS "{fk.name}"' for fk in spec.all_fks()]
                if c.table in tables:
                    parts.append(f'SELECT {", ".join(select)} FROM "{c.table}"')
            if not parts:  # nothing loaded: an empty relation of the same shape
                nulls = ["NULL AS k"] + [f'NULL AS "{f}"' for f in cols]
                nulls += [f'NULL AS "{fk.name}"' for fk in spec.all_fks()]
                parts = [f'SELECT {", ".join(nulls)} WHERE FALSE']
            con.execute(f'CREATE OR REPLACE TEMP VIEW "{self.view(spec)}" AS ' + " UNION ALL ".join(parts))
        # The tables the views read: the only ones a write of the rule road may go to.
        self.view_tables = tables
        # A relationship is a set of rows: a row kept in two bridges of the hierarchy is one.
        for br in self.bridges:
            if br.own is not None:
                table, s, t = br.own
                con.execute(f'CREATE OR REPLACE TEMP VIEW "db_{br.verb}" AS '
                            f'SELECT DISTINCT "{s}" AS s, "{t}" AS t FROM "{table}"')
                continue
            names = [f"rel_{c.name.lower()}_{br.verb}_{br.tgt.name.lower()}"
                     for c in [br.src] + [d for d in self.concepts if d.parent is br.src]]
            parts = [f'SELECT source_id AS s, target_id AS t FROM "{n}"' for n in names if n in tables]
            parts = parts or ["SELECT NULL AS s, NULL AS t WHERE FALSE"]
            con.execute(f'CREATE OR REPLACE TEMP VIEW "db_{br.verb}" AS ' + " UNION ".join(parts))
        for vs in self.values:
            names = [f"rel_{c.name.lower()}_{vs.field}"
                     for c in [vs.src] + [d for d in self.concepts if d.parent is vs.src]]
            parts = [f'SELECT source_id AS s, "{vs.field}" AS v FROM "{n}"' for n in names if n in tables]
            parts = parts or ["SELECT NULL AS s, NULL AS v WHERE FALSE"]
            con.execute(f'CREATE OR REPLACE TEMP VIEW "dv_{vs.field}" AS ' + " UNION ".join(parts))
        br = self.rates
        names = [f"rel_{c.name.lower()}_rates_at_{br.tgt.name.lower()}"
                 for c in [br.src] + [d for d in self.concepts if d.parent is br.src]]
        parts = [f'SELECT source_id AS s, target_id AS t, stars AS x FROM "{n}"' for n in names if n in tables]
        parts = parts or ["SELECT NULL AS s, NULL AS t, NULL AS x WHERE FALSE"]
        con.execute('CREATE OR REPLACE TEMP VIEW "dw_rates" AS ' + " UNION ".join(parts))
        br = self.sells
        names = sorted({br.rel.bridge_for(c.name).table_name
                        for c in [br.src] + [d for d in self.concepts if d.parent is br.src]})
        parts = [f'SELECT source_id AS s, target_id AS t, day AS d, price AS x FROM "{n}"' for n in names if n in tables]
        parts = parts or ["SELECT NULL AS s, NULL AS t, NULL AS d, NULL AS x WHERE FALSE"]
        con.execute('CREATE OR REPLACE TEMP VIEW "dw_sells" AS ' + " UNION ".join(parts))

    def _merged_rows(self, spec, cols):
        """The entities of the subtype or its parent where some are stored in both tables: one row per key, each
        inherited value from the subtype's row where it holds one, else from the parent's."""
        sub, base = self.sub, self.sub.parent
        key = sub.key_column()
        inherited = [f for f, _ in base.all_props()] + [f"{fk.name}_id" for fk in base.all_fks()]
        # A composite identity's generated key reads as text where the outer join found no row: each side's
        # key is taken where a stored field of it is present.
        field = base.keys[0][0]
        select = [f'CASE WHEN s."{field}" IS NOT NULL THEN s."{key}" ELSE b."{key}" END AS k']
        for f, name in [(c, c) for c in cols] + [(f"{fk.name}_id", fk.name) for fk in spec.all_fks()]:
            if f in inherited or f in [k for k, _ in base.keys]:
                select.append(f'coalesce(s."{f}", b."{f}") AS "{name}"')
            else:
                select.append(f's."{f}" AS "{name}"')
        join = "LEFT JOIN" if spec is sub else "FULL JOIN"
        return (f'SELECT {", ".join(select)} FROM "{sub.table}" AS s {join} "{base.table}" AS b '
                f'ON b."{key}" = s."{key}"' + (" WHERE s.\"%s\" IS NOT NULL" % key if spec is sub else ""))

    def storage_differences(self):
        """What the stored tables hold that the generated data does not (or the reverse): loading's check."""
        out, con = [], self.model.con
        for spec in self.concepts:
            root = spec.root()
            cols = [f for f, _ in root.keys] + [f for f, _ in spec.all_props()]
            quoted = ", ".join(f'"{c}"' for c in cols)
            got = rows_of(con.execute(f'SELECT {quoted} FROM "{self.view(spec)}"').df())
            want = normalise_rows([tuple(r[c] for c in cols) for r in self.entities(spec)])
            if got != want:
                out.append(f"{spec.name}: stored {got} != generated {want}")
            for fk in spec.all_fks():
                got = rows_of(con.execute(f'SELECT k, "{fk.name}" FROM "{self.view(spec)}"').df())
                want = normalise_rows([(physical_key(spec, r["__key"]),
                                        None if r[fk.name] is None else physical_key(fk.tgt, r[fk.name]))
                                       for r in self.entities(spec)])
                if got != want:
                    out.append(f"{spec.name}.{fk.name}: stored {got} != generated {want}")
        for br in self.bridges:
            got = rows_of(con.execute(f'SELECT s, t FROM "db_{br.verb}"').df())
            want = normalise_rows([(physical_key(br.src, s), physical_key(br.tgt, t)) for s, t in br.pairs])
            if got != want:
                out.append(f"{br.verb}: stored {got} != generated {want}")
        for vs in self.values:
            got = rows_of(con.execute(f'SELECT s, v FROM "dv_{vs.field}"').df())
            want = normalise_rows([(physical_key(vs.src, s), v) for s, v in vs.pairs])
            if got != want:
                out.append(f"{vs.field}: stored {got} != generated {want}")
        br = self.rates
        got = rows_of(con.execute('SELECT s, t, x FROM "dw_rates"').df())
        want = normalise_rows([(physical_key(br.src, a), physical_key(br.tgt, b), x) for a, b, x in br.pairs])
        if got != want:
            out.append(f"rates: stored {got} != generated {want}")
        br = self.sells
        got = rows_of(con.execute('SELECT s, t, d, x FROM "dw_sells"').df())
        want = normalise_rows([(physical_key(br.src, a), physical_key(br.tgt, b), d, x) for a, b, d, x in br.pairs])
        if got != want:
            out.append(f"sells: stored {got} != generated {want}")
        return out

    def describe(self):
        """The model and its data, as text for a report."""
        lines = []
        for spec in self.concepts:
            head = f"{spec.name}(" + ", ".join(f for f, _ in spec.root().keys) + ")"
            if spec.parent:
                head += f" extends {spec.parent.name}"
            props = [f for f, _ in spec.props] + [f"{fk.name}->{fk.tgt.name}" for fk in spec.fks]
            lines.append(f"{head}: {', '.join(props)}")
            for row in spec.rows:
                lines.append("    " + ", ".join(f"{k}={v!r}" for k, v in row.items() if k != "__key"))
        for br in self.bridges:
            lines.append(f"{br.src.name} {br.verb} {br.tgt.name}: {br.pairs}")
            if br.own is not None:
                lines.append(f"    mapped onto the user's table {br.own[0]}({br.own[1]}, {br.own[2]}), written "
                             f"through m.con before: {sorted(self.own_rows[br.verb], key=repr)}")
        for vs in self.values:
            lines.append(f"{vs.src.name} tagged {vs.field}: {vs.pairs}")
        lines.append(f"{self.rates.src.name} rates {self.rates.tgt.name} at stars: {self.rates.pairs}")
        lines.append(f"{self.sells.src.name} sells {self.sells.tgt.name} on day at price: {self.sells.pairs}")
        if self._walked is not None:
            name = self._walked[1].name
            lines.append(f"{name} links {name}: {self.walk_pairs}")
        if self._keyed is not None:
            lines.append(f"{self._keyed[1].name} marked mk with mn: {self.keyed_rows}")
        if self._qualified is not None:
            lines.append(self.qualified_text)
        if self._typed is not None:
            lines.append(self.typed_text)
        if self._created is not None:
            lines.append(self.created_text)
        return "\n".join(lines)

    def graph(self):
        """A directed graph over the own entities of one root concept, declared and loaded on first use (from a
        stream of its own, so that the rest of the world is what it was before it was added), and the oracle's
        tables: ``dg_nodes(k)`` the node concept's own table, ``dg_edges(s, t)`` its edges (no parallel ones,
        self loops among them). Returns (graph, node concept's spec)."""
        if self._graph is not None:
            return self._graph
        side = random.Random(self.seed * 211 + 17)
        spec = side.choice([c for c in self.concepts if c.parent is None and c.rows])
        graph = Graph(self.model, directed=True, weighted=False, node_concept=spec.concept)
        keys = [r["__key"] for r in spec.rows]
        pairs = sorted({(side.choice(keys), side.choice(keys)) for _ in range(side.randint(0, 2 * len(keys)))},
                       key=repr)
        if pairs:
            self.model.define(*[graph.Edge.new(self.lookup(spec, a), self.lookup(spec, b)) for a, b in pairs])
        con = self.model.con
        con.execute(f'CREATE OR REPLACE TEMP VIEW dg_nodes AS SELECT "{spec.key_column()}" AS k FROM "{spec.table}"')
        kind = "VARCHAR" if spec.composite or spec.keys[0][1] == STR_TYPE else "BIGINT"
        con.execute(f"CREATE OR REPLACE TEMP TABLE dg_edges (s {kind}, t {kind})")
        if pairs:
            values = ", ".join(f"({sql_literal(physical_key(spec, a))}, {sql_literal(physical_key(spec, b))})"
                               for a, b in pairs)
            con.execute(f"INSERT INTO dg_edges VALUES {values}")
        self.graph_pairs = pairs
        self._graph = (graph, spec)
        return self._graph

    def walked(self):
        """A relationship from the own entities of a root concept with one integer identity to themselves
        (``links``), declared and loaded on first use from a stream of its own, as ``graph`` is, and the oracle's
        table ``dw_edges(s, t)`` of its pairs (no parallel ones, self loops among them). Returns (relationship,
        the concept's spec)."""
        if self._walked is not None:
            return self._walked
        side = random.Random(self.seed * 223 + 29)
        spec = side.choice([c for c in self.concepts if c.parent is None and not c.composite])
        rel = self.model.Relationship(f"{spec.concept} links {spec.concept}")
        keys = [r["__key"] for r in spec.rows]
        pairs = sorted({(side.choice(keys), side.choice(keys)) for _ in range(side.randint(0, 2 * len(keys)))},
                       key=repr) if keys else []
        if pairs:
            self.model.define(*[rel(self.lookup(spec, a), self.lookup(spec, b)) for a, b in pairs])
        con = self.model.con
        con.execute("CREATE OR REPLACE TEMP TABLE dw_edges (s BIGINT, t BIGINT)")
        if pairs:
            con.execute("INSERT INTO dw_edges VALUES " + ", ".join(
                f"({physical_key(spec, a)}, {physical_key(spec, b)})" for a, b in pairs))
        self.walk_pairs = pairs
        self._walked = (rel, spec)
        return self._walked

    def keyed(self):
        """A relationship from the own entities of a root concept with one identity field to a value keyed by an
        index before it (``{C} marked {Integer:mk} with {Integer:mn}``: one ``mn`` for each entity and ``mk``,
        some entities with none), declared and loaded on first use from a stream of its own, as ``walked`` is,
        and the oracle's table ``dk_marks(s, k, n)`` of its rows. Returns (relationship, the concept's spec)."""
        if self._keyed is not None:
            return self._keyed
        side = random.Random(self.seed * 263 + 59)
        spec = side.choice([c for c in self.concepts if c.parent is None and not c.composite])
        rel = self.model.Relationship(f"{spec.concept} marked {Integer:mk} with {Integer:mn}")
        keys = [r["__key"] for r in spec.rows]
        marks = sorted({(key, mk): side.randint(0, 4) for key in keys for mk in side.sample([1, 2, 3], side.randint(0, 2))
                        }.items(), key=repr)
        rows = [(key, mk, mn) for (key, mk), mn in marks]
        if rows:
            self.model.define(*[rel(self.lookup(spec, key), mk, mn) for key, mk, mn in rows])
        con = self.model.con
        kind = "VARCHAR" if spec.keys[0][1] == STR_TYPE else "BIGINT"
        con.execute(f"CREATE OR REPLACE TEMP TABLE dk_marks (s {kind}, k BIGINT, n BIGINT)")
        if rows:
            con.execute("INSERT INTO dk_marks VALUES " + ", ".join(
                f"({sql_literal(physical_key(spec, key))}, {mk}, {mn})" for key, mk, mn in rows))
        self.keyed_rows = rows
        self._keyed = (rel, spec)
        return self._keyed

    def qualified(self):
        """A hierarchy whose concepts assign their keys apart (``Hub extends Node`` with an identity of its own,
        some key numbers held by a node and a hub, two entities), declared and loaded on first use from a stream
        of its own, as ``walked`` is: ``Node has nw``, ``Node links Node`` (whose bridge names each end by its
        concept, ``'Node:12'`` / ``'Hub:12'``) and at times the hubs' own bridge of it (``Hub links Node``,
        bare hub keys). The edges are loaded by ``define()`` where both ends' keys name one entity, else
        written through ``m.con`` as the user writes them. The oracle's tables: ``dq_nodes(c, k, nw)`` (the
        concept, the key number and the value of each entity, from the two tables) and ``dq_edges(s, t)`` (each
        edge's ends named by concept, from the bridges). Returns the specs of Node and Hub (with
        ``concept``), the relationship and the edges."""
        if self._qualified is not None:
            return self._qualified
        side = random.Random(self.seed * 241 + 43)
        m, con = self.model, self.model.con
        node = ConceptSpec("Node", [("id", INT_TYPE)], props=[("nw", INT_TYPE)])
        hub = ConceptSpec("Hub", [("id", INT_TYPE)], parent=node)
        node.concept = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{node.concept} has {Integer:nw}")
        links = m.Relationship(f"{node.concept} links {node.concept}")
        hub.concept = m.Concept("Hub", extends=[node.concept], identify_by={"id": Integer})
        own = side.random() < 0.4
        if own:
            m.Relationship(f"{hub.concept} links {node.concept}")
        nodes = sorted(side.sample(range(1, 7), side.randint(2, 4)))
        hubs = sorted(set(side.sample(nodes, side.randint(1, 2))) | set(side.sample(range(1, 7), side.randint(0, 1))))
        values = {e: side.choice([None, 0, 1, 2, 3]) for e in [("Node", i) for i in nodes] + [("Hub", i) for i in hubs]}
        for (c, i), nw in values.items():
            spec = node if c == "Node" else hub
            m.define(spec.concept.new(id=i, **({} if nw is None else {"nw": nw})))
        ends = sorted(values)
        edges = sorted({(side.choice(ends), side.choice(ends)) for _ in range(side.randint(1, 2 * len(ends)))})
        shared = set(nodes) & set(hubs)
        facts, qualified_rows, hub_rows = [], [], []
        for a, b in edges:
            if a[1] not in shared and b[1] not in shared and side.random() < 0.5:
                facts.append(links((node if a[0] == "Node" else hub).concept.lookup(id=a[1]),
                                   (node if b[0] == "Node" else hub).concept.lookup(id=b[1])))
            elif own and a[0] == "Hub" and side.random() < 0.5:
                hub_rows.append((a[1], f"{b[0]}:{b[1]}"))
            else:
                qualified_rows.append((f"{a[0]}:{a[1]}", f"{b[0]}:{b[1]}"))
        if facts:
            m.define(*facts)
        if qualified_rows:
            con.executemany("INSERT INTO rel_node_links_node (source_id, target_id) VALUES (?, ?)", qualified_rows)
        if hub_rows:
            con.executemany("INSERT INTO rel_hub_links_node (source_id, target_id) VALUES (?, ?)", hub_rows)
        con.execute("CREATE OR REPLACE TEMP VIEW dq_nodes AS SELECT 'Node' AS c, id AS k, nw FROM node "
                    "UNION ALL SELECT 'Hub' AS c, id AS k, nw FROM hub")
        hub_bridge = " UNION SELECT 'Hub:' || source_id, target_id FROM rel_hub_links_node" if own else ""
        con.execute("CREATE OR REPLACE TEMP VIEW dq_edges AS SELECT source_id AS s, target_id AS t "
                    "FROM rel_node_links_node" + hub_bridge)
        stored = sorted(con.execute("SELECT s, t FROM dq_edges").fetchall())
        named = sorted((f"{a[0]}:{a[1]}", f"{b[0]}:{b[1]}") for a, b in edges)
        if stored != named:
            raise AssertionError(f"the qualified edges stored {stored} differ from those loaded {named}")
        self.qualified_text = (f"Node: {[(i, values['Node', i]) for i in nodes]}; Hub extends Node, identify_by id"
                               f": {[(i, values['Hub', i]) for i in hubs]}; the hubs' own bridge: {own}; "
                               f"links: {named} (through m.con: {qualified_rows}, hub rows {hub_rows})")
        self._qualified = (node, hub, links, named)
        return self._qualified

    def typed(self):
        """A world of the values users meet, declared and loaded on first use from a stream of its own, as
        ``walked`` is: ``Shop(city, no)`` identified by two fields (a text with quotes or spaces and a number),
        ``Sale(sid)`` with a date, a timestamp, a decimal (``Number.size(10, 2)``), a Boolean, a text and an
        integer property that no sale has (and at times one more property missing for every sale), a foreign
        key to a shop, ``Sale credits Shop`` and ``Shop supplies Shop`` (bridges to and between concepts of
        two identity fields), and ``Void(vid)`` (a reason, a foreign key to a sale), which has no entity. The
        sales are loaded from a frame (its columns of the kinds users hand over: objects, pandas' nullable and
        datetime dtypes) or by literals, the pairs by ``define()`` or at times through ``m.con``. The oracle's
        views ``dv_Shop``, ``dv_Sale``, ``dv_Void`` (key column ``k``, the fields, the foreign keys by name) and
        ``db_credits``, ``db_supplies`` (``(s, t)``) read the raw tables. Returns (shop, sale, void specs,
        credits, supplies)."""
        if self._typed is not None:
            return self._typed
        side = random.Random(self.seed * 251 + 47)
        m, con = self.model, self.model.con
        shop = ConceptSpec("Shop", [("city", STR_TYPE), ("no", INT_TYPE)],
                           props=[("opened", DATE_TYPE), ("sign", STR_TYPE)])
        sale = ConceptSpec("Sale", [("sid", INT_TYPE)],
                           props=[("day", DATE_TYPE), ("stamp", STAMP_TYPE), ("amount", DECIMAL_TYPE),
                                  ("paid", BOOL_TYPE), ("note", STR_TYPE), ("gone", INT_TYPE)])
        sale.fks.append(FkSpec("shop", sale, shop))
        void = ConceptSpec("Void", [("vid", INT_TYPE)], props=[("reason", STR_TYPE)])
        void.fks.append(FkSpec("sale", void, sale))
        types = {INT_TYPE: Integer, STR_TYPE: String, DATE_TYPE: Date, STAMP_TYPE: DateTime,
                 DECIMAL_TYPE: _DECIMAL, BOOL_TYPE: Boolean}
        for spec in (shop, sale, void):
            spec.concept = m.Concept(spec.name, identify_by={f: types[k] for f, k in spec.keys})
        for spec in (shop, sale, void):
            for f, kind in spec.props:
                m.Property(f"{spec.concept} has {types[kind]:{f}}")
            for fk in spec.fks:
                m.Property(f"{spec.concept} refers {fk.tgt.concept:{fk.name}}")
        credits = BridgeSpec("credits", sale, shop)
        supplies = BridgeSpec("supplies", shop, shop)
        for br in (credits, supplies):
            br.rel = m.Relationship(f"{br.src.concept} {br.verb} {br.tgt.concept}")
        # One more property no sale has, at times (every value of a column missing).
        empty = {"gone"} | ({side.choice(["day", "stamp", "amount", "paid", "note"])} if side.random() < 0.3 else set())

        def value(kind, missing=0.3):
            if side.random() < missing:
                return None
            return side.choice({INT_TYPE: [0, 1, 2], STR_TYPE: NOTES, DATE_TYPE: DATES, STAMP_TYPE: STAMPS,
                                DECIMAL_TYPE: AMOUNTS, BOOL_TYPE: [True, False]}[kind])
        keys = sorted(side.sample([(c, n) for c in CITIES for n in (1, 2)], side.randint(2, 4)))
        for key in keys:
            shop.rows.append({"__key": key, "city": key[0], "no": key[1], "opened": value(DATE_TYPE),
                              "sign": value(STR_TYPE)})
        for sid in sorted(side.sample(range(1, 40), side.randint(3, 7))):
            row = {"__key": (sid,), "sid": sid}
            for f, kind in sale.props:
                row[f] = None if f in empty else value(kind)
            row["shop"] = side.choice(keys) if side.random() < 0.7 else None
            sale.rows.append(row)
        m.define(*[shop.concept.new(**{f: r[f] for f in ("city", "no", "opened", "sign") if r[f] is not None})
                   for r in shop.rows])
        self._load_sales(side, sale, shop)
        for br, sources, targets in ((credits, sale.rows, shop.rows), (supplies, shop.rows, shop.rows)):
            br.pairs = sorted({(s["__key"], t["__key"]) for s in sources for t in targets if side.random() < 0.25})
            written = [p for p in br.pairs if side.random() < 0.3]
            table = f"rel_{br.src.table}_{br.verb}_{br.tgt.table}"
            if written:
                con.executemany(f'INSERT INTO "{table}" (source_id, target_id) VALUES (?, ?)',
                                [[physical_key(br.src, s), physical_key(br.tgt, t)] for s, t in written])
            facts = [br.rel(br.src.concept.lookup(**dict(zip([f for f, _ in br.src.keys], s))),
                            br.tgt.concept.lookup(**dict(zip([f for f, _ in br.tgt.keys], t))))
                     for s, t in br.pairs if (s, t) not in written]
            if facts:
                m.define(*facts)
        tables = self._tables()
        for spec in (shop, sale, void):
            key = "id" if spec.composite else spec.keys[0][0]
            cols = [f for f, _ in spec.keys + spec.props]
            select = [f'"{key}" AS k'] + [f'"{f}"' for f in cols]
            select += [f'"{fk.name}_id" AS "{fk.name}"' for fk in spec.fks]
            rows = f'FROM "{spec.table}"' if spec.table in tables else "WHERE FALSE"
            if spec.table not in tables:  # nothing loaded: an empty relation of the same shape
                select = [f'NULL AS {c.rsplit(" AS ", 1)[-1]}' if " AS " in c else f"NULL AS {c}" for c in select]
            con.execute(f'CREATE OR REPLACE TEMP VIEW "{self.view(spec)}" AS SELECT {", ".join(select)} {rows}')
        for br in (credits, supplies):
            con.execute(f'CREATE OR REPLACE TEMP VIEW "db_{br.verb}" AS SELECT DISTINCT source_id AS s, '
                        f'target_id AS t FROM "rel_{br.src.table}_{br.verb}_{br.tgt.table}"')
        problems = []
        for spec in (shop, sale):
            cols = [f for f, _ in spec.keys + spec.props]
            quoted = ", ".join(f'"{c}"' for c in cols + [fk.name for fk in spec.fks])
            got = rows_of(con.execute(f'SELECT {quoted} FROM "{self.view(spec)}"').df())
            want = normalise_rows([tuple(r[c] for c in cols) + tuple(
                None if r[fk.name] is None else physical_key(fk.tgt, r[fk.name]) for fk in spec.fks)
                for r in spec.rows])
            if got != want:
                problems.append(f"{spec.name}: stored {got} != generated {want}")
        for br in (credits, supplies):
            got = rows_of(con.execute(f'SELECT s, t FROM "db_{br.verb}"').df())
            want = normalise_rows([(physical_key(br.src, s), physical_key(br.tgt, t)) for s, t in br.pairs])
            if got != want:
                problems.append(f"{br.verb}: stored {got} != generated {want}")
        if problems:
            raise AssertionError("the world of values users meet is stored otherwise than loaded:\n"
                                 + "\n".join(problems))
        self.typed_text = "\n".join(
            [f"Shop(city, no): opened, sign: {[(r['city'], r['no'], r['opened'], r['sign']) for r in shop.rows]}",
             "Sale(sid): day, stamp, amount, paid, note, gone, shop->Shop: "
             + str([tuple(r[f] for f in ('sid', 'day', 'stamp', 'amount', 'paid', 'note', 'gone', 'shop'))
                    for r in sale.rows]),
             "Void(vid): reason, sale->Sale: no entity",
             f"Sale credits Shop: {credits.pairs}", f"Shop supplies Shop: {supplies.pairs}"])
        self._typed = (shop, sale, void, credits, supplies)
        return self._typed

    def _load_sales(self, side, sale, shop):
        """The sales by literals, or from frames (one per presence of the shop: a look-up must find its
        target) whose columns are what users hand over: Python objects, pandas' nullable Int64 and boolean
        dtypes, datetime64 with NaT."""
        m = self.model
        fields = ["sid"] + [f for f, _ in sale.props]
        if side.random() < 0.3:
            news = []
            for r in sale.rows:
                kw = {f: r[f] for f in fields if r[f] is not None}
                if r["shop"] is not None:
                    kw["shop"] = shop.concept.lookup(city=r["shop"][0], no=r["shop"][1])
                news.append(sale.concept.new(**kw))
            m.define(*news)
            return
        for present in (True, False):
            rows = [r for r in sale.rows if (r["shop"] is not None) == present]
            if not rows:
                continue
            cols = {}
            for f, kind in [("sid", INT_TYPE)] + sale.props:
                values = [r[f] for r in rows]
                if kind == INT_TYPE:
                    cols[f] = pd.array(values, dtype="Int64")
                elif kind == BOOL_TYPE and side.random() < 0.5:
                    cols[f] = pd.array(values, dtype="boolean")
                elif kind == STAMP_TYPE and side.random() < 0.5:
                    cols[f] = pd.to_datetime(pd.Series(values, dtype=object))
                else:
                    cols[f] = pd.Series(values, dtype=object)
            if present:
                cols["t_city"] = [r["shop"][0] for r in rows]
                cols["t_no"] = pd.array([r["shop"][1] for r in rows], dtype="Int64")
            frame = m.data(pd.DataFrame(cols))
            kw = {f: getattr(frame, f) for f in fields}
            if present:
                kw["shop"] = shop.concept.lookup(city=frame.t_city, no=frame.t_no)
            m.define(sale.concept.new(**kw))

    def created(self):
        """Rules that create entities, over the world of ``typed``, stated on first use from a stream of their
        own: ``Receipt(city, sid)`` (two identity fields) created for each sale at a shop meeting a condition,
        with the sale, its amount and its day (missing where the sale's is), and ``Audit(city)`` created from
        the receipts meeting a condition of their own or of their sale's (a rule reading a rule). Returns the
        concepts and the oracle's SQL of each one's rows, over the raw tables: ``receipts`` (city, sid,
        amount, day, sale key) and ``audits`` (city). The rules are stated by ``state_created_rules``."""
        if self._created is not None:
            return self._created
        shop, sale, *_ = self.typed()
        side = random.Random(self.seed * 257 + 53)
        m = self.model
        receipt = m.Concept("Receipt", identify_by={"city": String, "sid": Integer})
        m.Property(f"{receipt} has {sale.concept:sale}")
        m.Property(f"{receipt} has {_DECIMAL:amount}")
        m.Property(f"{receipt} has {Date:day}")
        audit = m.Concept("Audit", identify_by={"city": String})
        x, h = sale.concept.ref(), shop.concept.ref()
        field, kind = side.choice([("day", DATE_TYPE), ("amount", DECIMAL_TYPE), ("paid", BOOL_TYPE),
                                   ("note", STR_TYPE)])
        held = [r[field] for r in sale.rows if r[field] is not None]
        c = side.choice(held or {DATE_TYPE: DATES, DECIMAL_TYPE: AMOUNTS, BOOL_TYPE: [True], STR_TYPE: NOTES}[kind])
        op = "!=" if kind in (BOOL_TYPE, STR_TYPE) and side.random() < 0.5 else (
            "==" if kind in (BOOL_TYPE, STR_TYPE) else side.choice(["<=", ">=", "!="]))
        sql_op = {"==": "=", "!=": "<>"}.get(op, op)
        left = getattr(x, field)
        cond = {"==": left == c, "!=": left != c, "<=": left <= c, ">=": left >= c}[op]
        rules = [lambda: m.where(x.shop == h, cond).define(receipt.new(city=h.city, sid=x.sid, sale=x,
                                                                       amount=x.amount, day=x.day))]
        receipts = (f'SELECT h."city", x."sid", x."amount", x."day", x.k AS sale FROM "dv_Sale" AS x '
                    f'JOIN "dv_Shop" AS h ON x."shop" = h.k WHERE x."{field}" {sql_op} {sql_literal(c)}')
        r = receipt.ref()
        if side.random() < 0.5:
            d = side.choice(DATES)
            rules.append(lambda: m.where(r.day >= d).define(audit.new(city=r.city)))
            audits = f'SELECT DISTINCT city FROM ({receipts}) WHERE "day" >= {sql_literal(d)}'
            second = f"m.where(r.day >= {d!r}).define(Audit.new(city=r.city))"
        else:
            paid = side.choice([True, False])
            rules.append(lambda: m.where(r.sale.paid == paid).define(audit.new(city=r.city)))
            audits = (f'SELECT DISTINCT rc.city FROM ({receipts}) AS rc JOIN "dv_Sale" AS y ON y.k = rc.sale '
                      f'WHERE y."paid" = {sql_literal(paid)}')
            second = f"m.where(r.sale.paid == {paid!r}).define(Audit.new(city=r.city))"
        self.created_text = "\n".join([
            'Receipt = m.Concept("Receipt", identify_by={"city": String, "sid": Integer})  # has sale, amount, day',
            'Audit = m.Concept("Audit", identify_by={"city": String})',
            "x, h, r = Sale.ref(), Shop.ref(), Receipt.ref()",
            f"m.where(x.shop == h, x.{field} {op} {c!r}).define(Receipt.new(city=h.city, sid=x.sid, sale=x, "
            "amount=x.amount, day=x.day))", second])
        self._created = (receipt, audit, receipts, audits)
        self._created_rules = rules
        return self._created

    def state_created_rules(self):
        """States the rules of ``created``, once: when its first query is answered, not when it is drawn, so
        that the queries answered before it have no rules to settle."""
        while self._created_rules:
            self._created_rules.pop(0)()

    def close(self):
        self.model.con.close()


# ---------------------------------------------------------------------------------------------------------
# Rows
# ---------------------------------------------------------------------------------------------------------


def _norm(value):
    # A date and a timestamp as one kind of value, whichever way a frame holds them (pandas' Timestamp, the
    # standard library's date or datetime).
    if value is not pd.NaT and isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, dt.date) and not isinstance(value, dt.datetime):
        return dt.datetime(value.year, value.month, value.day)
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float, Decimal)):
        return round(float(value), 6) + 0.0
    return value


def normalise_rows(rows):
    return sorted((tuple(_norm(v) for v in r) for r in rows), key=repr)


def rows_of(df):
    return normalise_rows(df.itertuples(index=False, name=None))


# ---------------------------------------------------------------------------------------------------------
# Queries: each piece is built at once as the language's expression, as SQL over the oracle's views and as
# text for a report.
# ---------------------------------------------------------------------------------------------------------


@dataclass
class Var:
    name: str
    spec: ConceptSpec
    ref: object
    optional: bool = False


@dataclass
class Piece:
    """A term or a condition: the language's object, its text, and its SQL at the top level (with the
    joins that SQL needs) and inside a local scope (under ``not_`` or an arm of ``|``)."""

    dsl: object
    text: str
    top: str
    local: str = None
    joins: tuple = ()  # (alias, "JOIN ... ON ...") needed by ``top``
    eq: tuple = None  # (left Piece, right Piece) of an equality, for the language's negated equality
    kind: str = None

    def __post_init__(self):
        if self.local is None:
            self.local = self.top


@dataclass
class Case:
    form: str
    text: str
    query: object
    sql: str
    ordered: bool = False
    # (variables, conditions, projections) of a query built from them alone, without grouping or distinct
    # rows: what the rule road states as a rule.
    parts: tuple = None
    # The values of the query's parameters (Parameter(name)), passed to to_df(params=...); None: it has none.
    params: dict = None


class QueryGen:
    """Random queries over one World."""

    def __init__(self, world, rng, rules=False):
        self.w, self.rng, self.m = world, rng, world.model
        self.count = 0
        # Drawing for the rule road: a form asked once per model draws only the shapes a rule states.
        self.rules = rules

    # --- variables and terms ------------------------------------------------------------------------------
    def var(self, spec=None, optional=False, roots_only=False):
        pool = [c for c in self.w.concepts if not roots_only or c.parent is None]
        spec = spec or self.rng.choice(pool)
        self.count += 1
        ref = spec.concept.ref()
        if optional:
            ref = ref.optional()
        return Var(f"v{self.count}", spec, ref, optional)

    def prop(self, v, kind=None):
        props = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props() if kind is None or k == kind]
        if not props:
            return None
        f, k = self.rng.choice(props)
        return Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)

    def key_terms(self, v):
        return [Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
                for f, k in v.spec.root().keys]

    def const(self, kind):
        if kind == INT_TYPE:
            c = self.rng.randint(0, 4)
        elif kind == STR_TYPE:
            c = self.rng.choice(LABELS)
        else:
            c = self.rng.choice(WEIGHTS)
        return Piece(c, repr(c), sql_literal(c), kind=kind)

    def traversal(self, v, kind=None):
        """``v.fk.f``: at the top level a join of the target; in a local scope an existence test."""
        fks = v.spec.all_fks()
        if not fks:
            return None
        fk = self.rng.choice(fks)
        self.count += 1
        alias = f"h{self.count}"
        props = [(f, k) for f, k in fk.tgt.all_props() if kind is None or k == kind]
        if not props:
            return None
        f, k = self.rng.choice(props)
        join = f'JOIN "{self.w.view(fk.tgt)}" AS {alias} ON {alias}.k = {v.name}."{fk.name}"'
        piece = Piece(getattr(getattr(v.ref, fk.name), f), f"{v.name}.{fk.name}.{f}", f'{alias}."{f}"',
                      joins=((alias, join),), kind=k)
        piece.scope = (f'"{self.w.view(fk.tgt)}" AS {alias}', f'{alias}.k = {v.name}."{fk.name}"')
        return piece

    # --- conditions -------------------------------------------------------------------------------------------
    def compare(self, left, right, op=None):
        op = op or self.rng.choice(["==", "!=", "<", ">", "<=", ">="])
        sql_op = {"==": "=", "!=": "<>"}.get(op, op)
        dsl = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
               ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}[op](
            left.dsl, right.dsl)
        top = f"({left.top} {sql_op} {right.top})"
        scopes = [p.scope for p in (left, right) if getattr(p, "scope", None)]
        local = _exists(scopes, f"({left.local} {sql_op} {right.local})")
        piece = Piece(dsl, f"{left.text} {op} {right.text}", top, local, joins=left.joins + right.joins)
        if op == "==":
            piece.eq = (left, right)
            piece.scopes = scopes
        elif scopes:
            # Under not_, a comparison of single-valued traversals needs their values.
            piece.negated = _exists(scopes, f"NOT ({left.local} {sql_op} {right.local})")
        if scopes:
            # Its value in SQL's three-valued logic: unknown where a traversal reaches no value.
            piece.value3 = _scalar(scopes, f"({left.local} {sql_op} {right.local})")
        return piece

    def negate(self, conds):
        """``not_(c1, c2, ...)``: SQL's NOT over the conjunction, except the language's negated equality: a
        single ``l == r`` also holds where l is missing (and, for a traversal, where it reaches nothing), not
        where only r is; a single other comparison of a traversal's value needs that value."""
        dsl = not_(*[c.dsl for c in conds])
        text = "not_(" + ", ".join(c.text for c in conds) + ")"
        if len(conds) == 1 and getattr(conds[0], "negated", None):
            sql = conds[0].negated
        elif len(conds) == 1 and conds[0].eq is not None:
            left, right = conds[0].eq
            if getattr(conds[0], "scopes", None) and left is not None:
                # Only l's traversals are the rows tested: one that only r reads and that reaches nothing is a
                # missing r, which the negation does not hold for, so r is read as a value of its own rows.
                lscopes = [left.scope] if getattr(left, "scope", None) else []
                r = _scalar([right.scope], right.local) if getattr(right, "scope", None) else right.local
                sql = "NOT " + _exists(lscopes, f"({left.local} IS NOT NULL AND ({left.local} = {r}) IS NOT FALSE)")
            elif getattr(conds[0], "scopes", None):
                sql = f"NOT ({conds[0].local})"
            else:
                sql = f"(({left.top} <> {right.top}) OR ({left.top} IS NULL))"
        else:
            sql = "NOT (" + " AND ".join(_value3(c) for c in conds) + ")"
        return Piece(dsl, text, sql)

    def either(self, a, b):
        piece = Piece(a.dsl | b.dsl, f"({a.text}) | ({b.text})", f"({a.local} OR {b.local})")
        if getattr(a, "value3", None) or getattr(b, "value3", None):
            piece.value3 = f"({_value3(a)} OR {_value3(b)})"
        return piece

    def plain_compare(self, v, w=None):
        """A comparison of a property of v with a constant or with a property of w."""
        left = self.prop(v)
        if w is not None:
            right = self.prop(w, left.kind)
            if right is not None:
                return self.compare(left, right)
        return self.compare(left, self.const(left.kind))

    def presence(self, v):
        """``where(v.f)`` for a property, a value relationship or a bridge of v's concept."""
        options = [("prop", None)]
        for vs in self.w.values:
            if _within(v.spec, vs.src):
                options.append(("value", vs))
        for br in self.w.bridges:
            if _within(v.spec, br.src):
                options.append(("bridge", br))
        kind, item = self.rng.choice(options)
        if kind == "prop":
            p = self.prop(v)
            return Piece(p.dsl, p.text, f"({p.top} IS NOT NULL)")
        if kind == "value":
            sql = f'EXISTS (SELECT 1 FROM "dv_{item.field}" AS x WHERE x.s = {v.name}.k AND x.v IS NOT NULL)'
            return Piece(getattr(v.ref, item.field), f"{v.name}.{item.field}", sql)
        sql = f'EXISTS (SELECT 1 FROM "db_{item.verb}" AS x WHERE x.s = {v.name}.k AND x.t IS NOT NULL)'
        return Piece(getattr(v.ref, item.verb), f"{v.name}.{item.verb}", sql)

    def isin(self, v):
        p = self.prop(v)
        values = sorted({self.const(p.kind).dsl for _ in range(self.rng.randint(1, 3))}, key=repr)
        return Piece(p.dsl.isin(values), f"{p.text}.isin({values!r})",
                     f"({p.top} IN ({', '.join(sql_literal(x) for x in values)}))")

    def value_eq(self, v):
        vs = next((vs for vs in self.w.values if _within(v.spec, vs.src)), None)
        if vs is None:
            return None
        tag = self.rng.choice(TAGS)
        sql = f'EXISTS (SELECT 1 FROM "dv_{vs.field}" AS x WHERE x.s = {v.name}.k AND x.v = {sql_literal(tag)})'
        piece = Piece(getattr(v.ref, vs.field) == tag, f"{v.name}.{vs.field} == {tag!r}", sql)
        piece.eq, piece.scopes = (None, None), [True]
        piece.local = sql
        return piece

    def bridge_call(self, v, w, br):
        sql = f'EXISTS (SELECT 1 FROM "db_{br.verb}" AS x WHERE x.s = {v.name}.k AND x.t = {w.name}.k)'
        return Piece(br.rel(v.ref, w.ref), f"{br.verb}({v.name}, {w.name})", sql)

    # --- assembling ---------------------------------------------------------------------------------------------
    def case(self, form, variables, conds, projections, text_tail="", query=None, sql=None, group=None,
             having=(), distinct_rows=False, extra_from=()):
        """A query over ``variables`` filtered by ``conds`` projecting ``projections`` (Pieces)."""
        m = self.m
        if query is None:
            dsl_proj = [p.dsl for p in projections]
            if distinct_rows:
                dsl_proj = [distinct(*dsl_proj)]
            query = m.where(*[c.dsl for c in conds]).select(*dsl_proj) if conds else m.select(*dsl_proj)
            if len(variables) > 1:  # variables related only under not_ or | (or not at all) cross
                query = query.cross_join()
        if sql is None:
            sql = self.sql(variables, conds, projections, group, having, distinct_rows, extra_from)
        lines = [f"{v.name} = {v.spec.name}.ref()" + (".optional()" if v.optional else "") for v in variables]
        proj_text = ", ".join(p.text for p in projections)
        if distinct_rows:
            proj_text = f"distinct({proj_text})"
        where = ", ".join(c.text for c in conds)
        lines.append(f"m.where({where}).select({proj_text})" + text_tail if conds else
                     f"m.select({proj_text})" + text_tail)
        parts = None if group or having or distinct_rows else (list(variables), list(conds), list(projections))
        return Case(form, "\n".join(lines), query, sql, parts=parts)

    def sql(self, variables, conds, projections, group=None, having=(), distinct_rows=False, extra_from=()):
        froms, joins, seen = [], [], set()
        for v in variables:
            if not v.optional:
                froms.append(f'"{self.w.view(v.spec)}" AS {v.name}')
        for v in variables:
            if v.optional:
                joins.append(v.left_join)
        for piece in list(conds) + list(projections) + list(group or []):
            for alias, join in piece.joins:
                if alias not in seen:
                    seen.add(alias)
                    joins.append(join)
        text = ("SELECT DISTINCT " if distinct_rows else "SELECT ") + ", ".join(p.top for p in projections)
        text += " FROM " + " CROSS JOIN ".join(froms) + "".join(" " + j for j in extra_from + tuple(joins))
        where = [c.top for c in conds if not getattr(c, "aggregate", False)]
        if where:
            text += " WHERE " + " AND ".join(where)
        if group:
            text += " GROUP BY " + ", ".join(g.top for g in group)
        if having:
            text += " HAVING " + " AND ".join(having)
        return text


def _within(spec, owner):
    while spec is not None:
        if spec is owner:
            return True
        spec = spec.parent
    return False


def _scalar(scopes, value):
    """``value`` read through single-valued scopes: NULL where one of them reaches no row."""
    froms = " CROSS JOIN ".join(s[0] for s in scopes)
    ons = " AND ".join(s[1] for s in scopes)
    return f"(SELECT {value} FROM {froms} WHERE {ons})"


def _value3(piece):
    """A condition's value inside a negated conjunction or disjunction (SQL's three-valued logic)."""
    return getattr(piece, "value3", None) or piece.local


def _exists(scopes, condition):
    if not scopes:
        return condition
    froms = " CROSS JOIN ".join(s[0] for s in scopes)
    ons = " AND ".join(s[1] for s in scopes)
    return f"EXISTS (SELECT 1 FROM {froms} WHERE {ons} AND {condition})"


def sql_literal(value):
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, dt.datetime):
        return f"TIMESTAMP '{value.isoformat(sep=' ')}'"
    if isinstance(value, dt.date):
        return f"DATE '{value.isoformat()}'"
    if isinstance(value, Decimal):
        return f"{value}::DECIMAL(10,2)"
    return repr(value)


# ---------------------------------------------------------------------------------------------------------
# Query forms
# ---------------------------------------------------------------------------------------------------------


def _atom(g, v, w=None, allow=("compare", "presence", "isin", "value", "bridge")):
    """A condition for a local scope: a comparison, a presence, an ``isin``, a value or a bridge test."""
    choices = list(allow)
    bridges = [br for br in g.w.bridges if w is not None and _within(v.spec, br.src) and _within(w.spec, br.tgt)]
    if not bridges and "bridge" in choices:
        choices.remove("bridge")
    kind = g.rng.choice(choices)
    if kind == "presence":
        return g.presence(v)
    if kind == "isin":
        return g.isin(v)
    if kind == "value":
        piece = g.value_eq(v)
        if piece is not None:
            return piece
    if kind == "bridge":
        return g.bridge_call(v, w, g.rng.choice(bridges))
    return g.plain_compare(v, w)


def form_filter(g):
    v = g.var()
    conds = [g.plain_compare(v) for _ in range(g.rng.randint(1, 3))]
    return g.case("filter", [v], conds, g.key_terms(v) + [g.prop(v)])


def form_cross(g):
    v, w = g.var(), g.var()
    conds = [g.plain_compare(v, w) for _ in range(g.rng.randint(1, 2))]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(w))
    return g.case("cross", [v, w], conds, g.key_terms(v) + g.key_terms(w))


def _fk_var(g):
    """A variable whose concept has a foreign key, and the key."""
    specs = [c for c in g.w.concepts if c.all_fks()]
    v = g.var(g.rng.choice(specs))
    return v, g.rng.choice(v.spec.all_fks())


def _target(g, spec, optional=False):
    """A variable over spec or one of its subtypes."""
    subs = [c for c in g.w.concepts if c.parent is spec]
    pick = spec if not subs or g.rng.random() < 0.7 else g.rng.choice(subs)
    return g.var(pick, optional=optional)


def _fk_eq(g, v, fk, w):
    return Piece(getattr(v.ref, fk.name) == w.ref, f"{v.name}.{fk.name} == {w.name}",
                 f'({v.name}."{fk.name}" = {w.name}.k)')


def form_fk_join(g):
    v, fk = _fk_var(g)
    w = _target(g, fk.tgt)
    conds = [_fk_eq(g, v, fk, w)]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(w, v))
    return g.case("fk_join", [v, w], conds, g.key_terms(v) + [g.prop(w)])


def form_fk_key_only(g):
    """A foreign-key join whose target gives nothing but its key (the join may be removed)."""
    v, fk = _fk_var(g)
    w = _target(g, fk.tgt)
    conds = [_fk_eq(g, v, fk, w)]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(v))
    return g.case("fk_key_only", [v, w], conds, g.key_terms(v) + [g.prop(v)])


def form_key_lookup(g):
    """An entity found by its stored identity: the key field, or the text of a composite identity (also
    texts that name no entity: a field that is not a number, too few fields, a number written otherwise)."""
    spec = g.rng.choice(g.w.concepts)
    v = g.var(spec)
    key = g.rng.choice(g.w.entities(spec.root()))["__key"]
    if spec.root().composite:
        text = g.rng.choice([physical_key(spec, key)] * 3 + [f"{key[0]}_x", key[0], f"{key[0]}_0{key[1]}"])
        cond = Piece(v.ref.id == text, f"{v.name}.id == {text!r}", f"({v.name}.k = {sql_literal(text)})")
    else:
        f = spec.root().keys[0][0]
        cond = Piece(getattr(v.ref, f) == key[0], f"{v.name}.{f} == {key[0]!r}",
                     f"({v.name}.k = {sql_literal(key[0])})")
    conds = [cond] + ([g.plain_compare(v)] if g.rng.random() < 0.3 else [])
    return g.case("key_lookup", [v], conds, g.key_terms(v) + [g.prop(v)])


def form_key_join(g):
    """Two variables of one hierarchy equal as entities."""
    spec = g.rng.choice([c for c in g.w.concepts if c.parent is None])
    v, w = _target(g, spec), _target(g, spec)
    conds = [Piece(v.ref == w.ref, f"{v.name} == {w.name}", f"({v.name}.k = {w.name}.k)")]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(w, v))
    return g.case("key_join", [v, w], conds, g.key_terms(v) + [g.prop(w)])


def form_exists_related(g):
    """Whether some (or no) entity related through a bridge meets a condition."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    w = g.var(br.tgt)
    cmp = g.plain_compare(w)
    negate = g.rng.random() < 0.6
    name = "not_exists" if negate else "exists"
    dsl = getattr(agg, name)(w.ref).where(br.rel(v.ref, w.ref), cmp.dsl)
    sql = (f'{"NOT " if negate else ""}EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS '
           f"{w.name} ON {w.name}.k = x.t WHERE x.s = {v.name}.k AND {cmp.top})")
    text = f"agg.{name}({w.name}).where({br.verb}({v.name}, {w.name}), {cmp.text})"
    return g.case("exists_related", [v], [Piece(dsl, text, sql)], g.key_terms(v))


def form_traverse(g):
    v, _ = _fk_var(g)
    t = g.traversal(v)
    conds = [g.compare(t, g.const(t.kind))]
    proj = g.key_terms(v)
    if g.rng.random() < 0.5:
        proj.append(g.traversal(v))
    return g.case("traverse", [v], conds, proj)


def form_bridge(g):
    br = g.rng.choice(g.w.bridges)
    v, w = _target(g, br.src), _target(g, br.tgt)
    conds = [g.bridge_call(v, w, br)]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(v, w))
    return g.case("bridge", [v, w], conds, g.key_terms(v) + [g.prop(w)])


def form_value(g):
    vs = g.w.values[0]
    v = _target(g, vs.src)
    if g.rng.random() < 0.5:
        conds = [g.value_eq(v)] + ([g.plain_compare(v)] if g.rng.random() < 0.5 else [])
        return g.case("value", [v], conds, g.key_terms(v) + [g.prop(v)])
    join = f'JOIN "dv_{vs.field}" AS tv ON tv.s = {v.name}.k'
    tag = Piece(getattr(v.ref, vs.field), f"{v.name}.{vs.field}", "tv.v", joins=(("tv", join),))
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    return g.case("value", [v], conds, g.key_terms(v) + [tag])


def form_value_shared(g):
    """A value relationship filtered with == and also selected: the filter picks the selected value."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    tag_value = g.rng.choice(TAGS)
    join = f'JOIN "dv_{vs.field}" AS tv ON tv.s = {v.name}.k'
    tag = Piece(getattr(v.ref, vs.field), f"{v.name}.{vs.field}", "tv.v", joins=(("tv", join),))
    cond = Piece(getattr(v.ref, vs.field) == tag_value, f"{v.name}.{vs.field} == {tag_value!r}",
                 f"(tv.v = {sql_literal(tag_value)})", joins=(("tv", join),))
    return g.case("value_shared", [v], [cond], g.key_terms(v) + [tag])


def _two_vars(g):
    v = g.var()
    w = g.var() if g.rng.random() < 0.5 else None
    if w is None and g.rng.random() < 0.5:
        br = g.rng.choice(g.w.bridges)
        v, w = _target(g, br.src), _target(g, br.tgt)
    return v, w


def form_not(g):
    v, w = _two_vars(g)
    atoms = [_atom(g, v, w) for _ in range(g.rng.choice([1, 1, 2]))]
    conds = [g.negate(atoms)]
    variables = [v] + ([w] if w else [])
    proj = g.key_terms(v) + (g.key_terms(w) if w else [])
    return g.case("not", variables, conds, proj)


def form_or(g):
    v, w = _two_vars(g)
    conds = [g.either(_atom(g, v, w), _atom(g, v, w))]
    variables = [v] + ([w] if w else [])
    return g.case("or", variables, conds, g.key_terms(v) + (g.key_terms(w) if w else []))


def form_not_traverse(g):
    v, _ = _fk_var(g)
    t = g.traversal(v)
    conds = [g.negate([g.compare(t, g.const(t.kind), op=g.rng.choice(["==", ">", "<"]))])]
    return g.case("not_traverse", [v], conds, g.key_terms(v))


def form_not_traverse_and(g):
    """not_ of a conjunction or a disjunction in which a single-valued traversal is compared: SQL's NOT
    over it, the traversal's comparison unknown where it reaches no value."""
    v, _ = _fk_var(g)
    t = g.traversal(v)
    atoms = [g.compare(t, g.const(t.kind)), g.plain_compare(v)]
    g.rng.shuffle(atoms)
    if g.rng.random() < 0.5:
        conds = [g.negate(atoms)]
    else:
        conds = [g.negate([g.either(*atoms)])]
    return g.case("not_traverse_and", [v], conds, g.key_terms(v))


def _traversal_on(g, v, fk, f, k):
    """``v.fk.f`` read again: the same member of the language, its own alias in the oracle's SQL."""
    g.count += 1
    alias = f"h{g.count}"
    join = f'JOIN "{g.w.view(fk.tgt)}" AS {alias} ON {alias}.k = {v.name}."{fk.name}"'
    piece = Piece(getattr(getattr(v.ref, fk.name), f), f"{v.name}.{fk.name}.{f}", f'{alias}."{f}"',
                  joins=((alias, join),), kind=k)
    piece.scope = (f'"{g.w.view(fk.tgt)}" AS {alias}', f'{alias}.k = {v.name}."{fk.name}"')
    return piece


def form_traverse_default(g):
    """``v.fk.f | c`` selected, compared in a filter (or under ``not_``), or a grouping key: a row whose
    traversal reaches nothing (or a missing value) takes the constant, and the condition reads that value;
    sometimes beside a condition on v itself, or the same traversal read again outside the arms, which
    keeps only the rows it reaches."""
    v, fk = _fk_var(g)
    f, k = g.rng.choice(fk.tgt.all_props())
    t = _traversal_on(g, v, fk, f, k)
    c = g.const(k)
    alias = t.joins[0][0]
    left = (alias, "LEFT " + t.joins[0][1])
    fallback = Piece(t.dsl | c.dsl, f"{t.text} | {c.text}", f"coalesce({t.top}, {c.top})", joins=(left,), kind=k)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    place = g.rng.choice(["selected", "filter", "negated filter", "grouping key"])
    if place == "grouping key":
        # The key written again in the aggregate's per(): the groups of the selected value.
        again = getattr(getattr(v.ref, fk.name), f) | c.dsl
        count = Piece(agg.count(v.ref).per(again), f"count({v.name}).per({fallback.text})", f"count({v.name}.k)")
        sql = g.sql([v], conds, [fallback, count], group=[fallback])
        return g.case("traverse_default", [v], conds, [fallback, count], sql=sql)
    proj = g.key_terms(v)
    if place == "selected" or g.rng.random() < 0.5:
        proj.append(fallback)
    if g.rng.random() < 0.3:
        # The same traversal read outside the arms: its join keeps only the rows it reaches.
        again = Piece(t.dsl, t.text, t.top, joins=t.joins, kind=k)
        proj.append(again)
        fallback.joins = t.joins
    if place != "selected":
        cond = g.compare(fallback, g.const(k), op=g.rng.choice(["==", "!=", "<", ">"]))
        if place == "negated filter":
            cond = Piece(not_(cond.dsl), f"not_({cond.text})", f"NOT {cond.top}", joins=cond.joins)
        conds.append(cond)
    return g.case("traverse_default", [v], conds, proj)


def form_not_traverse_twice(g):
    """One traversal read in two negations, or in a negation and an arm of ``|``: each reads it in an
    existence test of its own, so a row without a target is kept where the language says so."""
    v, fk = _fk_var(g)
    props = fk.tgt.all_props()
    f, k = g.rng.choice(props)
    first = g.negate([g.compare(_traversal_on(g, v, fk, f, k), g.const(k), op=g.rng.choice(["==", ">", "<"]))])
    f2, k2 = g.rng.choice(props)
    second = g.compare(_traversal_on(g, v, fk, f2, k2), g.const(k2), op=g.rng.choice(["==", ">", "<", "!="]))
    if g.rng.random() < 0.5:
        conds = [first, g.negate([second])]
    else:
        conds = [first, g.either(second, g.plain_compare(v))]
    g.rng.shuffle(conds)
    return g.case("not_traverse_twice", [v], conds, g.key_terms(v))


def form_not_eq_traverse_right(g):
    """``not_(l == v.fk.f)``: the language's negated equality with a traversal on the right (and on the left
    too, or a value of another variable): it holds where l is missing, never where only r is, and a
    traversal that reaches nothing is a missing value, as one that reaches a missing value is."""
    v, _ = _fk_var(g)
    right = g.traversal(v)
    left = None
    w = g.var()
    if w.spec.all_fks() and g.rng.random() < 0.5:
        left = g.traversal(w, right.kind)
    if left is None:
        left = g.prop(w, right.kind)
    if left is None:
        left = g.prop(v, right.kind)
        w = None
    if left is None:
        return form_not_traverse(g)

    def value(piece):
        scope = getattr(piece, "scope", None)
        return _scalar([scope], piece.local) if scope else piece.top

    l, r = value(left), value(right)
    cond = Piece(not_(left.dsl == right.dsl), f"not_({left.text} == {right.text})", f"(({l} <> {r}) OR ({l} IS NULL))")
    variables = [v] + ([w] if w is not None else [])
    return g.case("not_eq_traverse_right", variables, [cond],
                  g.key_terms(v) + (g.key_terms(w) if w is not None else []))


def form_not_isin_traverse(g):
    """``isin``/``not_in`` of a traversal's value under ``not_``, at the top level or in an arm: a
    membership test reads the value, so a row whose value or target is missing satisfies none of them."""
    v, fk = _fk_var(g)
    f, k = g.rng.choice(fk.tgt.all_props())
    t = _traversal_on(g, v, fk, f, k)
    values = sorted({g.const(k).dsl for _ in range(g.rng.randint(1, 3))}, key=repr)
    listed = ", ".join(sql_literal(x) for x in values)
    shape = g.rng.choice(["not_isin", "not_not_in", "not_in", "arm"])
    if shape == "not_in":
        cond = Piece(t.dsl.not_in(values), f"{t.text}.not_in({values!r})", f"({t.top} NOT IN ({listed}))",
                     joins=t.joins)
    elif shape == "arm":
        other = g.plain_compare(v)
        member = Piece(t.dsl.not_in(values), "", "", _exists([t.scope], f"({t.local} NOT IN ({listed}))"))
        cond = Piece(member.dsl | other.dsl, f"({t.text}.not_in({values!r})) | ({other.text})",
                     f"({member.local} OR {other.local})")
    else:
        op = "IN" if shape == "not_isin" else "NOT IN"
        dsl = t.dsl.isin(values) if shape == "not_isin" else t.dsl.not_in(values)
        name = "isin" if shape == "not_isin" else "not_in"
        cond = Piece(not_(dsl), f"not_({t.text}.{name}({values!r}))",
                     _exists([t.scope], f"NOT ({t.local} {op} ({listed}))"))
    return g.case("not_isin_traverse", [v], [cond], g.key_terms(v))


def form_agg_per_traversal_entity(g):
    """An aggregate per the entity a traversal reaches (one or two steps), a property of it beside."""
    specs = [c for c in g.w.concepts if c.all_fks()]
    v = g.var(g.rng.choice(specs))
    fk = g.rng.choice(v.spec.all_fks())
    steps = [fk]
    if fk.tgt.all_fks() and g.rng.random() < 0.5:
        steps.append(g.rng.choice(fk.tgt.all_fks()))
    end = steps[-1].tgt
    f, _ = g.rng.choice(end.all_props())
    reach, joins, owner = v.ref, [], v.name
    for i, step in enumerate(steps):
        reach = getattr(reach, step.name)
        joins.append(f'JOIN "{g.w.view(step.tgt)}" AS t{i} ON t{i}.k = {owner}."{step.name}"')
        owner = f"t{i}"
    path = ".".join(s.name for s in steps)
    label = Piece(getattr(reach, f), f"{v.name}.{path}.{f}", f'{owner}."{f}"')
    per_again = v.ref
    for step in steps:
        per_again = getattr(per_again, step.name)
    measure, _ = _aggregate(g, v, [])
    measure = Piece(measure.dsl.per(per_again), measure.text + f".per({v.name}.{path})", measure.top)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.4 else []
    where = (" WHERE " + " AND ".join(c.top for c in conds)) if conds else ""
    sql = (f'SELECT {label.top}, {measure.top} FROM "{g.w.view(v.spec)}" AS {v.name} ' + " ".join(joins)
           + where + f" GROUP BY {owner}.k, {label.top}")
    return g.case("agg_per_traversal_entity", [v], conds, [label, measure], sql=sql)


def form_or_traverse(g):
    v, _ = _fk_var(g)
    t = g.traversal(v)
    conds = [g.either(g.compare(t, g.const(t.kind)), g.plain_compare(v))]
    return g.case("or_traverse", [v], conds, g.key_terms(v))


def form_not_local(g):
    """A variable that first appears inside a negation is local to it."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    spec = br.tgt
    sql = f'NOT EXISTS (SELECT 1 FROM "db_{br.verb}" AS x WHERE x.s = {v.name}.k)'
    cond = Piece(not_(br.rel(v.ref, spec.concept.ref())), f"not_({br.verb}({v.name}, {spec.name}.ref()))", sql)
    return g.case("not_local", [v], [cond], g.key_terms(v))


def form_presence(g):
    v = g.var()
    atoms = [g.presence(v) for _ in range(g.rng.randint(1, 2))]
    conds = [g.negate([a]) if g.rng.random() < 0.4 else a for a in atoms]
    return g.case("presence", [v], conds, g.key_terms(v) + [g.prop(v)])


def form_isin(g):
    v = g.var()
    conds = [g.isin(v)] + ([g.plain_compare(v)] if g.rng.random() < 0.5 else [])
    return g.case("isin", [v], conds, g.key_terms(v) + [g.prop(v)])


def _optional_fk(g, first=False):
    """A key link to an optional variable: the comparison either way round, or the call on the reference
    or on the concept; every form LEFT JOINs the target on the key."""
    v, fk = _fk_var(g)
    o = g.var(fk.tgt, optional=True)
    o.left_join = f'LEFT JOIN "{g.w.view(o.spec)}" AS {o.name} ON {o.name}.k = {v.name}."{fk.name}"'
    form = "first" if first else g.rng.choice(["compare", "call", "direct_call"])
    if form == "first":
        cond = Piece(o.ref == getattr(v.ref, fk.name), f"{o.name} == {v.name}.{fk.name}", "TRUE")
    elif form == "call":
        cond = Piece(getattr(v.ref, fk.name)(o.ref), f"{v.name}.{fk.name}({o.name})", "TRUE")
    elif form == "direct_call":
        cond = Piece(getattr(v.spec.concept, fk.name)(v.ref, o.ref),
                     f"{v.spec.name}.{fk.name}({v.name}, {o.name})", "TRUE")
    else:
        cond = Piece(getattr(v.ref, fk.name) == o.ref, f"{v.name}.{fk.name} == {o.name}", "TRUE")
    return v, o, cond


def form_optional_fk_source(g):
    """An optional variable on the key's side of a key link: every target is kept, once per match."""
    specs = [c for c in g.w.concepts if c.all_fks()]
    spec = g.rng.choice(specs)
    fk = g.rng.choice(spec.all_fks())
    t = _target(g, fk.tgt)
    o = g.var(spec, optional=True)
    o.left_join = f'LEFT JOIN "{g.w.view(o.spec)}" AS {o.name} ON {o.name}."{fk.name}" = {t.name}.k'
    form = g.rng.choice(["compare", "call", "direct_call"])
    if form == "call":
        cond = Piece(getattr(o.ref, fk.name)(t.ref), f"{o.name}.{fk.name}({t.name})", "TRUE")
    elif form == "direct_call":
        cond = Piece(getattr(spec.concept, fk.name)(o.ref, t.ref), f"{spec.name}.{fk.name}({o.name}, {t.name})",
                     "TRUE")
    else:
        cond = Piece(getattr(o.ref, fk.name) == t.ref, f"{o.name}.{fk.name} == {t.name}", "TRUE")
    return g.case("optional_fk_source", [t, o], [cond], g.key_terms(t) + g.key_terms(o))


def _optional_bridge(g):
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    o = g.var(br.tgt, optional=True)
    o.left_join = (f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.t) ON b{o.name}.s = {v.name}.k')
    cond = Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE")
    return v, o, cond


def form_optional(g):
    v, o, cond = _optional_fk(g) if g.rng.random() < 0.5 else _optional_bridge(g)
    conds = [cond] + ([g.plain_compare(v)] if g.rng.random() < 0.4 else [])
    return g.case("optional", [v, o], conds, g.key_terms(v) + [g.prop(o)])


def form_optional_first(g):
    v, o, cond = _optional_fk(g, first=True)
    return g.case("optional_first", [v, o], [cond], g.key_terms(v) + [g.prop(o)])


def form_optional_count(g):
    """count(o).per(...) and the presence of an optional variable: 0 / absent when nothing matches."""
    v, o, cond = _optional_fk(g) if g.rng.random() < 0.5 else _optional_bridge(g)
    keys = g.key_terms(v)
    if g.rng.random() < 0.5:
        count = Piece(agg.count(o.ref).per(*[k.dsl for k in keys]), f"count({o.name}).per(<keys of {v.name}>)",
                      f"count({o.name}.k)")
        return g.case("optional_count", [v, o], [cond], keys + [count], group=keys)
    absent = Piece(not_(o.ref), f"not_({o.name})", f"({o.name}.k IS NULL)")
    return g.case("optional_count", [v, o], [cond, absent], keys)


AGGREGATES = ["count", "count_prop", "sum", "min", "max", "avg"]


def _aggregate(g, v, per):
    fn = g.rng.choice(AGGREGATES)
    per_dsl = [p.dsl for p in per]
    per_text = ", ".join(p.text for p in per)
    if fn == "count":
        dsl, text, sql = agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)"
    else:
        kinds = [INT_TYPE, FLOAT_TYPE] if fn in ("sum", "avg") else [INT_TYPE, FLOAT_TYPE, STR_TYPE]
        p = g.prop(v, g.rng.choice([k for k in kinds if any(kk == k for _, kk in v.spec.all_props())]))
        name = "count" if fn == "count_prop" else fn
        dsl = getattr(agg, name)(p.dsl)
        text, sql = f"{name}({p.text})", f"{name}({p.top})"
    if per:
        dsl = dsl.per(*per_dsl)
        text += f".per({per_text})"
    return Piece(dsl, text, sql), fn


def form_agg(g):
    v = g.var()
    w = None
    conds = []
    if g.rng.random() < 0.4 and v.spec.all_fks():
        fk = g.rng.choice(v.spec.all_fks())
        w = _target(g, fk.tgt)
        conds.append(_fk_eq(g, v, fk, w))
    if g.rng.random() < 0.4:
        conds.append(g.plain_compare(v))
    group = [g.prop(w if w and g.rng.random() < 0.5 else v)]
    measure, _ = _aggregate(g, v, group)
    having = ()
    if g.rng.random() < 0.4:
        k = g.rng.randint(0, 2)
        threshold = Piece(agg.count(v.ref).per(*[p.dsl for p in group]) > k,
                          f"count({v.name}).per({group[0].text}) > {k}", "TRUE")
        threshold.aggregate = True
        conds.append(threshold)
        having = (f"count({v.name}.k) > {k}",)
    variables = [v] + ([w] if w else [])
    return g.case("agg", variables, conds, group + [measure], group=group, having=having)


def form_agg_total(g):
    v = g.var()
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    measures = [_aggregate(g, v, [])[0] for _ in range(g.rng.randint(1, 2))]
    return g.case("agg_total", [v], conds, measures)


def form_agg_fallback(g):
    """An aggregate with a fallback value: ``sum(v.p) | 0`` is the sum, or 0 where there is none."""
    v = g.var()
    kind = g.rng.choice([k for k in (INT_TYPE, FLOAT_TYPE) if any(kk == k for _, kk in v.spec.all_props())])
    p = g.prop(v, kind)
    fn = g.rng.choice(["sum", "min", "max"])
    fallback = g.rng.choice([0, -1])
    measure = Piece(getattr(agg, fn)(p.dsl) | fallback, f"{fn}({p.text}) | {fallback}",
                    f"COALESCE({fn}({p.top}), {fallback})")
    conds = [g.plain_compare(v) for _ in range(g.rng.randint(0, 2))]
    return g.case("agg_fallback", [v], conds, [measure])


def form_agg_per_concept(g):
    """Grouping by a concept while projecting its properties."""
    v, fk = _fk_var(g)
    w = g.var(fk.tgt)
    measure, _ = _aggregate(g, v, [])
    measure = Piece(measure.dsl.per(w.ref), measure.text + f".per({w.name})", measure.top)
    label = g.prop(w)
    sql = (f"SELECT {label.top}, {measure.top} FROM \"{g.w.view(v.spec)}\" AS {v.name} CROSS JOIN "
           f"\"{g.w.view(w.spec)}\" AS {w.name} WHERE {v.name}.\"{fk.name}\" = {w.name}.k "
           f"GROUP BY {w.name}.k, {label.top}")
    return g.case("agg_per_concept", [v, w], [_fk_eq(g, v, fk, w)], [label, measure], sql=sql)


def form_agg_per_key(g):
    """Grouping by the key field of a concept of one identity field (or by the foreign key an equality joins to
    it) while projecting its properties: the key determines the entity, so its properties have one value per
    group. The aggregate reads a variable whose foreign key reaches the concept, or the concept's own rows."""
    targets = [c for c in g.w.concepts if not c.root().composite and c.all_props()]
    links = [(c, fk) for c in g.w.concepts for fk in c.all_fks() if fk.tgt in targets]
    if links and g.rng.random() < 0.8:
        spec, fk = g.rng.choice(links)
        v, w = g.var(spec), g.var(fk.tgt)
        variables, conds = [v, w], [_fk_eq(g, v, fk, w)]
        rows = (f"FROM \"{g.w.view(v.spec)}\" AS {v.name} CROSS JOIN \"{g.w.view(w.spec)}\" AS {w.name} "
                f"WHERE {v.name}.\"{fk.name}\" = {w.name}.k")
    else:
        w = v = g.var(g.rng.choice(targets))
        variables, conds = [w], []
        rows = f"FROM \"{g.w.view(w.spec)}\" AS {w.name}"
    key_field = w.spec.root().keys[0][0]
    key = Piece(getattr(w.ref, key_field), f"{w.name}.{key_field}", f'{w.name}."{key_field}"')
    if v is not w and g.rng.random() < 0.4:
        # The foreign key the equality joins to w: w's key, under another name.
        key = Piece(getattr(v.ref, fk.name), f"{v.name}.{fk.name}", f'{v.name}."{fk.name}"')
    measure, _ = _aggregate(g, v, [key])
    f, _ = g.rng.choice(w.spec.all_props())
    label = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"')
    projections = ([key] if g.rng.random() < 0.3 else []) + [label, measure]
    sql = f"SELECT {', '.join(p.top for p in projections)} {rows} GROUP BY {key.top}, {label.top}"
    return g.case("agg_per_key", variables, conds, projections, sql=sql)


def form_agg_per_traversal(g):
    """Grouping by a traversal written twice."""
    v, fk = _fk_var(g)
    f, _ = g.rng.choice(fk.tgt.all_props())
    key = Piece(getattr(getattr(v.ref, fk.name), f), f"{v.name}.{fk.name}.{f}", "")
    again = getattr(getattr(v.ref, fk.name), f)
    count = Piece(agg.count(v.ref).per(again), f"count({v.name}).per({v.name}.{fk.name}.{f})", "")
    sql = (f'SELECT h."{f}", count({v.name}.k) FROM "{g.w.view(v.spec)}" AS {v.name} JOIN '
           f'"{g.w.view(fk.tgt)}" AS h ON h.k = {v.name}."{fk.name}" GROUP BY h."{f}"')
    return g.case("agg_per_traversal", [v], [], [key, count], sql=sql)


def form_agg_threshold_scalar(g):
    """A per-group threshold beside a scalar aggregate keeps the qualifying groups' rows."""
    v, fk = _fk_var(g)
    w = g.var(fk.tgt)
    k = g.rng.randint(0, 2)
    op = g.rng.choice([">", "==", ">="])
    count = agg.count(v.ref).per(w.ref)
    threshold = {">": count > k, "==": count == k, ">=": count >= k}[op]
    cond = Piece(threshold, f"count({v.name}).per({w.name}) {op} {k}", "")
    measure, _ = _aggregate(g, v, [])
    sql_op = "=" if op == "==" else op
    # Sometimes a filter on a traversal of v: the groups are counted over the rows it keeps.
    extra, outer_join, inner_join, inner_where = [], "", "", ""
    if g.rng.random() < 0.5:
        fk2 = g.rng.choice(v.spec.all_fks())
        f2, k2 = g.rng.choice(fk2.tgt.all_props())
        t = _traversal_on(g, v, fk2, f2, k2)
        c2 = g.compare(t, g.const(k2), op=g.rng.choice(["==", ">", "<", "!="]))
        extra = [c2]
        outer_join = " " + t.joins[0][1]
        inner_join = (f' JOIN "{g.w.view(fk2.tgt)}" AS {t.joins[0][0]} ON {t.joins[0][0]}.k = {v.name}."{fk2.name}"')
        inner_where = " WHERE " + c2.top
    sql = (f'SELECT {measure.top} FROM "{g.w.view(v.spec)}" AS {v.name} CROSS JOIN "{g.w.view(w.spec)}" AS '
           f'{w.name}{outer_join} WHERE {v.name}."{fk.name}" = {w.name}.k' + "".join(f" AND {c.top}" for c in extra)
           + f' AND {w.name}.k IN (SELECT {v.name}."{fk.name}" FROM "{g.w.view(v.spec)}" AS {v.name}{inner_join}'
           f'{inner_where} GROUP BY {v.name}."{fk.name}" HAVING count(*) {sql_op} {k})')
    return g.case("agg_threshold_scalar", [v, w], [_fk_eq(g, v, fk, w), cond] + extra, [measure], sql=sql)


def form_rank(g):
    v = g.var()
    p = g.prop(v)
    fn = g.rng.choice(["rank", "dense_rank"])
    direction = g.rng.choice(["desc", "asc"])
    dsl = getattr(agg, fn)(getattr(agg, direction)(p.dsl))
    text = f"{fn}({direction}({p.text}))"
    over = f"ORDER BY {p.top} {direction.upper()} NULLS LAST"
    if g.rng.random() < 0.4:
        q = g.prop(v)
        dsl = dsl.per(q.dsl)
        text += f".per({q.text})"
        over = f"PARTITION BY {q.top} " + over
    r = Piece(dsl, text, f"{fn}() OVER ({over})")
    conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("rank", [v], conds, g.key_terms(v) + [p, r])


def form_topk(g):
    v = g.var()
    p = g.prop(v)
    keys = g.key_terms(v)
    k = g.rng.randint(1, 3)
    kind = g.rng.choice(["top", "bottom"])
    direction = "DESC" if kind == "top" else "ASC"
    cond = Piece(getattr(agg, kind)(k, p.dsl, *[x.dsl for x in keys]),
                 f"{kind}({k}, {p.text}, {', '.join(x.text for x in keys)})", "TRUE")
    order = ", ".join(f"{x.top} {direction} NULLS LAST" for x in [p] + keys)
    inner = g.sql([v], [], keys + [p])
    sql = inner + f" QUALIFY row_number() OVER (ORDER BY {order}) <= {k}"
    return g.case("topk", [v], [cond], keys + [p], sql=sql)


def form_topk_embedded(g):
    """``top(k, <query>, keys)`` / ``bottom(...)``: the rows ordered by an aggregate query correlated with the
    row (one value per row, as selected), with or without ``desc(...)`` around it under ``top``."""
    v = g.var()
    w, conds = _inner_query(g, v)
    measure = _numeric_aggregate(g, w)
    query = _query_of(g, conds, measure.dsl)
    value = _subquery_sql(g, w, conds, measure.top)
    keys = g.key_terms(v)
    k = g.rng.randint(1, 3)
    kind = g.rng.choice(["top", "bottom"])
    direction = "DESC" if kind == "top" else "ASC"
    first, first_text = query, f"({w.name} = {w.spec.name}.ref(); {_text_of(conds, measure.text)})"
    if kind == "top" and g.rng.random() < 0.5:
        first, first_text = agg.desc(query), f"desc{first_text}"
    cond = Piece(getattr(agg, kind)(k, first, *[x.dsl for x in keys]),
                 f"{kind}({k}, {first_text}, {', '.join(x.text for x in keys)})", "TRUE")
    order = ", ".join([f"{value} {direction} NULLS LAST"] + [f"{x.top} {direction} NULLS LAST" for x in keys])
    sql = g.sql([v], [], keys) + f" QUALIFY row_number() OVER (ORDER BY {order}) <= {k}"
    return g.case("topk_embedded", [v], [cond], keys, sql=sql)


def form_agg_filter_embedded(g):
    """``count(v).where(v.x > <query>)`` (or another comparison): an aggregate's own filter compares each of
    its rows with an aggregate query correlated with the row; beside it, optionally, the plain count."""
    v = g.var()
    term = g.prop(v, INT_TYPE) or g.prop(v, FLOAT_TYPE)
    w, conds = _inner_query(g, v)
    measure = _numeric_aggregate(g, w)
    query = _query_of(g, conds, measure.dsl)
    value = _subquery_sql(g, w, conds, measure.top)
    op = g.rng.choice(["<", ">", "<=", ">=", "=="])
    fns = {"<": lambda a, b: a < b, ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b,
           "==": lambda a, b: a == b}
    inner_text = f"({w.name} = {w.spec.name}.ref(); {_text_of(conds, measure.text)})"
    counted = Piece(agg.count(v.ref).where(fns[op](term.dsl, query)),
                    f"count({v.name}).where({term.text} {op} {inner_text})",
                    f"count({v.name}.k) FILTER (WHERE {term.top} {'=' if op == '==' else op} {value})")
    projections = [counted]
    if g.rng.random() < 0.5:
        projections.append(Piece(agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)"))
    return g.case("agg_filter_embedded", [v], [], projections)


def form_distinct(g):
    v = g.var()
    proj = [g.prop(v) for _ in range(g.rng.randint(1, 2))]
    if len(proj) == 2 and proj[0].text == proj[1].text:
        proj.pop()
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    return g.case("distinct", [v], conds, proj, distinct_rows=True)


def _member_query(g, kind, negated=False):
    v = g.var()
    p = g.prop(v, kind)
    while p is None:
        v = g.var()
        p = g.prop(v, kind)
    if negated and g.rng.random() < 0.5:
        # A negated bridge call between two variables of the member.
        brs = [br for br in g.w.bridges if _within(v.spec, br.src)]
        if brs:
            br = g.rng.choice(brs)
            w = _target(g, br.tgt)
            # w first appears inside the negation, so it is local to it: no such w exists.
            sql = (f'NOT EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS {w.name} '
                   f'ON {w.name}.k = x.t WHERE x.s = {v.name}.k)')
            cond = g.negate([g.bridge_call(v, w, br)])
            cond.top = cond.local = sql
            case = g.case("member", [v], [cond], [p])
            case.text = f"{w.name} = {w.spec.name}.ref()\n" + case.text
            return case
    if negated:
        conds = [g.negate([_atom(g, v, None, allow=("compare", "presence", "value"))])]
    else:
        conds = [g.plain_compare(v)] if g.rng.random() < 0.7 else []
    return g.case("member", [v], conds, [p])


def _setop(g, form, negated):
    kind = g.rng.choice([INT_TYPE, STR_TYPE])
    a = _member_query(g, kind)
    b = _member_query(g, kind, negated=negated)
    op = g.rng.choice(["union", "intersect", "except_"])
    query = {"union": union, "intersect": intersect, "except_": except_}[op](a.query, b.query)
    sql_op = {"union": "UNION", "intersect": "INTERSECT", "except_": "EXCEPT"}[op]
    text = f"a:\n{a.text}\nb:\n{b.text}\n{op}(a, b)"
    return Case(form, text, query, f"({a.sql}) {sql_op} ({b.sql})")


def form_setop(g):
    return _setop(g, "setop", negated=False)


def form_setop_not(g):
    return _setop(g, "setop_not", negated=True)


def form_nested(g):
    """A query used as a filter: holds where the inner query has a row, its variables shared."""
    v = g.var()
    outer = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    bridges = [br for br in g.w.bridges if _within(v.spec, br.src)]
    if bridges and g.rng.random() < 0.5:
        br = g.rng.choice(bridges)
        w = _target(g, br.tgt)
        inner = [g.bridge_call(v, w, br), g.plain_compare(w)]
        inner_query = g.m.where(*[c.dsl for c in inner])
        sql = (f'EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}" AS {w.name} WHERE '
               + " AND ".join(c.top for c in inner) + ")")
        head = f"{w.name} = {w.spec.name}.ref(); "
    else:
        inner = [g.plain_compare(v)]
        inner_query = g.m.where(*[c.dsl for c in inner])
        sql = "(" + " AND ".join(c.top for c in inner) + ")"
        head = ""
    nested = Piece(inner_query, head + "m.where(" + ", ".join(c.text for c in inner) + ")", sql)
    return g.case("nested", [v], outer + [nested], g.key_terms(v))


# --- embedded queries --------------------------------------------------------------------------------------

def _numeric_aggregate(g, v):
    """An aggregate of a number over v: count(v), or sum/min/max/avg of an int or float property."""
    props = [(f, k) for f, k in v.spec.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
    if fn == "count" or not props:
        return Piece(agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)")
    f, _ = g.rng.choice(props)
    return Piece(getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}."{f}")')


def _inner_query(g, outer=None):
    """The pieces of a query over a variable of its own, correlated with ``outer`` through a key when the
    model has one that reaches it: (variable, conditions, correlation SQL)."""
    if outer is not None:
        links = [(c, fk) for c in g.w.concepts for fk in c.all_fks() if _within(outer.spec, fk.tgt)]
        if links and g.rng.random() < 0.75:
            spec, fk = g.rng.choice(links)
            w = g.var(spec)
            conds = [_fk_eq(g, w, fk, outer)]
            if g.rng.random() < 0.5:
                conds.append(g.plain_compare(w))
            return w, conds
    w = g.var()
    return w, [g.plain_compare(w)] if g.rng.random() < 0.7 else []


def _subquery_sql(g, w, conds, value):
    where = " AND ".join(c.top for c in conds) or "TRUE"
    joins = "".join(" " + j for c in conds for _, j in c.joins)
    return f'(SELECT {value} FROM "{g.w.view(w.spec)}" AS {w.name}{joins} WHERE {where})'


def _query_of(g, conds, projection):
    return g.m.where(*[c.dsl for c in conds]).select(projection) if conds else g.m.select(projection)


def _text_of(conds, projection_text):
    where = ", ".join(c.text for c in conds)
    return f"m.where({where}).select({projection_text})" if conds else f"m.select({projection_text})"


def form_weighted_value(g):
    """A relationship's value per pair read by a value variable (``rates(v, w, x)``, ``x = Float.ref()``):
    standing alone as a condition (a value is there: 0.0 is one), negated, compared, in an arm; bound inside
    a negation, in a correlated query counted to 0, the least value of each outer row, a correlated
    query's aggregate of the outer pair's value (both ends the outer query's), the outer pair's value
    compared inside a query or a negation over the same bridge, or weighed in an aggregate's own filter
    (per v, or an embedded query in an arm of ``| 0``), the bridge's rows being the aggregate's."""
    br = g.w.rates
    v, x = _target(g, br.src), Float.ref()
    c = g.rng.choice([0.0, 0.5, 2.0])
    shape = g.rng.choice(["top", "top", "top", "negated", "none", "least", "pair", "lower", "filtered"])
    rows_of_v = f'FROM "dw_rates" AS rx WHERE rx.s = {v.name}.k'
    if shape == "filtered":
        w = _target(g, br.tgt)
        fn = g.rng.choice(["min", "max", "sum", "count", "avg"])
        above = g.rng.random() < 0.5
        conds = [br.rel(v.ref, w.ref, x)] + ([x > c] if above else [])
        conds_text = f"rates({v.name}, {w.name}, x)" + (f", x > {c}" if above else "")
        value = (f'(SELECT {fn}(rx.x) {rows_of_v} AND rx.t IN (SELECT k FROM "{g.w.view(w.spec)}")'
                 + (f" AND rx.x > {c}" if above else "") + ")")
        if g.rng.random() < 0.5:
            own = Piece(getattr(agg, fn)(x).where(*conds).per(v.ref), f"{fn}(x).where({conds_text}).per({v.name})",
                        value)
        else:
            own = Piece(g.m.where(*conds).select(getattr(agg, fn)(x)) | 0,
                        f"m.where({conds_text}).select({fn}(x)) | 0", f"coalesce({value}, 0)")
        keys = g.key_terms(v)
        # The rows are v's beside w's (w is the query's variable too): none when w has no rows.
        sql = (f"SELECT {', '.join(k.top for k in keys)}, {own.top} FROM \"{g.w.view(v.spec)}\" AS {v.name} "
               f'WHERE EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}")')
        return g.case("weighted_value", [v, w], [], keys + [own], sql=sql, text_tail="  # x = Float.ref()")
    if shape == "pair":
        # Both ends are the outer query's: the correlated query reads the value of its outer pair.
        w, y = _target(g, br.tgt), Float.ref()
        joins = (("rx", f'JOIN "dw_rates" AS rx ON rx.s = {v.name}.k AND rx.t = {w.name}.k'),)
        call = Piece(br.rel(v.ref, w.ref, y), f"rates({v.name}, {w.name}, y)", "TRUE", joins=joins)
        fn = g.rng.choice(["min", "max", "count"])
        own = Piece(g.m.where(br.rel(v.ref, w.ref, x)).select(getattr(agg, fn)(x)),
                    f"m.where(rates({v.name}, {w.name}, x)).select({fn}(x))",
                    f'(SELECT {fn}(ry.x) FROM "dw_rates" AS ry WHERE ry.s = {v.name}.k AND ry.t = {w.name}.k)')
        return g.case("weighted_value", [v, w], [call], g.key_terms(v) + g.key_terms(w) + [own],
                      text_tail="  # x, y = Float.ref(), Float.ref()")
    if shape == "lower":
        # The outer pair's value compared inside a query of its own bridge: lower values of w's pairs.
        w, y, u = _target(g, br.tgt), Float.ref(), g.var(br.src)
        joins = (("rx", f'JOIN "dw_rates" AS rx ON rx.s = {v.name}.k AND rx.t = {w.name}.k'),)
        call = Piece(br.rel(v.ref, w.ref, y), f"rates({v.name}, {w.name}, y)", "TRUE", joins=joins)
        lower = f'FROM "dw_rates" AS ry WHERE ry.t = {w.name}.k AND ry.x < rx.x'
        if g.rng.random() < 0.5:
            own = Piece(g.m.where(br.rel(u.ref, w.ref, x), x < y).select(agg.count(u.ref)),
                        f"m.where(rates({u.name}, {w.name}, x), x < y).select(count({u.name}))",
                        f"(SELECT count(*) {lower})")
            return g.case("weighted_value", [v, w], [call], g.key_terms(v) + g.key_terms(w) + [own],
                          text_tail="  # x, y = Float.ref(), Float.ref()")
        none = Piece(not_(br.rel(u.ref, w.ref, x), x < y), f"not_(rates({u.name}, {w.name}, x), x < y)",
                     f"(NOT EXISTS (SELECT 1 {lower}))")
        return g.case("weighted_value", [v, w], [call, none], g.key_terms(v) + g.key_terms(w),
                      text_tail="  # x, y = Float.ref(), Float.ref()")
    if shape == "top":
        w = _target(g, br.tgt)
        joins = (("rx", f'JOIN "dw_rates" AS rx ON rx.s = {v.name}.k AND rx.t = {w.name}.k'),)
        dsl, text, sql = g.rng.choice([
            (x, "x", "(rx.x IS NOT NULL)"),
            (not_(x), "not_(x)", "(rx.x IS NULL)"),
            (x > c, f"x > {c}", f"(rx.x > {c})"),
            (not_(x > c), f"not_(x > {c})", f"(NOT (rx.x > {c}))"),
            (not_(x) | (x > c), f"not_(x) | (x > {c})", f"(rx.x IS NULL OR rx.x > {c})"),
        ])
        call = Piece(br.rel(v.ref, w.ref, x), f"rates({v.name}, {w.name}, x)", "TRUE", joins=joins)
        value = Piece(x, "x", "rx.x", joins=joins)
        return g.case("weighted_value", [v, w], [call, Piece(dsl, text, sql, joins=joins)],
                      g.key_terms(v) + g.key_terms(w) + [value], text_tail="  # x = Float.ref()")
    w = g.var(br.tgt)  # only inside: the negation's or the correlated query's own
    if shape == "least":
        least = Piece(g.m.where(br.rel(v.ref, w.ref, x)).select(agg.min(x)),
                      f"m.where(rates({v.name}, {w.name}, x)).select(min(x))", f"(SELECT min(rx.x) {rows_of_v})")
        return g.case("weighted_value", [v], [], g.key_terms(v) + [least])
    none = f"(NOT EXISTS (SELECT 1 {rows_of_v} AND rx.x > {c}))"
    if shape == "negated":
        cond = Piece(not_(br.rel(v.ref, w.ref, x), x > c), f"not_(rates({v.name}, {w.name}, x), x > {c})", none)
    else:
        counted = g.m.where(br.rel(v.ref, w.ref, x), x > c).select(agg.count(w.ref))
        cond = Piece(counted == 0, f"m.where(rates({v.name}, {w.name}, x), x > {c}).select(count({w.name})) == 0", none)
    return g.case("weighted_value", [v], [cond], g.key_terms(v))


def form_weighted_local(g):
    """A relationship's value variable named in one scope alone: ``not_(rates(v, w, x), x <op> c)`` (w the
    query's variable, or the negation's own too, maybe with a condition of its own), an arm
    ``(rates(v, w, x) & (x <op> c)) | <condition>``, or an aggregate's own filters
    ``count(w).where(rates(v, w, x)[, x <op> c]).per(v)`` (or ``sum``/``min``/``max`` of a number of w), w
    the aggregate's own. x is bound where the pair is stored, its value missing or not; a missing value meets
    no comparison, and presence (``x`` alone) holds where it is there."""
    br = g.w.rates
    v, x = _target(g, br.src), Float.ref()
    c = g.rng.choice([0.0, 0.5, 2.0, 3.5])
    op = g.rng.choice([">", "<", ">=", "==", "!=", "present"])
    if op == "present":
        test, test_text, test_sql = x, "x", "(rx.x IS NOT NULL)"
    else:
        sql_op = {"==": "=", "!=": "<>"}.get(op, op)
        test = {">": lambda: x > c, "<": lambda: x < c, ">=": lambda: x >= c, "==": lambda: x == c,
                "!=": lambda: x != c}[op]()
        test_text, test_sql = f"x {op} {c}", f"(rx.x {sql_op} {c})"
    shape = g.rng.choice(["negated", "negated_local", "arm", "counted"])
    tail = "  # x = Float.ref()"
    if shape == "counted":
        w = _target(g, br.tgt)  # the aggregate's own
        numbers = [(f, k) for f, k in w.spec.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
        fn = g.rng.choice(["count", "count", "sum", "min", "max"])
        if fn == "count":
            measure, measure_text, measure_sql = agg.count(w.ref), f"count({w.name})", "count(*)"
        else:
            f, _ = g.rng.choice(numbers)
            measure = getattr(agg, fn)(getattr(w.ref, f))
            measure_text, measure_sql = f"{fn}({w.name}.{f})", f'{fn}({w.name}."{f}")'
        filtered = g.rng.random() < 0.8
        filters = [br.rel(v.ref, w.ref, x)] + ([test] if filtered else [])
        filters_text = f"rates({v.name}, {w.name}, x)" + (f", {test_text}" if filtered else "")
        sql = (f'(SELECT {measure_sql} FROM "dw_rates" AS rx JOIN "{g.w.view(w.spec)}" AS {w.name} '
               f"ON {w.name}.k = rx.t WHERE rx.s = {v.name}.k" + (f" AND {test_sql}" if filtered else "") + ")")
        own = Piece(measure.where(*filters).per(v.ref), f"{measure_text}.where({filters_text}).per({v.name})", sql)
        conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        case = g.case("weighted_local", [v], conds, g.key_terms(v) + [own], text_tail=tail)
        # The rows are v's beside w's (the aggregate's w is the query's variable too): none when w has no rows.
        case.sql += (" AND " if conds else " WHERE ") + f'EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}")'
        case.text = f"{w.name} = {w.spec.name}.ref()\n" + case.text
        return case
    if shape == "negated_local":
        w = _target(g, br.tgt)  # the negation's own
        inner = [br.rel(v.ref, w.ref, x), test]
        inner_text = [f"rates({v.name}, {w.name}, x)", test_text]
        where = [f"rx.s = {v.name}.k", test_sql]
        if g.rng.random() < 0.5:
            own = g.plain_compare(w, v if g.rng.random() < 0.3 else None)
            inner.append(own.dsl)
            inner_text.append(own.text)
            where.append(own.top)
        cond = Piece(not_(*inner), "not_(" + ", ".join(inner_text) + ")",
                     f'(NOT EXISTS (SELECT 1 FROM "dw_rates" AS rx JOIN "{g.w.view(w.spec)}" AS {w.name} '
                     f"ON {w.name}.k = rx.t WHERE " + " AND ".join(where) + "))")
        outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        case = g.case("weighted_local", [v], outer + [cond], g.key_terms(v) + [g.prop(v)], text_tail=tail)
        case.text = f"{w.name} = {w.spec.name}.ref()\n" + case.text
        return case
    w = _target(g, br.tgt)
    pair = f'"dw_rates" AS rx WHERE rx.s = {v.name}.k AND rx.t = {w.name}.k AND {test_sql}'
    if shape == "negated":
        cond = Piece(not_(br.rel(v.ref, w.ref, x), test), f"not_(rates({v.name}, {w.name}, x), {test_text})",
                     f"(NOT EXISTS (SELECT 1 FROM {pair}))")
    else:
        member = Piece(br.rel(v.ref, w.ref, x) & test, f"rates({v.name}, {w.name}, x) & ({test_text})",
                       f"EXISTS (SELECT 1 FROM {pair})")
        arms = [member, g.plain_compare(g.rng.choice([v, w]))]
        g.rng.shuffle(arms)
        cond = g.either(*arms)
    outer = [g.plain_compare(g.rng.choice([v, w]))] if g.rng.random() < 0.3 else []
    return g.case("weighted_local", [v, w], outer + [cond], g.key_terms(v) + g.key_terms(w), text_tail=tail)


def _day_and_price_tests(g, v, d, x):
    """One or two tests of an indexed pair's day ``d`` and price ``x``: the day against a constant or a number
    of v, the price against a constant or present. Each as (object, text, SQL over ``sx``)."""
    tests = []
    op = g.rng.choice([">", "<", ">=", "==", "!="])
    sql_op = {"==": "=", "!=": "<>"}.get(op, op)
    compare = {">": lambda a, b: a > b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b,
               "==": lambda a, b: a == b, "!=": lambda a, b: a != b}[op]
    numbers = [(f, k) for f, k in v.spec.all_props() if k == INT_TYPE]
    if numbers and g.rng.random() < 0.3:
        f, _ = g.rng.choice(numbers)
        tests.append((compare(d, getattr(v.ref, f)), f"d {op} {v.name}.{f}", f'(sx.d {sql_op} {v.name}."{f}")'))
    else:
        c = g.rng.choice(DAYS)
        tests.append((compare(d, c), f"d {op} {c}", f"(sx.d {sql_op} {c})"))
    if g.rng.random() < 0.4:
        c = g.rng.choice([0.0, 0.5, 2.0])
        tests.append(g.rng.choice([
            (x, "x", "(sx.x IS NOT NULL)"),
            (x > c, f"x > {c}", f"(sx.x > {c})"),
            (x <= c, f"x <= {c}", f"(sx.x <= {c})"),
        ]))
    g.rng.shuffle(tests)
    return tests


def form_indexed(g):
    """A relationship with an index role and a value (``sells(v, w, d, x)`` on ``{V} sells {W} on
    {Integer:day} at {Float:price}``, ``d = Integer.ref()``, ``x = Float.ref()``): the day and the price
    bound at the top level and selected (tested against constants or a number of v, a constant day or price
    in the call), in a negation whose pair's target is its own or the query's, in an arm of ``|``, or in an
    aggregate's own filters (the least or greatest price per v). A missing price meets no comparison."""
    br = g.w.sells
    v, d, x = _target(g, br.src), Integer.ref(), Float.ref()
    tail = "  # d, x = Integer.ref(), Float.ref()"
    shape = g.rng.choice(["top", "top", "const_day", "const_price", "negated_local", "negated", "arm", "least"])
    tests = _day_and_price_tests(g, v, d, x)
    if shape in ("top", "const_day", "const_price"):
        w = _target(g, br.tgt)
        on = f"sx.s = {v.name}.k AND sx.t = {w.name}.k"
        day, price, day_text, price_text = d, x, "d", "x"
        projections = g.key_terms(v) + g.key_terms(w)
        if shape == "const_day":
            c = g.rng.choice(DAYS)
            day, day_text, on = c, str(c), on + f" AND sx.d = {c}"
            tests = [t for t in tests if not t[1].startswith("d ")]
        elif shape == "const_price":
            c = g.rng.choice([0.0, 0.5, 2.0, 3.5])
            price, price_text, on = c, str(c), on + f" AND sx.x = {c}"
            tests = [t for t in tests if not t[1].startswith("x")]
        joins = (("sx", f'JOIN "dw_sells" AS sx ON {on}'),)
        call = Piece(br.rel(v.ref, w.ref, day, price), f"sells({v.name}, {w.name}, {day_text}, {price_text})",
                     "TRUE", joins=joins)
        conds = [call] + [Piece(o, t, q, joins=joins) for o, t, q in tests]
        if shape != "const_day":
            projections.append(Piece(d, "d", "sx.d", joins=joins))
        if shape != "const_price":
            projections.append(Piece(x, "x", "sx.x", joins=joins))
        return g.case("indexed", [v, w], conds, projections, text_tail=tail)
    inner_text = ", ".join(t for _, t, _ in tests)
    inner_sql = " AND ".join(q for _, _, q in tests)
    if shape == "least":
        w = _target(g, br.tgt)  # the aggregate's own
        fn = g.rng.choice(["min", "max"])
        measure = getattr(agg, fn)(x).where(br.rel(v.ref, w.ref, d, x), *[o for o, _, _ in tests]).per(v.ref)
        sql = (f'(SELECT {fn}(sx.x) FROM "dw_sells" AS sx JOIN "{g.w.view(w.spec)}" AS {w.name} '
               f"ON {w.name}.k = sx.t WHERE sx.s = {v.name}.k AND {inner_sql})")
        own = Piece(measure, f"{fn}(x).where(sells({v.name}, {w.name}, d, x), {inner_text}).per({v.name})", sql)
        conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        case = g.case("indexed", [v], conds, g.key_terms(v) + [own], text_tail=tail)
        # The rows are v's beside w's (the aggregate's w is the query's variable too): none when w has no rows.
        case.sql += (" AND " if conds else " WHERE ") + f'EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}")'
        case.text = f"{w.name} = {w.spec.name}.ref()\n" + case.text
        return case
    if shape == "negated_local":
        w = _target(g, br.tgt)  # the negation's own
        cond = Piece(not_(br.rel(v.ref, w.ref, d, x), *[o for o, _, _ in tests]),
                     f"not_(sells({v.name}, {w.name}, d, x), {inner_text})",
                     f'(NOT EXISTS (SELECT 1 FROM "dw_sells" AS sx JOIN "{g.w.view(w.spec)}" AS {w.name} '
                     f"ON {w.name}.k = sx.t WHERE sx.s = {v.name}.k AND {inner_sql}))")
        outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        case = g.case("indexed", [v], outer + [cond], g.key_terms(v) + [g.prop(v)], text_tail=tail)
        case.text = f"{w.name} = {w.spec.name}.ref()\n" + case.text
        return case
    w = _target(g, br.tgt)
    pair = f'"dw_sells" AS sx WHERE sx.s = {v.name}.k AND sx.t = {w.name}.k AND {inner_sql}'
    if shape == "negated":
        cond = Piece(not_(br.rel(v.ref, w.ref, d, x), *[o for o, _, _ in tests]),
                     f"not_(sells({v.name}, {w.name}, d, x), {inner_text})", f"(NOT EXISTS (SELECT 1 FROM {pair}))")
    else:
        member = br.rel(v.ref, w.ref, d, x)
        for o, _, _ in tests:
            member = member & o
        member = Piece(member, f"sells({v.name}, {w.name}, d, x) & " + " & ".join(f"({t})" for _, t, _ in tests),
                       f"EXISTS (SELECT 1 FROM {pair})")
        arms = [member, g.plain_compare(g.rng.choice([v, w]))]
        g.rng.shuffle(arms)
        cond = g.either(*arms)
    outer = [g.plain_compare(g.rng.choice([v, w]))] if g.rng.random() < 0.3 else []
    return g.case("indexed", [v, w], outer + [cond], g.key_terms(v) + g.key_terms(w), text_tail=tail)


def _keyed_twice(g):
    """Two or three calls of a value keyed by an index before it (``marked(v, k, n)`` on ``{C} marked
    {Integer:mk} with {Integer:mn}``, ``k, n = Integer.ref(), Integer.ref()``) sharing the entity and the index
    variable, in the call form, the dotted form (``v.mn(k, n2)``) or both: one row of the relationship, so
    every value is the first; or with an index variable of its own, each pair of the entity's rows. The index
    and the values are selected, at times their sum too, and the second value at times compared with a
    number.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    rel, spec = g.w.keyed()
    v = g.var(spec)
    k, k2, n, n2, n3 = (Integer.ref() for _ in range(5))
    tail = "  # k, k2, n, n2, n3 = (Integer.ref() for _ in range(5))"
    shape = g.rng.choice(["call", "dotted", "mixed", "three", "other_index"])
    first = ("km", f'JOIN "dk_marks" AS km ON km.s = {v.name}.k')
    second = ("km2", f'JOIN "dk_marks" AS km2 ON km2.s = {v.name}.k') if shape == "other_index" else first

    def call(index, value, dotted, index_text, value_text, at):
        dsl = getattr(v.ref, "mn")(index, value) if dotted else rel(v.ref, index, value)
        text = f"{v.name}.mn({index_text}, {value_text})" if dotted else f"marked({v.name}, {index_text}, {value_text})"
        return Piece(dsl, text, "TRUE", joins=(at,))

    dotted = {"call": (False, False), "dotted": (True, True), "mixed": (False, True), "three": (False, True),
              "other_index": (False, g.rng.random() < 0.5)}[shape]
    conds = [call(k, n, dotted[0], "k", "n", first),
             call(k2 if shape == "other_index" else k, n2, dotted[1], "k2" if shape == "other_index" else "k", "n2",
                  second)]
    projections = g.key_terms(v) + [Piece(k, "k", "km.k", joins=(first,)), Piece(n, "n", "km.n", joins=(first,))]
    if shape == "other_index":
        projections.append(Piece(k2, "k2", "km2.k", joins=(second,)))
    projections.append(Piece(n2, "n2", f"{second[0]}.n", joins=(second,)))
    if shape == "three":
        conds.append(call(k, n3, False, "k", "n3", first))
        projections.append(Piece(n3, "n3", "km.n", joins=(first,)))
    if g.rng.random() < 0.4:
        c = g.rng.randint(0, 4)
        conds.append(Piece(n2 > c, f"n2 > {c}", f"({second[0]}.n > {c})", joins=(second,)))
    if g.rng.random() < 0.4:
        projections.append(Piece(n + n2, "n + n2", f"(km.n + {second[0]}.n)", joins=(first, second)))
    return g.case("keyed_twice", [v], conds, projections, text_tail=tail)


def _value_called_twice(g):
    """Two reads of a relationship to values (``tagged`` on ``{C} tagged {String:tag}``, ``t, t2 =
    String.ref(), String.ref()``): two calls, in the call form (``tagged(v, t), tagged(v, t2)``), the dotted
    form (``v.tag(t), v.tag(t2)``) or a call beside a comparison (``tagged(v, t), v.tag == t2``), are two
    atoms, each pair of the entity's values; two comparisons (``v.tag == t, v.tag == t2``) read one value of
    the entity twice, so ``t2`` is ``t``; a call beside the member selected (``tagged(v, t)``, ``v.tag``) pairs
    the call's value with each of the entity's. At times the two values are compared (``t2 != t``, ``t2 > t``)
    or the second with a tag.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t, t2 = String.ref(), String.ref()
    tail = "  # t, t2 = String.ref(), String.ref()"
    shape = g.rng.choice(["calls", "dotted", "call_and_comparison", "comparisons", "call_beside_member"])
    first = ("tv", f'JOIN "dv_{field}" AS tv ON tv.s = {v.name}.k')
    second = first if shape == "comparisons" else ("tv2", f'JOIN "dv_{field}" AS tv2 ON tv2.s = {v.name}.k')
    member = getattr(v.ref, field)

    def read(var, var_text, form, at):
        if form == "call":
            dsl, text = rel(v.ref, var), f"tagged({v.name}, {var_text})"
        elif form == "dotted":
            dsl, text = getattr(v.ref, field)(var), f"{v.name}.{field}({var_text})"
        else:
            dsl, text = getattr(v.ref, field) == var, f"{v.name}.{field} == {var_text}"
        return Piece(dsl, text, "TRUE", joins=(at,))

    forms = {"calls": ("call", "call"), "dotted": ("dotted", "dotted"), "call_and_comparison": ("call", "compare"),
             "comparisons": ("compare", "compare")}
    conds = [read(t, "t", forms.get(shape, ("call",))[0], first)]
    projections = g.key_terms(v) + [Piece(t, "t", "tv.v", joins=(first,))]
    if shape == "call_beside_member":
        projections.append(Piece(member, f"{v.name}.{field}", "tv2.v", joins=(second,)))
    else:
        conds.append(read(t2, "t2", forms[shape][1], second))
        projections.append(Piece(t2, "t2", f"{second[0]}.v", joins=(second,)))
        pick = g.rng.random()
        if pick < 0.2:
            conds.append(Piece(t2 != t, "t2 != t", f"({second[0]}.v <> tv.v)", joins=(first, second)))
        elif pick < 0.4:
            conds.append(Piece(t2 > t, "t2 > t", f"({second[0]}.v > tv.v)", joins=(first, second)))
        elif pick < 0.55:
            tag = g.rng.choice(TAGS)
            conds.append(Piece(t2 == tag, f"t2 == {tag!r}", f"({second[0]}.v = {sql_literal(tag)})", joins=(second,)))
    return g.case("value_twice", [v], conds, projections, text_tail=tail)


def _optional_keyed_call(g):
    """``marked(v, k, n).optional()`` (or ``v.mn(k, n).optional()``) on ``{C} marked {Integer:mk} with
    {Integer:mn}``: every row of ``v`` is kept, ``k`` and ``n`` missing where it has no mark; a constant key or
    value in the call, or a condition on ``k`` and ``n`` (beside a property of ``v`` at times), narrows the rows
    of ``dk_marks`` the call joins, written in the LEFT JOIN's ON."""
    rel, spec = g.w.keyed()
    v = g.var(spec)
    k, n = Integer.ref(), Integer.ref()
    tail = "  # k, n = Integer.ref(), Integer.ref()"
    conds, projections = [], g.key_terms(v)
    if g.rng.random() < 0.3:
        conds.append(g.plain_compare(v))
    on = f"tk.s = {v.name}.k AND tk.n IS NOT NULL"
    shape = g.rng.choice(["variables", "variables", "key", "value"])
    key, key_text = (g.rng.randint(1, 3), None) if shape == "key" else (k, "k")
    value, value_text = (g.rng.randint(0, 4), None) if shape == "value" else (n, "n")
    if key_text is None:
        on += f" AND tk.k = {key}"
    if value_text is None:
        on += f" AND tk.n = {value}"
    args = f"{key_text or key}, {value_text or value}"
    dotted = g.rng.random() < 0.3
    dsl = (getattr(v.ref, "mn")(key, value) if dotted else rel(v.ref, key, value)).optional()
    text = (f"{v.name}.mn({args})" if dotted else f"marked({v.name}, {args})") + ".optional()"
    narrowed = None
    if g.rng.random() < 0.5:
        c = g.rng.randint(0, 4)
        prop = g.prop(v, INT_TYPE) if g.rng.random() < 0.3 else None
        options = [(n > c, f"n > {c}", f"tk.n > {c}")] if value_text else []
        options += [(k == c, f"k == {c}", f"tk.k = {c}")] if key_text else []
        options += [(n >= k, "n >= k", "tk.n >= tk.k")] if key_text and value_text else []
        if prop is not None and value_text:
            options.append((n < prop.dsl + c, f"n < {prop.text} + {c}", f"tk.n < ({prop.top} + {c})"))
        if options:
            dsl_cond, cond_text, sql = g.rng.choice(options)
            narrowed = Piece(dsl_cond, cond_text, "TRUE")
            on += f" AND {sql}"
    at = ("tk", f'LEFT JOIN "dk_marks" AS tk ON {on}')
    conds.insert(g.rng.randint(0, len(conds)), Piece(dsl, text, "TRUE", joins=(at,)))
    if narrowed is not None:
        conds.insert(g.rng.randint(0, len(conds)), narrowed)
    if key_text:
        projections.append(Piece(k, "k", "tk.k", joins=(at,)))
    if value_text:
        projections.append(Piece(n, "n", "tk.n", joins=(at,)))
    return g.case("optional_value_call", [v], conds, projections, text_tail=tail)


def _optional_bridge_beside_a_value(g):
    """An optional call between concepts beside a required call of ``tagged`` and a condition on both:
    ``verb(v, o).optional(), tagged(v, t2), o.label > t2`` (the parts in any order) keeps every row of ``v``
    and its tags, with ``o`` only where the condition holds: the condition is written in ``o``'s LEFT JOIN,
    whose ON reads the tag's join before it. None where no bridge leaves ``tagged``'s concept, or its target
    holds no text."""
    vs = g.w.values[0]
    bridges = [b for b in g.w.bridges if b.src is vs.src]
    if not bridges:
        return None
    br = g.rng.choice(bridges)
    v = g.var(vs.src)
    o = g.var(br.tgt, optional=True)
    prop = g.prop(o, STR_TYPE)
    if prop is None:
        return None
    t2 = String.ref()
    tail = "  # t2 = String.ref()"
    op, sql_op = g.rng.choice([(">", ">"), ("<", "<"), ("!=", "<>")])
    dsl = {">": prop.dsl > t2, "<": prop.dsl < t2, "!=": prop.dsl != t2}[op]
    o.left_join = ""
    # Both joins come with whichever part is written first: the tag's, then o's, whose ON reads the tag.
    joins = (("tr", f'JOIN "dv_{vs.field}" AS tr ON tr.s = {v.name}.k'),
             ("b" + o.name, f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                            f'ON {o.name}.k = b{o.name}.t) ON b{o.name}.s = {v.name}.k AND {prop.top} {sql_op} tr.v'))
    conds = [Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE",
                   joins=joins),
             Piece(vs.rel(v.ref, t2), f"tagged({v.name}, t2)", "TRUE", joins=joins),
             Piece(dsl, f"{prop.text} {op} t2", "TRUE", joins=joins)]
    g.rng.shuffle(conds)
    projections = g.key_terms(v) + [Piece(t2, "t2", "tr.v", joins=joins)] + g.key_terms(o)
    return g.case("optional_value_call", [v, o], conds, projections, text_tail=tail)


def _optional_value_call(g):
    """A call of the relationship to values ``tagged`` marked optional (``tagged(v, t).optional()`` on ``{C}
    tagged {String:tag}``): every row of ``v`` is kept, with ``t`` missing where it has no tag, as a LEFT JOIN
    of its values does. At times beside a required call of its own (``tagged(v, t2)``), a condition on ``v``, or
    a condition on ``t`` alone (``t == 'red'``, ``t != 'red'``, ``t > 'green'``) or on ``t`` and a property of
    ``v`` (``t > v.label``), which narrows the values the call joins (written in the LEFT JOIN's ON), so a row
    whose values all fail it keeps ``t`` missing.

    At times the call is of the value keyed by an index before it instead (``_optional_keyed_call``), or an
    optional call between concepts is narrowed by a condition reading a required call's tag
    (``_optional_bridge_beside_a_value``).

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    if g.rng.random() < 0.35:
        return _optional_keyed_call(g)
    if g.rng.random() < 0.3:
        beside = _optional_bridge_beside_a_value(g)
        if beside is not None:
            return beside
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t, t2 = String.ref(), String.ref()
    tail = "  # t, t2 = String.ref(), String.ref()"
    conds, projections = [], g.key_terms(v)
    if g.rng.random() < 0.3:
        conds.append(g.plain_compare(v))
    if g.rng.random() < 0.35:
        at = ("tr", f'JOIN "dv_{field}" AS tr ON tr.s = {v.name}.k')
        conds.append(Piece(rel(v.ref, t2), f"tagged({v.name}, t2)", "TRUE", joins=(at,)))
        projections.append(Piece(t2, "t2", "tr.v", joins=(at,)))
    on = f"tv.s = {v.name}.k AND tv.v IS NOT NULL"
    narrowed = None
    if g.rng.random() < 0.5:
        tag = g.rng.choice(TAGS)
        op, sql_op = g.rng.choice([("==", "="), ("!=", "<>"), (">", ">")])
        prop = g.prop(v, STR_TYPE) if g.rng.random() < 0.4 else None
        if prop is None:
            dsl = {"==": t == tag, "!=": t != tag, ">": t > tag}[op]
            narrowed = Piece(dsl, f"t {op} {tag!r}", "TRUE")
            on += f" AND tv.v {sql_op} {sql_literal(tag)}"
        else:
            # Beside a property of v, a variable the rows hold before the call's join.
            dsl = {"==": t == prop.dsl, "!=": t != prop.dsl, ">": t > prop.dsl}[op]
            narrowed = Piece(dsl, f"t {op} {prop.text}", "TRUE")
            on += f" AND tv.v {sql_op} {prop.top}"
    at = ("tv", f'LEFT JOIN "dv_{field}" AS tv ON {on}')
    call = Piece(rel(v.ref, t).optional(), f"tagged({v.name}, t).optional()", "TRUE", joins=(at,))
    conds.insert(g.rng.randint(0, len(conds)), call)
    if narrowed is not None:
        conds.insert(g.rng.randint(0, len(conds)), narrowed)
    projections.append(Piece(t, "t", "tv.v", joins=(at,)))
    return g.case("optional_value_call", [v], conds, projections, text_tail=tail)


def _aggregate_calling_a_value(g):
    """An aggregate whose own filters call the relationship to values ``tagged`` (``{C} tagged
    {String:tag}``, ``t = String.ref()``), in the call form (``tagged(v, t)``) or the dotted form
    (``v.tag(t)``), at times beside a condition on the value (``t != <tag>``, ``t > <tag>``): ``count(t)``,
    ``count(distinct(t))``, ``min(t)`` or ``max(t)`` per v (maybe under a condition on v) or per a property
    of v, over the query's rows each with its entity's values; a v without values counts 0 and has no
    least value.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t = String.ref()
    tail = "  # t = String.ref()"
    if g.rng.random() < 0.5:
        filters, filters_text = [getattr(v.ref, field)(t)], [f"{v.name}.{field}(t)"]
    else:
        filters, filters_text = [rel(v.ref, t)], [f"tagged({v.name}, t)"]
    where = []
    pick, tag = g.rng.random(), g.rng.choice(TAGS)
    if pick < 0.25:
        filters.append(t != tag)
        filters_text.append(f"t != {tag!r}")
        where.append(f"tv.v <> {sql_literal(tag)}")
    elif pick < 0.45:
        filters.append(t > tag)
        filters_text.append(f"t > {tag!r}")
        where.append(f"tv.v > {sql_literal(tag)}")
    fn = g.rng.choice(["count", "count_distinct", "min", "max"])
    measure, measure_text, measure_sql = {
        "count": (agg.count(t), "count(t)", "count(*)"),
        "count_distinct": (agg.count(distinct(t)), "count(distinct(t))", "count(DISTINCT tv.v)"),
        "min": (agg.min(t), "min(t)", "min(tv.v)"),
        "max": (agg.max(t), "max(t)", "max(tv.v)")}[fn]
    props = [f for f, _ in v.spec.all_props()]
    conds = []
    if props and g.rng.random() < 0.4:
        # The rows of each group are the query's rows sharing the property's value, a missing one too.
        f = g.rng.choice(props)
        key, key_text = getattr(v.ref, f), f"{v.name}.{f}"
        sql = (f'(SELECT {measure_sql} FROM "{g.w.view(v.spec)}" AS o JOIN "dv_{field}" AS tv ON tv.s = o.k '
               f'WHERE o."{f}" IS NOT DISTINCT FROM {v.name}."{f}"')
    else:
        key, key_text = v.ref, v.name
        sql = f'(SELECT {measure_sql} FROM "dv_{field}" AS tv WHERE tv.s = {v.name}.k'
        conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    sql += "".join(f" AND {w}" for w in where) + ")"
    own = Piece(measure.where(*filters).per(key),
                f"{measure_text}.where({', '.join(filters_text)}).per({key_text})", sql)
    return g.case("agg_value_call", [v], conds, g.key_terms(v) + [own], text_tail=tail)


def _negation_among_aggregate_filters(g):
    """A count per v over the targets w of a bridge of v's (``count(w).per(v).where(rel(v, w), not_(...))``)
    whose filters negate what w reaches through a variable only the negation names: a call of the relationship
    to values ``tagged`` (``not_(tagged(w, t))``, at times narrowed, ``not_(tagged(w, t), t > <tag>)``) or of a
    bridge from w to a target u (``not_(rel2(w, u))``, at times beside a condition on u). The negation binds its
    own t or u, as one among the query's conditions does: each w counts once where no such value or target is
    found, never once per value or target it is not related to.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    def reached_from(spec):
        return ([("value", vs) for vs in g.w.values if _within(spec, vs.src)]
                + [("bridge", b) for b in g.w.bridges if _within(spec, b.src)])

    bridges = [b for b in g.w.bridges if reached_from(b.tgt)]
    if not bridges or g.rng.random() < 0.25:
        return _negated_value_call_in_a_total(g)
    br = g.rng.choice(bridges)
    v = _target(g, br.src)
    w = g.var(br.tgt)
    tail = ""
    kind, item = g.rng.choice(reached_from(br.tgt))
    if kind == "value":
        tail = "  # t = String.ref()"
        inner, inner_text, narrowed = _tagged_for_a_negation(g, item.rel, w)
        negated = (f'NOT EXISTS (SELECT 1 FROM "dv_{item.field}" AS tv WHERE tv.s = {w.name}.k AND tv.v IS NOT NULL'
                   f"{narrowed})")
    else:
        u = g.var(item.tgt)
        inner, inner_text = [item.rel(w.ref, u.ref)], [f"{item.verb}({w.name}, {u.name})"]
        narrowed = ""
        if g.rng.random() < 0.5:
            cmp = g.plain_compare(u)
            inner.append(cmp.dsl)
            inner_text.append(cmp.text)
            narrowed = f" AND {cmp.top}"
        negated = (f'NOT EXISTS (SELECT 1 FROM "db_{item.verb}" AS x2 JOIN "{g.w.view(u.spec)}" AS {u.name} '
                   f"ON {u.name}.k = x2.t WHERE x2.s = {w.name}.k{narrowed})")
    sql = (f'(SELECT count(*) FROM "db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS {w.name} ON {w.name}.k = x.t '
           f"WHERE x.s = {v.name}.k AND {negated})")
    measure = agg.count(w.ref).per(v.ref).where(br.rel(v.ref, w.ref), not_(*inner))
    text = f"count({w.name}).per({v.name}).where({br.verb}({v.name}, {w.name}), not_({', '.join(inner_text)}))"
    return g.case("negation_among_aggregate_filters", [v], [], g.key_terms(v) + [Piece(measure, text, sql)],
                  text_tail=tail)


def _tagged_for_a_negation(g, rel, w):
    """The conditions negated by negation_among_aggregate_filters over ``w``'s tags t: ``tagged(w, t)``, half
    the time ``t > <tag>`` beside it; with their text and the hand SQL's narrowing of the tags (``tv.v``)."""
    t = String.ref()
    inner, inner_text, narrowed = [rel(w.ref, t)], [f"tagged({w.name}, t)"], ""
    if g.rng.random() < 0.5:
        tag = g.rng.choice(TAGS)
        inner.append(t > tag)
        inner_text.append(f"t > {tag!r}")
        narrowed = f" AND tv.v > {sql_literal(tag)}"
    return inner, inner_text, narrowed


def _negated_value_call_in_a_total(g):
    """negation_among_aggregate_filters' total over every w beside the keys of the query's v:
    ``count(w).where(not_(tagged(w, t)[, t > <tag>]))``, the w without such a tag."""
    vs = g.w.values[0]
    v = _target(g, g.rng.choice(g.w.concepts))
    w = g.var(vs.src)
    inner, inner_text, narrowed = _tagged_for_a_negation(g, vs.rel, w)
    sql = (f'(SELECT count(*) FROM "{g.w.view(w.spec)}" AS {w.name} WHERE NOT EXISTS (SELECT 1 FROM "dv_{vs.field}" '
           f"AS tv WHERE tv.s = {w.name}.k AND tv.v IS NOT NULL{narrowed}))")
    own = Piece(agg.count(w.ref).where(not_(*inner)), f"count({w.name}).where(not_({', '.join(inner_text)}))", sql)
    return g.case("negation_among_aggregate_filters", [v], [], g.key_terms(v) + [own],
                  text_tail="  # t = String.ref()")


def _tags_and_bridges_to_them(g):
    """The relationship to values ``tagged``, a value variable ``t`` of it (with its text for a case's tail) and
    the bridges whose targets may hold tags."""
    vs = g.w.values[0]
    return vs, String.ref(), "  # t = String.ref()", [b for b in g.w.bridges if _within(b.tgt, vs.src)]


def _optional_value_among_aggregate_filters(g):
    """An aggregate whose own filters call the relationship to values ``tagged`` marked optional
    (``tagged(w, t).optional()``): the aggregate's rows left-join w's tags, so each tag of w is a row of the
    aggregate and a w without tags is one row with t missing; beside ``not_(t)`` only the w without tags count.
    A count per v over the targets w of a bridge of v's, or a total over every w beside v's keys.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs, t, tail, bridges = _tags_and_bridges_to_them(g)
    missing = g.rng.random() < 0.5
    if bridges and g.rng.random() < 0.6:
        br = g.rng.choice(bridges)
        v = _target(g, br.src)
        w = g.var(br.tgt)
        filters, filters_text = [br.rel(v.ref, w.ref)], [f"{br.verb}({v.name}, {w.name})"]
        rows = (f'"db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS {w.name} ON {w.name}.k = x.t LEFT JOIN '
                f'"dv_{vs.field}" AS tv ON tv.s = {w.name}.k AND tv.v IS NOT NULL WHERE x.s = {v.name}.k')
        per, per_text = [v.ref], f".per({v.name})"
    else:
        v = _target(g, g.rng.choice(g.w.concepts))
        w = g.var(vs.src)
        filters, filters_text = [], []
        rows = (f'"{g.w.view(w.spec)}" AS {w.name} LEFT JOIN "dv_{vs.field}" AS tv ON tv.s = {w.name}.k '
                "AND tv.v IS NOT NULL WHERE TRUE")
        per, per_text = [], ""
    filters.append(vs.rel(w.ref, t).optional())
    filters_text.append(f"tagged({w.name}, t).optional()")
    if missing:
        filters.append(not_(t))
        filters_text.append("not_(t)")
        rows += " AND tv.v IS NULL"
    measure = agg.count(w.ref).where(*filters)
    if per:
        measure = measure.per(*per)
    text = f"count({w.name}).where({', '.join(filters_text)}){per_text}"
    own = Piece(measure, text, f"(SELECT count(*) FROM {rows})")
    return g.case("optional_value_among_aggregate_filters", [v], [], g.key_terms(v) + [own], text_tail=tail)


def _negated_member_equality(g, vs, w, t, tagged=True):
    """``not_(w.tag(t))``, ``not_(w.tag == t)`` or ``not_(t == w.tag)`` for the relationship to values ``vs``, or
    the same of a property of w's (always where w is not ``tagged``), with the value variable ``t``; its SQL that
    w has no value there."""
    props = [f for f, _k in w.spec.all_props()]
    if props and (not tagged or g.rng.random() < 0.35):
        f = g.rng.choice(props)
        member, member_text, none = getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}" IS NULL'
    else:
        member, member_text = getattr(w.ref, vs.field), f"{w.name}.{vs.field}"
        none = f'NOT EXISTS (SELECT 1 FROM "dv_{vs.field}" AS tv WHERE tv.s = {w.name}.k AND tv.v IS NOT NULL)'
    dsl, text = g.rng.choice([(lambda: member(t), f"{member_text}(t)"), (lambda: member == t, f"{member_text} == t"),
                              (lambda: t == member, f"t == {member_text}")])
    return Piece(not_(dsl()), f"not_({text})", f"({none})")


def _own_value_negation(g):
    """A negated equality of a member with a value only it names: ``not_(w.tag(t))``, ``not_(w.tag == t)`` or
    ``not_(t == w.tag)`` for the relationship to values ``tagged``, or the same of a property of w's (one value
    an entity): the value belongs to the negation, so it holds where w has no value at all. Among the query's
    conditions (w the query's own v, at times beside a comparison), among the filters of a total over every w
    beside v's keys, or of a count per v over the targets w of a bridge of v's.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs = g.w.values[0]
    t = String.ref()
    tail = "  # t = String.ref()"

    def negation(w):
        return _negated_member_equality(g, vs, w, t)

    shape = g.rng.choice(["condition", "condition", "total", "per"])
    bridges = [b for b in g.w.bridges if _within(b.tgt, vs.src)]
    if shape == "condition":
        v = _target(g, vs.src)
        conds = [negation(v)]
        if g.rng.random() < 0.4:
            conds.insert(g.rng.randint(0, 1), g.plain_compare(v))
        return g.case("own_value_negation", [v], conds, g.key_terms(v), text_tail=tail)
    if shape == "per" and bridges:
        br = g.rng.choice(bridges)
        v = _target(g, br.src)
        w = g.var(br.tgt)
        neg = negation(w)
        measure = agg.count(w.ref).per(v.ref).where(br.rel(v.ref, w.ref), neg.dsl)
        text = f"count({w.name}).per({v.name}).where({br.verb}({v.name}, {w.name}), {neg.text})"
        sql = (f'(SELECT count(*) FROM "db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS {w.name} ON {w.name}.k = x.t '
               f"WHERE x.s = {v.name}.k AND {neg.top})")
        return g.case("own_value_negation", [v], [], g.key_terms(v) + [Piece(measure, text, sql)], text_tail=tail)
    v = _target(g, g.rng.choice(g.w.concepts))
    w = g.var(vs.src)
    neg = negation(w)
    own = Piece(agg.count(w.ref).where(neg.dsl), f"count({w.name}).where({neg.text})",
                f'(SELECT count(*) FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {neg.top})')
    return g.case("own_value_negation", [v], [], g.key_terms(v) + [own], text_tail=tail)


def _own_values_of_two_negations(g):
    """One value variable t named by two negated member equalities and nowhere else (``not_(w.tag(t))``,
    ``not_(w.score == t)``, as ``_own_value_negation`` writes them): neither holds the other, so each holds a t of
    its own and says that its member has no value. Beside each other among the query's conditions, as the two
    arms of ``|``, inside a negation over the targets w of a bridge of v's, or one of v's among the query's
    conditions and one among the filters of a count per v of those targets (of a total over every w where v has
    no member of that kind).

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs, t, tail, bridges = _tags_and_bridges_to_them(g)
    shape = g.rng.choice(["beside", "beside", "arms", "inside", "count"]) if bridges else g.rng.choice(
        ["beside", "arms"])
    if shape in ("beside", "arms"):
        v = _target(g, vs.src)
        first, second = _negated_member_equality(g, vs, v, t), _negated_member_equality(g, vs, v, t)
        if shape == "arms":
            conds = [Piece(first.dsl | second.dsl, f"({first.text}) | ({second.text})",
                           f"({first.top} OR {second.top})")]
        else:
            conds = [first, second]
            if g.rng.random() < 0.4:
                conds.insert(g.rng.randint(0, 2), g.plain_compare(v))
        return g.case("own_values_of_two_negations", [v], conds, g.key_terms(v), text_tail=tail)
    br = g.rng.choice(bridges)
    v = _target(g, br.src)
    w = g.var(br.tgt)
    pairs = f'"db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" AS {w.name} ON {w.name}.k = x.t WHERE x.s = {v.name}.k'
    if shape == "inside":
        first, second = _negated_member_equality(g, vs, w, t), _negated_member_equality(g, vs, w, t)
        neg = Piece(not_(br.rel(v.ref, w.ref), first.dsl, second.dsl),
                    f"not_({br.verb}({v.name}, {w.name}), {first.text}, {second.text})",
                    f"NOT EXISTS (SELECT 1 FROM {pairs} AND {first.top} AND {second.top})")
        return g.case("own_values_of_two_negations", [v], [neg], g.key_terms(v), text_tail=tail)
    if not _within(v.spec, vs.src) and not v.spec.all_props():
        v = _target(g, vs.src)  # a negation of its own beside a total over every w
        pairs = f'"{g.w.view(w.spec)}" AS {w.name} WHERE TRUE'
        own, counted = _negated_member_equality(g, vs, v, t), _negated_member_equality(g, vs, w, t)
        measure = agg.count(w.ref).where(counted.dsl)
        count = Piece(measure, f"count({w.name}).where({counted.text})",
                      f"(SELECT count(*) FROM {pairs} AND {counted.top})")
        return g.case("own_values_of_two_negations", [v], [own], g.key_terms(v) + [count], text_tail=tail)
    own = _negated_member_equality(g, vs, v, t, tagged=_within(v.spec, vs.src))
    counted = _negated_member_equality(g, vs, w, t)
    measure = agg.count(w.ref).per(v.ref).where(br.rel(v.ref, w.ref), counted.dsl)
    text = f"count({w.name}).per({v.name}).where({br.verb}({v.name}, {w.name}), {counted.text})"
    count = Piece(measure, text, f"(SELECT count(*) FROM {pairs} AND {counted.top})")
    return g.case("own_values_of_two_negations", [v], [own], g.key_terms(v) + [count], text_tail=tail)


def _value_call_of_an_expression(g):
    """A member of u called with an expression of a value bound elsewhere as its value: ``w == v.p + c`` binds
    w, then ``u.q(w - d)`` (or the comparison ``u.q == w - d``, or ``w + d == u.q``) relates the rows of v and u
    whose numbers differ so; w selected at times. Numbers: integer keys and properties.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    numbered = [c for c in g.w.concepts if any(k == INT_TYPE for _f, k in c.root().keys + c.all_props())]
    if not numbered:
        v = g.var()
        return g.case("value_call_of_an_expression", [v], [g.plain_compare(v)], g.key_terms(v))
    v, u = g.var(g.rng.choice(numbered)), g.var(g.rng.choice(numbered))
    left, right = g.prop(v, INT_TYPE), g.prop(u, INT_TYPE)
    w = Integer.ref()
    c, d = g.rng.randint(0, 3), g.rng.randint(0, 3)
    bind = Piece(w == left.dsl + c, f"w == {left.text} + {c}", f"({left.top} IS NOT NULL)")
    op = g.rng.choice(["-", "+"])
    value = (w - d) if op == "-" else (w + d)
    shown = f"w {op} {d}"
    dsl, text = g.rng.choice([(lambda: right.dsl(value), f"{right.text}({shown})"),
                              (lambda: right.dsl == value, f"{right.text} == {shown}"),
                              (lambda: value == right.dsl, f"{shown} == {right.text}")])
    call = Piece(dsl(), text, f"({right.top} = {left.top} + {c} {op} {d})")
    conds = [bind, call] if g.rng.random() < 0.5 else [call, bind]
    projections = g.key_terms(v) + g.key_terms(u)
    if g.rng.random() < 0.5:
        projections.append(Piece(w, "w", f"({left.top} + {c})"))
    return g.case("value_call_of_an_expression", [v, u], conds, projections, text_tail="  # w = Integer.ref()")


def _optional_value_beside_a_required_one(g):
    """``tagged(v, t).optional()`` beside a required call of its own (``tagged(v, t2)`` or ``v.tag(t2)``) and a
    condition on both values (``t > t2``, ``t < t2``, ``t != t2``), the parts in any order: every row of ``v`` and
    its tags ``t2``, with ``t`` only where the condition holds, missing elsewhere. The condition is written in the
    call's own LEFT JOIN, whose ON reads the required call's join before it."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t, t2 = String.ref(), String.ref()
    tail = "  # t, t2 = String.ref(), String.ref()"
    op, sql_op = g.rng.choice([(">", ">"), ("<", "<"), ("!=", "<>")])
    # Both joins come with whichever part is written first: the required call's, then the optional one's.
    joins = (("tr", f'JOIN "dv_{field}" AS tr ON tr.s = {v.name}.k AND tr.v IS NOT NULL'),
             ("tv", f'LEFT JOIN "dv_{field}" AS tv ON tv.s = {v.name}.k AND tv.v IS NOT NULL AND tv.v {sql_op} tr.v'))
    if g.rng.random() < 0.5:
        required = Piece(rel(v.ref, t2), f"tagged({v.name}, t2)", "TRUE", joins=joins)
    else:
        required = Piece(getattr(v.ref, field)(t2), f"{v.name}.{field}(t2)", "TRUE", joins=joins)
    dsl = {">": t > t2, "<": t < t2, "!=": t != t2}[op]
    conds = [Piece(rel(v.ref, t).optional(), f"tagged({v.name}, t).optional()", "TRUE", joins=joins), required,
             Piece(dsl, f"t {op} t2", "TRUE", joins=joins)]
    g.rng.shuffle(conds)
    projections = g.key_terms(v) + [Piece(t2, "t2", "tr.v", joins=joins), Piece(t, "t", "tv.v", joins=joins)]
    return g.case("value_beside_property", [v], conds, projections, text_tail=tail)


def _optional_value_missing_inside_not(g):
    """``not_(tagged(v, t).optional(), [t > <tag>], not_(t))``, its parts in any order: no row of ``v`` lacks a tag
    (above the constant), as ``not_(tagged(v, t))`` asks the opposite."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t = String.ref()
    tail = "  # t = String.ref()"
    inner = [(rel(v.ref, t).optional(), f"tagged({v.name}, t).optional()"), (not_(t), "not_(t)")]
    where = ""
    if g.rng.random() < 0.5:
        tag = g.rng.choice(TAGS)
        inner.append((t > tag, f"t > {tag!r}"))
        where = f" AND tv.v > {sql_literal(tag)}"
    g.rng.shuffle(inner)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    conds.append(Piece(not_(*[d for d, _ in inner]), "not_(" + ", ".join(x for _, x in inner) + ")",
                       f'EXISTS (SELECT 1 FROM "dv_{field}" AS tv WHERE tv.s = {v.name}.k AND tv.v IS NOT NULL{where})'))
    g.rng.shuffle(conds)
    return g.case("value_beside_property", [v], conds, g.key_terms(v), text_tail=tail)


def _value_beside_property(g):
    """A value variable that an aggregate's own filters equate with a single-valued property of the query's
    variable (``x = Integer.ref()`` or ``String.ref()``, by the property's type), in the comparison form either way
    round (``v.p == x``, ``x == v.p``) or the dotted call (``v.p(x)``): ``count(x)`` or ``min(x)`` per v, maybe
    above a constant, or ``count(distinct(x))`` per another value of v, each over the rows where the property
    has a value. At times instead an optional call of ``tagged`` beside a required call's value
    (``_optional_value_beside_a_required_one``), or one inside ``not_()`` testing its value missing
    (``_optional_value_missing_inside_not``).

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    if g.rng.random() < 0.4:
        return _optional_value_beside_a_required_one(g)
    if g.rng.random() < 0.2:
        return _optional_value_missing_inside_not(g)
    specs = [c for c in g.w.concepts if c.all_props()]
    if not specs:
        return _optional_value_beside_a_required_one(g)
    v = g.var(g.rng.choice(specs))
    f, kind = g.rng.choice(v.spec.all_props())
    x = Integer.ref() if kind == INT_TYPE else String.ref()
    tail = f"  # x = {'Integer' if kind == INT_TYPE else 'String'}.ref()"
    member, column = getattr(v.ref, f), f'{v.name}."{f}"'
    form = g.rng.choice(["compare", "reversed", "dotted"])
    filters, filters_text = {
        "compare": ([member == x], [f"{v.name}.{f} == x"]),
        "reversed": ([x == member], [f"x == {v.name}.{f}"]),
        "dotted": ([member(x)], [f"{v.name}.{f}(x)"])}[form]
    held = f"{column} IS NOT NULL"
    if kind == INT_TYPE and g.rng.random() < 0.4:
        c = g.rng.randint(0, 4)
        filters.append(x > c)
        filters_text.append(f"x > {c}")
        held = f"{column} > {c}"
    others = [k for k, _ in v.spec.root().keys + v.spec.all_props() if k != f]
    conds = []
    shape = g.rng.choice(["count", "min", "per_value"] if others else ["count", "min"])
    inner = ", ".join(filters_text)
    if shape == "per_value":
        q = g.rng.choice(others)
        held_there = held.replace(column, f'o."{f}"')
        # The rows of each group are the query's rows sharing the other value, a missing one too.
        own = Piece(agg.count(distinct(x)).where(*filters).per(getattr(v.ref, q)),
                    f"count(distinct(x)).where({inner}).per({v.name}.{q})",
                    f'(SELECT count(DISTINCT o."{f}") FROM "{g.w.view(v.spec)}" AS o WHERE o."{q}" IS NOT DISTINCT '
                    f'FROM {v.name}."{q}" AND {held_there})')
    elif shape == "count":
        conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        own = Piece(agg.count(x).where(*filters).per(v.ref), f"count(x).where({inner}).per({v.name})",
                    f"(CASE WHEN {held} THEN 1 ELSE 0 END)")
    else:
        conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
        own = Piece(agg.min(x).where(*filters).per(v.ref), f"min(x).where({inner}).per({v.name})",
                    f"(CASE WHEN {held} THEN {column} END)")
    return g.case("value_beside_property", [v], conds, g.key_terms(v) + [own], text_tail=tail)


def _values_chained_from_a_call(g):
    """A value equated with an expression of ``tagged``'s value (``n == strings.length(t) + c``), maybe of an
    integer property of v besides (``+ v.p``), at times chained once more (``x == n * 2``), beside the call
    (``tagged(v, t)``, ``v.tag(t)`` or ``v.tag == t``) and a condition on the last value, the parts in any order:
    each row of v with each of its tags and the values computed from it, where they have one.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t, n, x = String.ref(), Integer.ref(), Integer.ref()
    tail = "  # t, n, x = String.ref(), Integer.ref(), Integer.ref()"
    joins = (("tv", f'JOIN "dv_{field}" AS tv ON tv.s = {v.name}.k AND tv.v IS NOT NULL'),)
    member = getattr(v.ref, field)
    call, call_text = g.rng.choice([(rel(v.ref, t), f"tagged({v.name}, t)"), (member(t), f"{v.name}.{field}(t)"),
                                    (member == t, f"{v.name}.{field} == t")])
    c = g.rng.randint(0, 3)
    value, value_text, value_sql = strings.length(t) + c, f"strings.length(t) + {c}", f"(length(tv.v) + {c})"
    ints = [f for f, k in v.spec.all_props() if k == INT_TYPE]
    if ints and g.rng.random() < 0.5:
        f = g.rng.choice(ints)
        value, value_text = value + getattr(v.ref, f), f"{value_text} + {v.name}.{f}"
        value_sql = f'({value_sql} + {v.name}."{f}")'
    # An equality keeps the rows where its value is present (a missing property leaves none).
    conds = [Piece(call, call_text, "TRUE", joins=joins),
             Piece(n == value, f"n == {value_text}", f"{value_sql} IS NOT NULL", joins=joins)]
    projections = g.key_terms(v) + [Piece(t, "t", "tv.v", joins=joins), Piece(n, "n", value_sql, joins=joins)]
    last, last_text, last_sql = n, "n", value_sql
    if g.rng.random() < 0.5:
        last, last_text, last_sql = x, "x", f"({value_sql} * 2)"
        conds.append(Piece(x == n * 2, "x == n * 2", "TRUE", joins=joins))
        projections.append(Piece(x, "x", last_sql, joins=joins))
    k = g.rng.randint(3, 12)
    conds.append(Piece(last > k, f"{last_text} > {k}", f"{last_sql} > {k}", joins=joins))
    g.rng.shuffle(conds)
    return g.case("values_chained_from_a_call", [v], conds, projections, text_tail=tail)


def _aggregate_filters_equating_a_value(g):
    """An aggregate whose own filters equate a value variable with an expression of an integer field of a
    variable (``n == u.f + c``, ``n == u.f * c`` or ``n == u.f - c``, either way round), at times chained once more
    (``x == n * 2``), and compare the last value with a constant, the filters in any order: ``count(n)``,
    ``sum(n)`` or ``max(n)`` per v over v's own field (``u`` is v), or ``count(u)`` per v of another variable
    ``u`` that only the aggregate names (every row of its concept, whatever v is).

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    def int_fields(spec):
        return [f for f, k in spec.root().keys + spec.all_props() if k == INT_TYPE]

    specs = [c for c in g.w.concepts if int_fields(c)]
    if not specs:
        return _values_chained_from_a_call(g)
    v = g.var(g.rng.choice(g.w.concepts))
    own = g.rng.random() < 0.6 and bool(int_fields(v.spec))
    u = v if own else g.var(g.rng.choice(specs))
    f = g.rng.choice(int_fields(u.spec))
    n, x = Integer.ref(), Integer.ref()
    tail = "  # n, x = Integer.ref(), Integer.ref()"
    column = f'{u.name}."{f}"' if own else f'o."{f}"'
    op, c = g.rng.choice(["+", "-", "*"]), g.rng.randint(1, 3)
    member = getattr(u.ref, f)
    value = {"+": member + c, "-": member - c, "*": member * c}[op]
    value_text, value_sql = f"{u.name}.{f} {op} {c}", f"({column} {op} {c})"
    reversed_ = g.rng.random() < 0.5
    filters = [(value == n, f"{value_text} == n") if reversed_ else (n == value, f"n == {value_text}")]
    last, last_text, last_sql = n, "n", value_sql
    if g.rng.random() < 0.4:
        last, last_text, last_sql = x, "x", f"({value_sql} * 2)"
        filters.append((x == n * 2, "x == n * 2"))
    k = g.rng.randint(0, 8)
    filters.append((last > k, f"{last_text} > {k}"))
    g.rng.shuffle(filters)
    parts, texts = [d for d, _ in filters], ", ".join(t for _, t in filters)
    held = f"{last_sql} > {k}"
    if not own:
        total = Piece(agg.count(u.ref).where(*parts).per(v.ref), f"count({u.name}).where({texts}).per({v.name})",
                      f'(SELECT count(*) FROM "{g.w.view(u.spec)}" AS o WHERE {held})')
        tail += f"; {u.name} = {u.spec.name}.ref()"
    else:
        func = g.rng.choice(["count", "sum", "max"])
        called = {"count": agg.count, "sum": agg.sum, "max": agg.max}[func]
        total = Piece(called(n).where(*parts).per(v.ref), f"{func}(n).where({texts}).per({v.name})",
                      f"(CASE WHEN {held} THEN 1 ELSE 0 END)" if func == "count" else
                      f"(CASE WHEN {held} THEN {value_sql} END)")
    conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("aggregate_filters_equating_a_value", [v], conds, g.key_terms(v) + [total], text_tail=tail)


def _value_call_tests(g):
    """Tests and totals of a relationship to values ``tagged`` (``{C} tagged {String:tag}``, ``t = String.ref()``)
    whose value only they bind: an existence test among the query's conditions, ``exists(t).where(<call>,
    [t > <tag>])``, ``count(t).where(<call>) != 0``, ``not_(exists(...))``, ``not_exists(...)`` or ``== 0``, the
    call in the call form (``tagged(v, t)``), the dotted form (``v.tag(t)``) or the comparison form (``v.tag ==
    t``); a count per v whose filters hold the comparison form; or the value selected beside a count per v of
    the values its call binds (``m.where(tagged(v, t)).select(v.key, t, count(t).per(v).where(tagged(v,
    t)))``), each row with its entity's count.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    vs = g.w.values[0]
    v = _target(g, vs.src)
    rel, field = vs.rel, vs.field
    t = String.ref()
    tail = "  # t = String.ref()"
    member = getattr(v.ref, field)
    form = g.rng.choice(["call", "dotted", "compare"])
    call, call_text = {
        "call": (lambda: rel(v.ref, t), f"tagged({v.name}, t)"),
        "dotted": (lambda: member(t), f"{v.name}.{field}(t)"),
        "compare": (lambda: member == t, f"{v.name}.{field} == t")}[form]
    own = f'FROM "dv_{field}" AS tv WHERE tv.s = {v.name}.k AND tv.v IS NOT NULL'
    conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    shape = g.rng.choice(["test", "test", "count_compared", "beside_value"])
    if shape == "beside_value":
        at = ("tq", f'JOIN "dv_{field}" AS tq ON tq.s = {v.name}.k AND tq.v IS NOT NULL')
        conds.append(Piece(rel(v.ref, t), f"tagged({v.name}, t)", "TRUE", joins=(at,)))
        total = Piece(agg.count(t).per(v.ref).where(call()), f"count(t).per({v.name}).where({call_text})",
                      f"(SELECT count(*) {own})")
        return g.case("value_call_tests", [v], conds, g.key_terms(v) + [Piece(t, "t", "tq.v", joins=(at,)), total],
                      text_tail=tail)
    if shape == "count_compared":
        total = Piece(agg.count(t).per(v.ref).where(member == t), f"count(t).per({v.name}).where({v.name}.{field} == t)",
                      f"(SELECT count(*) {own})")
        return g.case("value_call_tests", [v], conds, g.key_terms(v) + [total], text_tail=tail)
    filters, filters_text, where = [call()], [call_text], ""
    if g.rng.random() < 0.5:
        tag = g.rng.choice(TAGS)
        filters.append(t > tag)
        filters_text.append(f"t > {tag!r}")
        where = f" AND tv.v > {sql_literal(tag)}"
    inner = ", ".join(filters_text)
    test, text, negated = g.rng.choice([
        (lambda: agg.exists(t).where(*filters), f"exists(t).where({inner})", False),
        (lambda: agg.count(t).where(*filters) != 0, f"count(t).where({inner}) != 0", False),
        (lambda: not_(agg.exists(t).where(*filters)), f"not_(exists(t).where({inner}))", True),
        (lambda: agg.not_exists(t).where(*filters), f"not_exists(t).where({inner})", True),
        (lambda: agg.count(t).where(*filters) == 0, f"count(t).where({inner}) == 0", True)])
    conds.insert(g.rng.randint(0, len(conds)), Piece(test(), text, f"{'NOT ' if negated else ''}EXISTS (SELECT 1 {own}{where})"))
    return g.case("value_call_tests", [v], conds, g.key_terms(v), text_tail=tail)


def form_not_member_local(g):
    """``not_(v.fk == w, [<condition>], t.isin(<query>))`` where w (or v) first appears inside the negation:
    a membership of a value of either variable in a query's values (some of them missing, as a property's
    are) beside the local variable's conditions, in any order, at the top level or in an arm of ``|``. The
    negation is NOT over the local variable's existence test (the conditions that read it) and the
    conditions that do not: a missing value among the query's is no member, and ``not_in`` likewise reads
    the query's values that are there."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    if g.rng.random() < 0.5:  # the referring variable is the negation's own
        w = _target(g, fk.tgt)
        v = g.var(spec)
        outer, local = w, v
    else:  # the referred one is
        v = g.var(spec)
        w = _target(g, fk.tgt)
        outer, local = v, w
    inner = [_fk_eq(g, v, fk, w)]
    if g.rng.random() < 0.7:
        inner.append(g.plain_compare(local, outer if g.rng.random() < 0.3 else None))
    owner = g.rng.choice([v, w])
    term = g.prop(owner)
    u, uconds = _inner_query(g)
    value = g.prop(u, term.kind)
    while value is None:
        u, uconds = _inner_query(g)
        value = g.prop(u, term.kind)
    query, query_text = _query_of(g, uconds, value.dsl), _text_of(uconds, value.text)
    values = (f"SELECT x FROM ({_subquery_sql(g, u, uconds, f'{value.top} AS x')[1:-1]}) AS s "
              "WHERE x IS NOT NULL")
    name = "isin" if g.rng.random() < 0.8 else "not_in"
    member = Piece(getattr(term.dsl, name)(query), f"{term.text}.{name}({query_text})",
                   f"({term.top} {'IN' if name == 'isin' else 'NOT IN'} ({values}))")
    inner.insert(g.rng.randint(0, len(inner)), member)
    # The conditions reading the local variable are its existence test; a membership of the outer row's own
    # value stands beside the test, in SQL's three-valued logic (its value missing: unknown).
    exists = (f'EXISTS (SELECT 1 FROM "{g.w.view(local.spec)}" AS {local.name} WHERE '
              + " AND ".join(c.top for c in inner if c is not member or owner is local) + ")")
    sql = f"NOT ({exists} AND {member.top})" if owner is outer else f"NOT {exists}"
    cond = Piece(not_(*[c.dsl for c in inner]), "not_(" + ", ".join(c.text for c in inner) + ")", sql)
    if g.rng.random() < 0.3:
        arms = [cond, g.plain_compare(outer)]
        g.rng.shuffle(arms)
        cond = g.either(*arms)
    conds = ([g.plain_compare(outer)] if g.rng.random() < 0.3 else []) + [cond]
    case = g.case("not_member_local", [outer], conds, g.key_terms(outer) + [g.prop(outer)])
    case.text = f"{local.name} = {local.spec.name}.ref(); {u.name} = {u.spec.name}.ref()\n" + case.text
    return case


def form_embedded_select(g):
    """An aggregate query selected as a value: correlated with the outer row through a shared variable."""
    v = g.var()
    w, conds = _inner_query(g, v)
    measure = _numeric_aggregate(g, w)
    inner = Piece(_query_of(g, conds, measure.dsl), f"{w.name} = {w.spec.name}.ref(); "
                  + _text_of(conds, measure.text), _subquery_sql(g, w, conds, measure.top))
    outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("embedded_select", [v], outer, g.key_terms(v) + [inner])


def form_embedded_filter(g):
    """A query used as a filter whose condition reads a traversal: it holds where the traversal's target
    meets the condition (rows without a target are dropped)."""
    v, _ = _fk_var(g)
    t = g.traversal(v)
    inner = [g.compare(t, g.const(t.kind))]
    if g.rng.random() < 0.4:
        inner.append(g.plain_compare(v))
    nested = Piece(g.m.where(*[c.dsl for c in inner]), "m.where(" + ", ".join(c.text for c in inner) + ")",
                   "(" + " AND ".join(c.top for c in inner) + ")", joins=sum((c.joins for c in inner), ()))
    outer = [g.plain_compare(v)] if g.rng.random() < 0.4 else []
    return g.case("embedded_filter", [v], outer + [nested], g.key_terms(v))


_OPS = {"==": ("=", "="), "!=": ("<>", "<>"), "<": ("<", ">"), ">": (">", "<"), "<=": ("<=", ">="),
        ">=": (">=", "<=")}


def _compared(g, query_piece, term, left):
    """``query op term`` (query on the left) or ``term op query``: the comparison built on either side."""
    op = g.rng.choice(list(_OPS))
    fns = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
           ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}
    if left:
        dsl, text = fns[op](query_piece.dsl, term.dsl), f"({query_piece.text}) {op} {term.text}"
    else:
        dsl, text = fns[op](term.dsl, query_piece.dsl), f"{term.text} {op} ({query_piece.text})"
    # The query's value on the left: the SQL keeps the order the user wrote.
    sql_op = _OPS[op][0]
    sql = f"({query_piece.top} {sql_op} {term.top})" if left else f"({term.top} {sql_op} {query_piece.top})"
    return Piece(dsl, text, sql, joins=term.joins)


def _numeric_term(g, v):
    if g.rng.random() < 0.3 and v.spec.all_fks():
        t = g.traversal(v, INT_TYPE)
        if t is not None:
            return t
    return g.prop(v, INT_TYPE)


def form_embedded_compare(g):
    """An embedded aggregate query compared with a value of the outer row, on either side."""
    v = g.var()
    while g.prop(v, INT_TYPE) is None:
        v = g.var()
    w, conds = _inner_query(g, v)
    measure = _numeric_aggregate(g, w)
    inner = Piece(_query_of(g, conds, measure.dsl), _text_of(conds, measure.text),
                  _subquery_sql(g, w, conds, measure.top))
    cond = _compared(g, inner, _numeric_term(g, v), left=g.rng.random() < 0.5)
    return g.case("embedded_compare", [v], [cond], g.key_terms(v))


def form_row_aggregate(g):
    """An aggregate compared in a condition with a value of each row, the query selecting the rows: over the
    rows sharing its per() key (the entity a key link of v's reaches), over all the rows (under the query's
    other filters) without keys, or over a variable of its own that nothing else reads, correlated with the row
    through a key. Each row is kept or not; none is grouped."""
    shape = g.rng.choice(["per_key", "total", "own"])
    if shape == "own":
        v = g.var()
        while g.prop(v, INT_TYPE) is None:
            v = g.var()
        w, inner = _inner_query(g, v)
        measure = _numeric_aggregate(g, w)
        dsl = measure.dsl.where(*[c.dsl for c in inner]) if inner else measure.dsl
        text = measure.text + (f".where({', '.join(c.text for c in inner)})" if inner else "")
        value = Piece(dsl, text, _subquery_sql(g, w, inner, measure.top))
        cond = _compared(g, value, _numeric_term(g, v), left=g.rng.random() < 0.5)
        return g.case("row_aggregate", [v], [cond], g.key_terms(v))
    if shape == "per_key":
        specs = [c for c in g.w.concepts if c.all_fks() and any(k == INT_TYPE for _, k in c.all_props())]
        if not specs:
            return form_embedded_compare(g)
        v = g.var(g.rng.choice(specs))
        fk = g.rng.choice(v.spec.all_fks())
        w = g.var(fk.tgt)
        conds = [_fk_eq(g, v, fk, w)]
        inner_where = f'{v.name}_in."{fk.name}" = {w.name}.k'
    else:
        v = g.var()
        while not any(k == INT_TYPE for _, k in v.spec.all_props()):
            v = g.var()
        conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
        inner_where = " AND ".join(c.top.replace(f"{v.name}.", f"{v.name}_in.") for c in conds) or "TRUE"
    measure = _numeric_aggregate(g, v)
    dsl = measure.dsl.per(w.ref) if shape == "per_key" else measure.dsl
    text = measure.text + (f".per({w.name})" if shape == "per_key" else "")
    inner_top = measure.top.replace(f"{v.name}.", f"{v.name}_in.")
    value = Piece(dsl, text, f'(SELECT {inner_top} FROM "{g.w.view(v.spec)}" AS {v.name}_in WHERE {inner_where})')
    f, _ = g.rng.choice([(f, k) for f, k in v.spec.all_props() if k == INT_TYPE])
    term = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=INT_TYPE)
    cond = _compared(g, value, term, left=g.rng.random() < 0.5)
    variables = [v, w] if shape == "per_key" else [v]
    return g.case("row_aggregate", variables, conds + [cond], g.key_terms(v))



def form_agg_beside_pair(g):
    """An aggregate per one end of a relationship call selected beside both ends' keys: every stored pair, with
    the aggregate (a count of the other end, or a sum, minimum, maximum or average of a number of it) over the
    pairs sharing that end that the query keeps, under a comparison of a property of an end or none.

    One of ``ASKED_ONCE``: drawn from a stream of its own, seeded by the generator's state without moving it,
    and its variables numbered apart, so the other queries of a seed are the ones they were before it."""
    shared, count = g.rng, g.count
    g.rng = random.Random(hash(shared.getstate()[1]))
    try:
        return _agg_beside_pair(g)
    finally:
        g.rng, g.count = shared, count


def _agg_beside_pair(g):
    br = g.rng.choice(g.w.bridges)
    v, w = _target(g, br.src), _target(g, br.tgt)
    key, other = (v, w) if g.rng.random() < 0.5 else (w, v)
    conds = [g.bridge_call(v, w, br)]
    if g.rng.random() < 0.5:
        conds.append(g.plain_compare(g.rng.choice([v, w])))
    measure = _numeric_aggregate(g, other)

    def inner(text):
        return text.replace(f"{v.name}.", f"{v.name}_in.").replace(f"{w.name}.", f"{w.name}_in.")

    where = " AND ".join([inner(c.top) for c in conds] + [f"{key.name}_in.k = {key.name}.k"])
    value = Piece(measure.dsl.per(key.ref), f"{measure.text}.per({key.name})",
                  f'(SELECT {inner(measure.top)} FROM "{g.w.view(v.spec)}" AS {v.name}_in CROSS JOIN '
                  f'"{g.w.view(w.spec)}" AS {w.name}_in WHERE {where})')
    return g.case("agg_beside_pair", [v, w], conds, g.key_terms(v) + g.key_terms(w) + [value])

def form_walk_aggregate(g):
    """A condition on an aggregate over a walk (``model.path(u, links.repeat(lo, hi), b)``) that the query names
    nowhere else, or only inside the aggregate: per one end compared with a number (the walk's rows of that end's
    walks, beside both ends or that end alone), or without keys compared with a value of the end the query
    selects, the other end read nowhere. The oracle enumerates the walks by a recursive query over the edges,
    one row per node position of each walk.

    One of ``ASKED_ONCE``: drawn from a stream of its own, seeded by the generator's state without moving it,
    and its variables numbered apart, so the other queries of a seed are the ones they were before it."""
    shared, count = g.rng, g.count
    g.rng = random.Random(hash(shared.getstate()[1]) ^ 0x5A17)
    try:
        return _walk_aggregate(g)
    finally:
        g.rng, g.count = shared, count


def _walk_aggregate(g):
    rel, spec = g.w.walked()
    rng = g.rng
    lo = rng.choice([1, 1, 2])
    hi = lo + rng.choice([0, 1])
    u, b = spec.concept.ref(), spec.concept.ref()
    p = g.m.path(u, rel.repeat(lo, hi), b).all_paths()
    key = spec.keys[0][0]
    walk_rows = (
        "WITH RECURSIVE w(path) AS (SELECT [s, t] FROM dw_edges UNION ALL SELECT list_append(w.path, e.t) "
        f"FROM w JOIN dw_edges AS e ON e.s = w.path[-1] WHERE len(w.path) <= {hi}), "
        f"walks AS (SELECT row_number() OVER () AS id, path, len(path) - 1 AS length FROM w "
        f"WHERE len(path) - 1 >= {lo}), "
        "walk_rows AS (SELECT id, length, path[1] AS s, path[-1] AS e, unnest(range(len(path))) AS i FROM walks) ")
    op = rng.choice([">", ">=", "==", "<"])
    sql_op = {"==": "="}.get(op, op)
    compare = {">": lambda a, c: a > c, ">=": lambda a, c: a >= c, "==": lambda a, c: a == c,
               "<": lambda a, c: a < c}[op]
    lines = [f"u, b = {spec.name}.ref(), {spec.name}.ref()",
             f"p = m.path(u, {spec.name}.links.repeat({lo}, {hi}), b).all_paths()"]
    if rng.random() < 0.5:
        # Per one end, compared with a number.
        at = rng.choice(["u", "b"])
        kept, other, column = (u, b, "s") if at == "u" else (b, u, "e")
        counted = rng.choice(["end", "walk"])
        aggregate = agg.count(other if counted == "end" else p.path_id).per(kept)
        number = rng.randint(1, 6)
        both = rng.random() < 0.5
        items = (getattr(u, key), getattr(b, key)) if both else (getattr(kept, key),)
        query = g.m.where(compare(aggregate, number)).select(*items)
        groups = f"SELECT {column} FROM walk_rows GROUP BY {column} HAVING count(*) {sql_op} {number}"
        sql = walk_rows + (f"SELECT s, e FROM walk_rows WHERE {column} IN ({groups})" if both else groups)
        counted_text = ("b" if at == "u" else "u") if counted == "end" else "p.path_id"
        selected = f"u.{key}, b.{key}" if both else f"{at}.{key}"
        text = f"m.where(count({counted_text}).per({at}) {op} {number}).select({selected})"
    else:
        # No keys, compared with a value of the end selected; the other end read nowhere.
        at = rng.choice(["u", "b"])
        kept, other, column = (u, b, "s") if at == "u" else (b, u, "e")
        other_column = "e" if at == "u" else "s"
        choices = [
            ("count(p.path_id)", lambda: agg.count(p.path_id), "count(*)"),
            ("count(distinct(p.path_id))", lambda: agg.count(distinct(p.path_id)), "count(DISTINCT id)"),
            (f"count({'b' if at == 'u' else 'u'})", lambda: agg.count(other), "count(*)"),
            (f"min({'b' if at == 'u' else 'u'}.{key})", lambda: agg.min(getattr(other, key)), f"min({other_column})"),
            ("max(p.length)", lambda: agg.max(p.length), "max(length)"),
            ("sum(p.length)", lambda: agg.sum(p.length), "sum(length)"),
        ]
        shown, make, oracle = rng.choice(choices)
        factor = rng.choice([1, 2, 3])
        query = g.m.where(compare(make(), getattr(kept, key) * factor)).select(getattr(kept, key))
        sql = (walk_rows + f'SELECT x.k FROM "{g.w.view(spec)}" AS x WHERE (SELECT {oracle} FROM walk_rows '
               f"WHERE walk_rows.{column} = x.k) {sql_op} x.k * {factor}")
        text = f"m.where({shown} {op} {at}.{key} * {factor}).select({at}.{key})"
    return Case("walk_aggregate", "\n".join(lines + [text]), query, sql)


def form_own_beside_count(g):
    """A count per one end of a relationship call beside an aggregate over variables only it names: the other
    end's targets through the relationship's member (``sum(v.likes.x)``) or a variable its own filters bind
    (``sum(u.x).where(likes(v, u))``, or ``v.likes == u``), per that end (``per(w)``, ``per(w.key)``) or over
    all the rows. Those variables are the aggregate's own rows: the count counts the pairs, the aggregate the
    pairs' targets.

    One of ``ASKED_ONCE``: drawn from a stream of its own, seeded by the generator's state without moving it,
    and its variables numbered apart, so the other queries of a seed are the ones they were before it."""
    shared, count = g.rng, g.count
    g.rng = random.Random(hash(shared.getstate()[1]) ^ 0x0C0B)
    try:
        return _own_beside_count(g)
    finally:
        g.rng, g.count = shared, count


def _own_beside_count(g):
    br = g.rng.choice(g.w.bridges)
    optional = g.rng.random() < 0.3
    v, w = g.var(br.src, optional=optional), g.var(br.tgt)
    conds = [g.bridge_call(v, w, br)]
    if g.rng.random() < 0.4:
        conds.append(g.plain_compare(w))
    numbers = [f for f, k in br.tgt.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    fn = g.rng.choice(["count", "sum", "min", "max"] if numbers else ["count"])
    f = g.rng.choice(numbers) if numbers else None
    member = getattr(v.ref, br.verb)
    shape = g.rng.choice(["member", "call", "compare"])
    if shape == "member":
        dsl = agg.count(member) if fn == "count" else getattr(agg, fn)(getattr(member, f))
        text = f"count({v.name}.{br.verb})" if fn == "count" else f"{fn}({v.name}.{br.verb}.{f})"
        declared = ""
    else:
        u = g.var(br.tgt)
        value = agg.count(u.ref) if fn == "count" else getattr(agg, fn)(getattr(u.ref, f))
        binds = br.rel(v.ref, u.ref) if shape == "call" else member == u.ref
        dsl = value.where(binds)
        text = (f"count({u.name})" if fn == "count" else f"{fn}({u.name}.{f})") + (
            f".where({br.verb}({v.name}, {u.name}))" if shape == "call" else f".where({v.name}.{br.verb} == {u.name})")
        declared = f"  # {u.name} = {br.tgt.name}.ref()"
    keys = g.key_terms(w)
    # A rule's head groups a total beside a count per w by w, which is not the query's total: the rule road,
    # asking this form once per model, draws the per-w shapes alone.
    pers = (["w", "key"] if len(keys) == 1 else ["w"]) + ([] if g.rules else ["total"])
    per = g.rng.choice(pers)
    if per != "total":
        dsl = dsl.per(w.ref if per == "w" else keys[0].dsl)
        text += f".per({w.name})" if per == "w" else f".per({keys[0].text})"

    def inner(sql):
        return sql.replace(f"{v.name}.", f"{v.name}_in.").replace(f"{w.name}.", f"{w.name}_in.")

    own_rows = [inner(c.top) for c in conds] + [
        f'EXISTS (SELECT 1 FROM "db_{br.verb}" AS y WHERE y.s = {v.name}_in.k AND y.t = t_in.k)']
    if per != "total":
        own_rows.append(f"{w.name}_in.k = {w.name}.k")
    measure = "count(t_in.k)" if fn == "count" else f'{fn}(t_in."{f}")'
    own = (f'(SELECT {measure} FROM "{g.w.view(v.spec)}" AS {v.name}_in CROSS JOIN "{g.w.view(w.spec)}" AS '
           f'{w.name}_in CROSS JOIN "{g.w.view(br.tgt)}" AS t_in WHERE {" AND ".join(own_rows)})')
    counted = Piece(agg.count(v.ref).per(w.ref), f"count({v.name}).per({w.name})", f"count({v.name}.k)")
    value = Piece(dsl, text + declared, own)
    sql = (f'SELECT {", ".join(k.top for k in keys)}, count({v.name}.k), {own} FROM "{g.w.view(v.spec)}" AS '
           f'{v.name} CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} WHERE {" AND ".join(c.top for c in conds)} '
           f'GROUP BY {w.name}.k, {", ".join(k.top for k in keys)}')
    case = g.case("own_beside_count", [v, w], conds, keys + [counted, value], sql=sql)
    if per == "total":
        case.parts = None  # a rule's head groups a total beside a count per w by w: not the query's total
    return case


def _agg_optional_own(g):
    """A condition comparing an aggregate with a small number, the aggregate over a variable of its own (w,
    linked to the query's variable by a key when one reaches it) and an optional target of a key link of w's
    that only the aggregate names: the conditions reading that target are its join, so a w without such a
    target still counts, as in a count compared with zero."""
    s = g.var()
    cond, reads_s = _optional_own_condition(g, s)
    keys = g.key_terms(s)
    query = None
    if not reads_s:
        # The aggregate reads nothing of s: the same total for every s, asked of all of them.
        query = g.m.where(cond.dsl).select(*[k.dsl for k in keys]).cross_join()
    return g.case("agg_optional_own", [s], [cond], keys, query=query,
                  text_tail="" if query is None else ".cross_join()")


def _two_aggs_optional_own(g):
    """Two aggregates of agg_optional_own's kind over the query's variable, each over a variable and an optional
    target of its own, per that variable: selected beside its keys, or each compared with a small number. Each
    totals its own rows, as if asked alone: neither joins the other's optional target."""
    s = g.var()
    for _ in range(8):  # aggregates whose rows a key links to s's, where one is drawn
        count = g.count
        cond_a, reads_a = _optional_own_condition(g, s, per=s)
        cond_b, reads_b = _optional_own_condition(g, s, per=s)
        if reads_a and reads_b:
            break
        g.count = count
    keys = g.key_terms(s)
    conds, items = ([cond_a, cond_b], keys) if g.rng.random() < 0.5 else ([], keys + [cond_a.value, cond_b.value])
    query = None
    if not (reads_a and reads_b):
        # An aggregate reading nothing of s: its rows beside every s, asked of all of them.
        query = g.m.where(*[c.dsl for c in conds]).select(*[k.dsl for k in items]).cross_join()
    return g.case("two_aggs_optional_own", [s], conds, items, query=query,
                  text_tail="" if query is None else ".cross_join()")


def _optional_own_condition(g, s, per=None):
    """agg_optional_own's aggregate compared with a small number (the value itself as ``.value``), and whether
    its filters read ``s``; ``per``: the aggregate per that variable."""
    w, conds = _inner_query(g, outer=s)
    renamed = [w]

    def inner(text):
        for v in renamed:
            text = text.replace(f"{v.name}.", f"{v.name}_in.")
        return text

    where = [c.top for c in conds]
    rows = f'"{g.w.view(w.spec)}" AS {w.name}_in'
    declared = [f"{w.name} = {w.spec.name}.ref()"]
    if w.spec.all_fks():
        fk = g.rng.choice(w.spec.all_fks())
        o = g.var(fk.tgt, optional=True)
        renamed.append(o)
        declared.append(f"{o.name} = {o.spec.name}.ref().optional()")
        form = g.rng.choice(["compare", "call", "direct_call"])
        if form == "call":
            link = Piece(getattr(w.ref, fk.name)(o.ref), f"{w.name}.{fk.name}({o.name})", "TRUE")
        elif form == "direct_call":
            link = Piece(getattr(w.spec.concept, fk.name)(w.ref, o.ref), f"{w.spec.name}.{fk.name}({w.name}, {o.name})",
                         "TRUE")
        else:
            link = Piece(getattr(w.ref, fk.name) == o.ref, f"{w.name}.{fk.name} == {o.name}", "TRUE")
        on = [f'{o.name}.k = {w.name}."{fk.name}"']
        conds.append(link)
        if g.rng.random() < 0.7:
            target = g.plain_compare(o)
            conds.append(target)
            on.append(target.top)
        rows += f' LEFT JOIN "{g.w.view(o.spec)}" AS {o.name}_in ON ' + " AND ".join(inner(c) for c in on)
    measure = _numeric_aggregate(g, w)
    text = f"{measure.text}.where({', '.join(c.text for c in conds)})  # {'; '.join(declared)}"
    sql = f"(SELECT {inner(measure.top)} FROM {rows}" + (f" WHERE {' AND '.join(inner(c) for c in where)}" if where
                                                         else "") + ")"
    dsl = measure.dsl.where(*[c.dsl for c in conds])
    if per is not None:
        dsl, text = dsl.per(per.ref), text.replace(".where(", f".per({per.name}).where(", 1)
    value = Piece(dsl, text, sql)
    c = g.rng.randint(0, 3)
    cond = _compared(g, value, Piece(c, repr(c), repr(c), kind=INT_TYPE), left=g.rng.random() < 0.5)
    cond.value = value
    return cond, any(f"{s.name}." in piece.top for piece in conds)


def _exists_optional_own(g):
    """``exists``, ``not_exists`` or a count compared with zero over a variable of its own (w, compared with
    the query's variable) and an optional variable at the other end of a relationship of w's (or of the
    query's variable's) that only the test names (o, the call's source or target): the call and the
    conditions reading o are o's join, so a w paired with no such o still counts. What is counted is w, or a
    value of o (present only where o is)."""
    s = g.var()
    br = g.rng.choice(g.w.bridges)
    o_is_target = g.rng.random() < 0.5
    w = _target(g, br.src if o_is_target else br.tgt)
    o = _target(g, br.tgt if o_is_target else br.src, optional=True)
    partner = s if _within(s.spec, br.src if o_is_target else br.tgt) and g.rng.random() < 0.35 else w
    call = g.bridge_call(partner, o, br) if o_is_target else g.bridge_call(o, partner, br)
    conds = [g.plain_compare(w, s)] if g.rng.random() < 0.8 else []
    if g.rng.random() < 0.3:
        conds.append(g.plain_compare(w))
    own, on = [], []
    if g.rng.random() < 0.7:
        own.append(g.plain_compare(o))
    numbers = [f for f, k in o.spec.all_props() if k == INT_TYPE]
    if numbers and g.rng.random() < 0.4:
        f, c, c2 = g.rng.choice(numbers), g.rng.randint(0, 2), g.rng.randint(0, 2)
        own.append(Piece((getattr(o.ref, f) | c) == c2, f"({o.name}.{f} | {c}) == {c2}",
                         f'(COALESCE({o.name}."{f}", {c}) = {c2})'))
    on = [c.top for c in own]
    filters = conds + [call] + own
    g.rng.shuffle(filters)
    counted = g.prop(o) if g.rng.random() < 0.3 else None
    value = counted.dsl if counted else w.ref
    fn = g.rng.choice(["exists", "not_exists", "count_zero", "count_above"])
    said = ", ".join(c.text for c in filters)
    shown = counted.text if counted else w.name
    if fn in ("exists", "not_exists"):
        dsl, text = getattr(agg, fn)(value).where(*[c.dsl for c in filters]), f"agg.{fn}({shown}).where({said})"
    else:
        count = agg.count(value).where(*[c.dsl for c in filters])
        dsl = count == 0 if fn == "count_zero" else count > 0
        text = f"agg.count({shown}).where({said}) {'== 0' if fn == 'count_zero' else '> 0'}"
    near, far = ("s", "t") if o_is_target else ("t", "s")
    pairs = f'"db_{br.verb}" AS x JOIN "{g.w.view(o.spec)}" AS {o.name} ON {o.name}.k = x.{far}'
    where = [c.top for c in conds] + ([f"{counted.top} IS NOT NULL"] if counted else [])
    if partner is w:
        rows = (f'"{g.w.view(w.spec)}" AS {w.name} LEFT JOIN (SELECT x.{near} AS _end, {o.name}.* FROM {pairs}) '
                f"AS {o.name} ON {' AND '.join([f'{o.name}._end = {w.name}.k'] + on)}")
    elif counted:
        # o's rows for the query's row, read beside every w (DuckDB 1.x LEFT JOINs no column of an outer row).
        rows = (f'"{g.w.view(w.spec)}" AS {w.name}, (SELECT {o.name}.* FROM {pairs} WHERE '
                f"{' AND '.join([f'x.{near} = {s.name}.k'] + on)}) AS {o.name}")
    else:
        rows = f'"{g.w.view(w.spec)}" AS {w.name}'  # o's join keeps every w
    negated = fn in ("not_exists", "count_zero")
    sql = (f"({'NOT ' if negated else ''}EXISTS (SELECT 1 FROM {rows}"
           + (f" WHERE {' AND '.join(where)}" if where else "") + "))")
    declared = f"{w.name} = {w.spec.name}.ref(); {o.name} = {o.spec.name}.ref().optional()"
    test = Piece(dsl, f"{text}  # {declared}", sql)
    keys = g.key_terms(s)
    if not any(f"{s.name}." in c.top for c in conds):
        # The test reads nothing of s: the same answer for every s, asked of all of them.
        query = g.m.where(test.dsl).select(*[k.dsl for k in keys]).cross_join()
        return g.case("exists_optional_own", [s], [test], keys, query=query, text_tail=".cross_join()")
    return g.case("exists_optional_own", [s], [test], keys)



def _exists_optional_end(g):
    """``exists``, ``not_exists`` or a count compared with zero of an optional variable (o) itself, that only the
    test names, at the other end of a relationship of a variable of the test's own (w, compared with the query's
    variable) or of the query's variable: o's join keeps the rows without it, which count nothing, so the test
    holds where some row is paired with an o that meets the conditions reading o."""
    s = g.var()
    br = g.rng.choice(g.w.bridges)
    o_is_target = g.rng.random() < 0.5
    w = _target(g, br.src if o_is_target else br.tgt)
    o = _target(g, br.tgt if o_is_target else br.src, optional=True)
    partner = s if _within(s.spec, br.src if o_is_target else br.tgt) and g.rng.random() < 0.35 else w
    call = g.bridge_call(partner, o, br) if o_is_target else g.bridge_call(o, partner, br)
    conds = [g.plain_compare(w, s)] if partner is w and g.rng.random() < 0.8 else []
    own = [g.plain_compare(o)] if g.rng.random() < 0.6 else []
    filters = conds + [call] + own
    g.rng.shuffle(filters)
    fn = g.rng.choice(["exists", "not_exists", "count_zero", "count_above"])
    said = ", ".join(c.text for c in filters)
    if fn in ("exists", "not_exists"):
        dsl, text = getattr(agg, fn)(o.ref).where(*[c.dsl for c in filters]), f"agg.{fn}({o.name}).where({said})"
    else:
        count = agg.count(o.ref).where(*[c.dsl for c in filters])
        dsl = count == 0 if fn == "count_zero" else count > 0
        text = f"agg.count({o.name}).where({said}) {'== 0' if fn == 'count_zero' else '> 0'}"
    near, far = ("s", "t") if o_is_target else ("t", "s")
    pairs = f'"db_{br.verb}" AS x JOIN "{g.w.view(o.spec)}" AS {o.name} ON {o.name}.k = x.{far}'
    if partner is w:
        rows = (f'"{g.w.view(w.spec)}" AS {w.name} JOIN (SELECT x.{near} AS _end, {o.name}.* FROM {pairs}) '
                f"AS {o.name} ON {o.name}._end = {w.name}.k")
    else:
        rows = f"{pairs} WHERE x.{near} = {s.name}.k"
    where = [c.top for c in conds + own]
    joiner = " AND " if partner is not w else " WHERE "
    negated = fn in ("not_exists", "count_zero")
    sql = (f"({'NOT ' if negated else ''}EXISTS (SELECT 1 FROM {rows}"
           + (joiner + " AND ".join(where) if where else "") + "))")
    declared = f"{w.name} = {w.spec.name}.ref(); {o.name} = {o.spec.name}.ref().optional()"
    test = Piece(dsl, f"{text}  # {declared}", sql)
    return g.case("exists_optional_end", [s], [test], g.key_terms(s))


def _existence_tests_joined(g):
    """Existence tests of the query's variable joined by ``|`` (two or three; under ``not_``, or one arm a
    conjunction of two, at times): a related entity meeting a condition (``exists(w).where(rel(v, w), c)``),
    a second entity of v's concept compared with v (``exists(u).where(u.p > v.q)``), or v's bridge member
    (``exists(v.rel)``), each also as ``not_exists``. Each binding of v that passes is a row: the query selects
    values of v that repeat across its entities, so an answer that folded the rows into one per value differs.
    At times it totals those bindings instead, grouped by one of the values (``count(v).per(v.p)``, beside the
    value or alone, or ``count(v)`` beside it): each group counts the bindings of it that pass."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    declared = []

    def related():
        w = g.var(br.tgt)
        cmp = g.plain_compare(w)
        name = g.rng.choice(["exists", "not_exists"])
        sql = (f'{"NOT " if name == "not_exists" else ""}EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN '
               f'"{g.w.view(w.spec)}" AS {w.name} ON {w.name}.k = x.t WHERE x.s = {v.name}.k AND {cmp.top})')
        declared.append(f"{w.name} = {w.spec.name}.ref()")
        return Piece(getattr(agg, name)(w.ref).where(br.rel(v.ref, w.ref), cmp.dsl),
                     f"agg.{name}({w.name}).where({br.verb}({v.name}, {w.name}), {cmp.text})", sql)

    def compared():
        u = g.var(v.spec)
        cmp = g.plain_compare(u, v)
        name = g.rng.choice(["exists", "not_exists"])
        sql = (f'{"NOT " if name == "not_exists" else ""}EXISTS (SELECT 1 FROM "{g.w.view(u.spec)}" AS {u.name} '
               f"WHERE {cmp.top})")
        declared.append(f"{u.name} = {u.spec.name}.ref()")
        return Piece(getattr(agg, name)(u.ref).where(cmp.dsl), f"agg.{name}({u.name}).where({cmp.text})", sql)

    def member():
        name = g.rng.choice(["exists", "not_exists"])
        sql = (f'{"NOT " if name == "not_exists" else ""}EXISTS (SELECT 1 FROM "db_{br.verb}" AS x '
               f"WHERE x.s = {v.name}.k AND x.t IS NOT NULL)")
        return Piece(getattr(agg, name)(getattr(v.ref, br.verb)), f"agg.{name}({v.name}.{br.verb})", sql)

    def either(a, b):
        return Piece(a.dsl | b.dsl, f"({a.text}) | ({b.text})", f"({a.top} OR {b.top})")

    def both(a, b):
        return Piece(a.dsl & b.dsl, f"({a.text}) & ({b.text})", f"({a.top} AND {b.top})")

    tests = [related()] + [g.rng.choice([related, compared, compared, member])()
                           for _ in range(g.rng.choice([1, 1, 2]))]
    g.rng.shuffle(tests)
    shape = g.rng.choice(["or", "or", "not", "and_in_arm"]) if len(tests) == 2 else g.rng.choice(["or", "and_in_arm"])
    if shape == "and_in_arm" and len(tests) == 2:
        tests.append(g.rng.choice([compared, member])())
    if shape == "and_in_arm":
        cond = either(both(tests[0], tests[1]), tests[2])
    else:
        cond = tests[0]
        for test in tests[1:]:
            cond = either(cond, test)
        if shape == "not":
            cond = Piece(not_(cond.dsl), f"not_({cond.text})", f"(NOT {cond.top})")
    values = [(f, k) for f, k in v.spec.all_props()] or v.spec.root().keys
    chosen = g.rng.sample(values, min(len(values), g.rng.choice([1, 1, 2])))
    items = [Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k) for f, k in chosen]
    tail = f"  # {'; '.join(declared)}"
    if g.rng.random() < 0.4:
        key, shape = items[0], g.rng.choice(["per", "per", "per alone", "beside"])
        count = (Piece(agg.count(v.ref), f"agg.count({v.name})", f"count({v.name}.k)", kind=INT_TYPE)
                 if shape == "beside" else
                 Piece(agg.count(v.ref).per(key.dsl), f"agg.count({v.name}).per({key.text})", f"count({v.name}.k)",
                       kind=INT_TYPE))
        totals = [count] if shape == "per alone" else [key, count]
        return g.case("existence_tests_joined", [v], [cond], totals, text_tail=tail,
                      sql=g.sql([v], [cond], totals, group=[key]))
    return g.case("existence_tests_joined", [v], [cond], items, text_tail=tail)


def _value_key_row_query(g):
    """A query of v's rows whose condition compares an aggregate grouped by a value of v (a property, or the key
    a link of v's holds) with a constant or a number of the row: the group of a value holds no other value of
    v, so each row is compared with its group's aggregate over the query's rows (under its other filters), a
    missing value a group of its own. (v, conditions) selecting v's identity."""
    v = g.var()
    keys = [(f'"{f}"', getattr(v.ref, f), f"{v.name}.{f}") for f, _ in v.spec.all_props()]
    keys += [(f'"{fk.name}"', getattr(v.ref, fk.name), f"{v.name}.{fk.name}") for fk in v.spec.all_fks()]
    column, key, key_text = g.rng.choice(keys)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    inner_where = " AND ".join([f"{v.name}_in.{column} IS NOT DISTINCT FROM {v.name}.{column}"]
                               + [c.top.replace(f"{v.name}.", f"{v.name}_in.") for c in conds])
    measure = _numeric_aggregate(g, v)
    inner_top = measure.top.replace(f"{v.name}.", f"{v.name}_in.")
    value = Piece(measure.dsl.per(key), f"{measure.text}.per({key_text})",
                  f'(SELECT {inner_top} FROM "{g.w.view(v.spec)}" AS {v.name}_in WHERE {inner_where})')
    # A number of v's own or a constant (a count compared with 0 by == or != is an existence test, and is
    # left out: its own form).
    term = g.prop(v, INT_TYPE) if g.rng.random() < 0.5 else None
    if term is None:
        c = g.rng.randint(1, 4)
        term = Piece(c, repr(c), repr(c), kind=INT_TYPE)
    return v, conds + [_compared(g, value, term, left=g.rng.random() < 0.5)]


def form_row_aggregate_value_key(g):
    """A per-group condition over a value key beside v's identity (see _value_key_row_query): v's rows kept."""
    v, conds = _value_key_row_query(g)
    return g.case("row_aggregate_value_key", [v], conds, g.key_terms(v))


def form_row_aggregate_nested(g):
    """A query of rows compared with its groups' aggregates (a value key's, or a key link's entity's) as a
    member of a set operation beside a plain query of the same concept, or tested for membership by the key
    of another variable of that concept: each query keeps its own rows."""
    if g.rng.random() < 0.5:
        v, conds = _value_key_row_query(g)
        inner = g.case("row_aggregate_nested", [v], conds, g.key_terms(v))
    else:
        inner = form_row_aggregate(g)
        v = inner.parts[0][0]
    single = not v.spec.root().composite
    if single and g.rng.random() < 0.4:
        x = g.var(v.spec)
        (f, _), = v.spec.root().keys
        cond = Piece(getattr(x.ref, f).isin(inner.query), f"{x.name}.{f}.isin(a)",
                     f'({x.name}."{f}" IN ({inner.sql}))')
        case = g.case("row_aggregate_nested", [x], [cond], g.key_terms(x))
        case.text = f"a:\n{inner.text}\n{case.text}"
        return case
    w = g.var(v.spec)
    other = g.case("row_aggregate_nested", [w], [g.plain_compare(w)], g.key_terms(w))
    op = g.rng.choice(["union", "intersect", "except_"])
    first, second = (inner, other) if g.rng.random() < 0.5 else (other, inner)
    query = {"union": union, "intersect": intersect, "except_": except_}[op](first.query, second.query)
    sql_op = {"union": "UNION", "intersect": "INTERSECT", "except_": "EXCEPT"}[op]
    text = f"a:\n{first.text}\nb:\n{second.text}\n{op}(a, b)"
    return Case("row_aggregate_nested", text, query, f"({first.sql}) {sql_op} ({second.sql})")


def form_embedded_arith(g):
    """Embedded aggregate queries in arithmetic with a number (``<query> * 2``, ``2 - <query>``) selected
    beside the outer row's key, or ordered against each other (``<query> > <query>``) as a condition."""
    v = g.var()

    def inner():
        w, conds = _inner_query(g, v)
        measure = _numeric_aggregate(g, w)
        return Piece(_query_of(g, conds, measure.dsl), _text_of(conds, measure.text),
                     _subquery_sql(g, w, conds, measure.top))

    a = inner()
    if g.rng.random() < 0.5:
        n = g.rng.randint(1, 3)
        dsl, text, sql = g.rng.choice([
            (a.dsl * n, f"({a.text}) * {n}", f"({a.top} * {n})"),
            (n - a.dsl, f"{n} - ({a.text})", f"({n} - {a.top})"),
            (a.dsl + n, f"({a.text}) + {n}", f"({a.top} + {n})"),
        ])
        return g.case("embedded_arith", [v], [], g.key_terms(v) + [Piece(dsl, text, sql)])
    # Two queries compare by their values in order; == and != of two query objects are their identity.
    b = inner()
    op = g.rng.choice(["<", "<=", ">", ">="])
    dsl = {"<": lambda x, y: x < y, "<=": lambda x, y: x <= y, ">": lambda x, y: x > y,
           ">=": lambda x, y: x >= y}[op](a.dsl, b.dsl)
    cond = Piece(dsl, f"({a.text}) {op} ({b.text})", f"({a.top} {op} {b.top})")
    return g.case("embedded_arith", [v], [cond], g.key_terms(v))


def _aggregated_inner(g):
    """A one-column query over a variable of its own (a property, or a count per group) and its SQL."""
    w = g.var()
    if g.rng.random() < 0.4:
        key = g.prop(w)
        measure = Piece(agg.count(w.ref).per(key.dsl), f"count({w.name}).per({key.text})", f"count({w.name}.k)")
        sql = f'SELECT {measure.top} AS x FROM "{g.w.view(w.spec)}" AS {w.name} GROUP BY {key.top}'
        return g.m.select(measure.dsl), f"m.select({measure.text})", sql
    props = [(f, k) for f, k in w.spec.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    f, _ = g.rng.choice(props)
    conds = [g.plain_compare(w)] if g.rng.random() < 0.6 else []
    value = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"')
    where = " AND ".join(c.top for c in conds) or "TRUE"
    sql = f'SELECT {value.top} AS x FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {where}'
    return _query_of(g, conds, value.dsl), _text_of(conds, value.text), sql


def form_embedded_agg(g):
    """An aggregate over an embedded query: compared with a value of each outer row, or selected alone."""
    query, text, sql = _aggregated_inner(g)
    fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
    dsl = getattr(agg, fn)(query)
    value = f"(SELECT {fn}({'*' if fn == 'count' else 'x'}) FROM ({sql}))"
    piece = Piece(dsl, f"{fn}({text})", value)
    if g.rng.random() < 0.3:
        return Case("embedded_agg", f"m.select({piece.text})", g.m.select(dsl), f"SELECT {value}")
    v = g.var()
    while g.prop(v, INT_TYPE) is None:
        v = g.var()
    cond = g.compare(_numeric_term(g, v), piece)
    return g.case("embedded_agg", [v], [cond], g.key_terms(v))


def form_embedded_per_key(g):
    """A query used as a filter whose condition is a per-key aggregate over a variable of its own: it keeps
    the keys that pass, without repeating the outer rows."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    w = g.var(fk.tgt)
    v, v2 = g.var(spec), g.var(spec)
    k = g.rng.randint(0, 2)
    threshold = agg.count(v2.ref).per(w.ref) > k
    nested = g.m.where(getattr(v2.ref, fk.name) == w.ref, threshold)
    text = f"m.where({v2.name}.{fk.name} == {w.name}, count({v2.name}).per({w.name}) > {k})"
    measure, _ = _aggregate(g, v, [])
    measure = Piece(measure.dsl.per(w.ref), measure.text + f".per({w.name})", measure.top)
    label = g.prop(w)
    passing = (f'SELECT "{fk.name}" FROM "{g.w.view(spec)}" WHERE "{fk.name}" IS NOT NULL GROUP BY "{fk.name}" '
               f"HAVING count(*) > {k}")
    sql = (f'SELECT {label.top}, {measure.top} FROM "{g.w.view(spec)}" AS {v.name} CROSS JOIN '
           f'"{g.w.view(w.spec)}" AS {w.name} WHERE {v.name}."{fk.name}" = {w.name}.k AND {w.name}.k IN ({passing}) '
           f"GROUP BY {w.name}.k, {label.top}")
    conds = [_fk_eq(g, v, fk, w), Piece(nested, text, "TRUE")]
    return g.case("embedded_per_key", [v, w], conds, [label, measure], sql=sql)


def form_isin_query(g):
    """``x.isin(<query>)`` / ``x.not_in(<query>)`` (or ``not_(x.isin(<query>))``): IN over the query's values;
    the negation ignores a missing value among them (and, like SQL, drops a row whose own value is missing)."""
    v = g.var()
    term = g.traversal(v) if v.spec.all_fks() and g.rng.random() < 0.3 else None
    traversed = term is not None
    term = term or g.prop(v)
    negate = g.rng.random() < 0.5
    if term.kind in (INT_TYPE, STR_TYPE) and g.rng.random() < 0.25:
        a, b = _member_query(g, term.kind), _member_query(g, term.kind)
        query, text, sql = union(a.query, b.query), f"union(a, b)\na:\n{a.text}\nb:\n{b.text}", \
            f"SELECT * FROM (({a.sql}) UNION ({b.sql})) AS u(x)"
    else:
        w, conds = _inner_query(g, v if g.rng.random() < 0.3 else None)
        value = g.prop(w, term.kind)
        while value is None:
            w, conds = _inner_query(g)
            value = g.prop(w, term.kind)
        query, text = _query_of(g, conds, value.dsl), _text_of(conds, value.text)
        sql = _subquery_sql(g, w, conds, f"{value.top} AS x")[1:-1]
    name = "not_in" if negate else "isin"
    dsl, said = getattr(term.dsl, name)(query), f"{term.text}.{name}({text})"
    where = f"SELECT x FROM ({sql}) AS s WHERE x IS NOT NULL" if negate else sql
    top = f"({term.top} {'NOT IN' if negate else 'IN'} ({where}))"
    if negate and g.rng.random() < 0.5:
        # The negation of isin: the same, but (as for any comparison under not_) a traversal's value must be
        # there, also where the query has no values.
        dsl, said = not_(term.dsl.isin(query)), f"not_({term.text}.isin({text}))"
        top = f"({term.top} IS NOT NULL AND {top})" if traversed else top
    cond = Piece(dsl, said, top, joins=term.joins)
    return g.case("isin_query", [v], [cond], g.key_terms(v))


def _own_query(g, v, correlated=False):
    """A query over a variable w of its own with at least one condition, correlated with v through a key
    that reaches v or through a comparison of a number of w with one of v (missing values on either side),
    or (unless ``correlated``) not at all: (w, conditions)."""
    w, conds = _inner_query(g, v)
    linked = any(c.text.endswith(f"== {v.name}") for c in conds)
    if (correlated and not linked) or g.rng.random() < 0.3:
        conds.append(g.compare(g.prop(w, INT_TYPE), g.prop(v, INT_TYPE)))
    if not conds:
        conds = [g.plain_compare(w)]
    return w, conds


def form_embedded_not(g):
    """``not_(<query>)`` over a variable of its own, at the top level, in an arm of ``|``, under another
    negation or in a negated conjunction; or ``x.not_in(<query>)`` of a value that may be missing, in an
    arm or negated. The query's own variable ranges inside the negation: NOT EXISTS, correlated with the
    outer row or not."""
    v = g.var()
    w, conds = _own_query(g, v, correlated=g.rng.random() < 0.8)
    text = f"{w.name} = {w.spec.name}.ref(); " + _text_of(conds, "")[:-len(".select()")]
    where = " AND ".join(c.top for c in conds)
    if g.rng.random() < 0.3:
        term = g.prop(v)
        value = g.prop(w, term.kind)
        if value is not None:
            query = g.m.where(*[c.dsl for c in conds]).select(value.dsl)
            values = f'SELECT x FROM (SELECT {value.top} AS x FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {where}) ' \
                     "AS s WHERE x IS NOT NULL"
            member = Piece(term.dsl.not_in(query), f"{term.text}.not_in({text}.select({value.text}))",
                           f"({term.top} NOT IN ({values}))")
            if g.rng.random() < 0.5:
                cond = g.either(member, g.plain_compare(v))
            else:
                cond = g.negate([member])
            return g.case("embedded_not", [v], [cond], g.key_terms(v))
    negated = Piece(not_(g.m.where(*[c.dsl for c in conds])), f"not_({text})",
                    f'(NOT EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {where}))')
    shape = g.rng.choice(["top", "arm", "under_not", "conjunction_under_not"])
    if shape == "top":
        cond = negated
    elif shape == "arm":
        cond = g.either(negated, g.plain_compare(v))
    elif shape == "under_not":
        cond = g.negate([negated])
    else:
        parts = [g.plain_compare(v), negated]
        g.rng.shuffle(parts)
        cond = g.negate(parts)
    outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("embedded_not", [v], outer + [cond], g.key_terms(v))


def form_embedded_not_traverse(g):
    """``not_(<query>)`` of a query without variables of its own whose conditions read a traversal of the
    outer row (one or two comparisons of the target's values, maybe one of the row's own): the negation of
    those conditions, as ``not_`` of them written out; at the top level or in an arm of ``|``."""
    v, fk = _fk_var(g)
    props = fk.tgt.all_props()
    inner = []
    for _ in range(g.rng.choice([1, 1, 2])):
        f, k = g.rng.choice(props)
        inner.append(g.compare(_traversal_on(g, v, fk, f, k), g.const(k)))
    if g.rng.random() < 0.4:
        inner.append(g.plain_compare(v))
    # A query of no variables of its own stands for its conditions: its negation is theirs.
    sql = g.negate(inner).top
    negated = Piece(not_(g.m.where(*[c.dsl for c in inner])),
                    "not_(m.where(" + ", ".join(c.text for c in inner) + "))", sql)
    cond = g.either(negated, g.plain_compare(v)) if g.rng.random() < 0.3 else negated
    return g.case("embedded_not_traverse", [v], [cond], g.key_terms(v))


def form_not_fk_local(g):
    """``not_(v.fk == w, ...)`` where v first appears inside the negation: w is kept where no v refers to it
    (none that meets the other conditions either): an anti-join."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    w = _target(g, fk.tgt)
    v = g.var(spec)
    inner = [_fk_eq(g, v, fk, w)]
    if g.rng.random() < 0.5:
        inner.append(g.plain_compare(v, w if g.rng.random() < 0.3 else None))
    sql = (f'NOT EXISTS (SELECT 1 FROM "{g.w.view(v.spec)}" AS {v.name} WHERE '
           + " AND ".join(c.top for c in inner) + ")")
    cond = Piece(not_(*[c.dsl for c in inner]), "not_(" + ", ".join(c.text for c in inner) + ")", sql)
    outer = [g.plain_compare(w)] if g.rng.random() < 0.4 else []
    case = g.case("not_fk_local", [w], outer + [cond], g.key_terms(w) + [g.prop(w)])
    case.text = f"{v.name} = {v.spec.name}.ref()\n" + case.text
    return case


def form_embedded_agg_selected(g):
    """An aggregate over an embedded query selected beside the outer row's key (alone or in arithmetic
    with a value of the row): the query's rows aggregated once per outer row, correlated through a key or
    a comparison, NULL (count: 0) where the query has no row."""
    v = g.var()
    w, conds = _own_query(g, v) if g.rng.random() < 0.8 else _inner_query(g, v)
    fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
    props = [(f, k) for f, k in w.spec.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    f, _ = g.rng.choice(props)
    value = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"')
    query = _query_of(g, conds, value.dsl)
    inner_sql = _subquery_sql(g, w, conds, "count(*)" if fn == "count" else f"{fn}({value.top})")
    piece = Piece(getattr(agg, fn)(query), f"{fn}({w.name} = {w.spec.name}.ref(); {_text_of(conds, value.text)})",
                  inner_sql)
    if g.rng.random() < 0.3:
        term = g.prop(v, INT_TYPE)
        if term is not None:
            piece = Piece(piece.dsl + term.dsl, f"{piece.text} + {term.text}", f"({piece.top} + {term.top})")
    outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("embedded_agg_selected", [v], outer, g.key_terms(v) + [piece])


def form_embedded_outer_agg(g):
    """An aggregate query with no variable of its own, over the outer row's variable (a number of it or of
    a traversal from it, or the row counted): correlated, it ranges over that one row where its conditions
    hold (NULL, count 0, where they fail), selected beside the key or compared with one of the row's
    numbers."""
    v = g.var()
    inside = Var(f"{v.name}i", v.spec, v.ref)  # the oracle's name for the outer row read inside
    conds = [g.plain_compare(inside)] if g.rng.random() < 0.7 else []
    measure = _numeric_aggregate(g, inside)
    if g.rng.random() < 0.3:
        t = g.traversal(inside, INT_TYPE)
        if t is not None:
            fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
            measure = Piece(getattr(agg, fn)(t.dsl), f"{fn}({t.text})", f"{fn}({t.top})", joins=t.joins)
    where = " AND ".join([f"{inside.name}.k = {v.name}.k"] + [c.top for c in conds])
    joins = "".join(" " + j for p in conds + [measure] for _, j in p.joins)
    sql = f'(SELECT {measure.top} FROM "{g.w.view(v.spec)}" AS {inside.name}{joins} WHERE {where})'
    query = Piece(_query_of(g, conds, measure.dsl), _text_of(conds, measure.text).replace(inside.name, v.name),
                  sql)
    term = g.prop(v, INT_TYPE)
    if term is not None and g.rng.random() < 0.5:
        return g.case("embedded_outer_agg", [v], [g.compare(term, query)], g.key_terms(v))
    return g.case("embedded_outer_agg", [v], [], g.key_terms(v) + [query])


def _on_a_stream_of_its_own(form, salt):
    """``form`` drawing from a stream of its own, seeded by the model's seed (times ``salt``) and the query's
    number: it takes nothing from the stream the other forms' queries are drawn from."""
    def drawn(g):
        shared, g.rng = g.rng, random.Random(g.w.seed * salt + g.count)
        try:
            return form(g)
        finally:
            g.rng = shared
    drawn.__doc__ = "``%s`` on a stream of its own (``_on_a_stream_of_its_own``)." % form.__name__
    return drawn


def _graph_outer(g):
    """A graph call among the filters of an embedded query naming the outer row's variable: an aggregate over
    its neighbours (either way along the edges, under a condition of their own), or the degree at its node
    (or with the node as the call's node set), selected beside the outer row's key or compared in a filter;
    or a value the outer query's own call bound, compared by the inner call. Correlated with the outer row."""
    graph, spec = g.w.graph()
    view = g.w.view(spec)
    v, w = g.var(spec), g.var(spec)
    outer_conds, named = [], []
    shape = g.rng.choice(["neighbours", "neighbours", "degree", "bound value"])
    if shape == "neighbours":
        forward = g.rng.random() < 0.5
        ends = (v, w) if forward else (w, v)
        call = graph.outneighbor()(ends[0].ref, ends[1].ref)
        said = f"outneighbor({ends[0].name}, {ends[1].name})"
        conds = [Piece(call, said, f"e.s = {ends[0].name}.k AND e.t = {ends[1].name}.k")]
        if g.rng.random() < 0.5:
            conds.append(g.plain_compare(w))
        fn = g.rng.choice(["count", "sum", "min", "max"])
        f = g.rng.choice([f for f, k in spec.all_props() if k == INT_TYPE])
        value = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"')
        where = " AND ".join(c.top for c in conds)
        inner = f'(SELECT {"count(*)" if fn == "count" else f"{fn}({value.top})"} FROM "{view}" AS {w.name} ' \
                f"CROSS JOIN dg_edges AS e WHERE {where})"
        query = g.m.where(*[c.dsl for c in conds]).select(value.dsl)
        piece = Piece(getattr(agg, fn)(query), f"{fn}({w.name} = {spec.name}.ref(); "
                                               f"{_text_of(conds, value.text)})", inner)
    else:
        k = Integer.ref()
        direction = g.rng.choice(["outdegree", "indegree"])
        end = "s" if direction == "outdegree" else "t"
        degree_at = lambda x: f"(SELECT count(*) FROM dg_edges AS e WHERE e.{end} = {x})"  # noqa: E731
        if shape == "degree":
            node_set = g.rng.random() < 0.4
            call = getattr(graph, direction)(**({"of": v.ref} if node_set else {}))(v.ref, k)
            said = f"{direction}({'of=' + v.name if node_set else ''})({v.name}, k)"
            query = g.m.where(call).select(k)
            inner = f"(SELECT sum({degree_at('n.k')}) FROM dg_nodes AS n WHERE n.k = {v.name}.k)"
            piece = Piece(agg.sum(query), f"sum(m.where({said}).select(k))", inner)
        else:
            # The outer query's call binds k to v's degree (selected, or named by the calls alone); the inner
            # one compares w's other degree with it.
            other = "indegree" if direction == "outdegree" else "outdegree"
            other_end = "t" if end == "s" else "s"
            outer_conds.append(Piece(getattr(graph, direction)()(v.ref, k), f"{direction}({v.name}, k)",
                                     f"{v.name}.k IN (SELECT k FROM dg_nodes)"))
            if g.rng.random() < 0.6:
                named.append(Piece(k, "k", degree_at(v.name + ".k")))
            query = g.m.where(getattr(graph, other)()(w.ref, k)).select(w.ref)
            inner = (f'(SELECT count(*) FROM "{view}" AS {w.name} WHERE {w.name}.k IN (SELECT k FROM dg_nodes) AND '
                     f"(SELECT count(*) FROM dg_edges AS e WHERE e.{other_end} = {w.name}.k) = {degree_at(v.name + '.k')})")
            piece = Piece(agg.count(query), f"count(m.where({other}({w.name}, k)).select({w.name}))", inner)
    if g.rng.random() < 0.3:
        outer_conds.append(g.compare(piece, g.const(INT_TYPE), g.rng.choice([">=", "<", "=="])))
        return g.case("graph_outer", [v], outer_conds, g.key_terms(v) + named)
    return g.case("graph_outer", [v], outer_conds, g.key_terms(v) + named + [piece])


def _exists_query(g):
    """``exists(<query>)`` / ``not_exists(<query>)`` of a query over a variable of its own, correlated with the
    outer row or not, selecting a value that may be missing, two values or the entity: it holds where the
    query has a row (one whose value is missing counts), at the top level, inverted by ``~``, negated, or in
    an arm of ``|``."""
    v = g.var()
    w, conds = _own_query(g, v, correlated=g.rng.random() < 0.8)
    selected = g.rng.choice(["value", "two values", "entity"])
    if selected == "entity":
        items = [Piece(w.ref, w.name, "")]
    else:
        items = [g.prop(w) for _ in range(1 if selected == "value" else 2)]
    negate = g.rng.random() < 0.4
    fn = "not_exists" if negate else "exists"
    query = g.m.where(*[c.dsl for c in conds]).select(*[p.dsl for p in items])
    where = " AND ".join(c.top for c in conds)
    found = f'EXISTS (SELECT 1 FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {where})'
    test = Piece(getattr(agg, fn)(query), f"agg.{fn}({w.name} = {w.spec.name}.ref(); "
                 + _text_of(conds, ", ".join(p.text for p in items)) + ")", f"({'NOT ' if negate else ''}{found})")
    shape = g.rng.choice(["top", "top", "inverted", "arm", "under_not"])
    if shape == "inverted":
        cond = Piece(~test.dsl, f"~{test.text}", f"(NOT {test.top})")
    elif shape == "arm":
        cond = g.either(test, g.plain_compare(v))
    elif shape == "under_not":
        cond = Piece(not_(test.dsl), f"not_({test.text})", f"(NOT {test.top})")
    else:
        cond = test
    outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    return g.case("exists_query", [v], outer + [cond], g.key_terms(v))


def _reads_own_variable(c, w):
    """Whether the condition ``c`` names the variable ``w``."""
    return any(part == w.name or part.startswith(w.name + ".")
               for part in c.text.replace("(", " ").replace(")", " ").replace(",", " ").split())


def _exists_filtered(g):
    """``exists``, ``not_exists`` or ``count`` of a query over a variable of its own, some or all of whose
    conditions on that variable are given to the test's own ``.where(...)`` (to ``exists(<query>, ...)`` as
    arguments) rather than to the query: they narrow the query's rows all the same. A test is a filter; a
    count is selected beside the outer row's key, or compared with a constant in a filter."""
    v = g.var()
    w, conds = _own_query(g, v, correlated=g.rng.random() < 0.8)
    own = [c for c in conds if _reads_own_variable(c, w)]
    if not own:
        own = [g.plain_compare(w)]
        conds = conds + own
    moved = [c for c in own if g.rng.random() < 0.6] or own[:1]
    kept = [c for c in conds if all(c is not x for x in moved)]
    value = g.prop(w)
    fn = g.rng.choice(["exists", "not_exists", "count"])
    query = _query_of(g, kept, value.dsl)
    said = ", ".join(c.text for c in moved)
    inner = f"{w.name} = {w.spec.name}.ref(); {_text_of(kept, value.text)}"
    if fn != "count" and g.rng.random() < 0.3:
        dsl, text = getattr(agg, fn)(query, *[c.dsl for c in moved]), f"agg.{fn}({inner}, {said})"
    else:
        dsl, text = getattr(agg, fn)(query).where(*[c.dsl for c in moved]), f"agg.{fn}({inner}).where({said})"
    if fn != "count":
        test = Piece(dsl, text, f"({'NOT ' if fn == 'not_exists' else ''}EXISTS {_subquery_sql(g, w, conds, '1')})")
        return g.case("exists_filtered", [v], [test], g.key_terms(v))
    test = Piece(dsl, text, _subquery_sql(g, w, conds, "count(*)"), kind=INT_TYPE)
    if g.rng.random() < 0.5:
        return g.case("exists_filtered", [v], [], g.key_terms(v) + [test])
    cond = g.compare(test, g.const(INT_TYPE), g.rng.choice([">=", "<", "=="]))
    return g.case("exists_filtered", [v], [cond], g.key_terms(v))


def _embedded_distinct(g):
    """``count`` (or ``exists``, ``not_exists``) of a query over a variable of its own selecting
    ``distinct(...)`` of one or two of its values: the number of distinct values (combinations), a missing
    value one of them, correlated with the outer row or not. A test is a filter; a count is selected beside
    the outer row's key, or compared with a constant in a filter."""
    v = g.var()
    w, conds = _own_query(g, v, correlated=g.rng.random() < 0.8)
    values = [g.prop(w)]
    if g.rng.random() < 0.4:
        other = g.prop(w)
        if other.top != values[0].top:
            values.append(other)
    fn = g.rng.choice(["count", "count", "exists", "not_exists"])
    query = _query_of(g, conds, distinct(*[x.dsl for x in values]))
    text = f"agg.{fn}({w.name} = {w.spec.name}.ref(); " + _text_of(
        conds, "distinct(" + ", ".join(x.text for x in values) + ")") + ")"
    rows = _subquery_sql(g, w, conds, "DISTINCT " + ", ".join(x.top for x in values))
    if fn != "count":
        test = Piece(getattr(agg, fn)(query), text, f"({'NOT ' if fn == 'not_exists' else ''}EXISTS {rows})")
        return g.case("embedded_distinct", [v], [test], g.key_terms(v))
    test = Piece(agg.count(query), text, f"(SELECT count(*) FROM {rows} AS d)", kind=INT_TYPE)
    if g.rng.random() < 0.5:
        return g.case("embedded_distinct", [v], [], g.key_terms(v) + [test])
    cond = g.compare(test, g.const(INT_TYPE), g.rng.choice([">=", "<", "=="]))
    return g.case("embedded_distinct", [v], [cond], g.key_terms(v))


def form_embedded_agg_totals(g):
    """Totals without grouping, one over an embedded query of its own variables: one row, that query's total
    beside a total over an outer variable's kept rows (0 or NULL where the filter keeps none)."""
    query, text, sql = _aggregated_inner(g)
    fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
    inner = Piece(getattr(agg, fn)(query), f"{fn}({text})",
                  f"(SELECT {fn}({'*' if fn == 'count' else 'x'}) FROM ({sql}))")
    v = g.var()
    while g.prop(v, INT_TYPE) is None:
        v = g.var()
    conds = [g.plain_compare(v)] if g.rng.random() < 0.6 else []
    where = " AND ".join(c.top for c in conds) or "TRUE"
    rows = f'FROM "{g.w.view(v.spec)}" AS {v.name} WHERE {where}'
    if g.rng.random() < 0.4:
        total = Piece(agg.count(v.ref), f"count({v.name})", f"(SELECT count(*) {rows})")
    else:
        value = g.prop(v, INT_TYPE)
        outer_fn = g.rng.choice(["sum", "min", "max"])
        total = Piece(getattr(agg, outer_fn)(value.dsl), f"{outer_fn}({value.text})",
                      f"(SELECT {outer_fn}({value.top}) {rows})")
    items = [inner, total] if g.rng.random() < 0.5 else [total, inner]
    projections = [p.dsl for p in items]
    dsl = g.m.where(*[c.dsl for c in conds]).select(*projections) if conds else g.m.select(*projections)
    text = f"m.where({', '.join(c.text for c in conds)}).select({', '.join(p.text for p in items)})"
    return Case("embedded_agg_totals", text, dsl, "SELECT " + ", ".join(p.top for p in items))


def form_new_filter(g):
    """An entity-creation filter with projections of its concept."""
    spec = g.rng.choice([c for c in g.w.concepts if c.parent is None])
    entity = g.rng.choice(g.w.entities(spec))
    keys = {f: entity[f] for f, _ in spec.keys}
    f, _ = g.rng.choice(spec.all_props())
    query = g.m.where(spec.concept.new(**keys)).select(getattr(spec.concept, f))
    where = " AND ".join(f'"{k}" = {sql_literal(x)}' for k, x in keys.items())
    sql = f'SELECT "{f}" FROM "{g.w.view(spec)}" WHERE {where}'
    return Case("new_filter", f"m.where({spec.name}.new(**{keys!r})).select({spec.name}.{f})", query, sql)


def form_optional_source(g):
    """An optional variable on the source side of an optional call keeps every target once per match."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.tgt)
    o = g.var(br.src, optional=True)
    o.left_join = (f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.s) ON b{o.name}.t = {v.name}.k')
    cond = Piece(br.rel(o.ref, v.ref).optional(), f"{br.verb}({o.name}, {v.name}).optional()", "TRUE")
    return g.case("optional_source", [v, o], [cond], g.key_terms(v) + [g.prop(o)])


def form_optional_required_call(g):
    """A call not marked optional stays required even when one of its variables is optional."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    o = g.var(br.tgt, optional=True)
    o.left_join = f'LEFT JOIN "{g.w.view(o.spec)}" AS {o.name} ON TRUE'
    cond = g.bridge_call(v, o, br)
    return g.case("optional_required_call", [v, o], [cond], g.key_terms(v) + [g.prop(o)])


def form_agg_member(g):
    """A bridge member read only inside an aggregate adds no rows to the query or to its other aggregates:
    a per-group count beside a grand total or another per-group aggregate, or a total beside a total."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    other = g.prop(v, INT_TYPE)
    fn = g.rng.choice(["sum", "count", "avg"])
    shape = g.rng.choice(["total", "per", "totals"])
    if shape == "totals":
        count = Piece(agg.count(getattr(v.ref, br.verb)), f"count({v.name}.{br.verb})", "")
        plain = Piece(getattr(agg, fn)(other.dsl), f"{fn}({other.text})", "")
        sql = (f'SELECT (SELECT count(b.t) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k), '
               f'(SELECT {fn}({other.top}) FROM "{view}" AS {v.name})')
        return g.case("agg_member", [v], [], [count, plain], sql=sql)
    group = g.prop(v)
    column = group.text.split(".")[1]
    count = Piece(agg.count(getattr(v.ref, br.verb)).per(group.dsl), f"count({v.name}.{br.verb}).per({group.text})", "")
    plain = getattr(agg, fn)(other.dsl)
    # An aggregate without per beside a per-group one is a grand total over all bindings, unless its
    # argument is itself the grouping key: then it is per group too.
    per_group = shape == "per" or other.text == group.text
    if shape == "per":
        plain = Piece(plain.per(group.dsl), f"{fn}({other.text}).per({group.text})", "")
    else:
        plain = Piece(plain, f"{fn}({other.text})", "")
    rows = f'"{view}" AS {v.name}' + (f' WHERE {v.name}."{column}" IS NOT DISTINCT FROM grp.g' if per_group else "")
    sql = (f'SELECT grp.g, (SELECT count(b.t) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k '
           f'WHERE i."{column}" IS NOT DISTINCT FROM grp.g), (SELECT {fn}({other.top}) FROM {rows}) '
           f'FROM (SELECT DISTINCT {group.top} AS g FROM "{view}" AS {v.name}) AS grp')
    return g.case("agg_member", [v], [], [group, count, plain], sql=sql)


def form_value_var(g):
    """A filter that binds a value variable keeps only the entities that have the value."""
    v = g.var()
    p = g.prop(v, INT_TYPE)
    x = Integer.ref()
    cond = Piece(p.dsl == x, f"{p.text} == x", f"({p.top} IS NOT NULL)")
    xp = Piece(x, "x", p.top)
    return g.case("value_var", [v], [cond], g.key_terms(v) + [xp], text_tail="  # x = Integer.ref()")


def form_split_per(g):
    """Two per() aggregates over variables that nothing joins: each counts its own rows only."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    w = g.var(fk.tgt)
    others = [(c, f) for c, f in pairs if f.tgt is fk.tgt]
    spec2, fk2 = g.rng.choice(others)
    v1, v2 = g.var(spec), g.var(spec2)
    keys = g.key_terms(w)
    per = [k.dsl for k in keys]
    first = Piece(agg.count(v1.ref).per(*per), f"count({v1.name}).per(<keys of {w.name}>)", "")
    second, fn = _aggregate(g, v2, [])
    second = Piece(second.dsl.per(*per), second.text + f".per(<keys of {w.name}>)", second.top)
    extra = g.plain_compare(v1) if g.rng.random() < 0.5 else None
    conds = [_fk_eq(g, v1, fk, w), _fk_eq(g, v2, fk2, w)] + ([extra] if extra else [])
    own = f' AND {extra.top}' if extra else ""
    sub1 = f'FROM "{g.w.view(v1.spec)}" AS {v1.name} WHERE {v1.name}."{fk.name}" = {w.name}.k{own}'
    sub2 = f'FROM "{g.w.view(v2.spec)}" AS {v2.name} WHERE {v2.name}."{fk2.name}" = {w.name}.k'
    sql = (f'SELECT {", ".join(k.top for k in keys)}, (SELECT count({v1.name}.k) {sub1}), '
           f'(SELECT {second.top} {sub2}) FROM "{g.w.view(w.spec)}" AS {w.name} '
           f'WHERE EXISTS (SELECT 1 {sub1}) OR EXISTS (SELECT 1 {sub2})')
    return g.case("split_per", [v1, v2, w], conds, keys + [first, second], sql=sql, distinct_rows=True)


def form_split_per_tied(g):
    """Two per() aggregates over independent variables, projecting a property of the key's concept that
    several keys share (ties) or the key variable itself: the sub-answers match on the key, not on it."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    w = g.var(fk.tgt)
    others = [(c, f) for c, f in pairs if f.tgt is fk.tgt]
    spec2, fk2 = g.rng.choice(others)
    v1, v2 = g.var(spec), g.var(spec2)
    per = [w.ref]
    if g.rng.random() < 0.3:
        shown = [Piece(w.ref, w.name, f"{w.name}.k")]
    else:
        shown = [g.prop(w, g.rng.choice([INT_TYPE, STR_TYPE]))]
    first = Piece(agg.count(v1.ref).per(*per), f"count({v1.name}).per({w.name})", "")
    second = Piece(agg.count(v2.ref).per(*per), f"count({v2.name}).per({w.name})", "")
    conds = [_fk_eq(g, v1, fk, w), _fk_eq(g, v2, fk2, w)]
    sub1 = f'FROM "{g.w.view(v1.spec)}" AS {v1.name} WHERE {v1.name}."{fk.name}" = {w.name}.k'
    sub2 = f'FROM "{g.w.view(v2.spec)}" AS {v2.name} WHERE {v2.name}."{fk2.name}" = {w.name}.k'
    sql = (f'SELECT {", ".join(p.top for p in shown)}, (SELECT count({v1.name}.k) {sub1}), '
           f'(SELECT count({v2.name}.k) {sub2}) FROM "{g.w.view(w.spec)}" AS {w.name} '
           f'WHERE EXISTS (SELECT 1 {sub1}) OR EXISTS (SELECT 1 {sub2})')
    return g.case("split_per_tied", [v1, v2, w], conds, shown + [first, second], sql=sql)


def form_exists_per(g):
    """An existence test (or its negation) over a bridge beside a per-group count."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    w = g.var(br.tgt)
    cmp = g.plain_compare(w)
    negate = g.rng.random() < 0.5
    name = "not_exists" if negate else "exists"
    test = getattr(agg, name)(w.ref).where(br.rel(v.ref, w.ref), cmp.dsl)
    sql_test = (f'{"NOT " if negate else ""}EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN "{g.w.view(w.spec)}" '
                f"AS {w.name} ON {w.name}.k = x.t WHERE x.s = {v.name}.k AND {cmp.top})")
    text = f"agg.{name}({w.name}).where({br.verb}({v.name}, {w.name}), {cmp.text})"
    key = g.prop(v, g.rng.choice([INT_TYPE, STR_TYPE]))
    count = Piece(agg.count(v.ref).per(key.dsl), f"count({v.name}).per({key.text})", f"count({v.name}.k)")
    cond = Piece(test, text, sql_test)
    return g.case("exists_per", [v], [cond], [key, count], group=[key])


def form_partition(g):
    """Comparisons of a partitioned concept's key, also with values outside every declared partition."""
    specs = [c for c in g.w.concepts if c.root().partition is not None]
    if not specs:
        return form_filter(g)
    v = g.var(g.rng.choice(specs))
    field_name = v.spec.root().partition[0]
    term = Piece(getattr(v.ref, field_name), f"{v.name}.{field_name}", f'{v.name}."{field_name}"', kind=INT_TYPE)
    conds = []
    for _ in range(g.rng.randint(1, 2)):
        c = g.rng.choice([-1, 0, 1, 2, 3, 4, 5])
        conds.append(g.compare(term, Piece(c, repr(c), repr(c), kind=INT_TYPE)))
    if g.rng.random() < 0.3:
        conds.append(g.plain_compare(v))
    return g.case("partition", [v], conds, g.key_terms(v) + [term])


def _window(g, v, kind_choices=("top", "bottom"), where="TRUE"):
    """``top(k, p, *keys)`` or ``bottom(...)``: a window whose rows the keys make unique, over the rows
    that ``where`` keeps."""
    p = g.prop(v)
    keys = g.key_terms(v)
    k = g.rng.randint(1, 3)
    kind = g.rng.choice(kind_choices)
    direction = "DESC" if kind == "top" else "ASC"
    cond = Piece(getattr(agg, kind)(k, p.dsl, *[x.dsl for x in keys]),
                 f"{kind}({k}, {p.text}, {', '.join(x.text for x in keys)})", "TRUE")
    order = ", ".join(f"{x.top} {direction} NULLS LAST" for x in [p] + keys)
    rows = f'(SELECT * FROM "{g.w.view(v.spec)}" AS {v.name} WHERE {where} ORDER BY {order} LIMIT {k}) AS {v.name}'
    return cond, rows


def form_topk_agg(g):
    """Aggregates over the rows a window keeps."""
    v = g.var()
    cond, window_rows = _window(g, v)
    measures = [_aggregate(g, v, [])[0] for _ in range(g.rng.randint(1, 2))]
    sql = f"SELECT {', '.join(m.top for m in measures)} FROM {window_rows}"
    return g.case("topk_agg", [v], [cond], measures, sql=sql)


def _filtered(g, v, measure):
    """``measure.where(c)`` for a comparison c of v's: the aggregate over the rows c keeps."""
    c = g.plain_compare(v)
    return Piece(measure.dsl.where(c.dsl), measure.text + f".where({c.text})", f"{measure.top} FILTER (WHERE {c.top})")


def form_topk_agg_filtered(g):
    """Aggregates, one or more filtered by a comparison of their own, over the rows a window keeps."""
    v = g.var()
    cond, window_rows = _window(g, v)
    measures = [_aggregate(g, v, [])[0] for _ in range(g.rng.randint(1, 2))]
    measures[0] = _filtered(g, v, measures[0])
    if len(measures) > 1 and g.rng.random() < 0.5:
        measures[1] = _filtered(g, v, measures[1])
    sql = f"SELECT {', '.join(m.top for m in measures)} FROM {window_rows}"
    return g.case("topk_agg_filtered", [v], [cond], measures, sql=sql)


def form_topk_agg_per(g):
    """Aggregates per() a value of the rows a window keeps (some filtered), the value shown or not."""
    v = g.var()
    cond, window_rows = _window(g, v)
    key = g.prop(v)
    measures = []
    for _ in range(g.rng.randint(1, 2)):
        measure = _aggregate(g, v, [key])[0]
        measures.append(_filtered(g, v, measure) if g.rng.random() < 0.4 else measure)
    shown = [key] + measures if g.rng.random() < 0.7 else measures
    sql = f"SELECT {', '.join(x.top for x in shown)} FROM {window_rows} GROUP BY {key.top}"
    return g.case("topk_agg_per", [v], [cond], shown, sql=sql)


def form_setop_totals(g):
    """Totals over a set operation whose column the query's filters read: the totals of the rows kept."""
    a, b = _member_query(g, INT_TYPE), _member_query(g, INT_TYPE)
    op = g.rng.choice(["union", "intersect", "except_"])
    u = {"union": union, "intersect": intersect, "except_": except_}[op](a.query, b.query)
    sql_op = {"union": "UNION", "intersect": "INTERSECT", "except_": "EXCEPT"}[op]
    rows = f"(({a.sql}) {sql_op} ({b.sql})) AS u(x)"
    conds = [(u[0] > k, f"u[0] > {k}", f"x > {k}") for k in [g.rng.randint(0, 3)]]
    if g.rng.random() < 0.4:
        k = g.rng.randint(2, 5)
        conds.append((u[0] < k, f"u[0] < {k}", f"x < {k}"))
    choices = [(lambda: agg.sum(u[0]), "sum(u[0])", "sum(x)"), (lambda: agg.count(u), "count(u)", "count(*)"),
               (lambda: agg.min(u[0]), "min(u[0])", "min(x)"), (lambda: agg.max(u[0]), "max(u[0])", "max(x)"),
               (lambda: agg.count(u[0]), "count(u[0])", "count(x)")]
    totals = g.rng.sample(choices, g.rng.randint(2, 3))
    query = g.m.where(*[c[0] for c in conds]).select(*[t[0]() for t in totals])
    text = (f"a:\n{a.text}\nb:\n{b.text}\nu = {op}(a, b)\nm.where({', '.join(c[1] for c in conds)})"
            f".select({', '.join(t[1] for t in totals)})")
    sql = f"SELECT {', '.join(t[2] for t in totals)} FROM {rows} WHERE {' AND '.join(c[2] for c in conds)}"
    return Case("setop_totals", text, query, sql)


def form_split_per_distinct_item(g):
    """Two per() aggregates over variables that nothing joins, a distinct(...) around one of the items (the
    row distinct): each counts its own rows only."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    spec, fk = g.rng.choice(pairs)
    w = g.var(fk.tgt)
    spec2, fk2 = g.rng.choice([(c, f) for c, f in pairs if f.tgt is fk.tgt])
    v1, v2 = g.var(spec), g.var(spec2)
    keys = g.key_terms(w)
    per = [k.dsl for k in keys]
    first = Piece(agg.count(v1.ref).per(*per), f"count({v1.name}).per(<keys of {w.name}>)", "")
    second, _ = _aggregate(g, v2, [])
    second = Piece(second.dsl.per(*per), second.text + f".per(<keys of {w.name}>)", second.top)
    items = [k.dsl for k in keys] + [first.dsl, second.dsl]
    at = g.rng.randrange(len(items))
    items[at] = distinct(items[at])
    conds = [_fk_eq(g, v1, fk, w), _fk_eq(g, v2, fk2, w)]
    query = g.m.where(*[c.dsl for c in conds]).select(*items)
    sub1 = f'FROM "{g.w.view(v1.spec)}" AS {v1.name} WHERE {v1.name}."{fk.name}" = {w.name}.k'
    sub2 = f'FROM "{g.w.view(v2.spec)}" AS {v2.name} WHERE {v2.name}."{fk2.name}" = {w.name}.k'
    sql = (f'SELECT DISTINCT {", ".join(k.top for k in keys)}, (SELECT count({v1.name}.k) {sub1}), '
           f'(SELECT {second.top} {sub2}) FROM "{g.w.view(w.spec)}" AS {w.name} '
           f'WHERE EXISTS (SELECT 1 {sub1}) OR EXISTS (SELECT 1 {sub2})')
    shown = [k.text for k in keys] + [first.text, second.text]
    shown[at] = f"distinct({shown[at]})"
    text = (f"{v1.name} = {v1.spec.name}.ref(); {v2.name} = {v2.spec.name}.ref(); {w.name} = {w.spec.name}.ref()\n"
            f"m.where({', '.join(c.text for c in conds)}).select({', '.join(shown)})")
    return Case("split_per_distinct_item", text, query, sql)


def form_topk_distinct(g):
    """The distinct values (one or two) among the rows a window keeps, with or without a filter."""
    v = g.var()
    extra = [g.plain_compare(v)] if g.rng.random() < 0.4 else []
    cond, window_rows = _window(g, v, where=" AND ".join(c.top for c in extra) or "TRUE")
    values = []
    for _ in range(g.rng.randint(1, 2)):
        value = g.prop(v)
        if all(value.top != x.top for x in values):
            values.append(value)
    sql = f"SELECT DISTINCT {', '.join(x.top for x in values)} FROM {window_rows}"
    return g.case("topk_distinct", [v], [cond] + extra, values, sql=sql, distinct_rows=True)


def form_top_distinct(g):
    """The k first distinct values."""
    v = g.var()
    p = g.prop(v)
    k = g.rng.randint(1, 3)
    kind = g.rng.choice(["top_distinct", "bottom_distinct"])
    direction = "DESC" if kind == "top_distinct" else "ASC"
    cond = Piece(getattr(agg, kind)(k, p.dsl), f"{kind}({k}, {p.text})", "TRUE")
    conds = [cond] + ([g.plain_compare(v)] if g.rng.random() < 0.4 else [])
    where = " AND ".join(c.top for c in conds[1:]) or "TRUE"
    sql = (f'SELECT DISTINCT {p.top} FROM "{g.w.view(v.spec)}" AS {v.name} WHERE {where} '
           f"ORDER BY {p.top} {direction} NULLS LAST LIMIT {k}")
    return g.case("top_distinct", [v], conds, [p], sql=sql, distinct_rows=True)


form_graph_outer = _on_a_stream_of_its_own(_graph_outer, 1009)
form_exists_query = _on_a_stream_of_its_own(_exists_query, 1013)


def _asked_once(form, salt):
    """``form`` on a stream of its own that also numbers its variables apart (the generator's count is given
    back after it), for ``ASKED_ONCE``: the other queries of a seed stay the ones they were before it."""
    drawn = _on_a_stream_of_its_own(form, salt)

    def asked(g):
        count = g.count
        try:
            return drawn(g)
        finally:
            g.count = count
    asked.__doc__ = drawn.__doc__
    return asked


form_exists_filtered = _asked_once(_exists_filtered, 1019)
form_embedded_distinct = _asked_once(_embedded_distinct, 1021)
form_agg_optional_own = _asked_once(_agg_optional_own, 1039)
form_two_aggs_optional_own = _asked_once(_two_aggs_optional_own, 1051)
form_exists_optional_own = _asked_once(_exists_optional_own, 1049)
form_existence_tests_joined = _asked_once(_existence_tests_joined, 1493)
form_keyed_twice = _asked_once(_keyed_twice, 1543)
form_value_twice = _asked_once(_value_called_twice, 1601)
form_optional_value_call = _asked_once(_optional_value_call, 1607)
form_agg_value_call = _asked_once(_aggregate_calling_a_value, 1621)
form_value_call_tests = _asked_once(_value_call_tests, 1627)
form_value_beside_property = _asked_once(_value_beside_property, 1637)
form_values_chained_from_a_call = _asked_once(_values_chained_from_a_call, 1657)
form_aggregate_filters_equating_a_value = _asked_once(_aggregate_filters_equating_a_value, 1663)
form_negation_among_aggregate_filters = _asked_once(_negation_among_aggregate_filters, 1667)
form_optional_value_among_aggregate_filters = _asked_once(_optional_value_among_aggregate_filters, 1671)
form_own_value_negation = _asked_once(_own_value_negation, 1721)
form_value_call_of_an_expression = _asked_once(_value_call_of_an_expression, 1723)
form_own_values_of_two_negations = _asked_once(_own_values_of_two_negations, 1753)


def _not_beside_optional(g):
    """A key link ``v.fk == o`` to an optional variable ``o`` beside a negation that reads ``o``: of a
    relationship test of ``v`` and a comparison of ``o`` (``not_(verb(v, T.ref()), <o compared>)``), of a
    relationship test of ``o`` and a comparison of it (``not_(verb(o, T.ref()), <o compared>)``), or of the
    comparison alone. The negation is ``o``'s join: ``o`` is v's target where the negation holds, missing
    elsewhere. The oracle filters ``o``'s rows in a table of its own, the test of ``v`` read there from a copy of
    v's rows joined back by key.

    One of ``ASKED_ONCE``: its own random stream and variable numbers, so the other queries of a seed are the
    ones they were before it."""
    v, o, link = _optional_fk(g)
    fk_column = o.left_join.rsplit(".", 1)[1]
    compared = g.plain_compare(o)
    view_o, view_v = g.w.view(o.spec), g.w.view(v.spec)
    of_v = [b for b in g.w.bridges if _within(v.spec, b.src)]
    of_o = [b for b in g.w.bridges if _within(o.spec, b.src)]
    shape = g.rng.choice((["v"] if of_v else []) + (["o"] if of_o else []) + ["compared"])
    if shape == "v":
        br = g.rng.choice(of_v)
        test = Piece(br.rel(v.ref, br.tgt.concept.ref()), f"{br.verb}({v.name}, {br.tgt.name}.ref())", "TRUE")
        o.left_join = (f'LEFT JOIN (SELECT {o.name}.*, r.k AS "__v" FROM "{view_o}" AS {o.name} '
                       f'CROSS JOIN "{view_v}" AS r WHERE {o.name}.k = r.{fk_column} AND NOT (EXISTS '
                       f'(SELECT 1 FROM "db_{br.verb}" AS x WHERE x.s = r.k) AND {_value3(compared)})) AS {o.name} '
                       f'ON {o.name}."__v" = {v.name}.k')
    elif shape == "o":
        br = g.rng.choice(of_o)
        test = Piece(br.rel(o.ref, br.tgt.concept.ref()), f"{br.verb}({o.name}, {br.tgt.name}.ref())", "TRUE")
        o.left_join = (f'LEFT JOIN (SELECT * FROM "{view_o}" AS {o.name} WHERE NOT (EXISTS '
                       f'(SELECT 1 FROM "db_{br.verb}" AS x WHERE x.s = {o.name}.k) AND {_value3(compared)})) '
                       f'AS {o.name} ON {o.name}.k = {v.name}.{fk_column}')
    else:
        # The comparison alone is the language's negation of it (a negated equality also holds where the
        # property is missing), read in o's join.
        test = None
        o.left_join = (f'LEFT JOIN "{view_o}" AS {o.name} ON {o.name}.k = {v.name}.{fk_column} '
                       f'AND {g.negate([compared]).top}')
    inner = [test, compared] if test is not None else [compared]
    negation = Piece(not_(*[c.dsl for c in inner]), f"not_({', '.join(c.text for c in inner)})", "TRUE")
    return g.case("not_beside_optional", [v, o], [link, negation], g.key_terms(v) + [g.prop(o)])


form_not_beside_optional = _asked_once(_not_beside_optional, 1643)
form_exists_optional_end = _asked_once(_exists_optional_end, 1531)


def _optional_member_path(g):
    """A path through a member of an optional variable (``o.<key>.f`` or ``o.<relationship>.f``): selected
    beside the query's variable, compared with a constant, or aggregated per the query's variable. The member's
    targets join the optional variable alone: a row whose variable is missing or has none reads a missing
    value, and a filter on the path keeps the rows whose targets pass it. Or the relationship counted per the
    query's variable beside a count of the optional variable, which counts the query's rows."""
    for _ in range(20):
        v, o, cond = _optional_fk(g) if g.rng.random() < 0.5 else _optional_bridge(g)
        members = [("key", fk) for fk in o.spec.all_fks()] + [
            ("bridge", br) for br in g.w.bridges if _within(o.spec, br.src)]
        if members:
            break
    else:
        return g.case("optional_member_path", [v, o], [cond], g.key_terms(v) + [g.prop(o)])
    kind, member = g.rng.choice(members)
    g.count += 1
    alias = f"h{g.count}"
    if kind == "key":
        name, target = member.name, member.tgt
        join = f'LEFT JOIN "{g.w.view(target)}" AS {alias} ON {alias}.k = {o.name}."{name}"'
    else:
        name, target = member.verb, member.tgt
        join = (f'LEFT JOIN ("db_{name}" AS b{alias} JOIN "{g.w.view(target)}" AS {alias} '
                f'ON {alias}.k = b{alias}.t) ON b{alias}.s = {o.name}.k')
    f, k = g.rng.choice(target.root().keys + target.all_props())
    path = Piece(getattr(getattr(o.ref, name), f), f"{o.name}.{name}.{f}", f'{alias}."{f}"',
                 joins=((alias, join),), kind=k)
    keys = g.key_terms(v)
    use = g.rng.choice(["select", "filter", "aggregate", "member count"])
    if use == "member count" and kind == "bridge":
        # The member read by an aggregate beside a count of the optional variable: the count is of the rows.
        per = [key.dsl for key in keys]
        count = Piece(agg.count(getattr(o.ref, name)).per(*per), f"count({o.name}.{name}).per(<keys of {v.name}>)",
                      f'sum((SELECT count(x.t) FROM "db_{name}" AS x WHERE x.s = {o.name}.k))')
        rows = Piece(agg.count(o.ref).per(*per), f"count({o.name}).per(<keys of {v.name}>)", f"count({o.name}.k)")
        return g.case("optional_member_path", [v, o], [cond], keys + [count, rows], group=keys)
    if use == "select":
        return g.case("optional_member_path", [v, o], [cond], keys + [path])
    if use == "filter":
        return g.case("optional_member_path", [v, o], [cond, g.compare(path, g.const(k))], keys + [g.prop(o)])
    fn = "count" if k == STR_TYPE else g.rng.choice(["count", "sum", "min", "max"])
    total = Piece(getattr(agg, fn)(path.dsl).per(*[key.dsl for key in keys]),
                  f"{fn}({path.text}).per(<keys of {v.name}>)", f"{fn}({path.top})", joins=path.joins)
    return g.case("optional_member_path", [v, o], [cond], keys + [total], group=keys)


form_optional_member_path = _asked_once(_optional_member_path, 1061)


def _optional_ends(g, form, link):
    """A link from an optional source to its target, required or optional too (``link(br, o, t)`` writes it),
    with or without a filter on the source: the pairs are required and each optional end's own rows join them
    on its key, the filter in the source's join (the pair stays with the source missing)."""
    br = g.rng.choice(g.w.bridges)
    o = g.var(br.src, optional=True)
    both = g.rng.random() < 0.3
    t = g.var(br.tgt, optional=True) if both else _target(g, br.tgt)
    bridge = f"b{o.name}"
    conds = [link(br, o, t)]
    on = f"{o.name}.k = {bridge}.s"
    if g.rng.random() < 0.5:
        filtered = g.plain_compare(o)
        conds.append(Piece(filtered.dsl, filtered.text, "TRUE"))
        on += f" AND {filtered.top}"
    o.left_join = f'LEFT JOIN "{g.w.view(o.spec)}" AS {o.name} ON {on}'
    if both:
        t.left_join = f'LEFT JOIN "{g.w.view(t.spec)}" AS {t.name} ON {t.name}.k = {bridge}.t'
        return g.case(form, [o, t], conds, [g.prop(o), g.prop(t)], extra_from=(f'"db_{br.verb}" AS {bridge}',))
    o.left_join = f'JOIN "db_{br.verb}" AS {bridge} ON {bridge}.t = {t.name}.k ' + o.left_join
    return g.case(form, [t, o], conds, g.key_terms(t) + [g.prop(o)])


def _optional_required_ends(g):
    """A call not marked optional whose source is an optional variable, its target required or optional too:
    the call's pairs are required, and each optional end's own rows are LEFT JOINed to them on its key, a
    filter on the optional source in that join (the pair stays with the source missing)."""
    return _optional_ends(g, "optional_required_ends", lambda br, o, t: Piece(
        br.rel(o.ref, t.ref), f"{br.verb}({o.name}, {t.name})", "TRUE"))


form_optional_required_ends = _asked_once(_optional_required_ends, 1067)


def _optional_required_compare(g):
    """The link of optional_required_ends written as a comparison of the optional source's member with the
    target, either way round (``o.rel == t``, ``t == o.rel``): it means the call, so the pairs are required and
    each optional end's own rows join them on its key, a filter on the optional source in that join."""

    def compare(br, o, t):
        member = getattr(o.ref, br.verb)
        if g.rng.random() < 0.5:
            return Piece(member == t.ref, f"{o.name}.{br.verb} == {t.name}", "TRUE")
        return Piece(t.ref == member, f"{t.name} == {o.name}.{br.verb}", "TRUE")

    return _optional_ends(g, "optional_required_compare", compare)


form_optional_required_compare = _asked_once(_optional_required_compare, 1091)


def _optional_call(g):
    """An optional call whose source a required call to a third variable binds and whose target nothing else
    binds, a variable not marked optional: each pair of the required call stays, with the target missing where
    no pair of the optional call names its source (or where none it names meets a filter on the target, which
    narrows what the call joins), or only the rows without such a target (``not_(o)``); or an optional call
    beside the required call between the same two variables, which keeps every pair that call keeps. Or the
    optional call is of the relationship with a value (``rates(v, o, x).optional()``): its value is missing
    with its target, and a filter on the value narrows what the call joins."""
    rated = [b for b in g.w.bridges if b.tgt is g.w.rates.src or b.src is g.w.rates.src]
    if rated and g.rng.random() < 0.35:
        return _optional_valued_call(g, g.w.rates, rated)
    br = g.rng.choice(g.w.bridges)
    links = [b for b in g.w.bridges if b.tgt is br.src or b.src is br.src]
    v = g.var(br.src)
    written = g.var(br.tgt)
    if not links or g.rng.random() < 0.25:
        conds = [g.bridge_call(v, written, br), Piece(br.rel(v.ref, written.ref).optional(),
                                                      f"{br.verb}({v.name}, {written.name}).optional()", "TRUE")]
        return g.case("optional_call", [v, written], conds, g.key_terms(v) + [g.prop(written)])
    link = g.rng.choice(links)
    t = g.var(link.src if link.tgt is br.src else link.tgt)
    bound = g.bridge_call(t, v, link) if link.tgt is br.src else g.bridge_call(v, t, link)
    o = Var(written.name, written.spec, written.ref, True)  # written required: the oracle LEFT JOINs it
    on = f"b{o.name}.s = {v.name}.k"
    conds = [bound, Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE")]
    if g.rng.random() < 0.4:
        filtered = g.plain_compare(o)
        conds.append(Piece(filtered.dsl, filtered.text, "TRUE"))
        on += f" AND {filtered.top}"
    o.left_join = (f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.t) ON {on}')
    projections = g.key_terms(t) + g.key_terms(v) + [g.prop(o)]
    if g.rng.random() < 0.3:
        conds.append(Piece(not_(o.ref), f"not_({o.name})", f"({o.name}.k IS NULL)"))
        projections = g.key_terms(t) + g.key_terms(v)
    case = g.case("optional_call", [t, v, o], conds, projections)
    case.text = case.text.replace(f"{o.name} = {o.spec.name}.ref().optional()", f"{o.name} = {o.spec.name}.ref()")
    return case


def _optional_valued_call(g, br, links):
    v = g.var(br.src)
    written = g.var(br.tgt)
    o = Var(written.name, written.spec, written.ref, True)  # written required: the oracle LEFT JOINs it
    x = Float.ref()
    link = g.rng.choice(links)
    t = g.var(link.src if link.tgt is br.src else link.tgt)
    bound = g.bridge_call(t, v, link) if link.tgt is br.src else g.bridge_call(v, t, link)
    conds = [bound, Piece(br.rel(v.ref, o.ref, x).optional(), f"rates({v.name}, {o.name}, x).optional()", "TRUE")]
    on = f"b{o.name}.s = {v.name}.k"
    if g.rng.random() < 0.4:
        c = g.rng.choice([0.0, 0.5, 2.0])
        conds.append(Piece(x > c, f"x > {c}", "TRUE"))
        on += f" AND b{o.name}.x > {c}"
    if g.rng.random() < 0.3:
        filtered = g.plain_compare(o)
        conds.append(Piece(filtered.dsl, filtered.text, "TRUE"))
        on += f" AND {filtered.top}"
    o.left_join = (f'LEFT JOIN ("dw_rates" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.t) ON {on}')
    projections = g.key_terms(t) + g.key_terms(v) + [g.prop(o), Piece(x, "x", f"b{o.name}.x")]
    case = g.case("optional_call", [t, v, o], conds, projections, text_tail="  # x = Float.ref()")
    case.text = case.text.replace(f"{o.name} = {o.spec.name}.ref().optional()", f"{o.name} = {o.spec.name}.ref()")
    return case


form_optional_call = _asked_once(_optional_call, 1511)


def _optional_call_beside(g, form, kept, anywhere):
    """An optional call ``verb(v, o).optional()`` of a bridge beside ``kept(v)`` (the condition that gives v its
    rows), either first, its target o a variable not marked optional that nothing else binds; at times with a
    filter on o, last or (``anywhere``) anywhere among the conditions, which narrows what the call joins."""
    br = g.rng.choice(g.w.bridges)
    v = g.var(br.src)
    written = g.var(br.tgt)
    o = Var(written.name, written.spec, written.ref, True)  # written required: the oracle LEFT JOINs it
    on = f"b{o.name}.s = {v.name}.k"
    conds = [kept(v), Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE")]
    if g.rng.random() < 0.5:
        conds.reverse()
    if g.rng.random() < 0.4:
        filtered = g.plain_compare(o)
        piece = Piece(filtered.dsl, filtered.text, "TRUE")
        if anywhere:
            conds.insert(g.rng.randint(0, 2), piece)
        else:
            conds.append(piece)
        on += f" AND {filtered.top}"
    o.left_join = (f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.t) ON {on}')
    case = g.case(form, [v, o], conds, g.key_terms(v) + [g.prop(o)])
    case.text = case.text.replace(f"{o.name} = {o.spec.name}.ref().optional()", f"{o.name} = {o.spec.name}.ref()")
    return case


def _optional_call_beside_its_variable(g):
    """An optional call from a variable written as a condition of its own (``m.where(v, knows(v, o).optional())``,
    either part first), its target a variable not marked optional that nothing else binds: every row of v stays,
    with the target missing where no pair names v (or where none it names meets a filter on the target, which
    narrows what the call joins)."""
    return _optional_call_beside(g, "optional_call_beside_its_variable", lambda v: Piece(v.ref, v.name, "TRUE"),
                                 anywhere=False)


form_optional_call_beside_its_variable = _asked_once(_optional_call_beside_its_variable, 1697)


def _optional_call_beside_a_filtered_variable(g):
    """An optional call from a variable that a filter reads (``m.where(v.p > 3, knows(v, o).optional())``, the
    filter negated at times, either part first), its target a variable not marked optional that nothing else
    binds: every row of v the filter keeps stays, with the target missing where no pair names v (or where none it
    names meets a filter on the target, written anywhere among the conditions, which narrows what the call
    joins)."""
    def kept(v):
        compared = g.plain_compare(v)
        return g.negate([compared]) if g.rng.random() < 0.3 else compared

    return _optional_call_beside(g, "optional_call_beside_a_filtered_variable", kept, anywhere=True)


form_optional_call_beside_a_filtered_variable = _asked_once(_optional_call_beside_a_filtered_variable, 1747)


def _scoped_optional_call(g):
    """An optional call inside a negation or among an aggregate's own filters: a variable of the scope's own
    (v) is related to the query's variable (t) by a required call, and an optional call from v binds a target
    (o) that only it names, so v's rows stay where no pair names v (or none meets a filter on o, which narrows
    what the call joins). ``not_(..., not_(o))`` and ``not_exists(v).where(..., not_(o))`` keep the t whose every
    v is paired with such an o; ``count(v).per(t)`` counts v's rows, each v once where it joins no o, or only
    those where ``not_(o)``."""
    br = g.rng.choice(g.w.bridges)
    links = [b for b in g.w.bridges if b.tgt is br.src or b.src is br.src]
    if not links:
        links = [br]
    link = g.rng.choice(links)
    v = g.var(br.src)
    t = g.var(link.src if link.tgt is br.src else link.tgt)
    bound = g.bridge_call(t, v, link) if link.tgt is br.src else g.bridge_call(v, t, link)
    o = g.var(br.tgt)
    own = [bound, Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE")]
    on = f"b{o.name}.s = {v.name}.k"
    if g.rng.random() < 0.7:  # most v are paired with some o: a filter on o leaves more of them with none
        filtered = g.plain_compare(o)
        own.append(filtered)
        on += f" AND {filtered.top}"
    rows = (f'"{g.w.view(v.spec)}" AS {v.name} LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" '
            f'AS {o.name} ON {o.name}.k = b{o.name}.t) ON {on}')
    missing = Piece(not_(o.ref), f"not_({o.name})", f"{o.name}.k IS NULL")
    scope = g.rng.choice(["not", "not_exists", "count"])
    if scope == "count":
        if g.rng.random() < 0.5:
            own.append(missing)
        where = " AND ".join([bound.top] + [c.top for c in own[2:] if c is missing])
        total = Piece(agg.count(v.ref).per(t.ref).where(*[c.dsl for c in own]),
                      f"count({v.name}).per({t.name}).where({', '.join(c.text for c in own)})",
                      f"(SELECT count({v.name}.k) FROM {rows} WHERE {where})")
        return g.case("scoped_optional_call", [t], [], g.key_terms(t) + [total])
    own.append(missing)
    where = f"{bound.top} AND {missing.top}"
    text = ", ".join(c.text for c in own)
    if scope == "not":
        test = Piece(not_(*[c.dsl for c in own]), f"not_({text})", f"NOT EXISTS (SELECT 1 FROM {rows} WHERE {where})")
    else:
        test = Piece(agg.not_exists(v.ref).where(*[c.dsl for c in own]), f"not_exists({v.name}).where({text})",
                     f"NOT EXISTS (SELECT 1 FROM {rows} WHERE {where})")
    return g.case("scoped_optional_call", [t], [test], g.key_terms(t))


form_scoped_optional_call = _asked_once(_scoped_optional_call, 1523)


def _optional_call_beside_a_traversal(g):
    """An optional call whose source a required call to a third variable binds, narrowed by a comparison of its
    target with a traversal of one of the required variables (``o.p > t.fk.f``), the parts in a random order: each
    pair of the required call stays with its traversal's value, and the target only where it meets the
    comparison. None when no required variable has a foreign key to a value of the target's kind."""
    br = g.rng.choice(g.w.bridges)
    links = [b for b in g.w.bridges if b.tgt is br.src or b.src is br.src] or [br]
    link = g.rng.choice(links)
    v = g.var(br.src)
    t = g.var(link.src if link.tgt is br.src else link.tgt)
    bound = g.bridge_call(t, v, link) if link.tgt is br.src else g.bridge_call(v, t, link)
    written = g.var(br.tgt)
    o = Var(written.name, written.spec, written.ref, True)  # written required: the oracle LEFT JOINs it
    left = g.prop(o)
    walked = [w for w in (t, v) if any(k == left.kind for fk in w.spec.all_fks() for _, k in fk.tgt.all_props())]
    if not walked:
        return None
    right = None
    while right is None:
        right = g.traversal(g.rng.choice(walked), left.kind)
    compared = g.compare(left, right, g.rng.choice(["==", "<", ">", "<=", ">="]))
    if g.rng.random() < 0.5:  # the traversal written first
        compared = g.compare(right, left, {"<": ">", ">": "<", "<=": ">=", ">=": "<="}.get(
            compared.text.split(" ")[1], "=="))
    conds = [bound, Piece(br.rel(v.ref, o.ref).optional(), f"{br.verb}({v.name}, {o.name}).optional()", "TRUE"),
             Piece(compared.dsl, compared.text, "TRUE")]
    g.rng.shuffle(conds)
    o.left_join = (f'LEFT JOIN ("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} '
                   f'ON {o.name}.k = b{o.name}.t) ON b{o.name}.s = {v.name}.k AND {compared.top}')
    projections = g.key_terms(t) + g.key_terms(v) + [g.prop(o)]
    sql = g.sql([t, v, o], [bound], projections, extra_from=tuple(join for _alias, join in right.joins))
    case = g.case("optional_call_across", [t, v, o], conds, projections, sql=sql)
    case.text = case.text.replace(f"{o.name} = {o.spec.name}.ref().optional()", f"{o.name} = {o.spec.name}.ref()")
    return case


def _optional_call_negated_over_the_row(g):
    """``not_(rel(t, o).optional(), ..., not_(o))`` over the query's own variable t, the negation with no rows of
    its own besides o: it holds where t is paired with some o (meeting a filter on o, or on o and t, which narrows
    what the call joins), inside another negation at times; its conditions in a random order."""
    br = g.rng.choice(g.w.bridges)
    t, o = g.var(br.src), g.var(br.tgt)
    own = [Piece(br.rel(t.ref, o.ref).optional(), f"{br.verb}({t.name}, {o.name}).optional()", "TRUE"),
           Piece(not_(o.ref), f"not_({o.name})", "TRUE")]
    on = f"b{o.name}.s = {t.name}.k"
    if g.rng.random() < 0.6:
        filtered = g.plain_compare(o, t if g.rng.random() < 0.4 else None)
        own.append(filtered)
        on += f" AND {filtered.top}"
    g.rng.shuffle(own)
    text = ", ".join(c.text for c in own)
    # The t whose row, LEFT JOINed as the negation says, has o missing: over t's table of its own, whose alias
    # hides the outer one (DuckDB 1.x runs no outer join on correlated columns).
    sql = (f'{t.name}.k NOT IN (SELECT {t.name}.k FROM "{g.w.view(t.spec)}" AS {t.name} LEFT JOIN '
           f'("db_{br.verb}" AS b{o.name} JOIN "{g.w.view(o.spec)}" AS {o.name} ON {o.name}.k = b{o.name}.t) '
           f'ON {on} WHERE {o.name}.k IS NULL)')
    test = Piece(not_(*[c.dsl for c in own]), f"not_({text})", sql)
    if g.rng.random() < 0.3:
        outer = g.compare(g.key_terms(t)[0], g.const(g.key_terms(t)[0].kind))  # a key: never missing
        test = Piece(not_(outer.dsl, test.dsl), f"not_({outer.text}, {test.text})",
                     f"NOT ({outer.top} AND {test.top})")
    return g.case("optional_call_across", [t], [test], g.key_terms(t))


def _optional_call_across(g):
    """An optional call narrowed by a traversal of the required rows (``_optional_call_beside_a_traversal``), or
    negated with no rows of its own besides its target (``_optional_call_negated_over_the_row``)."""
    if g.rng.random() < 0.5:
        case = _optional_call_beside_a_traversal(g)
        if case is not None:
            return case
    return _optional_call_negated_over_the_row(g)


form_optional_call_across = _asked_once(_optional_call_across, 1641)


def _embedded_agg_per_own(g):
    """An aggregate with per() keys over an embedded query of a variable of its own, selected beside the key of
    the outer variable it is per: the query's rows are rows of their own beside each outer row, so each outer
    row has the aggregate over all of them (count included), and no row at all where the query has none."""
    v = g.var()
    w = g.var(g.rng.choice([c for c in g.w.concepts
                            if any(k in (INT_TYPE, FLOAT_TYPE) for _, k in c.all_props())]))
    props = [(f, k) for f, k in w.spec.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    f, _ = g.rng.choice(props)
    conds = [g.plain_compare(w)] if g.rng.random() < 0.6 else []
    value = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"')
    where = " AND ".join(c.top for c in conds) or "TRUE"
    inner_sql = f'SELECT {value.top} AS x FROM "{g.w.view(w.spec)}" AS {w.name} WHERE {where}'
    fn = g.rng.choice(["count", "sum", "min", "max", "avg"])
    per_key = g.rng.random() < 0.3 and len(v.spec.root().keys) == 1
    keys = g.key_terms(v)
    per = keys[0] if per_key else Piece(v.ref, v.name, "")
    total = f"(SELECT {'count(*)' if fn == 'count' else fn + '(x)'} FROM ({inner_sql}))"
    piece = Piece(getattr(agg, fn)(_query_of(g, conds, value.dsl)).per(per.dsl),
                  f"{fn}({w.name} = {w.spec.name}.ref(); {_text_of(conds, value.text)}).per({per.text})", total)
    outer = [g.plain_compare(v)] if g.rng.random() < 0.4 else []
    case = g.case("embedded_agg_per_own", [v], outer, keys + [piece])
    where_outer = [c.top for c in outer] + [f"EXISTS ({inner_sql})"]
    case.sql = (f"SELECT {', '.join(p.top for p in keys + [piece])} FROM \"{g.w.view(v.spec)}\" AS {v.name} "
                f"WHERE {' AND '.join(where_outer)}")
    return case


form_embedded_agg_per_own = _asked_once(_embedded_agg_per_own, 1031)


def _value_bound_per(g):
    """A value variable equated with an aggregate per the entity a foreign key reaches (``x ==
    sum(v.p).per(w)``, v.fk == w), selected beside v's key or compared: each row's x is its group's value over
    the query's rows, and a row whose group has no value has no x."""
    v, fk = _fk_var(g)
    w = g.var(fk.tgt)
    link = _fk_eq(g, v, fk, w)
    measure = _numeric_aggregate(g, v)
    x = Float.ref() if measure.text.startswith("avg") else Integer.ref()
    inner = measure.top.replace(f"{v.name}.", f"{v.name}_in.")
    value = (f'(SELECT {inner} FROM "{g.w.view(v.spec)}" AS {v.name}_in CROSS JOIN "{g.w.view(w.spec)}" AS '
             f'{w.name}_in WHERE {v.name}_in."{fk.name}" = {w.name}_in.k AND {w.name}_in.k = {w.name}.k)')
    binding = Piece(x == measure.dsl.per(w.ref), f"x == {measure.text}.per({w.name})", f"({value} IS NOT NULL)")
    conds = [link, binding]
    if g.rng.random() < 0.4:
        c = g.rng.randint(0, 4)
        conds.append(Piece(x > c, f"x > {c}", f"({value} > {c})"))
    xp = Piece(x, "x", value)
    return g.case("value_bound_per", [v, w], conds, g.key_terms(v) + [xp],
                  text_tail="  # x = " + ("Float" if measure.text.startswith("avg") else "Integer") + ".ref()")


form_value_bound_per = _asked_once(_value_bound_per, 1033)


def _row_aggregate_filtered(g):
    """An aggregate per the entity a foreign key reaches under a filter of its own on a value of the row
    (``sum(v.p).where(v.q > c).per(w)``, v.fk == w): a value variable equated with it, selected beside v's key
    (and compared, sometimes), or the aggregate compared with a number of the row. Each row's value is its
    group's over the rows of the group its filter keeps; a value variable of a group with none has no value."""
    specs = [c for c in g.w.concepts if c.all_fks() and any(k == INT_TYPE for _, k in c.all_props())]
    if not specs:
        return form_value_bound_per(g)
    v = g.var(g.rng.choice(specs))
    fk = g.rng.choice(v.spec.all_fks())
    w = g.var(fk.tgt)
    link = _fk_eq(g, v, fk, w)
    measure = _numeric_aggregate(g, v)
    own = g.plain_compare(v)
    inner = measure.top.replace(f"{v.name}.", f"{v.name}_in.")
    value = (f'(SELECT {inner} FROM "{g.w.view(v.spec)}" AS {v.name}_in WHERE {v.name}_in."{fk.name}" = {w.name}.k '
             f'AND {own.top.replace(f"{v.name}.", f"{v.name}_in.")})')
    dsl = measure.dsl.where(own.dsl).per(w.ref)
    text = f"{measure.text}.where({own.text}).per({w.name})"
    if g.rng.random() < 0.5:
        f, _ = g.rng.choice([(f, k) for f, k in v.spec.all_props() if k == INT_TYPE])
        term = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=INT_TYPE)
        cond = _compared(g, Piece(dsl, text, value), term, left=g.rng.random() < 0.5)
        return g.case("row_aggregate_filtered", [v, w], [link, cond], g.key_terms(v))
    x = Float.ref() if measure.text.startswith("avg") else Integer.ref()
    binding = Piece(x == dsl, f"x == {text}", f"({value} IS NOT NULL)")
    conds = [link, binding]
    if g.rng.random() < 0.4:
        c = g.rng.randint(0, 4)
        conds.append(Piece(x > c, f"x > {c}", f"({value} > {c})"))
    return g.case("row_aggregate_filtered", [v, w], conds, g.key_terms(v) + [Piece(x, "x", value)],
                  text_tail="  # x = " + ("Float" if measure.text.startswith("avg") else "Integer") + ".ref()")


form_row_aggregate_filtered = _asked_once(_row_aggregate_filtered, 1043)


def _row_aggregate_member(g):
    """A count of a bridge member's targets per a value of its owner, compared with a number or a number of the
    row, beside v's identity alone: each of v's rows once, the count over the targets of every entity of v's
    group (a missing value a group of its own), an entity without targets among them."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    # A value of v's other than its identity: per(v.k) is a condition on v's own groups, another road.
    f, k = g.rng.choice(v.spec.all_props())
    group = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    column = f
    member = getattr(v.ref, br.verb)
    value = Piece(agg.count(member).per(group.dsl), f"count({v.name}.{br.verb}).per({group.text})",
                  f'(SELECT count(b.t) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k '
                  f'WHERE i."{column}" IS NOT DISTINCT FROM {v.name}."{column}")', kind=INT_TYPE)
    term = g.prop(v, INT_TYPE) if g.rng.random() < 0.5 else None
    if term is None:
        c = g.rng.randint(1, 3)  # a count compared with 0 is an existence test: a form of its own
        term = Piece(c, repr(c), repr(c), kind=INT_TYPE)
    cond = _compared(g, value, term, left=g.rng.random() < 0.5)
    return g.case("row_aggregate_member", [v], [cond], g.key_terms(v))


form_row_aggregate_member = _asked_once(_row_aggregate_member, 1063)


def _total_of(g, x):
    """A total of x's rows: a count, or a sum, min or max of one of x's numbers (a count where x has none), as
    (the language's aggregate, its text, its SQL over x's rows)."""
    value = g.prop(x, INT_TYPE)
    fn = "count" if value is None or g.rng.random() < 0.4 else g.rng.choice(["sum", "min", "max"])
    if fn == "count":
        return agg.count(x.ref), f"count({x.name})", "count(*)"
    return getattr(agg, fn)(value.dsl), f"{fn}({value.text})", f"{fn}({value.top})"


def _totals_apart(g):
    """Totals over variables that no condition relates, each over its own rows under its own conditions: side
    by side, beside a value of one variable's rows (grouped by it), beside a condition on a third variable no
    item reads (the rows are kept while some row of it passes), or over the rows a top()/bottom() of one
    variable keeps."""
    v, w = g.var(), g.var()
    shape = g.rng.choice(["totals", "value", "condition", "top", "per condition", "per partly", "per beside"])
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}
    if shape.startswith("per "):
        return _per_totals_apart(g, shape, v, w, conds)
    extra = []
    if shape == "condition":
        u = g.var()
        extra = [g.plain_compare(u)]
        some_u = f'EXISTS (SELECT 1 FROM "{g.w.view(u.spec)}" AS {u.name} WHERE {extra[0].top})'
    limit = None
    if shape == "top":
        p = g.prop(v)
        keys = g.key_terms(v)
        k = g.rng.randint(1, 3)
        kind = g.rng.choice(["top", "bottom"])
        direction = "DESC" if kind == "top" else "ASC"
        limit = Piece(getattr(agg, kind)(k, p.dsl, *[x.dsl for x in keys]),
                      f"{kind}({k}, {p.text}, {', '.join(x.text for x in keys)})", "TRUE")
        order = ", ".join(f"{x.top} {direction} NULLS LAST" for x in [p] + keys)

    def rows(x):
        where = [c.top for c in conds[x.name]] + ([some_u] if shape == "condition" else [])
        body = f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(where) or "TRUE"}'
        if limit is not None and x is v:
            return f"FROM (SELECT {v.name}.* {body} ORDER BY {order} LIMIT {k}) AS {v.name}"
        return body

    def total(x):
        """The total over x's rows: in SQL over the groups of v's value when v's rows are grouped, else over
        x's own rows."""
        made, text, measure = _total_of(g, x)
        return Piece(made, text, measure if shape == "value" and x is v else f"(SELECT {measure} {rows(x)})")

    items = [total(v), total(w)]
    if g.rng.random() < 0.5:
        items.reverse()
    all_conds = conds[v.name] + conds[w.name] + extra + ([limit] if limit is not None else [])
    if shape == "value":
        value = g.prop(v)
        items.insert(g.rng.randint(0, len(items)), value)
        outer = [c.top for c in conds[v.name]]
        sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
               f'WHERE {" AND ".join(outer) or "TRUE"} GROUP BY {value.top}')
    else:
        sql = "SELECT " + ", ".join(x.top for x in items)
    dsl = g.m.where(*[c.dsl for c in all_conds]).select(*[x.dsl for x in items]) if all_conds else \
        g.m.select(*[x.dsl for x in items])
    text = f"m.where({', '.join(c.text for c in all_conds)}).select({', '.join(x.text for x in items)})"
    return Case("totals_apart", text, dsl, sql)


def _per_totals_apart(g, shape, v, w, conds):
    """A per() total of w, which nothing relates to v: in a condition per a value of v (the same total of w's
    own rows in every group), per a variable u that a comparison relates to w and a value of v (w's rows joined
    to u's, grouped by u, beside each group of v's value), or per a value of v beside a total over all w's
    rows. Each over w's own rows under w's own conditions, never multiplied by v's rows."""
    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    def total(x, inner=False):
        made, text, measure = _total_of(g, x)
        return Piece(made, text, measure if inner else f"(SELECT {measure} {rows(x)})", kind=INT_TYPE)

    key = g.prop(v)
    u = g.var() if shape == "per partly" else None
    pw, pu = (g.prop(w, INT_TYPE), g.prop(u, INT_TYPE)) if u is not None else (None, None)
    if u is not None and (pw is None or pu is None):
        shape, u = "per beside", None
    if shape == "per condition":
        t = total(w)
        c = g.rng.randint(0, 6)
        cond = _compared(g, Piece(t.dsl.per(key.dsl), f"{t.text}.per({key.text})", t.top, kind=INT_TYPE),
                         Piece(c, repr(c), repr(c), kind=INT_TYPE), left=g.rng.random() < 0.5)
        all_conds = conds[v.name] + conds[w.name] + [cond]
        sql = (f'SELECT DISTINCT {key.top} FROM "{g.w.view(v.spec)}" AS {v.name} '
               f'WHERE {" AND ".join(c.top for c in conds[v.name] + [cond])}')
        items = [key]
    elif shape == "per partly":
        relate = g.compare(pw, pu)
        u_keys = g.key_terms(u)
        by_entity = g.rng.random() < 0.5
        t = total(w, inner=True)
        per = [u.ref] if by_entity else [x.dsl for x in u_keys]
        per_text = [u.name] if by_entity else [x.text for x in u_keys]
        items = u_keys + [key, Piece(t.dsl.per(*per, key.dsl), f"{t.text}.per({', '.join(per_text + [key.text])})",
                                     t.top)]
        all_conds = conds[v.name] + conds[w.name] + [relate]
        keys_sql = [x.top for x in u_keys]
        sql = (f'SELECT {", ".join(keys_sql)}, kk.kv, {t.top} FROM "{g.w.view(w.spec)}" AS {w.name} '
               f'JOIN "{g.w.view(u.spec)}" AS {u.name} ON {relate.top} '
               f'CROSS JOIN (SELECT DISTINCT {key.top} AS kv {rows(v)}) AS kk '
               f'WHERE {" AND ".join(c.top for c in conds[w.name]) or "TRUE"} GROUP BY {", ".join(keys_sql)}, kk.kv')
    else:
        per_total, whole = total(w), total(w)
        items = [key, Piece(per_total.dsl.per(key.dsl), f"{per_total.text}.per({key.text})", per_total.top), whole]
        all_conds = conds[v.name] + conds[w.name]
        sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
               f'WHERE {" AND ".join(c.top for c in conds[v.name]) or "TRUE"} GROUP BY {key.top}')
    dsl = g.m.where(*[c.dsl for c in all_conds]).select(*[x.dsl for x in items]) if all_conds else \
        g.m.select(*[x.dsl for x in items])
    text = f"m.where({', '.join(c.text for c in all_conds)}).select({', '.join(x.text for x in items)})"
    return Case("totals_apart", text, dsl, sql)


form_totals_apart = _asked_once(_totals_apart, 1069)
def _totals_beside_key_counts(g):
    """Beside a per-key count of a variable nothing relates to the key (every row of it for each key), a total
    through the key's foreign key, over the key's rows once: the key shown or not, the row distinct or not. Or,
    with that variable related to the key by its foreign key, a per-key count through the key's own foreign
    key: each key's own value, for the keys the related rows hold."""
    pairs = [(c, fk) for c in g.w.concepts for fk in c.all_fks()]
    chained = [(c, fk, fk2) for c, fk in pairs for fk2 in fk.tgt.all_fks() if fk2.tgt.all_props()]
    if chained and g.rng.random() < 0.4:
        spec, fk, fk2 = g.rng.choice(chained)
        v, w = g.var(spec), g.var(fk.tgt)
        f, _ = g.rng.choice(fk2.tgt.all_props())
        keys = g.key_terms(w)
        own = f'FROM "{g.w.view(v.spec)}" AS {v.name} WHERE {v.name}."{fk.name}" = {w.name}.k'
        first = Piece(agg.count(v.ref).per(w.ref), f"count({v.name}).per({w.name})", f"(SELECT count(*) {own})")
        second = Piece(agg.count(getattr(getattr(w.ref, fk2.name), f)).per(w.ref),
                       f"count({w.name}.{fk2.name}.{f}).per({w.name})",
                       f'(SELECT count(h."{f}") FROM "{g.w.view(fk2.tgt)}" AS h WHERE h.k = {w.name}."{fk2.name}")')
        items = keys + ([first, second] if g.rng.random() < 0.5 else [second, first])
        sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(w.spec)}" AS {w.name} '
               f'WHERE EXISTS (SELECT 1 {own})')
        return g.case("totals_beside_key_counts", [v, w], [_fk_eq(g, v, fk, w)], items, sql=sql)
    w_spec, fk = g.rng.choice([(c, fk) for c, fk in pairs if fk.tgt.all_props()])
    w, u = g.var(w_spec), g.var()
    f, k = g.rng.choice(fk.tgt.all_props())
    fn = "sum" if k == INT_TYPE and g.rng.random() < 0.5 else "count"
    member = getattr(getattr(w.ref, fk.name), f)
    total = Piece(getattr(agg, fn)(member), f"{fn}({w.name}.{fk.name}.{f})",
                  f'(SELECT {fn}(h."{f}") FROM "{g.w.view(w.spec)}" AS x JOIN "{g.w.view(fk.tgt)}" AS h '
                  f'ON h.k = x."{fk.name}")')
    count = Piece(agg.count(u.ref).per(w.ref), f"count({u.name}).per({w.name})",
                  f'(SELECT count(*) FROM "{g.w.view(u.spec)}")')
    items = [count, total] if g.rng.random() < 0.5 else [total, count]
    if g.rng.random() < 0.6:
        items.insert(g.rng.randint(0, len(items)), g.prop(w))
    distinct_rows = g.rng.random() < 0.5
    sql = (("SELECT DISTINCT " if distinct_rows else "SELECT ") + ", ".join(x.top for x in items) +
           f' FROM "{g.w.view(w.spec)}" AS {w.name}')
    return g.case("totals_beside_key_counts", [w, u], [], items, sql=sql, distinct_rows=distinct_rows)


form_totals_beside_key_counts = _asked_once(_totals_beside_key_counts, 1097)


def _top_tied_key_counts(g):
    """A top()/bottom()/limit() whose sort key is an aggregate per an entity w of a variable nothing relates to
    w (``count(u).per(w)``: the same for every w, so it orders nothing and the limit keeps any k of the w), beside
    that count and a total through w's key link over w's rows once, each maybe under a comparison of its own
    variable: k rows of the same values (at most as many as there are w), one when the row is distinct."""
    w_spec, fk = g.rng.choice([(c, fk) for c in g.w.concepts for fk in c.all_fks() if fk.tgt.all_props()])
    w, u = g.var(w_spec), g.var()
    f, kind = g.rng.choice(fk.tgt.all_props())
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (w, u)}

    def where(x):
        return f' WHERE {conds[x.name][0].top}' if conds[x.name] else ""

    fn = "sum" if kind == INT_TYPE and g.rng.random() < 0.5 else "count"
    total = Piece(getattr(agg, fn)(getattr(getattr(w.ref, fk.name), f)), f"{fn}({w.name}.{fk.name}.{f})",
                  f'(SELECT {fn}(h."{f}") FROM "{g.w.view(w.spec)}" AS {w.name} JOIN "{g.w.view(fk.tgt)}" AS h '
                  f'ON h.k = {w.name}."{fk.name}"{where(w)})')
    count = Piece(agg.count(u.ref).per(w.ref), f"count({u.name}).per({w.name})",
                  f'(SELECT count(*) FROM "{g.w.view(u.spec)}" AS {u.name}{where(u)})')
    value = g.prop(u)
    by = g.rng.choice(["count", "count of a value", "min of a value"])
    if by == "count":
        key, key_text = agg.count(u.ref).per(w.ref), f"count({u.name}).per({w.name})"
    else:
        name = "count" if by.startswith("count") else "min"
        key, key_text = getattr(agg, name)(value.dsl).per(w.ref), f"{name}({value.text}).per({w.name})"
    direction = g.rng.choice(["", "asc", "desc"])
    if direction:
        key, key_text = getattr(agg, direction)(key), f"{direction}({key_text})"
    k = g.rng.randint(1, 3)
    limit_kind = g.rng.choice(["top", "bottom", "limit"])
    limit = Piece(getattr(agg, limit_kind)(k, key), f"{limit_kind}({k}, {key_text})", "TRUE")
    items = [count, total] if g.rng.random() < 0.5 else [total, count]
    distinct_rows = g.rng.random() < 0.4
    sql = (("SELECT DISTINCT " if distinct_rows else "SELECT ") + ", ".join(x.top for x in items) +
           f' FROM (SELECT 1 FROM "{g.w.view(w.spec)}" AS {w.name}{where(w)} LIMIT {k}) AS {w.name}')
    all_conds = conds[w.name] + conds[u.name] + [limit]
    return g.case("top_tied_key_counts", [w, u], all_conds, items, sql=sql, distinct_rows=distinct_rows)


form_top_tied_key_counts = _asked_once(_top_tied_key_counts, 1101)
def _names_its_one_identity_field(v, key):
    """Whether ``key`` is v's one identity field, which stands for v itself as a per() key."""
    identity = [f for f, _ in v.spec.root().keys]
    return len(identity) == 1 and key.text == f"{v.name}.{identity[0]}"


def _unrelated_case(g, form, v, w, conds, items, distinct_rows, sql):
    """The query over two variables v and w that no condition relates, under ``conds``, selecting ``items``
    (distinct when ``distinct_rows``), asked as it stands: no cross_join(), its totals each over their own rows."""
    shown = [distinct(*[x.dsl for x in items])] if distinct_rows else [x.dsl for x in items]
    dsl = g.m.where(*[c.dsl for c in conds]).select(*shown) if conds else g.m.select(*shown)
    listed = ", ".join(x.text for x in items)
    listed = f"distinct({listed})" if distinct_rows else listed
    text = (f"{v.name} = {v.spec.name}.ref()\n{w.name} = {w.spec.name}.ref()\n"
            f"m.where({', '.join(c.text for c in conds)}).select({listed})")
    return Case(form, text, dsl, sql)


def _per_total_beside_values(g):
    """A per() total of w per a value of v, which nothing relates to w, beside one or two values of w's rows:
    each row of the groups of v's value and w's values shows the total over all of w's own rows under w's own
    conditions, never multiplied by v's rows. At times beside a count of v per the same value, or a total over
    all the rows of v or of w (where the value is v's one identity field, v itself, a count of v with no per()
    keys is each one's own); at times the rows distinct."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    def total(x, column):
        """A total of x's rows, and its measure: the column ``column`` of the oracle's one row of x's totals
        (never one of the key's value, which the query groups by)."""
        value = g.prop(x, INT_TYPE)
        fn = "count" if value is None or g.rng.random() < 0.4 else g.rng.choice(["sum", "min", "max"])
        fn = "count" if value is not None and value.text == key.text else fn
        measure = "count(*)" if fn == "count" else f"{fn}({value.top})"
        if fn == "count":
            return Piece(agg.count(x.ref), f"count({x.name})", f"tt{x.name}.{column}"), measure
        return Piece(getattr(agg, fn)(value.dsl), f"{fn}({value.text})", f"tt{x.name}.{column}"), measure

    key = g.prop(v)
    values = [g.prop(w)]
    second = g.prop(w)
    if g.rng.random() < 0.4 and second.text != values[0].text:
        values.append(second)
    per, measure = total(w, "t0")
    items = [Piece(key.dsl, key.text, "kk.kv"), Piece(per.dsl.per(key.dsl), f"{per.text}.per({key.text})", per.top)]
    totals = {w.name: [f"{measure} AS t0"], v.name: []}
    for i, value in enumerate(values):
        items.append(Piece(value.dsl, value.text, f"ww.w{i}"))
    counted = g.rng.random() < 0.4
    if counted:
        items.append(Piece(agg.count(v.ref).per(key.dsl), f"count({v.name}).per({key.text})", "kk.kc"))
    # A key naming v's one identity field is v itself: a count of v with no per() keys beside it is over each
    # key's rows, as one beside per(v) is (a sum, min or max of another number of v's is over all of v's rows).
    of_key = _names_its_one_identity_field(v, key)
    counted_in_groups = False
    if g.rng.random() < 0.4:
        x = g.rng.choice([v, w])
        whole, measure = total(x, "t1")
        if x is v and of_key and whole.text == f"count({v.name})":
            whole, counted_in_groups = Piece(whole.dsl, whole.text, "kk.kc"), True
        else:
            totals[x.name].append(f"{measure} AS t1")
        items.append(whole)
    g.rng.shuffle(items)
    distinct_rows = g.rng.random() < 0.3
    tt = [f"(SELECT {', '.join(totals[x.name])} {rows(x)}) AS tt{x.name}" for x in (v, w) if totals[x.name]]
    kc = ", count(*) AS kc" if counted or counted_in_groups else ""
    sql = (("SELECT DISTINCT " if distinct_rows else "SELECT ") +
           ", ".join(x.top for x in items) + " FROM "
           f"(SELECT {key.top} AS kv{kc} {rows(v)} GROUP BY {key.top}) AS kk "
           f"CROSS JOIN (SELECT DISTINCT {', '.join(f'{x.top} AS w{i}' for i, x in enumerate(values))} {rows(w)}) AS ww"
           + "".join(f" CROSS JOIN {t}" for t in tt))
    return _unrelated_case(g, "per_total_beside_values", v, w, conds[v.name] + conds[w.name], items, distinct_rows, sql)


form_per_total_beside_values = _asked_once(_per_total_beside_values, 1109)


def _reach_alone(g):
    """A per-key aggregate, alone, of a property the key reaches: through its key link (one step or two) or a
    bridge, per the key's entity or its identity fields, beside its identity (and maybe a value of it), the
    query's rows maybe filtered by another variable's key link to the key or by a comparison on it. Each key
    aggregates its own targets once (what its key links reach once per related row of the other variable, a
    value of each of the query's rows), a key that reaches nothing with a count of 0 or no value, for the keys
    the query's rows hold."""
    chains = []  # (the key's concept, the steps, the property reached and its kind)
    for c in g.w.concepts:
        for fk in c.all_fks():
            chains += [(c, [fk], f, k) for f, k in fk.tgt.all_props()]
            chains += [(c, [fk, fk2], f, k) for fk2 in fk.tgt.all_fks() for f, k in fk2.tgt.all_props()]
    chains += [(br.src, [br], f, k) for br in g.w.bridges for f, k in br.tgt.all_props()]
    spec, steps, f, kind = g.rng.choice(chains)
    w = g.var(spec)
    fn = g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "min", "max"])
    reached, text = w.ref, w.name
    for step in steps:
        name = step.verb if isinstance(step, BridgeSpec) else step.name
        reached, text = getattr(reached, name), f"{text}.{name}"
    if isinstance(steps[0], BridgeSpec):
        rows = (f'FROM "db_{steps[0].verb}" AS b JOIN "{g.w.view(steps[0].tgt)}" AS h ON h.k = b.t '
                f'WHERE b.s = {w.name}.k')
        last = "h"
    else:
        rows = f'FROM "{g.w.view(steps[0].tgt)}" AS h'
        last = "h"
        if len(steps) == 2:
            rows += f' JOIN "{g.w.view(steps[1].tgt)}" AS h2 ON h2.k = h."{steps[1].name}"'
            last = "h2"
        rows += f' WHERE h.k = {w.name}."{steps[0].name}"'
    variables, conds, where = [w], [], []
    related = [(c, fk) for c in g.w.concepts for fk in c.all_fks() if fk.tgt is spec]
    if related and g.rng.random() < 0.5:
        other, fk = g.rng.choice(related)
        v = g.var(other)
        variables, conds = [v, w], [_fk_eq(g, v, fk, w)]
        where.append(f'EXISTS (SELECT 1 FROM "{g.w.view(other)}" AS {v.name} WHERE {v.name}."{fk.name}" = {w.name}.k)')
        if not isinstance(steps[0], BridgeSpec):
            # What key links reach is a value of each of the query's rows: once per related v.
            rows = (f'FROM "{g.w.view(other)}" AS vx JOIN "{g.w.view(steps[0].tgt)}" AS h '
                    f'ON h.k = {w.name}."{steps[0].name}"' +
                    (f' JOIN "{g.w.view(steps[1].tgt)}" AS h2 ON h2.k = h."{steps[1].name}"' if len(steps) == 2 else "") +
                    f' WHERE vx."{fk.name}" = {w.name}.k')
    keys = g.key_terms(w)
    # Per the entity, or per its identity fields (one or two), whose groups are the entity's.
    by_entity = g.rng.random() < 0.5
    per = [w.ref] if by_entity else [x.dsl for x in keys]
    per_text = w.name if by_entity else ", ".join(x.text for x in keys)
    value = Piece(getattr(agg, fn)(getattr(reached, f)).per(*per), f"{fn}({text}.{f}).per({per_text})",
                  f'(SELECT {fn}({last}."{f}") {rows})')
    items = keys + ([g.prop(w)] if by_entity and g.rng.random() < 0.4 else []) + [value]
    if g.rng.random() < 0.3:
        compared = g.plain_compare(w)
        conds.append(compared)
        where.append(compared.top)
    distinct_rows = g.rng.random() < 0.3
    sql = (("SELECT DISTINCT " if distinct_rows else "SELECT ") + ", ".join(x.top for x in items) +
           f' FROM "{g.w.view(spec)}" AS {w.name}' + (f' WHERE {" AND ".join(where)}' if where else ""))
    return g.case("reach_alone", variables, conds, items, sql=sql, distinct_rows=distinct_rows)


form_reach_alone = _asked_once(_reach_alone, 1103)


def _group_aggregate_member(g):
    """A count of a bridge member's targets per a value of its owner compared with a number, that value
    selected (and, at times, the number of v's entities per it beside it): one row per value whose entities'
    targets pass, an entity without targets counted among them, a value whose entities have none too. At
    times the count is bound to a value variable (``x == count(v.m).per(v.f)``) that the comparison reads,
    the number of entities beside it (and x, at times): the same rows as the count written in its place."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    f, k = g.rng.choice(v.spec.all_props())
    group = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    same = f'i."{f}" IS NOT DISTINCT FROM {v.name}."{f}"'
    value = Piece(agg.count(getattr(v.ref, br.verb)).per(group.dsl), f"count({v.name}.{br.verb}).per({group.text})",
                  f'(SELECT count(b.t) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k WHERE {same})',
                  kind=INT_TYPE)
    c = g.rng.randint(1, 3)
    cond = _compared(g, value, Piece(c, repr(c), repr(c), kind=INT_TYPE), left=g.rng.random() < 0.5)
    items = [group]
    beside = Piece(agg.count(v.ref).per(group.dsl), f"count({v.name}).per({group.text})",
                   f'(SELECT count(*) FROM "{view}" AS i WHERE {same})', kind=INT_TYPE)
    counted = g.rng.random() < 0.5
    if counted:
        items.append(beside)
    conds, tail = [cond], ""
    if g.rng.random() < 0.4:
        # Bound, beside the number of entities: the query groups by the value, as the count in place does.
        x = Integer.ref()
        xp = Piece(x, "x", value.top, kind=INT_TYPE)
        conds = [Piece(x == value.dsl, f"x == {value.text}", f"({value.top} IS NOT NULL)"),
                 _compared(g, xp, Piece(c, repr(c), repr(c), kind=INT_TYPE), left=g.rng.random() < 0.5)]
        if not counted:
            items.append(beside)
        if g.rng.random() < 0.5:
            items.insert(1, xp)
        tail = "  # x = Integer.ref()"
    query = g.m.where(*[p.dsl for p in conds]).select(*[p.dsl for p in items])
    sql = (f'SELECT DISTINCT {", ".join(p.top for p in items)} FROM "{view}" AS {v.name} '
           f'WHERE {" AND ".join(p.top for p in conds)}')
    return g.case("group_aggregate_member", [v], conds, items, text_tail=tail, query=query, sql=sql)


form_group_aggregate_member = _asked_once(_group_aggregate_member, 1071)


def _bridge_count(g, v, br):
    """A count of what v reaches through the bridge ``br``: its member's targets (``count(v.likes)``), a value
    of them (``count(v.likes.x)``) or the call's other end's value (``count(w.x).where(likes(v, w))``). Gives
    the count and its text, the oracle's counted column and the join of the targets it reads (over the bridge
    ``b``), and the variables the query names (v, and the call's other end)."""
    counted = g.rng.choice(["member", "value", "call"])
    variables = [v]
    if counted == "member":
        return agg.count(getattr(v.ref, br.verb)), f"count({v.name}.{br.verb})", "b.t", "", variables
    tf = g.rng.choice(br.tgt.all_props())[0]
    arg, target = f't."{tf}"', f' JOIN "{g.w.view(br.tgt)}" AS t ON t.k = b.t'
    if counted == "value":
        return (agg.count(getattr(getattr(v.ref, br.verb), tf)), f"count({v.name}.{br.verb}.{tf})", arg, target,
                variables)
    w = g.var(br.tgt)
    variables.append(w)
    return (agg.count(getattr(w.ref, tf)).where(br.rel(v.ref, w.ref)),
            f"count({w.name}.{tf}).where({br.verb}({v.name}, {w.name}))", arg, target, variables)


def _count_condition_groups(g):
    """A count of what an owner's entities reach through a bridge (the member's targets, a value of them, or
    the call's other end's value) compared with 0 or 1 in a condition: without ``per()``, over the groups of
    the selected value of the owner (or of its identity), by ``<``, ``<=``, ``>``, ``>=``; per that value; or
    per the owner itself, its identity selected. A group whose entities reach nothing counts 0 and is kept by ``< 1`` and ``== 0``; a
    count per a value compared with 0 is over the value's group, not over each entity's own targets."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    f, k = g.rng.choice(v.spec.all_props())
    group = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    dsl, text, arg, target, variables = _bridge_count(g, v, br)
    keyed = g.rng.choice(["none", "value", "owner"])
    by_group = keyed != "owner" and g.rng.random() < 0.6  # the value selected, else the owner's identity
    selected = [group] if by_group else g.key_terms(v)
    if keyed == "value":
        dsl, text = dsl.per(group.dsl), text + f".per({group.text})"
    elif keyed == "owner":
        dsl, text = dsl.per(v.ref), text + f".per({v.name})"
    # The entities each row's count is over: those sharing its value (per the value, or without per() the
    # value selected), or the row's own entity.
    same = (f'i."{f}" IS NOT DISTINCT FROM {v.name}."{f}"' if keyed == "value" or (keyed == "none" and by_group)
            else f"i.k = {v.name}.k")
    value = f'(SELECT count({arg}) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k{target} WHERE {same})'
    # Without per(), a count compared with 0 by == or != is asked by count_condition_beside_totals.
    op, c = g.rng.choice([("<", 1), ("<=", 0), (">", 0), (">=", 1)] + ([("==", 0), ("!=", 0)] if keyed != "none" else []))
    fns = {"<": lambda a: a < c, "<=": lambda a: a <= c, "==": lambda a: a == c, "!=": lambda a: a != c,
           ">": lambda a: a > c, ">=": lambda a: a >= c}
    cond = Piece(fns[op](dsl), f"{text} {op} {c}", f"({value} {_OPS[op][0]} {c})")
    query = g.m.where(cond.dsl).select(*[p.dsl for p in selected])
    # Grouped by what it selects (without per(), or per the value selected), each group is one row.
    grouped = keyed == "none" or (keyed == "value" and by_group)
    sql = (f'SELECT {"DISTINCT " if grouped else ""}{", ".join(p.top for p in selected)} FROM "{view}" AS '
           f"{v.name} WHERE {cond.top}")
    return g.case("count_condition_groups", variables, [cond], selected, query=query, sql=sql)


form_count_condition_groups = _asked_once(_count_condition_groups, 1095)


def _count_condition_beside_totals(g):
    """A count of what an owner's entities reach through a bridge (the member's targets, a value of them, or
    the call's other end's value) without ``per()``, compared with 0 or 1 by any operator, beside totals of the
    owner's entities alone (their count, a sum of a number of them) or beside a value of them and their count:
    over all the entities (or each value's group), the call's other end bound only inside the count, so the
    totals count the entities, never the entities times that end; ``== 0`` keeps what ``< 1`` keeps."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    dsl, text, arg, target, variables = _bridge_count(g, v, br)
    number = g.prop(v, INT_TYPE)
    items = [Piece(agg.count(v.ref), f"count({v.name})", "count(*)")]
    same, group_by = "", ""
    if g.rng.random() < 0.4:
        f, k = g.rng.choice(v.spec.all_props())
        items.insert(0, Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k))
        same, group_by = f' WHERE i."{f}" IS NOT DISTINCT FROM {v.name}."{f}"', f' GROUP BY {v.name}."{f}"'
    elif number is not None and g.rng.random() < 0.6:
        items.append(Piece(agg.sum(number.dsl), f"sum({number.text})", f"sum({number.top})"))
    value = f'(SELECT count({arg}) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k{target}{same})'
    op, c = g.rng.choice([("==", 0), ("!=", 0), ("<", 1), ("<=", 0), (">", 0), (">=", 1)])
    fns = {"<": lambda a: a < c, "<=": lambda a: a <= c, "==": lambda a: a == c, "!=": lambda a: a != c,
           ">": lambda a: a > c, ">=": lambda a: a >= c}
    cond = Piece(fns[op](dsl), f"{text} {op} {c}", f"({value} {_OPS[op][0]} {c})")
    query = g.m.where(cond.dsl).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM "{view}" AS {v.name}{group_by} HAVING {cond.top}'
    return g.case("count_condition_beside_totals", variables, [cond], items, query=query, sql=sql)


form_count_condition_beside_totals = _asked_once(_count_condition_beside_totals, 1175)


def _count_condition_of_its_own(g):
    """A count of a variable that nothing else names (all its entities, or those a comparison of a value of
    theirs keeps), compared with a small number by any operator, beside totals of another variable's entities
    (their count, a sum of a number of them) or beside a value of them and their count: the count is over the
    counted variable's own entities, the same in every group, and never multiplies the rows the totals count."""
    v, u = g.var(), g.var()
    view = g.w.view(v.spec)
    counted, text, where = agg.count(u.ref), f"count({u.name})", ""
    if g.rng.random() < 0.5:
        kept = g.plain_compare(u)
        counted, text, where = counted.where(kept.dsl), f"{text}.where({kept.text})", f" WHERE {kept.top}"
    number = g.prop(v, INT_TYPE)
    items = [Piece(agg.count(v.ref), f"count({v.name})", "count(*)")]
    group_by = ""
    if g.rng.random() < 0.4:
        f, k = g.rng.choice(v.spec.all_props())
        items.insert(0, Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k))
        group_by = f' GROUP BY {v.name}."{f}"'
    elif number is not None and g.rng.random() < 0.6:
        items.append(Piece(agg.sum(number.dsl), f"sum({number.text})", f"sum({number.top})"))
    value = f'(SELECT count(*) FROM "{g.w.view(u.spec)}" AS {u.name}{where})'
    op, c = g.rng.choice(["==", "!=", "<", "<=", ">", ">="]), g.rng.choice([0, 1, 2, 3])
    fns = {"<": lambda a: a < c, "<=": lambda a: a <= c, "==": lambda a: a == c, "!=": lambda a: a != c,
           ">": lambda a: a > c, ">=": lambda a: a >= c}
    cond = Piece(fns[op](counted), f"{text} {op} {c}", f"({value} {_OPS[op][0]} {c})")
    query = g.m.where(cond.dsl).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM "{view}" AS {v.name}{group_by} HAVING {cond.top}'
    return g.case("count_condition_of_its_own", [v, u], [cond], items, query=query, sql=sql)


form_count_condition_of_its_own = _asked_once(_count_condition_of_its_own, 1189)


def _filtered_zero_count_beside_groups(g):
    """A filtered count compared with 0 by ``==`` or ``!=``, beside a value of v alone or beside it and v's
    count per that value: either a count of a variable nothing else names under a comparison of its own
    (``count(u).where(u.f > c) == 0``), or a count of the targets of v's key stated in the count's own
    filters by the call or the comparison form (``count(w).where(v.fk(w)) != 0``). Without keys of its own,
    either is over all the rows, the same in every group, as its comparison by ``>`` is."""
    pair = _key_target_pair(g) if g.rng.random() < 0.5 else None
    if pair is None:
        v, u = g.var(), g.var()
        kept = g.plain_compare(u)
        counted = agg.count(u.ref).where(kept.dsl)
        text = f"count({u.name}).where({kept.text})"
        value = f'(SELECT count(*) FROM "{g.w.view(u.spec)}" AS {u.name} WHERE {kept.top})'
        variables = [v, u]
    else:
        v, fk, w, conds, own = pair
        step = getattr(v.ref, fk.name)
        if g.rng.random() < 0.5:
            related, related_text = step(w.ref), f"{v.name}.{fk.name}({w.name})"
        else:
            related, related_text = step == w.ref, f"{v.name}.{fk.name} == {w.name}"
        counted = agg.count(w.ref).where(related, *[c.dsl for c in conds])
        text = f"count({w.name}).where({', '.join([related_text] + [c.text for c in conds])})"
        inside = [o.replace(f'{v.name}."', f'{v.name}y."') for o in own]
        value = (f'(SELECT count(*) FROM "{g.w.view(v.spec)}" AS {v.name}y CROSS JOIN "{g.w.view(w.spec)}" '
                 f'AS {w.name}x WHERE {" AND ".join(inside)})')
        variables = [v, w]
    op = g.rng.choice(["==", "!="])
    cond = Piece(counted == 0 if op == "==" else counted != 0, f"{text} {op} 0", f"({value} {_OPS[op][0]} 0)")
    f, k = g.rng.choice(v.spec.all_props())
    key = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    items = [key]
    if pair is not None or g.rng.random() < 0.5:
        items.append(Piece(agg.count(v.ref).per(key.dsl), f"count({v.name}).per({key.text})", "count(*)"))
    query = g.m.where(cond.dsl).select(*[p.dsl for p in items])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'GROUP BY {v.name}."{f}" HAVING {cond.top}')
    return g.case("filtered_zero_count_beside_groups", variables, [cond], items, query=query, sql=sql)


form_filtered_zero_count_beside_groups = _asked_once(_filtered_zero_count_beside_groups, 1201)


def _condition_key_groups(g):
    """Beside a value of an owner's entities and an aggregate of them per that value, a count (or a sum or a
    maximum of a number of the targets) of what each entity reaches through a bridge, read as the member or as
    the call, compared with a number in a condition: per the entity (or its one identity field), per another
    value of it, or without per() (the total over all the entities, beside the items' groups). The condition
    keeps the entities whose group of its keys passes, and the items group those, one row per value; at times
    the aggregate is bound to a value variable the comparison reads (``x == count(v.likes).per(v)``)."""
    return _condition_keys_beside(g, "condition_key_groups", True)


def _condition_key_plain_items(g):
    """As condition_key_groups, the aggregate beside the value without per() (``select(v.f, count(v))``, the
    items grouping by the value as they do without the condition), the condition per the entity, its identity
    field or another value of it: one row per value, over the entities that pass."""
    return _condition_keys_beside(g, "condition_key_plain_items", False)


def _condition_keys_beside(g, form, beside_per):
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    props = v.spec.all_props()
    f, k = g.rng.choice(props)
    group = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    numbers = [p for p, kind in br.tgt.all_props() if kind == INT_TYPE]
    fn = g.rng.choice(["count", "count"] + (["sum", "max"] if numbers else []))
    variables = [v]
    if fn == "count" and g.rng.random() < 0.5:
        dsl, text, arg, target = agg.count(getattr(v.ref, br.verb)), f"count({v.name}.{br.verb})", "b.t", ""
    else:
        tf = g.rng.choice(numbers) if fn != "count" else g.rng.choice(br.tgt.all_props())[0]
        arg, target = f't."{tf}"', f' JOIN "{g.w.view(br.tgt)}" AS t ON t.k = b.t'
        if g.rng.random() < 0.5:
            dsl = getattr(agg, fn)(getattr(getattr(v.ref, br.verb), tf))
            text = f"{fn}({v.name}.{br.verb}.{tf})"
        else:
            w = g.var(br.tgt)
            variables.append(w)
            dsl = getattr(agg, fn)(getattr(w.ref, tf)).where(br.rel(v.ref, w.ref))
            text = f"{fn}({w.name}.{tf}).where({br.verb}({v.name}, {w.name}))"
    keys = v.spec.root().keys
    others = [(p, kind) for p, kind in props if p != f]
    keyed = g.rng.choice(["owner"] + (["none"] if beside_per else []) + (["identity"] if len(keys) == 1 else []) +
                         (["value"] if others else []))
    if keyed == "owner":
        dsl, text, same = dsl.per(v.ref), text + f".per({v.name})", f"i.k = {v.name}.k"
    elif keyed == "identity":
        dsl, text, same = dsl.per(getattr(v.ref, keys[0][0])), text + f".per({v.name}.{keys[0][0]})", f"i.k = {v.name}.k"
    elif keyed == "value":
        o = g.rng.choice(others)[0]
        dsl, text = dsl.per(getattr(v.ref, o)), text + f".per({v.name}.{o})"
        same = f'i."{o}" IS NOT DISTINCT FROM {v.name}."{o}"'
    else:
        same = "TRUE"
    value = f'(SELECT {fn}({arg}) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k{target} WHERE {same})'
    # Without per(), a count compared with 0 by == or != is each row's existence test: compared otherwise.
    ops = ["<", "<=", ">", ">="] + (["==", "!="] if keyed != "none" else [])
    op, c = g.rng.choice(ops), g.rng.randint(1, 3) if keyed == "none" else g.rng.randint(0, 3)
    fns = {"<": lambda a: a < c, "<=": lambda a: a <= c, "==": lambda a: a == c, "!=": lambda a: a != c,
           ">": lambda a: a > c, ">=": lambda a: a >= c}
    cond = Piece(fns[op](dsl), f"{text} {op} {c}", f"({value} {_OPS[op][0]} {c})")
    conds, tail = [cond], ""
    if g.rng.random() < 0.4:
        x = Integer.ref()
        conds = [Piece(x == dsl, f"x == {text}", f"({value} IS NOT NULL)"),
                 Piece(fns[op](x), f"x {op} {c}", cond.top)]
        tail = "  # x = Integer.ref()"
    number = [p for p, kind in props if kind == INT_TYPE]
    per, per_text = ((lambda a: a.per(group.dsl)), f".per({group.text})") if beside_per else ((lambda a: a), "")
    if number and g.rng.random() < 0.5:
        s = g.rng.choice(number)
        beside = Piece(per(agg.sum(getattr(v.ref, s))), f"sum({v.name}.{s}){per_text}", f'sum({v.name}."{s}")',
                       kind=INT_TYPE)
    else:
        beside = Piece(per(agg.count(v.ref)), f"count({v.name}){per_text}", "count(*)", kind=INT_TYPE)
    items = [group, beside]
    query = g.m.where(*[p.dsl for p in conds]).select(*[p.dsl for p in items])
    sql = (f'SELECT {group.top}, {beside.top} FROM "{view}" AS {v.name} '
           f'WHERE {" AND ".join(p.top for p in conds)} GROUP BY {group.top}')
    return g.case(form, variables, conds, items, text_tail=tail, query=query, sql=sql)


form_condition_key_groups = _asked_once(_condition_key_groups, 1107)


def _ordered_reach_groups(g):
    """A value of an owner's entities beside a count of what they reach through a bridge (the member, or the
    call: ``count(w).where(likes(v, w))``), the count, the entities' count or nothing, ordered by the count
    (``order_by()``, ``top(k, ...)``, ``bottom(k, ...)``, either direction; a second key on the value breaks
    ties), at times bound to a value variable the sort key reads: every value stays, one whose entities reach
    nothing counting 0, and the limit keeps the first k of them."""
    br = g.rng.choice(g.w.bridges)
    v = _target(g, br.src)
    view = g.w.view(v.spec)
    f, kind = g.rng.choice(v.spec.all_props())
    group = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=kind)
    variables = [v]
    call = g.rng.random() < 0.5
    if call:
        w = g.var(br.tgt)
        variables.append(w)
        count = agg.count(w.ref).where(br.rel(v.ref, w.ref))
        text, arg, target = f"count({w.name}).where({br.verb}({v.name}, {w.name}))", "t.k", \
            f' JOIN "{g.w.view(br.tgt)}" AS t ON t.k = b.t'
    else:
        count, text, arg, target = agg.count(getattr(v.ref, br.verb)), f"count({v.name}.{br.verb})", "b.t", ""
    conds, tail = [], ""
    if g.rng.random() < 0.4:
        x = Integer.ref()
        conds = [Piece(x == count, f"x == {text}", "TRUE")]
        count, text, tail = x, "x", "  # x = Integer.ref()"
    reach = Piece(count, text, "grp.c0", kind=INT_TYPE)
    beside = g.rng.choice(["count", "nothing", "entities", "count and entities"])
    items = [group] + ([reach] if beside.startswith("count") else [])
    if beside.endswith("entities"):
        items.append(Piece(agg.count(v.ref), f"count({v.name})", "grp.c1", kind=INT_TYPE))
    first, then = g.rng.choice(["asc", "desc"]), g.rng.choice(["asc", "desc"])
    keys = [getattr(agg, first)(count), getattr(agg, then)(group.dsl)]
    keys_text = f"{first}({text}), {then}({group.text})"
    kind_of_limit, k = g.rng.choice(["order_by", "top", "bottom"]), g.rng.randint(1, 3)
    if kind_of_limit == "order_by":
        limit = Piece(agg.order_by(*keys), f"order_by({keys_text})", "TRUE")
    else:
        limit = Piece(getattr(agg, kind_of_limit)(k, *keys), f"{kind_of_limit}({k}, {keys_text})", "TRUE")
    conds.append(limit)
    query = g.m.where(*[p.dsl for p in conds]).select(*[p.dsl for p in items])

    value = (f'(SELECT count({arg}) FROM "{view}" AS i JOIN "db_{br.verb}" AS b ON b.s = i.k{target} '
             f'WHERE i."{f}" IS NOT DISTINCT FROM grp.g0)')
    columns = ", ".join("grp.g0" if p is group else p.top for p in items)
    sql = (f"SELECT {columns} FROM (SELECT grp.g0, grp.c1, {value} AS c0 FROM (SELECT {v.name}.\"{f}\" AS g0, "
           f'count(*) AS c1 FROM "{view}" AS {v.name} GROUP BY {v.name}."{f}") AS grp) AS grp '
           f"ORDER BY grp.c0 {_sql_direction(kind_of_limit, first)} NULLS LAST, grp.g0 {_sql_direction(kind_of_limit, then)} NULLS LAST" +
           (f" LIMIT {k}" if kind_of_limit != "order_by" else ""))
    return g.case("ordered_reach_groups", variables, conds, items, text_tail=tail, query=query, sql=sql)


form_condition_key_plain_items = _asked_once(_condition_key_plain_items, 1121)
form_ordered_reach_groups = _asked_once(_ordered_reach_groups, 1119)


def _not_member_path(g):
    """``not_(<path> <op> c)`` over a path of the query's variable, through a key (``v.fk.f``), two keys
    (``v.fk.fk2.f``) or a relationship (``v.rel.f``), sometimes beside a condition of v inside the negation;
    alone among the filters, beside a condition of v or as an arm of ``|``. A path through keys reads the one
    value it reaches: a negated equality alone holds where that value is missing, any other negated condition is
    unknown there (SQL's NOT over the value, NULL where the path reaches nothing). A relationship's targets are
    the negation's own: it holds where none of them passes."""
    for _ in range(20):
        v = g.var()
        fks = v.spec.all_fks()
        bridges = [br for br in g.w.bridges if _within(v.spec, br.src)]
        kinds = (["key"] if fks else []) + (["two keys"] if any(fk.tgt.all_fks() for fk in fks) else []) + (
            ["relationship"] if bridges else [])
        if kinds:
            break
    else:
        return g.case("not_member_path", [v], [g.negate([g.plain_compare(v)])], g.key_terms(v))
    kind = g.rng.choice(kinds)
    g.count += 1
    alias = f"h{g.count}"
    if kind == "relationship":
        br = g.rng.choice(bridges)
        member, text, target = getattr(v.ref, br.verb), f"{v.name}.{br.verb}", br.tgt
        scopes = [(f'"db_{br.verb}" AS b{alias}', f"b{alias}.s = {v.name}.k"),
                  (f'"{g.w.view(target)}" AS {alias}', f"{alias}.k = b{alias}.t")]
    else:
        fk = g.rng.choice([fk for fk in fks if fk.tgt.all_fks()] if kind == "two keys" else fks)
        member, text, target = getattr(v.ref, fk.name), f"{v.name}.{fk.name}", fk.tgt
        scopes = [(f'"{g.w.view(target)}" AS {alias}', f'{alias}.k = {v.name}."{fk.name}"')]
        if kind == "two keys":
            second = g.rng.choice(target.all_fks())
            member, text, target = getattr(member, second.name), f"{text}.{second.name}", second.tgt
            scopes.append((f'"{g.w.view(target)}" AS {alias}b', f'{alias}b.k = {alias}."{second.name}"'))
            alias += "b"
    f, k = g.rng.choice(target.all_props() or target.root().keys)
    value, column = getattr(member, f), f'{alias}."{f}"'
    op = g.rng.choice(["==", "!=", "<", ">", "<=", ">=", "isin"])
    if op == "isin":
        values = sorted({g.const(k).dsl for _ in range(g.rng.randint(1, 2))}, key=repr)
        dsl, said = value.isin(values), f"{text}.{f}.isin({values!r})"
        test = f"({column} IN ({', '.join(sql_literal(x) for x in values)}))"
    else:
        c = g.const(k)
        dsl = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
               ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}[op](value, c.dsl)
        said = f"{text}.{f} {op} {c.text}"
        test = f"({column} {({'==': '=', '!=': '<>'}.get(op, op))} {c.top})"
    parts = [Piece(dsl, said, test)]
    if g.rng.random() < 0.3:
        parts.append(g.plain_compare(v))
    if kind == "relationship" or (op == "==" and len(parts) == 1):
        # The targets' own test: no target passes (for the equality alone, a missing value is no match).
        inside = _exists(scopes, test)
    else:
        # The one value the keys reach, in SQL's three-valued logic: unknown where it is missing.
        inside = _scalar(scopes, test)
    if len(parts) == 2:
        inside = f"({inside} AND {parts[1].top})"
    negation = Piece(not_(*[p.dsl for p in parts]), "not_(" + ", ".join(p.text for p in parts) + ")",
                     f"(NOT {inside})")
    place = g.rng.choice(["alone", "beside a condition", "an arm"])
    if place == "alone":
        conds = [negation]
    elif place == "beside a condition":
        conds = [negation, g.plain_compare(v)]
        g.rng.shuffle(conds)
    else:
        other = g.plain_compare(v)
        conds = [Piece(negation.dsl | other.dsl, f"({negation.text}) | ({other.text})",
                       f"({negation.top} OR {other.top})")]
    return g.case("not_member_path", [v], conds, g.key_terms(v))


form_not_member_path = _asked_once(_not_member_path, 1087)


def _window_over_groups(g):
    """A window beside an aggregate per a concept, taken over the groups as SQL takes it after GROUP BY: a rank
    by the aggregate, the greatest of the aggregates, or a rank or the greatest value of a stored member of the
    grouped concept that is not selected (one value per group, as the concept's key gives it)."""
    v, fk = _fk_var(g)
    w = g.var(fk.tgt)
    measure, _ = _aggregate(g, v, [])
    measure = Piece(measure.dsl.per(w.ref), measure.text + f".per({w.name})", measure.top)
    label = g.prop(w)
    f, k = g.rng.choice(w.spec.all_props() or w.spec.root().keys)
    member = Piece(getattr(w.ref, f), f"{w.name}.{f}", f'{w.name}."{f}"', kind=k)
    kind = g.rng.choice(["rank by the aggregate", "greatest aggregate", "rank by a member", "greatest member"])
    direction = g.rng.choice(["desc", "asc"])
    if kind == "rank by the aggregate" or kind == "rank by a member":
        by = measure if kind == "rank by the aggregate" else member
        fn = g.rng.choice(["rank", "dense_rank"])
        window = Piece(getattr(agg, fn)(getattr(agg, direction)(by.dsl)), f"{fn}({direction}({by.text}))",
                       f"{fn}() OVER (ORDER BY {by.top} {direction.upper()} NULLS LAST)", kind=INT_TYPE)
    else:
        of = measure if kind == "greatest aggregate" else member
        window = Piece(agg.max_over(of.dsl), f"max_over({of.text})", f"max({of.top}) OVER ()", kind=of.kind)
    items = [label, measure, window]
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM "{g.w.view(v.spec)}" AS {v.name} CROSS JOIN '
           f'"{g.w.view(w.spec)}" AS {w.name} WHERE {v.name}."{fk.name}" = {w.name}.k '
           f"GROUP BY {w.name}.k, {label.top}, {member.top}")
    return g.case("window_over_groups", [v, w], [_fk_eq(g, v, fk, w)], items, sql=sql)


form_window_over_groups = _asked_once(_window_over_groups, 1093)


def _window_beside_row_groups(g):
    """A window beside an aggregate per the entity a key link reaches and a value of the linked rows
    (``sum(v.p).per(w)`` beside ``w.f`` and ``v.x``): the value groups the query too, one row per ``w`` and
    value with ``w``'s aggregate, and the window is taken over those groups: a rank by ``w``'s value, by the
    rows' value per ``w``, by the aggregate, by either per a key link of ``w`` (a stored value of each ``w``),
    or the greatest of the rows' values."""
    # Half the time, where a world has one, a key link to a concept with key links of its own.
    linked = [(spec, fk) for spec in g.w.concepts for fk in spec.all_fks() if fk.tgt.all_fks()]
    if linked and g.rng.random() < 0.5:
        spec, fk = g.rng.choice(linked)
        v = g.var(spec)
    else:
        v, fk = _fk_var(g)
    w = g.var(fk.tgt)
    measure, _ = _aggregate(g, v, [])
    over_w = f"{measure.top} OVER (PARTITION BY {w.name}.k)"
    measure = Piece(measure.dsl.per(w.ref), measure.text + f".per({w.name})", "t.m")
    label, value = g.prop(w), g.prop(v)
    links = w.spec.all_fks()
    kinds = ["rank by w's value", "rank by the value per w", "rank by the aggregate", "greatest value"]
    kind = "rank per a link of w" if links and g.rng.random() < 0.5 else g.rng.choice(kinds)
    direction = g.rng.choice(["desc", "asc"])
    fn = g.rng.choice(["rank", "dense_rank"])
    link = g.rng.choice(links) if links else None

    def ranked(by, order, per=None, partition=""):
        dsl = getattr(agg, fn)(getattr(agg, direction)(by.dsl))
        return Piece(dsl.per(per.dsl) if per else dsl,
                     f"{fn}({direction}({by.text}))" + (f".per({per.text})" if per else ""),
                     f"{fn}() OVER ({partition}ORDER BY {order} {direction.upper()} NULLS LAST)", kind=INT_TYPE)
    if kind == "rank by w's value":
        window = ranked(label, "t.l")
    elif kind == "rank by the value per w":
        window = ranked(value, "t.x", Piece(w.ref, w.name, ""), "PARTITION BY t.wk ")
    elif kind == "rank by the aggregate":
        window = ranked(measure, "t.m")
    elif kind == "rank per a link of w":
        by, order = g.rng.choice([(measure, "t.m"), (value, "t.x")])
        window = ranked(by, order, Piece(getattr(w.ref, link.name), f"{w.name}.{link.name}", ""), "PARTITION BY t.wf ")
    else:
        window = Piece(agg.max_over(value.dsl), f"max_over({value.text})", "max(t.x) OVER ()", kind=value.kind)
    shown = [Piece(label.dsl, label.text, "t.l"), Piece(value.dsl, value.text, "t.x"), measure, window]
    wf = f', {w.name}."{link.name}" AS wf' if link else ""
    rows = (f"SELECT {w.name}.k AS wk, {label.top} AS l, {value.top} AS x, {over_w} AS m{wf} "
            f'FROM "{g.w.view(v.spec)}" AS {v.name} CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} '
            f'WHERE {v.name}."{fk.name}" = {w.name}.k')
    sql = (f"SELECT {', '.join(p.top for p in shown)} FROM ({rows}) AS t "
           f"GROUP BY t.wk, t.l, t.x, t.m" + (", t.wf" if link else ""))
    return g.case("window_beside_row_groups", [v, w], [_fk_eq(g, v, fk, w)], shown, sql=sql)


form_window_beside_row_groups = _asked_once(_window_beside_row_groups, 1105)


def _per_totals_in_a_value(g):
    """A value of per() totals of w per a value of v, which nothing relates to w (twice the count, the count
    plus one, the count plus a sum, min or max, the count plus a count of v's own per the same value): the
    same value in every group of v's value, over w's own rows under w's own conditions, also where none of
    them passes those (a count of 0, a sum of no value). At times beside a total over all of w's rows; at
    times the rows distinct."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.6 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key = g.prop(v)
    value = g.prop(w, INT_TYPE)
    count = agg.count(w.ref).per(key.dsl)
    count_text = f"count({w.name}).per({key.text})"
    totals = ["count(*) AS n"]
    shapes = ["times", "plus", "beside the key's own count"] + (["with a total"] if value is not None else [])
    shape = g.rng.choice(shapes)
    if shape == "times":
        c = g.rng.randint(2, 3)
        made = Piece(count * c, f"{count_text} * {c}", f"(tt.n * {c})")
    elif shape == "plus":
        c = g.rng.randint(1, 3)
        made = Piece(count + c, f"{count_text} + {c}", f"(tt.n + {c})")
    elif shape == "with a total":
        fn = g.rng.choice(["sum", "min", "max"])
        totals.append(f"{fn}({value.top}) AS t")
        made = Piece(count + getattr(agg, fn)(value.dsl).per(key.dsl), f"{count_text} + {fn}({value.text}).per({key.text})",
                     "(tt.n + tt.t)")
    else:
        made = Piece(count + agg.count(v.ref).per(key.dsl), f"{count_text} + count({v.name}).per({key.text})",
                     "(tt.n + kk.kc)")
    items = [Piece(key.dsl, key.text, "kk.kv"), made]
    if g.rng.random() < 0.3:
        if value is not None and g.rng.random() < 0.5:
            totals.append(f"sum({value.top}) AS s")
            items.append(Piece(agg.sum(value.dsl), f"sum({value.text})", "tt.s"))
        else:
            items.append(Piece(agg.count(w.ref), f"count({w.name})", "tt.n"))
    g.rng.shuffle(items)
    distinct_rows = g.rng.random() < 0.3
    sql = (("SELECT DISTINCT " if distinct_rows else "SELECT ") + ", ".join(x.top for x in items) +
           f" FROM (SELECT {key.top} AS kv, count(*) AS kc {rows(v)} GROUP BY {key.top}) AS kk "
           f"CROSS JOIN (SELECT {', '.join(totals)} {rows(w)}) AS tt")
    return _unrelated_case(g, "per_totals_in_a_value", v, w, conds[v.name] + conds[w.name], items, distinct_rows, sql)


form_per_totals_in_a_value = _asked_once(_per_totals_in_a_value, 1111)


def _key_total_beside_row_values(g):
    """Rows of v and w related by a comparison of a value of each, grouped by a value of v other than its
    identity (the key of a per() count of v) and a value of w that the key's groups do not hold: each row shows the count of v's
    rows of its key, and a total of the key itself without per() (min, max, count or sum of it), which is
    over the query's group of the two values. At times under a condition of v's own."""
    # The key a value of v's own, not its identity (own_key_total_beside_row_values asks per the identity).
    v, w = g.var(g.rng.choice([c for c in g.w.concepts if c.all_props()] or g.w.concepts)), g.var()
    pairs = [(a, b) for a in v.spec.root().keys + v.spec.all_props() for b in w.spec.root().keys + w.spec.all_props()
             if a[1] == b[1]]
    (fa, kind), (fb, _) = g.rng.choice(pairs)
    relate = g.compare(Piece(getattr(v.ref, fa), f"{v.name}.{fa}", f'{v.name}."{fa}"', kind=kind),
                       Piece(getattr(w.ref, fb), f"{w.name}.{fb}", f'{w.name}."{fb}"', kind=kind))
    conds = [relate] + ([g.plain_compare(v)] if g.rng.random() < 0.4 else [])
    f, kind = g.rng.choice(v.spec.all_props() or v.spec.root().keys)
    key, shown = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=kind), g.prop(w)
    fn = g.rng.choice(["min", "max", "count"] + (["sum"] if key.kind == INT_TYPE else []))
    own = [c.top.replace(f'{v.name}."', f'{v.name}x."').replace(f'{w.name}."', f'{w.name}x."') for c in conds]
    per = Piece(agg.count(v.ref).per(key.dsl), f"count({v.name}).per({key.text})",
                f'(SELECT count(*) FROM "{g.w.view(v.spec)}" AS {v.name}x CROSS JOIN "{g.w.view(w.spec)}" AS {w.name}x '
                f'WHERE {" AND ".join(own)} AND {key.top.replace(v.name + ".", v.name + "x.")} IS NOT DISTINCT FROM {key.top})')
    total = Piece(getattr(agg, fn)(key.dsl), f"{fn}({key.text})", f"{fn}({key.top})")
    items = [key, shown, per, total]
    tail = items[2:]
    g.rng.shuffle(tail)
    items = items[:2] + tail
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} WHERE {" AND ".join(c.top for c in conds)} '
           f"GROUP BY {key.top}, {shown.top}")
    return Case("key_total_beside_row_values", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()", f"{w.name} = {w.spec.name}.ref()",
         f"m.where({', '.join(c.text for c in conds)}).select({', '.join(x.text for x in items)})"]),
        g.m.where(*[c.dsl for c in conds]).select(*[x.dsl for x in items]), sql, parts=([v, w], conds, items))


form_key_total_beside_row_values = _asked_once(_key_total_beside_row_values, 1113)


def _lone_bound_per(g):
    """A per-key aggregate, alone, over a variable that only it names, related to the key by its own filter: the
    key's foreign key called or compared (``count(h).where(v.fk(h)).per(v)``, ``v.fk == h``), the key's
    identity beside it and the query's rows maybe filtered by a comparison on the key. Each key aggregates its
    own target once; a key reaching none, or a target concept without entities, counts 0 or has no value."""
    v, fk = _fk_var(g)
    h = _target(g, fk.tgt)
    props = [(f, k) for f, k in h.spec.all_props()]
    f, kind = g.rng.choice(props) if props and g.rng.random() < 0.6 else (None, INT_TYPE)
    fn = "count" if f is None else g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "max"])
    called = g.rng.random() < 0.5
    related = getattr(v.ref, fk.name)(h.ref) if called else getattr(v.ref, fk.name) == h.ref
    related_text = f"{v.name}.{fk.name}({h.name})" if called else f"{v.name}.{fk.name} == {h.name}"
    argument, arg_text = (h.ref, h.name) if f is None else (getattr(h.ref, f), f"{h.name}.{f}")
    column = f"{h.name}.k" if f is None else f'{h.name}."{f}"'
    value = Piece(getattr(agg, fn)(argument).where(related).per(v.ref),
                  f"{fn}({arg_text}).where({related_text}).per({v.name})",
                  f'(SELECT {fn}({column}) FROM "{g.w.view(h.spec)}" AS {h.name} WHERE {h.name}.k = {v.name}."{fk.name}")')
    items, conds = g.key_terms(v) + [value], []
    if g.rng.random() < 0.3:
        conds.append(g.plain_compare(v))
    query = (g.m.where(*[c.dsl for c in conds]) if conds else g.m).select(*[p.dsl for p in items])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM "{g.w.view(v.spec)}" AS {v.name}' +
           (f' WHERE {" AND ".join(c.top for c in conds)}' if conds else ""))
    return g.case("lone_bound_per", [v], conds, items, query=query, sql=sql,
                  text_tail=f"  # {h.name} = {h.spec.name}.ref()")


form_lone_bound_per = _asked_once(_lone_bound_per, 1115)


def _rollup_reach(g):
    """A rollup over one or two values of a variable of an aggregate of a property its foreign key reaches
    (``select(v.a, count(v.fk.f)).rollup(v.a)``): every group holds its entities' targets, an entity reaching
    none among them (a count of 0, no value), as do the subtotals and the grand total."""
    v, fk = _fk_var(g)
    props = fk.tgt.all_props()
    dims_pool = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props()]
    if not props or not dims_pool:
        return _lone_bound_per(g)
    f, kind = g.rng.choice(props)
    fn = g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "min", "max"])
    chosen = g.rng.sample(dims_pool, min(len(dims_pool), g.rng.choice([1, 2])))
    dims = [Piece(getattr(v.ref, d), f"{v.name}.{d}", f'{v.name}."{d}"', kind=k) for d, k in chosen]
    value = Piece(getattr(agg, fn)(getattr(getattr(v.ref, fk.name), f)), f"{fn}({v.name}.{fk.name}.{f})",
                  f'{fn}(h."{f}")')
    items = dims + [value]
    query = g.m.select(*[p.dsl for p in items]).rollup(*[d.dsl for d in dims])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'LEFT JOIN "{g.w.view(fk.tgt)}" AS h ON h.k = {v.name}."{fk.name}" '
           f'GROUP BY ROLLUP ({", ".join(d.top for d in dims)})')
    return g.case("rollup_reach", [v], [], items, query=query, sql=sql,
                  text_tail=f".rollup({', '.join(d.text for d in dims)})")


form_rollup_reach = _asked_once(_rollup_reach, 1117)


def _rollup_own_parts(g):
    """The parts ``rollup_own_variable`` draws: v and its foreign key, the target h, the rollup's values of v,
    v's own count (maybe none), the aggregate over h related by the key's call or comparison, and the SQL of
    the rows (v LEFT JOIN h); None where v has no value to roll up."""
    v, fk = _fk_var(g)
    dims_pool = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props()]
    if not dims_pool:
        return None
    h = _target(g, fk.tgt)
    props = [(f, k) for f, k in h.spec.all_props()]
    f, kind = g.rng.choice(props) if props and g.rng.random() < 0.5 else (None, INT_TYPE)
    fn = "count" if f is None else g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "max"])
    chosen = g.rng.sample(dims_pool, min(len(dims_pool), g.rng.choice([1, 2])))
    dims = [Piece(getattr(v.ref, d), f"{v.name}.{d}", f'{v.name}."{d}"', kind=k) for d, k in chosen]
    called = g.rng.random() < 0.5
    related = getattr(v.ref, fk.name)(h.ref) if called else getattr(v.ref, fk.name) == h.ref
    related_text = f"{v.name}.{fk.name}({h.name})" if called else f"{v.name}.{fk.name} == {h.name}"
    argument, arg_text = (h.ref, h.name) if f is None else (getattr(h.ref, f), f"{h.name}.{f}")
    column = f"{h.name}.k" if f is None else f'{h.name}."{f}"'
    value = Piece(getattr(agg, fn)(argument).where(related), f"{fn}({arg_text}).where({related_text})",
                  f"{fn}({column})")
    own = [Piece(agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)")] if g.rng.random() < 0.7 else []
    rows = (f'FROM "{g.w.view(v.spec)}" AS {v.name} '
            f'LEFT JOIN "{g.w.view(h.spec)}" AS {h.name} ON {h.name}.k = {v.name}."{fk.name}"')
    tail = f".rollup({', '.join(d.text for d in dims)})  # {h.name} = {h.spec.name}.ref()"
    return v, dims, own, value, rows, tail


def _rollup_own_variable(g):
    """A rollup over one or two values of a variable, of an aggregate over a variable that only the aggregate
    names, related to it by its own filter (its foreign key called or compared: ``count(h).where(v.fk(h))``,
    ``sum(h.f).where(v.fk == h)``), maybe beside the variable's own count (``count(v)``): every group counts its
    entities once and aggregates their targets, 0 or no value where they reach none or the target concept has
    no entities, as do the subtotals and the grand total."""
    parts = _rollup_own_parts(g)
    if parts is None:
        return _lone_bound_per(g)
    v, dims, own, value, rows, tail = parts
    items = dims + own + [value]
    query = g.m.select(*[p.dsl for p in items]).rollup(*[d.dsl for d in dims])
    sql = (f'SELECT {", ".join(p.top for p in items)} {rows} '
           f'GROUP BY ROLLUP ({", ".join(d.top for d in dims)})')
    return g.case("rollup_own_variable", [v], [], items, query=query, sql=sql, text_tail=tail)


form_rollup_own_variable = _asked_once(_rollup_own_variable, 1141)


def _rollup_levels_ordered(g):
    """``rollup_own_variable`` with the levels' grouping_id() (or grouping()) of its values among the items and,
    at times, an order or a limit (``order_by``, ``top``, ``bottom``, ``limit``) by every item in random
    directions: each row tells its level, and the limit keeps the first k rows of all levels together."""
    parts = _rollup_own_parts(g)
    if parts is None:
        return _lone_bound_per(g)
    v, dims, own, value, rows, tail = parts
    marked = g.rng.sample(dims, g.rng.randint(1, len(dims)))
    call = g.rng.choice(["grouping", "grouping_id"])
    level = Piece(getattr(agg, call)(*[d.dsl for d in marked]), f"{call}({', '.join(d.text for d in marked)})",
                  f"grouping({', '.join(d.top for d in marked)})", kind=INT_TYPE)
    items = dims + [level] + own + [value]
    limit, order, directions, kind_of_limit, k = _ordered_limit(g, items, most=5, kinds=_KINDS_OF_LIMIT_OR_NONE)
    conds = [limit] if limit is not None else []
    query = (g.m.where(*[c.dsl for c in conds]) if conds else g.m).select(*[p.dsl for p in items])
    query = query.rollup(*[d.dsl for d in dims])

    sql = f'SELECT {", ".join(p.top for p in items)} {rows} GROUP BY ROLLUP ({", ".join(d.top for d in dims)})'
    sql += _sql_limit(kind_of_limit, order, directions, k)
    return g.case("rollup_levels_ordered", [v], conds, items, query=query, sql=sql, text_tail=tail)


form_rollup_levels_ordered = _asked_once(_rollup_levels_ordered, 1153)


def _side_total(g, x, columns, alias=None):
    """A total of x (``_total_of``) in a query over variables that nothing relates: its item, which the oracle
    reads as ``<x>s.<alias>`` from x's own statement (``_side``), whose column (``<measure> AS <alias>``) it adds
    to ``columns[x.name]``; ``alias`` by default ``t<n>``, n the number of x's columns before it."""
    alias = alias or f"t{len(columns[x.name])}"
    made, text, measure = _total_of(g, x)
    columns[x.name].append(f"{measure} AS {alias}")
    return Piece(made, text, f"{x.name}s.{alias}", kind=INT_TYPE)


def _side(g, x, conds, columns, group=(), rollup=False, distinct=False, none=None):
    """The oracle's statement of one variable's rows by themselves, in a query over variables that nothing
    relates: ``columns`` of x's rows under x's own condition (``conds``, at most one), grouped by x's fields
    ``group`` (by ROLLUP with ``rollup``; the distinct rows of ``columns`` instead with ``distinct``; no fields:
    one row of totals over all of them) and, where x (optional) has no rows, a row of ``none``; named
    ``<x>s``, to be joined with every row of the other variables'."""
    where = f" WHERE {conds[0].top}" if conds else ""
    rows = f'SELECT {"DISTINCT " if distinct else ""}{", ".join(columns)} FROM "{g.w.view(x.spec)}" AS {x.name}{where}'
    fields = ", ".join(f'{x.name}."{f}"' for f in group)
    if group and not distinct:
        rows += f" GROUP BY ROLLUP ({fields})" if rollup else f" GROUP BY {fields}"
    if none is not None:
        rows = f"{rows} UNION ALL SELECT {none} WHERE NOT EXISTS ({rows})"
    return f"({rows}) AS {x.name}s"


def _sides(g, variables, dims, conds, columns):
    """The FROM of the oracle of a query over ``variables`` that nothing relates: each one's own rows (``_side``)
    under its own ``conds``, grouped by its field of ``dims`` (read as ``<x>s.d``; one group of all its rows where
    it has none) with its ``columns`` of totals; an optional one without rows stands as one row of a missing
    value and counts of 0."""
    fields = {x.name: f for x, f, _ in dims}
    froms = []
    for x in variables:
        field = fields.get(x.name)
        own = ([f'{x.name}."{field}" AS d'] if field is not None else []) + columns[x.name]
        none = None
        if x.optional:
            none = ", ".join((["NULL"] if field is not None else [])
                             + ["0" if c.startswith("count(") else "NULL" for c in columns[x.name]])
        froms.append(_side(g, x, conds[x.name], own, [field] if field is not None else [], none=none))
    return ", ".join(froms)


def _rollup_unrelated_levels(g):
    """A rollup over values of two variables v and w that nothing relates (one or two of v's, one of w's, in a
    random order), of totals of v, of w or of each (a count, or a sum, min or max of a value), maybe a
    grouping()/grouping_id() of some of the keys and an order or a limit by every item: each level is the query
    grouped by the keys it keeps, each total over its own variable's rows under its own filter, never over the
    rows of v crossed with w's. The oracle rolls each variable up by itself (DuckDB's ROLLUP over its own keys,
    in their order) and joins, level by level, the rows of each that keep the keys the level keeps."""
    v, w = g.var(), g.var()
    pools = {x.name: [(f, k) for f, k in x.spec.root().keys + x.spec.all_props()] for x in (v, w)}
    picks = {v.name: g.rng.sample(pools[v.name], min(len(pools[v.name]), g.rng.choice([1, 1, 2]))),
             w.name: g.rng.sample(pools[w.name], 1)}
    dims = [(x, f, k) for x in (v, w) for f, k in picks[x.name]]
    g.rng.shuffle(dims)
    keys = [Piece(getattr(x.ref, f), f"{x.name}.{f}", "", kind=k) for x, f, k in dims]
    owners = [x for x, _, _ in dims]
    totalled = g.rng.choice([[v], [w], [v, w]])
    totals, side_totals = [], {v.name: [], w.name: []}
    for x in totalled:
        for _ in range(g.rng.choice([1, 2])):
            totals.append(_side_total(g, x, side_totals, f"t{len(totals)}"))
    conds = {x.name: ([g.plain_compare(x)] if x in totalled and g.rng.random() < 0.4 else []) for x in (v, w)}
    items = list(keys)
    marked = []
    if g.rng.random() < 0.8:
        marked = sorted(g.rng.sample(range(len(keys)), g.rng.randint(1, len(keys))))
        g.rng.shuffle(marked)
        call = g.rng.choice(["grouping", "grouping_id"])
        items.append(Piece(getattr(agg, call)(*[keys[i].dsl for i in marked]),
                           f"{call}({', '.join(keys[i].text for i in marked)})", "lv.bits", kind=INT_TYPE))
    items += totals
    g.rng.shuffle(items)
    limit, order, directions, kind_of_limit, k = _ordered_limit(g, items, kinds=_KINDS_OF_LIMIT_OR_NONE)
    all_conds = conds[v.name] + conds[w.name] + ([limit] if limit is not None else [])
    query = (g.m.where(*[c.dsl for c in all_conds]) if all_conds else g.m).select(*[p.dsl for p in items])
    query = query.rollup(*[d.dsl for d in keys])

    def side(x):
        own = [(i, f) for i, (y, f, _) in enumerate(dims) if y is x]
        kept = f"{len(own)} - (" + " + ".join(f'grouping({x.name}."{f}")' for _, f in own) + ")"
        columns = [f'{x.name}."{f}" AS d{i}' for i, f in own] + side_totals[x.name] + [f"{kept} AS kept"]
        return _side(g, x, conds[x.name], columns, [f for _, f in own], rollup=True)

    levels = []
    for kept in range(len(keys), -1, -1):
        bits = 0
        for i in marked:
            bits = bits * 2 + (1 if i >= kept else 0)
        levels.append(f"({sum(1 for o in owners[:kept] if o is v)}, {sum(1 for o in owners[:kept] if o is w)}, "
                      f"{bits})")
    for i, key in enumerate(keys):
        key.top = f"{owners[i].name}s.d{i}"

    sql = (f'SELECT {", ".join(p.top for p in items)} FROM {side(v)}, {side(w)}, (VALUES {", ".join(levels)}) '
           f'AS lv(kv, kw, bits) WHERE {v.name}s.kept = lv.kv AND {w.name}s.kept = lv.kw')
    sql += _sql_limit(kind_of_limit, order, directions, k)
    tail = f".rollup({', '.join(d.text for d in keys)})"
    return g.case("rollup_unrelated_levels", [v, w], all_conds, items, query=query, sql=sql, text_tail=tail)


form_rollup_unrelated_levels = _asked_once(_rollup_unrelated_levels, 1161)


def _sql_direction(kind_of_limit, d):
    """The SQL direction of a sort key drawn as ``d`` ("asc"/"desc") under a limit of ``kind_of_limit``: bottom()
    keeps the other end, so it sorts each key the other way."""
    return ("ASC" if d == "asc" else "DESC") if kind_of_limit != "bottom" else ("DESC" if d == "asc" else "ASC")


def _sql_order_by(kind_of_limit, order, directions, column=lambda i: f"{i + 1}"):
    """The ORDER BY of the oracle's statement: the items at ``order`` (their columns by ``column``), each in the
    direction drawn for it, NULLs last."""
    return " ORDER BY " + ", ".join(f"{column(i)} {_sql_direction(kind_of_limit, d)} NULLS LAST"
                                    for i, d in zip(order, directions))


def _sql_limit(kind_of_limit, order, directions, k, column=lambda i: f"{i + 1}"):
    """The oracle's ORDER BY (``_sql_order_by``) and LIMIT of a limit of ``kind_of_limit`` (none for "none"; no
    LIMIT for order_by)."""
    if kind_of_limit == "none":
        return ""
    return _sql_order_by(kind_of_limit, order, directions, column) + (
        f" LIMIT {k}" if kind_of_limit != "order_by" else "")


# The kinds of limit a rollup draws from: its rows unordered at times.
_KINDS_OF_LIMIT_OR_NONE = ("none", "order_by", "top", "bottom", "limit")


def _ordered_limit(g, keyed, most=6, kinds=("order_by", "top", "bottom", "limit")):
    """A limit by every piece of `keyed`, in a random order and random directions: of one of `kinds`, `order_by`,
    or `top`, `bottom` or `limit` of k (1 to `most`) rows, or "none" (no limit: its piece None). Gives the
    limit's piece and the oracle's ORDER BY positions (indexes into `keyed`), their directions, the kind of
    limit and k."""
    order = list(range(len(keyed)))
    g.rng.shuffle(order)
    directions = [g.rng.choice(["asc", "desc"]) for _ in order]
    kind_of_limit, k = g.rng.choice(kinds), g.rng.randint(1, most)
    sort_keys = [getattr(agg, d)(keyed[i].dsl) for i, d in zip(order, directions)]
    keys_text = ", ".join(f"{d}({keyed[i].text})" for i, d in zip(order, directions))
    if kind_of_limit == "none":
        limit = None
    elif kind_of_limit == "order_by":
        limit = Piece(agg.order_by(*sort_keys), f"order_by({keys_text})", "TRUE")
    else:
        limit = Piece(getattr(agg, kind_of_limit)(k, *sort_keys), f"{kind_of_limit}({k}, {keys_text})", "TRUE")
    return limit, order, directions, kind_of_limit, k


def _groups_of_one_variable(g, x, field, conds, totals):
    """The oracle's groups of x's rows by its ``field`` (as ``<name>s.d``) under x's own ``conds``, with its
    ``totals`` ((column, value over no rows) pairs); an optional x without rows one row of NULL and those
    values."""
    where = f" WHERE {conds[0].top}" if conds else ""
    cols = [f'{x.name}."{field}" AS d'] + [t for t, _ in totals]
    rows = f'SELECT {", ".join(cols)} FROM "{g.w.view(x.spec)}" AS {x.name}{where} GROUP BY {x.name}."{field}"'
    if x.optional:
        none = ", ".join(["NULL"] + [n for _, n in totals])
        rows = f"{rows} UNION ALL SELECT {none} WHERE NOT EXISTS ({rows})"
    return f"({rows}) AS {x.name}s"


def _unrelated_groups_ordered(g):
    """Values of two variables v and w that nothing relates (one of v's and one of w's, in a random order), w
    optional at times, with totals of v, of w or of each (a count, or a sum, min or max of a value), ordered
    by every item (top/bottom/limit/order_by): each total over its own variable's rows under its own filter,
    the groups of each side by side, the limit cutting them together; an optional w without rows stands as one
    row of NULL keys and counts of 0. The oracle groups each variable by itself and joins every group of one
    with every group of the other."""
    v, w = g.var(), g.var(optional=g.rng.random() < 0.5)
    dims, keys = _a_value_of_each(g, (v, w))
    totals, side_totals = [], {v.name: [], w.name: []}
    for x in g.rng.choice([[v], [w], [v, w]]):
        totals.append(_side_total(g, x, side_totals, f"t{len(totals)}"))
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    items = keys + totals
    g.rng.shuffle(items)
    limit, order, directions, kind_of_limit, k = _ordered_limit(g, items)
    all_conds = conds[v.name] + conds[w.name] + [limit]
    query = g.m.where(*[c.dsl for c in all_conds]).select(*[p.dsl for p in items])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, side_totals)}'
           + _sql_limit(kind_of_limit, order, directions, k))
    return g.case("unrelated_groups_ordered", [v, w], all_conds, items, query=query, sql=sql)


form_unrelated_groups_ordered = _asked_once(_unrelated_groups_ordered, 1183)


def _per_totals_of_unrelated_groups(g):
    """Totals of two variables v and w that nothing relates, each per a value of its own variable (``count(v).per(
    v.a)``, a sum, min or max of a number; one or two of each variable's, at times a value of one, ``* 2`` or ``+
    1``), beside those values in a random order (at times one of them left out, its groups still the rows'), w
    optional at times, each variable maybe under a comparison of its own, at times ordered by every item
    (top/bottom/limit/order_by): each group of v beside each group of w, each total over its own variable's rows
    in its own group, as without per(). The oracle groups each variable by itself and joins the groups."""
    # The rule road draws the shapes a rule states alone: w not optional, no limit (see below).
    v, w = g.var(), g.var(optional=not g.rules and g.rng.random() < 0.3)
    dims, keys = _a_value_of_each(g, (v, w))
    dim_of = {x.name: (f, piece) for (x, f, _), piece in zip(dims, keys)}
    totals, side_totals = [], {v.name: [], w.name: []}
    for x in g.rng.choice([[v, w], [v, w], [v, w, v], [v, w, w], [v], [w]]):
        key = dim_of[x.name][1].dsl
        value = g.prop(x, INT_TYPE)
        fn = "count" if value is None or g.rng.random() < 0.4 else g.rng.choice(["sum", "min", "max"])
        alias = f"t{len(totals)}"
        if fn == "count":
            dsl, text, top, none = agg.count(x.ref).per(key), f"count({x.name})", f"count(*)", "0"
        else:
            dsl, text, top, none = getattr(agg, fn)(value.dsl).per(key), f"{fn}({value.text})", f"{fn}({value.top})", "NULL"
        text += f".per({dim_of[x.name][1].text})"
        shape = g.rng.choice(["", "", "", " * 2", " + 1"])
        if shape == " * 2":
            dsl, top = dsl * 2, f"({top}) * 2"
        elif shape == " + 1":
            dsl, top = dsl + 1, f"({top}) + 1"
        side_totals[x.name].append((f"{top} AS {alias}", "0" if fn == "count" and shape != " + 1" else
                                    ("1" if fn == "count" else none)))
        totals.append(Piece(dsl, text + shape, f"{x.name}s.{alias}", kind=INT_TYPE))
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    shown = list(keys)
    totalled = [x for x in (v, w) if side_totals[x.name]]
    if g.rng.random() < 0.25:
        left_out = dim_of[g.rng.choice(totalled).name][1]
        shown = [k for k in shown if k is not left_out]
    items = shown + totals
    g.rng.shuffle(items)
    limit = []
    kind_of_limit = "none"
    if not g.rules and g.rng.random() < 0.4:
        piece, order, directions, kind_of_limit, k = _ordered_limit(g, items)
        limit = [piece]
    all_conds = conds[v.name] + conds[w.name] + limit
    query = (g.m.where(*[c.dsl for c in all_conds]) if all_conds else g.m).select(*[p.dsl for p in items])

    def side(x):
        return _groups_of_one_variable(g, x, dim_of[x.name][0], conds[x.name], side_totals[x.name])

    sql = f'SELECT {", ".join(p.top for p in items)} FROM {side(v)}, {side(w)}'
    if kind_of_limit != "none":
        sql += _sql_order_by(kind_of_limit, order, directions)
        sql += f" LIMIT {k}" if kind_of_limit != "order_by" else ""
    case = g.case("per_totals_of_unrelated_groups", [v, w], all_conds, items, query=query, sql=sql)
    if limit or w.optional:
        # A rule's body keeps no limit of the rows its head groups, and states an optional variable's range
        # only by a condition on it (define() refuses a head reading one that nothing in where() mentions).
        case.parts = None
    return case


form_per_totals_of_unrelated_groups = _asked_once(_per_totals_of_unrelated_groups, 1239)


def _limit_by_an_unnamed_variable(g, keys_alone=False):
    """Values and totals of a variable v (and at times of w, which nothing relates to it; with ``keys_alone``
    always w, with values and no total), ordered by every item
    and by a value of a third variable u that no item names and nothing relates (optional at times, maybe under
    a comparison of its own): the rows are each group of v's (beside each of w's) beside each value of u's, as
    where the query shows it, each total over its own variable's rows, the limit ordering and cutting them
    together (an optional u without rows one value of NULL, a required one no rows). The oracle groups each
    variable alone, takes u's distinct values, and joins them."""
    v = g.var()
    w = g.var() if keys_alone or g.rng.random() < 0.5 else None
    u = g.var(optional=g.rng.random() < 0.5)
    shown = [x for x in (v, w) if x is not None]
    dims = {}
    for x in shown + [u]:
        dims[x.name] = g.rng.choice(x.spec.root().keys + x.spec.all_props())
    items, side_totals = [], {x.name: [] for x in shown}
    for x in shown:
        f, k = dims[x.name]
        items.append(Piece(getattr(x.ref, f), f"{x.name}.{f}", f"{x.name}s.d", kind=k))
        if keys_alone and x is w:
            continue
        items.append(_side_total(g, x, side_totals))
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in shown + [u]}
    g.rng.shuffle(items)
    f_u, k_u = dims[u.name]
    hidden = Piece(getattr(u.ref, f_u), f"{u.name}.{f_u}", f"{u.name}s.d", kind=k_u)
    keyed = items + [hidden]
    limit, order, directions, kind_of_limit, k = _ordered_limit(g, keyed)
    all_conds = [c for x in shown + [u] for c in conds[x.name]] + [limit]
    query = g.m.where(*[c.dsl for c in all_conds]).select(*[p.dsl for p in items])

    # u's distinct values: no item reads them, yet each stands beside each group of the others'.
    values_of_u = _side(g, u, conds[u.name], [f'{u.name}."{f_u}" AS d'], [f_u], distinct=True,
                        none="NULL" if u.optional else None)

    def column(i):
        return f"{i + 1}" if i < len(items) else hidden.top

    grouped = _sides(g, shown, [(x, dims[x.name][0], None) for x in shown], conds, side_totals)
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM {grouped}, {values_of_u}'
           + _sql_limit(kind_of_limit, order, directions, k, column))
    name = "limit_by_an_unnamed_variable" + ("_beside_keys_alone" if keys_alone else "")
    return g.case(name, shown + [u], all_conds, items, query=query, sql=sql)


form_limit_by_an_unnamed_variable = _asked_once(_limit_by_an_unnamed_variable, 1191)
form_limit_by_an_unnamed_variable_beside_keys_alone = _asked_once(
    lambda g: _limit_by_an_unnamed_variable(g, keys_alone=True), 1203)


def _a_value_of_each(g, variables, kind=None):
    """A field of each variable (a key or a property; of ``kind`` alone when given), in a random order: the
    (variable, field, kind) triples and the values as items, each read in the oracle as ``<name>s.d``, the
    grouped value of that variable's own statement."""
    dims = []
    for x in variables:
        fields = x.spec.root().keys + x.spec.all_props()
        f, k = g.rng.choice([(f, k) for f, k in fields if k == kind] if kind else fields)
        dims.append((x, f, k))
    g.rng.shuffle(dims)
    return dims, [Piece(getattr(x.ref, f), f"{x.name}.{f}", f"{x.name}s.d", kind=k) for x, f, k in dims]


def _mixed_totals_beside_groups(g):
    """A value computed from a total of v and a total of w, which nothing relates (their sum, product or
    difference; count, sum, min or max of each), beside a value of v and one of w in a random order, at times
    beside the totals themselves; each variable maybe under a comparison of its own; at times kept where the
    value passes a threshold, or ordered by every item (top/bottom/limit/order_by): each group of v beside each
    group of w, each total over its own variable's rows in its own group, the value computed from those. The
    oracle groups each variable by itself and joins every group of one with every group of the other."""
    v, w = g.var(), g.var()
    dims, keys = _a_value_of_each(g, (v, w))
    measures = {v.name: [], w.name: []}
    tv, tw = _side_total(g, v, measures, "t"), _side_total(g, w, measures, "t")
    op = g.rng.choice(["+", "*", "-"])
    a, b = (tv, tw) if g.rng.random() < 0.5 else (tw, tv)
    made = Piece({"+": a.dsl + b.dsl, "*": a.dsl * b.dsl, "-": a.dsl - b.dsl}[op], f"{a.text} {op} {b.text}",
                 f"({a.top} {op} {b.top})", kind=INT_TYPE)
    items = keys + [made] + ([tv, tw] if g.rng.random() < 0.3 else [])
    g.rng.shuffle(items)
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    all_conds = conds[v.name] + conds[w.name]
    having, tail = "", ""
    shape = g.rng.choice(["plain", "threshold", "ordered"])
    if shape == "threshold":
        c = g.rng.randint(0, 6)
        all_conds.append(Piece(made.dsl > c, f"{made.text} > {c}", "TRUE"))
        having = f" WHERE {made.top} > {c}"
    elif shape == "ordered":
        limit, order, directions, kind_of_limit, k = _ordered_limit(g, items, most=5)
        all_conds.append(limit)
        tail = _sql_limit(kind_of_limit, order, directions, k)
    query = (g.m.where(*[c.dsl for c in all_conds]) if all_conds else g.m).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, measures)}{having}{tail}'
    return g.case("mixed_totals_beside_groups", [v, w], all_conds, items, query=query, sql=sql)


form_mixed_totals_beside_groups = _asked_once(_mixed_totals_beside_groups, 1187)


def _value_across_beside_totals(g):
    """A value of an integer value of v and one of w, which nothing relates (their sum, difference or product),
    beside those two values in a random order and a total of v, of w or of each (a count, or a sum, min or max
    of a value); each variable maybe under a comparison of its own; at times ordered by every item
    (top/bottom/limit/order_by): each group of v beside each group of w, each total over its own variable's
    rows in its own group, the value computed on each such row. The oracle groups each variable by itself,
    joins every group of one with every group of the other and computes the value there."""
    v, w = g.var(), g.var()
    dims, keys = _a_value_of_each(g, (v, w), kind=INT_TYPE)
    measures = {v.name: [], w.name: []}
    totals = [_side_total(g, x, measures, "t") for x in g.rng.choice([(v,), (w,), (v, w)])]
    op = g.rng.choice(["+", "*", "-"])
    a, b = keys if g.rng.random() < 0.5 else keys[::-1]
    across = Piece({"+": a.dsl + b.dsl, "*": a.dsl * b.dsl, "-": a.dsl - b.dsl}[op], f"{a.text} {op} {b.text}",
                   f"({a.top} {op} {b.top})", kind=INT_TYPE)
    items = keys + [across] + totals
    g.rng.shuffle(items)
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    all_conds = conds[v.name] + conds[w.name]
    tail = ""
    if g.rng.random() < 0.5:
        limit, order, directions, kind_of_limit, k = _ordered_limit(g, items, most=5)
        all_conds.append(limit)
        tail = _sql_limit(kind_of_limit, order, directions, k)
    query = (g.m.where(*[c.dsl for c in all_conds]) if all_conds else g.m).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, measures)}{tail}'
    return g.case("value_across_beside_totals", [v, w], all_conds, items, query=query, sql=sql)


form_value_across_beside_totals = _asked_once(_value_across_beside_totals, 1209)

def _conditions_on_totals_beside_groups(g):
    """Totals of v and of w, which nothing relates (count, sum, min or max of each), beside a value of v and one
    of w in a random order, kept where a total of one, or a total of each, passes a threshold (the total among
    the items or not); each variable maybe under a comparison of its own: each group of v beside each group of
    w, each total over its own variable's rows in its own group, the conditions tested on those. The oracle
    groups each variable by itself, joins every group of one with every group of the other and keeps the rows
    the conditions hold for."""
    v, w = g.var(), g.var()
    dims, items = _a_value_of_each(g, (v, w))
    measures = {v.name: [], w.name: []}
    shown = {x.name: [_side_total(g, x, measures)
                      for _ in range(g.rng.randint(0, 2) if x is w else g.rng.randint(1, 2))]
             for x in (v, w)}
    tested = g.rng.choice([[v], [w], [v, w]])
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    all_conds = conds[v.name] + conds[w.name]
    having = []
    for x in tested:
        t = g.rng.choice(shown[x.name]) if shown[x.name] and g.rng.random() < 0.6 else _side_total(g, x, measures)
        op = g.rng.choice([">", ">", ">=", "<"])
        c = g.rng.randint(0, 8 if t.text.startswith("sum") else 2 if op != "<" else 4)
        all_conds.append(Piece({">": t.dsl > c, ">=": t.dsl >= c, "<": t.dsl < c}[op], f"{t.text} {op} {c}", "TRUE"))
        having.append(f"{t.top} {op} {c}")
    items += shown[v.name] + shown[w.name]
    g.rng.shuffle(items)
    query = g.m.where(*[c.dsl for c in all_conds]).select(*[p.dsl for p in items])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, measures)} '
           f'WHERE {" AND ".join(having)}')
    return g.case("conditions_on_totals_beside_groups", [v, w], all_conds, items, query=query, sql=sql)


form_conditions_on_totals_beside_groups = _asked_once(_conditions_on_totals_beside_groups, 1205)


def _value_bound_to_a_total_beside_totals(g):
    """A value variable n bound to a total of v per the value of v the query groups by (a count, or a sum, min
    or max of a number of v's), beside that value, a value of w (which nothing relates to v) and n, in a random
    order, with a total of w, of v or of each; each variable maybe under a comparison of its own, n at times
    above a threshold: each group of v beside each group of w, n the bound total of v's group and every other
    total over its own variable's rows in its own group. The oracle groups each variable by itself and joins
    every group of one with every group of the other."""
    v, w = g.var(), g.var()
    dims, keys = _a_value_of_each(g, (v, w))
    measures = {v.name: [], w.name: []}
    key = next(k for (x, _, _), k in zip(dims, keys) if x is v)
    total = _side_total(g, v, measures)
    bound = Piece(total.dsl.per(key.dsl), f"{total.text}.per({key.text})", total.top, kind=INT_TYPE)
    n = Integer.ref()
    shown = Piece(n, "n", bound.top, kind=INT_TYPE)
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    all_conds = conds[v.name] + conds[w.name] + [Piece(n == bound.dsl, f"n == {bound.text}", "TRUE")]
    # A value is bound where its total has one: a group whose sum, min or max is missing binds no n.
    having = f" WHERE {bound.top} IS NOT NULL"
    if g.rng.random() < 0.3:
        c = g.rng.randint(0, 3)
        all_conds.append(Piece(n > c, f"n > {c}", "TRUE"))
        having = f" WHERE {bound.top} > {c}"
    items = keys + [shown] + [_side_total(g, x, measures) for x in g.rng.choice([(w,), (v,), (v, w)])]
    g.rng.shuffle(items)
    query = g.m.where(*[c.dsl for c in all_conds]).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, measures)}{having}'
    return g.case("value_bound_to_a_total_beside_totals", [v, w], all_conds, items, query=query, sql=sql,
                  text_tail="  # n = Integer.ref()")


form_value_bound_to_a_total_beside_totals = _asked_once(_value_bound_to_a_total_beside_totals, 1221)



def _key_total_heads(g):
    """The rows of ``key_total_beside_row_values``, which the rule road states as a rule: an entity's fields
    the key, the value of w, the count of v per the key and the total of the key without per(), each total
    of the key over its own group of the two values, as in the query."""
    case = _key_total_beside_row_values(g)
    case.form = "key_total_heads"
    return case


form_key_total_heads = _asked_once(_key_total_heads, 1127)


def _own_key_total_beside_row_values(g):
    """Rows of v and w related by a comparison of a value of each, and a total of v alone (``count(v)``, or the
    min, max, count or sum of a value stored on v's row) per v or per its one identity field, selected beside
    v's identity and a value of w (grouped by both) or beside v's identity alone: each row shows the total over
    the query's rows of its v, the joined rows of w repeating it, as per any other value of v. At times under a
    condition of v's own."""
    v, w = g.var(g.rng.choice([c for c in g.w.concepts if c.all_props()] or g.w.concepts)), g.var()
    pairs = [(a, b) for a in v.spec.root().keys + v.spec.all_props() for b in w.spec.root().keys + w.spec.all_props()
             if a[1] == b[1]]
    (fa, kind), (fb, _) = g.rng.choice(pairs)
    relate = g.compare(Piece(getattr(v.ref, fa), f"{v.name}.{fa}", f'{v.name}."{fa}"', kind=kind),
                       Piece(getattr(w.ref, fb), f"{w.name}.{fb}", f'{w.name}."{fb}"', kind=kind))
    conds = [relate] + ([g.plain_compare(v)] if g.rng.random() < 0.4 else [])
    keys = g.key_terms(v)
    own = [c.top.replace(f'{v.name}."', f'{v.name}x."').replace(f'{w.name}."', f'{w.name}x."') for c in conds]
    if len(keys) == 1 and g.rng.random() < 0.5:
        per, per_text = keys[0].dsl, keys[0].text
        own.append(f"{keys[0].top.replace(v.name + '.', v.name + 'x.')} IS NOT DISTINCT FROM {keys[0].top}")
    else:
        per, per_text = v.ref, v.name
        own.append(f"{v.name}x.k = {v.name}.k")
    values = v.spec.all_props()
    numbers = [(f, k) for f, k in values if k in (INT_TYPE, FLOAT_TYPE)]
    fn = g.rng.choice(["count", "count", "min", "max"] + (["sum"] if numbers else []) if values else ["count"])
    if fn == "count" and (not values or g.rng.random() < 0.5):
        dsl, text, measure = agg.count(v.ref), f"count({v.name})", "count(*)"
    else:
        f, _ = g.rng.choice(numbers if fn == "sum" else values)
        dsl, text, measure = getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}x."{f}")'
    total = Piece(dsl.per(per), f"{text}.per({per_text})",
                  f'(SELECT {measure} FROM "{g.w.view(v.spec)}" AS {v.name}x CROSS JOIN "{g.w.view(w.spec)}" AS '
                  f'{w.name}x WHERE {" AND ".join(own)})')
    beside = [g.prop(w)] if g.rng.random() < 0.7 else []
    items = keys + beside + [total]
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} WHERE {" AND ".join(c.top for c in conds)} '
           f'GROUP BY {v.name}.k, {", ".join(x.top for x in keys + beside)}')
    return Case("own_key_total_beside_row_values", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()", f"{w.name} = {w.spec.name}.ref()",
         f"m.where({', '.join(c.text for c in conds)}).select({', '.join(x.text for x in items)})"]),
        g.m.where(*[c.dsl for c in conds]).select(*[x.dsl for x in items]), sql)


form_own_key_total_beside_row_values = _asked_once(_own_key_total_beside_row_values, 1129)


def _references_reused(g):
    """Rows of v and an unrelated w (crossed), asked after other queries were built from the same two
    references and never asked: one binding w as v's target through a key by the call form (``v.fk(w)``), and
    at times one stepping through the key after it (``v.fk.f``). At times the question steps through the key
    itself (``v.fk.f`` beside w's value): its step reaches v's target, not w. Whatever the queries built
    before said with v and w, the question answers as if they had never been built."""
    specs = [c for c in g.w.concepts if any(fk.tgt.all_props() for fk in c.all_fks())]
    if not specs:
        return form_cross(g)
    v = g.var(g.rng.choice(specs))
    fk = g.rng.choice([fk for fk in v.spec.all_fks() if fk.tgt.all_props()])
    w = g.var(fk.tgt)
    step = getattr(v.ref, fk.name)
    g.m.select(agg.count(w.ref).where(step(w.ref)).per(v.ref))
    built = [f"m.select(count({w.name}).where({v.name}.{fk.name}({w.name})).per({v.name}))  # built, not asked"]
    if g.rng.random() < 0.7:
        f, _ = g.rng.choice(fk.tgt.all_props())
        g.m.select(getattr(getattr(v.ref, fk.name), f))
        built.append(f"m.select({v.name}.{fk.name}.{f})  # built, not asked")
    conds = [g.plain_compare(w)] + ([g.plain_compare(v)] if g.rng.random() < 0.4 else [])
    proj = g.key_terms(v) + [g.prop(w)]
    if g.rng.random() < 0.5:
        f, k = g.rng.choice(fk.tgt.all_props())
        proj.append(_traversal_on(g, v, fk, f, k))
    case = g.case("references_reused", [v, w], conds, proj)
    lines = case.text.split("\n")
    case.text = "\n".join(lines[:2] + built + lines[2:])
    return case


form_references_reused = _asked_once(_references_reused, 1123)


def _unrelated_total_value(g, v, w, key, rows, per=True):
    """A per() total of w per ``key`` (a value of v, which nothing relates to w), or a value of it (twice it,
    it plus a number), and the oracle's one row of w's totals ``tt`` over ``rows(w)``; without ``per``, the
    same total with no per() keys (its groups are the query's, those of ``key``)."""
    value = g.prop(w, INT_TYPE)
    fn = "count" if value is None or g.rng.random() < 0.5 else g.rng.choice(["sum", "min", "max"])
    measure = "count(*)" if fn == "count" else f"{fn}({value.top})"
    total = agg.count(w.ref) if fn == "count" else getattr(agg, fn)(value.dsl)
    text = f"count({w.name})" if fn == "count" else f"{fn}({value.text})"
    if per:
        total, text = total.per(key.dsl), f"{text}.per({key.text})"
    shape = g.rng.choice(["itself", "times", "plus"])
    c = g.rng.randint(1, 3)
    if shape == "times":
        made = Piece(total * c, f"{text} * {c}", f"(tt.t * {c})")
    elif shape == "plus":
        made = Piece(total + c, f"{text} + {c}", f"(tt.t + {c})")
    else:
        made = Piece(total, text, "tt.t")
    return made, f"(SELECT {measure} AS t {rows(w)}) AS tt"


def _sort_key(g, term, kind):
    """``term`` as a sort key of a ``kind`` limit (bare, ``asc`` or ``desc``) and its SQL direction."""
    wrap = g.rng.choice(["", "asc", "desc"])
    descending = wrap != "asc"
    if kind == "bottom":
        descending = not descending
    dsl = getattr(agg, wrap)(term.dsl) if wrap else term.dsl
    text = f"{wrap}({term.text})" if wrap else term.text
    return dsl, text, f"{term.top} {'DESC' if descending else 'ASC'} NULLS LAST"


def _limit_by_key_rows(g):
    """A top()/bottom()/limit() ordered by the identity of v, beside a value of v (the key) and a per() total of
    w per it, which nothing relates to w (the total itself, twice it or it plus a number; a count, sum, min or
    max): the groups of the key among the k rows of v the limit keeps, each with the total over all of w's
    rows under w's own conditions, also where none passes them. At times under a condition of v's own."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.6 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key = g.prop(v)
    made, totals = _unrelated_total_value(g, v, w, key, rows)
    kind, k = g.rng.choice(["top", "bottom", "limit"]), g.rng.randint(1, 4)
    keys = [_sort_key(g, Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"'), kind)
            for f, _ in v.spec.root().keys]
    limit = Piece(getattr(agg, kind)(k, *[d for d, _, _ in keys]),
                  f"{kind}({k}, {', '.join(t for _, t, _ in keys)})", "TRUE")
    items = [Piece(key.dsl, key.text, "kk.kv"), made]
    sql = (f"SELECT DISTINCT {', '.join(x.top for x in items)} FROM (SELECT {key.top} AS kv {rows(v)} "
           f"ORDER BY {', '.join(o for _, _, o in keys)} LIMIT {k}) AS kk CROSS JOIN {totals}")
    return _unrelated_case(g, "limit_by_key_rows", v, w, conds[v.name] + conds[w.name] + [limit], items, False,
                           sql)


form_limit_by_key_rows = _asked_once(_limit_by_key_rows, 1131)


def _limit_by_unrelated_values(g):
    """A top()/bottom()/limit() ordered by a value of w and then by a value of v (the key), beside the key, a
    per() total of w per it, which nothing relates to w, and at times w's value itself: the rows are those of
    each value of w beside each key, as where the query shows w's value, the k first of them, each with the
    total over all of w's rows under w's own conditions (never over the rows the limit keeps)."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key, value = g.prop(v), g.prop(w)
    made, totals = _unrelated_total_value(g, v, w, key, rows)
    kind, k = g.rng.choice(["top", "bottom", "limit"]), g.rng.randint(1, 4)
    keys = [_sort_key(g, Piece(value.dsl, value.text, "p.wv"), kind),
            _sort_key(g, Piece(key.dsl, key.text, "p.kv"), kind)]
    limit = Piece(getattr(agg, kind)(k, *[d for d, _, _ in keys]),
                  f"{kind}({k}, {', '.join(t for _, t, _ in keys)})", "TRUE")
    items = [Piece(key.dsl, key.text, "p.kv"), made]
    if g.rng.random() < 0.3:
        items.insert(1, Piece(value.dsl, value.text, "p.wv"))
    pairs = (f'SELECT DISTINCT {key.top} AS kv, {value.top} AS wv FROM "{g.w.view(v.spec)}" AS {v.name} '
             f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} '
             f'WHERE {" AND ".join(c.top for c in conds[v.name] + conds[w.name]) or "TRUE"}')
    sql = (f"SELECT {', '.join(x.top for x in items)} FROM ({pairs}) AS p CROSS JOIN {totals} "
           f"ORDER BY {', '.join(o for _, _, o in keys)} LIMIT {k}")
    return _unrelated_case(g, "limit_by_unrelated_values", v, w, conds[v.name] + conds[w.name] + [limit], items,
                           False, sql)


form_limit_by_unrelated_values = _asked_once(_limit_by_unrelated_values, 1135)


def _limit_by_values_beside_own_counts(g):
    """A top()/bottom()/limit() ordered by a value of w and then by a value of v (the key), beside the key, a
    count of v per it or with no per() keys (the key's groups; beside a per() total, all of v's rows, unless the
    key is v's one identity field, v itself, whose count is each key's), a total of w per it or with no per()
    keys (per() where w's value is shown), which nothing relates to v, at times w's value itself, at times the
    rows distinct: the rows are those of each value of w beside each key, as where the query shows w's value,
    the k first of them (distinct rows told apart among those), each with the count of v's rows and the total
    over all of w's rows under w's own conditions (never over the rows the limit keeps)."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key, value = g.prop(v), g.prop(w)
    per = g.rng.random() < 0.5
    own = agg.count(v.ref).per(key.dsl) if per else agg.count(v.ref)
    numbers = g.prop(w, INT_TYPE)
    fn = "count" if numbers is None or g.rng.random() < 0.5 else g.rng.choice(["sum", "min", "max"])
    measure = "count(*)" if fn == "count" else f"{fn}({numbers.top})"
    total = agg.count(w.ref) if fn == "count" else getattr(agg, fn)(numbers.dsl)
    text = f"count({w.name})" if fn == "count" else f"{fn}({numbers.text})"
    # Where the query shows w's value, a total of w with no per() keys is one per that value too: always per().
    shown = g.rng.random() < 0.3
    total_per = shown or g.rng.random() < 0.5
    if total_per:
        total, text = total.per(key.dsl), f"{text}.per({key.text})"
    kind, k = g.rng.choice(["top", "bottom", "limit"]), g.rng.randint(1, 5)
    keys = [_sort_key(g, Piece(value.dsl, value.text, "p.wv"), kind),
            _sort_key(g, Piece(key.dsl, key.text, "p.kv"), kind)]
    limit = Piece(getattr(agg, kind)(k, *[d for d, _, _ in keys]),
                  f"{kind}({k}, {', '.join(t for _, t, _ in keys)})", "TRUE")
    items = [Piece(key.dsl, key.text, "p.kv"),
             Piece(own, f"count({v.name})" + (f".per({key.text})" if per else ""), "vc.n"), Piece(total, text, "tt.t")]
    if shown:
        items.insert(1, Piece(value.dsl, value.text, "p.wv"))
    distinct_rows = g.rng.random() < 0.3
    pairs = (f'SELECT DISTINCT {key.top} AS kv, {value.top} AS wv FROM "{g.w.view(v.spec)}" AS {v.name} '
             f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} '
             f'WHERE {" AND ".join(c.top for c in conds[v.name] + conds[w.name]) or "TRUE"}')
    # A key naming v's one identity field is v itself: a count of v with no per() keys counts each key's rows.
    of_key = _names_its_one_identity_field(v, key)
    if per or not total_per or of_key:
        counts = (f"JOIN (SELECT {key.top} AS kv, count(*) AS n {rows(v)} GROUP BY {key.top}) AS vc "
                  f"ON p.kv IS NOT DISTINCT FROM vc.kv")
    else:  # beside a per() total, a count with no per() keys is over all of v's rows
        counts = f"CROSS JOIN (SELECT count(*) AS n {rows(v)}) AS vc"
    sql = (f"SELECT {', '.join(x.top for x in items)} FROM ({pairs}) AS p {counts} "
           f"CROSS JOIN (SELECT {measure} AS t {rows(w)}) AS tt "
           f"ORDER BY {', '.join(o for _, _, o in keys)} LIMIT {k}")
    if distinct_rows:
        sql = f"SELECT DISTINCT * FROM ({sql}) AS kept"
    return _unrelated_case(g, "limit_by_values_beside_own_counts", v, w, conds[v.name] + conds[w.name] + [limit],
                           items, distinct_rows, sql)


form_limit_by_values_beside_own_counts = _asked_once(_limit_by_values_beside_own_counts, 1179)


def _limit_beside_totals_of_the_keys(g):
    """A top()/bottom()/limit() beside a value of v (the key) and a total of w, which nothing relates to v (the
    total itself, twice it or it plus a number; a count, sum, min or max). Either ordered by the identity of v,
    the total with no per() keys (its groups are the key's): the groups of the key among the k rows of v the
    limit keeps; or ordered by the key, the total per it beside a count of v per it: the k first groups of the
    key, each with its count of v's rows. Each with the total over all of w's rows under w's own conditions,
    also where none passes them. At times under a condition of v's own."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.6 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key = g.prop(v)
    groups = g.rng.random() < 0.5
    made, totals = _unrelated_total_value(g, v, w, key, rows, per=groups)
    kind, k = g.rng.choice(["top", "bottom", "limit"]), g.rng.randint(1, 4)
    if groups:
        keys = [_sort_key(g, Piece(key.dsl, key.text, key.top), kind)]
    else:
        keys = [_sort_key(g, Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"'), kind)
                for f, _ in v.spec.root().keys]
    limit = Piece(getattr(agg, kind)(k, *[d for d, _, _ in keys]),
                  f"{kind}({k}, {', '.join(t for _, t, _ in keys)})", "TRUE")
    items = [Piece(key.dsl, key.text, "kk.kv"), made]
    if groups:
        items.insert(1, Piece(agg.count(v.ref).per(key.dsl), f"count({v.name}).per({key.text})", "kk.n"))
        sql = (f"SELECT {', '.join(x.top for x in items)} FROM (SELECT {key.top} AS kv, count(*) AS n {rows(v)} "
               f"GROUP BY {key.top} ORDER BY {', '.join(o for _, _, o in keys)} LIMIT {k}) AS kk CROSS JOIN {totals}")
    else:
        sql = (f"SELECT DISTINCT {', '.join(x.top for x in items)} FROM (SELECT {key.top} AS kv {rows(v)} "
               f"ORDER BY {', '.join(o for _, _, o in keys)} LIMIT {k}) AS kk CROSS JOIN {totals}")
    return _unrelated_case(g, "limit_beside_totals_of_the_keys", v, w, conds[v.name] + conds[w.name] + [limit],
                           items, False, sql)


form_limit_beside_totals_of_the_keys = _asked_once(_limit_beside_totals_of_the_keys, 1143)


def _ordered_beside_totals_without_per(g):
    """A top()/bottom()/limit() or order_by() beside a value of v (the key) and a total of w with no per() keys,
    which nothing relates to v. Either ordered by a value of w and then by the key, the total itself or a value
    of it (as in ``limit_by_key_rows``): its groups are the key's, so it is the total per the key, and the rows
    are those of each value of w beside each key, the k first of them; or ordered by the key beside a count of
    v per the key or with no per() keys (the key's groups too), the total itself: the k first groups of the key
    with their counts of v's rows. Each with the total over all of w's rows under w's own conditions, also
    where none passes them; at times under a condition of v's own."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key = g.prop(v)
    kind, k = g.rng.choice(["top", "bottom", "limit", "order_by"]), g.rng.randint(1, 4)

    def sort_key(term):
        if kind != "order_by":
            return _sort_key(g, term, kind)
        wrap = g.rng.choice(["asc", "desc"])
        return (getattr(agg, wrap)(term.dsl), f"{wrap}({term.text})",
                f"{term.top} {'DESC' if wrap == 'desc' else 'ASC'} NULLS LAST")

    by_values = g.rng.random() < 0.5
    if by_values:
        value = g.prop(w)
        made, totals = _unrelated_total_value(g, v, w, key, rows, per=False)
        keys = [sort_key(Piece(value.dsl, value.text, "p.wv")), sort_key(Piece(key.dsl, key.text, "p.kv"))]
        items = [Piece(key.dsl, key.text, "p.kv"), made]
    else:
        value = g.prop(w, INT_TYPE)
        fn = "count" if value is None or g.rng.random() < 0.5 else g.rng.choice(["sum", "min", "max"])
        measure = "count(*)" if fn == "count" else f"{fn}({value.top})"
        totals = f"(SELECT {measure} AS t {rows(w)}) AS tt"
        total = agg.count(w.ref) if fn == "count" else getattr(agg, fn)(value.dsl)
        text = f"count({w.name})" if fn == "count" else f"{fn}({value.text})"
        count, count_text = agg.count(v.ref), f"count({v.name})"
        if g.rng.random() < 0.5:
            count, count_text = count.per(key.dsl), f"{count_text}.per({key.text})"
        keys = [sort_key(Piece(key.dsl, key.text, "kv"))]
        items = [Piece(key.dsl, key.text, "kk.kv"), Piece(count, count_text, "kk.n"), Piece(total, text, "tt.t")]
    dsls, texts = [d for d, _, _ in keys], ", ".join(t for _, t, _ in keys)
    if kind == "order_by":
        limit, cut = Piece(agg.order_by(*dsls), f"order_by({texts})", "TRUE"), ""
    else:
        limit, cut = Piece(getattr(agg, kind)(k, *dsls), f"{kind}({k}, {texts})", "TRUE"), f" LIMIT {k}"
    order = ", ".join(o for _, _, o in keys)
    if by_values:
        pairs = (f'SELECT DISTINCT {key.top} AS kv, {value.top} AS wv FROM "{g.w.view(v.spec)}" AS {v.name} '
                 f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} '
                 f'WHERE {" AND ".join(c.top for c in conds[v.name] + conds[w.name]) or "TRUE"}')
        sql = (f"SELECT {', '.join(x.top for x in items)} FROM ({pairs}) AS p CROSS JOIN {totals} "
               f"ORDER BY {order}{cut}")
    else:
        sql = (f"SELECT {', '.join(x.top for x in items)} FROM (SELECT {key.top} AS kv, count(*) AS n {rows(v)} "
               f"GROUP BY {key.top} ORDER BY {order}{cut}) AS kk CROSS JOIN {totals}")
    return _unrelated_case(g, "ordered_beside_totals_without_per", v, w, conds[v.name] + conds[w.name] + [limit],
                           items, False, sql)


form_ordered_beside_totals_without_per = _asked_once(_ordered_beside_totals_without_per, 1159)


def _values_of_totals_beside_groups(g):
    """A value of v (the key) beside a count of v's rows in each group of it and a value computed from a total
    of w with no per() keys, which nothing relates to v (twice it, it plus a number, a comparison of it; a count,
    sum, min or max): each group of the key with its own count and the value of the total over all of w's rows
    under w's own conditions (never over v's rows times w's), also where none passes them. At times the count
    is a value of it too; at times under a condition of v's own."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    key = g.prop(v)
    made, totals = _unrelated_total_value(g, v, w, key, rows, per=False)
    if g.rng.random() < 0.3:
        c = g.rng.randint(0, 3)
        made = Piece(made.dsl > c, f"{made.text} > {c}", f"({made.top} > {c})")
    count = Piece(agg.count(v.ref), f"count({v.name})", "kk.n")
    if g.rng.random() < 0.3:
        count = Piece(agg.count(v.ref) * 10, f"count({v.name}) * 10", "(kk.n * 10)")
    items = [Piece(key.dsl, key.text, "kk.kv"), count, made]
    sql = (f"SELECT {', '.join(x.top for x in items)} FROM (SELECT {key.top} AS kv, count(*) AS n {rows(v)} "
           f"GROUP BY {key.top}) AS kk CROSS JOIN {totals}")
    return _unrelated_case(g, "values_of_totals_beside_groups", v, w, conds[v.name] + conds[w.name], items,
                           False, sql)


form_values_of_totals_beside_groups = _asked_once(_values_of_totals_beside_groups, 1169)


def _values_mixing_totals(g):
    """A value computed from a total of v and a total of w, which nothing relates (their sum, product or
    difference; count, sum, min or max of each), beside a value of v (the key) or alone, at times beside the
    totals themselves: each total over its own variable's rows under its own conditions (v's in each group of
    the key), never over the rows of v joined with every row of w; where none of w's rows passes, the value
    over none of them."""
    v, w = g.var(), g.var()
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.5 else []) for x in (v, w)}

    def rows(x):
        return f'FROM "{g.w.view(x.spec)}" AS {x.name} WHERE {" AND ".join(c.top for c in conds[x.name]) or "TRUE"}'

    def total(x, column):
        made, text, measure = _total_of(g, x)
        return Piece(made, text, column), measure

    (tv, mv), (tw, mw) = total(v, "vv.t"), total(w, "ww.t")
    op = g.rng.choice(["+", "*", "-"])
    a, b = (tv, tw) if g.rng.random() < 0.5 else (tw, tv)
    made = {"+": a.dsl + b.dsl, "*": a.dsl * b.dsl, "-": a.dsl - b.dsl}[op]
    items = [Piece(made, f"{a.text} {op} {b.text}", f"({a.top} {op} {b.top})")]
    if g.rng.random() < 0.3:
        items += [tv, tw] if g.rng.random() < 0.5 else [tw]
    key = g.prop(v) if g.rng.random() < 0.6 else None
    if key is not None:
        items.insert(0, Piece(key.dsl, key.text, "vv.kv"))
        own = f"SELECT {key.top} AS kv, {mv} AS t {rows(v)} GROUP BY {key.top}"
    else:
        own = f"SELECT {mv} AS t {rows(v)}"
    sql = (f"SELECT {', '.join(x.top for x in items)} FROM ({own}) AS vv CROSS JOIN "
           f"(SELECT {mw} AS t {rows(w)}) AS ww")
    return _unrelated_case(g, "values_mixing_totals", v, w, conds[v.name] + conds[w.name], items, False, sql)


form_values_mixing_totals = _asked_once(_values_mixing_totals, 1177)


def _key_reach_over_rows(g):
    """A per-key total of a value w's foreign key reaches (``count(w.fk.f).per(w)``, ``sum``, ``min``, ``max``;
    per w or per its one identity field), beside w's identity, the query's rows those of another variable v
    related to w by its foreign key (compared or called) or by a bridge: each w's total over the query's rows of
    that w, the value reached once per related v, as the total of a value stored on w's row is; a w reaching
    nothing counts 0 or has no value."""
    def relations(spec):
        out = [("fk", o, fk2) for o in g.w.concepts for fk2 in o.all_fks() if fk2.tgt is spec]
        out += [("from", br.tgt, br) for br in g.w.bridges if br.src is spec]
        return out + [("to", br.src, br) for br in g.w.bridges if br.tgt is spec]
    chains = [(c, fk, f, k) for c in g.w.concepts for fk in c.all_fks() for f, k in fk.tgt.all_props()
              if relations(c)]
    if not chains:
        return _lone_bound_per(g)
    spec, fk, f, kind = g.rng.choice(chains)
    w = g.var(spec)
    how, other, via = g.rng.choice(relations(spec))
    v = g.var(other)
    fn = g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "min", "max"])
    keys = g.key_terms(w)
    by_entity = len(keys) > 1 or g.rng.random() < 0.5
    per, per_text = ([w.ref], w.name) if by_entity else ([keys[0].dsl], keys[0].text)
    reached = f'JOIN "{g.w.view(fk.tgt)}" AS h ON h.k = {w.name}."{fk.name}"'
    if how == "fk":
        pairs = f'FROM "{g.w.view(other)}" AS vx'
        related = f'vx."{via.name}" = {w.name}.k'
        if g.rng.random() < 0.5:
            relate = _fk_eq(g, v, via, w)
        else:
            relate = Piece(getattr(v.ref, via.name)(w.ref), f"{v.name}.{via.name}({w.name})",
                           f'({v.name}."{via.name}" = {w.name}.k)')
    else:
        mine, theirs = ("s", "t") if how == "from" else ("t", "s")
        pairs = f'FROM "db_{via.verb}" AS b JOIN "{g.w.view(other)}" AS vx ON vx.k = b.{theirs}'
        related = f"b.{mine} = {w.name}.k"
        relate = g.bridge_call(w, v, via) if how == "from" else g.bridge_call(v, w, via)
    value = Piece(getattr(agg, fn)(getattr(getattr(w.ref, fk.name), f)).per(*per),
                  f"{fn}({w.name}.{fk.name}.{f}).per({per_text})",
                  f'(SELECT {fn}(h."{f}") {pairs} {reached} WHERE {related})')
    conds = [relate]
    where = [f"EXISTS (SELECT 1 {pairs} WHERE {related})"]
    if g.rng.random() < 0.3:
        compared = g.plain_compare(w)
        conds.append(compared)
        where.append(compared.top)
    items = keys + [value]
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(spec)}" AS {w.name} '
           f'WHERE {" AND ".join(where)}')
    return g.case("key_reach_over_rows", [v, w], conds, items, sql=sql)


form_key_reach_over_rows = _asked_once(_key_reach_over_rows, 1125)


def _key_target_pair(g):
    """A variable v of a concept with a key, one of its keys fk and a variable w of the key's target, with at
    times a condition of w's own (``conds``) and the same condition as it reads inside a sub-query over w
    aliased ``wx``, beside the key's own match (``own``); None when no concept has a key."""
    specs = [c for c in g.w.concepts if c.all_fks()]
    if not specs:
        return None
    v = g.var(g.rng.choice(specs))
    fk = g.rng.choice(v.spec.all_fks())
    w = g.var(fk.tgt)
    conds = [g.plain_compare(w)] if g.rng.random() < 0.5 else []
    own = [f'{w.name}x.k = {v.name}."{fk.name}"'] + [
        c.top.replace(f'{w.name}."', f'{w.name}x."') for c in conds]
    return v, fk, w, conds, own


def _crossed_case(g, form, v, w, conds, items):
    """The case of rows of v and an unrelated w crossed, showing ``items`` where every one of ``conds`` holds:
    its text, its query and the oracle's SQL over the two concepts' views."""
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name} WHERE {" AND ".join(c.top for c in conds)}')
    return Case(form, "\n".join(
        [f"{v.name} = {v.spec.name}.ref()", f"{w.name} = {w.spec.name}.ref()",
         f"m.where({', '.join(c.text for c in conds)}).select({', '.join(x.text for x in items)})"]),
        g.m.where(*[c.dsl for c in conds]).select(*[x.dsl for x in items]), sql)


def _call_filter_beside_its_target(g):
    """Rows of v and an unrelated w (crossed), grouped by v's identity and a value of w, beside each a total per
    v of the w that are v's target through a key, stated by the call form in the aggregate's own filters
    (``count(w).where(v.fk(w)).per(v)``, or the min, max or sum of a value of w): the call holds inside the
    aggregate alone, so each row shows its v's own target's total, whichever w stands beside it. At times
    under a condition of w's own, which narrows the rows the total ranges over as well."""
    pair = _key_target_pair(g)
    if pair is None:
        return form_cross(g)
    v, fk, w, conds, own = pair
    values = fk.tgt.all_props()
    numbers = [(f, k) for f, k in values if k in (INT_TYPE, FLOAT_TYPE)]
    fn = g.rng.choice(["count", "count"] + (["min", "max"] if values else []) + (["sum"] if numbers else []))
    if fn == "count":
        dsl, text, measure = agg.count(w.ref), f"count({w.name})", "count(*)"
    else:
        f, _ = g.rng.choice(numbers if fn == "sum" else values)
        dsl, text, measure = getattr(agg, fn)(getattr(w.ref, f)), f"{fn}({w.name}.{f})", f'{fn}({w.name}x."{f}")'
    step = getattr(v.ref, fk.name)
    total = Piece(dsl.where(step(w.ref)).per(v.ref), f"{text}.where({v.name}.{fk.name}({w.name})).per({v.name})",
                  f'(SELECT {measure} FROM "{g.w.view(w.spec)}" AS {w.name}x WHERE {" AND ".join(own)})')
    keys, beside = g.key_terms(v), [g.prop(w)]
    items = keys + [total] + beside
    where = f' WHERE {" AND ".join(c.top for c in conds)}' if conds else ""
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'CROSS JOIN "{g.w.view(w.spec)}" AS {w.name}{where} '
           f'GROUP BY {v.name}.k, {v.name}."{fk.name}", {", ".join(x.top for x in keys + beside)}')
    query = g.m.where(*[c.dsl for c in conds]) if conds else g.m
    stated = f"m.where({', '.join(c.text for c in conds)})" if conds else "m"
    return Case("call_filter_beside_its_target", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()", f"{w.name} = {w.spec.name}.ref()",
         f"{stated}.select({', '.join(x.text for x in items)})"]),
        query.select(*[x.dsl for x in items]), sql)


form_call_filter_beside_its_target = _asked_once(_call_filter_beside_its_target, 1139)


def _call_filter_condition_beside_its_target(g):
    """Rows of v and an unrelated w (crossed) showing v's identity and a value of w, kept where a total per v of
    the w that are v's target through a key, stated by the call form in the aggregate's own filters, passes a
    threshold (``m.where(count(w).where(v.fk(w)).per(v) >= 1)``, or ``< 1``: the v without one): the call holds
    inside the aggregate alone, so every w stands beside each v kept. At times under a condition of w's own,
    which narrows the rows the total ranges over as well."""
    pair = _key_target_pair(g)
    if pair is None:
        return form_cross(g)
    v, fk, w, conds, own = pair
    op, bound = g.rng.choice([(">=", 1), ("<", 1), (">=", 2)])
    step = getattr(v.ref, fk.name)
    total = agg.count(w.ref).where(step(w.ref)).per(v.ref)
    condition = Piece(total >= bound if op == ">=" else total < bound,
                      f"count({w.name}).where({v.name}.{fk.name}({w.name})).per({v.name}) {op} {bound}",
                      f'(SELECT count(*) FROM "{g.w.view(w.spec)}" AS {w.name}x WHERE {" AND ".join(own)}) {op} {bound}')
    conds = conds + [condition]
    items = g.key_terms(v) + [g.prop(w)]
    return _crossed_case(g, "call_filter_condition_beside_its_target", v, w, conds, items)


form_call_filter_condition_beside_its_target = _asked_once(_call_filter_condition_beside_its_target, 1149)


def _bridge_filter_condition_beside_its_target(g):
    """Rows of v and an unrelated w (crossed) showing v's identity and a value of w, kept where a total per v of
    the w that v relates to through a relationship of many targets, stated in the aggregate's own filters by
    the call (``v.likes(w)``) or the comparison (``v.likes == w``), passes a threshold
    (``m.where(count(w).where(v.likes(w)).per(v) >= 1)``, ``< 1``, or a sum, min or max of a value of w): the
    relationship holds inside the aggregate alone, so every w stands beside each v kept, once, and a v relating
    to none keeps its rows. At times under a condition of w's own, which narrows the rows the total
    ranges over as well."""
    if not g.w.bridges:
        return form_cross(g)
    br = g.rng.choice(g.w.bridges)
    v, w = g.var(br.src), g.var(br.tgt)
    conds = [g.plain_compare(w)] if g.rng.random() < 0.5 else []
    own = [f'EXISTS (SELECT 1 FROM "db_{br.verb}" AS x WHERE x.s = {v.name}.k AND x.t = {w.name}x.k)'] + [
        c.top.replace(f'{w.name}."', f'{w.name}x."') for c in conds]
    member = getattr(v.ref, br.verb)
    if g.rng.random() < 0.5:
        related, related_text = member(w.ref), f"{v.name}.{br.verb}({w.name})"
    else:
        related, related_text = member == w.ref, f"{v.name}.{br.verb} == {w.name}"
    numbers = [(f, k) for f, k in br.tgt.all_props() if k in (INT_TYPE, FLOAT_TYPE)]
    fn = g.rng.choice(["count", "count"] + (["sum", "min", "max"] if numbers else []))
    if fn == "count":
        dsl, text, measure = agg.count(w.ref), f"count({w.name})", "count(*)"
        op, bound = g.rng.choice([(">=", 1), ("<", 1), (">=", 2)])
        bound = Piece(bound, repr(bound), str(bound))
    else:
        f, kind = g.rng.choice(numbers)
        dsl, text, measure = getattr(agg, fn)(getattr(w.ref, f)), f"{fn}({w.name}.{f})", f'{fn}({w.name}x."{f}")'
        op, bound = g.rng.choice([">=", "<"]), g.const(kind)
    total = dsl.where(related).per(v.ref)
    compared = total >= bound.dsl if op == ">=" else total < bound.dsl
    condition = Piece(compared, f"{text}.where({related_text}).per({v.name}) {op} {bound.text}",
                      f'(SELECT {measure} FROM "{g.w.view(w.spec)}" AS {w.name}x WHERE {" AND ".join(own)}) '
                      f'{op} {bound.top}')
    conds = conds + [condition]
    items = g.key_terms(v) + [g.prop(w)]
    return _crossed_case(g, "bridge_filter_condition_beside_its_target", v, w, conds, items)


form_bridge_filter_condition_beside_its_target = _asked_once(_bridge_filter_condition_beside_its_target, 1151)


def _zero_count_beside_row_values(g):
    """Rows of v and an unrelated w (crossed) showing a value of v and a value of w, kept where a count per v
    of the w that are v's target through a key, stated in the aggregate's own filters by the call
    (``v.fk(w)``) or the comparison (``v.fk == w``), is zero or not (``m.where(count(w).where(v.fk(w)).per(v)
    == 0)``, ``!= 0``): each pair is a row of its own, so two w sharing the value stand twice beside each v kept,
    as under ``< 1`` and ``>= 1``. At times under a condition of w's own, which narrows the rows the count
    ranges over as well."""
    pair = _key_target_pair(g)
    if pair is None:
        return form_cross(g)
    v, fk, w, conds, own = pair
    step = getattr(v.ref, fk.name)
    if g.rng.random() < 0.5:
        related, related_text = step(w.ref), f"{v.name}.{fk.name}({w.name})"
    else:
        related, related_text = step == w.ref, f"{v.name}.{fk.name} == {w.name}"
    op = g.rng.choice(["==", "!="])
    total = agg.count(w.ref).where(related).per(v.ref)
    condition = Piece(total == 0 if op == "==" else total != 0,
                      f"count({w.name}).where({related_text}).per({v.name}) {op} 0",
                      f'(SELECT count(*) FROM "{g.w.view(w.spec)}" AS {w.name}x WHERE {" AND ".join(own)}) '
                      f'{"=" if op == "==" else "<>"} 0')
    conds = conds + [condition]
    items = [g.prop(v), g.prop(w)]
    return _crossed_case(g, "zero_count_beside_row_values", v, w, conds, items)


form_zero_count_beside_row_values = _asked_once(_zero_count_beside_row_values, 1155)


def _member_filter_per_value(g):
    """A count per a value of v, over the v that a filter of its own keeps by a value of v's targets through a
    relationship of many targets (``count(v).where(v.likes.f != c).per(v.p)``, or negated: no target passes):
    each v is counted once when some target passes, however many do, and a v without targets is kept by the
    negation alone."""
    bridges = [br for br in g.w.bridges if not br.src.root().composite and br.tgt.all_props()]
    if not bridges:
        return form_cross(g)
    br = g.rng.choice(bridges)
    v = g.var(br.src)
    f, kind = g.rng.choice(br.tgt.all_props())
    bound = g.const(kind)
    op = g.rng.choice(["==", "!="] + ([">"] if kind in (INT_TYPE, FLOAT_TYPE) else []))
    sql_op = {"==": "=", "!=": "<>"}.get(op, op)
    read = getattr(getattr(v.ref, br.verb), f)
    dsl = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, ">": lambda a, b: a > b}[op](read, bound.dsl)
    text = f"{v.name}.{br.verb}.{f} {op} {bound.text}"
    test = (f'EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN "{g.w.view(br.tgt)}" AS t ON t.k = x.t '
            f'WHERE x.s = {v.name}.k AND t."{f}" {sql_op} {bound.top})')
    if g.rng.random() < 0.3:
        dsl, text, test = not_(dsl), f"not_({text})", f"NOT {test}"
    key = g.prop(v)
    total = agg.count(v.ref).where(dsl).per(key.dsl)
    sql = (f'SELECT {key.top}, count(*) FILTER (WHERE {test}) FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'GROUP BY {key.top}')
    return Case("member_filter_per_value", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()",
         f"m.select({key.text}, count({v.name}).where({text}).per({key.text}))"]),
        g.m.select(key.dsl, total), sql)


form_member_filter_per_value = _asked_once(_member_filter_per_value, 1157)


def _member_filter_per_identity(g):
    """The count of ``member_filter_per_value`` over a v of two identity fields where the model has a
    relationship of many targets from one (else of one field): per a value of v, or per its identity fields
    beside a value of v (``count(v).where(v.likes.f != c).per(v.ar, v.an)``), whose groups are v's own. Each v
    counts once when some target passes, however many do."""
    bridges = [br for br in g.w.bridges if br.tgt.all_props()]
    bridges = [br for br in bridges if br.src.root().composite] or bridges
    if not bridges:
        return form_cross(g)
    br = g.rng.choice(bridges)
    v = g.var(br.src)
    f, kind = g.rng.choice(br.tgt.all_props())
    bound = g.const(kind)
    op = g.rng.choice(["==", "!=", "<"])
    sql_op = {"==": "=", "!=": "<>"}.get(op, op)
    read = getattr(getattr(v.ref, br.verb), f)
    dsl = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b}[op](read, bound.dsl)
    text = f"{v.name}.{br.verb}.{f} {op} {bound.text}"
    test = (f'EXISTS (SELECT 1 FROM "db_{br.verb}" AS x JOIN "{g.w.view(br.tgt)}" AS t ON t.k = x.t '
            f'WHERE x.s = {v.name}.k AND t."{f}" {sql_op} {bound.top})')
    if g.rng.random() < 0.3:
        dsl, text, test = not_(dsl), f"not_({text})", f"NOT {test}"
    if g.rng.random() < 0.5:
        keys = g.key_terms(v)
        if g.rng.random() < 0.5:
            keys = keys[::-1]
        f_own, k_own = g.rng.choice(v.spec.all_props())
        items = keys + [Piece(getattr(v.ref, f_own), f"{v.name}.{f_own}", f'{v.name}."{f_own}"', kind=k_own)]
    else:
        keys = [g.prop(v)]
        items = list(keys)
    total = agg.count(v.ref).where(dsl).per(*[k.dsl for k in keys])
    shown = ", ".join(x.text for x in items)
    sql = (f'SELECT {", ".join(x.top for x in items)}, count(*) FILTER (WHERE {test}) FROM "{g.w.view(v.spec)}" '
           f'AS {v.name} GROUP BY {", ".join(x.top for x in items)}')
    return Case("member_filter_per_identity", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()",
         f"m.select({shown}, count({v.name}).where({text}).per({', '.join(k.text for k in keys)}))"]),
        g.m.select(*[x.dsl for x in items], total), sql)


form_member_filter_per_identity = _asked_once(_member_filter_per_identity, 1181)


def _walk_step_totals(g):
    """A condition on a count of the start's own links (``count(u.links)``) per a walk's node at one step
    (``per(p.nodes(i))``), compared with a number, beside the walks counted per that node. The count's rows are
    the walks with a node at that step, each with its start's links (none counts 0); the oracle enumerates the
    walks by a recursive query over the edges."""
    rel, spec = g.w.walked()
    rng = g.rng
    lo = rng.choice([1, 1, 2])
    hi = lo + rng.choice([0, 1])
    step = rng.randint(0, hi)
    op = rng.choice([">", ">=", "==", "<"])
    number = rng.randint(0, 6)
    compare = {">": lambda a, c: a > c, ">=": lambda a, c: a >= c, "==": lambda a, c: a == c,
               "<": lambda a, c: a < c}[op]
    u, b = spec.concept.ref(), spec.concept.ref()
    p = g.m.path(u, rel.repeat(lo, hi), b).all_paths()
    node = p.nodes(step)
    query = g.m.where(compare(agg.count(u.links).per(node), number)).select(node, agg.count(p.path_id).per(node))
    sql = ("WITH RECURSIVE w(path) AS (SELECT [s, t] FROM dw_edges UNION ALL SELECT list_append(w.path, e.t) "
           f"FROM w JOIN dw_edges AS e ON e.s = w.path[-1] WHERE len(w.path) <= {hi}), "
           f"at_step AS (SELECT path[1] AS s, path[{step + 1}] AS n FROM w WHERE len(path) - 1 >= {lo} "
           f"AND len(path) > {step}) "
           "SELECT CAST(n AS VARCHAR), count(*) FROM at_step WHERE n IN (SELECT a.n FROM at_step AS a "
           f"LEFT JOIN dw_edges AS l ON l.s = a.s GROUP BY a.n HAVING count(l.t) {op.replace('==', '=')} {number}) "
           "GROUP BY n")
    text = "\n".join([f"u, b = {spec.name}.ref(), {spec.name}.ref()",
                      f"p = m.path(u, {spec.name}.links.repeat({lo}, {hi}), b).all_paths()",
                      f"m.where(count(u.links).per(p.nodes({step})) {op} {number})"
                      f".select(p.nodes({step}), count(p.path_id).per(p.nodes({step})))"])
    return Case("walk_step_totals", text, query, sql)


form_walk_step_totals = _asked_once(_walk_step_totals, 1137)


def _walk_step_rows(g):
    """A condition on a total per a walk's node at one step (``per(p.nodes(i))``) compared with a number: a
    count of the start's own links, of the walks or of their ends, beside values of each walk (its node at
    that step, its start, its end), which the groups of that node do not hold: every walk whose node's total
    passes is a row of its own. The oracle enumerates the walks by a recursive query over the edges."""
    rel, spec = g.w.walked()
    rng = g.rng
    lo = rng.choice([1, 1, 2])
    hi = lo + rng.choice([0, 1])
    step = rng.randint(0, hi)
    op = rng.choice([">", ">=", "==", "<"])
    number = rng.randint(0, 6)
    compare = {">": lambda a, c: a > c, ">=": lambda a, c: a >= c, "==": lambda a, c: a == c,
               "<": lambda a, c: a < c}[op]
    key = spec.keys[0][0]
    u, b = spec.concept.ref(), spec.concept.ref()
    p = g.m.path(u, rel.repeat(lo, hi), b).all_paths()
    node = p.nodes(step)
    counted = rng.choice(["links", "walks", "ends"])
    total = {"links": agg.count(u.links), "walks": agg.count(p.path_id), "ends": agg.count(b)}[counted]
    counted_text = {"links": "count(u.links)", "walks": "count(p.path_id)", "ends": "count(b)"}[counted]
    # At least one value the node's groups do not hold: the start or the end (at a step past 0, the node
    # itself is no value of the start's).
    chosen = [c for c in ("node", "u", "b") if rng.random() < 0.5]
    if not any(c in chosen for c in ("u", "b")):
        chosen.append(rng.choice(["u", "b"]))
    dsl = {"node": node, "u": getattr(u, key), "b": getattr(b, key)}
    column = {"node": "CAST(n AS VARCHAR)", "u": "s", "b": "e"}
    shown = {"node": f"p.nodes({step})", "u": f"u.{key}", "b": f"b.{key}"}
    query = g.m.where(compare(total.per(node), number)).select(*[dsl[c] for c in chosen])
    joined, measure = ("LEFT JOIN dw_edges AS l ON l.s = a.s ", "count(l.t)") if counted == "links" else ("", "count(*)")
    sql = ("WITH RECURSIVE w(path) AS (SELECT [s, t] FROM dw_edges UNION ALL SELECT list_append(w.path, e.t) "
           f"FROM w JOIN dw_edges AS e ON e.s = w.path[-1] WHERE len(w.path) <= {hi}), "
           f"walks AS (SELECT path[1] AS s, path[-1] AS e, path[{step + 1}] AS n FROM w "
           f"WHERE len(path) - 1 >= {lo} AND len(path) > {step}) "
           f"SELECT {', '.join(column[c] for c in chosen)} FROM walks WHERE n IN (SELECT a.n FROM walks AS a "
           f"{joined}GROUP BY a.n HAVING {measure} {op.replace('==', '=')} {number})")
    text = "\n".join([f"u, b = {spec.name}.ref(), {spec.name}.ref()",
                      f"p = m.path(u, {spec.name}.links.repeat({lo}, {hi}), b).all_paths()",
                      f"m.where({counted_text}.per(p.nodes({step})) {op} {number})"
                      f".select({', '.join(shown[c] for c in chosen)})"])
    return Case("walk_step_rows", text, query, sql)


form_walk_step_rows = _asked_once(_walk_step_rows, 1145)


def _totals_beside_identity_keys(g):
    """A total per a variable, its key written as the variable or as its identity fields (maybe the other way
    round), beside totals without per(): of the variable itself, of one of its identity fields, or of another
    of its values, and beside a value of it (the query's rows maybe filtered by a comparison on it). The per()
    total is each entity's own; a total of the entity or of an identity field is over each entity's group as
    well, whichever way the key is written; one of another value is over all the query's rows."""
    v = g.var()
    conds = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    where = f' WHERE {" AND ".join(c.top for c in conds)}' if conds else ""
    keys = g.key_terms(v)
    spelling = g.rng.choice(["entity", "fields", "fields reversed"])
    per = ([v.ref] if spelling == "entity" else
           [x.dsl for x in (keys if spelling == "fields" else keys[::-1])])
    per_text = (v.name if spelling == "entity" else
                ", ".join(x.text for x in (keys if spelling == "fields" else keys[::-1])))
    bridges = [br for br in g.w.bridges if _within(v.spec, br.src)]
    value = g.prop(v, INT_TYPE)
    choices = ["count"] + (["sum", "min", "max"] if value is not None else []) + (["bridge"] if bridges else [])
    fn = g.rng.choice(choices)
    if fn == "count":
        keyed = Piece(agg.count(v.ref).per(*per), f"count({v.name}).per({per_text})", "1")
    elif fn == "bridge":
        br = g.rng.choice(bridges)
        keyed = Piece(agg.count(getattr(v.ref, br.verb)).per(*per), f"count({v.name}.{br.verb}).per({per_text})",
                      f'(SELECT count(b.t) FROM "db_{br.verb}" AS b WHERE b.s = {v.name}.k)')
    else:
        keyed = Piece(getattr(agg, fn)(value.dsl).per(*per), f"{fn}({value.text}).per({per_text})", value.top)
    totals = []
    for _ in range(g.rng.randint(1, 2)):
        whole = g.rng.choice(["count", "identity", "other"])
        if whole == "count":
            totals.append(Piece(agg.count(v.ref), f"count({v.name})", "1"))
        elif whole == "identity":
            field = g.rng.choice(keys)
            totals.append(Piece(agg.max(field.dsl), f"max({field.text})", field.top))
        else:
            other = g.prop(v, INT_TYPE)
            if other is None:
                continue
            # an identity field's total is over each entity's group, as one of the key's is
            own = any(other.text == x.text for x in keys)
            totals.append(Piece(agg.sum(other.dsl), f"sum({other.text})", other.top if own else
                                f'(SELECT sum({other.top}) FROM "{g.w.view(v.spec)}" AS {v.name}{where})'))
    items = [g.prop(v), keyed] + totals
    g.rng.shuffle(items)
    sql = f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name}{where}'
    return g.case("totals_beside_identity_keys", [v], conds, items, sql=sql)


form_totals_beside_identity_keys = _asked_once(_totals_beside_identity_keys, 1193)


def _limit_by_a_value_of_the_keys(g):
    """A top()/bottom()/limit() ordered first by a value built only of the keys the query groups by (a number
    of v's plus another number of v's, the number times or plus a constant, its distance from a constant), then
    by the keys themselves, beside the keys and a count of v or a total of a number of v's: the k first groups
    by that value, each with its total over all of its rows (never a total over the k rows of v the limit would
    keep). At times under a condition of v's own."""
    # Values stored on the rows, never the identity: a group of one row each would hide a limit keeping rows.
    specs = [c for c in g.w.concepts if any(k == INT_TYPE for _, k in c.all_props())]
    v = g.var(g.rng.choice(specs) if specs else None)
    numbers = [(f, k) for f, k in v.spec.all_props() if k == INT_TYPE] or v.spec.root().keys[:1]
    f, k = g.rng.choice(numbers)
    number = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    where = f'WHERE {" AND ".join(c.top for c in conds) or "TRUE"}'
    others = [(f, k) for f, k in v.spec.all_props() if f"{v.name}.{f}" != number.text]
    keys = [number]
    if others and g.rng.random() < 0.8:
        f, k = g.rng.choice(others)
        keys.append(Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k))
    g.rng.shuffle(keys)
    c = g.rng.randint(1, 3)
    shapes = ["times", "plus", "distance"] + (["sum"] if any(x.kind == INT_TYPE and x is not number for x in keys)
                                              else [])
    shape = g.rng.choice(shapes)
    if shape == "sum":
        second = next(x for x in keys if x.kind == INT_TYPE and x is not number)
        value = Piece(number.dsl + second.dsl, f"{number.text} + {second.text}", f"({number.top} + {second.top})")
    elif shape == "times":
        value = Piece(number.dsl * c, f"{number.text} * {c}", f"({number.top} * {c})")
    elif shape == "plus":
        value = Piece(number.dsl + c, f"{number.text} + {c}", f"({number.top} + {c})")
    else:
        value = Piece(kmath.abs(number.dsl - c), f"abs({number.text} - {c})", f"abs({number.top} - {c})")
    numbers = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props() if k == INT_TYPE] or numbers
    fn = g.rng.choice(["count", "count", "sum", "min", "max"])
    if fn == "count":
        total = Piece(agg.count(v.ref), f"count({v.name})", "count(*)")
    else:
        f, _ = g.rng.choice(numbers)
        total = Piece(getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}."{f}")')
    kind, k = g.rng.choice(["top", "bottom", "limit"]), g.rng.randint(1, 4)
    order = [_sort_key(g, value, kind)] + [_sort_key(g, x, kind) for x in keys]
    limit = Piece(getattr(agg, kind)(k, *[d for d, _, _ in order]),
                  f"{kind}({k}, {', '.join(t for _, t, _ in order)})", "TRUE")
    items = keys + [total]
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} {where} '
           f'GROUP BY {", ".join(x.top for x in keys)} ORDER BY {", ".join(o for _, _, o in order)} LIMIT {k}')
    filters = conds + [limit]
    return Case("limit_by_a_value_of_the_keys", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()",
         f"m.where({', '.join(x.text for x in filters)}).select({', '.join(x.text for x in items)})"]),
        g.m.where(*[x.dsl for x in filters]).select(*[x.dsl for x in items]), sql, parts=([v], filters, items))


form_limit_by_a_value_of_the_keys = _asked_once(_limit_by_a_value_of_the_keys, 1207)



def _value_of_a_total_and_keys(g):
    """A value mixing a total of v (a count, or a sum, min or max of a number of v's) with a number the query
    groups by (the number, its multiple, or its distance from the total), beside that number and maybe another
    value of v's: computed per group, the number a value of the group, the total over the group's rows. At times
    under a condition of v's own."""
    specs = [c for c in g.w.concepts if any(k == INT_TYPE for _, k in c.all_props())]
    v = g.var(g.rng.choice(specs) if specs else None)
    numbers = [(f, k) for f, k in v.spec.all_props() if k == INT_TYPE] or v.spec.root().keys[:1]
    f, k = g.rng.choice(numbers)
    number = Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k)
    conds = [g.plain_compare(v)] if g.rng.random() < 0.5 else []
    where = f'WHERE {" AND ".join(c.top for c in conds) or "TRUE"}'
    keys = [number]
    others = [(f, k) for f, k in v.spec.all_props() if f"{v.name}.{f}" != number.text]
    if others and g.rng.random() < 0.5:
        f, k = g.rng.choice(others)
        keys.append(Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k))
    g.rng.shuffle(keys)
    fn = g.rng.choice(["count", "count", "sum", "min", "max"])
    if fn == "count":
        total = Piece(agg.count(v.ref), f"count({v.name})", "count(*)")
    else:
        f, _ = g.rng.choice([(f, k) for f, k in v.spec.root().keys + v.spec.all_props() if k == INT_TYPE])
        total = Piece(getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}."{f}")')
    c = g.rng.randint(1, 3)
    shape = g.rng.choice(["plus", "times", "distance"])
    if shape == "plus":
        value = Piece(total.dsl + number.dsl, f"{total.text} + {number.text}", f"({total.top} + {number.top})")
    elif shape == "times":
        value = Piece(number.dsl * c - total.dsl, f"{number.text} * {c} - {total.text}",
                      f"(({number.top} * {c}) - {total.top})")
    else:
        value = Piece(kmath.abs(number.dsl - total.dsl), f"abs({number.text} - {total.text})",
                      f"abs({number.top} - {total.top})")
    items = keys + [value]
    sql = (f'SELECT {", ".join(x.top for x in items)} FROM "{g.w.view(v.spec)}" AS {v.name} {where} '
           f'GROUP BY {", ".join(x.top for x in keys)}')
    return Case("value_of_a_total_and_keys", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()",
         f"m.{'where(' + ', '.join(x.text for x in conds) + ').' if conds else ''}select("
         f"{', '.join(x.text for x in items)})"]),
        (g.m.where(*[x.dsl for x in conds]) if conds else g.m).select(*[x.dsl for x in items]), sql,
        parts=([v], conds, items))


form_value_of_a_total_and_keys = _asked_once(_value_of_a_total_and_keys, 1217)


def _totals_compared_with_totals(g):
    """A condition comparing a total of v with the same total written again (or twice in one value), with another
    total of v, or with a number the query groups by, at times beside a second condition comparing another total
    with a number, beside that value of v and totals of v: the groups whose totals pass, a comparison with a total
    of no value (a sum over no number) keeping none. The totals are over v's rows (a count, a sum, min or max of a
    number) or over the targets of a bridge of v's (their count, a sum, min or max of a number of theirs), two
    different totals of one bridge's targets among them. At times under a condition of v's own. The oracle adds
    each row's bridge totals to v's rows, then groups them."""
    rng = g.rng
    # A concept with a bridge more often than not: a total of a bridge's targets takes rows of its own.
    bridged_specs = [c for c in g.w.concepts if any(_within(c, br.src) for br in g.w.bridges)]
    v = g.var(rng.choice(bridged_specs) if bridged_specs and rng.random() < 0.6 else None)
    conds = [g.plain_compare(v)] if rng.random() < 0.3 else []
    where = f'WHERE {" AND ".join(c.top for c in conds)}' if conds else ""
    key = g.prop(v)
    numbers = [f for f, k in v.spec.root().keys + v.spec.all_props() if k == INT_TYPE]
    bridges = [br for br in g.w.bridges if _within(v.spec, br.src)]
    extra = []  # each row's bridge totals, columns of the oracle's rows of v

    def draw():
        shapes = ["count"] + (["number"] if numbers else []) + (["bridge"] * 2 if bridges else [])
        shape = rng.choice(shapes)
        if shape == "count":
            return ("count",)
        if shape == "number":
            return (rng.choice(["sum", "min", "max"]), rng.choice(numbers))
        br = rng.choice(bridges)
        targets = [f for f, k in br.tgt.all_props() if k == INT_TYPE]
        if not targets or rng.random() < 0.5:
            return ("count", br)
        return (rng.choice(["sum", "min", "max"]), br, rng.choice(targets))

    def total(spec):
        """The total `spec` draws, built anew at each call (the same total written twice is two trees)."""
        if spec == ("count",):
            return Piece(agg.count(v.ref), f"count({v.name})", "count(*)", kind=INT_TYPE)
        if isinstance(spec[1], str):
            fn, f = spec
            return Piece(getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}."{f}")',
                         kind=INT_TYPE)
        fn, br = spec[0], spec[1]
        column = f"b{len(extra)}"
        if fn == "count":
            extra.append(f'(SELECT count(x.t) FROM "db_{br.verb}" AS x WHERE x.s = {v.name}.k) AS {column}')
            return Piece(agg.count(getattr(v.ref, br.verb)), f"count({v.name}.{br.verb})", f"sum({column})",
                         kind=INT_TYPE)
        f = spec[2]
        extra.append(f'(SELECT {fn}(t."{f}") FROM "db_{br.verb}" AS x JOIN "{g.w.view(br.tgt)}" AS t ON t.k = x.t '
                     f'WHERE x.s = {v.name}.k) AS {column}')
        return Piece(getattr(agg, fn)(getattr(getattr(v.ref, br.verb), f)), f"{fn}({v.name}.{br.verb}.{f})",
                     f"{fn}({column})", kind=INT_TYPE)

    first, other = draw(), draw()
    shape = rng.choice(["same", "same", "twice", "other"] + (["key"] if key.kind == INT_TYPE else []))
    op = rng.choice(["==", "!=", "<", "<=", ">", ">="])
    left = total(first)
    if shape == "twice":
        again, c = total(first), rng.randint(0, 6)
        left = Piece(left.dsl + again.dsl, f"{left.text} + {again.text}", f"({left.top} + {again.top})")
        right = Piece(c, str(c), str(c))
    else:
        right = {"same": lambda: total(first), "other": lambda: total(other), "key": lambda: key}[shape]()
    conditions = [g.compare(left, right, op)]
    if rng.random() < 0.4:
        # A second condition on another total (at times another total over the same bridge's targets).
        c = rng.randint(0, 8)
        conditions.append(g.compare(total(draw()), Piece(c, str(c), str(c))))
    shown = [total(first) if rng.random() < 0.7 else total(draw())]
    if rng.random() < 0.4:
        shown.append(total(draw()))
    items = [key] + shown
    rng.shuffle(items)
    rows = ", ".join([f"{v.name}.*"] + extra)
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM (SELECT {rows} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'{where}) AS {v.name} GROUP BY {key.top} HAVING {" AND ".join(x.top for x in conditions)}')
    filters = conds + conditions
    return Case("totals_compared_with_totals", "\n".join(
        [f"{v.name} = {v.spec.name}.ref()",
         f"m.where({', '.join(x.text for x in filters)}).select({', '.join(x.text for x in items)})"]),
        g.m.where(*[x.dsl for x in filters]).select(*[x.dsl for x in items]), sql)


form_totals_compared_with_totals = _asked_once(_totals_compared_with_totals, 1219)


def _parameters_beside_unrelated_groups(g):
    """A value of a total of v and a total of w, which nothing relates, that reads parameters (``count(v) +
    sum(w.x) * Parameter("k")``, ``(count(v) - count(w)) + Parameter("k")``), beside a value of each (at times of
    v alone, or none), at times beside the totals themselves, at times beside an item that reads no variable (a
    literal, the parameter, ``Parameter("k") * 2 + 3``); each variable maybe under a comparison of its own;
    at times kept where a total or the value passes a parameter, or ordered by every item and cut to a parameter's
    number of rows: each parameter one value for the whole run, as a number written in its place is. The oracle
    groups each variable by itself, joins every group of one with every group of the other, and reads each
    parameter's value as that number."""
    v, w = g.var(), g.var()
    dims, keys = _a_value_of_each(g, (v, w))
    shown = g.rng.choice(["each", "each", "one", "none"])
    if shown == "one":
        dims, keys = [d for d in dims if d[0] is v], [p for p in keys if p.top.startswith(f"{v.name}s.")]
    elif shown == "none":
        dims, keys = [], []
    params = {"k": g.rng.randint(-3, 3)}
    measures = {v.name: [], w.name: []}
    tv, tw = _side_total(g, v, measures), _side_total(g, w, measures)
    k = Piece(Parameter("k"), 'Parameter("k")', f"({params['k']})", kind=INT_TYPE)
    op = g.rng.choice(["+", "*", "-"])
    a, b = (tv, tw) if g.rng.random() < 0.5 else (tw, tv)
    apply = {"+": lambda x, y: x + y, "*": lambda x, y: x * y, "-": lambda x, y: x - y}
    if g.rng.random() < 0.5:
        made = Piece(apply[op](a.dsl, b.dsl * k.dsl), f"{a.text} {op} {b.text} * {k.text}",
                     f"({a.top} {op} ({b.top} * {k.top}))", kind=INT_TYPE)
    else:
        made = Piece(apply[op](a.dsl, b.dsl) + k.dsl, f"({a.text} {op} {b.text}) + {k.text}",
                     f"(({a.top} {op} {b.top}) + {k.top})", kind=INT_TYPE)
    items = keys + [made] + ([tv, tw] if g.rng.random() < 0.3 else [])
    constant = None
    if g.rng.random() < 0.4:
        # An item that reads no variable: a literal, the parameter, or a value of constants only.
        n = g.rng.randint(-2, 9)
        constant = g.rng.choice([
            Piece(n, str(n), f"({n})", kind=INT_TYPE),
            k,
            Piece(k.dsl * 2 + n, f"{k.text} * 2 + {n}", f"(({k.top} * 2) + {n})", kind=INT_TYPE)])
        items.append(constant)
    g.rng.shuffle(items)
    conds = {x.name: ([g.plain_compare(x)] if g.rng.random() < 0.4 else []) for x in (v, w)}
    all_conds = conds[v.name] + conds[w.name]
    having, tail = "", ""
    shape = g.rng.choice(["plain", "threshold", "ordered"])
    if shape == "threshold":
        params["c"] = g.rng.randint(0, 6)
        c = Piece(Parameter("c"), 'Parameter("c")', f"({params['c']})", kind=INT_TYPE)
        tested = g.rng.choice([made, tv, tw])
        all_conds.append(Piece(tested.dsl > c.dsl, f"{tested.text} > {c.text}", "TRUE"))
        having = f" WHERE {tested.top} > {c.top}"
    elif shape == "ordered":
        order = [i for i in range(len(items)) if items[i] is not constant]  # the constant orders nothing
        g.rng.shuffle(order)
        directions = [g.rng.choice(["asc", "desc"]) for _ in order]
        kind_of_limit = g.rng.choice(["top", "bottom", "limit"])
        params["n"] = g.rng.randint(1, 5)
        sort_keys = [getattr(agg, d)(items[i].dsl) for i, d in zip(order, directions)]
        keys_text = ", ".join(f"{d}({items[i].text})" for i, d in zip(order, directions))
        all_conds.append(Piece(getattr(agg, kind_of_limit)(Parameter("n"), *sort_keys),
                               f'{kind_of_limit}(Parameter("n"), {keys_text})', "TRUE"))
        tail = _sql_order_by(kind_of_limit, order, directions) + f" LIMIT {params['n']}"
    query = (g.m.where(*[c.dsl for c in all_conds]) if all_conds else g.m).select(*[p.dsl for p in items])
    sql = f'SELECT {", ".join(p.top for p in items)} FROM {_sides(g, (v, w), dims, conds, measures)}{having}{tail}'
    case = g.case("parameters_beside_unrelated_groups", [v, w], all_conds, items, query=query, sql=sql,
                  text_tail=f".to_df(params={params!r})")
    case.params = params
    return case


form_parameters_beside_unrelated_groups = _asked_once(_parameters_beside_unrelated_groups, 1233)


def _rollup_own_values(g):
    """A rollup over one or two values of v of one or two totals (``count``, ``sum``, ``min``, ``max``) of v's own
    values that nothing but the totals reads (a property, a field of its identity), maybe beside v's own count
    (``select(v.a, count(v), sum(v.f)).rollup(v.a)``): each value is one of its entity's row, so every group, the
    subtotals and the grand total take each entity once."""
    v = g.var()
    pool = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props()]
    if len(pool) < 2:
        return _lone_bound_per(g)
    chosen = g.rng.sample(pool, min(len(pool) - 1, g.rng.choice([1, 2])))
    dims = [Piece(getattr(v.ref, d), f"{v.name}.{d}", f'{v.name}."{d}"', kind=k) for d, k in chosen]
    rest = [p for p in pool if p not in chosen]
    totals = []
    for f, kind in g.rng.sample(rest, min(len(rest), g.rng.choice([1, 2]))):
        fn = g.rng.choice(["count", "sum", "min", "max"] if kind == INT_TYPE else ["count", "min", "max"])
        totals.append(Piece(getattr(agg, fn)(getattr(v.ref, f)), f"{fn}({v.name}.{f})", f'{fn}({v.name}."{f}")'))
    own = ([Piece(agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)")]
           if len(totals) < 2 or g.rng.random() < 0.5 else [])
    items = dims + own + totals
    query = g.m.select(*[p.dsl for p in items]).rollup(*[d.dsl for d in dims])
    sql = (f'SELECT {", ".join(p.top for p in items)} FROM "{g.w.view(v.spec)}" AS {v.name} '
           f'GROUP BY ROLLUP ({", ".join(d.top for d in dims)})')
    return g.case("rollup_own_values", [v], [], items, query=query, sql=sql,
                  text_tail=f".rollup({', '.join(d.text for d in dims)})")


form_rollup_own_values = _asked_once(_rollup_own_values, 1241)


def _conjoined(pieces, right):
    """The conditions ``pieces`` as one condition of `&`s, nested to the left or (``right``) to the right."""
    def both(a, b):
        return Piece(a.dsl & b.dsl, f"({a.text}) & ({b.text})", f"({a.top} AND {b.top})")

    if right:
        out = pieces[-1]
        for piece in reversed(pieces[:-1]):
            out = both(piece, out)
        return out
    out = pieces[0]
    for piece in pieces[1:]:
        out = both(out, piece)
    return out


def _bound_total_inside_and(g):
    """The conditions of ``value_bound_to_a_total_beside_totals`` (a value variable n bound to a total of v per
    the value of v the query groups by, the conditions on v and w, n at times above a threshold) in a random
    order, written as one condition of `&`s nested either way (``where((a & (n == count(v).per(v.x))) & (n >
    1))``; the binding twice where it is the only one): the answer is the one where()'s own arguments give."""
    case = _value_bound_to_a_total_beside_totals(g)
    variables, conds, items = case.parts
    conds = list(conds) if len(conds) > 1 else list(conds) * 2
    g.rng.shuffle(conds)
    combined = _conjoined(conds, right=g.rng.random() < 0.5)
    query = g.m.where(combined.dsl).select(*[p.dsl for p in items])
    lines = case.text.split("\n")
    lines[-1] = f"m.where({combined.text}).select({', '.join(p.text for p in items)})  # n = Integer.ref()"
    return Case("bound_total_inside_and", "\n".join(lines), query, case.sql, parts=(variables, [combined], items))


form_bound_total_inside_and = _asked_once(_bound_total_inside_and, 1235)


def _arm_binding(g, v, n, c):
    """An arm binding the value variable n for itself and reading it there, ``(<binding>) & (n > c)``: n a count
    of v per a value of v (``n == count(v).per(v.f)``, the equality either way round) or a number of v's row
    (``v.f(n)``, or the comparison ``n == v.f`` either way round); its SQL the value compared."""
    number = g.prop(v, INT_TYPE)
    if number is not None and g.rng.random() < 0.4:
        writing = g.rng.choice(["call", "compare", "compare_left"])
        f = number.text.split(".", 1)[1]
        binds = {"call": (getattr(v.ref, f)(n), f"{v.name}.{f}(n)"),
                 "compare": (n == getattr(v.ref, f), f"n == {v.name}.{f}"),
                 "compare_left": (getattr(v.ref, f) == n, f"{v.name}.{f} == n")}[writing]
        value = number.top
    else:
        key = g.prop(v)
        count = agg.count(v.ref).per(key.dsl)
        text = f"count({v.name}).per({key.text})"
        left = g.rng.random() < 0.5
        binds = (count == n, f"{text} == n") if left else (n == count, f"n == {text}")
        value = (f'(SELECT count(*) FROM "{g.w.view(v.spec)}" AS {v.name}_in '
                 f'WHERE {v.name}_in.{key.top.split(".", 1)[1]} IS NOT DISTINCT FROM {key.top})')
    return Piece(binds[0] & (n > c), f"({binds[1]}) & (n > {c})", f"({value} > {c})")


def _either(a, b):
    return Piece(a.dsl | b.dsl, f"({a.text}) | ({b.text})", f"({a.top} OR {b.top})")


def _binding_inside_its_arm(g):
    """A value variable bound inside one arm of `|` and read only in that arm, beside a condition on v in the
    other arm (``_arm_binding``): the arm holds where its value passes, each row kept once, v's keys
    selected."""
    v = g.var()
    n = Integer.ref()
    arm = _arm_binding(g, v, n, g.rng.randint(0, 3))
    other = g.plain_compare(v)
    arms = [arm, other] if g.rng.random() < 0.5 else [other, arm]
    return g.case("binding_inside_its_arm", [v], [_either(*arms)], g.key_terms(v),
                  text_tail="  # n = Integer.ref()")


form_binding_inside_its_arm = _asked_once(_binding_inside_its_arm, 1243)


def _one_variable_bound_in_each_arm(g):
    """One value variable n bound for itself by two or three arms of `|` or negations (``_arm_binding``), each
    with a value of its own (a count per a value of v, a number of v's row): two arms, an arm and a negation,
    an arm of an arm, a negation of two arms, in a random order; each arm holds where its own value passes, a
    negation where it does not (a missing value passing neither), each row of v kept once, v's keys selected.
    One condition of where() (a total in one condition beside another is over the rows the other keeps)."""
    v = g.var()
    n = Integer.ref()
    arms = [_arm_binding(g, v, n, g.rng.randint(0, 3)) for _ in range(3)]

    def negated(arm):
        return Piece(not_(arm.dsl), f"not_({arm.text})", f"(NOT {arm.top})")

    def shuffled(a, b):
        return (a, b) if g.rng.random() < 0.5 else (b, a)

    shape = g.rng.choice(["two_arms", "arm_and_negation", "arm_of_an_arm", "negated_arms"])
    if shape == "two_arms":
        conds = [_either(*shuffled(arms[0], arms[1]))]
    elif shape == "arm_and_negation":
        conds = [_either(*shuffled(negated(arms[0]), arms[1]))]
    elif shape == "arm_of_an_arm":
        inner = _either(*shuffled(arms[1], arms[2] if g.rng.random() < 0.5 else g.plain_compare(v)))
        conds = [_either(*shuffled(arms[0], inner))]
    else:
        conds = [negated(_either(*shuffled(arms[0], arms[1])))]
    return g.case("one_variable_bound_in_each_arm", [v], conds, g.key_terms(v), text_tail="  # n = Integer.ref()")


form_one_variable_bound_in_each_arm = _asked_once(_one_variable_bound_in_each_arm, 1259)


def _totals_per_different_keys(g):
    """Counts of v per two or three different values of v (``count(v).per(v.f)``), or one over all of v's rows
    (``count(v)``), compared with numbers in one condition of where(): two arms of `|`, an arm of an arm (its
    other arm a third count or a comparison of v), a negation of two arms, or an arm that is a count `&` a
    comparison of v; each count over the rows sharing its own value (never over the groups of all the values
    together), each row of v kept once, v's keys selected."""
    v = g.var()
    view = g.w.view(v.spec)
    props = [(f, k) for f, k in v.spec.root().keys + v.spec.all_props()]
    fields = g.rng.sample(props, min(3, len(props)))

    def counted(i):
        op, c = g.rng.choice([">", "<", "=="]), g.rng.randint(1, 3)
        sql_op = "=" if op == "==" else op
        if i >= len(fields) or (i > 0 and g.rng.random() < 0.2):
            total = agg.count(v.ref)
            text = f"count({v.name})"
            value = f'(SELECT count(*) FROM "{view}" AS {v.name}_all)'
        else:
            f = fields[i][0]
            total = agg.count(v.ref).per(getattr(v.ref, f))
            text = f"count({v.name}).per({v.name}.{f})"
            value = (f'(SELECT count(*) FROM "{view}" AS {v.name}_in '
                     f'WHERE {v.name}_in."{f}" IS NOT DISTINCT FROM {v.name}."{f}")')
        dsl = {">": total > c, "<": total < c, "==": total == c}[op]
        return Piece(dsl, f"{text} {op} {c}", f"({value} {sql_op} {c})")

    def shuffled(a, b):
        return (a, b) if g.rng.random() < 0.5 else (b, a)

    arms = [counted(i) for i in range(3)]
    shape = g.rng.choice(["two_arms", "arm_of_an_arm", "negated_arms", "conjoined_arm"])
    if shape == "two_arms":
        cond = _either(*shuffled(arms[0], arms[1]))
    elif shape == "arm_of_an_arm":
        inner = _either(*shuffled(arms[1], arms[2] if g.rng.random() < 0.5 else g.plain_compare(v)))
        cond = _either(*shuffled(arms[0], inner))
    elif shape == "negated_arms":
        inner = _either(*shuffled(arms[0], arms[1]))
        cond = Piece(not_(inner.dsl), f"not_({inner.text})", f"(NOT {inner.top})")
    else:
        other = g.plain_compare(v)
        both = Piece(arms[1].dsl & other.dsl, f"({arms[1].text}) & ({other.text})", f"({arms[1].top} AND {other.top})")
        cond = _either(*shuffled(arms[0], both))
    return g.case("totals_per_different_keys", [v], [cond], g.key_terms(v))


form_totals_per_different_keys = _asked_once(_totals_per_different_keys, 1277)


def _bound_total_in_a_disjunction(g):
    """A value variable bound to a count of v per a value of v where where() states it (``n ==
    count(v).per(v.f)``, either way round), read in a disjunction beside a condition on v (``(v.g > 1) | (n ==
    2)``), selected beside v's keys: a value of each row, its group's count over all of v's rows; the
    disjunction keeps each row where either arm holds."""
    v = g.var()
    n = Integer.ref()
    key = g.prop(v)
    count = agg.count(v.ref).per(key.dsl)
    text = f"count({v.name}).per({key.text})"
    binding = (Piece(count == n, f"{text} == n", "TRUE") if g.rng.random() < 0.5
               else Piece(n == count, f"n == {text}", "TRUE"))
    value = (f'(SELECT count(*) FROM "{g.w.view(v.spec)}" AS {v.name}_in '
             f'WHERE {v.name}_in.{key.top.split(".", 1)[1]} IS NOT DISTINCT FROM {key.top})')
    op, c = g.rng.choice(["==", ">", "<"]), g.rng.randint(1, 3)
    on_total = Piece({"==": n == c, ">": n > c, "<": n < c}[op], f"n {op} {c}",
                     f"({value} {'=' if op == '==' else op} {c})")
    other = g.plain_compare(v)
    arms = [on_total, other] if g.rng.random() < 0.5 else [other, on_total]
    either = Piece(arms[0].dsl | arms[1].dsl, f"({arms[0].text}) | ({arms[1].text})",
                   f"({arms[0].top} OR {arms[1].top})")
    conds = [binding, either] if g.rng.random() < 0.5 else [either, binding]
    return g.case("bound_total_in_a_disjunction", [v], conds, g.key_terms(v) + [Piece(n, "n", value)],
                  text_tail="  # n = Integer.ref()")


form_bound_total_in_a_disjunction = _asked_once(_bound_total_in_a_disjunction, 1249)


def _bound_total_beside_its_groups_value(g):
    """A value variable n bound to a total of v without per() keys (``n == count(v)`` or a sum of a number of
    v's, either way round), the query grouped by a value of v among its items (n beside it or not), n read in
    an arm of `|` beside a condition on that value (``(n > 1) | (v.f == 2)``), in both arms, under not_(...),
    or in arithmetic with the value: n is each group's total wherever it is read, as where n > 1 alone reads
    it, never one total over every row; a sum missing for a group binds no n there. At times under a
    condition of v's rows."""
    v = g.var()
    key = g.prop(v)
    number = g.prop(v, INT_TYPE) if g.rng.random() < 0.4 else None
    if number is not None:
        total = Piece(agg.sum(number.dsl), f"sum({number.text})", f"sum({number.top})", kind=INT_TYPE)
    else:
        total = Piece(agg.count(v.ref), f"count({v.name})", f"count({v.name}.k)", kind=INT_TYPE)
    n = Integer.ref()
    binding = (Piece(total.dsl == n, f"{total.text} == n", "TRUE") if g.rng.random() < 0.5
               else Piece(n == total.dsl, f"n == {total.text}", "TRUE"))
    binding.aggregate = True

    def on_total(op=None):
        op, c = op or g.rng.choice(["==", ">", "<"]), g.rng.randint(0, 3)
        return Piece({"==": n == c, ">": n > c, "<": n < c}[op], f"n {op} {c}",
                     f"({total.top} {'=' if op == '==' else op} {c})")

    shape = g.rng.choice(["either", "both", "not", "arith"] if key.kind == INT_TYPE else ["either", "both", "not"])
    if shape == "either":
        arms = [on_total(), g.compare(key, g.const(key.kind))]
        g.rng.shuffle(arms)
        read = _either(*arms)
    elif shape == "both":
        read = _either(on_total(">"), on_total("<"))
    elif shape == "not":
        inner = on_total()
        read = Piece(not_(inner.dsl), f"not_({inner.text})", f"(NOT {inner.top})")
    else:
        c = g.rng.randint(1, 5)
        read = Piece(n + key.dsl > c, f"n + {key.text} > {c}", f"(({total.top} + {key.top}) > {c})")
    read.aggregate = True
    rows = [g.plain_compare(v)] if g.rng.random() < 0.4 else []
    conds = rows + [binding, read]
    g.rng.shuffle(conds)
    items = [key] + ([Piece(n, "n", total.top, kind=INT_TYPE)] if g.rng.random() < 0.7 else [])
    g.rng.shuffle(items)
    query = g.m.where(*[c.dsl for c in conds]).select(*[p.dsl for p in items])
    having = [read.top] + ([f"{total.top} IS NOT NULL"] if number is not None else [])
    sql = g.sql([v], conds, items, group=[key], having=having)
    return g.case("bound_total_beside_its_groups_value", [v], conds, items, query=query, sql=sql,
                  text_tail="  # n = Integer.ref()")


form_bound_total_beside_its_groups_value = _asked_once(_bound_total_beside_its_groups_value, 1301)


def _pair_member(g):
    """A query selecting two numbers of a variable (two of its fields, keys among them), maybe under a
    condition on it, or None where no concept has two."""
    specs = [c for c in g.w.concepts
             if sum(k == INT_TYPE for _, k in c.root().keys + c.all_props()) >= 2]
    if not specs:
        return None
    v = g.var(g.rng.choice(specs))
    fields = g.rng.sample([f for f, k in v.spec.root().keys + v.spec.all_props() if k == INT_TYPE], 2)
    pieces = [Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=INT_TYPE) for f in fields]
    conds = [g.plain_compare(v)] if g.rng.random() < 0.6 else []
    return g.case("member", [v], conds, pieces)


def _setop_pair_totals(g):
    """Totals over a set operation (``union``, ``concat``, ``intersect``, ``except_``, or a ``concat`` of one
    query) of queries selecting two numbers each, a condition on one of its columns and totals of either
    (``m.where(u[1] > 2).select(sum(u[0]), count(u))``): the totals of the rows kept, each column read by its
    place, a concatenation's rows all kept."""
    a = _pair_member(g)
    if a is None:
        return form_setop_totals(g)
    ops = {"union": (union, "UNION"), "concat": (concat, "UNION ALL"), "intersect": (intersect, "INTERSECT"),
           "except_": (except_, "EXCEPT")}
    if g.rng.random() < 0.25:
        op, u, rows, members = "concat", concat(a.query), f"({a.sql}) AS u(x0, x1)", f"a:\n{a.text}\nu = concat(a)"
    else:
        b = _pair_member(g)
        op = g.rng.choice(list(ops))
        call, sql_op = ops[op]
        u = call(a.query, b.query)
        rows = f"(({a.sql}) {sql_op} ({b.sql})) AS u(x0, x1)"
        members = f"a:\n{a.text}\nb:\n{b.text}\nu = {op}(a, b)"
    i = g.rng.randrange(2)
    k = g.rng.randint(0, 3)
    # At times no condition: the totals are then of all the set operation's rows.
    conds = [(u[i] > k, f"u[{i}] > {k}", f"x{i} > {k}")] if g.rng.random() < 0.7 else []
    choices = [(lambda j=j: agg.sum(u[j]), f"sum(u[{j}])", f"sum(x{j})") for j in (0, 1)]
    choices += [(lambda j=j: agg.max(u[j]), f"max(u[{j}])", f"max(x{j})") for j in (0, 1)]
    choices += [(lambda: agg.count(u), "count(u)", "count(*)"), (lambda: agg.min(u[1 - i]), f"min(u[{1 - i}])",
                                                                  f"min(x{1 - i})")]
    # A total of an expression of a column: sum(u[0] + 1).
    choices += [(lambda: agg.sum(u[i] + k + 1), f"sum(u[{i}] + {k + 1})", f"sum(x{i} + {k + 1})")]
    totals = g.rng.sample(choices, g.rng.randint(1, 3))
    # At times a total is named by .alias(...): a named total is the same total of the rows kept.
    named = [g.rng.random() < 0.3 for _ in totals]
    items = [t[0]().alias(f"t{n}") if alias else t[0]() for n, (t, alias) in enumerate(zip(totals, named))]
    shown = [f'{t[1]}.alias("t{n}")' if alias else t[1] for n, (t, alias) in enumerate(zip(totals, named))]
    query = (g.m.where(*[c[0] for c in conds]) if conds else g.m).select(*items)
    text = (f"{members}\nm" + (f".where({', '.join(c[1] for c in conds)})" if conds else "")
            + f".select({', '.join(shown)})")
    sql = f"SELECT {', '.join(t[2] for t in totals)} FROM {rows}" + (
        f" WHERE {' AND '.join(c[2] for c in conds)}" if conds else "")
    return Case("setop_pair_totals", text, query, sql)


form_setop_pair_totals = _asked_once(_setop_pair_totals, 1237)


def _set_total_of_each_row(g):
    """A total of v's rows combined by arithmetic or a comparison with a total (``max``, ``min``, ``sum``) over a
    ``union``/``concat`` of queries reading v alone (``m.select(v.a)``, ``m.where(v.b > c).select(v.d)``), which
    is a value of each row of v (``m.select(count(v) + max(u[0]))``): the rows are grouped by that value, as
    where the two are selected side by side, and the item is each group's total combined with its value; at
    times kept where the group's total passes the value (``where(count(v) > max(u[0]))``, both selected)."""
    specs = [c for c in g.w.concepts if any(k == INT_TYPE for _, k in c.root().keys + c.all_props())]
    if not specs:
        return form_setop_totals(g)
    v = g.var(g.rng.choice(specs))
    vi = f"{v.name}i"  # the oracle's name for the row of v read inside the set operation's queries
    view = g.w.view(v.spec)
    numbers = [f for f, k in v.spec.root().keys + v.spec.all_props() if k == INT_TYPE]
    a, b = g.rng.choice(numbers), g.rng.choice(numbers)
    cond = g.plain_compare(Var(vi, v.spec, v.ref))
    call, sql_op = g.rng.choice([(union, "UNION"), (concat, "UNION ALL")])
    u = call(g.m.select(getattr(v.ref, a)), g.m.where(cond.dsl).select(getattr(v.ref, b)))
    inside = (f'SELECT {vi}."{a}" AS x FROM "{view}" AS {vi} WHERE {vi}.k = {v.name}.k {sql_op} '
              f'SELECT {vi}."{b}" FROM "{view}" AS {vi} WHERE {vi}.k = {v.name}.k AND {cond.top}')
    fn = g.rng.choice(["max", "min", "sum"])
    each = Piece(getattr(agg, fn)(u[0]), f"{fn}(u[0])", "e")
    keys = [f for f, k in v.spec.root().keys if k == INT_TYPE]
    if keys and g.rng.random() < 0.5:
        key = g.rng.choice(keys)
        total, counted = Piece(agg.sum(getattr(v.ref, key)), f"sum({v.name}.{key})", "sum(t)"), f'{v.name}."{key}"'
    else:
        total, counted = Piece(agg.count(v.ref), f"count({v.name})", "count(*)"), "1"
    op = g.rng.choice(["+", "-", "*", ">"])
    apply = {"+": lambda x, y: x + y, "-": lambda x, y: x - y, "*": lambda x, y: x * y, ">": lambda x, y: x > y}
    combined = (Piece(apply[op](each.dsl, total.dsl), f"{each.text} {op} {total.text}", f"(e {op} {total.top})")
                if op == "*" and g.rng.random() < 0.5 else
                Piece(apply[op](total.dsl, each.dsl), f"{total.text} {op} {each.text}", f"({total.top} {op} e)"))
    outer = [g.plain_compare(v)] if g.rng.random() < 0.3 else []
    rows = (f'SELECT {counted} AS t, (SELECT {fn}(x) FROM ({inside}) AS s) AS e FROM "{view}" AS {v.name}'
            + (f" WHERE {outer[0].top}" if outer else ""))
    if g.rng.random() < 0.25:
        # Kept where the group's total passes its value: both selected, the grouping the items give.
        query = g.m.where(*[c.dsl for c in outer], total.dsl > each.dsl).select(total.dsl, each.dsl)
        text = (f"m.where({', '.join([c.text for c in outer] + [f'{total.text} > {each.text}'])})"
                f".select({total.text}, {each.text})")
        sql = f"SELECT {total.top}, e FROM ({rows}) AS r GROUP BY e HAVING {total.top} > e"
    else:
        query = (g.m.where(*[c.dsl for c in outer]) if outer else g.m).select(combined.dsl)
        text = (f"m.where({', '.join(c.text for c in outer)})" if outer else "m") + f".select({combined.text})"
        sql = f"SELECT {combined.top} FROM ({rows}) AS r GROUP BY e"
    members = (f"{v.name} = {v.spec.name}.ref()\nu = {call.__name__}(m.select({v.name}.{a}), "
               f"m.where({cond.text.replace(vi, v.name)}).select({v.name}.{b}))")
    return Case("set_total_of_each_row", members + "\n" + text, query, sql)


form_set_total_of_each_row = _asked_once(_set_total_of_each_row, 1283)


# --- a hierarchy whose concepts assign their keys apart (``World.qualified``) ------------------------------


def _qualified_var(g, node, hub, hubs=0.3):
    """A variable over Node (every node and hub) or, at times, over Hub alone; its rows in the oracle are
    those of ``dq_nodes`` (of the concept ``Hub`` for a hub variable)."""
    v = g.var(hub if g.rng.random() < hubs else node)
    v.rows = f"dq_nodes AS {v.name}"
    v.only = f"{v.name}.c = 'Hub'" if v.spec is hub else None
    return v


def _qualified_name(v):
    return f"({v.name}.c || ':' || {v.name}.k)"


def _qualified_key(v):
    return Piece(v.ref.id, f"{v.name}.id", f"{v.name}.k", kind=INT_TYPE)


def _qualified_value(v):
    return Piece(v.ref.nw, f"{v.name}.nw", f"{v.name}.nw", kind=INT_TYPE)


def _qualified_call(links, u, v):
    return Piece(links(u.ref, v.ref), f"links({u.name}, {v.name})",
                 f"EXISTS (SELECT 1 FROM dq_edges AS e WHERE e.s = {_qualified_name(u)} AND e.t = {_qualified_name(v)})")


def _qualified_member(u):
    return Piece(u.ref.links, f"{u.name}.links",
                 f"EXISTS (SELECT 1 FROM dq_edges AS e WHERE e.s = {_qualified_name(u)} AND e.t IS NOT NULL)")


def _qualified_sql(variables, conds, items):
    where = [v.only for v in variables if v.only] + [c.top for c in conds]
    return (f"SELECT {', '.join(p.top for p in items)} FROM " + " CROSS JOIN ".join(v.rows for v in variables)
            + (f" WHERE {' AND '.join(where)}" if where else ""))


def _qualified_read(g):
    """A plain read of a relationship whose bridge names each end by its concept (``links(u, v)``), over a node
    and a hub that share a key number, beside conditions on the ends' values: each end is the entity its
    bridge row names, the node 12 and the hub 12 apart, a hub variable's rows the hubs'. The oracle reads the
    bridges' rows and the two tables."""
    node, hub, links, _ = g.w.qualified()
    u, v = _qualified_var(g, node, hub), _qualified_var(g, node, hub)
    conds = [_qualified_call(links, u, v)]
    for x in (u, v):
        if g.rng.random() < 0.4:
            conds.append(g.compare(_qualified_value(x), g.const(INT_TYPE)))
    g.rng.shuffle(conds)
    items = [_qualified_key(u), _qualified_key(v)]
    items += [_qualified_value(x) for x in (u, v) if g.rng.random() < 0.5]
    return g.case("qualified_read", [u, v], conds, items, sql=_qualified_sql([u, v], conds, items))


form_qualified_read = _asked_once(_qualified_read, 1303)


def _qualified_not(g):
    """``not_`` over such a relationship: of the call between two ends (``not_(links(u, v))``, at times with a
    condition on a value in the same ``not_``) or of an end's member (``not_(u.links)``), beside a condition
    of its own at times: every pair of entities (or entity) the bridges do not relate, the node 12 and the
    hub 12 apart."""
    node, hub, links, _ = g.w.qualified()
    u = _qualified_var(g, node, hub)
    if g.rng.random() < 0.4:
        variables, atoms = [u], [_qualified_member(u)]
    else:
        v = _qualified_var(g, node, hub)
        variables, atoms = [u, v], [_qualified_call(links, u, v)]
    if g.rng.random() < 0.3:
        atoms.append(g.compare(_qualified_value(g.rng.choice(variables)), g.const(INT_TYPE)))
    conds = [g.negate(atoms)]
    if g.rng.random() < 0.3:
        conds.append(g.compare(_qualified_value(u), g.const(INT_TYPE)))
    items = [_qualified_key(x) for x in variables] + ([_qualified_value(u)] if g.rng.random() < 0.5 else [])
    return g.case("qualified_not", variables, conds, items, sql=_qualified_sql(variables, conds, items))


form_qualified_not = _asked_once(_qualified_not, 1307)


def _qualified_count(g):
    """A count over such a relationship per one end (``count(u.links).per(u)`` over every entity, or
    ``count(v).per(u)`` under ``links(u, v)``) beside its key number (and value): one row per entity, the node
    12 and the hub 12 each with its own count."""
    node, hub, links, _ = g.w.qualified()
    u = _qualified_var(g, node, hub)
    items = [_qualified_key(u)] + ([_qualified_value(u)] if g.rng.random() < 0.5 else [])
    if g.rng.random() < 0.5:
        count = Piece(agg.count(u.ref.links).per(u.ref), f"count({u.name}.links).per({u.name})",
                      f"(SELECT count(e.t) FROM dq_edges AS e WHERE e.s = {_qualified_name(u)})", kind=INT_TYPE)
        variables, conds = [u], []
    else:
        v = _qualified_var(g, node, hub)
        count = Piece(agg.count(v.ref).per(u.ref), f"count({v.name}).per({u.name})",
                      f"(SELECT count(*) FROM {v.rows} JOIN dq_edges AS e ON e.t = {_qualified_name(v)} "
                      f"WHERE e.s = {_qualified_name(u)}" + (f" AND {v.only})" if v.only else ")"), kind=INT_TYPE)
        variables, conds = [u, v], [_qualified_call(links, u, v)]
    query = (g.m.where(*[c.dsl for c in conds]) if conds else g.m).select(*[p.dsl for p in items + [count]])
    # One row per entity u (of those the call relates, under it).
    where = [u.only] if u.only else []
    if conds:
        where.append(f"EXISTS (SELECT 1 FROM {v.rows} WHERE {conds[0].top}" + (f" AND {v.only})" if v.only else ")"))
    sql = (f"SELECT {', '.join(p.top for p in items + [count])} FROM {u.rows}"
           + (f" WHERE {' AND '.join(where)}" if where else ""))
    case = g.case("qualified_count", variables, conds, items + [count], query=query, sql=sql)
    case.parts = None
    return case


form_qualified_count = _asked_once(_qualified_count, 1319)


def _qualified_entities(g):
    """The entities of the Node concept as a read of it gives them, named by concept: the hubs are nodes."""
    return ({f"Node:{k}" for (k,) in g.m.con.execute("SELECT id FROM node").fetchall()}
            | {f"Hub:{k}" for (k,) in g.m.con.execute("SELECT id FROM hub").fetchall()})


def _qualified_walks(edges, starts, lo, hi, zero_starts):
    """Every walk of ``lo`` to ``hi`` edges over ``edges`` (pairs of names) from ``starts``, as tuples of
    names; a walk of no edge from each of ``zero_starts``."""
    out = [(n,) for n in sorted(zero_starts)] if lo == 0 else []
    frontier = [(s, t) for s, t in edges if s in starts]
    for hops in range(1, hi + 1):
        if hops >= lo:
            out += frontier
        frontier = [w + (t,) for w in frontier for s, t in edges if s == w[-1]]
    return out


def _values_sql(rows, width):
    if not rows:
        return "SELECT " + ", ".join("NULL" for _ in range(width)) + " WHERE FALSE"
    return "SELECT * FROM (VALUES " + ", ".join("(" + ", ".join(sql_literal(x) for x in r) + ")" for r in rows) + ")"


def _qualified_walk(g, from_hubs=False):
    """A walk over such a relationship (``m.path(u, Node.links.repeat(lo, hi), b).all_paths()``), from every
    node or from the hubs alone, counted per its node at one step (``count(p.path_id).per(p.nodes(i))``): the
    walk names each node by its concept, goes on from a hub along the hub's edges only, and its zero-hop starts
    are the start concept's entities (the hubs among them) and the nodes of the edges; from a hub variable it follows
    every pair after the first, in whichever bridge it is kept (the nodes' relationship is walked). The oracle
    enumerates the walks over the bridges' rows."""
    node, hub, links, edges = g.w.qualified()
    lo = g.rng.choice([1, 2]) if from_hubs else g.rng.choice([0, 1, 1, 2])
    hi = max(1, lo + g.rng.choice([0, 1]))
    step = g.rng.randint(0, hi)
    start = hub if from_hubs else node
    u, b = start.concept.ref(), node.concept.ref()
    p = g.m.path(u, links.repeat(lo, hi), b).all_paths()
    at = p.nodes(step)
    query = g.m.select(at, agg.count(p.path_id).per(at))
    names = {n for e in edges for n in e}
    starts = {n for n in names if n.startswith("Hub:")} if from_hubs else names | _qualified_entities(g)
    walks = _qualified_walks(edges, starts, lo, hi, starts)
    counts = {}
    for w in walks:
        if len(w) > step:
            counts[w[step]] = counts.get(w[step], 0) + 1
    text = "\n".join([f"u, b = {start.name}.ref(), Node.ref()",
                      f"p = m.path(u, Node.links.repeat({lo}, {hi}), b).all_paths()",
                      f"m.select(p.nodes({step}), count(p.path_id).per(p.nodes({step})))"])
    return Case("qualified_walk_from_hubs" if from_hubs else "qualified_walk", text, query,
                _values_sql(sorted(counts.items()), 2))


def _qualified_walk_from_hubs(g):
    return _qualified_walk(g, from_hubs=True)


form_qualified_walk = _asked_once(_qualified_walk, 1321)
form_qualified_walk_from_hubs = _asked_once(_qualified_walk_from_hubs, 1361)


def _qualified_rpq(g):
    """A regular path query over such a relationship (``m.rpq(start, rpq.plus(Node.links), ...)``) from the
    Node concept (its entities, the hubs among them), a start condition (every node of the key), a bare key number
    (every node of it) or a name (``'Hub:3'``, that one), reaching each node (``REACHABLE``) or the least
    number of edges to it (``ANY_SHORTEST``): its ``src`` and ``dst`` name each node by its concept."""
    from kelvo_duckdb import rpq
    from kelvo_duckdb.rpq import Selector
    node, hub, links, edges = g.w.qualified()
    names = sorted({n for e in edges for n in e})
    keys = sorted({int(n.split(":")[1]) for n in names})
    how = g.rng.choice(["concept", "condition", "key", "name"])
    selector = g.rng.choice(["REACHABLE", "ANY_SHORTEST"])
    kwargs = {"selector": getattr(Selector, selector)}
    if how == "concept":
        start = node.concept
        starts = _qualified_entities(g)
        start_text = "Node"
    elif how == "condition":
        k = g.rng.choice(keys)
        start, kwargs["start_where"] = node.concept, node.concept.id == k
        starts = {f"Node:{k}", f"Hub:{k}"}
        start_text = f"Node, start_where=Node.id == {k}"
    elif how == "key":
        start = sorted(g.rng.sample(keys, min(len(keys), g.rng.choice([1, 2]))))
        starts = {n for n in names if int(n.split(":")[1]) in start}
        start_text = repr(start)
    else:
        start = [g.rng.choice(names)]
        starts = set(start)
        start_text = repr(start)
    r = g.m.rpq(start, rpq.plus(links), **kwargs).paths()
    hops = {}
    for s in sorted(starts):
        frontier, seen = [s], {}
        depth = 0
        while frontier:
            depth += 1
            frontier = sorted({t for f in frontier for a, t in edges if a == f and t not in seen})
            for t in frontier:
                seen[t] = depth
        hops.update({(s, t): n for t, n in seen.items()})
    if selector == "REACHABLE":
        query, rows = g.m.select(r.src, r.dst), sorted(hops)
    else:
        query, rows = g.m.select(r.src, r.dst, r.length), sorted((s, t, n) for (s, t), n in hops.items())
    text = (f"r = m.rpq({start_text}, rpq.plus(Node.links), selector=Selector.{selector}).paths()\n"
            f"m.select(r.src, r.dst{', r.length' if selector != 'REACHABLE' else ''})")
    return Case("qualified_rpq", text, query, _values_sql(rows, 2 if selector == "REACHABLE" else 3))


form_qualified_rpq = _asked_once(_qualified_rpq, 1327)


# --- the world of values users meet (``World.typed``) ------------------------------------------------------

def _typed_const(g, kind, field=None, spec=None):
    """A constant of ``kind`` as users write it: a date, a timestamp, a decimal (or a plain number beside
    one), a Boolean, a text with quotes or spaces (a city for ``city``); most often a value ``field`` holds
    for some entity of ``spec``."""
    held = [r[field] for r in spec.rows if r.get(field) is not None] if spec is not None else []
    pool = {INT_TYPE: [0, 1, 2], STR_TYPE: CITIES if field == "city" else NOTES, DATE_TYPE: DATES,
            STAMP_TYPE: STAMPS, DECIMAL_TYPE: AMOUNTS + [1, 2.5], BOOL_TYPE: [True, False]}[kind]
    c = g.rng.choice(held if held and g.rng.random() < 0.6 else pool)
    return Piece(c, repr(c), sql_literal(c), kind=kind)


def _typed_compare(g, v, term=None):
    """A comparison of a field of ``v`` (or of ``term``, a traversal) with a constant of its kind; a Boolean
    by ``==`` or ``!=``."""
    left = term or g.prop(v)
    spec = v.spec if term is None else v.spec.fks[0].tgt
    op = g.rng.choice(["==", "!="]) if left.kind == BOOL_TYPE else None
    return g.compare(left, _typed_const(g, left.kind, left.text.rsplit(".", 1)[-1], spec), op)


def _typed_condition(g, v):
    """A comparison of one of ``v``'s fields, or of its shop's (``x.shop.opened``) for a sale."""
    if v.spec.fks and g.rng.random() < 0.3:
        return _typed_compare(g, v, g.traversal(v))
    return _typed_compare(g, v)


def _typed_items(g, v, most=2):
    """``v``'s identity fields and up to ``most`` other fields of it, each once."""
    fields = g.rng.sample(v.spec.props, g.rng.randint(1, most))
    return g.key_terms(v) + [Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=k) for f, k in fields]


def _typed_filter(g):
    """Comparisons of dates, timestamps, decimals, Booleans and texts with quotes or spaces with constants
    of their kinds, of a sale's or a shop's own fields (some missing for every sale) or through the sale's
    shop (identified by two fields), selecting the entity's identity fields and other values."""
    shop, sale, *_ = g.w.typed()
    v = g.var(sale if g.rng.random() < 0.75 else shop)
    conds = [_typed_condition(g, v) for _ in range(g.rng.choice([1, 1, 2]))]
    return g.case("typed_filter", [v], conds, _typed_items(g, v))


form_typed_filter = _asked_once(_typed_filter, 1409)


def _typed_not(g):
    """``not_`` over such values: of a comparison (a missing value under a negated equality, an empty text
    that is a value), of a traversal's comparison, or of a bridge call to or between concepts of two
    identity fields (``not_(credits(x, h))``, ``not_(supplies(h, k))``), beside a condition of its own at
    times."""
    shop, sale, _, credits, supplies = g.w.typed()
    r = g.rng.random()
    if r < 0.5:
        v = g.var(sale if g.rng.random() < 0.75 else shop)
        variables = [v]
        atoms = [_typed_condition(g, v) for _ in range(g.rng.choice([1, 1, 2]))]
    else:
        br = credits if r < 0.75 else supplies
        v, w = g.var(br.src), g.var(br.tgt)
        variables = [v, w]
        atoms = [g.bridge_call(v, w, br)] + ([_typed_compare(g, w)] if g.rng.random() < 0.3 else [])
    conds = [g.negate(atoms)] + ([_typed_compare(g, variables[0])] if g.rng.random() < 0.3 else [])
    items = [p for x in variables for p in g.key_terms(x)]
    if g.rng.random() < 0.5:
        items = _typed_items(g, variables[0], 1) + items[len(g.key_terms(variables[0])):]
    return g.case("typed_not", variables, conds, items)


form_typed_not = _asked_once(_typed_not, 1423)


def _typed_isin(g):
    """``f.isin([...])`` over dates, timestamps, decimals, Booleans, quoted texts and the cities of a
    two-field identity, beside a comparison at times."""
    shop, sale, *_ = g.w.typed()
    v = g.var(sale if g.rng.random() < 0.7 else shop)
    p = g.prop(v)
    field = p.text.rsplit(".", 1)[-1]
    values = []
    for _ in range(g.rng.randint(1, 3)):
        c = _typed_const(g, p.kind, field, v.spec).dsl
        if c not in values:
            values.append(c)
    cond = Piece(p.dsl.isin(values), f"{p.text}.isin({values!r})",
                 f"({p.top} IN ({', '.join(sql_literal(x) for x in values)}))")
    conds = [cond] + ([_typed_condition(g, v)] if g.rng.random() < 0.3 else [])
    return g.case("typed_isin", [v], conds, _typed_items(g, v, 1))


form_typed_isin = _asked_once(_typed_isin, 1427)


def _typed_bridge(g):
    """A bridge call to a concept of two identity fields (``credits(x, h)``) or between two of them
    (``supplies(h, k)``), beside comparisons of the ends' values, selecting both ends' identity fields."""
    shop, sale, _, credits, supplies = g.w.typed()
    br = g.rng.choice([credits, supplies])
    v, w = g.var(br.src), g.var(br.tgt)
    conds = [g.bridge_call(v, w, br)] + [_typed_condition(g, x) for x in (v, w) if g.rng.random() < 0.35]
    g.rng.shuffle(conds)
    items = g.key_terms(v) + _typed_items(g, w, 1)
    return g.case("typed_bridge", [v, w], conds, items)


form_typed_bridge = _asked_once(_typed_bridge, 1429)


_TYPED_MEASURES = (("count", None), ("sum", "amount"), ("min", "day"), ("max", "stamp"), ("count", "note"),
                   ("max", "gone"), ("min", "amount"), ("max", "note"))


def _typed_per_key(g):
    """Totals of sales per shop (an entity identified by two fields: ``.per(h)`` beside ``h.city, h.no``) or
    per its city (a text with quotes or spaces), under the sale's shop (``x.shop == h``) or ``credits(x,
    h)``: counts, sums of decimals, least and greatest dates, timestamps and texts, over a field no sale has
    at times."""
    shop, sale, _, credits, _ = g.w.typed()
    x, h = g.var(sale), g.var(shop)
    if g.rng.random() < 0.6:
        link = Piece(x.ref.shop == h.ref, f"{x.name}.shop == {h.name}", f'({x.name}."shop" = {h.name}.k)')
    else:
        link = g.bridge_call(x, h, credits)
    conds = [link] + ([_typed_compare(g, x)] if g.rng.random() < 0.4 else [])
    city, no = g.key_terms(h)
    by_entity = g.rng.random() < 0.6
    per, per_text = ((h.ref,), h.name) if by_entity else ((h.ref.city,), f"{h.name}.city")
    keys = [city, no] if by_entity else [city]
    items = []
    for fn, f in g.rng.sample(_TYPED_MEASURES, g.rng.randint(1, 2)):
        arg = x.ref if f is None else getattr(x.ref, f)
        items.append(Piece(getattr(agg, fn)(arg).per(*per), f"{fn}({x.name}{'' if f is None else '.' + f})"
                           f".per({per_text})", f"{fn}({x.name}.k)" if f is None else f'{fn}({x.name}."{f}")'))
    group = [Piece(None, "", f"{h.name}.k")] + keys if by_entity else keys
    case = g.case("typed_per_key", [x, h], conds, keys + items, group=group,
                  query=g.m.where(*[c.dsl for c in conds]).select(*[p.dsl for p in keys + items]))
    return case


form_typed_per_key = _asked_once(_typed_per_key, 1433)


def _typed_empty(g):
    """Queries over a concept that has no entity (``Void``): its values, a join of it with the sales, a
    count of it per sale in an embedded query (0 for each sale), and ``agg.not_exists`` of it (every sale)."""
    _, sale, void, *_ = g.w.typed()
    v, x = g.var(void), g.var(sale)
    shape = g.rng.choice(["values", "join", "count", "count", "not_exists", "not_exists"])
    if shape == "values":
        return g.case("typed_empty", [v], [], g.key_terms(v) + [g.prop(v)])
    link = Piece(v.ref.sale == x.ref, f"{v.name}.sale == {x.name}", f'({v.name}."sale" = {x.name}.k)')
    inner_from = f'FROM "{g.w.view(void)}" AS {v.name} WHERE {link.top}'
    if shape == "join":
        return g.case("typed_empty", [v, x], [link], g.key_terms(x) + [g.prop(v)])
    if shape == "count":
        dsl = g.m.where(link.dsl).select(agg.count(v.ref))
        counted = Piece(dsl, f"m.where({link.text}).select(count({v.name}))", f"(SELECT count(*) {inner_from})",
                        kind=INT_TYPE)
        case = g.case("typed_empty", [x], [], g.key_terms(x) + [counted])
        case.text = f"{v.name} = Void.ref()\n" + case.text
        return case
    dsl = agg.not_exists(g.m.where(link.dsl).select(v.ref.vid))
    cond = Piece(dsl, f"agg.not_exists(m.where({link.text}).select({v.name}.vid))",
                 f"NOT EXISTS (SELECT 1 {inner_from})")
    case = g.case("typed_empty", [x], [cond], _typed_items(g, x, 1))
    case.text = f"{v.name} = Void.ref()\n" + case.text
    return case


form_typed_empty = _asked_once(_typed_empty, 1439)


def _created_by_rules(g):
    """Queries of the entities that rules create (``Receipt.new(city=h.city, sid=x.sid, sale=x, ...)`` in a
    rule's head, a concept of two identity fields; ``Audit.new(city=r.city)`` from a rule reading the first):
    their fields, a join back to the sale they refer to, the audits, and a count of receipts per audit. The
    oracle computes the rules' rows from the raw tables."""
    receipt, audit, receipts, audits = g.w.created()
    _, sale, *_ = g.w.typed()
    r, a, x = receipt.ref(), audit.ref(), sale.concept.ref()
    shape = g.rng.choice(["fields", "sale", "audits", "per_audit"])
    if shape == "fields":
        query, text = g.m.select(r.city, r.sid, r.amount, r.day), "m.select(r.city, r.sid, r.amount, r.day)"
        sql = f"SELECT city, sid, amount, day FROM ({receipts})"
    elif shape == "sale":
        query = g.m.where(r.sale == x).select(x.sid, x.note, r.city)
        text = "m.where(r.sale == x).select(x.sid, x.note, r.city)"
        sql = f'SELECT x."sid", x."note", rc.city FROM ({receipts}) AS rc JOIN "dv_Sale" AS x ON x.k = rc.sale'
    elif shape == "audits":
        query, text, sql = g.m.select(a.city), "m.select(a.city)", audits
    else:
        query = g.m.where(r.city == a.city).select(a.city, agg.count(r).per(a))
        text = "m.where(r.city == a.city).select(a.city, count(r).per(a))"
        sql = (f"SELECT au.city, count(*) FROM ({audits}) AS au JOIN ({receipts}) AS rc ON rc.city = au.city "
               "GROUP BY au.city")
    return Case("created_by_rules", g.w.created_text + "\nx, r, a = Sale.ref(), Receipt.ref(), Audit.ref()\n" + text,
                _AfterTheRules(g.w, query), sql)


class _AfterTheRules:
    """A query of the entities rules create, answered after the world states those rules."""

    def __init__(self, world, query):
        self.world, self.query = world, query

    def to_df(self, **kwargs):
        self.world.state_created_rules()
        return self.query.to_df(**kwargs)


form_created_by_rules = _asked_once(_created_by_rules, 1447)


# --- calls of text, date and number functions, and queries as sets of values, over the typed world ------------

def _shop_field(g, x, f, kind):
    """``x.shop.f`` of a sale ``x``, ``f`` a field of its shop's (an identity field too): a join of the shop."""
    shop = x.spec.fks[0].tgt
    g.count += 1
    alias = f"h{g.count}"
    piece = Piece(getattr(x.ref.shop, f), f"{x.name}.shop.{f}", f'{alias}."{f}"',
                  joins=((alias, f'JOIN "{g.w.view(shop)}" AS {alias} ON {alias}.k = {x.name}."shop"'),), kind=kind)
    piece.scope = (f'"{g.w.view(shop)}" AS {alias}', f'{alias}.k = {x.name}."shop"')
    piece.required = (piece.top,)
    return piece


def _requiring(cond, *terms):
    """``cond`` (a comparison or a test of ``terms``), whose negation needs the value of each traversal the
    terms compute with: a function or arithmetic over a missing value does not satisfy it."""
    required = tuple(r for t in terms for r in getattr(t, "required", ()))
    if required and getattr(cond, "negated", None):
        present = " AND ".join(f"{r} IS NOT NULL" for r in required)
        cond.negated = cond.negated.replace(" AND NOT (", f" AND {present} AND NOT (", 1)
    return cond


def _own_field(v, f, kind):
    return Piece(getattr(v.ref, f), f"{v.name}.{f}", f'{v.name}."{f}"', kind=kind)


def _typed_field(g, v, kinds, through=0.3):
    """A field of ``v`` of one of ``kinds`` (its own, or its shop's for a sale, at times)."""
    shop = v.spec.fks[0].tgt if v.spec.fks else None
    if shop is not None and g.rng.random() < through and any(k in kinds for _, k in shop.keys + shop.props):
        f, k = g.rng.choice([(f, k) for f, k in shop.keys + shop.props if k in kinds])
        return _shop_field(g, v, f, k)
    f, k = g.rng.choice([(f, k) for f, k in v.spec.keys + v.spec.props if k in kinds])
    return _own_field(v, f, k)


def _joint_scope(scopes):
    """One scope reading the rows of all of ``scopes``: a value over two traversals (``x.a.f - x.b.g``, or
    the same one written twice, each under its own alias) needs every one of them in the FROM that reads it."""
    if len(scopes) == 1:
        return scopes[0]
    return (" CROSS JOIN ".join(s[0] for s in scopes), " AND ".join(s[1] for s in scopes))


def _call(name, dsl, args, sql, kind):
    """A call of the function ``name`` over pieces and constants: ``sql`` formats the pieces' SQL."""
    pieces = [a for a in args if isinstance(a, Piece)]
    text = f"{name}(" + ", ".join(a.text if isinstance(a, Piece) else repr(a) for a in args) + ")"
    piece = Piece(dsl, text, sql.format(*[p.top for p in pieces]), joins=sum((p.joins for p in pieces), ()),
                  kind=kind)
    scopes = [p.scope for p in pieces if getattr(p, "scope", None)]
    piece.required = tuple(r for p in pieces for r in getattr(p, "required", ()))
    if scopes:
        piece.scope = _joint_scope(scopes)
        if kind == BOOL_TYPE:
            # A test of a traversal's value, in a local scope and under not_: it needs that value.
            piece.local = _exists(scopes, piece.top)
            piece.negated = _exists(scopes, f"NOT ({piece.top})")
            _requiring(piece, piece)
    return piece


_FRAGMENTS = ["t", "O'", " ", "a", '"', "", "Z\u00fc", "\\", "it", "p"]


def _text_value(g, t):
    """A text function of the text ``t``, as a value."""
    choice = g.rng.choice(["upper", "lower", "strip", "length", "replace", "substring", "concat", "left"])
    if choice == "upper":
        return _call("upper", strings.upper(t.dsl), [t], "upper({})", STR_TYPE)
    if choice == "lower":
        return _call("lower", strings.lower(t.dsl), [t], "lower({})", STR_TYPE)
    if choice == "strip":
        return _call("strip", strings.strip(t.dsl), [t], "trim({})", STR_TYPE)
    if choice == "length":
        return _call("length", strings.length(t.dsl), [t], "length({})", INT_TYPE)
    if choice == "replace":
        return _call("replace", strings.replace(t.dsl, " ", "_"), [t, " ", "_"], "replace({}, ' ', '_')", STR_TYPE)
    if choice == "substring":
        n = g.rng.choice([None, 1, 3])
        dsl = strings.substring(t.dsl, 2) if n is None else strings.substring(t.dsl, 2, n)
        return _call("substring", dsl, [t, 2] + ([] if n is None else [n]),
                     "substring({}, 2)" if n is None else f"substring({{}}, 2, {n})", STR_TYPE)
    if choice == "concat":
        c = g.rng.choice(_FRAGMENTS)
        return _call("concat", strings.concat(t.dsl, c), [t, c], "concat({}, " + sql_literal(c) + ")", STR_TYPE)
    n = g.rng.choice([0, 1, 2])
    return _call("left", strings.left(t.dsl, n), [t, n], f"left({{}}, {n})", STR_TYPE)


def _text_condition(g, t):
    """A test of the text ``t``: a prefix, a suffix, a part, a pattern, or a function of it compared."""
    choice = g.rng.choice(["startswith", "endswith", "contains", "like", "compared", "compared"])
    c = g.rng.choice(_FRAGMENTS)
    if choice == "startswith":
        return _call("startswith", strings.startswith(t.dsl, c), [t, c], "starts_with({}, " + sql_literal(c) + ")",
                     BOOL_TYPE)
    if choice == "endswith":
        return _call("endswith", strings.endswith(t.dsl, c), [t, c], "ends_with({}, " + sql_literal(c) + ")",
                     BOOL_TYPE)
    if choice == "contains":
        return _call("contains", strings.contains(t.dsl, c), [t, c], "contains({}, " + sql_literal(c) + ")",
                     BOOL_TYPE)
    if choice == "like":
        pattern = g.rng.choice(["%a%", "_%", "%'%", "O%", "% %", "%"])
        return _call("like", strings.like(t.dsl, pattern), [t, pattern], "({} LIKE " + sql_literal(pattern) + ")",
                     BOOL_TYPE)
    value = _text_value(g, t)
    if value.kind == INT_TYPE:
        right = g.rng.choice([0, 1, 4, 6])
    else:
        right = g.rng.choice(CITIES + NOTES + [x.upper() for x in NOTES[:3]] + ["", "it's", "O'"])
    return _requiring(g.compare(value, Piece(right, repr(right), sql_literal(right), kind=value.kind)), value)


def _typed_text_calls(g):
    """Text functions (``upper``, ``lower``, ``strip``, ``length``, ``replace``, ``substring``, ``concat``,
    ``left``) of a sale's note, a shop's city or sign, or a sale's shop's, selected and compared, and the
    tests ``startswith``, ``endswith``, ``contains`` and ``like`` as filters, at times under ``not_``: over
    texts with quotes, spaces, a backslash, a letter outside ASCII, an empty text and missing ones."""
    shop, sale, *_ = g.w.typed()
    v = g.var(sale if g.rng.random() < 0.7 else shop)
    conds = []
    for _ in range(g.rng.choice([0, 1, 1, 2])):
        cond = _text_condition(g, _typed_field(g, v, (STR_TYPE,)))
        if g.rng.random() < 0.3:
            cond = g.negate([cond])
        conds.append(cond)
    items = g.key_terms(v) + [_text_value(g, _typed_field(g, v, (STR_TYPE,))) for _ in range(g.rng.randint(1, 2))]
    return g.case("typed_text_calls", [v], conds, items)


form_typed_text_calls = _asked_once(_typed_text_calls, 1451)


def _date_const(g, kind, as_text):
    c = g.rng.choice(DATES if kind == DATE_TYPE else STAMPS)
    if as_text:
        shown = c.isoformat() if kind == DATE_TYPE else c.isoformat(sep=" ")
        return shown, sql_literal(c)
    return c, sql_literal(c)


def _date_value(g, t):
    """A date function of the date or timestamp ``t``, as a value: its year, month or day, its distance in days
    (hours for a timestamp) from a constant (a date object or its text), or the start of its month."""
    choice = g.rng.choice(["year", "month", "day", "diff", "diff", "trunc"])
    if choice in ("year", "month", "day"):
        fn = {"year": dates.year, "month": dates.month, "day": dates.day}[choice]
        return _call(choice, fn(t.dsl), [t], choice + "({})", INT_TYPE)
    if choice == "diff":
        part = "day" if t.kind == DATE_TYPE or g.rng.random() < 0.5 else "hour"
        c, c_sql = _date_const(g, t.kind, g.rng.random() < 0.5)
        if g.rng.random() < 0.5:
            return _call("date_diff", dates.date_diff(part, t.dsl, c), [part, t, c],
                         f"date_diff('{part}', {{}}, {c_sql})", INT_TYPE)
        return _call("date_diff", dates.date_diff(part, c, t.dsl), [part, c, t],
                     f"date_diff('{part}', {c_sql}, {{}})", INT_TYPE)
    return _call("date_trunc", dates.date_trunc("month", t.dsl), ["month", t], "date_trunc('month', {})", t.kind)


def _typed_date_calls(g):
    """Date functions (``year``, ``month``, ``day``, ``date_diff``, ``date_trunc``) of a sale's date and
    timestamp, a shop's opening day or a sale's shop's, selected and compared with numbers (a truncated date
    with a date), at times under ``not_``: over leap days, the turn of a year and missing values."""
    shop, sale, *_ = g.w.typed()
    v = g.var(sale if g.rng.random() < 0.75 else shop)
    conds = []
    for _ in range(g.rng.choice([0, 1, 1, 2])):
        value = _date_value(g, _typed_field(g, v, (DATE_TYPE, STAMP_TYPE)))
        if value.kind == INT_TYPE:
            right = g.rng.choice({"year": [1999, 2024], "month": [1, 2, 3], "day": [1, 29, 31]}.get(
                value.text.split("(")[0], [-60, 0, 1, 59, 1440]))
            right = Piece(right, repr(right), sql_literal(right), kind=INT_TYPE)
        else:
            c, c_sql = _date_const(g, DATE_TYPE, False)
            right = Piece(c, repr(c), c_sql, kind=value.kind)
        cond = _requiring(g.compare(value, right), value)
        if g.rng.random() < 0.3:
            cond = g.negate([cond])
        conds.append(cond)
    items = g.key_terms(v) + [_date_value(g, _typed_field(g, v, (DATE_TYPE, STAMP_TYPE)))
                              for _ in range(g.rng.randint(1, 2))]
    return g.case("typed_date_calls", [v], conds, items)


form_typed_date_calls = _asked_once(_typed_date_calls, 1453)


def _number_term(g, v, kinds=(INT_TYPE, DECIMAL_TYPE)):
    """A number of ``v`` (a sale's decimal, identity, missing integer, or its shop's number) or a constant of
    another kind of number."""
    r = g.rng.random()
    if r < 0.6:
        return _typed_field(g, v, kinds, through=0.25)
    c = g.rng.choice([1, 2, 10, 0.5, 1.25, 10.5, 2.0, Decimal("10.50"), Decimal("1.25"), Decimal("-3.10")])
    return Piece(c, repr(c), sql_literal(c), kind=DECIMAL_TYPE if isinstance(c, Decimal) else
                 INT_TYPE if isinstance(c, int) else FLOAT_TYPE)


def _mixes_decimal_and_float(x, y):
    kinds = {type(x), type(y)}
    return kinds == {Decimal, float}


def _arith(g, a, b):
    op = g.rng.choice(["+", "-", "*"])
    if _mixes_decimal_and_float(a.dsl, b.dsl):
        # Two constants are computed in Python, which has no sum of a Decimal and a float.
        b = Piece(2, "2", "2", kind=INT_TYPE)
    dsl = {"+": lambda x, y: x + y, "-": lambda x, y: x - y, "*": lambda x, y: x * y}[op](a.dsl, b.dsl)
    piece = Piece(dsl, f"({a.text} {op} {b.text})", f"({a.top} {op} {b.top})", joins=a.joins + b.joins,
                  kind=FLOAT_TYPE)
    scopes = [p.scope for p in (a, b) if getattr(p, "scope", None)]
    piece.required = tuple(r for p in (a, b) for r in getattr(p, "required", ()))
    if scopes:
        piece.scope = _joint_scope(scopes)
    return piece


def _typed_mixed_numbers(g):
    """Comparisons across kinds of numbers: a decimal (``Number.size(10, 2)``) with an integer, a float or a
    decimal constant, an integer field with a float one (of the generated model's concepts), and sums,
    differences and products of them, compared and selected, at times under ``not_``."""
    shop, sale, *_ = g.w.typed()
    if g.rng.random() < 0.3:
        v = g.var()
        ints, floats = [g.prop(v, INT_TYPE)], [g.prop(v, FLOAT_TYPE)]
        if ints[0] is not None and floats[0] is not None:
            left, right = ints[0], floats[0]
            if g.rng.random() < 0.5:
                left, right = right, left
            if g.rng.random() < 0.4:
                right = _arith(g, right, Piece(2.5, "2.5", "2.5", kind=FLOAT_TYPE))
            cond = g.compare(left, right)
            if g.rng.random() < 0.3:
                cond = g.negate([cond])
            items = g.key_terms(v) + [_arith(g, ints[0], floats[0])]
            return g.case("typed_mixed_numbers", [v], [cond], items)
    v = g.var(sale)
    conds = []
    for _ in range(g.rng.choice([1, 1, 2])):
        a = _typed_field(g, v, (INT_TYPE, DECIMAL_TYPE), through=0.25)
        b = _number_term(g, v, (INT_TYPE,) if a.kind == DECIMAL_TYPE else (DECIMAL_TYPE,))
        if g.rng.random() < 0.35:
            b = _arith(g, b, _number_term(g, v))
        cond = _requiring(g.compare(a, b), a, b)
        if g.rng.random() < 0.3:
            cond = g.negate([cond])
        conds.append(cond)
    items = g.key_terms(v) + [_arith(g, _typed_field(g, v, (DECIMAL_TYPE,), 0), _number_term(g, v))
                              for _ in range(g.rng.randint(0, 2))]
    return g.case("typed_mixed_numbers", [v], conds, items or g.key_terms(v))


form_typed_mixed_numbers = _asked_once(_typed_mixed_numbers, 1459)


def _typed_isin_query(g):
    """``f.isin(<query>)``, ``f.not_in(<query>)`` and ``not_(f.isin(<query>))`` over the typed world: the
    query's values missing at times (a shop's sign), none at all (the reasons of ``Void``, which has no
    entity, or a filter nothing passes), entities of two identity fields (``x.shop.isin(m.where(...).select(h))``),
    or numbers of another kind (a decimal among integers); ``not_in`` ignores a missing value among the
    query's values, and a row's own missing value is in no set but outside an empty one."""
    shop, sale, void, credits, _ = g.w.typed()
    x = g.var(sale)
    shape = g.rng.choice(["texts", "texts", "empty", "entities", "entities", "numbers"])
    u = g.var(shop if shape in ("texts", "entities") else void if shape == "empty" else sale)
    inner, inner_vars = [], [u]
    if shape == "texts":
        term, value = _own_field(x, "note", STR_TYPE), _own_field(u, g.rng.choice(["sign", "city"]), STR_TYPE)
        if g.rng.random() < 0.5:
            inner = [_typed_compare(g, u)]
    elif shape == "empty":
        term, value = _own_field(x, "note", STR_TYPE), _own_field(u, "reason", STR_TYPE)
    elif shape == "entities":
        term = Piece(x.ref.shop, f"{x.name}.shop", f'{x.name}."shop"')
        value = Piece(u.ref, u.name, f"{u.name}.k")
        if g.rng.random() < 0.6:
            inner = [_typed_compare(g, u)]
        else:
            y = g.var(sale)
            inner_vars.append(y)
            inner = [g.bridge_call(y, u, credits)]
    else:
        a, b = g.rng.sample(["amount", "sid", "gone"], 2)
        term = _own_field(x, a, DECIMAL_TYPE if a == "amount" else INT_TYPE)
        value = _own_field(u, b, DECIMAL_TYPE if b == "amount" else INT_TYPE)
        if g.rng.random() < 0.5:
            inner = [_typed_compare(g, u)]
    froms = [f'"{g.w.view(y.spec)}" AS {y.name}' for y in inner_vars]
    sql = f"SELECT {value.top} AS x FROM {' CROSS JOIN '.join(froms)}" + (
        f" WHERE {' AND '.join(c.top for c in inner)}" if inner else "")
    query = g.m.where(*[c.dsl for c in inner]).select(value.dsl) if inner else g.m.select(value.dsl)
    qtext = (f"m.where({', '.join(c.text for c in inner)}).select({value.text})" if inner
             else f"m.select({value.text})")
    how = g.rng.choice(["isin", "not_in", "not_isin"])
    if how == "isin":
        cond = Piece(term.dsl.isin(query), f"{term.text}.isin({qtext})", f"({term.top} IN ({sql}))")
    else:
        present = f"SELECT x FROM ({sql}) AS s WHERE x IS NOT NULL"
        dsl = term.dsl.not_in(query) if how == "not_in" else not_(term.dsl.isin(query))
        said = f"{term.text}.not_in({qtext})" if how == "not_in" else f"not_({term.text}.isin({qtext}))"
        cond = Piece(dsl, said, f"({term.top} NOT IN ({present}))")
    conds = [cond] + ([_typed_compare(g, x)] if g.rng.random() < 0.3 else [])
    case = g.case("typed_isin_query", [x], conds, _typed_items(g, x, 1))
    case.text = "\n".join(f"{y.name} = {y.spec.name}.ref()" for y in inner_vars) + "\n" + case.text
    return case


form_typed_isin_query = _asked_once(_typed_isin_query, 1471)


# The window functions of one value per row, their SQL and whether their argument must be a number: a value
# of a row before or after, of the first, last or n-th row, a running total, a total of the partition.
_ROW_WINDOWS = (("lag", "lag", False), ("lead", "lead", False), ("first_value", "first_value", False),
                ("last_value", "last_value", False), ("nth_value", "nth_value", False),
                ("cumsum_asc", "sum", True), ("cummax_asc", "max", False), ("cummin_asc", "min", False),
                ("sum_over", "sum", True), ("count_over", "count", False), ("min_over", "min", False),
                ("max_over", "max", False), ("avg_over", "avg", True), ("row_number", "row_number", False))


def _window_values(g):
    """A window function of one value per row (``lag``/``lead`` with an offset and a default, ``first_value``,
    ``last_value``, ``nth_value``, running totals ``cumsum_asc``/``cummax_asc``/``cummin_asc``, totals of the
    partition ``sum_over``/``count_over``/``min_over``/``max_over``/``avg_over``, ``row_number``) over v's
    rows in the order of values that tie and missing ones (ascending or ``desc``, missing last), the identity
    fields last; ``.per()`` a value of v, the entity a key link reaches (``v.fk == w``) or a value of it, or
    no partition; beside a comparison of v at times (its own random stream)."""
    fn, sql_fn, numeric = g.rng.choice(_ROW_WINDOWS)
    specs = [c for c in g.w.concepts if any(k in (INT_TYPE, FLOAT_TYPE) for _, k in c.all_props())]
    v = g.var(g.rng.choice(specs)) if numeric else g.var()
    variables, conds, partition, per_text, per = [v], [], None, "", None
    shape = g.rng.choice(["none", "own", "entity", "target_value"] if v.spec.all_fks() else ["none", "own"])
    if shape in ("entity", "target_value"):
        fk = g.rng.choice(v.spec.all_fks())
        w = _target(g, fk.tgt)
        variables.append(w)
        conds.append(_fk_eq(g, v, fk, w))
        if shape == "entity":
            per, per_text, partition = w.ref, w.name, f"{w.name}.k"
        else:
            q = g.prop(w)
            per, per_text, partition = q.dsl, q.text, q.top
    elif shape == "own":
        q = g.prop(v)
        per, per_text, partition = q.dsl, q.text, q.top
    if g.rng.random() < 0.4:
        conds.append(g.plain_compare(v))
    arg = g.prop(v, g.rng.choice([k for k in (INT_TYPE, FLOAT_TYPE) if g.prop(v, k) is not None])) if numeric \
        else g.prop(v)
    sorts = [g.prop(v) for _ in range(g.rng.randint(1, 2))] + g.key_terms(v)
    directions = [g.rng.choice(["asc", "desc"]) for _ in sorts[:-len(g.key_terms(v))]] + \
        ["asc"] * len(g.key_terms(v))
    sort_dsl = [getattr(agg, d)(s.dsl) if d == "desc" or g.rng.random() < 0.3 else s.dsl
                for s, d in zip(sorts, directions)]
    sort_text = ", ".join(f"desc({s.text})" if d == "desc" else s.text for s, d in zip(sorts, directions))
    order = ", ".join(f"{s.top} {d.upper()} NULLS LAST" for s, d in zip(sorts, directions))
    extra, extra_sql, frame = {}, "", ""
    if fn in ("lag", "lead"):
        offset = g.rng.choice([1, 1, 2])
        default = g.rng.choice([None, None, {INT_TYPE: 0, FLOAT_TYPE: -1.0, STR_TYPE: "none"}[arg.kind]])
        extra = {"offset": offset, **({} if default is None else {"default": default})}
        extra_sql = f", {offset}" + ("" if default is None else f", {sql_literal(default)}")
        dsl = getattr(agg, fn)(arg.dsl, *sort_dsl, **extra)
    elif fn == "nth_value":
        n = g.rng.choice([1, 2, 3])
        dsl, extra_sql = agg.nth_value(arg.dsl, n, *sort_dsl), f", {n}"
        frame = " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING"
    elif fn in ("first_value", "last_value"):
        dsl = getattr(agg, fn)(arg.dsl, *sort_dsl)
        frame = " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING"
    elif fn.startswith("cum"):
        dsl = getattr(agg, fn)(arg.dsl, *sort_dsl)
        frame = " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW"
    elif fn == "row_number":
        dsl = agg.row_number(*sort_dsl)
    else:
        dsl, order, sort_text = getattr(agg, fn)(arg.dsl), "", ""
    if per is not None:
        dsl = dsl.per(per)
    over = " ".join(part for part in (f"PARTITION BY {partition}" if partition else "",
                                      f"ORDER BY {order}{frame}" if order else "") if part)
    args_sql = "" if fn == "row_number" else arg.top + extra_sql
    text = (f"{fn}({', '.join(t for t in ([] if fn == 'row_number' else [arg.text]) + ([sort_text] if sort_text else []))}"
            + "".join(f", {k}={val!r}" for k, val in extra.items()) + ")" + (f".per({per_text})" if per_text else ""))
    window = Piece(dsl, text, f"{sql_fn}({args_sql}) OVER ({over})")
    return g.case("window_values", variables, conds, g.key_terms(v) + [window])


form_window_values = _asked_once(_window_values, 1481)


def _sale_call(g, x):
    """A value of the sale ``x`` computed by a function (a text's, a date's) or arithmetic (a decimal with an
    integer or a float), maybe of its shop's."""
    r = g.rng.random()
    if r < 0.35:
        return _text_value(g, _typed_field(g, x, (STR_TYPE,), through=0.2))
    if r < 0.7:
        return _date_value(g, _typed_field(g, x, (DATE_TYPE, STAMP_TYPE), through=0.2))
    return _arith(g, _own_field(x, "amount", DECIMAL_TYPE), _number_term(g, x))


def _typed_call_totals(g):
    """Totals of computed values (``sum(x.amount * 2)``, ``max(length(x.note))``, ``min(date_diff(...))``,
    ``count(distinct(lower(x.note)))``, ``avg(x.amount + x.sid)``) and counts of sales, per the sale's shop (an
    entity of two identity fields, ``.per(h)`` beside ``h.city, h.no``), per its city, per a computed value of
    the sale's (``.per(year(x.day))``, ``.per(lower(x.note))``, the value selected) or over every sale, at times
    under a comparison of the sale: each group's total over its rows, a missing computed value a group of its
    own (its own random stream)."""
    shop, sale, *_ = g.w.typed()
    x, h = g.var(sale), g.var(shop)
    shape = g.rng.choice(["entity", "city", "call", "call", "none"])
    variables, conds = [x], []
    if shape in ("entity", "city"):
        variables.append(h)
        conds.append(Piece(x.ref.shop == h.ref, f"{x.name}.shop == {h.name}", f'({x.name}."shop" = {h.name}.k)'))
    if g.rng.random() < 0.35:
        conds.append(_typed_compare(g, x))
    if shape == "entity":
        keys = g.key_terms(h)
        per, per_text, group = (h.ref,), h.name, [Piece(None, "", f"{h.name}.k")] + keys
    elif shape == "city":
        keys = [g.key_terms(h)[0]]
        per, per_text, group = (keys[0].dsl,), keys[0].text, keys
    elif shape == "call":
        call = _sale_call(g, x)
        while call.joins:
            call = _sale_call(g, x)
        keys, per, per_text, group = [call], (call.dsl,), call.text, [call]
    else:
        keys, per, per_text, group = [], (), "", None
    items = []
    for _ in range(g.rng.randint(1, 2)):
        fn = g.rng.choice(["count", "count_distinct", "sum", "min", "max", "avg"])
        if fn == "count":
            dsl, text, sql = agg.count(x.ref), f"count({x.name})", f"count(DISTINCT {x.name}.k)"
        else:
            value = _sale_call(g, x)
            while value.joins or (fn in ("sum", "avg") and value.kind not in (INT_TYPE, FLOAT_TYPE)):
                value = _sale_call(g, x)
            if fn == "count_distinct":
                dsl, text = agg.count(distinct(value.dsl)), f"count(distinct({value.text}))"
                sql = f"count(DISTINCT {value.top})"
            else:
                dsl, text, sql = getattr(agg, fn)(value.dsl), f"{fn}({value.text})", f"{fn}({value.top})"
        if per:
            dsl, text = dsl.per(*per), f"{text}.per({per_text})"
        items.append(Piece(dsl, text, sql))
    query = (g.m.where(*[c.dsl for c in conds]) if conds else g.m).select(*[p.dsl for p in keys + items])
    return g.case("typed_call_totals", variables, conds, keys + items, group=group, query=query)


form_typed_call_totals = _asked_once(_typed_call_totals, 1483)


def _typed_lookup(g):
    """Entities looked up by their identity in filters: ``x.shop == Shop.lookup(city=..., no=...)`` (two
    fields, a text with quotes or spaces), its negation (which holds for a sale without a shop), ``credits(x,
    Shop.lookup(...))``, ``x == Sale.lookup(sid=...)``, and ``isin``/``not_in``/``not_(isin)`` of a list of
    lookups, one of which may name no entity (each lookup on its own), beside a comparison at times (its own
    random stream). Inside an arm of ``|`` or under ``not_`` a lookup may name no entity: its comparison or
    call is false there alone (the other arm answers, the negation holds)."""
    shop, sale, _, credits, _ = g.w.typed()
    x = g.var(sale)
    S, T = shop.concept, sale.concept

    def a_shop(anything=False):
        if anything and g.rng.random() < 0.3:
            return ("nowhere", 1)
        return g.rng.choice(shop.rows)["__key"]

    def looked_up(key):
        city, no = key
        sql = f'(SELECT k FROM "{g.w.view(shop)}" WHERE city = {sql_literal(city)} AND "no" = {no})'
        return S.lookup(city=city, no=no), f"Shop.lookup(city={city!r}, no={no})", sql

    def equal(key):
        dsl, text, sql = looked_up(key)
        return Piece(x.ref.shop == dsl, f"{x.name}.shop == {text}", f'({x.name}."shop" IN {sql})')

    def credited(key):
        dsl, text, sql = looked_up(key)
        return Piece(credits.rel(x.ref, dsl), f"credits({x.name}, {text})",
                     f'EXISTS (SELECT 1 FROM "db_credits" AS c WHERE c.s = {x.name}.k AND c.t IN {sql})')

    def the_sale(sid):
        return Piece(x.ref == T.lookup(sid=sid), f"{x.name} == Sale.lookup(sid={sid})", f"({x.name}.k = {sid})")

    def either(a, b):
        return Piece(a.dsl | b.dsl, f"({a.text}) | ({b.text})", f"({a.local} OR {b.local})")

    def negated(a, sql):
        return Piece(not_(a.dsl), f"not_({a.text})", sql)

    shape = g.rng.choice(["eq", "not_eq", "bridge", "sale", "isin", "isin", "not_in", "not_isin",
                          "eq_or", "bridge_or", "sale_or", "not_bridge"])
    if shape in ("eq", "not_eq"):
        key = a_shop(anything=shape == "not_eq")
        cond = equal(key)
        if shape == "not_eq":
            cond = negated(cond, f'({x.name}."shop" IS NULL OR {x.name}."shop" NOT IN {looked_up(key)[2]})')
    elif shape == "bridge":
        cond = credited(a_shop())
    elif shape == "sale":
        cond = the_sale(g.rng.choice(sale.rows)["sid"])
    elif shape == "eq_or":
        other = equal(a_shop(anything=True)) if g.rng.random() < 0.5 else _typed_compare(g, x)
        cond = either(equal(a_shop(anything=True)), other)
    elif shape == "bridge_or":
        cond = either(credited(a_shop(anything=True)), credited(a_shop(anything=True)))
    elif shape == "sale_or":
        cond = either(the_sale(g.rng.choice(sale.rows)["sid"]), the_sale(99))
    elif shape == "not_bridge":
        cond = credited(a_shop(anything=True))
        cond = negated(cond, f"(NOT {cond.top})")
    else:
        keys = []
        for _ in range(g.rng.randint(1, 3)):
            key = a_shop(anything=True)
            if key not in keys:
                keys.append(key)
        found = [looked_up(k) for k in keys]
        items, text = [f[0] for f in found], "[" + ", ".join(f[1] for f in found) + "]"
        named = " UNION ".join(f[2][1:-1] for f in found)
        if shape == "isin":
            cond = Piece(x.ref.shop.isin(items), f"{x.name}.shop.isin({text})", f'({x.name}."shop" IN ({named}))')
        else:
            dsl = x.ref.shop.not_in(items) if shape == "not_in" else not_(x.ref.shop.isin(items))
            said = f"{x.name}.shop.not_in({text})" if shape == "not_in" else f"not_({x.name}.shop.isin({text}))"
            cond = Piece(dsl, said, f'({x.name}."shop" NOT IN ({named}))')
    conds = [cond] + ([_typed_compare(g, x)] if g.rng.random() < 0.3 else [])
    return g.case("typed_lookup", [x], conds, _typed_items(g, x, 1))


form_typed_lookup = _asked_once(_typed_lookup, 1487)


def _typed_lookup_scopes(g):
    """Entities looked up by their identity (a shop's two fields, or none) in scopes of their own beyond a
    query's arms: in an arm of a count's own condition per the sale's shop (``credits(x, L)``, ``x.shop != L``
    beside a comparison), in the arms of a case chain (``m.where(c).select(1) | m.where(d).select(2) | 0``),
    under ``not_`` of an inequality or of a comparison with a value no sale has (unknown: left out where the
    look-up names an entity), under ``not_sql`` of an equality (a sale without a shop left out), in the filter
    of an existence test of a query reading the outer row, selected beside an existence test, and under
    ``not_``/``not_sql`` of a comparison of the sale's shop's number (a sale without a shop left out). Where the
    look-up names none its condition is false there alone (its own random stream)."""
    shop, sale, _, credits, _ = g.w.typed()
    x = g.var(sale)
    S, T = shop.concept, sale.concept
    shops, sales = g.w.view(shop), g.w.view(sale)

    def a_shop():
        return ("nowhere", 1) if g.rng.random() < 0.35 else g.rng.choice(shop.rows)["__key"]

    def looked_up(key):
        city, no = key
        where = f'city = {sql_literal(city)} AND "no" = {no}'
        return (S.lookup(city=city, no=no), f"Shop.lookup(city={city!r}, no={no})",
                f'(SELECT k FROM "{shops}" WHERE {where})', f'EXISTS (SELECT 1 FROM "{shops}" WHERE {where})')

    def equal(key):
        dsl, text, sql, _ = looked_up(key)
        return Piece(x.ref.shop == dsl, f"{x.name}.shop == {text}", f'({x.name}."shop" IN {sql})')

    def other(key):
        dsl, text, sql, named = looked_up(key)
        return Piece(x.ref.shop != dsl, f"{x.name}.shop != {text}",
                     f'EXISTS (SELECT 1 FROM "{shops}" AS l WHERE l.k IN {sql} AND l.k <> {x.name}."shop")')

    def credited(key):
        dsl, text, sql, _ = looked_up(key)
        return Piece(credits.rel(x.ref, dsl), f"credits({x.name}, {text})",
                     f'EXISTS (SELECT 1 FROM "db_credits" AS c WHERE c.s = {x.name}.k AND c.t IN {sql})')

    shape = g.rng.choice(["count_arm", "case", "not_other", "not_unknown", "not_sql_equal", "exists_outer",
                          "beside_exists", "not_traversal"])
    if shape == "count_arm":
        h = g.var(shop)
        key = a_shop()
        inner = credited(key) if g.rng.random() < 0.5 else other(key)
        compared = _typed_compare(g, x)
        arm = Piece(inner.dsl | compared.dsl, f"({inner.text}) | ({compared.text})",
                    f"({inner.local} OR {compared.local})")
        link = Piece(x.ref.shop == h.ref, f"{x.name}.shop == {h.name}", f'({x.name}."shop" = {h.name}.k)')
        keys = g.key_terms(h)
        counted = Piece(agg.count(x.ref).per(h.ref).where(arm.dsl),
                        f"count({x.name}).per({h.name}).where({arm.text})",
                        f"count(DISTINCT CASE WHEN {arm.local} THEN {x.name}.k END)")
        query = g.m.where(link.dsl).select(*[p.dsl for p in keys], counted.dsl)
        group = [Piece(None, "", f"{h.name}.k")] + keys
        return g.case("typed_lookup_scopes", [x, h], [link], keys + [counted], group=group, query=query)
    if shape == "case":
        key = a_shop()
        first = g.rng.choice([equal, credited, "not_equal"])
        if first == "not_equal":
            cond = equal(key)
            cond = Piece(not_(cond.dsl), f"not_({cond.text})",
                         f'({x.name}."shop" IS NULL OR {x.name}."shop" NOT IN {looked_up(key)[2]})')
        else:
            cond = first(key)
        then = _typed_compare(g, x)
        chain = g.m.where(cond.dsl).select(1) | g.m.where(then.dsl).select(2) | 0
        item = Piece(chain, f"m.where({cond.text}).select(1) | m.where({then.text}).select(2) | 0",
                     f"CASE WHEN {cond.local} THEN 1 WHEN {then.local} THEN 2 ELSE 0 END")
        return g.case("typed_lookup_scopes", [x], [], g.key_terms(x) + [item])
    if shape == "not_other":
        key = a_shop()
        cond = other(key)
        cond = Piece(not_(cond.dsl), f"not_({cond.text})",
                     f'(NOT {looked_up(key)[3]} OR {x.name}."shop" IN {looked_up(key)[2]})')
    elif shape == "not_unknown":
        sid = g.rng.choice([99] + [r["sid"] for r in sale.rows])
        named = f'(SELECT "amount" FROM "{sales}" WHERE k = {sid})'
        cond = Piece(not_(x.ref.gone < T.lookup(sid=sid).amount),
                     f"not_({x.name}.gone < Sale.lookup(sid={sid}).amount)",
                     f'(NOT EXISTS (SELECT 1 FROM "{sales}" WHERE k = {sid}) OR NOT ({x.name}."gone" < {named}))')
    elif shape == "not_sql_equal":
        cond = equal(a_shop())
        cond = Piece(not_sql(cond.dsl), f"not_sql({cond.text})", f"(NOT {cond.top})")
    elif shape == "not_traversal":
        # The sale's shop's number compared with a looked-up shop's: unknown where the sale has no shop.
        key = a_shop()
        dsl, text, _, named = looked_up(key)
        city, no = key
        number = f'(SELECT "no" FROM "{shops}" WHERE city = {sql_literal(city)} AND "no" = {no})'
        own = f'(SELECT h."no" FROM "{shops}" AS h WHERE h.k = {x.name}."shop")'
        atom = Piece(x.ref.shop.no > dsl.no, f"{x.name}.shop.no > {text}.no", f"({named} AND {own} > {number})")
        if g.rng.random() < 0.3:
            other_arm = _typed_compare(g, x)
            atom = Piece(atom.dsl | other_arm.dsl, f"({atom.text}) | ({other_arm.text})",
                         f"({atom.local} OR {other_arm.local})")
        negate, name = (not_sql, "not_sql") if g.rng.random() < 0.3 else (not_, "not_")
        cond = Piece(negate(atom.dsl), f"{name}({atom.text})", f"(NOT {atom.local})")
    elif shape == "exists_outer":
        cond = credited(a_shop())
        y = T.ref()
        cond = Piece(agg.exists(g.m.where(y == x.ref).select(y.sid)).where(cond.dsl),
                     f"exists(m.where(y == {x.name}).select(y.sid)).where({cond.text})", cond.top)
    else:
        k = S.ref()
        tested = Piece(agg.exists(k).where(credits.rel(x.ref, k)), f"exists(k).where(credits({x.name}, k))",
                       f'EXISTS (SELECT 1 FROM "db_credits" AS c WHERE c.s = {x.name}.k)')
        return g.case("typed_lookup_scopes", [x], [tested], g.key_terms(x) + [equal(a_shop())])
    conds = [cond] + ([_typed_compare(g, x)] if g.rng.random() < 0.3 else [])
    return g.case("typed_lookup_scopes", [x], conds, _typed_items(g, x, 1))


form_typed_lookup_scopes = _asked_once(_typed_lookup_scopes, 1489)


def _traverse_case_arms(g):
    """A case chain whose arms read a traversal (``v.fk.f``, or ``v.fk.fk2.f`` of two steps) nothing else of
    the query reads: in the first arm's condition (compared with a constant, or under ``not_`` of an order or
    an inequality; a second arm on v's own value sometimes after it) or as an arm's value, selected or
    compared with a constant among the query's conditions (always, on the rule road). A row whose traversal
    reaches nothing (or reads a missing value) takes the next arm's value: the traversal is an optional source
    (LEFT JOIN) of the rows. An arm's value is sometimes a field of an entity looked up instead, naming none at
    times: an optional source made for the arms, so a condition reading the chain still filters the rows."""
    v, fk = _fk_var(g)
    steps = [fk]
    if fk.tgt.all_fks() and g.rng.random() < 0.35:
        steps.append(g.rng.choice(fk.tgt.all_fks()))
    f, k = g.rng.choice(steps[-1].tgt.all_props())
    joins, owner, dsl, text = [], f'{v.name}."{fk.name}"', v.ref, v.name
    for step in steps:
        g.count += 1
        alias = f"h{g.count}"
        joins.append((alias, f'LEFT JOIN "{g.w.view(step.tgt)}" AS {alias} ON {alias}.k = {owner}'))
        owner = f'{alias}."{steps[len(joins)].name}"' if len(joins) < len(steps) else None
        dsl, text = getattr(dsl, step.name), f"{text}.{step.name}"
    t = Piece(getattr(dsl, f), f"{text}.{f}", f'{joins[-1][0]}."{f}"', kind=k)
    joins = tuple(joins)
    if g.rng.random() < 0.6:
        negated = g.rng.random() < 0.4
        compared = g.compare(t, g.const(k), op=g.rng.choice(["<", ">", "!="]) if negated else None)
        cond = Piece(not_(compared.dsl), f"not_({compared.text})", f"(NOT {compared.top})") if negated \
            else compared
        then = g.plain_compare(v) if g.rng.random() < 0.5 else None
        chain = g.m.where(cond.dsl).select(1)
        chain_text = f"m.where({cond.text}).select(1)"
        arms = f"WHEN {cond.top} THEN 1"
        if then is not None:
            chain = chain | g.m.where(then.dsl).select(2)
            chain_text += f" | m.where({then.text}).select(2)"
            arms += f" WHEN {then.top} THEN 2"
        item = Piece(chain | 0, chain_text + " | 0", f"CASE {arms} ELSE 0 END", joins=joins, kind=INT_TYPE)
    else:
        if g.rng.random() < 0.4:
            # The arm's value a field of an entity looked up by its identity instead (one no entity holds,
            # sometimes): missing where it names none, or holds no value, as a traversal reaching nothing.
            t, joins = _looked_up_field(g, steps[-1].tgt), ()
            k = t.kind
        arm = g.plain_compare(v)
        c = g.const(k)
        item = Piece(g.m.where(arm.dsl).select(t.dsl) | c.dsl, f"m.where({arm.text}).select({t.text}) | {c.text}",
                     f"coalesce(CASE WHEN {arm.top} THEN {t.top} END, {c.top})", joins=joins, kind=k)
    # On the rule road the chain is a condition of the body: a selected chain is no plain value of a head.
    if g.rng.random() < 0.5 and not g.rules:
        return g.case("traverse_case_arms", [v], [], g.key_terms(v) + [item])
    return g.case("traverse_case_arms", [v], [g.compare(item, g.const(item.kind), op=g.rng.choice(["==", "!="]))],
                  g.key_terms(v))


form_traverse_case_arms = _asked_once(_traverse_case_arms, 1494)


def _lookup_equality_values(g):
    """A sale's equality with entities looked up by their identity, selected as a value: ``x.shop == L`` (L on
    either side) where L names one shop, none, or several (by its city alone), or ``x == Sale.lookup(sid=...)``
    naming a sale or none; beside the sale's identity, maybe another of its values and a comparison of its own.
    The value holds where the sale (its shop) is among those L names, and is missing for a sale without a shop
    where L names any; on the rule road it is an entity's field of the rule's head (its own random stream)."""
    shop, sale, *_ = g.w.typed()
    x = g.var(sale)
    S, T = shop.concept, sale.concept
    shops = g.w.view(shop)
    shape = g.rng.choice(["one", "one", "left", "none", "several", "sale"])
    if shape == "sale":
        sid = g.rng.choice(sale.rows)["sid"] if g.rng.random() < 0.8 else 99
        item = Piece(x.ref == T.lookup(sid=sid), f"{x.name} == Sale.lookup(sid={sid})", f"({x.name}.k = {sid})",
                     kind=BOOL_TYPE)
    else:
        if shape == "several":
            city = g.rng.choice(shop.rows)["__key"][0]
            dsl, text = S.lookup(city=city), f"Shop.lookup(city={city!r})"
            where = f"city = {sql_literal(city)}"
        else:
            city, no = ("nowhere", 1) if shape == "none" else g.rng.choice(shop.rows)["__key"]
            dsl, text = S.lookup(city=city, no=no), f"Shop.lookup(city={city!r}, no={no})"
            where = f'city = {sql_literal(city)} AND "no" = {no}'
        sql = f'({x.name}."shop" IN (SELECT k FROM "{shops}" WHERE {where}))'
        if shape == "left":
            item = Piece(dsl == x.ref.shop, f"{text} == {x.name}.shop", sql, kind=BOOL_TYPE)
        else:
            item = Piece(x.ref.shop == dsl, f"{x.name}.shop == {text}", sql, kind=BOOL_TYPE)
    items = (_typed_items(g, x, 1) if g.rng.random() < 0.5 else g.key_terms(x)) + [item]
    conds = [_typed_compare(g, x)] if g.rng.random() < 0.3 else []
    return g.case("lookup_equality_values", [x], conds, items)


form_lookup_equality_values = _asked_once(_lookup_equality_values, 1497)


def _looked_up_field(g, spec):
    """A field of the entity of ``spec`` looked up by its identity, sometimes one no entity holds; its SQL a
    query of the concept's view, missing where the look-up names none."""
    root = spec.root()
    held = [r["__key"] for r in g.w.entities(spec)]
    key = g.rng.choice(held) if held and g.rng.random() < 0.6 else (("w", 9) if root.composite else (99,))
    f, k = g.rng.choice(spec.all_props())
    fields = [name for name, _ in root.keys]
    where = " AND ".join(f'"{n}" = {sql_literal(value)}' for n, value in zip(fields, key))
    named = ", ".join(f"{n}={value!r}" for n, value in zip(fields, key))
    return Piece(getattr(g.w.lookup(spec, key), f), f"{spec.name}.lookup({named}).{f}",
                 f'(SELECT "{f}" FROM "{g.w.view(spec)}" WHERE {where})', kind=k)


FORMS = {
    "filter": form_filter,
    "cross": form_cross,
    "fk_join": form_fk_join,
    "fk_key_only": form_fk_key_only,
    "key_lookup": form_key_lookup,
    "key_join": form_key_join,
    "exists_related": form_exists_related,
    "traverse": form_traverse,
    "traverse_default": form_traverse_default,
    "bridge": form_bridge,
    "value": form_value,
    "value_shared": form_value_shared,
    "not": form_not,
    "or": form_or,
    "not_traverse": form_not_traverse,
    "not_traverse_and": form_not_traverse_and,
    "or_traverse": form_or_traverse,
    "not_traverse_twice": form_not_traverse_twice,
    "not_isin_traverse": form_not_isin_traverse,
    "not_eq_traverse_right": form_not_eq_traverse_right,
    "agg_per_traversal_entity": form_agg_per_traversal_entity,
    "not_local": form_not_local,
    "presence": form_presence,
    "isin": form_isin,
    "optional": form_optional,
    "optional_first": form_optional_first,
    "optional_count": form_optional_count,
    "optional_source": form_optional_source,
    "optional_required_call": form_optional_required_call,
    "optional_fk_source": form_optional_fk_source,
    "agg": form_agg,
    "agg_member": form_agg_member,
    "value_var": form_value_var,
    "agg_total": form_agg_total,
    "agg_fallback": form_agg_fallback,
    "agg_per_concept": form_agg_per_concept,
    "agg_per_traversal": form_agg_per_traversal,
    "agg_per_key": form_agg_per_key,
    "agg_threshold_scalar": form_agg_threshold_scalar,
    "rank": form_rank,
    "topk": form_topk,
    "topk_embedded": form_topk_embedded,
    "agg_filter_embedded": form_agg_filter_embedded,
    "distinct": form_distinct,
    "setop": form_setop,
    "setop_not": form_setop_not,
    "nested": form_nested,
    "embedded_select": form_embedded_select,
    "embedded_filter": form_embedded_filter,
    "embedded_compare": form_embedded_compare,
    "embedded_arith": form_embedded_arith,
    "embedded_agg": form_embedded_agg,
    "embedded_per_key": form_embedded_per_key,
    "isin_query": form_isin_query,
    "weighted_value": form_weighted_value,
    "weighted_local": form_weighted_local,
    "indexed": form_indexed,
    "not_member_local": form_not_member_local,
    "embedded_not": form_embedded_not,
    "embedded_agg_selected": form_embedded_agg_selected,
    "embedded_agg_totals": form_embedded_agg_totals,
    "embedded_outer_agg": form_embedded_outer_agg,
    "embedded_not_traverse": form_embedded_not_traverse,
    "not_fk_local": form_not_fk_local,
    "new_filter": form_new_filter,
    "split_per": form_split_per,
    "split_per_tied": form_split_per_tied,
    "exists_per": form_exists_per,
    "partition": form_partition,
    "topk_agg": form_topk_agg,
    "topk_agg_filtered": form_topk_agg_filtered,
    "topk_agg_per": form_topk_agg_per,
    "setop_totals": form_setop_totals,
    "split_per_distinct_item": form_split_per_distinct_item,
    "topk_distinct": form_topk_distinct,
    "top_distinct": form_top_distinct,
    "row_aggregate": form_row_aggregate,
    "row_aggregate_value_key": form_row_aggregate_value_key,
    "row_aggregate_nested": form_row_aggregate_nested,
    "graph_outer": form_graph_outer,
    "agg_beside_pair": form_agg_beside_pair,
    "exists_query": form_exists_query,
    "exists_filtered": form_exists_filtered,
    "embedded_distinct": form_embedded_distinct,
    "embedded_agg_per_own": form_embedded_agg_per_own,
    "value_bound_per": form_value_bound_per,
    "row_aggregate_filtered": form_row_aggregate_filtered,
    "agg_optional_own": form_agg_optional_own,
    "walk_aggregate": form_walk_aggregate,
    "two_aggs_optional_own": form_two_aggs_optional_own,
    "exists_optional_own": form_exists_optional_own,
    "own_beside_count": form_own_beside_count,
    "optional_member_path": form_optional_member_path,
    "row_aggregate_member": form_row_aggregate_member,
    "totals_apart": form_totals_apart,
    "optional_required_ends": form_optional_required_ends,
    "group_aggregate_member": form_group_aggregate_member,
    "not_member_path": form_not_member_path,
    "optional_required_compare": form_optional_required_compare,
    "optional_call": form_optional_call,
    "optional_call_beside_its_variable": form_optional_call_beside_its_variable,
    "optional_call_beside_a_filtered_variable": form_optional_call_beside_a_filtered_variable,
    "scoped_optional_call": form_scoped_optional_call,
    "optional_call_across": form_optional_call_across,
    "exists_optional_end": form_exists_optional_end,
    "count_condition_groups": form_count_condition_groups,
    "window_over_groups": form_window_over_groups,
    "totals_beside_key_counts": form_totals_beside_key_counts,
    "top_tied_key_counts": form_top_tied_key_counts,
    "per_total_beside_values": form_per_total_beside_values,
    "window_beside_row_groups": form_window_beside_row_groups,
    "reach_alone": form_reach_alone,
    "condition_key_groups": form_condition_key_groups,
    "per_totals_in_a_value": form_per_totals_in_a_value,
    "key_total_beside_row_values": form_key_total_beside_row_values,
    "ordered_reach_groups": form_ordered_reach_groups,
    "condition_key_plain_items": form_condition_key_plain_items,
    "lone_bound_per": form_lone_bound_per,
    "rollup_reach": form_rollup_reach,
    "key_total_heads": form_key_total_heads,
    "own_key_total_beside_row_values": form_own_key_total_beside_row_values,
    "references_reused": form_references_reused,
    "limit_by_key_rows": form_limit_by_key_rows,
    "limit_by_unrelated_values": form_limit_by_unrelated_values,
    "key_reach_over_rows": form_key_reach_over_rows,
    "call_filter_beside_its_target": form_call_filter_beside_its_target,
    "walk_step_totals": form_walk_step_totals,
    "call_filter_condition_beside_its_target": form_call_filter_condition_beside_its_target,
    "limit_beside_totals_of_the_keys": form_limit_beside_totals_of_the_keys,
    "rollup_own_variable": form_rollup_own_variable,
    "walk_step_rows": form_walk_step_rows,
    "bridge_filter_condition_beside_its_target": form_bridge_filter_condition_beside_its_target,
    "rollup_levels_ordered": form_rollup_levels_ordered,
    "zero_count_beside_row_values": form_zero_count_beside_row_values,
    "ordered_beside_totals_without_per": form_ordered_beside_totals_without_per,
    "rollup_unrelated_levels": form_rollup_unrelated_levels,
    "member_filter_per_value": form_member_filter_per_value,
    "member_filter_per_identity": form_member_filter_per_identity,
    "values_of_totals_beside_groups": form_values_of_totals_beside_groups,
    "limit_by_values_beside_own_counts": form_limit_by_values_beside_own_counts,
    "count_condition_beside_totals": form_count_condition_beside_totals,
    "values_mixing_totals": form_values_mixing_totals,
    "unrelated_groups_ordered": form_unrelated_groups_ordered,
    "limit_by_an_unnamed_variable": form_limit_by_an_unnamed_variable,
    "mixed_totals_beside_groups": form_mixed_totals_beside_groups,
    "count_condition_of_its_own": form_count_condition_of_its_own,
    "totals_beside_identity_keys": form_totals_beside_identity_keys,
    "limit_by_an_unnamed_variable_beside_keys_alone": form_limit_by_an_unnamed_variable_beside_keys_alone,
    "filtered_zero_count_beside_groups": form_filtered_zero_count_beside_groups,
    "limit_by_a_value_of_the_keys": form_limit_by_a_value_of_the_keys,
    "value_across_beside_totals": form_value_across_beside_totals,
    "conditions_on_totals_beside_groups": form_conditions_on_totals_beside_groups,
    "value_of_a_total_and_keys": form_value_of_a_total_and_keys,
    "totals_compared_with_totals": form_totals_compared_with_totals,
    "value_bound_to_a_total_beside_totals": form_value_bound_to_a_total_beside_totals,
    "parameters_beside_unrelated_groups": form_parameters_beside_unrelated_groups,
    "rollup_own_values": form_rollup_own_values,
    "per_totals_of_unrelated_groups": form_per_totals_of_unrelated_groups,
    "bound_total_inside_and": form_bound_total_inside_and,
    "setop_pair_totals": form_setop_pair_totals,
    "binding_inside_its_arm": form_binding_inside_its_arm,
    "one_variable_bound_in_each_arm": form_one_variable_bound_in_each_arm,
    "bound_total_in_a_disjunction": form_bound_total_in_a_disjunction,
    "totals_per_different_keys": form_totals_per_different_keys,
    "set_total_of_each_row": form_set_total_of_each_row,
    "bound_total_beside_its_groups_value": form_bound_total_beside_its_groups_value,
    "qualified_read": form_qualified_read,
    "qualified_not": form_qualified_not,
    "qualified_count": form_qualified_count,
    "qualified_walk": form_qualified_walk,
    "qualified_walk_from_hubs": form_qualified_walk_from_hubs,
    "qualified_rpq": form_qualified_rpq,
    "typed_filter": form_typed_filter,
    "typed_not": form_typed_not,
    "typed_isin": form_typed_isin,
    "typed_bridge": form_typed_bridge,
    "typed_per_key": form_typed_per_key,
    "typed_empty": form_typed_empty,
    "created_by_rules": form_created_by_rules,
    "typed_text_calls": form_typed_text_calls,
    "typed_date_calls": form_typed_date_calls,
    "typed_mixed_numbers": form_typed_mixed_numbers,
    "typed_isin_query": form_typed_isin_query,
    "window_values": form_window_values,
    "typed_call_totals": form_typed_call_totals,
    "typed_lookup": form_typed_lookup,
    "typed_lookup_scopes": form_typed_lookup_scopes,
    "existence_tests_joined": form_existence_tests_joined,
    "traverse_case_arms": form_traverse_case_arms,
    "lookup_equality_values": form_lookup_equality_values,
    "keyed_twice": form_keyed_twice,
    "value_twice": form_value_twice,
    "optional_value_call": form_optional_value_call,
    "agg_value_call": form_agg_value_call,
    "value_call_tests": form_value_call_tests,
    "value_beside_property": form_value_beside_property,
    "not_beside_optional": form_not_beside_optional,
    "values_chained_from_a_call": form_values_chained_from_a_call,
    "aggregate_filters_equating_a_value": form_aggregate_filters_equating_a_value,
    "negation_among_aggregate_filters": form_negation_among_aggregate_filters,
    "optional_value_among_aggregate_filters": form_optional_value_among_aggregate_filters,
    "own_value_negation": form_own_value_negation,
    "own_values_of_two_negations": form_own_values_of_two_negations,
    "value_call_of_an_expression": form_value_call_of_an_expression,
}

# Forms asked once per model, in the first round, and never drawn after it: each generates from a stream of its
# own, so that adding it left every other query of a seed as it was.
ASKED_ONCE = ("agg_beside_pair", "exists_filtered", "embedded_distinct", "embedded_agg_per_own",
              "value_bound_per", "agg_optional_own", "row_aggregate_filtered", "walk_aggregate",
              "two_aggs_optional_own", "exists_optional_own", "own_beside_count", "optional_member_path",
              "row_aggregate_member", "totals_apart", "optional_required_ends", "group_aggregate_member",
              "not_member_path", "optional_required_compare", "count_condition_groups",
              "window_over_groups", "totals_beside_key_counts", "top_tied_key_counts", "per_total_beside_values",
              "window_beside_row_groups", "reach_alone", "condition_key_groups", "per_totals_in_a_value",
              "key_total_beside_row_values", "ordered_reach_groups", "condition_key_plain_items",
              "lone_bound_per", "rollup_reach", "key_total_heads", "own_key_total_beside_row_values",
              "references_reused", "limit_by_key_rows", "limit_by_unrelated_values",
              "key_reach_over_rows", "call_filter_beside_its_target", "walk_step_totals",
              "call_filter_condition_beside_its_target", "limit_beside_totals_of_the_keys",
              "rollup_own_variable", "walk_step_rows",
              "bridge_filter_condition_beside_its_target", "rollup_levels_ordered",
              "zero_count_beside_row_values",
              "ordered_beside_totals_without_per",
              "rollup_unrelated_levels",
              "member_filter_per_value",
              "member_filter_per_identity",
              "values_of_totals_beside_groups",
              "limit_by_values_beside_own_counts",
              "count_condition_beside_totals",
              "values_mixing_totals",
              "unrelated_groups_ordered",
              "limit_by_an_unnamed_variable",
              "mixed_totals_beside_groups",
              "count_condition_of_its_own",
              "totals_beside_identity_keys",
              "limit_by_an_unnamed_variable_beside_keys_alone",
              "filtered_zero_count_beside_groups",
              "limit_by_a_value_of_the_keys",
              "value_across_beside_totals",
              "conditions_on_totals_beside_groups",
              "value_of_a_total_and_keys",
              "totals_compared_with_totals",
              "value_bound_to_a_total_beside_totals",
              "parameters_beside_unrelated_groups",
              "rollup_own_values",
              "per_totals_of_unrelated_groups",
              "bound_total_inside_and",
              "setop_pair_totals",
              "binding_inside_its_arm",
              "bound_total_in_a_disjunction",
              "one_variable_bound_in_each_arm",
              "totals_per_different_keys",
              "set_total_of_each_row",
              "bound_total_beside_its_groups_value",
              "qualified_read", "qualified_not", "qualified_count", "qualified_walk",
              "qualified_walk_from_hubs", "qualified_rpq",
              "typed_filter", "typed_not", "typed_isin", "typed_bridge", "typed_per_key", "typed_empty",
              "created_by_rules", "typed_text_calls", "typed_date_calls", "typed_mixed_numbers",
              "typed_isin_query", "window_values", "typed_call_totals", "typed_lookup", "typed_lookup_scopes",
              "existence_tests_joined", "traverse_case_arms", "optional_call", "lookup_equality_values",
              "scoped_optional_call", "optional_call_across", "keyed_twice", "exists_optional_end",
              "value_twice", "optional_value_call", "agg_value_call", "value_call_tests", "value_beside_property",
              "not_beside_optional", "values_chained_from_a_call", "aggregate_filters_equating_a_value",
              "negation_among_aggregate_filters", "optional_value_among_aggregate_filters",
              "own_value_negation", "value_call_of_an_expression",
              "optional_call_beside_its_variable", "optional_call_beside_a_filtered_variable",
              "own_values_of_two_negations")

# Forms that expose faults of the compiler still open, each with the fault; the suite leaves them out.
KNOWN_FAULTS = {}


def enabled_forms():
    return [f for f in FORMS if f not in KNOWN_FAULTS]


# ---------------------------------------------------------------------------------------------------------
# Running
# ---------------------------------------------------------------------------------------------------------


@dataclass
class Outcome:
    seed: int
    index: int
    case: Case
    status: str  # "agree", "differ", "error", "refused" (see ANSWERED)
    expected: list = None
    got: list = None
    error: str = None
    optimizer: bool = True
    road: str = "query"
    rule: str = None  # the rule road: the rule stated and the writes made after it, as text
    wrote: bool = False  # the rule road: a write through m.con followed the rule, and was read after
    # A fatal error: the first query of the world whose statement failed fatally (an internal error of
    # DuckDB's, after which it refuses every statement of the database), when it was an earlier one.
    first_fatal: str = None


# What the error of a query that failed fatally says (its exception's name, then DuckDB's message), and what
# DuckDB says of every later statement of the database.
_FATAL_ERRORS = ("InternalException: ", "FatalException: ")
_INVALIDATED = "database has been invalidated because of a previous fatal error"


def _root_error(error):
    """DuckDB's own text of the error that invalidated the database, from the ``error`` of a later statement
    (the last of the nested "Original error" lines), or None."""
    found = [line.split("Original error:", 1)[1].strip() for line in error.splitlines() if "Original error:" in line]
    return found[-1].strip('"') if found else None


def _fatal_noted(outcomes):
    """``outcomes`` of one world, each that failed fatally after an earlier one did naming that earlier one."""
    first = None
    for outcome in outcomes:
        if outcome.error and any(name in outcome.error for name in _FATAL_ERRORS + (_INVALIDATED,)):
            if first is None:
                # Its own error, or (when a statement no query reports failed first) DuckDB's text of that one.
                root = _root_error(outcome.error)
                first = (f"query {outcome.index} form {outcome.case.form}"
                         f"{' (the rule road)' if outcome.road == 'rule' else ''}"
                         f"{'' if outcome.optimizer else ' (without the optimizer)'}: "
                         + (root if root else outcome.error.splitlines()[0])[:500]
                         + "\n    " + outcome.case.text.replace("\n", "\n    "))
            else:
                outcome.first_fatal = first
        yield outcome


def run_seed(seed, forms, queries=20, optimizers=(True,), stored_twice=False, world=None, roads=("query",),
             rule_forms=None):
    """Generates the world of ``seed`` and ``queries`` queries over ``forms``; yields an Outcome each.

    On the query road (``"query"`` in ``roads``) the same queries are asked once per entry of
    ``optimizers``, in turn, of the one world: true compiles them with the semantic rewrites, false
    without. On the rule road (``"rule"``), asked after it, ``queries`` queries over ``rule_forms``
    (by default the forms of ``forms`` in ``RULE_FORMS``) are stated as rules (see ``_ask_rules``); their
    draws are the query road's over those forms, so the query road asks what it asked without it.
    ``stored_twice`` lets some worlds store an entity in the subtype's table
    and its parent's. A ``world`` of ``seed`` built already is asked instead of a new one; either way it
    is closed at the end.
    """
    unknown = [road for road in roads if road not in ("query", "rule")]
    if unknown:
        raise ValueError(f"run_seed(roads={roads!r}): unknown road(s) {unknown}; the roads are 'query' and 'rule'")
    if world is None:
        world = World(seed, stored_twice=stored_twice)
    elif (world.seed, world.stored_twice) != (seed, stored_twice):
        world.close()
        raise ValueError(f"run_seed(seed={seed}, stored_twice={stored_twice}) was given the world of seed "
                         f"{world.seed} (stored_twice={world.stored_twice}): pass that world's own seed")
    try:
        problems = world.storage_differences()
        if problems:
            raise AssertionError(f"seed {seed}: loading differs from the generated data:\n" + "\n".join(problems))
        yield from _fatal_noted(_asked(world, seed, forms, queries, optimizers, roads, rule_forms))
    finally:
        world.close()


def _asked(world, seed, forms, queries, optimizers, roads, rule_forms):
    """The outcomes of ``run_seed`` over its ``world``, road by road."""
    for optimizer in optimizers if "query" in roads else ():
        world.model.use_query_optimizer = optimizer
        for outcome in _ask(world, seed, forms, queries):
            outcome.optimizer = optimizer
            yield outcome
    if "rule" in roads:
        chosen = [f for f in (forms if rule_forms is None else rule_forms) if f in RULE_FORMS]
        if not chosen:
            raise ValueError(f"run_seed(roads={roads!r}): none of the forms is stated as a rule; "
                             f"the rule road's forms are diffgen.RULE_FORMS")
        world.model.use_query_optimizer = True
        yield from _ask_rules(world, seed, chosen, queries)


def _generate(world, seed, forms, queries, rules=False):
    """The queries of ``seed`` over ``world`` as (index, case, generation error), the same ones each time
    (``rules``: drawn for the rule road, see ``QueryGen``)."""
    rng = random.Random(seed * 7919 + 1)
    gen = QueryGen(world, rng, rules=rules)
    drawn = [f for f in forms if f not in ASKED_ONCE] or forms
    for index in range(queries):
        form = forms[index % len(forms)] if len(forms) > 1 else forms[0]
        form = rng.choice(drawn) if index >= len(forms) else form
        try:
            yield index, FORMS[form](gen), None
        except Exception as exc:  # the generator's own fault: report it as an error of the form
            yield index, Case(form, "<generation failed>", None, ""), f"generation: {type(exc).__name__}: {exc}"


# DuckDB 1.x's deliminator rewrites a correlated "x <> outer.y" inside an EXISTS into "x IS DISTINCT FROM
# outer.y", which holds where outer.y is missing: there the oracle's SQL runs with that rewrite off.
_DUCKDB_2 = int(duckdb.__version__.split(".")[0]) >= 2

# The outcomes that pass: an answer equal to the oracle's, on every supported release. A refusal naming a
# later release that runs the query ("refused", on DuckDB 1.x) is counted apart, and fails as an error does.
ANSWERED = ("agree",)


# DuckDB 2.0's common sub-plan rewrite of a grouped join beside a correlated sub-query in its select list
# reads a column of one side under the other side's alias (``SELECT v.bw, w."by", (SELECT count(*) ... WHERE
# vx.bw IS NOT DISTINCT FROM v.bw) FROM b AS v, b AS w WHERE v."by" = w.bid GROUP BY v.bw, w."by"`` answers
# v."by" for w."by"): there the oracle's SQL runs with that rewrite off. Its statistics propagation folds a
# comparison of a sum over rows that come through a LEFT JOIN whose right side a filter proves empty, by a range
# of the summed values it gets wrong over a union of two tables (a concept's rows merged with its subtype's):
# ``2 > (SELECT sum(x.v) FROM (<b> UNION ALL <sb>) x LEFT JOIN a ON a.aid = x.f AND a.aid <= 2)`` holds of a
# total of 2 where every b.v is 0 (docs/compiler.md tells how the compiler writes such sums): it is off too.
_ORACLE_OPTIMIZERS_OFF = "common_subplan,statistics_propagation" if _DUCKDB_2 else "deliminator"


def oracle_rows(con, sql):
    """The rows of the oracle's ``sql`` on ``con``."""
    # The setting is the database's: the optimizers off before are off again after.
    before = con.execute("SELECT current_setting('disabled_optimizers')").fetchone()[0] or ""
    con.execute(f"SET disabled_optimizers = '{_ORACLE_OPTIMIZERS_OFF}'")
    try:
        return rows_of(con.execute(sql).df())
    finally:
        con.execute("SET disabled_optimizers = '%s'" % before.replace("'", "''"))


def _failed(exc):
    """The status of a query or rule the package refused with ``exc``."""
    return "refused" if not _DUCKDB_2 and "; DuckDB 2 runs it: pip install " in str(exc) else "error"


def _ask(world, seed, forms, queries):
    """The queries of ``seed`` over ``world``, generated anew (the same ones each time), and their outcomes.

    Every query's oracle rows are read first, then the package answers them one after another: a
    statement through ``m.con`` may write anything, so the package reads the whole database again
    after each one, which between every two questions would cost more than the questions themselves.
    Nothing writes meanwhile, so each answer is compared with rows of the same stored tables."""
    cases = []
    for index, case, failed in _generate(world, seed, forms, queries):
        expected = None if failed else oracle_rows(world.model.con, case.sql)
        cases.append((index, case, expected, failed))
    for index, case, expected, failed in cases:
        if failed is not None:
            yield Outcome(seed, index, case, "error", error=failed)
            continue
        try:
            got = rows_of(case.query.to_df() if case.params is None else case.query.to_df(params=case.params))
        except Exception as exc:
            yield Outcome(seed, index, case, _failed(exc), expected=expected, error=f"{type(exc).__name__}: {exc}")
            continue
        status = "agree" if got == expected else "differ"
        yield Outcome(seed, index, case, status, expected, got)


# ---------------------------------------------------------------------------------------------------------
# The rule road: a query's conditions stated as a rule
# ---------------------------------------------------------------------------------------------------------

# The forms whose queries select values of each row of their variables (properties, identity fields,
# traversals, value members, value variables; embedded queries and aggregates over them, alone or computed
# with, and aggregates weighing rows in a filter of their own) under conditions of any kind, with no
# grouping, window, distinct rows, top-k or set operation in the query itself. A case of one is stated as a
# rule when its projections are all such values (``_is_row_value``): the per-group shapes of optional_count
# and agg-like shapes without a filter are left out case by case. The forms of totals beside the values that
# group them (``GROUPED_TOTAL_FORMS``) are stated whole: the head groups its rows by those values, as the
# query does. Left out whole: the other forms of aggregates, windows, distinct rows, top-k and set
# operations, traverse_default (its value is a fallback, ``v.fk.p | c``, no plain value), and new_filter
# (``C.new(...)`` in a rule's body creates the entity, it does not look it up).
RULE_FORMS = (
    "filter", "cross", "fk_join", "fk_key_only", "key_lookup", "key_join", "exists_related", "traverse",
    "bridge", "value", "value_shared", "not", "or", "not_traverse", "not_traverse_and",
    "or_traverse", "not_traverse_twice", "not_isin_traverse", "not_eq_traverse_right", "not_local", "presence",
    "isin", "optional", "optional_first", "optional_count", "optional_source", "optional_required_call",
    "optional_fk_source", "value_var", "nested", "embedded_filter", "embedded_compare", "embedded_arith",
    "embedded_agg", "isin_query", "weighted_value", "weighted_local", "embedded_not", "embedded_outer_agg",
    "embedded_not_traverse", "not_fk_local", "not_member_local", "partition", "embedded_select",
    "embedded_agg_selected", "indexed", "agg_beside_pair", "exists_query", "exists_filtered", "embedded_distinct",
    "embedded_agg_per_own",
    "agg_optional_own", "two_aggs_optional_own", "exists_optional_own", "own_beside_count",
    "optional_member_path", "optional_required_ends", "group_aggregate_member", "not_member_path",
    "optional_call", "scoped_optional_call", "optional_call_across", "exists_optional_end", "key_total_heads",
    "conditions_on_totals_beside_groups",
    "limit_by_a_value_of_the_keys",
    "value_across_beside_totals", "value_of_a_total_and_keys", "value_bound_to_a_total_beside_totals",
    "per_totals_of_unrelated_groups",
    "bound_total_inside_and", "binding_inside_its_arm", "bound_total_in_a_disjunction",
    "one_variable_bound_in_each_arm", "totals_per_different_keys", "bound_total_beside_its_groups_value",
    "qualified_read", "qualified_not",
    "typed_filter", "typed_not", "typed_isin", "typed_bridge", "typed_empty",
    "typed_text_calls", "typed_date_calls", "typed_mixed_numbers", "typed_isin_query", "typed_lookup",
    "typed_lookup_scopes", "existence_tests_joined", "traverse_case_arms", "lookup_equality_values",
    "keyed_twice", "value_twice", "optional_value_call", "agg_value_call", "value_call_tests",
    "value_beside_property",
    "not_beside_optional",
    "values_chained_from_a_call",
    "aggregate_filters_equating_a_value",
    "negation_among_aggregate_filters", "optional_value_among_aggregate_filters",
    "own_value_negation", "value_call_of_an_expression",
    "optional_call_beside_its_variable", "optional_call_beside_a_filtered_variable",
    "own_values_of_two_negations",
)

# Forms whose aggregates per keys stand beside values that the groups of those keys do not hold: each is one
# value per row of the query (over its rows sharing the keys), as a rule's head writes it.
PER_ROW_AGGREGATE_FORMS = ("agg_beside_pair", "embedded_agg_per_own", "own_beside_count", "key_total_heads",
                           "value_call_tests")

# Forms whose totals stand beside the values of the rows that group them (of one variable, of variables that
# nothing relates, or the value a total is per): a head of those values and totals groups its rows by the
# values, as the query does, each total over its group's rows.
GROUPED_TOTAL_FORMS = ("conditions_on_totals_beside_groups", "limit_by_a_value_of_the_keys",
                       "value_across_beside_totals", "value_of_a_total_and_keys",
                       "value_bound_to_a_total_beside_totals", "per_totals_of_unrelated_groups",
                       "bound_total_inside_and", "group_aggregate_member", "bound_total_beside_its_groups_value",
                       "existence_tests_joined")

# Forms whose rule road exposes a fault still open, each with the fault; the suite's rule road leaves
# them out.
RULE_KNOWN_FAULTS = {}

_TYPES = {INT_TYPE: Integer, STR_TYPE: String, FLOAT_TYPE: Float, DATE_TYPE: Date, STAMP_TYPE: DateTime,
          DECIMAL_TYPE: _DECIMAL, BOOL_TYPE: Boolean}
_TYPE_NAMES = {INT_TYPE: "Integer", STR_TYPE: "String", FLOAT_TYPE: "Float", DATE_TYPE: "Date",
               STAMP_TYPE: "DateTime", DECIMAL_TYPE: "Number.size(10, 2)", BOOL_TYPE: "Boolean"}


def rule_forms():
    return [f for f in RULE_FORMS if f not in RULE_KNOWN_FAULTS]


def _holds_query(node, depth=0):
    """Whether an embedded query stands in ``node``'s tree of operands (as a value, or aggregated)."""
    if node is None or depth > 32 or isinstance(node, (str, bytes, int, float, bool)):
        return False
    if type(node).__name__ in ("Query", "UnionQuery", "UnionColumnReference"):
        return True
    if isinstance(node, (list, tuple)):
        return any(_holds_query(item, depth + 1) for item in node)
    fields = getattr(node, "__dict__", None) or {}
    if "concept_ref" in fields or "concept" in fields:
        return False
    return any(_holds_query(fields[slot], depth + 1) for slot in ("left", "right", "expr", "arg", "args", "arms")
               if slot in fields)


def _is_row_value(dsl):
    """Whether a selected value is one value per row of the query's variables: a plain value, a value
    holding an embedded query (one value per row, correlated or not), or an aggregate weighing rows in a
    filter of its own (``fn(x).where(rates(v, w, x)).per(v)``, one value per v)."""
    if isinstance(dsl, (PropertyReference, PrimitiveReference)):
        return True
    if type(dsl).__name__ == "AggregateExpression" and getattr(dsl, "_filters", None):
        return True
    return _holds_query(dsl)


# Forms whose selected values are calls of functions or arithmetic over values of each row (``upper(x.note)``,
# ``x.amount * 2``, ``n + n2``): one value per row too, which the rule's head computes.
ROW_CALL_FORMS = ("typed_text_calls", "typed_date_calls", "typed_mixed_numbers", "keyed_twice")

# Forms whose selected values include a comparison with entities looked up by their identity: one value per
# row too, which the rule's head holds as an equality with the look-up.
LOOKUP_EQUALITY_FORMS = ("lookup_equality_values",)


def _is_row_call(dsl):
    """Whether ``dsl`` is a value of each row computed by functions or arithmetic from plain values and
    constants."""
    if isinstance(dsl, (PropertyReference, PrimitiveReference)):
        return True
    if isinstance(dsl, FunctionCallExpression):
        return all(_is_row_call(a) for a in dsl.args)
    if isinstance(dsl, Expression):
        return dsl.op in ("+", "-", "*", "/") and _is_row_call(dsl.left) and _is_row_call(dsl.right)
    return isinstance(dsl, (str, int, float, Decimal, dt.date))


def states_as_rule(case):
    """Whether the rule road states ``case`` as a rule: a form of ``RULE_FORMS`` built from its parts,
    selecting values of each row only."""
    if case.form not in RULE_FORMS or case.parts is None:
        return False
    _, _, projections = case.parts
    return bool(projections) and all(_is_row_value(p.dsl) or case.form in PER_ROW_AGGREGATE_FORMS
                                     or case.form in GROUPED_TOTAL_FORMS
                                     or (case.form in ROW_CALL_FORMS and _is_row_call(p.dsl))
                                     or case.form in LOOKUP_EQUALITY_FORMS for p in projections)


def _kinds(con, case):
    """The type of each selected value: the piece's own, else the oracle's column type."""
    described = con.execute(f"DESCRIBE {case.sql}").fetchall()
    kinds = []
    for piece, row in zip(case.parts[2], described):
        column_type = str(row[1]).upper()
        if piece.kind:
            kinds.append(piece.kind)
        elif column_type in ("DOUBLE", "FLOAT", "REAL") or column_type.startswith("DECIMAL"):
            kinds.append(FLOAT_TYPE)
        elif column_type in ("BIGINT", "INTEGER", "HUGEINT", "SMALLINT", "TINYINT"):
            kinds.append(INT_TYPE)
        else:
            kinds.append(STR_TYPE)
    return kinds


def _oracle_set(world, case):
    """The oracle's rows as a set: a rule derives each row once."""
    return sorted(set(oracle_rows(world.model.con, case.sql)), key=repr)


class _RuleWrites:
    """Writes through ``m.con`` to the tables the oracle's views read, drawn from a stream of their own:
    a property or a key changed, an entity added, a pair or a value added or removed."""

    def __init__(self, world, rng):
        self.w, self.rng, self.con = world, rng, world.model.con

    def _keys(self, sql):
        return [k for (k,) in self.con.execute(sql).fetchall()]

    def _value(self, kind, spec=None, field=None):
        required = self.w.requirement is not None and spec is not None and _within(spec, self.w.requirement) \
            and field == self.w.requirement.partition[0]
        if not required and self.rng.random() < 0.25:
            return None
        if kind == INT_TYPE:
            return self.rng.randint(0, 4)
        if kind == STR_TYPE:
            return self.rng.choice(LABELS)
        return self.rng.choice(WEIGHTS)

    def _stored(self, specs):
        """The concepts among ``specs`` (and their hierarchies) with a table the views read."""
        roots = {s.root().name for s in specs}
        return [c for c in self.w.concepts if c.root().name in roots and c.table in self.w.view_tables]

    def choices(self, case):
        specs = [v.spec for v in case.parts[0]]
        # What the case reads through its variables' keys too: the targets they refer to.
        specs += [fk.tgt for s in list(specs) for fk in s.all_fks()]
        out = []
        for c in self._stored(specs):
            out += [("update", c), ("insert", c)]
            if c.all_fks():
                out.append(("refer", c))
        for br in self.w.bridges + [self.w.rates]:
            if any(_within(s, br.src) or _within(br.src, s) or _within(s, br.tgt) for s in specs):
                out += [("pair", br), ("unpair", br)]
        for vs in self.w.values:
            if any(_within(s, vs.src) or _within(vs.src, s) for s in specs):
                out += [("tag", vs), ("untag", vs)]
        typed = self.w._typed
        if typed is not None and any(s in typed[:3] for s in specs):
            shop, sale, void, credits, supplies = typed
            out += [("typed_update", shop), ("typed_update", sale), ("typed_insert", sale),
                    ("typed_insert", void), ("typed_refer", sale)]
            out += [(kind, br) for br in (credits, supplies) for kind in ("typed_pair", "typed_unpair")]
        return out

    def write(self, case):
        """One write; returns its SQL with the values written, or None where the choice found nothing to do."""
        choices = self.choices(case)
        if not choices:
            return None
        kind, item = self.rng.choice(choices)
        return getattr(self, "_" + kind)(item)

    def _run(self, sql, params):
        self.con.execute(sql, params)
        return f"{sql}  -- {params!r}"

    def _update(self, c):
        keys = self._keys(f'SELECT "{c.key_column()}" FROM "{c.table}" ORDER BY 1')
        fields = c.all_props() + (self.w.sub.props if c is self.w.sub else [])
        if not keys or not fields:
            return None
        f, kind = self.rng.choice(fields)
        return self._run(f'UPDATE "{c.table}" SET "{f}" = ? WHERE "{c.key_column()}" = ?',
                         [self._value(kind, c, f), self.rng.choice(keys)])

    def _target_key(self, fk):
        targets = self._keys(f'SELECT k FROM "{self.w.view(fk.tgt)}" ORDER BY 1')
        return self.rng.choice(targets) if targets and self.rng.random() < 0.8 else None

    def _refer(self, c):
        keys = self._keys(f'SELECT "{c.key_column()}" FROM "{c.table}" ORDER BY 1')
        if not keys:
            return None
        fk = self.rng.choice(c.all_fks())
        return self._run(f'UPDATE "{c.table}" SET "{fk.name}_id" = ? WHERE "{c.key_column()}" = ?',
                         [self._target_key(fk), self.rng.choice(keys)])

    def _insert(self, c):
        root = c.root()
        taken = set(self._keys(f'SELECT k FROM "{self.w.view(root)}"'))
        for _ in range(20):
            key = ((self.rng.choice(["u", "v", "w"]), self.rng.randint(1, 9)) if root.composite
                   else (self.rng.randint(31, 60),))
            if physical_key(root, key) not in taken:
                break
        else:
            return None
        row = {f: k for (f, _), k in zip(root.keys, key)}
        for f, kind in c.all_props() + (self.w.sub.props if c is self.w.sub else []):
            row[f] = self._value(kind, c, f)
        for fk in c.all_fks():
            row[f"{fk.name}_id"] = self._target_key(fk)
        columns = ", ".join(f'"{f}"' for f in row)
        return self._run(f'INSERT INTO "{c.table}" ({columns}) VALUES ({", ".join("?" for _ in row)})',
                         list(row.values()))

    def _bridge_tables(self, br, suffix):
        """(concept whose entities are sources, table, source column, target column) of each table holding
        pairs of ``br``: the model's bridge of each concept of its source's hierarchy, or the user's own
        table, which holds them all (its sources drawn from the source concept's view)."""
        if getattr(br, "own", None) is not None:
            return [(None,) + tuple(br.own)]
        return [(c, f"rel_{c.name.lower()}_{suffix}", "source_id", "target_id") for c in self.w.concepts
                if _within(c, br.src) and f"rel_{c.name.lower()}_{suffix}" in self.w.view_tables]

    def _pair(self, br):
        rated = br is self.w.rates
        suffix = f"rates_at_{br.tgt.name.lower()}" if rated else f"{br.verb}_{br.tgt.name.lower()}"
        tables = self._bridge_tables(br, suffix)
        if not tables:
            return None
        c, table, s, t = self.rng.choice(tables)
        if c is None:
            sources = self._keys(f'SELECT k FROM "{self.w.view(br.src)}" ORDER BY 1')
        else:
            sources = (self._keys(f'SELECT "{c.key_column()}" FROM "{c.table}" ORDER BY 1')
                       if c.table in self.w.view_tables else [])
        targets = self._keys(f'SELECT k FROM "{self.w.view(br.tgt)}" ORDER BY 1')
        if not sources or not targets:
            return None
        pair = [self.rng.choice(sources), self.rng.choice(targets)]
        stored = self.con.execute(f'SELECT count(*) FROM "{table}" WHERE "{s}" = ? AND "{t}" = ?',
                                  pair).fetchone()[0]
        if stored:
            return None
        if rated:
            return self._run(f'INSERT INTO "{table}" (source_id, target_id, stars) VALUES (?, ?, ?)',
                             pair + [self.rng.choice(STARS)])
        return self._run(f'INSERT INTO "{table}" ("{s}", "{t}") VALUES (?, ?)', pair)

    def _unpair(self, br):
        rated = br is self.w.rates
        suffix = f"rates_at_{br.tgt.name.lower()}" if rated else f"{br.verb}_{br.tgt.name.lower()}"
        tables = self._bridge_tables(br, suffix)
        if not tables:
            return None
        _, table, s, t = self.rng.choice(tables)
        pairs = self.con.execute(f'SELECT "{s}", "{t}" FROM "{table}" ORDER BY 1, 2').fetchall()
        if not pairs:
            return None
        return self._run(f'DELETE FROM "{table}" WHERE "{s}" = ? AND "{t}" = ?', list(self.rng.choice(pairs)))

    # --- the world of values users meet (``World.typed``) ---------------------------------------------------
    def _typed_value(self, kind):
        if self.rng.random() < 0.25:
            return None
        return self.rng.choice({INT_TYPE: [0, 1, 2], STR_TYPE: NOTES, DATE_TYPE: DATES, STAMP_TYPE: STAMPS,
                                DECIMAL_TYPE: AMOUNTS, BOOL_TYPE: [True, False]}[kind])

    def _typed_key_column(self, spec):
        return "id" if spec.composite else spec.keys[0][0]

    def _typed_update(self, spec):
        keys = self._keys(f'SELECT k FROM "{self.w.view(spec)}" ORDER BY 1')
        if not keys:
            return None
        f, kind = self.rng.choice(spec.props)
        return self._run(f'UPDATE "{spec.table}" SET "{f}" = ? WHERE "{self._typed_key_column(spec)}" = ?',
                         [self._typed_value(kind), self.rng.choice(keys)])

    def _typed_target(self, fk):
        targets = self._keys(f'SELECT k FROM "{self.w.view(fk.tgt)}" ORDER BY 1')
        return self.rng.choice(targets) if targets and self.rng.random() < 0.8 else None

    def _typed_insert(self, spec):
        """A sale, or a void of a sale (the concept that had no entity), written as the user writes a row."""
        taken = set(self._keys(f'SELECT k FROM "{self.w.view(spec)}"'))
        key = self.rng.choice([k for k in range(41, 61) if k not in taken])
        row = {spec.keys[0][0]: key}
        row.update({f: self._typed_value(kind) for f, kind in spec.props})
        row.update({f"{fk.name}_id": self._typed_target(fk) for fk in spec.fks})
        columns = ", ".join(f'"{f}"' for f in row)
        return self._run(f'INSERT INTO "{spec.table}" ({columns}) VALUES ({", ".join("?" for _ in row)})',
                         list(row.values()))

    def _typed_refer(self, spec):
        keys = self._keys(f'SELECT k FROM "{self.w.view(spec)}" ORDER BY 1')
        if not keys:
            return None
        fk = spec.fks[0]
        return self._run(f'UPDATE "{spec.table}" SET "{fk.name}_id" = ? WHERE "{self._typed_key_column(spec)}" = ?',
                         [self._typed_target(fk), self.rng.choice(keys)])

    def _typed_pair(self, br):
        sources = self._keys(f'SELECT k FROM "{self.w.view(br.src)}" ORDER BY 1')
        targets = self._keys(f'SELECT k FROM "{self.w.view(br.tgt)}" ORDER BY 1')
        if not sources or not targets:
            return None
        pair = [self.rng.choice(sources), self.rng.choice(targets)]
        if self.con.execute(f'SELECT count(*) FROM "db_{br.verb}" WHERE s = ? AND t = ?', pair).fetchone()[0]:
            return None
        return self._run(f'INSERT INTO "rel_{br.src.table}_{br.verb}_{br.tgt.table}" (source_id, target_id) '
                         "VALUES (?, ?)", pair)

    def _typed_unpair(self, br):
        table = f"rel_{br.src.table}_{br.verb}_{br.tgt.table}"
        pairs = self.con.execute(f'SELECT source_id, target_id FROM "{table}" ORDER BY 1, 2').fetchall()
        if not pairs:
            return None
        return self._run(f'DELETE FROM "{table}" WHERE source_id = ? AND target_id = ?', list(self.rng.choice(pairs)))

    def _tag(self, vs):
        tables = [(c, f"rel_{c.name.lower()}_{vs.field}") for c in self.w.concepts if _within(c, vs.src)]
        tables = [(c, t) for c, t in tables if t in self.w.view_tables and c.table in self.w.view_tables]
        if not tables:
            return None
        c, table = self.rng.choice(tables)
        sources = self._keys(f'SELECT "{c.key_column()}" FROM "{c.table}" ORDER BY 1')
        if not sources:
            return None
        row = [self.rng.choice(sources), self.rng.choice(TAGS)]
        if self.con.execute(f'SELECT count(*) FROM "{table}" WHERE source_id = ? AND "{vs.field}" = ?',
                            row).fetchone()[0]:
            return None
        return self._run(f'INSERT INTO "{table}" (source_id, "{vs.field}") VALUES (?, ?)', row)

    def _untag(self, vs):
        tables = [f"rel_{c.name.lower()}_{vs.field}" for c in self.w.concepts if _within(c, vs.src)]
        tables = [t for t in tables if t in self.w.view_tables]
        if not tables:
            return None
        table = self.rng.choice(tables)
        rows = self.con.execute(f'SELECT source_id, "{vs.field}" FROM "{table}" ORDER BY 1, 2').fetchall()
        if not rows:
            return None
        return self._run(f'DELETE FROM "{table}" WHERE source_id = ? AND "{vs.field}" = ?', list(self.rng.choice(rows)))


def _ask_rules(world, seed, forms, queries):
    """The rule road: the queries of ``seed`` over ``forms`` that ``states_as_rule``, each stated as a rule.

    The rule derives the entities of a concept of its own, without identity, with one property per
    selected value: ``m.where(<the query's conditions>).define(Derived<i>.new(c0=<first value>, ...))``.
    Such a concept's entities are the distinct rows of its fields, a missing value equal to a missing
    value, which is the oracle's rows as a set: an identity of the selected values could not hold a
    missing one, and a property of the first variable would check its keys alone. The derived rows are
    read back by a query of the concept (``to_df()``) and by SQL over its table through ``m.con``, and
    compared with the oracle's rows as a set; for about half of them a write through ``m.con`` (drawn
    from a stream of the rule road's own) follows while the rule exists, and both are read and compared
    again. The rule is dropped before the next, so that a refused one fails alone. The writes stay, so
    the later oracles read the data as written.
    """
    rng = random.Random(seed * 613 + 29)
    writes = _RuleWrites(world, rng)
    m = world.model
    for index, case, failed in _generate(world, seed, forms, queries, rules=True):
        if failed is not None:
            yield Outcome(seed, index, case, "error", error=failed, road="rule")
            continue
        if not states_as_rule(case):
            continue
        # A form asked once writes from a stream of its own: the other rules' writes stay as they were.
        case_rng = random.Random(seed * 613 + 31 + index) if case.form in ASKED_ONCE else rng
        case_writes = _RuleWrites(world, case_rng) if case.form in ASKED_ONCE else writes
        _, conds, projections = case.parts
        name = f"Derived{index}"
        fields = [f"c{i}" for i in range(len(projections))]
        text = [f"{name} = m.Concept({name!r})"]
        stage, expected, got, rule = "stating the rule", None, None, None
        try:
            kinds = _kinds(m.con, case)
            concept = m.Concept(name)
            for f, kind in zip(fields, kinds):
                m.Property(f"{concept} has {_TYPES[kind]:{f}}")
                text.append(f'm.Property(f"{{{name}}} has {{{_TYPE_NAMES[kind]}:{f}}}")')
            text.append(f"m.where({', '.join(c.text for c in conds)}).define({name}.new("
                        + ", ".join(f"{f}={p.text}" for f, p in zip(fields, projections)) + "))")
            before = len(m.datalog_rules)
            head = concept.new(**{f: p.dsl for f, p in zip(fields, projections)})
            # A variable the query ranges over that no condition mentions (one it crosses, or every one of a
            # query without conditions: a define without them writes once, it states no rule): a rule
            # states its range with a condition every entity meets, the presence of an identity field.
            ranges = [(getattr(v.ref, v.spec.root().keys[0][0]), f"{v.name}.{v.spec.root().keys[0][0]}")
                      for v in case.parts[0] if not v.optional]
            try:
                if not conds:
                    raise ValueError("that no condition of where(...) mentions")
                m.where(*[c.dsl for c in conds]).define(head)
            except ValueError as exc:
                if "that no condition of where(...) mentions" not in str(exc):
                    raise
                text[-1] = text[-1].replace("m.where(", "m.where(" + ", ".join(t for _, t in ranges)
                                            + (", " if conds else ""), 1)
                m.where(*[r for r, _ in ranges], *[c.dsl for c in conds]).define(head)
            rule = m.datalog_rules[-1] if len(m.datalog_rules) > before else None
            if rule is None:
                raise AssertionError("define() stated no rule")
            ref = concept.ref()
            reads = [("to_df()", lambda: rows_of(m.select(*[getattr(ref, f) for f in fields]).to_df())),
                     ("SQL over its table", lambda: rows_of(m.con.execute(
                         "SELECT " + ", ".join(f'"{f}"' for f in fields) + f' FROM "{concept.table_name}"').df()))]
            rounds = ["after the rule"] + (["after a write"] if case_rng.random() < 0.5 else [])
            status, wrote = "agree", False
            for when in rounds:
                if when == "after a write":
                    stage = "writing"
                    written = case_writes.write(case)
                    if written is None:
                        break
                    text.append("m.con.execute: " + written)
                    wrote = True
                expected = _oracle_set(world, case)
                for how, read in reads:
                    stage = f"reading by {how} {when}"
                    got = read()
                    if got != expected:
                        status = "differ"
                        break
                if status != "agree":
                    break
            yield Outcome(seed, index, case, status, expected, got, road="rule", rule="\n".join(text),
                          error=None if status == "agree" else f"{stage}: the rows differ", wrote=wrote)
        except Exception as exc:
            yield Outcome(seed, index, case, _failed(exc), expected, road="rule", rule="\n".join(text),
                          error=f"{stage}: {type(exc).__name__}: {exc}")
        finally:
            if rule is not None and rule in m.datalog_rules:
                try:
                    m.drop_rule(rule)
                except Exception:  # a rule that cannot be dropped: the next ones report what follows
                    pass


def report(outcome, world_text=None):
    lines = [f"--- seed {outcome.seed} query {outcome.index} form {outcome.case.form}"
             f"{'' if outcome.optimizer else ' (without the optimizer)'}"
             f"{' (the rule road)' if outcome.road == 'rule' else ''}: {outcome.status}"]
    if world_text:
        lines.append(world_text)
    lines.append(outcome.case.text)
    if outcome.rule:
        lines.append("as a rule:\n" + outcome.rule)
    lines.append("oracle SQL: " + outcome.case.sql)
    if outcome.error:
        lines.append("error: " + outcome.error.splitlines()[0][:500])
        root = _root_error(outcome.error)
        if root and not outcome.first_fatal:
            lines.append("DuckDB's first error: " + root[:500])
    if outcome.first_fatal:
        lines.append("the database was invalidated before, by the fatal error of " + outcome.first_fatal)
    if outcome.expected is not None:
        lines.append(f"expected: {outcome.expected}")
    if outcome.got is not None:
        lines.append(f"got:      {outcome.got}")
    return "\n".join(lines)
