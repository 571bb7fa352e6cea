"""The stand-in of the family's common widget module, driven on the virtual display."""
import datetime
import functools
import logging
import os
import subprocess
import sys
import textwrap

import customtkinter
import pytest
from PIL import Image

import korvath通用模組 as korvath

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def app():
    window = customtkinter.CTk()
    yield window
    window.destroy()


@pytest.fixture
def frame(app):
    parent = customtkinter.CTkFrame(app, width=395, height=110, fg_color="transparent")
    parent.grid(row=0, column=0)
    return parent


@pytest.fixture
def icon_path(tmp_path):
    path = tmp_path / "icon.png"
    Image.new("RGBA", (64, 64), (230, 230, 230, 255)).save(path)
    return str(path)


def grid_cell(widget):
    info = widget.grid_info()
    return int(info["row"]), int(info["column"])


def row_widgets(parent, row):
    """The label text and the entry of one table row."""
    label, = parent.grid_slaves(row=row, column=0)
    entry, = parent.grid_slaves(row=row, column=1)
    return label.cget("text"), entry


# --- Set_Table -------------------------------------------------------------------------------

def test_table_rows_read_back_what_is_typed_and_set(frame):
    table = korvath.Customtkinter_Model().Set_Table(frame)
    table.add_entry_name("檢索指令")
    assert table.get("檢索指令") == ""

    name, entry = row_widgets(frame, 0)
    assert name == "檢索指令"
    entry.insert(0, "TAC/(無人機 AND 電池)")
    assert table.get("檢索指令") == "TAC/(無人機 AND 電池)"

    table.set("檢索指令", "replaced")
    assert table.get("檢索指令") == "replaced"
    assert entry.get() == "replaced"


def test_set_on_a_new_name_shows_a_labelled_row_with_the_value(frame):
    table = korvath.Customtkinter_Model().Set_Table(frame)
    table.add_entry_name("檢索指令")
    table.set("範本檔案路徑", "/home/user/範本.docx")
    table.set("專利檔案路徑", "/home/user/專利.xlsx")

    assert [row_widgets(frame, row)[0] for row in range(3)] == ["檢索指令", "範本檔案路徑", "專利檔案路徑"]
    assert row_widgets(frame, 1)[1].get() == "/home/user/範本.docx"
    # Setting the same name again reuses its row instead of stacking another.
    table.set("範本檔案路徑", "/home/user/other.docx")
    assert len(frame.grid_slaves(column=1)) == 3
    assert row_widgets(frame, 1)[1].get() == "/home/user/other.docx"


def test_delete_all_empties_rows_that_keep_working(frame):
    table = korvath.Customtkinter_Model().Set_Table(frame)
    table.add_entry_name("檢索指令")
    table.set("檢索指令", "query")
    table.set("專利檔案路徑", "/tmp/patents.xlsx")

    table.delete_all()

    assert table.get("檢索指令") == ""
    assert table.get("專利檔案路徑") == ""
    assert len(frame.grid_slaves()) == 4  # two rows, label and entry each
    table.set("專利檔案路徑", "/tmp/again.xlsx")
    assert table.get("專利檔案路徑") == "/tmp/again.xlsx"
    row_widgets(frame, 0)[1].insert(0, "typed after clearing")
    assert table.get("檢索指令") == "typed after clearing"


def test_get_on_a_name_never_added_is_a_key_error(frame):
    table = korvath.Customtkinter_Model().Set_Table(frame)
    table.add_entry_name("檢索指令")
    with pytest.raises(KeyError):
        table.get("範本檔案路徑")


# --- Set_Button ------------------------------------------------------------------------------

@pytest.mark.parametrize("placement, cell", [
    ({}, (0, 0)),
    ({"row": 2, "column": 3}, (2, 3)),
    ({"row": 1}, (1, 0)),
    ({"column": 1}, (0, 1)),
])
def test_add_button_grid_cell(frame, placement, cell):
    button = korvath.Customtkinter_Model().Set_Button().add_button(
        frame, text="輸出檢索列表", button_event=lambda: None, **placement)
    assert grid_cell(button) == cell
    assert button in frame.grid_slaves()


@pytest.mark.parametrize("spacing, padx, pady, sticky", [
    ({}, 0, 0, ""),
    ({"padx": 50, "pady": 10, "sticky": ""}, 50, 10, ""),
    ({"padx": (178, 55), "pady": (5, 0), "sticky": "ew"}, (178, 55), (5, 0), "ew"),
])
def test_add_button_grid_spacing(frame, spacing, padx, pady, sticky):
    button = korvath.Customtkinter_Model().Set_Button().add_button(
        frame, text="go", button_event=lambda: None, **spacing)
    info = button.grid_info()
    assert (info["padx"], info["pady"], info["sticky"]) == (padx, pady, sticky)


