"""Kelvo semantic modelling language on DuckDB.

Importing the package defines classes and functions only: it opens no
database, loads no extension and reads no environment variable.
"""

__version__ = "0.1.0"
