"""The end-to-end tests of kelm-seed share the helpers of toolrun.py, which
lives beside them."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
