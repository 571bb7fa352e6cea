"""The handler wrapper: a failing button or timer handler is logged, never raised into Tk."""
import functools
import logging
from collections.abc import Callable

# One logger for the whole family module, so a product configures a single name.
logger = logging.getLogger(__package__)


class Try_Except_Model:

    def try_except_log(self, handler: Callable[[], object]) -> Callable[[], object]:
        """Return a no-argument callable that runs `handler` and logs what it raises.

        Tk prints an exception that escapes a command to stderr, and one that escapes an
        `after` callback drops the timer's re-arm with it; logging here keeps the window and
        its poller alive. Only the `Exception` family is caught: Ctrl+C and `sys.exit` must
        still stop the program.
        """
        name = (getattr(handler, "__qualname__", None) or getattr(handler, "__name__", None)
                or repr(handler))

        # wraps copies only the attributes the handler has, so partials, callable objects and
        # functions of extension modules are wrapped alike.
        @functools.wraps(handler)
        def wrapper() -> object:
            try:
                return handler()
            except Exception:
                logger.exception("handler %s failed", name)
                return None

        return wrapper
