"""The host outlives its worker: killed processes, threads that die of an exception, a worker
that keeps dying, bursts of presses, and the host's exit status.

A scripted window plays the front end's part over the real channels (see protocol_harness);
workers are real threads and spawned processes, killed with real signals.
"""
import gc
import multiprocessing
import os
import signal
import threading
import time

import pytest
from protocol_harness import (
    BEFORE_BIG,
    BIG,
    CLOSE_SIGNALS,
    DEMO,
    MARKER,
    SAVED,
    first_item,
    job,
    leftovers,
    listed,
    press,
    result_lists,
    send_close,
    take_until_markers,
    take_waiting,
    worker_waiting_on_end,
    worker_with_a_large_item,
)
from support import wait_for

import zelq_host.watchdog
import zelq_host.worker
from zelq_host.host import run_host

RESTARTED = "檢索程式意外停止，已重新啟動"
GAVE_UP = "檢索程式在一分鐘內停止了三次，不再重新啟動；請關閉視窗後重新開啟本程式"
NO_WORKER = "檢索程式已停止，無法執行這次檢索；請關閉視窗後重新開啟本程式"
JOIN_SECONDS = 8.0
LONG_JOB = "NOT PA=示例"   # far more hits than a test takes


def host(mode, script, join_seconds=JOIN_SECONDS, **options):
    """Run the host with `script` as its window; the status and what the script found."""
    seen = {}

    def window(queues, events):
        script(queues, events, seen)

    status = run_host(window, mode, join_seconds=join_seconds, **options)
    assert leftovers() == []
    return status, seen


def worker_process(other_than=None, timeout=20.0):
    """The host's live worker process, once it is not the one given."""
    def live():
        return next((child for child in multiprocessing.active_children()
                     if child.name == "zelq-worker" and child.pid != other_than), None)
    return wait_for(live, timeout, "a new worker process", step=0.05)


def kill(process):
    os.kill(process.pid, signal.SIGKILL)
    process.join(10)


def press_once_more_and_close(queues, events, seen, command="battery", bound=1):
    """The press after a death: its items, whether the window is still busy; then the close."""
    press(queues, events, command, bound=bound)
    seen["next"] = take_until_markers(queues, 1, events=events)
    seen["busy"] = events["get_receipt"].is_set()
    send_close(queues, events)


class WorkerFault(BaseException):
    """Escapes every `except Exception` of the worker, as an interrupt would."""


@pytest.fixture
def faulty_answer(monkeypatch):
    """The command "boom" makes the worker thread's answer raise the given exception."""
    def install(error):
        real = zelq_host.worker.answer

        def answer(searching, request):
            if request["檢索指令"] == "boom":
                raise error
            return real(searching, request)
        monkeypatch.setattr(zelq_host.worker, "answer", answer)
    return install


@pytest.mark.parametrize("during", ["a job", "no job"])
def test_a_worker_process_killed_is_replaced_and_the_next_press_completes(home, capfd, during):
    def script(queues, events, seen):
        first = worker_process()
        if during == "a job":
            press(queues, events, LONG_JOB, bound=1000)
            seen["before"] = [first_item(queues)]
        else:
            press(queues, events, "battery", bound=1)
            seen["before"] = take_until_markers(queues, 1, events=events)
        kill(first)
        if during == "a job":
            seen["after"] = take_until_markers(queues, 1, events=events)
        else:
            seen["after"] = take_waiting(queues, settle=1.5)
        seen["replaced"] = worker_process(other_than=first.pid).pid != first.pid
        press_once_more_and_close(queues, events, seen)

    status, seen = host("process", script)
    assert status == 0
    assert seen["replaced"]
    if during == "a job":
        # Items the dead worker had sent may come first; then the notice and the marker.
        *shown, notice, marker = seen["after"]
        assert (notice, marker) == (RESTARTED, MARKER)
        first, *hits = seen["before"] + shown
        assert first == f"{DEMO}　符合 270 筆，全部列出（上限 1000 筆）　報告文字大小比例 1"
        lines = "\n".join(hits).split("\n") if hits else []
        assert lines[:12] == listed(LONG_JOB, min(12, len(lines)))
    else:
        assert seen["after"] == [RESTARTED]
    assert seen["next"] == [*job("battery", 1), SAVED, MARKER]
    assert seen["busy"] is False
    assert "檢索程式意外停止（被訊號 SIGKILL 結束），已重新啟動" in capfd.readouterr().err


