"""The floor for the benchmarks: the main window built in plain Python.

`GUI(Queue_All_variable, Event_All_variable)` here makes the same toolkit and common-module calls
as the extension module, in the same order and with the same arguments: folders, settings record,
button bar, appearance, root window, icon, frames, text box, logos, entry table, the wrapped
handlers, the start, folder and help buttons, the tool icons, Enter in the search row, the poller
and the main loop, then the close signals. What the module costs beyond this script is its own.

Only the construction and the poller are measured, so the other handlers are kept to the calls
they would make. Runs on the non-Windows branch of the module (home folders, PNG icon).
"""
import importlib.util
import os
import shutil
import subprocess
import tkinter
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


def logo_image(file_name, size):
    return customtkinter.CTkImage(light_image=Image.open(resource(file_name)),
                                  dark_image=Image.open(resource(file_name)), size=size)


def GUI(Queue_All_variable, Event_All_variable):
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
        picture = resource("logo.png")
        if os.path.exists(picture):
            image = tkinter.PhotoImage(master=app, file=picture)
            app.iconphoto(True, image)
    except Exception as e:
        print(e)

    FF = customtkinter.CTkFrame(master=app, fg_color="transparent")
    FF.grid(row=0, column=0, columnspan=2, padx=(10, 5), pady=(10, 5), sticky="nsew")
    AA = customtkinter.CTkFrame(master=app, fg_color="transparent")
    AA.grid(row=1, column=0, padx=(10, 5), pady=(5, 0), sticky="nsew")
    BB = customtkinter.CTkFrame(master=app, fg_color="transparent")
    BB.grid(row=1, column=1, padx=(0, 10), pady=(5, 0), sticky="nsew")
    DD = customtkinter.CTkFrame(master=app, fg_color="transparent")
    DD.grid(row=2, column=0, columnspan=2, padx=(10, 10), pady=(5, 10), sticky="ew")

    frame = [None] * 10
    frame[1] = customtkinter.CTkFrame(AA, width=395, height=110)
    frame[1].grid(row=0, column=0, sticky="new")
    frame[5] = customtkinter.CTkFrame(frame[1], width=395, height=110, fg_color="transparent")
    frame[5].place(x=10, y=30)
    frame[2] = customtkinter.CTkFrame(BB, width=300, height=110)
    frame[2].grid(row=0, column=0, sticky="new")
    frame[4] = customtkinter.CTkFrame(FF, height=10, fg_color="transparent")
    frame[4].grid(row=0, column=0, sticky="nsew", rowspan=2)
    frame[6] = customtkinter.CTkFrame(DD, height=10, fg_color="transparent")
    frame[6].grid(row=0, column=0, sticky="nsew", rowspan=2)

    textbox = customtkinter.CTkTextbox(master=frame[6], width=700, height=300, corner_radius=0)
    textbox.grid(row=0, column=0, sticky="nsew")

    try:
        my_image = logo_image("logo.png", (50, 50))
        image_logo = customtkinter.CTkButton(frame[4], image=my_image, text="", state="disabled",
                                             width=50, fg_color="transparent")
        image_logo.grid(row=0, column=0, padx=(0, 5), sticky="w")
        my_image = logo_image("logo(僅文字).png", (120, 30))
        image_logo = customtkinter.CTkButton(frame[4], image=my_image, text="", state="disabled",
                                             width=50, fg_color="transparent")
        image_logo.grid(row=0, column=1, padx=(0, 15), sticky="w")
        image_logo_text = customtkinter.CTkLabel(frame[4], text=PRODUCT, font=bold_font(16))
        image_logo_text.grid(row=0, column=2, sticky="nsew")
    except Exception as e:
        print(e)

    jobs = {"outstanding": 0, "ends_with_completion": False}
    set_table = Set_Table(frame[5])
    set_table.add_entry_name("檢索指令")

    def button_event_001():
        Event_All_variable["get_receipt"].set()
        request = {}
        for name in ("文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量"):
            request[name] = PP.parameters[name]
        request["檢索指令"] = set_table.get("檢索指令")
        try:
            Queue_All_variable["起始數據"].put(request)
            jobs["outstanding"] += 1
            textbox.delete("1.0", tkinter.END)
            textbox.insert(tkinter.END, "檢索專利如下:\n\n")
        except Exception as e:
            textbox.insert(tkinter.END, "button_event_001函數出現錯誤\n", "red_tag")
            textbox.insert(tkinter.END, str(e) + "\n")
        jobs["ends_with_completion"] = False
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

    button_event_001 = try_except_log(button_event_001)
    button_event_003 = try_except_log(button_event_003)
    button_event_004 = try_except_log(button_event_004)
    button_event_005 = try_except_log(button_event_005)
    button_event_006 = try_except_log(button_event_006)
    button_event_007 = try_except_log(button_event_007)
    button_event_008 = try_except_log(button_event_008)
    button_event_009 = try_except_log(button_event_009)

    set_button.add_button(BB, button_name=ANIMATED, text=ANIMATED, button_event=button_event_001,
                          size=(25, 25), padx=50, pady=10, sticky="", width=140)
    set_button.add_button(FF, image_path=resource("資料夾.png"), button_event=button_event_005,
                          size=(25, 25), padx=(178, 55), row=0, column=1, fg_color="transparent")
    set_button.add_button(FF, image_path=resource("問號001.png"), button_event=button_event_008,
                          size=(25, 25), padx=(78, 105), row=0, column=1, fg_color="transparent")

    header_tools = customtkinter.CTkFrame(FF, fg_color="transparent")
    header_tools.grid(row=1, column=1, sticky="e", padx=(0, 55))

    def icon(parent, file_name, handler, column):
        set_button.add_button(parent, image_path=resource(file_name), button_event=handler,
                              size=(25, 25), row=0, column=column, padx=(2, 2),
                              fg_color="transparent")
    icon(header_tools, "設定.png", button_event_004, 0)
    icon(header_tools, "數量.png", button_event_009, 1)
    set_button.add_button(header_tools, image_path=resource("版權宣告圖示.png"),
                          button_event=button_event_003_B, size=(25, 25), fg_color="transparent",
                          row=0, column=2, padx=(2, 2))
    file_tools = customtkinter.CTkFrame(frame[1], fg_color="transparent")
    file_tools.place(x=10, y=0)
    icon(file_tools, "範本檔案.png", button_event_006, 0)
    icon(file_tools, "專利檔案.png", button_event_007, 1)
    icon(file_tools, "清除.png", button_event_003, 2)

    def bind_enter(container):
        for child in container.winfo_children():
            if isinstance(child, customtkinter.CTkEntry):
                for key in ("<Return>", "<KP_Enter>"):
                    child.bind(key, lambda event: button_event_001())
            else:
                bind_enter(child)
    bind_enter(frame[5])

    def aa():
        try:
            if Event_All_variable["get_receipt"].is_set() == True:
                label = "輸出中."
                if set_button.cget(ANIMATED, "text") == "輸出中.":
                    label = "輸出中.."
                elif set_button.cget(ANIMATED, "text") == "輸出中..":
                    label = "輸出中..."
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
                follow = textbox.yview()[1] >= 1.0
                if PAPN != MARKER:
                    text = format(PAPN, "") + "\n"
                    if jobs["ends_with_completion"]:
                        text = "\n" + text
                    textbox.insert(tkinter.END, text)
                    jobs["ends_with_completion"] = False
                else:
                    if jobs["outstanding"] > 0:
                        jobs["outstanding"] -= 1
                    textbox.insert(tkinter.END, "\n完成")
                    jobs["ends_with_completion"] = True
                    Event_All_variable["get_receipt"].clear()
                if follow:
                    textbox.see(tkinter.END)
        except BaseException:
            pass
        app.after(500, aa)

    aa = try_except_log(aa)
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
