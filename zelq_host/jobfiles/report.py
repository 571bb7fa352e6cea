"""The search report of one job: a Word document a patent attorney can hand to a client.

Its first page holds the title, a table of the search (the database with its size and the
publication dates it covers, the time, the command as typed and read back in words, how many
records matched and how many are listed) and a summary table of the listed hits; then each hit
follows with the labels of its kind (公開號 for a published application, 公告號 for a grant,
創作人 for a utility model or a design), its bibliographic data, abstract and first claim, the
command's terms marked in bold colour.  A field the record lacks is left out.  Hits follow one
another; a hit that would be split over two pages moves to the next one as a whole.

Chinese text is set in the request's Chinese font through the East Asian font slot and Latin
text in its English font, and every size is a base size times the request's text-size ratio:
the document's styles carry both, so any word processor shows them.  With a template
(`templated`), the template is the base and its own layout is kept.
"""
from __future__ import annotations

import copy
import io
import re
import unicodedata
from collections.abc import Sequence
from pathlib import Path

import docx
from docx.document import Document
from docx.enum.style import WD_STYLE_TYPE
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.oxml.text.font import CT_RPr
from docx.oxml.text.run import CT_R
from docx.oxml.xmlchemy import BaseOxmlElement
from docx.shared import Cm, Emu, Length, Pt, RGBColor
from docx.styles.style import BaseStyle
from docx.text.font import Font
from docx.text.paragraph import Paragraph

from ..search.records import Patent
from . import templated
from .atomic_file import write_atomically
from .marking import command_terms, first_claim, marked_spans, matched_fields
from .report_job import AUTHOR, TITLE, ReportJob, Searched, job_of, set_properties, xml_text

__all__ = ["ReportJob", "Searched", "build_report", "job_of", "write_report"]

DISCLAIMER = ("本報告依上列資料庫與檢索指令自動產生，內容以資料庫所載為準，僅供檢索參考；"
              "不構成專利有效性、可專利性或侵權與否的法律意見。")

# Base sizes in points, the sizes of Chinese typesetting for a printed report: 小二 for the
# title, 四號 for section headings, 小四 for the text, 五號 for tables and the page footer.
TITLE_SIZE, HEADING_SIZE, BODY_SIZE, SMALL_SIZE = 18.0, 14.0, 12.0, 10.5

PAGE_WIDTH, PAGE_HEIGHT = Cm(21.0), Cm(29.7)
SIDE_MARGIN, END_MARGIN = Cm(2.0), Cm(2.5)
TEXT_WIDTH = Emu(PAGE_WIDTH - 2 * SIDE_MARGIN)
# Left and right padding of every cell, and what a width estimate adds for the bold face and
# the rounding of the word processor.
CELL_PADDING, WIDTH_SLACK = Cm(0.1), Cm(0.15)
LABEL_SHADE = "E7E6E6"
MARK_COLOUR = RGBColor(0xC0, 0x00, 0x00)

# The labels that a hit's table may show; the label column is as wide as the widest.
HIT_LABELS = ("公告號", "公告日", "公開號", "公開日", "專利種類", "申請號", "申請日", "優先權",
              "申請人", "發明人", "創作人", "代理人", "IPC", "CPC", "LOC")
SEARCH_LABELS = ("資料庫", "資料筆數", "資料期間", "檢索時間", "檢索指令", "檢索策略",
                 "符合筆數", "列出筆數")
SUMMARY_HEADER = ("序號", "號碼", "名稱", "申請人", "日期", "命中欄位")

# A kind code of a published application: A, A1, A2 …
_APPLICATION_KIND = re.compile(r"[Aa]\d?$")


def write_report(path: Path, job: ReportJob, *, template: str | None = None) -> list[str]:
    """Write the report of `job` to `path`, complete or not at all; on the base of the .docx
    `template` if given.  The display items to show about it (a template that could not be
    used)."""
    document, notes = templated.report_document(job, template, build_report)
    # Built in memory first: a disk that fills up then fails a plain write, not the zip
    # writer half way through its archive.
    buffer = io.BytesIO()
    document.save(buffer)
    content = buffer.getvalue()
    write_atomically(path, lambda stream: stream.write(content))
    return notes