def test_requests_waiting_when_the_worker_process_dies_go_to_the_next_worker(home):
    def script(queues, events, seen):
        first = worker_process()
        press(queues, events, "battery", bound=1)
        take_until_markers(queues, 1, events=events)
        # Stopped, the worker takes nothing; the two presses wait on "起始數據".
        os.kill(first.pid, signal.SIGSTOP)
        press(queues, events, "battery", bound=1)
        press(queues, events, "面板", bound=2)
        time.sleep(0.3)
        kill(first)
        seen["items"] = take_until_markers(queues, 2, events=events)
        seen["late"] = take_waiting(queues, settle=0.5)
        send_close(queues, events)

    status, seen = host("process", script)
    assert status == 0
    # The older of the two is superseded by the newer; no marker of the host's own.
    assert seen["items"] == [RESTARTED, MARKER, *job("面板", 2), SAVED, MARKER]
    assert seen["late"] == []


def in_a_thread(run, timeout=60):
    """What `run` returned, run where a hang can be given up on."""
    outcome = {}
    running = threading.Thread(target=lambda: outcome.update(run=run()), daemon=True)
    running.start()
    running.join(timeout)
    assert not running.is_alive(), "the host hung on a broken channel"
    return outcome["run"]


def test_presses_waiting_when_the_worker_process_dies_each_get_their_marker(home):
    # The two later presses are taken by the worker while it answers the first, so they die
    # with it; each still gets its marker, and the window is idle again.
    def script(queues, events, seen):
        press(queues, events, LONG_JOB, bound=1000)
        before = [first_item(queues)]
        press(queues, events, "battery", bound=1)
        press(queues, events, "面板", bound=1)
        time.sleep(0.3)
        kill(worker_process())
        seen["items"] = before + take_until_markers(queues, 3, events=events)
        seen["late"] = take_waiting(queues, settle=0.5)
        press_once_more_and_close(queues, events, seen)

    status, seen = host("process", script)
    assert status == 0
    *shown, notice, one, two, three = seen["items"]
    assert (notice, one, two, three) == (RESTARTED, MARKER, MARKER, MARKER)
    # What the dead worker sent: the summary line, then whole items of twenty hit lines.
    first, *hit_items = shown
    assert first == f"{DEMO}　符合 270 筆，全部列出（上限 1000 筆）　報告文字大小比例 1"
    assert all(item.count("\n") == 19 for item in hit_items)
    lines = "\n".join(hit_items).split("\n")[:12] if hit_items else []
    assert lines == listed(LONG_JOB, len(lines))
    assert seen["late"] == []
    assert seen["next"] == [*job("battery", 1), SAVED, MARKER]
    assert seen["busy"] is False


def test_a_burst_of_thirty_presses_with_a_kill_in_the_middle_answers_every_press(home):
    commands = ["battery", "面板", "模組"] * 10

    def script(queues, events, seen):
        seen["items"], outstanding = [], 0

        def take_some():
            nonlocal outstanding
            while queues["get_receipt"].empty() is False:
                item = queues["get_receipt"].get()
                seen["items"].append(item)
                outstanding -= item == MARKER

        victim = worker_process()
        for number, command in enumerate(commands):
            press(queues, events, command, bound=1)
            outstanding += 1
            if number == 15:
                kill(victim)
            take_some()
            time.sleep(0.05)
        deadline = time.monotonic() + 30
        while outstanding and time.monotonic() < deadline:
            take_some()
            time.sleep(0.01)
        seen["outstanding"] = outstanding
        seen["late"] = take_waiting(queues, settle=0.5)
        send_close(queues, events)

    status, seen = host("process", script)
    assert status == 0
    assert seen["outstanding"] == 0 and seen["late"] == []
    assert seen["items"].count(MARKER) == 30
    assert seen["items"].count(RESTARTED) == 1
    # The last press is the newest of those waiting with it, so it is searched.
    assert seen["items"][-3:] == [*listed("模組", 1), SAVED, MARKER]


def test_a_worker_process_killed_with_an_item_half_written_does_not_freeze_the_window(home):
    # The window takes nothing while the worker sends: four short items fill what is handed
    # on ahead, and the large one is stuck in the pipe, partly written, when the worker dies.
    def script(queues, events, seen):
        victim = worker_process()
        press(queues, events, "big")
        wait_for(lambda: queues["get_receipt"].qsize() >= 3, 20, "the first items")
        time.sleep(0.5)
        kill(victim)
        seen["items"] = take_until_markers(queues, 1, events=events)
        press(queues, events, "big")
        seen["again"] = take_until_markers(queues, 1, events=events)
        press_once_more_and_close(queues, events, seen)

    status, seen = in_a_thread(lambda: host("process", script, worker=worker_with_a_large_item))
    assert status == 0
    assert seen["items"] == [*BEFORE_BIG, RESTARTED, MARKER]
    assert seen["again"] == [*BEFORE_BIG, BIG, MARKER]
    assert seen["next"] == [*job("battery", 1), SAVED, MARKER]


