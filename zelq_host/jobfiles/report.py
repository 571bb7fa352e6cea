"""The search report of one job: a Word document for the working folder, laid out for print.

It holds what a searcher hands on: the command, the time, how many records matched and how
many are listed, the job's settings, and then every listed patent, closest first, with its
bibliographic data and abstract.  Chinese text is set in the request's Chinese font through
the East Asian font slot and Latin text in its English font, in the styles and in every run,
so that the page shows them in any word processor; every size is a base size times the
request's text-size ratio.
"""
from __future__ import annotations

import copy
import datetime
import io
import re
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import docx
from docx.document import Document
from docx.enum.section import WD_SECTION_START
from docx.enum.style import WD_STYLE_TYPE
from docx.enum.table import WD_TABLE_ALIGNMENT
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.oxml.table import CT_Tbl
from docx.oxml.text.font import CT_RPr
from docx.oxml.text.run import CT_R
from docx.shared import Cm, Pt
from docx.table import _Cell
from docx.text.font import Font
from docx.text.paragraph import Paragraph

from ..protocol import Request, shown
from ..search.records import FIELD_LABELS, Found, Patent
from .atomic_file import write_atomically

# Base sizes in points, the sizes of Chinese typesetting for a printed report: 小二 for the
# title, 四號 for section headings, 小四 for the text, 五號 for tables and the page footer.
TITLE_SIZE, HEADING_SIZE, BODY_SIZE, SMALL_SIZE = 18.0, 14.0, 12.0, 10.5

LABEL_WIDTH, VALUE_WIDTH = Cm(3.2), Cm(12.8)
LABEL_SHADE = "E7E6E6"

# Characters that XML 1.0 cannot hold; a command or record containing one still gets its
# report, with the character shown as a replacement mark.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


@dataclass(frozen=True)
class ReportJob:
    """What one report shows."""

    command: str
    when: datetime.datetime
    found: int
    hits: Sequence[Patent]
    bound: int
    ratio: float
    chinese_font: str
    latin_font: str
    # The ratio as the request carried it, shown beside the one used when they differ.
    ratio_sent: object = None


def job_of(request: Request, found: Found, when: datetime.datetime) -> ReportJob:
    return ReportJob(command=request.command, when=when, found=found.total, hits=found.hits,
                     bound=request.bound, ratio=request.ratio,
                     chinese_font=request.chinese_font, latin_font=request.latin_font,
                     ratio_sent=request.ratio_sent)


def write_report(path: Path, job: ReportJob) -> None:
    """Write the report of `job` to `path`, complete or not at all."""
    # Built in memory first: a disk that fills up then fails a plain write, not the zip
    # writer half way through its archive.
    buffer = io.BytesIO()
    build_report(job).save(buffer)
    content = buffer.getvalue()
    write_atomically(path, lambda stream: stream.write(content))


def build_report(job: ReportJob) -> Document:
    writer = _Writer(job)
    writer.heading_block()
    writer.summary()
    writer.patents()
    return writer.document


