"""Imports and jobs under faults, with real processes: a staging process that dies, an import
killed by a signal, a writer killed half way, an index whose pages were overwritten.  Each must
end in one line, leave nothing behind for good, and never answer from a damaged index."""
import contextlib
import json
import multiprocessing
import operator
import os
import signal
import subprocess
import sys

import pytest
from protocol_harness import searching
from support import (
    process_running,
    process_status,
    start_request,
    wait_for,
    with_default_stop_signals,
)

from zelq_host.data.make_patents import make_records
from zelq_host.jobfiles.atomic_file import write_atomically
from zelq_host.search import importer, integrity, pool, ranked
from zelq_host.search.collection import DamagedIndex, SearchFailed
from zelq_host.worker import answer

# Several batches of the import, each process of the pool started for one of them, so that each
# process is given a batch as soon as it has started.
RECORDS = 40_000


@pytest.fixture(scope="module")
def records():
    return make_records(seed=7, count=RECORDS)


@pytest.fixture
def collection_file(tmp_path, records):
    source = tmp_path / "patents.jsonl"
    source.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records),
                      encoding="utf-8")
    return source


@pytest.fixture
def env(subprocess_env):
    # Every file goes through the pool, however small.
    return dict(subprocess_env, ZELQ_POOL_BYTES="0")