def test_an_event_left_broken_by_a_killed_worker_is_not_used_again(home):
    # Each worker waits on its event "end"; killed, it leaves an event whose set() waits for
    # ever.  The next worker has an event of its own, and the window's close reaches it.
    def script(queues, events, seen):
        first = worker_process()
        press(queues, events, "面板", bound=1)
        seen["first"] = take_until_markers(queues, 1, events=events)
        kill(first)
        seen["notice"] = take_waiting(queues, settle=1.0)
        worker_process(other_than=first.pid)
        press_once_more_and_close(queues, events, seen)

    started = time.monotonic()
    status, seen = in_a_thread(lambda: host("process", script, worker=worker_waiting_on_end))
    assert status == 0
    assert time.monotonic() - started < JOIN_SECONDS + 10
    assert seen["first"] == [*job("面板", 1), SAVED, MARKER]
    assert seen["notice"] == [RESTARTED]
    assert seen["next"] == [*job("battery", 1), SAVED, MARKER]


def test_a_worker_thread_that_dies_between_jobs_owes_no_marker(home, monkeypatch):
    # The marker of the job before is still waiting for the window when the worker dies.
    calls = []
    real = zelq_host.worker._Channels.next_request

    def next_request(channels):
        calls.append(1)
        if len(calls) == 2:
            raise WorkerFault("injected")
        return real(channels)
    monkeypatch.setattr(zelq_host.worker._Channels, "next_request", next_request)

    def script(queues, events, seen):
        press(queues, events, "battery", bound=1)
        time.sleep(1.0)   # the window is slow: the job is answered and the worker dead
        seen["items"] = take_waiting(queues, settle=1.0)
        press_once_more_and_close(queues, events, seen, "面板")

    status, seen = host("thread", script)
    assert status == 0
    assert seen["items"] == [*job("battery", 1), SAVED, MARKER, RESTARTED]
    assert seen["next"] == [*job("面板", 1), SAVED, MARKER]


@pytest.mark.parametrize("error", [WorkerFault("injected"), SystemExit(2)],
                         ids=["BaseException", "SystemExit"])
def test_a_worker_thread_that_dies_of_an_exception_is_replaced(home, capfd, faulty_answer,
                                                               error):
    faulty_answer(error)

    def script(queues, events, seen):
        press(queues, events, "boom")
        seen["dead"] = take_until_markers(queues, 1, events=events)
        seen["extra"] = take_waiting(queues, settle=0.5)
        press_once_more_and_close(queues, events, seen, bound=2)

    status, seen = host("thread", script)
    assert status == 0
    assert seen["dead"] == [RESTARTED, MARKER]
    assert seen["extra"] == []
    assert seen["next"] == [*job("battery", 2), SAVED, MARKER]
    assert seen["busy"] is False
    assert f"檢索程式意外停止（{type(error).__name__}: " in capfd.readouterr().err


