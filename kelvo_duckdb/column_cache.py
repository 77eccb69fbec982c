"""Per-connection cache of live table column lists.

Every schema question about a live table (which columns it has, whether it
has one) is answered here.  A table's column list is read from DuckDB's
catalog once and then served from memory until a statement through the
connection proxy may have changed the table; the proxy reports such
statements through :func:`note_column_added`, :func:`invalidate` and
:func:`invalidate_all`.

Nothing tells the proxy of a change made past it (another connection, a raw
cursor, another process between two opens).  A call of the package's own reads
the data version first, which forgets every list when it finds the tables'
definitions changed; a declaration reads no data version, so each one runs
inside :func:`declaring`.  There, before a list kept from before it says a
column is there (the declaration then makes none), the list is checked against
the table's columns once (one look-up of that table alone).  A column the list
lacks is left to the declaration to make: should another writer have made it
meanwhile, the ADD COLUMN fails, the list is read again and the column is taken
as it stands (``storage_undo.column_added``).

The table caches are keyed weakly by the raw DuckDB connection, so every
model and proxy over one connection shares one table cache and a closed,
collected connection takes its cache with it.  Should a connection type not
support weak references, the table cache is kept on the connection proxy
instead, which lives exactly as long as the model's use of the connection.
"""

from __future__ import annotations

import contextlib
import weakref

_CACHES = weakref.WeakKeyDictionary()
_CACHE_ATTR = "_table_columns_cache"

# The system catalog holds internal entries only (nothing can be created in it); leaving it out by name lets
# DuckDB skip its entries instead of binding every one of its built-in views (tens of milliseconds, the first
# time on each database).
_COLUMNS_SQL = (
    "SELECT database_name, schema_name, table_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal AND database_name <> 'system' ORDER BY column_index"
)
_CURRENT_SQL = "SELECT current_database(), current_schema()"


def _stored(obj):
    """The object's own attribute dictionary, read without attribute hooks."""
    try:
        stored = object.__getattribute__(obj, "__dict__")
    except (AttributeError, TypeError):
        return None
    return stored if isinstance(stored, dict) and stored else None


def _is_proxy(con):
    """Whether ``con`` is a connection proxy, which names the DuckDB connection it wraps (``raw_connection``,
    asked of its type: a plain DuckDB connection has no such name)."""
    return isinstance(getattr(type(con), "raw_connection", None), property)


def _resolve_connection(owner):
    """The raw connection that keys ``owner``'s table cache, or None."""
    stored = _stored(owner)
    target = stored["con"] if stored is not None and "con" in stored else owner
    if target is None:
        return None
    return target.raw_connection if _is_proxy(target) else target


def _owning_proxy(owner):
    """The connection proxy reached from ``owner`` (itself or its stored ``con``)."""
    stored = _stored(owner)
    candidate = stored["con"] if stored is not None and "con" in stored else owner
    return candidate if _is_proxy(candidate) else None


def _proxy_cache(owner):
    """Table cache held on the proxy (its ``table_columns_cache``), for connections that cannot be weak keys."""
    proxy = _owning_proxy(owner)
    if proxy is None:
        return None
    cache = proxy.table_columns_cache
    if not isinstance(cache, dict):
        cache = {}
        try:
            proxy.table_columns_cache = cache
        except Exception:
            return None
    return cache


def _cache(owner):
    """The table cache of the connection ``owner`` resolves to."""
    con = _resolve_connection(owner)
    if con is None:
        return {}
    try:
        cache = _CACHES.get(con)
        if cache is None:
            cache = {}
            _CACHES[con] = cache
    except TypeError:
        cache = _proxy_cache(owner)
        if cache is None:
            return {}
    try:
        if _is_proxy(owner):
            if owner.table_columns_cache is not cache:
                owner.table_columns_cache = cache
        else:
            stored = _stored(owner)
            if stored is None or stored.get(_CACHE_ATTR) is not cache:
                setattr(owner, _CACHE_ATTR, cache)
    except Exception:
        pass
    return cache


def _runner(model):
    """A function (sql, params=None) -> the rows of a catalog read on the model's connection, or None."""
    con = getattr(model, "con", None)
    if con is None:
        return None
    read = getattr(getattr(con, "package_reads", None), "read_catalog", None)
    if read is not None:
        return read
    run = getattr(con, "execute_catalog_neutral", None) or getattr(con, "execute", None)
    if run is None:
        return None

    def rows(sql, params=None):
        return (run(sql) if params is None else run(sql, params)).fetchall()

    return rows


