"""python -m zelq_host [--worker thread|process]: the window with the demo worker."""
import sys

from .host import main

if __name__ == "__main__":
    sys.exit(main())
