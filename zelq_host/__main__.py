"""python -m zelq_host [--worker thread|process] [--collection PATH]: the window with its
worker; python -m zelq_host import PATH | search COMMAND: the command line."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
