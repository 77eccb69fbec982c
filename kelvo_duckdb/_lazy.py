"""Names that a namespace binds on first use.

The package and its facades offer a few names whose defining modules are
heavy (the reasoners) or that are not part of every installation yet. Such a
name is resolved when it is first read: the object of its defining module
when that module ships with the package, otherwise a stand-in class whose
every use (a call, a public attribute, ``isinstance``, subclassing) raises
``NotImplementedError`` naming the missing module. A missing module is told
apart from a failing one by looking for it, never by catching its import
error, so an optional dependency missing inside a present module still
raises its own ``ImportError``.
"""

import importlib
import sys

_STAND_INS = {}


def module_present(full_name):
    """Whether the module ``full_name`` exists, found without importing it or its parents."""
    if full_name in sys.modules:
        return sys.modules[full_name] is not None
    parts = full_name.split(".")
    search = None
    for index in range(len(parts)):
        prefix = ".".join(parts[: index + 1])
        loaded = sys.modules.get(prefix)
        if loaded is not None:
            spec_path = getattr(loaded, "__path__", None)
        else:
            spec = _find_spec(prefix, search)
            if spec is None:
                return False
            spec_path = spec.submodule_search_locations
        if index == len(parts) - 1:
            return True
        if spec_path is None:
            return False
        search = list(spec_path)
    return True


def _find_spec(name, search):
    for finder in sys.meta_path:
        find_spec = getattr(finder, "find_spec", None)
        if find_spec is None:
            continue
        spec = find_spec(name, search)
        if spec is not None:
            return spec
    return None


class _NotBuilt(type):
    """Metaclass of the stand-ins: every use raises the stand-in's message."""

    def _fail(cls, *args, **kwargs):
        raise NotImplementedError(type.__getattribute__(cls, "_not_built_message"))

    __call__ = _fail
    __instancecheck__ = _fail
    __subclasscheck__ = _fail

    def __getattr__(cls, attr):
        # Private and special names stay ordinary misses, so that introspection
        # (hasattr of __wrapped__, _repr_html_ and the like) keeps working.
        if attr.startswith("_"):
            raise AttributeError(attr)
        cls._fail()

    def __repr__(cls):
        return "<" + cls.__qualname__ + " (not built yet: " + cls.__module__ + " is missing)>"


def not_built(source, name, subsystem):
    """The stand-in for ``name`` of the missing module ``source``; one object per name."""
    key = (source, name)
    if key not in _STAND_INS:
        message = (
            name + " is not built yet: it comes from " + subsystem + " (module " + source + "), "
            "which is not part of this installation of kelvo_duckdb."
        )

        def __init_subclass__(cls, **kwargs):
            raise NotImplementedError(message)

        _STAND_INS[key] = _NotBuilt(
            name,
            (),
            {
                "__module__": source,
                "__doc__": message,
                "_not_built_message": message,
                "__init_subclass__": classmethod(__init_subclass__),
            },
        )
    return _STAND_INS[key]


def resolve(source, name, subsystem):
    """The object ``name`` of module ``source``, or its stand-in while the module is missing."""
    if not module_present(source):
        return not_built(source, name, subsystem)
    return getattr(importlib.import_module(source), name)


def lazy_names(namespace, sources):
    """``__getattr__`` and ``__dir__`` for a module whose names ``sources`` maps to (module, subsystem).

    A name is resolved on first read and then bound in ``namespace`` (the
    module's globals), so each later read is an ordinary lookup.
    """
    module_name = namespace["__name__"]

    def __getattr__(name):
        if name not in sources:
            raise AttributeError("module " + repr(module_name) + " has no attribute " + repr(name))
        source, subsystem = sources[name]
        value = resolve(source, name, subsystem)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | set(sources))

    return __getattr__, __dir__