def _pick_owning_table(run, groups):
    """One table's columns among same-named tables in several schemas."""
    current = None
    try:
        rows = run(_CURRENT_SQL)
        current = rows[0] if rows else None
    except Exception:
        current = None
    if current:
        database, schema = current[0], current[1]
        if (database, schema) in groups:
            return groups[(database, schema)]
        in_schema = [key for key in groups if key[1] == schema]
        if len(in_schema) == 1:
            return groups[in_schema[0]]
    return groups[min(groups)]


# The declarations' checks, made by the first declaration: [the running declarations' number, how many run,
# {table key: (the number of the declaration its list was read or checked in, what that read rests on:
# ``catalog_stamp``)}, {table key: (database, schema, table) the list was read from, None when several tables
# share the name}]. The number moves when a declaration begins with none running. A list read before the
# first declaration has no place noted: it is read again at its first check.
_CHECKS = "\x00checks"
_CHECK_SQL = "SELECT name FROM pragma_table_info(?)"


@contextlib.contextmanager
def declaring(owner):
    """``with``: a declaration runs on ``owner``'s connection. A column list kept from before it is
    checked against the table once before it says a column is there (see the module's text)."""
    try:
        cache = _cache(owner)
        checks = cache.get(_CHECKS)
        if checks is None:
            checks = cache[_CHECKS] = [0, 0, {}, {}]
    except Exception:
        yield
        return
    if not checks[1]:
        checks[0] += 1
    checks[1] += 1
    try:
        yield
    finally:
        checks[1] -= 1


def _package_reads(model):
    """The connection proxy's own reads (``PackageReads``), or None for a plain connection."""
    return getattr(getattr(model, "con", None), "package_reads", None)


def _stamp(model):
    reads = _package_reads(model)
    try:
        return reads.catalog_stamp() if reads is not None else None
    except Exception:
        return None


def _kept_list_holds(model, cache, key, cached):
    """Whether the kept list ``cached`` of the table ``key`` may answer now: no declaration runs, it was
    read or checked in the running one, the data version vouches that nobody else ran a statement since it
    was, or the table it was read from has exactly these columns."""
    checks = cache.get(_CHECKS)
    if checks is None or not checks[1]:
        return True
    seen = checks[2].get(key)
    if seen is not None and seen[0] == checks[0]:
        return True
    reads = _package_reads(model)
    try:
        if seen is not None and seen[1] is not None and reads is not None and reads.catalog_stands(seen[1]):
            checks[2][key] = (checks[0], seen[1])
            return True
    except Exception:
        pass
    source = checks[3].get(key)
    # A name holding a double quote is not read back alike by every DuckDB release: such a list is read again.
    if source is None or any('"' in part for part in source):
        return False
    stamp = _stamp(model)
    name = [".".join('"' + part + '"' for part in source)]
    try:
        if reads is not None:
            # A transaction of its own that the data version takes as its chain's next link.
            rows = reads.read_catalog(_CHECK_SQL, name, linked=True)
        else:
            run = _runner(model)
            if run is None:
                return False
            rows = run(_CHECK_SQL, name)
    except Exception:
        return False
    if [row[0] for row in rows] != cached:
        return False
    checks[2][key] = (checks[0], stamp)
    return True


def _note_read(model, cache, key, source):
    checks = cache.get(_CHECKS)
    if checks is not None:
        checks[2][key] = (checks[0], _stamp(model))
        checks[3][key] = source


def get_columns(model, table_name, checked=False):
    """The column names of a live table in declared order.

    Parameters
    ----------
    model : Model
        The model (or any object with a ``con``) whose connection to ask.
    table_name : str
        The bare table name, compared without regard to case.
    checked : bool
        Inside a declaration (``declaring``), check a list kept from before it against the table first.

    Returns
    -------
    list of str or None
        The cached list (shared, not a copy), or None when the table does not
        exist or cannot be introspected.
    """
    if not table_name:
        return None
    cache = _cache(model)
    key = table_name.lower()
    cached = cache.get(key)
    if cached is not None:
        if not checked or _kept_list_holds(model, cache, key, cached):
            return cached
        invalidate(model, table_name)
    run = _runner(model)
    if run is None:
        return None
    try:
        rows = run(_COLUMNS_SQL, [table_name])
    except Exception:
        return None
    if not rows:
        return None
    groups = {}
    names = {}
    for database, schema, table, column in rows:
        groups.setdefault((database, schema), []).append(column)
        names[(database, schema)] = table
    if len(groups) == 1:
        ((database, schema), columns), = groups.items()
        source = (database, schema, names[(database, schema)])
    else:
        columns = _pick_owning_table(run, groups)
        source = None
    cache[key] = columns
    _note_read(model, cache, key, source)
    return columns


