"""The model's queued catalog registrations, issued through its connection proxy.

A model queues the registrations its definitions make (the extension's catalog of concepts, properties
and relationships) and the proxy issues them before the next statement that may compile against them.
What the model's catalog mirror and its last resync hold is noted with the flush's registrations; a
refusal other than a foreign key's leaves the catalog part-way, so the next compile pushes it whole, and
is warned of once per proxy.
"""

from __future__ import annotations

import warnings
import weakref

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.catalog_batch import _requeue_unissued, report_failures, statements_of
from kelvo_duckdb.model_state import kept_of


class RegistrationFlush:
    """Issues one proxy's model's queued catalog registrations (see the module's text)."""

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)
        # A failed flush was warned of: the next are not.
        self._warned = False

    def flush(self, proxy):
        """Issue the queued registrations through ``proxy``, the proxy itself (not the weak reference this
        holds: the statements' numbers are claimed by the connection's type, see ``run_claiming``)."""
        model = self._proxy.model
        if model is None:
            return
        model_dict = getattr(model, "__dict__", None)
        if model_dict is None:
            return
        kept = kept_of(model)
        batch = kept.take("pending_catalog_batch")
        if batch is None or not batch:
            return
        # What the model's catalog holds, while the model alone registers into it, and the plan of its last
        # resync the catalog holds (see catalog_sync): the flush's registrations are added to them.
        mirrored = kept.catalog_mirror is not None or kept.catalog_registered is not None
        calls = batch.calls()
        catalog = self._proxy.generations().catalog
        registrations = catalog.registrations
        # The extension's count of the catalog's changes as the package knows it (None: not known).
        expected = catalog.changes_expected()
        noted = not mirrored
        try:
            failures = batch.flush(proxy)
            report_failures(failures, model)
            if not failures:
                catalog.own_flush_counted(expected, registrations, statements_of(calls), len(calls))
            if mirrored:
                hooks.note_own_flush(model, calls, registrations, bool(failures))
                noted = True
            # Refused foreign keys are recorded on the model and retried by the
            # catalog sync; any other refusal leaves the catalog part-way.
            refused = [f for f in failures or () if f[0] != "sovra_register_fk"]
            if refused:
                fn, _, error = refused[0][0], refused[0][1], refused[0][2]
                model.state.schema_changed()
                self._warn(error, fn)
        except Exception as exc:
            # The rows that never went out stay queued; the catalog may now be
            # part-way, so the next compile pushes it whole.
            model.state.schema_changed()
            self._warn(exc)
        finally:
            if not noted:
                # Part of the batch may have gone out: what the catalog holds is no longer known.
                del kept.catalog_mirror
            _requeue_unissued(model, batch)

    def _warn(self, exc, fn=None):
        if self._warned:
            return
        self._warned = True
        what = ("the catalog registration %s" % fn) if fn else "issuing the queued catalog registrations"
        warnings.warn(
            "sovra: %s failed (%s: %s); unissued registrations stay queued and the "
            "next query re-registers the whole catalog." % (what, type(exc).__name__, exc),
            RuntimeWarning,
            stacklevel=5,
        )
