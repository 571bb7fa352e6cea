"""CTkCalendar: a month grid for picking a date, with arrows to step between months."""
import calendar
import datetime
from typing import Any

WEEKDAY_NAMES = "一二三四五六日"
DAY_WIDTH = 34


class CTkCalendar:
    """A month grid laid out in `parent`; `get_date()` is the day the user picked.

    The grid opens on `year`/`month` (this month by default) with today picked when today
    is shown, else the first of the month.
    """

    def __init__(self, parent: Any, year: int | None = None, month: int | None = None) -> None:
        import customtkinter

        today = datetime.date.today()
        self.parent = parent
        self._year = today.year if year is None else year
        self._month = today.month if month is None else month
        shown_today = (self._year, self._month) == (today.year, today.month)
        self._selected = today if shown_today else datetime.date(self._year, self._month, 1)
        self._day_buttons: dict[int, Any] = {}

        customtkinter.CTkButton(parent, text="<", width=DAY_WIDTH,
                                command=lambda: self.step_month(-1)).grid(row=0, column=0,
                                                                          pady=(0, 4))
        self._title = customtkinter.CTkLabel(parent, text="")
        self._title.grid(row=0, column=1, columnspan=5, pady=(0, 4))
        customtkinter.CTkButton(parent, text=">", width=DAY_WIDTH,
                                command=lambda: self.step_month(1)).grid(row=0, column=6,
                                                                         pady=(0, 4))
        for column, name in enumerate(WEEKDAY_NAMES):
            customtkinter.CTkLabel(parent, text=name, width=DAY_WIDTH).grid(row=1, column=column)
        self._show_month()

    def get_date(self) -> datetime.date:
        return self._selected

    def step_month(self, months: int) -> None:
        """Show the month `months` away from the shown one; the picked date is kept."""
        index = self._year * 12 + (self._month - 1) + months
        self._year, self._month = divmod(index, 12)
        self._month += 1
        self._show_month()

    def select_day(self, day: int) -> None:
        self._selected = datetime.date(self._year, self._month, day)
        self._mark_selected()

    def _show_month(self) -> None:
        import customtkinter

        for button in self._day_buttons.values():
            button.destroy()
        self._day_buttons = {}
        self._title.configure(text=f"{self._year}年{self._month}月")
        for week, days in enumerate(calendar.monthcalendar(self._year, self._month)):
            for column, day in enumerate(days):
                if day == 0:
                    continue
                button = customtkinter.CTkButton(self.parent, text=str(day), width=DAY_WIDTH,
                                                 command=lambda day=day: self.select_day(day))
                button.grid(row=week + 2, column=column, padx=1, pady=1)
                self._day_buttons[day] = button
        self._mark_selected()

    def _mark_selected(self) -> None:
        # Only the picked day keeps the theme's button colour; the rest read as plain numbers.
        from customtkinter import ThemeManager

        picked = ThemeManager.theme["CTkButton"]["fg_color"]
        shown = (self._selected.year, self._selected.month) == (self._year, self._month)
        for day, button in self._day_buttons.items():
            is_picked = shown and day == self._selected.day
            button.configure(fg_color=picked if is_picked else "transparent")
