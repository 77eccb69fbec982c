"""Direct access to the extension's semantic catalog from user code."""

from __future__ import annotations

import json
import warnings

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.generations import catalog_generations_of

__all__ = ["Catalog"]


class Catalog:
    """Clear the extension's catalog or read its constraints through a model.

    The model's connection is read anew on every call.

    Example::

        m.require(Person.age >= 0, name="non_negative_age")
        Catalog(m).get_constraints()["non_negative_age"]  # the violation query, as SQL
    """

    def __init__(self, model):
        self.model = model

    def clear(self):
        """Empty the extension's catalog; every model of its database resyncs before its next compile.

        A clear that cannot run (no connection, no extension) warns instead of
        passing silently; the sync epoch is moved on in every case.
        """
        try:
            self.model.con.execute("SELECT sovra_clear_catalog();").fetchall()
        except Exception as exc:
            warnings.warn(
                "sovra: Catalog.clear() could not clear the catalog: " + str(exc),
                UserWarning,
                stacklevel=2,
            )
        try:
            hooks.invalidate_sync_epoch(catalog_generations_of(self.model), cleared=True)
        except Exception:
            pass
        return None

    def get_constraints(self):
        """Map each registered constraint's name to its SQL condition.

        When the catalog cannot be read, warns and returns an empty dictionary,
        so an unreadable catalog is never mistaken for an empty one silently.
        """
        try:
            rows = self.model.con.execute("SELECT sovra_get_constraints();").fetchall()
            return json.loads(rows[0][0])
        except Exception as exc:
            warnings.warn(
                "sovra: Catalog.get_constraints() could not read the catalog: " + str(exc),
                UserWarning,
                stacklevel=2,
            )
            return {}
