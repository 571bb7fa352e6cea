"""Graphical front end of the ZELQ patent-search tool."""

from collections.abc import Mapping
from typing import Any

__version__: str

class Parameters:
    """The report settings of one window, with their defaults."""

    parameters: dict[str, bool | int | float | str]
    def __init__(self) -> None: ...

def GUI(Queue_All_variable: Mapping[str, Any], Event_All_variable: Mapping[str, Any]) -> None:
    """Runs the main window until the user closes it, then sends the close signals.

    Each press of the start button puts one start request on Queue_All_variable["起始數據"]: a
    dict of "文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量" and "檢索指令", in
    this order, followed by "專利檔案路徑" and "範本檔案路徑" only when a file was chosen for them.
    """
