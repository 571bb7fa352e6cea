"""The file and shell actions, pressed through their controls in a real window: the file
pickers, clearing the table, the working folder, the help page and the copyright notice."""
import os
import shutil
import subprocess
import sys
import tkinter.filedialog
import webbrowser
from pathlib import Path
from typing import ClassVar
from urllib.parse import urlsplit

import GUI
import pytest
from window_harness import (
    CONTROL_HANDLERS,
    UNWRAPPED_CONTROLS,
    button_key,
    record_buttons,
    run_window,
)

PRODUCT = "ZELQ專利檢索軟體"
NOTICE = "版權宣告.pdf"
REAL_POPEN = subprocess.Popen


# Every test here fails on a handler failure that it does not expect.
pytestmark = pytest.mark.usefixtures("handler_failures")


# --- The controls -----------------------------------------------------------------------------

class Control:
    def __init__(self, parent, options, button):
        self.parent, self.options, self.button = parent, options, button
        self.name = button_key(options)

    @property
    def handler(self):
        return self.options["button_event"]


@pytest.fixture
def controls(monkeypatch):
    """Every button the last window added through its button bar, by icon file (or name)."""
    return record_buttons(monkeypatch, Control)


def press(controls, name):
    controls[name].button.invoke()


WRAPPED_CONTROLS = {icon: name for icon, name in CONTROL_HANDLERS.items() if icon not in UNWRAPPED_CONTROLS}


def test_every_handler_has_a_shown_control_that_runs_it(home, controls):
    def script(w):
        yield 100
        assert set(controls) == set(CONTROL_HANDLERS)
        for name, handler in WRAPPED_CONTROLS.items():
            control = controls[name]
            assert control.handler is w.handlers[handler], name
            assert control.button.cget("command") is control.handler, name
            assert control.button.winfo_viewable(), name
            assert control.button.winfo_toplevel() is w.app, name
        # Every wrapped handler but the poller is reachable.
        assert set(w.handlers) - set(WRAPPED_CONTROLS.values()) == {"aa"}

        # The notice handler reports its own failures and is bound as it is, with the icon
        # button's options and nothing else.
        notice = controls["版權宣告圖示.png"]
        assert notice.handler.__name__ == CONTROL_HANDLERS["版權宣告圖示.png"]
        assert not hasattr(notice.handler, "__wrapped__")
        assert notice.button.cget("command") is notice.handler
        assert notice.button.winfo_viewable()
        icon = os.path.join(os.path.dirname(GUI.__file__), "格式範本", "版權宣告圖示.png")
        assert {key: value for key, value in notice.options.items() if key not in ("row", "column", "padx", "pady")} \
            == {"image_path": icon, "button_event": notice.handler, "size": (25, 25), "fg_color": "transparent"}

        # The tool buttons sit in the header and above the search row, not over each other.
        header = controls["資料夾.png"].parent
        assert all(controls[name].parent.master is header for name in ("設定.png", "數量.png", "版權宣告圖示.png"))
        card = w.search_entry.master.master
        assert all(controls[name].parent.master is card for name in ("範本檔案.png", "專利檔案.png", "清除.png"))
        boxes = {name: (c.button.winfo_rootx(), c.button.winfo_rooty(), c.button.winfo_width(),
                        c.button.winfo_height()) for name, c in controls.items()}
        assert [(a, b) for a in boxes for b in boxes if a < b and overlap(boxes[a], boxes[b])] == []

    run_window(script)


def overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


# --- File pickers and clearing the table ------------------------------------------------------

def table_rows(w):
    """The entry table's rows, label text to entry text, in row order."""
    table = w.search_entry.master
    rows = {}
    for row in range(table.grid_size()[1]):
        label, = table.grid_slaves(row=row, column=0)
        entry, = table.grid_slaves(row=row, column=1)
        rows[label.cget("text")] = entry.get()
    return rows


@pytest.fixture
def file_dialog(monkeypatch):
    """Tk's file-open dialog, answering what the test puts in `answers`."""
    class Dialog:
        calls: ClassVar[list] = []
        answers: ClassVar[list] = []

        @classmethod
        def askopenfilename(cls, *args, **kwargs):
            cls.calls.append((args, kwargs))
            return cls.answers.pop(0)

    monkeypatch.setattr(tkinter.filedialog, "askopenfilename", Dialog.askopenfilename)
    return Dialog


