"""The per-model cache of compiled plans, bounded by a budget of charge units.

An entry's charge is the number of characters of its key and of the texts it
holds, plus a flat overhead per entry. When the total exceeds the budget the
least recently used entries go first. Eviction is always safe: an entry is a
pure function of its key, so a miss simply compiles again.

A value that is not text (a frame kept beside an entry's texts) is kept through
``keep``, which charges the bytes it is told; past the budget those values go
first, the least recently kept first, before whole entries. A value larger than
the whole budget is not kept.
"""

import os
import threading
from collections import OrderedDict

_DEFAULT_BUDGET_BYTES = 16777216
_ENTRY_OVERHEAD_BYTES = 256


def _budget_from_env():
    """The budget from ``SOVRA_PLAN_CACHE_BYTES``; the default when unset or not an integer."""
    raw = os.environ.get("SOVRA_PLAN_CACHE_BYTES")
    if raw is None:
        return _DEFAULT_BUDGET_BYTES
    try:
        return int(raw)
    except ValueError:
        return _DEFAULT_BUDGET_BYTES


def _text_len(value):
    """Characters of text held by ``value``, walking tuples, lists and dicts to any depth."""
    if isinstance(value, str):
        return len(value)
    if isinstance(value, (tuple, list)):
        return sum(_text_len(v) for v in value)
    if isinstance(value, dict):
        return sum(_text_len(k) + _text_len(v) for k, v in value.items())
    return 0


def _charge(key, value):
    """The charge of one entry: the flat overhead, the key's text and the value's text."""
    total = _ENTRY_OVERHEAD_BYTES + _text_len(key)
    if isinstance(value, dict):
        for k, v in value.items():
            total += _text_len(k) + _text_len(v)
    else:
        total += _text_len(value)
    return total


class BoundedPlanCache(OrderedDict):
    """A least-recently-used mapping whose total charge stays within ``budget_bytes``.

    ``budget_bytes`` of 0 or less disables eviction. The order of the entries is
    the recency order: first the least, last the most recently used.
    """

    def __init__(self, budget_bytes=None):
        super().__init__()
        self.budget_bytes = _budget_from_env() if budget_bytes is None else budget_bytes
        self._lock = threading.RLock()
        self._charged = 0
        self._charges = {}
        # (key, name) -> bytes of each value kept through ``keep``, the least recently kept first.
        self._kept = OrderedDict()
        # id(entry) -> key of every entry that is a dict, for ``keep`` to find its entry's key.
        self._keys = {}

    @property
    def charged_bytes(self):
        return self._charged

    def __getitem__(self, key):
        with self._lock:
            value = super().__getitem__(key)
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def get(self, key, default=None):
        with self._lock:
            if key in self:
                return self[key]
            return default

    def __setitem__(self, key, value):
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
                held = OrderedDict.__getitem__(self, key)
                if held is not value:
                    self._forget(key, held)
            charge = _charge(key, value)
            super().__setitem__(key, value)
            if isinstance(value, dict):
                self._keys[id(value)] = key
            self.move_to_end(key)
            self._charges[key] = charge
            self._charged += charge
            self._evict()

    def setdefault(self, key, default=None):
        with self._lock:
            if key in self:
                return self[key]
            self[key] = default
            return default

    def __delitem__(self, key):
        with self._lock:
            held = OrderedDict.__getitem__(self, key)
            super().__delitem__(key)
            self._charged -= self._charges.pop(key, 0)
            self._forget(key, held)

    _MISSING = object()

    def pop(self, key, default=_MISSING):
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
                held = super().pop(key)
                self._forget(key, held)
                return held
            if default is BoundedPlanCache._MISSING:
                raise KeyError(key)
            return default

    def popitem(self, last=True):
        with self._lock:
            key, value = super().popitem(last=last)
            self._charged -= self._charges.pop(key, 0)
            self._forget(key, value)
            return key, value

    def clear(self):
        with self._lock:
            for (key, name) in self._kept:
                held = OrderedDict.get(self, key)
                if isinstance(held, dict):
                    held.pop(name, None)
            super().clear()
            self._charges = {}
            self._charged = 0
            self._kept = OrderedDict()
            self._keys = {}

    def copy(self):
        """A cache with the same budget and the same entries, in the same order."""
        with self._lock:
            dup = BoundedPlanCache(self.budget_bytes)
            for key, value in OrderedDict.items(self):
                dup[key] = value
            # The entries are shared: so are the values kept in them, charged to both.
            for kept, size in self._kept.items():
                dup._kept[kept] = size
                dup._charged += size
            dup._evict()
        return dup

    def __or__(self, other):
        with self._lock:
            if not isinstance(other, dict):
                return NotImplemented
            merged = dict(OrderedDict.items(self))
        merged.update(other)
        return merged

    def __ror__(self, other):
        if not isinstance(other, dict):
            return NotImplemented
        merged = dict(other)
        with self._lock:
            merged.update(OrderedDict.items(self))
        return merged

    @property
    def kept_bytes(self):
        """The bytes charged for the values kept through ``keep`` (part of ``charged_bytes``)."""
        with self._lock:
            return sum(self._kept.values())

    def keep(self, entry, name, value, size):
        """Keep ``value`` as ``entry[name]``, charged ``size`` bytes, where ``entry`` is an entry of this
        cache; True when kept. ``entry[name]`` goes instead (and nothing is charged) when ``entry`` is not
        one of the cache's or ``size`` alone passes the budget; past the budget the values kept longest
        ago go, then the least recently used entries."""
        with self._lock:
            key = self._keys.get(id(entry))
            if key is not None and OrderedDict.get(self, key) is not entry:
                key = None
            if key is not None:
                self._charged -= self._kept.pop((key, name), 0)
            if key is None or 0 < self.budget_bytes < size:
                entry.pop(name, None)
                return False
            entry[name] = value
            self._kept[(key, name)] = size
            self._charged += size
            self._evict()
            return (key, name) in self._kept

    def release(self, entry, name):
        """Take ``entry[name]`` out, and its charge where ``keep`` kept it."""
        with self._lock:
            key = self._keys.get(id(entry))
            if key is not None and OrderedDict.get(self, key) is entry:
                self._charged -= self._kept.pop((key, name), 0)
            entry.pop(name, None)

    def _forget(self, key, held):
        """The values kept in ``held``, the entry of ``key`` that leaves the cache, go with their charge."""
        if isinstance(held, dict) and self._keys.get(id(held)) == key:
            del self._keys[id(held)]
        if not self._kept:
            return
        for kept in [kept for kept in self._kept if kept[0] == key]:
            self._charged -= self._kept.pop(kept)
            if isinstance(held, dict):
                held.pop(kept[1], None)

    def _evict(self):
        if self.budget_bytes <= 0:
            return
        while self._charged > self.budget_bytes and self._kept:
            (key, name), size = self._kept.popitem(last=False)
            self._charged -= size
            held = OrderedDict.get(self, key)
            if isinstance(held, dict):
                held.pop(name, None)
        while self._charged > self.budget_bytes and len(self) > 1:
            self.popitem(last=False)


def new_plan_cache():
    """A new, empty plan cache whose budget comes from the environment."""
    return BoundedPlanCache()
