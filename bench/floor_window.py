"""The floor for the benchmarks: the main window built in plain Python.

`GUI(Queue_All_variable, Event_All_variable)` here makes the same toolkit and common-module calls
as the extension module, in the same order and with the same arguments: folders, settings record,
button bar, appearance, root window and icon; the four areas (header, search card, start card,
results); the frames inside them; the results box, read-only to the keyboard; the logos (each
picture read and its file closed); the entry table in the card that grows with its rows; then the
wrapped handlers, the start, folder and help buttons and the tool icons, each
icon with its tooltip, Enter and the focus in the search row, the poller and the main loop, then
the close signals. What the module costs beyond this script is its own.

Only the construction and the poller are measured, so the other handlers are kept to the calls
they would make. Runs on the non-Windows branch of the module (home folders, PNG icon).
"""
import importlib.util
import math
import os
import shutil
import subprocess
import tkinter
import weakref
import webbrowser

import customtkinter
from PIL import Image

import korvath通用模組 as korvath

customtkinter_model = korvath.Customtkinter_Model()
Set_Table = customtkinter_model.Set_Table
Set_Button = customtkinter_model.Set_Button
try_except = korvath.Try_Except_Model()
try_except_log = try_except.try_except_log

# The module's file, found without importing the module: its resources lie beside it.
MODULE_FILE = importlib.util.find_spec("GUI").origin
PRODUCT = "ZELQ專利檢索軟體"
ANIMATED = "輸出檢索列表"
MARKER = "$$$檢索報告完成$$$"


class Parameters:
    def __init__(self):
        self.parameters = {}
        self.parameters["顯示免用統一發票章"] = False
        self.parameters["顯示負責人章"] = False
        self.parameters["顯示日期"] = True
        self.parameters["文字大小比例"] = 1
        self.parameters["中文文字字體"] = "標楷體"
        self.parameters["英文文字字體"] = "Calibri"
        self.parameters["分析最接近專利數量"] = 5


def resource(file_name):
    return os.path.join(os.path.dirname(os.path.abspath(MODULE_FILE)), "格式範本", file_name)


def home_folder(*parts):
    folder = os.path.expanduser("~")
    for part in parts:
        folder = os.path.join(folder, part)
    return os.path.join(folder, "")


def bold_font(size):
    return customtkinter.CTkFont(family="Microsoft JhengHei", size=size, weight="bold")


def set_window_icon(app):
    # Tk copies the picture into the window manager's hints; the image goes when this returns.
    image = tkinter.PhotoImage(master=app, file=resource("logo.png"))
    app.iconphoto(True, image)


def transparent_frame(parent):
    return customtkinter.CTkFrame(master=parent, fg_color="transparent")


def inner_area(area):
    inner = customtkinter.CTkFrame(area, height=10, fg_color="transparent")
    inner.grid(row=0, column=0, sticky="nsew", rowspan=2)
    return inner


def read_picture(path):
    picture = Image.open(path)
    try:
        picture.load()
    finally:
        picture.__exit__(None, None, None)
    return picture


def logo_image(file_name, size):
    light_image = read_picture(resource(file_name))
    dark_image = read_picture(resource(file_name))
    return customtkinter.CTkImage(light_image=light_image, dark_image=dark_image, size=size)


CARD_HEIGHT = 110
ROWS_TOP = 30
ROWS_BOTTOM_MARGIN = 10


def grow_card_with_rows(card, rows):
    scaling_of = customtkinter.ScalingTracker.get_widget_scaling
    card_ref, rows_ref = weakref.ref(card), weakref.ref(rows)

    def on_configure(event):
        grown, content = card_ref(), rows_ref()
        if grown is None or content is None:
            return
        scale = scaling_of(content)
        needed = ROWS_TOP + math.ceil(content.winfo_reqheight() / scale) + ROWS_BOTTOM_MARGIN
        height = max(CARD_HEIGHT, needed)
        if grown.cget("height") != height:
            grown.configure(height=height)
    rows.bind("<Configure>", on_configure, "+")


CONTROL_MASK = 0x4
MOVES = {"Left", "Right", "Up", "Down", "Home", "End", "Prior", "Next"}
MODIFIERS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R",
             "Super_L", "Super_R", "Caps_Lock", "Num_Lock", "ISO_Level3_Shift", "Escape"}
COPIES = {"c", "C", "Insert", "slash", "backslash"}