def build_report(job: ReportJob, base: Document | None = None) -> Document:
    """The report as a document: a new one, or appended to `base` (a template's content),
    whose page set-up, header, footer and styles are then kept."""
    writer = _Writer(job, base)
    writer.title()
    writer.search_table()
    writer.summary_table()
    writer.hits()
    writer.closing()
    set_properties(writer.document, job)
    return writer.document


def hit_rows(hit: Patent) -> list[tuple[str, str]]:
    """The labelled bibliographic fields of a hit that it has, in the order shown."""
    if hit.grant_number or not (hit.pub_number or _APPLICATION_KIND.search(hit.number)):
        rows = [("公告號", hit.grant_number or hit.number),
                ("公告日", hit.grant_date or hit.publication_date)]
        if hit.pub_number and hit.pub_number != rows[0][1]:
            rows += [("公開號", hit.pub_number), ("公開日", hit.pub_date)]
    else:
        rows = [("公開號", hit.pub_number or hit.number),
                ("公開日", hit.pub_date or hit.publication_date)]
    creators = "創作人" if hit.patent_type in ("新型", "設計") else "發明人"
    rows += [
        ("專利種類", hit.patent_type),
        ("申請號", hit.application_number),
        ("申請日", hit.filing_date),
        ("優先權", "\n".join(_parts(hit.priorities))),
        ("申請人", hit.applicant),
        (creators, hit.inventors),
        ("代理人", hit.agent),
        ("IPC", hit.ipc),
        ("CPC", hit.cpc),
        ("LOC", hit.loc),
    ]
    return [(label, value) for label, value in rows if value.strip()]


# The fields that share a row when the record has both.
_PAIRS = (("公告號", "公告日"), ("公開號", "公開日"), ("申請號", "申請日"))


def _paired(rows: list[tuple[str, str]]) -> list[tuple[str, ...]]:
    """The rows of a hit's table: a number beside its date, every other field alone."""
    values = dict(rows)
    paired: list[tuple[str, ...]] = []
    for name, text in rows:
        partner = next((second for first, second in _PAIRS if first == name), None)
        if partner is not None and partner in values:
            paired.append((name, text, partner, values[partner]))
        elif not any(name == second and first in values for first, second in _PAIRS):
            paired.append((name, text))
    return paired


def _em_share(character: str) -> float:
    """The width of a character in ems, on the generous side of common text faces."""
    if unicodedata.east_asian_width(character) in "WF":
        return 1.0
    if character.isdigit():
        return 0.52
    if character in " -./:;,'":
        return 0.32
    return 0.62 if character.isupper() else 0.52


def _parts(joined: str) -> list[str]:
    return [part.strip() for part in joined.split(";") if part.strip()]