@pytest.mark.parametrize("size", [(25, 25), (40, 30)])
def test_icon_only_button_has_no_text_and_hugs_its_icon(frame, icon_path, size):
    button = korvath.Customtkinter_Model().Set_Button().add_button(
        frame, image_path=icon_path, button_event=lambda: None, size=size, fg_color="transparent")
    frame.update()

    assert button.cget("text") == ""
    assert button.cget("image").cget("size") == size
    assert button.cget("fg_color") == "transparent"
    for asked, drawn, icon in [(button.cget("width"), button.winfo_width(), size[0]),
                               (button.cget("height"), button.winfo_height(), size[1])]:
        assert icon < asked <= icon + 10
        # customtkinter keeps room for its rounded corners, but nothing like a text button.
        assert icon < drawn <= icon + 16


@pytest.mark.parametrize("options, width", [
    ({"text": "輸出檢索列表", "width": 140}, 140),
    ({"text": "設定", "width": 90}, 90),
    ({"width": 60}, 60),  # icon-only with an explicit width
])
def test_given_width_is_used(frame, icon_path, options, width):
    button = korvath.Customtkinter_Model().Set_Button().add_button(
        frame, image_path=icon_path, button_event=lambda: None, **options)
    assert button.cget("width") == width
    assert button.cget("text") == options.get("text", "")


def test_press_calls_the_event_with_no_arguments(frame, icon_path):
    presses = []
    set_button = korvath.Customtkinter_Model().Set_Button()
    text_button = set_button.add_button(frame, text="go", button_event=lambda: presses.append("text"))
    icon_button = set_button.add_button(frame, image_path=icon_path, row=1,
                                        button_event=lambda: presses.append("icon"))
    text_button.invoke()
    icon_button.invoke()
    icon_button.invoke()
    assert presses == ["text", "icon", "icon"]


def test_named_button_is_read_and_changed_by_name(frame):
    set_button = korvath.Customtkinter_Model().Set_Button()
    set_button.add_button(frame, button_name="輸出檢索列表", text="輸出檢索列表",
                          button_event=lambda: None, width=140)
    set_button.add_button(frame, button_name="other", text="other", row=1, button_event=lambda: None)

    assert set_button.cget("輸出檢索列表", "text") == "輸出檢索列表"
    set_button.configure("輸出檢索列表", text="輸出中..")
    assert set_button.cget("輸出檢索列表", "text") == "輸出中.."
    button, = frame.grid_slaves(row=0, column=0)
    assert button.cget("text") == "輸出中.."
    assert set_button.cget("other", "text") == "other"
    assert set_button.cget("輸出檢索列表", "width") == 140


@pytest.mark.parametrize("call", [
    lambda set_button: set_button.cget("never added", "text"),
    lambda set_button: set_button.configure("never added", text="x"),
])
def test_unknown_button_name_is_a_key_error(frame, call):
    set_button = korvath.Customtkinter_Model().Set_Button()
    set_button.add_button(frame, text="unnamed", button_event=lambda: None)
    with pytest.raises(KeyError):
        call(set_button)


def _missing(tmp_path):
    return tmp_path / "no such icon.png"


def _not_an_image(tmp_path):
    path = tmp_path / "notes.png"
    path.write_text("this is not a picture")
    return path


def _truncated_png(tmp_path):
    whole = tmp_path / "whole.png"
    Image.effect_noise((64, 64), 80).save(whole)
    path = tmp_path / "truncated.png"
    path.write_bytes(whole.read_bytes()[:200])
    return path


@pytest.mark.parametrize("make_path", [_missing, _not_an_image, _truncated_png])
def test_unreadable_image_raises_and_leaves_no_widget(frame, tmp_path, make_path):
    set_button = korvath.Customtkinter_Model().Set_Button()
    with pytest.raises(OSError):
        set_button.add_button(frame, image_path=str(make_path(tmp_path)), button_event=lambda: None,
                              button_name="broken")
    assert frame.winfo_children() == []
    with pytest.raises(KeyError):
        set_button.cget("broken", "text")


# --- try_except_log --------------------------------------------------------------------------

def test_wrapped_handler_runs_once_and_keeps_its_name():
    calls = []

    def button_event_001():
        calls.append(())

    wrapped = korvath.Try_Except_Model().try_except_log(button_event_001)
    assert wrapped() is None
    assert calls == [()]
    assert wrapped.__name__ == "button_event_001"


class _CallableObject:
    def __call__(self):
        raise ValueError("from a callable object")


@pytest.mark.parametrize("handler", [
    functools.partial(int, "not a number"),  # no __name__ at all
    _CallableObject(),
    len,  # a builtin: needs an argument, so calling it with none raises TypeError
])
def test_handlers_without_function_attributes_are_wrapped_and_guarded(handler, caplog):
    wrapped = korvath.Try_Except_Model().try_except_log(handler)
    with caplog.at_level(logging.ERROR):
        assert wrapped() is None
    assert len(caplog.records) == 1


