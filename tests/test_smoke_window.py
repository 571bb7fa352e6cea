from window_harness import MARKER, run_window


def test_one_job_end_to_end(home):
    def script(w):
        yield 50
        w.type_search("TI=電池")
        w.start_button.invoke()
        request = w.queues["起始數據"].get(timeout=5)
        assert request["檢索指令"] == "TI=電池"
        for item in ("A", "B", MARKER):
            w.queues["get_receipt"].put(item)
        yield from w.wait_until(lambda: w.text().endswith("完成"))
        assert w.text() == "檢索專利如下:\n\nA\nB\n\n完成"

    w = run_window(script)
    assert w.result is None
