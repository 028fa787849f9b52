"""``python -m KELM.seed``: the kelm-seed command line (KELM.cli.main)."""

import sys

from KELM.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