def test_exception_is_logged_with_its_traceback_and_swallowed(caplog):
    def button_event_005():
        raise RuntimeError("explorer missing")

    wrapped = korvath.Try_Except_Model().try_except_log(button_event_005)
    with caplog.at_level(logging.ERROR):
        assert wrapped() is None

    record, = caplog.records
    assert record.name == "korvath通用模組"
    assert record.levelno == logging.ERROR
    assert "button_event_005" in record.getMessage()
    exc_type, exc, _ = record.exc_info
    assert exc_type is RuntimeError and str(exc) == "explorer missing"
    assert "Traceback" in caplog.text and "explorer missing" in caplog.text


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_exceptions_outside_the_exception_family_pass_on(error, caplog):
    def handler():
        raise error()

    wrapped = korvath.Try_Except_Model().try_except_log(handler)
    with caplog.at_level(logging.ERROR), pytest.raises(error):
        wrapped()
    assert caplog.records == []


def test_failing_timer_handler_never_reaches_tk_and_keeps_rearming(app, caplog):
    reached_tk = []
    app.report_callback_exception = lambda *exc: reached_tk.append(exc)
    runs = []

    def aa():
        runs.append(len(runs))
        if len(runs) < 3:
            app.after(1, wrapped_aa)  # re-armed first, as the poller does, then it fails
        raise ValueError(f"run {len(runs)}")

    wrapped_aa = korvath.Try_Except_Model().try_except_log(aa)
    with caplog.at_level(logging.ERROR):
        app.after(1, wrapped_aa)
        deadline = datetime.datetime.now() + datetime.timedelta(seconds=5)
        while len(runs) < 3 and datetime.datetime.now() < deadline:
            app.update()

    assert runs == [0, 1, 2]
    assert reached_tk == []
    assert [record.exc_info[1].args[0] for record in caplog.records] == ["run 1", "run 2", "run 3"]


# --- Entry_Table and CTkCalendar ---------------------------------------------------------------

def test_entry_table_reads_the_whole_form(frame):
    table = korvath.Customtkinter_Model().Entry_Table(frame, ["申請人", "公告日"])
    assert [row_widgets(frame, row)[0] for row in range(2)] == ["申請人", "公告日"]
    row_widgets(frame, 1)[1].insert(0, "2024-02-29")
    assert table.get() == {"申請人": "", "公告日": "2024-02-29"}
    table.clear()
    assert table.get() == {"申請人": "", "公告日": ""}


def test_calendar_picks_a_day_and_steps_across_the_year(frame):
    cal = korvath.Customtkinter_Model().CTkCalendar(frame, year=2024, month=2)
    days = {b.cget("text"): b for b in frame.winfo_children()
            if isinstance(b, customtkinter.CTkButton) and b.cget("text").isdigit()}
    assert sorted(days, key=int) == [str(day) for day in range(1, 30)]  # 2024 is a leap year
    assert grid_cell(days["1"]) == (2, 3)  # 1 February 2024 was a Thursday
    assert cal.get_date() == datetime.date(2024, 2, 1)

    days["29"].invoke()
    assert cal.get_date() == datetime.date(2024, 2, 29)

    for _ in range(11):
        cal.step_month(1)
    titles = [w.cget("text") for w in frame.winfo_children() if isinstance(w, customtkinter.CTkLabel)]
    assert "2025年1月" in titles
    assert cal.get_date() == datetime.date(2024, 2, 29)


# --- Import without the toolkit ----------------------------------------------------------------

BLOCKED_IMPORT = textwrap.dedent("""
    import sys

    BLOCKED = {"customtkinter", "PIL", "tkinter", "_tkinter"}

    class Block:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in BLOCKED:
                raise ImportError("blocked for the test: " + name)
            return None

    sys.meta_path.insert(0, Block())

    import korvath通用模組 as korvath

    model = korvath.Customtkinter_Model()
    classes = [model.Entry_Table, model.Set_Table, model.Set_Button, model.CTkCalendar]
    assert all(isinstance(c, type) for c in classes)
    assert korvath.Try_Except_Model().try_except_log(lambda: 1 / 0)() is None
    set_button = model.Set_Button()
    model.Set_Table(None)
    loaded = BLOCKED.intersection(name.partition(".")[0] for name in sys.modules)
    assert not loaded, loaded
    # The block really holds: making a widget needs the toolkit and says so.
    try:
        set_button.add_button(None, text="x")
    except ImportError as error:
        print("blocked:", error)
""")


def test_module_imports_without_customtkinter_and_pillow(subprocess_env, tmp_path):
    script = tmp_path / "blocked_import.py"
    script.write_text(BLOCKED_IMPORT, encoding="utf-8")
    env = dict(subprocess_env, PYTHONPATH=PROJECT_ROOT)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, encoding="utf-8", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "blocked: blocked for the test: customtkinter"
