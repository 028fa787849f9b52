"""``python -m KELM.seed``: kelm-seed, as ``python -m KELM`` (KELM.cli.seed)."""

import sys

from KELM.cli.seed import main

if __name__ == "__main__":
    sys.exit(main())
