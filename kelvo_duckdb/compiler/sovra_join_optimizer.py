"""Process-wide switch for the extension's join optimisation.

The value is read when the extension is loaded into a connection, so a change
reaches only connections loaded afterwards.
"""

_is_sovra_join_enabled = True


def enable_sovra_join(val=True):
    """Set the join optimisation for connections loaded from now on (any value; truth decides)."""
    global _is_sovra_join_enabled
    _is_sovra_join_enabled = val


def is_sovra_join_enabled():
    """The value last given to `enable_sovra_join` (initially True), unchanged."""
    return _is_sovra_join_enabled