class _Writer:
    def __init__(self, job: ReportJob, base: Document | None):
        self.job = job
        self.templated = base is not None
        self.document = docx.Document() if base is None else base
        self.reading, self.terms = command_terms(job.command)
        self._runs: dict[tuple[float, bool, bool], CT_R] = {}
        if not self.templated:
            self._page()
            self._drop_thumbnail()
        self._styles()
        if not self.templated:
            self._footer()

    # --- layout ----------------------------------------------------------------------------

    def size(self, base: float) -> Pt:
        # Word keeps sizes in half points; the nearest one, never below the smallest size.
        return Pt(max(1.0, round(base * self.job.ratio * 2) / 2))

    def text_width(self, text: str, base: float) -> Emu:
        """About how wide a cell must be for `text` at the size of `base` to fit on one line:
        a Chinese character takes its full size, a Latin one a share of it."""
        points = self.size(base).pt * sum(map(_em_share, text))
        return Emu(int(Pt(points)) + 2 * CELL_PADDING + WIDTH_SLACK)

    def _page(self) -> None:
        section = self.document.sections[0]
        section.page_width, section.page_height = PAGE_WIDTH, PAGE_HEIGHT
        section.top_margin = section.bottom_margin = END_MARGIN
        section.left_margin = section.right_margin = SIDE_MARGIN

    def _drop_thumbnail(self) -> None:
        """The library's blank document comes with a picture of a blank page, which file
        managers would show as the report's preview."""
        relationships = self.document.part.package.rels
        for key, relationship in list(relationships.items()):
            if relationship.reltype == RT.THUMBNAIL:
                relationships.pop(key)

    def _footer(self) -> None:
        footer = self.document.sections[0].footer.paragraphs[0]
        footer.alignment = WD_ALIGN_PARAGRAPH.CENTER
        self.text(footer, "第 ", SMALL_SIZE)
        self._field(footer, "PAGE")
        self.text(footer, " 頁，共 ", SMALL_SIZE)
        self._field(footer, "NUMPAGES")
        self.text(footer, " 頁", SMALL_SIZE)

    def _styles(self) -> None:
        styles = self.document.styles
        if not self.templated:
            # A new document takes the request's fonts everywhere; a template keeps its own
            # defaults, and only the report's own styles below carry them.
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

        center, left = WD_ALIGN_PARAGRAPH.CENTER, WD_ALIGN_PARAGRAPH.LEFT
        justify = WD_ALIGN_PARAGRAPH.JUSTIFY
        # name, size, bold, alignment, space before and after, keep with next, keep together
        for name, base, bold, align, before, after, with_next, together in (
                ("報告標題", TITLE_SIZE, True, center, 0, 4, True, True),
                ("報告副題", SMALL_SIZE, False, center, 0, 12, True, True),
                ("報告章節", HEADING_SIZE, True, left, 14, 6, True, True),
                ("專利標題", BODY_SIZE, True, left, 12, 4, True, True),
                ("專利內文", BODY_SIZE, False, justify, 4, 0, True, True),
                ("表格文字", SMALL_SIZE, False, left, 1, 1, False, True),
                ("報告附註", SMALL_SIZE, False, justify, 18, 0, False, True)):
            if self._has_style(name):
                continue  # a template's style of the same name is the template's choice
            style = styles.add_style(name, WD_STYLE_TYPE.PARAGRAPH)
            if self._has_style("Normal"):
                style.base_style = styles["Normal"]
            self._fonts(style.font, base)
            style.font.bold = bold
            paragraph = style.paragraph_format
            paragraph.alignment = align
            paragraph.space_before, paragraph.space_after = Pt(before), Pt(after)
            paragraph.line_spacing = 1.15
            paragraph.keep_with_next, paragraph.keep_together = with_next, together
        if not self._has_style("報告表格"):
            self._table_style(styles.add_style("報告表格", WD_STYLE_TYPE.TABLE))
        self.style_ids = {style.name: style.style_id for style in styles
                          if style.name is not None}

    def _has_style(self, name: str) -> bool:
        return any(style.name == name for style in self.document.styles)

    def _table_style(self, style: BaseStyle) -> None:
        """Single lines around and between all cells, and the cells' padding."""
        table = OxmlElement("w:tblPr")
        borders = OxmlElement("w:tblBorders")
        for side in ("top", "left", "bottom", "right", "insideH", "insideV"):
            line = OxmlElement(f"w:{side}")
            for key, value in (("w:val", "single"), ("w:sz", "4"), ("w:space", "0"),
                               ("w:color", "808080")):
                line.set(qn(key), value)
            borders.append(line)
        table.append(borders)
        margins = OxmlElement("w:tblCellMar")
        for side in ("left", "right"):
            margin = OxmlElement(f"w:{side}")
            margin.set(qn("w:w"), str(int(CELL_PADDING.twips)))
            margin.set(qn("w:type"), "dxa")
            margins.append(margin)
        table.append(margins)
        style.element.append(table)

    def _fonts(self, font: Font, base: float) -> None:
        """Both font slots and the size, on a style or a run."""
        font.name = xml_text(self.job.latin_font)
        font.size = self.size(base)
        rpr = font.element.find(qn("w:rPr"))
        assert isinstance(rpr, CT_RPr)
        self._slots(rpr)

    def _slots(self, rpr: CT_RPr) -> None:
        fonts = rpr.get_or_add_rFonts()
        # A theme font wins over a named one in the same element, so the theme's go.
        for theme in ("w:asciiTheme", "w:hAnsiTheme", "w:eastAsiaTheme", "w:cstheme"):
            fonts.attrib.pop(qn(theme), None)
        latin, chinese = xml_text(self.job.latin_font), xml_text(self.job.chinese_font)
        for slot, family in (("w:ascii", latin), ("w:hAnsi", latin), ("w:cs", latin),
                             ("w:eastAsia", chinese)):
            fonts.set(qn(slot), family)

    # --- paragraphs, runs and tables -------------------------------------------------------

    def text(self, paragraph: Paragraph | BaseOxmlElement, text: str, base: float,
             bold: bool = False, mark: bool = False) -> None:
        run = self._run_like(base, bold, mark)
        run.text = xml_text(text)
        (paragraph._p if isinstance(paragraph, Paragraph) else paragraph).append(run)

    def marked_text(self, paragraph: BaseOxmlElement, text: str, base: float) -> None:
        """`text` with the command's terms in bold colour."""
        done = 0
        for start, end in marked_spans(text, self.terms.marked):
            if start > done:
                self.text(paragraph, text[done:start], base)
            self.text(paragraph, text[start:end], base, bold=True, mark=True)
            done = end
        if done < len(text):
            self.text(paragraph, text[done:], base)

    def _run_like(self, base: float, bold: bool, mark: bool) -> CT_R:
        """A new run with the fonts and the size of `base`.  Copied from one made once: a
        run made through python-docx's properties costs a millisecond, which a report of a
        few hundred patents and thousands of runs makes into seconds."""
        key = (base, bold, mark)
        if key not in self._runs:
            run = Paragraph(OxmlElement("w:p"), None).add_run()  # type: ignore[arg-type]
            self._fonts(run.font, base)
            if bold:
                run.bold = True
            if mark:
                run.font.color.rgb = MARK_COLOUR
            self._runs[key] = run.element
        return copy.deepcopy(self._runs[key])

    def _field(self, paragraph: Paragraph, code: str) -> None:
        """A Word field (PAGE, NUMPAGES) that the word processor fills in, showing "1" until
        it does."""
        for kind in ("begin", "instruction", "separate", "shown", "end"):
            run = self._run_like(SMALL_SIZE, False, False)
            if kind == "instruction":
                instruction = OxmlElement("w:instrText")
                instruction.set(qn("xml:space"), "preserve")
                instruction.text = f" {code} "
                run.append(instruction)
            elif kind == "shown":
                shown = OxmlElement("w:t")
                shown.text = "1"
                run.append(shown)
            else:
                field = OxmlElement("w:fldChar")
                field.set(qn("w:fldCharType"), kind)
                run.append(field)
            paragraph._p.append(run)

    def paragraph(self, style: str, text: str = "", base: float = BODY_SIZE,
                  bold: bool = False) -> BaseOxmlElement:
        paragraph = _paragraph(self.style_ids[style])
        if text:
            self.text(paragraph, text, base, bold)
        self._append(paragraph)
        return paragraph

    def _append(self, block: BaseOxmlElement) -> None:
        body = self.document.element.body
        if body.sectPr is not None:
            body.sectPr.addprevious(block)
        else:
            body.append(block)

    def table(self, widths: Sequence[Length], rows: Sequence[Sequence[str | _Cell]], *,
              header: bool = False, labels: frozenset[int] = frozenset(),
              kept: bool = False) -> None:
        """A table of text cells, each row on one page; a row of fewer cells than columns
        has its last cell across the columns left.  `header`: the first row is the column
        heads, repeated on every page; `labels`: the columns that hold labels, in a row of
        more than one cell; `kept`: the whole table stays on one page."""
        table = OxmlElement("w:tbl")
        properties = OxmlElement("w:tblPr")
        style = OxmlElement("w:tblStyle")
        style.set(qn("w:val"), self.style_ids["報告表格"])
        properties.append(style)
        width = OxmlElement("w:tblW")
        width.set(qn("w:w"), str(int(Emu(sum(widths)).twips)))
        width.set(qn("w:type"), "dxa")
        properties.append(width)
        layout = OxmlElement("w:tblLayout")
        layout.set(qn("w:type"), "fixed")
        properties.append(layout)
        table.append(properties)
        # Word takes the cell widths, LibreOffice the grid's: both are set.
        grid = OxmlElement("w:tblGrid")
        for column_width in widths:
            line = OxmlElement("w:gridCol")
            line.set(qn("w:w"), str(int(column_width.twips)))
            grid.append(line)
        table.append(grid)
        for place, cells in enumerate(rows):
            row = OxmlElement("w:tr")
            row_properties = OxmlElement("w:trPr")
            row_properties.append(OxmlElement("w:cantSplit"))
            is_head = header and place == 0
            if is_head:
                row_properties.append(OxmlElement("w:tblHeader"))
            row.append(row_properties)
            keep_next = is_head or (kept and place < len(rows) - 1)
            for column, cell in enumerate(cells):
                last = column == len(cells) - 1
                span = len(widths) - column if last else 1
                label = is_head or (len(cells) > 1 and column in labels)
                row.append(self._cell(cell, Emu(sum(widths[column:column + span])),
                                      bold=label, shaded=label, keep_next=keep_next,
                                      span=span))
            table.append(row)
        self._append(table)

    def _cell(self, content: str | _Cell, width: Length, *, bold: bool, shaded: bool,
              keep_next: bool, span: int = 1) -> BaseOxmlElement:
        cell = OxmlElement("w:tc")
        properties = OxmlElement("w:tcPr")
        cell_width = OxmlElement("w:tcW")
        cell_width.set(qn("w:w"), str(int(width.twips)))
        cell_width.set(qn("w:type"), "dxa")
        properties.append(cell_width)
        if span > 1:
            columns = OxmlElement("w:gridSpan")
            columns.set(qn("w:val"), str(span))
            properties.append(columns)
        if shaded:
            shading = OxmlElement("w:shd")
            shading.set(qn("w:val"), "clear")
            shading.set(qn("w:color"), "auto")
            shading.set(qn("w:fill"), LABEL_SHADE)
            properties.append(shading)
        cell.append(properties)
        paragraph = _paragraph(self.style_ids["表格文字"], keep_next=keep_next)
        if isinstance(content, _Cell):
            if content.label:
                self.text(paragraph, content.label, SMALL_SIZE, bold=True)
            self.marked_text(paragraph, content.text, SMALL_SIZE)
        elif content:
            self.text(paragraph, content, SMALL_SIZE, bold=bold)
        cell.append(paragraph)
        return cell

    def label_width(self, labels: Sequence[str]) -> Length:
        return Emu(max(Cm(2.0), *(self.text_width(label, SMALL_SIZE) for label in labels)))

    # --- content ---------------------------------------------------------------------------

    def title(self) -> None:
        self.paragraph("報告標題", TITLE, TITLE_SIZE, bold=True)
        self.paragraph("報告副題", AUTHOR, SMALL_SIZE)

    def search_table(self) -> None:
        job = self.job
        self.paragraph("報告章節", "一、檢索條件", HEADING_SIZE, bold=True)
        rows: list[tuple[str, str]] = []
        if job.searched is not None:
            searched = job.searched
            rows += [("資料庫", searched.name), ("資料筆數", f"{searched.records:,} 筆")]
            if searched.period():
                rows.append(("資料期間", f"{searched.period()}（公開／公告日）"))
        rows += [
            ("檢索時間", job.when.strftime("%Y-%m-%d %H:%M:%S")),
            ("檢索指令", job.command),
            ("檢索策略", self.reading),
            ("符合筆數", f"{job.found:,} 筆"),
            ("列出筆數", f"{len(job.hits):,} 筆（依接近程度，最多列出 {job.bound:,} 筆）"),
        ]
        rows = [(label, value) for label, value in rows if value]
        label = self.label_width(SEARCH_LABELS)
        self.table([label, Emu(TEXT_WIDTH - label)], rows, labels=frozenset({0}), kept=True)

    def summary_table(self) -> None:
        job = self.job
        self.paragraph("報告章節", "二、檢索結果一覽", HEADING_SIZE, bold=True)
        ranks = self.text_width(max("序號", str(len(job.hits)), key=len), SMALL_SIZE)
        numbers = Emu(max(self.text_width("號碼", SMALL_SIZE),
                          *(self.text_width(hit.number[:16], SMALL_SIZE) for hit in job.hits)))
        dates = self.text_width("0000-00-00", SMALL_SIZE)
        matched = ["、".join(matched_fields(self.terms, hit)) for hit in job.hits]
        # As wide as the widest list of fields up to two of them, while the title and the
        # applicant keep half the width; else as wide as its head, the lists on two lines.
        fields = Emu(max(self.text_width(text[:5], SMALL_SIZE) for text in ["命中欄位", *matched]))
        if TEXT_WIDTH - ranks - numbers - dates - fields < TEXT_WIDTH // 2:
            fields = self.text_width("命中欄位", SMALL_SIZE)
        fixed: list[Emu] = [ranks, numbers, dates, fields]
        # The title and the applicant keep at least this much; at a large ratio the other
        # columns give way (and their texts wrap) rather than the table outgrowing the page.
        least = Cm(5.0)
        if sum(fixed) > TEXT_WIDTH - least:
            share = (TEXT_WIDTH - least) / sum(fixed)
            fixed = [Emu(int(width * share)) for width in fixed]
        ranks, numbers, dates, fields = fixed
        rest = TEXT_WIDTH - sum(fixed)
        applicant = Emu(min(max(self.text_width("申請人", SMALL_SIZE), int(rest * 0.4)),
                            rest // 2))
        widths = [ranks, numbers, Emu(rest - applicant), applicant, dates, fields]
        rows: list[Sequence[str | _Cell]] = [SUMMARY_HEADER]
        for rank, hit in enumerate(job.hits, start=1):
            rows.append((str(rank), hit.number, _Cell(hit.title), hit.applicant,
                         hit.publication_date, matched[rank - 1]))
        self.table(widths, rows, header=True)

    def hits(self) -> None:
        self.paragraph("報告章節", "三、專利明細（依接近程度排列）", HEADING_SIZE, bold=True)
        # Label, value, label, value: the short fields two to a row, the others across it.
        label = self.label_width(HIT_LABELS)
        value = Emu((TEXT_WIDTH - 2 * label) // 2)
        widths = [label, value, label, Emu(TEXT_WIDTH - 2 * label - value)]
        for rank, hit in enumerate(self.job.hits, start=1):
            heading = self.paragraph("專利標題", f"{rank}.　{hit.number}　", BODY_SIZE, bold=True)
            self.marked_text(heading, hit.title, BODY_SIZE)
            # The abstract and the first claim are rows across the table, so that the hit
            # is one table that word processors keep on one page where it fits.
            rows: list[Sequence[str | _Cell]] = list(_paired(hit_rows(hit)))
            rows += [(_Cell(text, f"【{name}】"),) for name, text in (
                ("摘要", hit.abstract), ("請求項 1", first_claim(hit.claims))) if text.strip()]
            if rows:
                self.table(widths, rows, labels=frozenset({0, 2}), kept=True)
            else:
                _keep_next(heading, False)

    def closing(self) -> None:
        self.paragraph("報告附註", f"說明：{DISCLAIMER}", SMALL_SIZE)


class _Cell:
    """A table cell whose text gets the command's terms marked, after a bold label."""

    def __init__(self, text: str, label: str = ""):
        self.text = text
        self.label = label


def _paragraph(style_id: str | None, keep_next: bool | None = None) -> BaseOxmlElement:
    paragraph = OxmlElement("w:p")
    properties = OxmlElement("w:pPr")
    if style_id is not None:
        style = OxmlElement("w:pStyle")
        style.set(qn("w:val"), style_id)
        properties.append(style)
    paragraph.append(properties)
    if keep_next is not None:
        _keep_next(paragraph, keep_next)
    return paragraph


def _keep_next(paragraph: BaseOxmlElement, keep: bool) -> None:
    """Set the paragraph's own keep-with-next, over its style's."""
    properties = paragraph.find(qn("w:pPr"))
    assert properties is not None
    for old in properties.findall(qn("w:keepNext")):
        properties.remove(old)
    element = OxmlElement("w:keepNext")
    if not keep:
        element.set(qn("w:val"), "0")
    # keepNext comes right after the style in the schema's order.
    style = properties.find(qn("w:pStyle"))
    if style is not None:
        style.addnext(element)
    else:
        properties.insert(0, element)