def test_a_dead_worker_thread_leaves_exactly_one_marker_per_request_it_took(home,
                                                                           faulty_answer):
    # "battery" and "boom" come in while a job runs: "boom" supersedes "battery" (its marker
    # alone) and the worker dies on it, so the host owes the window just the marker of "boom".
    faulty_answer(WorkerFault("injected"))

    def script(queues, events, seen):
        press(queues, events, "電池", bound=8)
        first = [first_item(queues)]
        press(queues, events, "battery", bound=1)
        press(queues, events, "boom")
        seen["items"] = first + take_until_markers(queues, 3, events=events)
        seen["late"] = take_waiting(queues, settle=0.5)
        send_close(queues, events)

    status, seen = host("thread", script)
    assert status == 0
    assert seen["items"] == [*job("電池", 8), SAVED, MARKER, MARKER, RESTARTED, MARKER]
    assert seen["late"] == []


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_three_deaths_within_a_minute_end_the_restarts(home, capfd, faulty_answer, mode):
    faulty_answer(WorkerFault("injected"))

    def die(queues, events):
        """One death: a press of "boom" in a thread, kill -9 of an idle process."""
        if mode == "thread":
            press(queues, events, "boom")
            return take_until_markers(queues, 1, events=events)
        victim = worker_process(other_than=die.last)
        die.last = victim.pid
        kill(victim)
        return take_waiting(queues, settle=1.5)
    die.last = None

    def script(queues, events, seen):
        seen["deaths"] = [die(queues, events) for _ in range(3)]
        seen["workers"] = [t.name for t in threading.enumerate() if t.name == "zelq-worker"]
        seen["workers"] += [c.name for c in multiprocessing.active_children()]
        press(queues, events, "battery", bound=1)
        press(queues, events, "面板", bound=1)
        seen["presses"] = take_until_markers(queues, 2, events=events)
        send_close(queues, events)

    status, seen = host(mode, script)
    assert status == 1
    marker = [MARKER] if mode == "thread" else []
    assert seen["deaths"] == [[RESTARTED, *marker], [RESTARTED, *marker], [GAVE_UP, *marker]]
    assert seen["workers"] == []
    assert seen["presses"] == [NO_WORKER, MARKER, NO_WORKER, MARKER]
    err = capfd.readouterr().err
    assert "一分鐘內已第三次，不再重新啟動" in err
    assert "檢索程式因一分鐘內停止三次而未再重新啟動" in err


def test_deaths_further_apart_than_the_span_are_all_restarted(home, monkeypatch,
                                                              faulty_answer):
    monkeypatch.setattr(zelq_host.watchdog, "DEATH_SPAN_SECONDS", 0.4)
    faulty_answer(WorkerFault("injected"))

    def script(queues, events, seen):
        seen["deaths"] = []
        for _ in range(4):
            time.sleep(0.6)
            press(queues, events, "boom")
            seen["deaths"].append(take_until_markers(queues, 1, events=events))
        press_once_more_and_close(queues, events, seen)

    status, seen = host("thread", script)
    assert status == 0
    assert seen["deaths"] == [[RESTARTED, MARKER]] * 4
    assert seen["next"] == [*job("battery", 1), SAVED, MARKER]


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_a_burst_of_presses_costs_one_job_and_every_press_gets_its_marker(home, mode):
    burst = ["battery", "面板", "TI=電池", "PA=nobody", "模組"]

    def script(queues, events, seen):
        press(queues, events, "電池", bound=12)
        # The first item shows that the job is under way before the burst.
        first = [first_item(queues)]
        for command in burst:
            press(queues, events, command, bound=2)
        seen["items"] = first + take_until_markers(queues, 6)
        seen["late"] = take_waiting(queues, settle=0.5)
        send_close(queues, events)

    status, seen = host(mode, script)
    assert status == 0
    assert seen["items"] == [*job("電池", 12), SAVED, MARKER, MARKER, MARKER, MARKER, MARKER,
                             *job("模組", 2), SAVED, MARKER]
    assert seen["late"] == []
    # Two searches, so two result lists: the job under way and the newest press.
    assert len(result_lists(home)) == 2


@pytest.mark.parametrize("signals", [CLOSE_SIGNALS, CLOSE_SIGNALS[:2]],
                         ids=["all three", "none on 起始數據"])
def test_a_worker_restarted_after_the_close_signals_still_stops_at_once(home, signals):
    # The worker dies before it reads the close signals, which the window sent to the channels
    # that the restart then replaces; the worker started in their place must stop as well.
    def script(queues, events, seen):
        victim = worker_process()
        os.kill(victim.pid, signal.SIGSTOP)
        send_close(queues, events, signals)
        kill(victim)
        seen["after"] = take_waiting(queues, settle=1.0)

    started = time.monotonic()
    status, seen = host("process", script)
    assert seen["after"] == [RESTARTED]
    assert status == 0
    assert time.monotonic() - started < JOIN_SECONDS


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_a_worker_that_does_not_stop_at_the_close_makes_the_status_1(home, capfd,
                                                                       monkeypatch, mode):
    release, answering = threading.Event(), threading.Event()
    real = zelq_host.worker.answer

    def slow_answer(searching, request):
        answering.set()
        release.wait(30)
        return real(searching, request)
    monkeypatch.setattr(zelq_host.worker, "answer", slow_answer)

    def script(queues, events, seen):
        if mode == "thread":
            press(queues, events, "battery")   # the answer hangs until released
            # However slow the worker's start: the close comes while it answers.
            assert answering.wait(60)
        else:
            os.kill(worker_process().pid, signal.SIGSTOP)
        send_close(queues, events)

    def window(queues, events):
        script(queues, events, {})

    started = time.monotonic()
    try:
        status = run_host(window, mode, join_seconds=0.5)
    finally:
        release.set()
    assert status == 1
    assert time.monotonic() - started < 10
    assert "視窗關閉後 0.5 秒內檢索程式未停止，正在強制結束" in capfd.readouterr().err
    for thread in threading.enumerate():
        if thread.name == "zelq-worker":
            thread.join(10)
    assert leftovers() == []


