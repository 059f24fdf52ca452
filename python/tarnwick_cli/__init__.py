"""The `tarnwick` command-line tool: index JSON Lines into a store, search it,
read documents back and look after the store's files.

The engine is the extension module `tarnwick`; this package only parses
arguments, reads input files and formats results.
"""

__all__ = ["main"]

from tarnwick_cli.cli import main