def _start_import(source, env):
    return subprocess.Popen([sys.executable, "-m", "zelq_host", "import", str(source)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=with_default_stop_signals)


def _import(source, env):
    return subprocess.run([sys.executable, "-m", "zelq_host", "import", str(source)], env=env,
                          capture_output=True, text=True, timeout=60)


def _pool_of(pid):
    """The ids of the pool's processes of the import `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        fields = process_status(entry) if entry.isdigit() else None
        if fields is None or int(fields[1]) != pid or fields[0] == "Z":
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if b"spawn_main" in cmdline.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def _names(folder):
    return sorted(path.name for path in folder.iterdir()) if folder.is_dir() else []


def _leftovers(folder):
    return [name for name in _names(folder)
            if not name.endswith((".sqlite3", ".log", ".sha256", ".tantivy"))]


def _staging_folder(folder):
    return [name for name in _names(folder) if name.endswith(".stage")]


def _is_whole(source, count):
    collection, report = importer.open_collection(source, progress=False)
    try:
        return report.reused and len(collection) == count and integrity.verify(report.index)
    finally:
        collection.close()


def _staging_process(pid, folder):
    """A process of the pool of the import `pid` that has made its staging database: it is
    taking its batch, or working on it."""
    return next((child for child in _pool_of(pid) if any(
        name == f"stage-{child}.sqlite3" for stage in _staging_folder(folder)
        for name in _names(folder / stage))), None)


def _index_process(pid, folder):
    """The process of the import `pid` that fills its full-text index, once it holds a file of
    the index open."""
    for child in _pool_of(pid):
        with contextlib.suppress(OSError):
            if any("/text/" in os.readlink(f"/proc/{child}/fd/{fd}")
                   for fd in os.listdir(f"/proc/{child}/fd")):
                return child
    return None


@pytest.mark.parametrize("dying", [_staging_process, _index_process])
def test_an_import_whose_process_dies_ends_with_one_line(home, collection_file, env, dying):
    child = _start_import(collection_file, env)
    folder = importer.index_folder()
    victim = wait_for(lambda: dying(child.pid, folder), 20, "a process of the import at work",
                      step=0.02)
    others = _pool_of(child.pid)
    os.kill(victim, signal.SIGKILL)
    out, err = child.communicate(timeout=20)
    assert (child.returncode, out) == (2, "")
    assert err == (f"無法匯入「{collection_file}」：處理資料的子程序意外結束（可能是記憶體不足），"
                   f"請關閉其他程式後再試\n")
    assert [pid for pid in others if process_running(pid)] == []
    # The failed import removed its own staging folder and partial index.
    assert _names(folder) == []
    again = _import(collection_file, env)
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout.startswith(f"匯入完成：{collection_file}，匯入 {RECORDS} 筆")


@pytest.mark.parametrize("signal_number", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP])
def test_what_a_killed_import_leaves_is_removed_by_the_next(home, collection_file, env,
                                                           signal_number):
    child = _start_import(collection_file, env)
    folder = importer.index_folder()
    wait_for(lambda: _staging_folder(folder), 20, "the staging folder", lambda: _names(folder))
    staging = wait_for(lambda: _pool_of(child.pid), 20, "the pool")
    # The pool held still, so that the import is surely under way when the signal comes, however
    # fast the machine; it goes on once the import has ended.
    _each(staging, signal.SIGSTOP)
    child.send_signal(signal_number)
    try:
        child.wait(timeout=20)
    finally:
        _each(staging, signal.SIGCONT)
    child.communicate(timeout=20)
    assert child.returncode != 0
    left = _leftovers(folder)
    if signal_number == signal.SIGKILL or child.returncode == -signal_number:
        # Killed where it stood: it could remove nothing.
        assert sorted(name.rsplit(".", 1)[1] for name in left) == ["part", "stage"]
    assert [name.split(".")[1] for name in left] == [str(child.pid)] * len(left)
    # The pool reads the end of its pipes and ends with the import.
    wait_for(lambda: not any(process_running(pid) for pid in staging), 10, "the pool to end")
    again = _import(collection_file, env)
    assert again.returncode == 0, again.stderr
    assert _leftovers(folder) == []
    assert _is_whole(collection_file, RECORDS)


def _each(pids, signal_number):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal_number)


def _ended_process_id():
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


def _fill(folder, owner, kinds):
    """A leftover of each kind that `owner` could leave in the folder; their names."""
    folder.mkdir(parents=True, exist_ok=True)
    made = {
        "staging": folder / f"stage.{owner}.ab12cd_e.stage",
        "partial": folder / f"0123456789abcdef0123.{owner}.x9y8z7w6.part",
        "temporary": folder / f".檢索列表_20270101-120000.csv.{owner}.0f0f0f0f.tmp",
    }
    for kind in kinds:
        if kind == "staging":
            made[kind].mkdir()
            (made[kind] / f"stage-{owner + 1}.sqlite3").write_bytes(b"x")
        else:
            made[kind].write_bytes(b"x")
    return sorted(made[kind].name for kind in kinds)


def _next_import(tmp_path):
    source = tmp_path / "small.csv"
    source.write_text("公告號,名稱\nTW1,電池\n", encoding="utf-8")
    importer.ensure_index(source, progress=False)


def _next_start(tmp_path):
    importer.load(None)[0].close()


def _next_job(tmp_path):
    write_atomically(home_folder() / "檢索列表_20270101-120001.csv",
                     lambda stream: stream.write(b"x"))


def home_folder():
    return importer.index_folder().parent


EVERY_KIND = ("staging", "partial", "temporary")


@pytest.mark.parametrize("then, where", [
    (_next_import, {"index": EVERY_KIND, "working": ("temporary",)}),
    (_next_start, {"index": EVERY_KIND, "working": ("temporary",)}),
    (_next_job, {"working": ("temporary",)}),
])
def test_leftovers_of_ended_processes_go_and_those_of_running_ones_stay(home, tmp_path, then,
                                                                        where):
    folders = {"index": importer.index_folder(), "working": home_folder()}
    ended, running = _ended_process_id(), os.getpid()
    placed = {name: (_fill(folders[name], ended, kinds), _fill(folders[name], running, kinds))
              for name, kinds in where.items()}
    then(tmp_path)
    for name, (of_ended, of_running) in placed.items():
        present = _names(folders[name])
        assert [leftover for leftover in of_ended if leftover in present] == []
        assert [leftover for leftover in of_running if leftover in present] == of_running


WRITER = """
import sys, time
from pathlib import Path
from zelq_host.jobfiles.atomic_file import write_atomically
def produce(stream):
    stream.write(b"half")
    stream.flush()
    print("writing", flush=True)
    time.sleep(60)
write_atomically(Path(sys.argv[1]), produce)
"""


def test_a_job_file_left_half_written_by_a_killed_writer_goes_with_the_next_job(home, tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    target = folder / "檢索列表_20270101-120000.csv"
    with subprocess.Popen([sys.executable, "-c", WRITER, str(target)], stdout=subprocess.PIPE,
                          text=True) as writer:
        assert writer.stdout.readline() == "writing\n"
        writer.kill()
    left = _names(folder)
    assert len(left) == 1 and left[0].startswith(f".{target.name}.{writer.pid}.")
    other = folder / "檢索報告_20270101-120001.docx"
    write_atomically(other, lambda stream: stream.write(b"whole"))
    assert _names(folder) == [other.name]
    assert other.read_bytes() == b"whole"


# --- damaged indexes -------------------------------------------------------------------------

def _damage(index, how, pages=16, first=None):
    """Overwrite pages of the index: from the middle on, or from `first`, with random bytes or
    with pages of the same file from further on."""
    size = index.stat().st_size
    page = 4096
    start = (size // 2) // page * page if first is None else first * page
    with open(index, "r+b") as handle:
        if how == "random bytes":
            content = os.urandom(min(pages * page, size - start))
        else:
            handle.seek(start + (size - start) // 2 // page * page)
            content = handle.read(pages * page)
        handle.seek(start)
        handle.write(content)


@pytest.fixture
def small_collection(home, tmp_path, records):
    source = tmp_path / "patents.jsonl"
    source.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records[:5000]),
                      encoding="utf-8")
    report = importer.ensure_index(source, progress=False)
    collection, _ = importer.open_collection(source, progress=False)
    found = collection.find("PD>=2017", 5).total
    collection.close()
    assert found > 0
    return source, report.index, found


def _damaged_line(source, index):
    return f"索引檔已損壞，重新建立「{source}」的索引：{index}"


@pytest.mark.parametrize("how", ["random bytes", "other pages"])
@pytest.mark.parametrize("command", ["import", "search"])
def test_a_damaged_index_is_rebuilt_before_it_answers(small_collection, subprocess_env, how,
                                                      command):
    source, index, found = small_collection
    _damage(index, how)
    assert integrity.verify(index) is False
    if command == "import":
        arguments = ["import", str(source)]
    else:
        arguments = ["search", "--collection", str(source), "--json", "PD>=2017"]
    done = subprocess.run([sys.executable, "-m", "zelq_host", *arguments], env=subprocess_env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines() if command == "search" else [
        *done.stderr.splitlines(), *done.stdout.splitlines()]
    assert lines[0] == _damaged_line(source, index)
    assert lines[1] == f"匯入完成：{source}，匯入 5000 筆，略過 0 筆"
    if command == "search":
        assert json.loads(done.stdout)["found"] == found
    assert integrity.verify(index) is True


def test_a_search_that_meets_a_damaged_index_answers_one_line_and_rebuilds(small_collection):
    source, index, found = small_collection
    collection, _ = importer.open_collection(source, progress=False)
    # As the worker holds it, with its name and size read when it was opened.
    searched = searching(collection)
    # Damaged after it was checked and opened: every page but the first.
    _damage(index, "random bytes", pages=1 << 20, first=1)
    with pytest.raises(DamagedIndex) as caught:
        collection.find("PD>=2017", 5)
    assert str(caught.value) == (f"索引檔已損壞，已從「{source}」重新建立（5000 筆），"
                                 f"請再檢索一次")
    assert integrity.verify(index) is True
    assert collection.find("PD>=2017", 5).total == found
    # The worker gives the window that one line and nothing of the damaged index.  All pages
    # this time, the first too, which tells the connection that its cached pages are stale.
    _damage(index, "random bytes", pages=1 << 20, first=0)
    assert answer(searched, start_request("PD>=2017")) == [str(caught.value)]
    assert collection.find("PD>=2017", 5).total == found
    collection.close()


@pytest.mark.parametrize("how", ["damaged", "removed"])
def test_a_damaged_full_text_index_is_rebuilt_before_it_answers(small_collection, capsys, how,
                                                                tmp_path):
    source, index, found = small_collection
    folder = integrity.text_folder(index)
    if how == "damaged":
        _damage(max(folder.iterdir(), key=lambda path: path.stat().st_size), "random bytes")
    else:
        # Moved away whole (a reader of the fixture may still be watching it).
        folder.rename(tmp_path / "gone")
    assert integrity.verify(index) is False
    collection, report = importer.open_collection(source, progress=False)
    try:
        assert capsys.readouterr().err.splitlines() == [_damaged_line(source, index)]
        assert (report.reused, report.imported) == (False, 5000)
        assert collection.find("PD>=2017", 5).total == found
    finally:
        collection.close()
    # The damaged folder is gone; the new one is the only one.
    assert [path.name for path in index.parent.glob("*.tantivy")] == \
        [integrity.text_folder(index).name]


def test_a_fault_of_the_index_library_over_a_sound_index_rebuilds_nothing(small_collection,
                                                                           monkeypatch):
    source, index, _ = small_collection
    built = index.stat().st_mtime_ns
    collection, _ = importer.open_collection(source, progress=False)
    monkeypatch.setattr(ranked, "top", lambda searcher, query, *_: searcher.search(query, 0))
    try:
        with pytest.raises(SearchFailed):
            collection.find("PD>=2017", 5)
    finally:
        collection.close()
    assert index.stat().st_mtime_ns == built


def test_an_index_without_a_checksum_is_rebuilt_without_a_word(small_collection, capsys):
    source, index, _ = small_collection
    integrity.sum_path(index).unlink()
    report = importer.ensure_index(source, progress=False)
    assert (report.reused, report.imported, capsys.readouterr().err) == (False, 5000, "")
    assert integrity.verify(index) is True


# --- the pool itself ---------------------------------------------------------------------------

@pytest.mark.parametrize("start, argument, items, expected", [
    # The results in the order of the items, from more items than processes.
    (operator.itemgetter, 0, ["ab", "cd", "ef"] * 7, ["a", "c", "e"] * 7),
    # What the work raises is raised here, in its turn.
    (operator.itemgetter, 0, ["ab", "", "cd"], IndexError),
    # So is what the start of a process raises (a full disk, say), not a lost process.
    (os.listdir, "/nonexistent/folder", ["ab"], FileNotFoundError),
])
def test_the_pool_gives_back_results_in_order_and_raises_what_was_raised(start, argument, items,
                                                                         expected):
    results = pool.ordered_map(start, argument, items, workers=3)
    if isinstance(expected, list):
        assert list(results) == expected
    else:
        with pytest.raises(expected):
            list(results)


def test_the_pool_starts_a_process_only_for_an_item_that_none_is_free_to_take():
    results = pool.ordered_map(operator.itemgetter, 0, ["ab", "cd"], workers=8)
    try:
        assert next(results) == "a"
        assert len(multiprocessing.active_children()) == 2
        assert list(results) == ["c"]
    finally:
        results.close()