def test_a_window_that_fails_is_reported_in_chinese(home, capfd):
    def window(queues, events):
        raise RuntimeError("the window could not be built")

    with pytest.raises(RuntimeError):
        run_host(window, "thread", join_seconds=JOIN_SECONDS)
    assert "視窗發生錯誤而結束：RuntimeError: the window could not be built" in (
        capfd.readouterr().err)
    assert leftovers() == []


def test_windows_closed_earlier_in_the_process_do_not_hold_up_a_worker_thread(home):
    """Closed windows leave their widgets and fonts in reference cycles. The host collects them
    on its own thread, the one that owns Tk: collected in a worker thread, each of their Tcl
    calls would first wait a second for a main loop that is not running."""
    import customtkinter

    gc.disable()
    try:
        for _ in range(2):
            app = customtkinter.CTk()
            for _ in range(4):
                customtkinter.CTkButton(app, text="x", font=customtkinter.CTkFont(size=12)).pack()
            app.update()
            app.destroy()
        del app
        timed = {}

        def window(queues, events):
            collector = threading.Thread(target=gc.collect)
            started = time.monotonic()
            collector.start()
            collector.join()
            timed["collect in a thread"] = time.monotonic() - started
            send_close(queues, events)

        assert run_host(window, "thread", join_seconds=JOIN_SECONDS) == 0
    finally:
        gc.enable()
    assert timed["collect in a thread"] < 1.0


def test_the_real_window_is_idle_again_after_a_kill_with_presses_waiting(home, monkeypatch):
    """The window module itself, over the host in process mode: a long job, two presses
    while it runs, the worker killed. The window counts the jobs it has started and waits
    for a marker for each, so it is idle again only if every press got one; then a search
    is shown in full. The poller is run directly, as fast as Tk allows, instead of every
    500 ms."""
    from window_harness import record_settings, run_window

    settings = record_settings(monkeypatch)
    seen = {}

    def script(w):
        yield 300
        app = w.app
        count = settings[-1].parameters

        def poll_until(condition, timeout=30):
            deadline = time.monotonic() + timeout
            real_after = app.after
            # Each run re-arms the poller; those timers are cancelled at once.
            app.after = lambda ms, func=None, *args: app.after_cancel(real_after(ms, func, *args))
            try:
                while not condition():
                    assert time.monotonic() < deadline, w.text()
                    w.handlers["aa"]()
                    app.update()
            finally:
                del app.after

        victim = worker_process()
        count["分析最接近專利數量"] = 1000
        w.type_search(LONG_JOB)
        w.start_button.invoke()
        poll_until(lambda: w.text().count("\n") > 2)
        # Taken by the worker while it answers the first press, they die with it.
        w.start_button.invoke()
        w.start_button.invoke()
        time.sleep(0.3)
        kill(victim)
        poll_until(lambda: w.start_button.cget("text") == "輸出檢索列表")
        seen["after kill"] = w.text()
        seen["busy"] = w.events["get_receipt"].is_set()
        worker_process(other_than=victim.pid)
        count["分析最接近專利數量"] = 5
        w.type_search("電池")
        w.start_button.invoke()
        poll_until(lambda: w.text().endswith("完成"))
        poll_until(lambda: w.start_button.cget("text") == "輸出檢索列表")
        seen["next"] = w.text()
        yield 50

    assert run_host(lambda queues, events: run_window(script, queues, events, timeout=90),
                    "process", join_seconds=JOIN_SECONDS) == 0
    assert leftovers() == []
    # The window shows only the newest of its jobs: what came for the two before it (the dead
    # worker's items, the notice, their markers) is passed over, and the third marker ends it.
    assert seen["after kill"] == "檢索專利如下:\n\n\n完成"
    assert seen["busy"] is False
    assert seen["next"].startswith("檢索專利如下:\n\n" + "\n".join(job("電池", 5))
                                   + "\n報告已存：")
    assert seen["next"].endswith(".docx\n\n完成")
