"""``python -m tembrix.dataset``: the dataset tool."""
from tembrix.dataset.cli import command

if __name__ == "__main__":
    command(prog="python -m tembrix.dataset")