class _Writer:
    def __init__(self, job: ReportJob):
        self.job = job
        self.document = docx.Document()
        self._runs: dict[tuple[float, bool], CT_R] = {}
        self._tables: dict[tuple[str, ...], CT_Tbl] = {}
        self._page()
        self._styles()

    # --- layout ----------------------------------------------------------------------------

    def size(self, base: float) -> Pt:
        # Word keeps sizes in half points; the nearest one, never below the smallest size.
        return Pt(max(1.0, round(base * self.job.ratio * 2) / 2))

    def _page(self) -> None:
        section = self.document.sections[0]
        section.start_type = WD_SECTION_START.NEW_PAGE
        section.page_width, section.page_height = Cm(21.0), Cm(29.7)
        section.top_margin = section.bottom_margin = Cm(2.5)
        section.left_margin = section.right_margin = Cm(2.5)
        footer = section.footer.paragraphs[0]
        footer.alignment = WD_ALIGN_PARAGRAPH.CENTER
        self.text(footer, "ZELQ專利檢索軟體　專利檢索報告　第 ", SMALL_SIZE)
        self._page_number(footer)
        self.text(footer, " 頁", SMALL_SIZE)

    def _styles(self) -> None:
        styles = self.document.styles
        defaults = styles.element.find(qn("w:docDefaults"))
        assert defaults is not None
        default_rpr = defaults.find(f"{qn('w:rPrDefault')}/{qn('w:rPr')}")
        assert isinstance(default_rpr, CT_RPr)
        self._slots(default_rpr)
        default_rpr.sz_val = self.size(BODY_SIZE)
        lang = default_rpr.find(qn("w:lang"))
        if lang is not None:
            # Ambiguous characters (quotes, dashes) are then taken as Chinese ones.
            lang.set(qn("w:eastAsia"), "zh-TW")

        normal = styles["Normal"]
        self._fonts(normal.font, BODY_SIZE)
        normal.paragraph_format.space_after = Pt(4)
        normal.paragraph_format.line_spacing = 1.15

        for name, base, bold, align, before, after in (
                ("報告標題", TITLE_SIZE, True, WD_ALIGN_PARAGRAPH.CENTER, 0, 4),
                ("報告副題", SMALL_SIZE, False, WD_ALIGN_PARAGRAPH.CENTER, 0, 16),
                ("報告章節", HEADING_SIZE, True, WD_ALIGN_PARAGRAPH.LEFT, 18, 8),
                ("專利標題", BODY_SIZE, True, WD_ALIGN_PARAGRAPH.LEFT, 14, 6),
                ("表格文字", SMALL_SIZE, False, WD_ALIGN_PARAGRAPH.LEFT, 1, 1)):
            style = styles.add_style(name, WD_STYLE_TYPE.PARAGRAPH)
            style.base_style = normal
            self._fonts(style.font, base)
            style.font.bold = bold
            style.paragraph_format.alignment = align
            style.paragraph_format.space_before = Pt(before)
            style.paragraph_format.space_after = Pt(after)
            style.paragraph_format.keep_with_next = True
        self._fonts(styles["Table Grid"].font, SMALL_SIZE)
        self.style_ids = {style.name: style.style_id for style in styles
                          if style.name is not None}

    def _fonts(self, font: Font, base: float) -> None:
        """Both font slots and the size, on a style or a run."""
        font.name = _xml_text(self.job.latin_font)
        font.size = self.size(base)
        rpr = font.element.find(qn("w:rPr"))
        assert isinstance(rpr, CT_RPr)
        self._slots(rpr)

    def _slots(self, rpr: CT_RPr) -> None:
        fonts = rpr.get_or_add_rFonts()
        # A theme font wins over a named one in the same element, so the theme's go.
        for theme in ("w:asciiTheme", "w:hAnsiTheme", "w:eastAsiaTheme", "w:cstheme"):
            fonts.attrib.pop(qn(theme), None)
        latin, chinese = _xml_text(self.job.latin_font), _xml_text(self.job.chinese_font)
        for slot, family in (("w:ascii", latin), ("w:hAnsi", latin), ("w:cs", latin),
                             ("w:eastAsia", chinese)):
            fonts.set(qn(slot), family)

    def text(self, paragraph: Paragraph, text: str, base: float, bold: bool = False) -> None:
        run = self._run_like(base, bold)
        run.text = _xml_text(text)
        paragraph._p.append(run)

    def _run_like(self, base: float, bold: bool) -> CT_R:
        """A new run with the fonts and the size of `base`.  Copied from one made once: a
        run made through python-docx's properties costs a millisecond, which a report of a
        few hundred patents and thousands of runs makes into seconds."""
        key = (base, bold)
        if key not in self._runs:
            run = Paragraph(OxmlElement("w:p"), None).add_run()  # type: ignore[arg-type]
            self._fonts(run.font, base)
            if bold:
                run.bold = True
            self._runs[key] = run.element
        return copy.deepcopy(self._runs[key])

    def _page_number(self, paragraph: Paragraph) -> None:
        run = self._run_like(SMALL_SIZE, False)
        for kind, code in (("begin", None), (None, "PAGE"), ("separate", None), (None, "1"),
                           ("end", None)):
            if kind is not None:
                field = OxmlElement("w:fldChar")
                field.set(qn("w:fldCharType"), kind)
                run.append(field)
            elif code == "PAGE":
                instruction = OxmlElement("w:instrText")
                instruction.set(qn("xml:space"), "preserve")
                instruction.text = " PAGE "
                run.append(instruction)
            else:
                shown = OxmlElement("w:t")
                shown.text = code
                run.append(shown)
        paragraph._p.append(run)

    def paragraph(self, style: str, text: str = "", base: float = BODY_SIZE,
                  bold: bool = False) -> Paragraph:
        paragraph = self.document.add_paragraph()
        # By id: python-docx looks a style up by name through all the template's styles,
        # which costs seconds in a report of a few hundred patents.
        paragraph._p.style = self.style_ids[style]
        if text:
            self.text(paragraph, text, base, bold)
        return paragraph

    def table(self, rows: Sequence[tuple[str, str]]) -> None:
        """A two-column table of labels and values, the labels shaded, kept on one page with
        the heading above it."""
        labels = tuple(label for label, _ in rows)
        if labels not in self._tables:
            self._tables[labels] = self._table_like(labels)
        table = copy.deepcopy(self._tables[labels])
        for row, (_, value) in zip(table.tr_lst, rows, strict=True):
            run = self._run_like(SMALL_SIZE, False)
            run.text = _xml_text(value)
            row.tc_lst[1].p_lst[0].append(run)
        body = self.document.element.body
        assert body.sectPr is not None
        body.sectPr.addprevious(table)

    def _table_like(self, labels: Sequence[str]) -> CT_Tbl:
        """A table with these labels and empty value cells, made once for all the tables
        that share its labels, for the same reason as _run_like."""
        table = self.document.add_table(rows=0, cols=2)
        table._tbl.tblPr.style = self.style_ids["Table Grid"]
        table.alignment = WD_TABLE_ALIGNMENT.CENTER
        table.autofit = False
        # Word takes the cell widths, LibreOffice the grid's: both are set.
        for column, width in zip(table.columns, (LABEL_WIDTH, VALUE_WIDTH), strict=True):
            column.width = width
        for place, label in enumerate(labels, start=1):
            row = table.add_row()
            row._tr.get_or_add_trPr().append(OxmlElement("w:cantSplit"))
            label_cell, value_cell = row.cells
            self._cell(label_cell, label, LABEL_WIDTH, bold=True)
            _shade(label_cell, LABEL_SHADE)
            self._cell(value_cell, "", VALUE_WIDTH)
            if place == len(labels):
                for cell in row.cells:
                    cell.paragraphs[0].paragraph_format.keep_with_next = False
        made: CT_Tbl = table._tbl
        body = made.getparent()
        assert body is not None
        body.remove(made)
        return made

    def _cell(self, cell: _Cell, text: str, width: Cm, bold: bool = False) -> None:
        cell.width = width
        paragraph = cell.paragraphs[0]
        paragraph._p.style = self.style_ids["表格文字"]
        if text:
            self.text(paragraph, text, SMALL_SIZE, bold)

    # --- content ---------------------------------------------------------------------------

    def heading_block(self) -> None:
        self.document.core_properties.title = "專利檢索報告"
        self.document.core_properties.subject = _xml_text(self.job.command)[:200]
        self.paragraph("報告標題", "專利檢索報告", TITLE_SIZE)
        self.paragraph("報告副題", "ZELQ專利檢索軟體", SMALL_SIZE)

    def summary(self) -> None:
        job = self.job
        self.paragraph("報告章節", "一、檢索條件", HEADING_SIZE)
        ratio = f"{job.ratio:g}"
        if job.ratio_sent != job.ratio or isinstance(job.ratio_sent, bool):
            ratio += f"（收到的 {shown(job.ratio_sent)} 無法使用）"
        self.table([
            ("檢索指令", job.command),
            ("檢索時間", job.when.strftime("%Y-%m-%d %H:%M:%S")),
            ("符合筆數", f"{job.found} 筆"),
            ("列出筆數", f"{len(job.hits)} 筆（最接近的 {job.bound} 筆為上限）"),
            ("中文字體", job.chinese_font),
            ("英文字體", job.latin_font),
            ("文字大小比例", ratio),
        ])

    def patents(self) -> None:
        self.paragraph("報告章節", "二、檢索結果（依接近程度排列）", HEADING_SIZE)
        for rank, hit in enumerate(self.job.hits, start=1):
            self.paragraph("專利標題", f"{rank}.　{hit.number}　{hit.title}", BODY_SIZE)
            self.table([(label, getattr(hit, field)) for field, label in FIELD_LABELS.items()])


def _xml_text(text: str) -> str:
    return _NOT_XML.sub("\ufffd", text)


def _shade(cell: _Cell, fill: str) -> None:
    shading = OxmlElement("w:shd")
    shading.set(qn("w:val"), "clear")
    shading.set(qn("w:color"), "auto")
    shading.set(qn("w:fill"), fill)
    cell._tc.get_or_add_tcPr().append(shading)

