"""Set_Button: buttons made in one call, remembered by name so a product can relabel them."""
from collections.abc import Callable
from typing import Any

# An icon-only button hugs its icon: this much room is added around it.
ICON_MARGIN = 8


class Set_Button:
    """Makes buttons in any frame and keeps the named ones for `cget` and `configure`.

    It holds no widget of its own, so a product can make it before its root window.
    """

    def __init__(self) -> None:
        self._buttons: dict[str, Any] = {}

    def add_button(self, parent: Any, *, button_name: str | None = None, text: str | None = None,
                   button_event: Callable[[], object] | None = None,
                   image_path: str | None = None, size: tuple[int, int] = (25, 25),
                   width: int | None = None, fg_color: str | None = None,
                   row: int | None = None, column: int | None = None,
                   padx: Any = 0, pady: Any = 0, sticky: str | None = None) -> Any:
        """Create a button in `parent`, grid it and return it.

        `button_event` is called with no arguments on a press. `image_path` is a PNG shown
        at `size`; a file that cannot be read raises here, before any widget is made. With
        no `row` or `column` the button goes to row 0, column 0 of `parent`.
        """
        import customtkinter

        options: dict[str, Any] = {"text": text if text is not None else "", "command": button_event}
        if image_path is not None:
            icon = _read_icon(image_path)
            options["image"] = customtkinter.CTkImage(light_image=icon, dark_image=icon, size=size)
            if not text:
                options["width"] = size[0] + ICON_MARGIN
                options["height"] = size[1] + ICON_MARGIN
        if width is not None:
            options["width"] = width
        if fg_color is not None:
            options["fg_color"] = fg_color
        button = customtkinter.CTkButton(parent, **options)

        placement: dict[str, Any] = {"row": 0 if row is None else row, "column": 0 if column is None else column,
                     "padx": padx, "pady": pady}
        if sticky is not None:
            placement["sticky"] = sticky
        button.grid(**placement)

        if button_name is not None:
            self._buttons[button_name] = button
        return button

    def cget(self, button_name: str, option: str) -> Any:
        """The current value of `option` on the button added as `button_name`."""
        return self._buttons[button_name].cget(option)

    def configure(self, button_name: str, **options: Any) -> None:
        """Change options (text, state, image ...) of the button added as `button_name`."""
        self._buttons[button_name].configure(**options)


def _read_icon(image_path: str) -> Any:
    from PIL import Image

    # Decoded now and the file closed: a lazily opened image would keep the file open for
    # the life of the button and report a damaged file only when Tk first draws it.
    with Image.open(image_path) as picture:
        return picture.convert("RGBA")