def on_results_key(event):
    keysym = event.keysym
    control = (event.state & CONTROL_MASK) != 0
    text = event.widget
    if keysym in MOVES or keysym.removeprefix("KP_") in MOVES or keysym in MODIFIERS:
        return None
    if control and keysym in COPIES:
        return None
    if control and keysym in ("a", "A"):
        text.tag_add("sel", "1.0", "end-1c")
        return "break"
    if keysym in ("Tab", "ISO_Left_Tab"):
        following = text.tk_focusNext() if keysym == "Tab" else text.tk_focusPrev()
        if following is not None:
            following.focus_set()
    return "break"


def keep_read_only_to_keyboard(textbox):
    textbox.bind("<Key>", on_results_key, "+")

    def refuse(event):
        return "break"
    for edit in ("<<Paste>>", "<<PasteSelection>>", "<<Cut>>", "<<Clear>>", "<<Undo>>", "<<Redo>>"):
        textbox.bind(edit, refuse, "+")


HOVER_DELAY_MS = 500


def attach_tooltip(widget, text):
    widget_ref = weakref.ref(widget)
    tip = {"shown": None, "pending": None}

    def show():
        tip["pending"] = None
        owner = widget_ref()
        if owner is None or tip["shown"] is not None:
            return
        window = tkinter.Toplevel(owner)
        window.wm_overrideredirect(True)
        x = owner.winfo_rootx()
        y = owner.winfo_rooty() + owner.winfo_height() + 4
        window.wm_geometry(f"+{x}+{y}")
        tkinter.Label(window, text=text, background="#3a3a3a", foreground="#f0f0f0", relief="solid",
                      borderwidth=1, padx=6, pady=2).pack()
        tip["shown"] = window

    def hide():
        owner = widget_ref()
        if tip["pending"] is not None and owner is not None:
            owner.after_cancel(tip["pending"])
        tip["pending"] = None
        if tip["shown"] is not None:
            tip["shown"].destroy()
        tip["shown"] = None

    def on_enter(event):
        owner = widget_ref()
        if owner is None or tip["pending"] is not None or tip["shown"] is not None:
            return
        tip["pending"] = owner.after(HOVER_DELAY_MS, show)

    def on_leave(event):
        owner = widget_ref()
        if owner is not None:
            left, top = owner.winfo_rootx(), owner.winfo_rooty()
            if (left <= event.x_root < left + owner.winfo_width()
                    and top <= event.y_root < top + owner.winfo_height()):
                return
        hide()

    def on_press(event):
        hide()
    widget.bind("<Enter>", on_enter, "+")
    widget.bind("<Leave>", on_leave, "+")
    widget.bind("<ButtonPress>", on_press, "+")


def add_labelled_button(set_button, parent, tooltip, **options):
    before = set(parent.winfo_children())
    set_button.add_button(parent, **options)
    made = []
    for child in parent.winfo_children():
        if child in before:
            continue
        attach_tooltip(child, tooltip)
        made.append(child)
    return made


# (icon, handler name, tooltip, strip, column)
EXTRA_CONTROLS = [
    ("設定.png", "button_event_004", "報告字型與文字大小", "header", 0),
    ("數量.png", "button_event_009", "分析最接近專利數量", "header", 1),
    ("版權宣告圖示.png", "button_event_003_B", "版權宣告", "header", 2),
    ("範本檔案.png", "button_event_006", "選擇範本檔案", "search card", 0),
    ("專利檔案.png", "button_event_007", "選擇專利檔案", "search card", 1),
    ("清除.png", "button_event_003", "清除表格", "search card", 2),
]


def find_entries(container, found):
    for child in container.winfo_children():
        if isinstance(child, customtkinter.CTkEntry):
            found.append(child)
        else:
            find_entries(child, found)


