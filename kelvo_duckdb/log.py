"""The package's logger: where informational lines and warnings go.

Nothing the package reports on its own is written to standard output, so a
program's own output (a table, JSON) stays machine-readable.  Every line goes
through the ``kelvo_duckdb`` logger:

* informational lines (which extension file was loaded, a validation score,
  a pretrained-weight transfer) at ``INFO``, silent unless the application
  asks for them;
* warnings and failures that the package carries on after at ``WARNING`` or
  ``ERROR``, shown on standard error by default.

To see every line, configure logging as usual::

    import logging
    logging.basicConfig(level=logging.INFO)                     # everything
    logging.getLogger("kelvo_duckdb").setLevel(logging.WARNING)  # only problems
"""

import logging

LOGGER_NAME = "kelvo_duckdb"

logger = logging.getLogger(LOGGER_NAME)


def info(text: str) -> None:
    """Log an informational line (silent by default)."""
    logger.info("%s", text)


def warning(text: str) -> None:
    """Log a warning line (shown on standard error unless logging is configured otherwise)."""
    logger.warning("%s", text)


def error(text: str) -> None:
    """Log a failure the caller goes on to raise or carry on after."""
    logger.error("%s", text)
