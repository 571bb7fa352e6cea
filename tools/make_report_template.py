"""Writes the example report template that ships with the host, zelq_host/data/報告範本.docx.

    python3 tools/make_report_template.py [OUT]

A letterhead in the header, a page footer, and the report's placeholders in the body: the
search, then one block per hit between `{%p for 專利 in 專利列表 %}` and `{%p endfor %}`.
Each placeholder is written in one run, so that the word processor's spell checks and
revisions do not split it; a user editing the file in Word should type each one in one go.
"""
import datetime
import sys
from pathlib import Path

import docx
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Cm, Pt, RGBColor

OUT = Path(__file__).resolve().parent.parent / "zelq_host" / "data" / "報告範本.docx"
FONT, CHINESE_FONT = "Calibri", "標楷體"


def fonts(style, size):
    style.font.name = FONT
    style.font.size = Pt(size)
    rpr = style.element.get_or_add_rPr()
    rpr.get_or_add_rFonts().set(qn("w:eastAsia"), CHINESE_FONT)


def page_field(paragraph, code):
    for kind, text in (("begin", None), (None, f" {code} "), ("separate", None), ("end", None)):
        run = paragraph.add_run()
        if kind is None:
            instruction = OxmlElement("w:instrText")
            instruction.set(qn("xml:space"), "preserve")
            instruction.text = text
            run._r.append(instruction)
        else:
            field = OxmlElement("w:fldChar")
            field.set(qn("w:fldCharType"), kind)
            run._r.append(field)


def main() -> int:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    document = docx.Document()
    section = document.sections[0]
    section.page_width, section.page_height = Cm(21.0), Cm(29.7)
    section.top_margin, section.bottom_margin = Cm(3.0), Cm(2.5)
    section.left_margin = section.right_margin = Cm(2.5)
    fonts(document.styles["Normal"], 11)

    letterhead = section.header.paragraphs[0]
    letterhead.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    name = letterhead.add_run("範例專利商標事務所")
    name.bold, name.font.size = True, Pt(14)
    name.font.color.rgb = RGBColor(0x1F, 0x4E, 0x79)
    address = section.header.add_paragraph("台北市範例路 1 號　電話 (02) 0000-0000")
    address.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    address.runs[0].font.size = Pt(9)
    footer = section.footer.paragraphs[0]
    footer.alignment = WD_ALIGN_PARAGRAPH.CENTER
    footer.add_run("本報告僅供委託人參考　第 ")
    page_field(footer, "PAGE")
    footer.add_run(" 頁")

    document.add_heading("專利檢索報告", level=1).alignment = WD_ALIGN_PARAGRAPH.CENTER
    for line in ("檢索時間：{{檢索時間}}",
                 "資料庫：{{資料庫}}（{{資料筆數}} 筆，{{資料期間}}）",
                 "檢索指令：{{檢索指令}}",
                 "檢索策略：{{檢索策略}}",
                 "符合 {{符合筆數}} 筆，列出最接近的 {{列出筆數}} 筆。"):
        document.add_paragraph(line)
    document.add_heading("檢索結果", level=2)
    document.add_paragraph("{%p for 專利 in 專利列表 %}")
    heading = document.add_paragraph()
    heading.add_run("{{專利.序號}}. {{專利.號碼}}　{{專利.名稱}}").bold = True
    heading.paragraph_format.keep_with_next = True
    document.add_paragraph("申請人：{{專利.申請人}}　日期：{{專利.日期}}")
    document.add_paragraph("摘要：{{專利.摘要}}")
    document.add_paragraph("{%p if 專利.請求項 %}")
    document.add_paragraph("請求項 1：{{專利.請求項}}")
    document.add_paragraph("{%p endif %}")
    document.add_paragraph("{%p endfor %}")

    properties = document.core_properties
    properties.author = "範例專利商標事務所"
    properties.title = "專利檢索報告"
    properties.comments = ""
    properties.language = "zh-TW"
    properties.created = properties.modified = datetime.datetime(2027, 1, 1, tzinfo=datetime.UTC)
    # The library's blank document carries a picture of a blank page as its preview.
    relationships = document.part.package.rels
    for key, relationship in list(relationships.items()):
        if relationship.reltype == RT.THUMBNAIL:
            relationships.pop(key)
    out.parent.mkdir(parents=True, exist_ok=True)
    document.save(out)
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
