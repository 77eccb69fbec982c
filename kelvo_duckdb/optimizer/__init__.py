"""Semantic rewrites applied while a query is serialised.

The passes live in their modules (``partition``, ``inverse``) and are imported
from there; the package itself exports nothing.
"""
