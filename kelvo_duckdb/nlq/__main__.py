import sys

from kelvo_duckdb.nlq.cli import main

if __name__ == "__main__":
    sys.exit(main())