def GUI(Queue_All_variable, Event_All_variable):
    # The root: folders, settings record, button bar, appearance, the window and its icon.
    for folder in (home_folder("korvath"), home_folder("korvath", PRODUCT)):
        try:
            os.mkdir(folder)
        except BaseException:
            pass

    PP = Parameters()
    set_button = Set_Button()
    customtkinter.set_appearance_mode("dark")
    customtkinter.set_default_color_theme("blue")
    app = customtkinter.CTk()
    app.title(PRODUCT)
    for column in (0, 1, 2):
        app.columnconfigure(column, weight=1)
    app.resizable(False, False)

    try:
        set_window_icon(app)
    except Exception as e:
        print(e)

    # The four areas: header, search card, start card, results.
    FF = transparent_frame(app)
    FF.grid(row=0, column=0, columnspan=2, padx=(10, 5), pady=(10, 5), sticky="nsew")
    AA = transparent_frame(app)
    AA.grid(row=1, column=0, padx=(10, 5), pady=(5, 0), sticky="nsew")
    BB = transparent_frame(app)
    BB.grid(row=1, column=1, padx=(0, 10), pady=(5, 0), sticky="nsew")
    DD = transparent_frame(app)
    DD.grid(row=2, column=0, columnspan=2, padx=(10, 10), pady=(5, 10), sticky="ew")

    # The frames inside them.
    frame_class = customtkinter.CTkFrame
    card = frame_class(AA, width=395, height=CARD_HEIGHT)
    card.grid(row=0, column=0, sticky="new")
    rows = frame_class(card, width=395, height=110, fg_color="transparent")
    rows.place(x=10, y=ROWS_TOP)
    frame_class(BB, width=300, height=110).grid(row=0, column=0, sticky="new")
    logos = inner_area(FF)
    box_area = inner_area(DD)

    # The results box.
    textbox = customtkinter.CTkTextbox(master=box_area, width=700, height=300, corner_radius=0)
    textbox.grid(row=0, column=0, sticky="nsew")
    keep_read_only_to_keyboard(textbox)

    # The logos and the title.
    try:
        button_class = customtkinter.CTkButton
        my_image = logo_image("logo.png", (50, 50))
        image_logo = button_class(logos, image=my_image, text="", state="disabled",
                                  width=50, fg_color="transparent")
        image_logo.grid(row=0, column=0, padx=(0, 5), sticky="w")
        my_image = logo_image("logo(僅文字).png", (120, 30))
        image_logo = button_class(logos, image=my_image, text="", state="disabled",
                                  width=50, fg_color="transparent")
        image_logo.grid(row=0, column=1, padx=(0, 15), sticky="w")
        image_logo_text = customtkinter.CTkLabel(logos, text=PRODUCT, font=bold_font(16))
        image_logo_text.grid(row=0, column=2, sticky="nsew")
    except Exception as e:
        print(e)

    # The entry table, in the card that grows with its rows.
    set_table = Set_Table(rows)
    set_table.add_entry_name("檢索指令")
    grow_card_with_rows(card, rows)

    # The controls.
    jobs = {"outstanding": 0, "ends_with_completion": False}

    def button_event_001():
        was_busy = Event_All_variable["get_receipt"].is_set() == True
        Event_All_variable["get_receipt"].set()
        request = {}
        for name in ("文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量"):
            request[name] = PP.parameters[name]
        request["檢索指令"] = set_table.get("檢索指令")
        end = tkinter.END
        sent = False
        try:
            Queue_All_variable["起始數據"].put(request)
            jobs["outstanding"] += 1
            sent = True
            textbox.delete("1.0", end)
            textbox.insert(end, "檢索專利如下:\n\n")
        except Exception as e:
            textbox.insert(end, "button_event_001函數出現錯誤\n", "red_tag")
            textbox.insert(end, str(e) + "\n")
        jobs["ends_with_completion"] = False
        if not sent and not was_busy:
            try:
                Event_All_variable["get_receipt"].clear()
            except BaseException:
                pass
        try:
            textbox.tag_config("red_tag", foreground="red")
            textbox.tag_config("green_tag", foreground="green")
        except BaseException:
            pass

    def button_event_003():
        set_table.delete_all()

    def button_event_004():
        customtkinter.CTkToplevel()

    def button_event_005():
        subprocess.Popen(["xdg-open", os.path.join(os.path.expanduser("~"), "korvath", PRODUCT)])

    def button_event_006():
        from tkinter import filedialog
        set_table.set("範本檔案路徑", filedialog.askopenfilename(title="選擇檔案"))

    def button_event_007():
        from tkinter import filedialog
        set_table.set("專利檔案路徑", filedialog.askopenfilename(title="選擇檔案"))

    def button_event_008():
        webbrowser.open("https://www.zelq.example/" + PRODUCT)

    def button_event_009():
        customtkinter.CTkToplevel()

    def button_event_003_B():
        shutil.copy2(resource("版權宣告.pdf"), home_folder("korvath", "temp", PRODUCT))

    handlers = {
        "button_event_001": try_except_log(button_event_001),
        "button_event_003": try_except_log(button_event_003),
        "button_event_004": try_except_log(button_event_004),
        "button_event_005": try_except_log(button_event_005),
        "button_event_006": try_except_log(button_event_006),
        "button_event_007": try_except_log(button_event_007),
        "button_event_008": try_except_log(button_event_008),
        "button_event_009": try_except_log(button_event_009),
        # The notice handler deals with its own failures and is bound as it is.
        "button_event_003_B": button_event_003_B,
    }

    set_button.add_button(BB, button_name=ANIMATED, text=ANIMATED,
                          button_event=handlers["button_event_001"], size=(25, 25), padx=50, pady=10,
                          sticky="", width=140)
    add_labelled_button(set_button, FF, "開啟工作資料夾", image_path=resource("資料夾.png"),
                        button_event=handlers["button_event_005"], size=(25, 25), padx=(178, 55),
                        row=0, column=1, fg_color="transparent")
    add_labelled_button(set_button, FF, "開啟說明網頁", image_path=resource("問號001.png"),
                        button_event=handlers["button_event_008"], size=(25, 25), padx=(78, 105),
                        row=0, column=1, fg_color="transparent")

    header_strip = transparent_frame(FF)
    header_strip.grid(row=1, column=1, sticky="e", padx=(0, 55))
    card_strip = transparent_frame(card)
    card_strip.place(x=10, y=0)
    for icon, handler, tooltip, strip, column in EXTRA_CONTROLS:
        try:
            made = add_labelled_button(set_button, header_strip if strip == "header" else card_strip,
                                       tooltip, image_path=resource(icon), button_event=handlers[handler],
                                       size=(25, 25), row=0, column=column, padx=(2, 2),
                                       fg_color="transparent")
            if strip == "search card":
                for button in made:
                    button.configure(height=ROWS_TOP)
        except Exception as e:
            print(e)

    entries = []
    find_entries(rows, entries)
    for entry in entries:
        for key in ("<Return>", "<KP_Enter>"):
            entry.bind(key, lambda event: handlers["button_event_001"]())
    if entries:
        entries[0].focus_set()

    def aa():
        try:
            if Event_All_variable["get_receipt"].is_set() == True:
                label = "輸出中."
                if set_button.cget(ANIMATED, "text") == "輸出中.":
                    label = "輸出中.."
                elif set_button.cget(ANIMATED, "text") == "輸出中..":
                    label = "輸出中..."
                elif set_button.cget(ANIMATED, "text") == "輸出中...":
                    label = "輸出中."
                set_button.configure(ANIMATED, text=label)
            elif Event_All_variable["get_receipt"].is_set() == False:
                set_button.configure(ANIMATED, text=ANIMATED)
        except BaseException:
            pass
        try:
            taken = 0
            while jobs["outstanding"] > 1:
                if taken == 200 or Queue_All_variable["get_receipt"].empty() != False:
                    break
                if Queue_All_variable["get_receipt"].get() == MARKER:
                    jobs["outstanding"] -= 1
                taken += 1
            if jobs["outstanding"] <= 1 and Queue_All_variable["get_receipt"].empty() == False:
                PAPN = Queue_All_variable["get_receipt"].get()
                shown = bool(PAPN != MARKER)
                if not shown and jobs["outstanding"] > 0:
                    jobs["outstanding"] -= 1
                end = tkinter.END
                follow = textbox.yview()[1] >= 1.0
                if shown:
                    text = format(PAPN, "") + "\n"
                    if jobs["ends_with_completion"]:
                        text = "\n" + text
                    textbox.insert(end, text)
                    jobs["ends_with_completion"] = False
                else:
                    textbox.insert(end, "\n完成")
                    jobs["ends_with_completion"] = True
                    Event_All_variable["get_receipt"].clear()
                if follow:
                    textbox.see(end)
        except BaseException:
            pass
        app.after(500, aa)

    aa = try_except_log(aa)

    def cancel_timers_when_destroyed(event):
        if str(event.widget) != ".":
            return
        try:
            for timer in app.tk.splitlist(app.tk.call("after", "info")):
                app.tk.call("after", "cancel", timer)
        except BaseException:
            pass

    app.bind("<Destroy>", cancel_timers_when_destroyed, "+")
    app.after(500, aa)
    app.mainloop()

    try:
        for timer in app.tk.splitlist(app.tk.call("after", "info")):
            app.tk.call("after", "cancel", timer)
    except BaseException:
        pass
    Queue_All_variable["end"].put(None)
    Event_All_variable["end"].set()
    Queue_All_variable["起始數據"].put(None)
