from kelvo_duckdb.std.regex import *  # noqa: F401,F403
from kelvo_duckdb.std.regex import findall, fullmatch, match, search, sub

__all__ = ["findall", "fullmatch", "match", "search", "sub"]