def column_exists(model, table_name, column_name):
    """Whether a live table has a column, names compared case-insensitively."""
    if not column_name:
        return False
    wanted = column_name.lower()
    columns = get_columns(model, table_name)
    if not columns or not any(col.lower() == wanted for col in columns):
        return False
    columns = get_columns(model, table_name, checked=True)
    return bool(columns) and any(col.lower() == wanted for col in columns)


_UNIQUE_SQL = (
    "SELECT database_name, schema_name, constraint_column_names FROM duckdb_constraints() "
    "WHERE lower(table_name) = lower(?) AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
)
_UNIQUE_SUFFIX = "\x00unique"


def unique_column_sets(model, table_name):
    """The column sets a PRIMARY KEY or UNIQUE constraint of a live table holds unique.

    Each set holds lower-cased column names. Served from the same cache as the
    column lists, and forgotten with them when a statement may have changed
    the table. An empty tuple when the table has no such constraint, does not
    exist or cannot be introspected.
    """
    if not table_name:
        return ()
    cache = _cache(model)
    key = table_name.lower() + _UNIQUE_SUFFIX
    cached = cache.get(key)
    if cached is not None:
        return cached
    run = _runner(model)
    if run is None:
        return ()
    try:
        rows = run(_UNIQUE_SQL, [table_name])
    except Exception:
        return ()
    groups = {}
    for database, schema, columns in rows:
        groups.setdefault((database, schema), []).append(frozenset(str(c).lower() for c in columns or ()))
    if not groups:
        sets = ()
    elif len(groups) == 1:
        sets = tuple(next(iter(groups.values())))
    else:
        sets = tuple(_pick_owning_table(run, groups))
    cache[key] = sets
    return sets


# The answers of catalog reads about a table of the current database and schema, named exactly as the
# reader named it, kept per table under this suffix: {(read, exact name): answer}.
_READS_SUFFIX = "\x00reads"


def remembered_read(owner, table_name, read):
    """The answer ``remember_read`` kept for ``read`` about ``table_name``; None when none is kept."""
    if not table_name:
        return None
    kept = _cache(owner).get(table_name.lower() + _READS_SUFFIX)
    return None if kept is None else kept.get((read, table_name))


def remember_read(owner, table_name, read, answer):
    """Keep ``answer`` (not None), the rows of the catalog read ``read`` about ``table_name``, until a
    statement may have changed that table (or the current database or schema), as the column lists."""
    if not table_name or answer is None:
        return
    _cache(owner).setdefault(table_name.lower() + _READS_SUFFIX, {})[(read, table_name)] = answer


def note_column_added(owner, table_name, column_name):
    """Append a column the model just added to a cached table's list."""
    if not table_name or not column_name:
        return
    _cache(owner).pop(table_name.lower() + _READS_SUFFIX, None)
    columns = _cache(owner).get(table_name.lower())
    if columns is None:
        return
    wanted = column_name.lower()
    if not any(col.lower() == wanted for col in columns):
        columns.append(column_name)


def invalidate(owner, table_name):
    """Forget one table's cached columns and key constraints."""
    if not table_name:
        return
    cache = _cache(owner)
    cache.pop(table_name.lower(), None)
    cache.pop(table_name.lower() + _UNIQUE_SUFFIX, None)
    cache.pop(table_name.lower() + _READS_SUFFIX, None)


def invalidate_all(owner):
    """Forget every cached column list of the owner's connection (not which tables were altered)."""
    cache = _cache(owner)
    altered = cache.get(_ALTERED)
    cache.clear()
    if altered:
        cache[_ALTERED] = altered


# The tables an ALTER TABLE other than ADD COLUMN was sent for through the connection (lower case): their
# columns may hold other types than the model declared for the tables it made.
_ALTERED = "\x00altered"


def note_altered(owner, table_name):
    """Note that a statement altered ``table_name`` (other than by adding a column)."""
    if table_name:
        _cache(owner).setdefault(_ALTERED, set()).add(table_name.lower())


def was_altered(owner, table_name):
    """Whether a statement through the connection altered ``table_name`` since it was made."""
    return bool(table_name) and table_name.lower() in (_cache(owner).get(_ALTERED) or ())
