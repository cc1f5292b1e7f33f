"""``python -m tembrix.dataset``: the dataset tool."""
import sys

from tembrix.dataset.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m tembrix.dataset"))
