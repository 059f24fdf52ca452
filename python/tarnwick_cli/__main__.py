"""`python -m tarnwick_cli` runs the command-line tool."""

import sys

from tarnwick_cli.cli import main

sys.exit(main())