@pytest.mark.parametrize("button, row", [("範本檔案.png", "範本檔案路徑"), ("專利檔案.png", "專利檔案路徑")])
def test_a_chosen_file_is_shown_as_returned_and_cancel_changes_nothing(home, controls, file_dialog, button, row):
    chosen = "D:\\報告/範本 1.docx"  # mixed separators, no such file: stored untouched

    def script(w):
        yield 50
        w.type_search("TI=電池")
        file_dialog.answers[:] = ["", chosen]
        press(controls, button)
        assert table_rows(w) == {"檢索指令": "TI=電池"}

        press(controls, button)
        assert file_dialog.calls == [((), {"title": "選擇檔案"})] * 2
        assert table_rows(w) == {"檢索指令": "TI=電池", row: chosen}
        # The start request carries the chosen path after the search.
        w.start_button.invoke()
        assert list(w.queues["起始數據"].get(timeout=5).items()) == [
            ("文字大小比例", 1), ("中文文字字體", "標楷體"), ("英文文字字體", "Calibri"),
            ("分析最接近專利數量", 5), ("檢索指令", "TI=電池"), (row, chosen)]

    run_window(script)


def test_clear_empties_every_row_and_keeps_the_rows(home, controls, file_dialog):
    def script(w):
        yield 50
        w.type_search("TI=電池")
        file_dialog.answers[:] = ["/data/範本.docx", "/data/專利.xlsx"]
        press(controls, "範本檔案.png")
        press(controls, "專利檔案.png")
        press(controls, "清除.png")
        assert table_rows(w) == {"檢索指令": "", "範本檔案路徑": "", "專利檔案路徑": ""}
        w.start_button.invoke()
        assert w.queues["起始數據"].get(timeout=5)["檢索指令"] == ""

    run_window(script)


# --- Help page ----------------------------------------------------------------------------------

class BrowserDown(webbrowser.Error):
    pass


@pytest.mark.parametrize("answers, schemes, fails", [
    ([True], ["https"], False),
    ([False], ["https"], False),  # no browser started is no reason to try again
    ([BrowserDown("no browser"), True], ["https", "http"], False),
    ([OSError("gone"), False], ["https", "http"], False),
    ([BrowserDown("no browser"), BrowserDown("still none")], ["https", "http"], True),
])
def test_help_page_tries_http_only_when_https_raises(home, controls, monkeypatch, handler_failures,
                                                      answers, schemes, fails):
    answers, calls = list(answers), []

    def open_page(*args, **kwargs):
        calls.append((args, kwargs))
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(webbrowser, "open", open_page)

    def script(w):
        yield 50
        press(controls, "問號001.png")

    run_window(script)
    assert [kwargs for _, kwargs in calls] == [{}] * len(schemes)
    urls = [urlsplit(url) for (url,), _ in calls]
    assert [url.scheme for url in urls] == schemes
    assert all(url.netloc and url.path == "/" + PRODUCT and not url.query for url in urls)
    assert len({(url.netloc, url.path) for url in urls}) == 1  # the same page both times
    # The second failure is the wrapper's to log.
    assert [record.getMessage() for record in handler_failures] == ["handler button_event_008 failed"] * fails
    handler_failures.clear()


# --- Working folder -----------------------------------------------------------------------------

