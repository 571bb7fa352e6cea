"""Graphical front end of the ZELQ patent-search tool."""

from collections.abc import Mapping
from typing import Any

__version__: str

class Parameters:
    """The report settings of one window, with their defaults."""

    parameters: dict[str, bool | int | float | str]
    def __init__(self) -> None: ...

def GUI(Queue_All_variable: Mapping[str, Any], Event_All_variable: Mapping[str, Any]) -> None:
    """Runs the main window until the user closes it, then sends the close signals."""
