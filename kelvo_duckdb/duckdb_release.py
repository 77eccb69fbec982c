"""The DuckDB releases this package runs on, and the message for any other.

The range is the package's own ``duckdb`` requirement (``pyproject.toml``, read
back from the installed package's metadata, or from the source checkout's
``pyproject.toml`` when the package runs from a checkout that was never
installed): the releases the extensions are built for and the tests run on.
"""

import functools
import itertools
import os

DISTRIBUTION = "tolq-sovra"


def _requirement_texts():
    """The package's declared requirements, as texts (``"duckdb<2.1,>=1.5.5"``, ...)."""
    import importlib.metadata

    try:
        texts = importlib.metadata.requires(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        texts = None
    if texts:
        return texts
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")
    try:
        import tomllib

        with open(pyproject, "rb") as handle:
            return tomllib.load(handle)["project"]["dependencies"]
    except (ImportError, OSError, KeyError, ValueError):
        return []


@functools.lru_cache(maxsize=None)
def supported_range():
    """The ``duckdb`` version specifier the package declares (``"<2.1,>=1.5.5"``), or None when unknown."""
    from packaging.requirements import InvalidRequirement, Requirement

    for text in _requirement_texts():
        try:
            requirement = Requirement(text)
        except InvalidRequirement:
            continue
        if requirement.name == "duckdb" and requirement.marker is None:
            return str(requirement.specifier)
    return None


def _readable(specifier):
    """``">=1.5.5,<2.1"`` with the lower bound first, as a person writes a range."""
    parts = sorted(specifier.split(","), key=lambda part: (not part.startswith(">"), part))
    return ",".join(parts)


def unsupported_duckdb_message(version=None):
    """Why the extensions cannot run on duckdb ``version`` (default: the running one), or None when they can.

    Example: ``unsupported_duckdb_message("1.5.4")`` names 1.5.4, the supported
    range and the pip command that installs a release in it.
    """
    from packaging.specifiers import SpecifierSet
    from packaging.version import InvalidVersion, Version

    if version is None:
        import duckdb

        version = duckdb.__version__
    specifier = supported_range()
    if not specifier:
        return None
    try:
        if Version(version) in SpecifierSet(specifier):
            return None
    except InvalidVersion:
        pass
    wanted = "duckdb" + _readable(specifier)
    return (
        "kelvo_duckdb does not run on DuckDB %s: its extensions are built for the DuckDB releases %s "
        "(the duckdb Python package). Install one of them into this environment, "
        "e.g. pip install '%s', or use a virtualenv that has one."
        % (version, wanted, wanted)
    )


# What DuckDB 1.x cannot plan and DuckDB 2 can, as the 1.x error says it, with what it is in a query's terms.
# The compiler writes the outer join that not_(a.f.x == b.g.y) makes (in a negation, an embedded query, an
# isin over a query, a rule's body) in a form DuckDB 1.x plans: the enclosing row's columns are read by a
# one-row table joined before the outer join, not in its condition. The hint stays for a shape that still
# reaches DuckDB 1.x as such (none the differential test generates).
_PLANNED_FROM_DUCKDB_2 = {
    "Non-inner join on correlated columns not supported":
        "an outer join inside not_() or an embedded query that reads a variable bound outside it",
    "Cannot perform non-inner join on subquery":
        "the join of an optional relationship call whose condition holds a test of other variables, such as a "
        "not_() of a relationship test beside the optional end",
}


def later_release_hint(text, version=None, what="query"):
    """What to do when ``text``, an error of DuckDB ``version`` (default: the running one) running a ``what``
    ("query", "rule"), says the release cannot run something a later release of the supported range runs;
    None otherwise.

    Example: on DuckDB 1.5.5 a query whose SQL DuckDB 1.x cannot decorrelate gets "DuckDB 1.5.5 cannot run
    this query (...); DuckDB 2 runs it: pip install 'duckdb>=2.0,<2.1'"."""
    from packaging.version import InvalidVersion, Version

    if version is None:
        import duckdb

        version = duckdb.__version__
    try:
        if Version(version).major >= 2:
            return None
    except InvalidVersion:
        return None
    shape = next((shape for said, shape in _PLANNED_FROM_DUCKDB_2.items() if said in text), None)
    if shape is None:
        return None
    upper = [part for part in (supported_range() or "").split(",") if part.startswith("<")]
    wanted = "duckdb" + ",".join([">=2.0"] + upper)
    return "DuckDB %s cannot run this %s (%s); DuckDB 2 runs it: pip install '%s'." % (version, what, shape, wanted)


def _duckdb_major():
    import duckdb
    from packaging.version import InvalidVersion, Version

    try:
        return Version(duckdb.__version__).major
    except InvalidVersion:
        return 0


def _process_threads():
    """The ids of the process's threads now (Linux), or None where they cannot be read."""
    try:
        return set(os.listdir("/proc/self/task"))
    except OSError:
        return None


def open_database(db_path, settings):
    """``duckdb.connect(db_path, config=settings)`` as a model opens its own database.

    DuckDB 2 gives every database a second thread pool for asynchronous reads of remote Parquet and CSV files
    (``async_threads``: four per core, so 75 threads per database on 15 cores against 14 on 1.5). A model reads
    no remote files, and a program that keeps several models open ran the machine out of threads: a database
    the model opens is set to none (the regular threads still read such files), unless ``settings`` name
    ``async_threads``. It is set after the open, so that other connections to the file can still be opened
    with the settings the model was given (DuckDB refuses a second configuration of an open file); a file
    open already in this process keeps its pools.

    When the machine refuses DuckDB some of the worker threads it asks for, DuckDB 2 stops and joins all of
    them after every statement to try again; a statement that ends on one of those workers (an extension
    call that runs queries of its own) then joins its own thread ("Resource deadlock avoided") and the next
    attempt aborts the process. So a database that started with fewer threads than it asked for is set to the
    number it has: its pools are then complete, and DuckDB leaves them alone. DuckDB 1.5 only adds threads
    to a short pool and needs nothing of this.

    A process that may run on fewer cores than the machine has (taskset, a CPU set) gets a database of as many
    threads as it has cores, unless ``settings`` name ``threads``: DuckDB would start one per core of the
    machine.

    On DuckDB 1.x a private in-memory database spills into a directory of its own (``_own_spill_directory``)
    unless ``settings`` name ``temp_directory``. The database runs without the optimizers that answer our
    queries wrongly on the running release (``fit_optimizers``).
    """
    import duckdb

    without_io_pool = "async_threads" not in settings
    cores = _usable_cores() if "threads" not in settings else None
    private = db_path in (":memory:", "")
    opened = settings
    if private:
        # A private in-memory database: no other connection can open it with other settings, so its pools
        # are given their size from the start instead of being started and stopped again.
        if without_io_pool and _duckdb_major() >= 2:
            opened = dict(opened, async_threads=0)
        if cores is not None:
            opened = dict(opened, threads=cores)
        if "temp_directory" not in settings and _duckdb_major() < 2:
            opened = dict(opened, temp_directory=_own_spill_directory())
    before = _process_threads()
    raw = duckdb.connect(db_path, config=opened)
    try:
        started = None if before is None or cores is None or private else _started_since(before)
        pools = _fit_pools_to_machine(raw, before, without_io_pool) if _duckdb_major() >= 2 else None
        if started is not None:
            _fit_threads_to_cores(raw, started, cores, pools)
        fit_optimizers(raw)
    except Exception:
        raw.close()
        raise
    return raw


def _release():
    """The running DuckDB's (major, minor), or (0, 0) when its version cannot be read."""
    import duckdb
    from packaging.version import InvalidVersion, Version

    try:
        version = Version(duckdb.__version__)
    except InvalidVersion:
        return (0, 0)
    return (version.major, version.minor)


def optimizers_to_turn_off(release=None):
    """The optimizers a model's database runs without on DuckDB ``release`` ((major, minor); default: the
    running one), as ``fit_optimizers`` says why."""
    release = _release() if release is None else tuple(release)
    if release[0] < 2:
        return ("deliminator",)
    if release[:2] == (2, 0):
        return ("column_lifetime",)
    return ()


def fit_optimizers(raw):
    """Turn off, for the database of ``raw`` (a model's connection, opened by the model or handed to it), the
    optimizers that answer our queries wrongly on the running DuckDB release, beside the ones it has off:
    the deliminator on DuckDB 1.x, column lifetime on DuckDB 2.0.
    The setting is the database's, so the rule engine's connection and every other connection of the
    database run without them too.

    DuckDB 1.x's deliminator: removing a duplicate-eliminated join, it turns a correlated
    ``inner.x <> outer.y`` inside an EXISTS into ``inner.x IS DISTINCT FROM outer.y``, which holds where
    ``outer.y`` is missing: a query testing for a related row whose value differs from one of the row's own
    answers rows it must not (and a negation of it drops rows it must keep). It costs nothing measurable:
    over the 22 TPC-H queries through the language on DuckDB 1.5.5 (``bench/bench_deliminator.py``,
    TPC-H-shaped tables at sf 0.2, off and on alternated) it changes the plan of three (q2, q17, q20), whose
    times off / on were 0.84-1.10 across three runs (geometric means 0.98, 1.03, 1.03), as the noise moves
    the queries whose plan it leaves alone (0.91-1.19).

    DuckDB 2.0's statistics propagation: a ``sum`` of whole or fixed-point numbers over rows that come
    through a LEFT JOIN whose right side a filter of its own proves empty by its statistics is taken to be 0
    when the summed values reach 0 or below, and a comparison of it is folded (``sum(x) <> 0`` and ``sum(x) =
    7`` to false, ``sum(x) <> 7`` to true), so ``m.where(0 != sum(b.x).where(b.a == a, b.a(o), o.r <= 'p'))``
    with ``o`` optional drops the groups whose total is 2. The compiler answers it in the SQL, so statistics
    propagation stays on: on DuckDB 2.0 each sum of a statement that writes an outer join (decided on the
    compiler's plan of the query) is written ``sum(CASE WHEN (x) IS NOT NULL THEN x END)``, which leaves the
    database no range of it (docs/compiler.md).
    DuckDB 2.0's common sub-plan rewrite: the total of
    a value per a value of one variable, selected beside a value of a second variable joined to it
    (``select(v.w, u.x, sum(v.y).per(v.w))``, a sub-query in the select list of a grouped statement reading
    one table twice, correlated by ``IS NOT DISTINCT FROM``) answers the second variable's value of another
    row; turning off the rewrite itself, column lifetime or the deliminator each mends it, and column
    lifetime off costs least. DuckDB 1.5.5 answers it wrongly too with all its optimizers on; the deliminator
    off mends it there.

    The optimizers cannot be turned off around the statements of those shapes alone: ``disabled_optimizers``
    is a setting of the database, not of a connection (``SET SESSION`` refuses it), so a statement on another
    connection of the database (the rule engine's, the caller's) would plan with whatever it was set to at
    that moment; and a pair of SETs costs about as much as running ``SELECT 1``.

    What they cost over the 22 TPC-H queries through the language on DuckDB 2.0.1 (statistics propagation
    off was the setting before the compiler wrote those sums another way)
    (``bench/bench_deliminator.py``, TPC-H-shaped tables at sf 0.2, 2 threads, off and on alternated, 5 runs a
    side, a loaded machine): statistics propagation off makes q1 1.64 times as slow and q9 1.25 times, the
    others 0.91-1.12 (geometric mean 1.04); column lifetime off changes the plan of eight, at 0.95-1.13
    (geometric mean 1.03); both off, as a model runs, q1 1.67 and q9 1.35, the others 0.90-1.12 (geometric
    mean 1.04). The rules and graph benches at their default sizes (``bench/bench_optimizers_off.py``) move
    within their noise. The common sub-plan rewrite off would cost q15 1.58 times, the deliminator off q2 1.37
    times."""
    wanted = optimizers_to_turn_off()
    if not wanted:
        return
    off = raw.execute("SELECT current_setting('disabled_optimizers')").fetchone()[0] or ""
    names = [name.strip() for name in off.split(",") if name.strip()]
    missing = [name for name in wanted if name not in names]
    if missing:
        raw.execute("SET disabled_optimizers = '%s'" % ",".join(names + missing).replace("'", "''"))


_spill_directories = itertools.count()


def _own_spill_directory():
    """A directory of its own for what a private in-memory database spills, beside DuckDB's default ``.tmp``.

    DuckDB 1.x names the files an in-memory database spills to after their block size alone
    (``.tmp/duckdb_temp_storage_DEFAULT-0.tmp``): two processes in one working directory whose databases
    outgrow their memory write over each other's blocks, and a query then fails reading them back or reads
    another's rows. DuckDB makes the directory when it first spills and removes it when the database
    closes."""
    return ".tmp-%d-%d" % (os.getpid(), next(_spill_directories))


def _usable_cores():
    """How many cores this process may run on when that is fewer than the machine has, else None.

    DuckDB sizes its worker pool by the machine's cores; a process pinned to fewer (taskset, a CPU set)
    would run that many workers on the cores it has, each query's tasks waiting on one another.
    """
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None
    machine = os.cpu_count() or usable
    return usable if 0 < usable < machine else None


def _fit_threads_to_cores(raw, started, cores, pools=None):
    """A file database this call opened runs ``cores`` threads when DuckDB gave it more (see
    ``_usable_cores``); a file open already in this process keeps its pools, as the connection that opened
    it set them. ``started``: the threads the open started (a database opened anew starts its workers);
    ``pools``: its (threads, external_threads) settings when they were just read, else None."""
    if pools is None:
        pools = raw.execute("SELECT current_setting('threads'), current_setting('external_threads')").fetchone()
    threads, external = pools
    if threads > cores and started >= threads - external:
        raw.execute("SET threads = %d" % int(cores))


def _started_since(before):
    """How many of the process's threads now were not there in ``before`` (threads that ended meanwhile do
    not count against the ones that started)."""
    return len(_process_threads() - before)


def _fit_pools_to_machine(raw, before, without_io_pool):
    """Fit the pools as ``open_database`` says; the (threads, external_threads) settings they end with."""
    threads, external, asynchronous = raw.execute(
        "SELECT current_setting('threads'), current_setting('external_threads'), current_setting('async_threads')"
    ).fetchone()
    if before is None:
        # Where the process's threads cannot be counted, the I/O pool is left out and nothing more is done.
        if without_io_pool and asynchronous:
            raw.execute("SET async_threads = 0")
        return threads, external
    started = _started_since(before)
    complete = started >= threads - external + asynchronous
    # A database this call opened started threads; a file open already in this process starts none.
    wanted_io = 0 if without_io_pool and started else asynchronous
    if complete:
        if wanted_io != asynchronous:
            raw.execute("SET async_threads = 0")
        return threads, external
    # Fewer threads came up than the pools ask for, or the file was open already. Setting either setting
    # starts every short pool again, so each pool is counted as DuckDB starts it with the other one stopped or
    # complete: the I/O pool stopped, then the regular pool started, then the I/O pool.
    from kelvo_duckdb.log import info

    raw.execute("SET async_threads = 0")
    for name, empty, wanted in (("threads", external, threads), ("async_threads", 0, wanted_io)):
        if wanted == empty:
            continue
        raw.execute("SET %s = %d" % (name, empty))
        stopped = _process_threads()
        raw.execute("SET %s = %d" % (name, wanted))
        started = _started_since(stopped)
        if started < wanted - empty:
            raw.execute("SET %s = %d" % (name, started + empty))
            if name == "threads":
                threads = started + empty
            info("sovra: the machine gave DuckDB %d of the %d threads %s asks for; the model's database runs "
                 "with %d (SET %s = %d)" % (started, wanted - empty, name, started + empty, name, started + empty))
    return threads, external