def test_folder_opens_in_the_desktop_opener_which_is_not_waited_for(home, controls, tmp_path, monkeypatch):
    # A stand-in opener that notes what it was given and stays running.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    opener = bin_folder / "xdg-open"
    opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$OPENER_LOG"\nexec sleep 60\n')
    opener.chmod(0o755)
    log = tmp_path / "opener.log"
    monkeypatch.setenv("PATH", f"{bin_folder}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("OPENER_LOG", str(log))

    started = []

    def popen(*args, **kwargs):
        child = REAL_POPEN(*args, **kwargs)
        started.append((args, kwargs, child))
        return child

    monkeypatch.setattr(subprocess, "Popen", popen)
    folder = str(home / "korvath" / PRODUCT)

    def script(w):
        yield 50
        press(controls, "資料夾.png")
        (args, kwargs, child), = started
        try:
            assert args == (["xdg-open", folder],) and kwargs == {}
            assert child.poll() is None  # the press returned while the opener runs
            yield from w.wait_until(lambda: log.exists() and log.read_text())
            assert log.read_text() == folder + "\n"
        finally:
            child.kill()
            child.wait()

    run_window(script)
    assert os.path.isdir(folder)  # the window made it at start


@pytest.mark.parametrize("platform, command", [
    ("win32", "explorer C:\\korvath\\ZELQ專利檢索軟體"),  # one command line, as Explorer takes it
    ("darwin", ["open", "<home>/korvath/ZELQ專利檢索軟體"]),
])
def test_folder_command_on_other_platforms(home, controls, monkeypatch, platform, command):
    started = []
    monkeypatch.setattr(subprocess, "Popen", lambda *args, **kwargs: started.append((args, kwargs)))
    if isinstance(command, list):
        command = [part.replace("<home>", str(home)) for part in command]

    def script(w):
        yield 50
        with monkeypatch.context() as patch:
            patch.setattr(sys, "platform", platform)
            press(controls, "資料夾.png")

    run_window(script)
    assert started == [((command,), {})]


# --- Copyright notice ---------------------------------------------------------------------------

@pytest.fixture
def module_copy(tmp_path, monkeypatch):
    """A copy of the installed module folder (the module file and its resources), which the
    module then runs from, so its notice can be changed or removed."""
    installed = Path(GUI.__file__).parent
    folder = tmp_path / "site"
    folder.mkdir()
    shutil.copy2(GUI.__file__, folder)
    shutil.copytree(installed / "格式範本", folder / "格式範本")
    monkeypatch.setattr(GUI, "__file__", str(folder / Path(GUI.__file__).name))
    return folder


class Notice:
    """The notice's source, its working copy and what the viewer did with them."""

    def __init__(self, home, module_copy, monkeypatch):
        self.source = module_copy / "格式範本" / NOTICE
        self.folder = home / "korvath" / "temp" / PRODUCT
        self.copy = self.folder / NOTICE
        self.opened = []
        self.copies = []
        real_copy2 = shutil.copy2

        def copy2(source, target, **kwargs):
            self.copies.append(source)
            return real_copy2(source, target, **kwargs)

        monkeypatch.setattr(shutil, "copy2", copy2)
        monkeypatch.setattr(subprocess, "Popen", lambda *args, **kwargs: self.opened.append((args, kwargs)))

    def opens(self, times):
        return [((["xdg-open", str(self.copy)],), {})] * times

    def left_in_folder(self):
        return sorted(path.name for path in self.folder.iterdir()) if self.folder.exists() else None


@pytest.fixture
def notice(home, module_copy, monkeypatch):
    return Notice(home, module_copy, monkeypatch)


def press_notice(controls, times=1, between=None):
    """Runs a window and presses the notice button `times` times; `between(press)` runs after
    each press."""
    def script(w):
        yield 50
        for number in range(times):
            press(controls, "版權宣告圖示.png")
            if between:
                between(number)
    run_window(script)


def no_such_file(path):
    return str(FileNotFoundError(2, os.strerror(2), str(path)))


def test_first_press_copies_the_notice_and_later_presses_only_open_it(home, controls, notice, capsys):
    inodes = []
    press_notice(controls, times=3, between=lambda _: inodes.append(notice.copy.stat().st_ino))

    assert notice.copies == [str(notice.source)]
    assert notice.copy.read_bytes() == notice.source.read_bytes()
    assert notice.copy.stat().st_mtime_ns == notice.source.stat().st_mtime_ns  # copy2 keeps the time
    assert len(set(inodes)) == 1
    assert notice.left_in_folder() == [NOTICE]
    assert notice.opened == notice.opens(3)
    assert capsys.readouterr().out == ""


def change_size(source):
    source.write_bytes(source.read_bytes() + b"\n% revised\n")


def change_time(source):
    # Same length, other bytes, another time stamp: a notice re-issued in place.
    data = bytearray(source.read_bytes())
    data[-2] = data[-2] ^ 1
    times = source.stat()
    source.write_bytes(bytes(data))
    os.utime(source, ns=(times.st_atime_ns, times.st_mtime_ns - 10 ** 9))


@pytest.mark.parametrize("change", [
    pytest.param(lambda notice: notice.copy.unlink(), id="copy deleted"),
    pytest.param(lambda notice: change_size(notice.source), id="source grew"),
    pytest.param(lambda notice: change_time(notice.source), id="source re-dated"),
])
def test_a_missing_or_outdated_copy_is_copied_again(home, controls, notice, capsys, change):
    press_notice(controls, times=2, between=lambda number: number == 0 and change(notice))

    assert notice.copies == [str(notice.source)] * 2
    assert notice.copy.read_bytes() == notice.source.read_bytes()
    assert notice.copy.stat().st_mtime_ns == notice.source.stat().st_mtime_ns
    assert notice.left_in_folder() == [NOTICE]
    assert notice.opened == notice.opens(2)
    assert capsys.readouterr().out == ""


def test_without_a_source_an_existing_copy_is_still_opened(home, controls, notice, capsys):
    press_notice(controls)
    earlier = notice.copy.read_bytes()
    notice.source.unlink()
    press_notice(controls)

    assert notice.copy.read_bytes() == earlier
    assert notice.copies == [str(notice.source)]
    assert notice.opened == notice.opens(2)
    assert capsys.readouterr().out == ""


def half_then_disk_full(source, target, **kwargs):
    data = Path(source).read_bytes()
    Path(target).write_bytes(data[:len(data) // 2])
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("earlier_copy", [False, True], ids=["no earlier copy", "earlier copy"])
def test_a_copy_that_fails_midway_leaves_no_broken_copy(home, controls, notice, capsys, monkeypatch, earlier_copy):
    earlier = None
    if earlier_copy:
        press_notice(controls)
        earlier = notice.copy.read_bytes()
        change_size(notice.source)
    monkeypatch.setattr(shutil, "copy2", half_then_disk_full)
    press_notice(controls)

    failed = "版權宣告 --> [Errno 28] No space left on device"
    if earlier_copy:
        # The earlier copy is still whole, and shown.
        assert capsys.readouterr().out.splitlines() == [failed]
        assert notice.copy.read_bytes() == earlier
        assert notice.opened == notice.opens(2)
        assert notice.left_in_folder() == [NOTICE]
    else:
        assert capsys.readouterr().out.splitlines() == [failed, "無法打開檔案: " + no_such_file(notice.copy)]
        assert notice.opened == []
        assert notice.left_in_folder() == []


def test_an_interrupt_during_the_copy_is_not_swallowed_and_leaves_nothing(home, controls, notice, capsys, monkeypatch):
    def interrupted(source, target, **kwargs):
        Path(target).write_bytes(b"%PDF-")
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "copy2", interrupted)
    with pytest.raises(KeyboardInterrupt):
        press_notice(controls)
    assert notice.left_in_folder() == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("setup, first_line", [
    pytest.param(lambda home, notice: notice.source.unlink(),
                 lambda notice: "版權宣告 --> " + no_such_file(notice.source), id="no source"),
    pytest.param(lambda home, notice: shutil.rmtree(home / "korvath"),
                 lambda notice: "版權宣告 --> [Errno 2] No such file or directory: ", id="no product folder"),
])
def test_no_source_and_no_copy_prints_two_lines(home, controls, notice, capsys, setup, first_line):
    def script(w):
        yield 50
        setup(home, notice)
        press(controls, "版權宣告圖示.png")

    run_window(script)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith(first_line(notice))
    assert lines[1] == "無法打開檔案: " + no_such_file(notice.copy)
    assert notice.opened == []
    assert not notice.copy.exists()
    assert notice.left_in_folder() in ([], None)


@pytest.mark.parametrize("opener_missing", ["PATH without xdg-open", "Popen raises"])
def test_without_an_opener_only_the_open_line_is_printed(home, controls, notice, capsys, monkeypatch,
                                                          tmp_path, opener_missing):
    if opener_missing == "PATH without xdg-open":
        monkeypatch.setattr(subprocess, "Popen", REAL_POPEN)
        (tmp_path / "empty").mkdir()
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    else:
        def popen(*args, **kwargs):
            raise FileNotFoundError(2, os.strerror(2), "xdg-open")
        monkeypatch.setattr(subprocess, "Popen", popen)

    press_notice(controls)
    assert capsys.readouterr().out == "無法打開檔案: " + no_such_file("xdg-open") + "\n"
    assert notice.copy.read_bytes() == notice.source.read_bytes()



def test_windows_branch_uses_the_drive_folders_and_the_file_association(home, controls, notice, capsys,
                                                                        monkeypatch, tmp_path):
    # Off Windows the drive paths are plain relative names: whatever they make stays in tmp_path.
    monkeypatch.chdir(tmp_path)
    calls = []
    real_replace = os.replace

    def replace(source, target):
        calls.append(("replace", source, target))
        real_replace(source, target)

    def script(w):
        yield 50
        with monkeypatch.context() as patch:
            patch.setattr(sys, "platform", "win32")
            patch.setattr(os, "mkdir", lambda path: calls.append(("mkdir", path)))
            patch.setattr(shutil, "copy2", lambda source, target: calls.append(("copy2", source, target)))
            patch.setattr(os, "replace", replace)
            patch.setattr(os, "startfile", lambda path: calls.append(("startfile", path)), raising=False)
            press(controls, "版權宣告圖示.png")

    run_window(script)
    source = os.path.dirname(os.path.abspath(GUI.__file__)) + "\\格式範本\\版權宣告.pdf"
    copy = "C:\\korvath\\temp\\ZELQ專利檢索軟體\\版權宣告.pdf"
    part = calls[2][2] if len(calls) > 2 else None
    # The copy is written beside the working copy and renamed over it, then opened.
    assert calls == [("mkdir", "C:/korvath/temp/"), ("mkdir", "C:/korvath/temp/ZELQ專利檢索軟體/"),
                     ("copy2", source, part), ("replace", part, copy), ("startfile", copy)]
    assert part != copy
    assert capsys.readouterr().out == ""
    assert notice.opened == []
