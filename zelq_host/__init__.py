"""The reference host program of ZELQ專利檢索軟體, with an embedded demo worker.

Run the window with the worker beside it, or search from the console::

    python -m zelq_host                      worker in a thread (the default)
    python -m zelq_host --worker process     worker in a child process
    python -m zelq_host --collection FILE    over your own records (CSV, TSV or JSON Lines)
    python -m zelq_host import FILE          build the index of FILE only
    python -m zelq_host search [--json] CMD  print what the window would list

The host imports the extension module `GUI`, runs `GUI.GUI(Queue_All_variable,
Event_All_variable)` on the main thread, watches its worker (a worker that dies is started
again) and waits for it when the window closes.  The worker searches an index of the
collection, by default about 300 fictional patent records (data/patents.json, made by
data/make_patents.py), lists the closest hits in the window, at most "分析最接近專利數量" of
them, and writes each job's report (.docx) and list (.csv) into the working folder.

The search command (grammar and details in `zelq_host.search.syntax`):

    電池 模組                  both terms, in the title or the abstract (side by side = AND)
    電池 OR battery            either term
    TI=電池 AND NOT PA=示例    NOT before AND before OR; parentheses group
    "solid state"             a phrase; ""quoted"" inside it is a literal quote
    batter*                   a Latin word by its prefix (words match whole otherwise)
    TI= AB= PA= IN=           title, abstract, applicant, inventor; TI=(a OR b) for a group
    IPC=H01M  PN=ZZ900123     classification prefix; publication number (PN=ZZ9001* prefix)
    PD=20200101:20231231      publication date range, both ends included; PD=2021,
                              PD>=2020-06, PD<20190101 also work

Case and character width are ignored (ＴＩ＝電池 ＯＲ ｂａｔｔｅｒｙ reads as TI=電池 OR battery);
a Chinese term, one character or more, is found anywhere inside the text, its Simplified,
Traditional and variant forms alike (电池 finds 電池, 台 finds 臺); every other character is
searched literally.  A command holds at most 4,000 characters, 256 terms and 32
levels of brackets and NOT together.
"""
