"""A report on the base of the user's own Word template.

The template's page set-up, styles, header, footer and letterhead are kept.  A template with
placeholders is filled through docxtpl (Jinja in the document's text):

    {{檢索指令}} {{檢索策略}} {{檢索時間}} {{資料庫}} {{資料筆數}} {{資料期間}}
    {{符合筆數}} {{列出筆數}}
    {%p for 專利 in 專利列表 %} … {{專利.序號}} {{專利.號碼}} {{專利.名稱}} … {%p endfor %}

(`PLACEHOLDERS` and `HIT_PLACEHOLDERS` name them all).  A template without any gets the
default report appended after its own content.  A file that is not a readable .docx, or whose
placeholders do not parse, is told in one display item and the default report is written.
"""
from __future__ import annotations

import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import docx
import jinja2
import jinja2.sandbox
from docx.document import Document
from docx.opc.exceptions import PackageNotFoundError
from docxtpl import DocxTemplate

from ..search import system_errors
from .marking import command_terms, first_claim, matched_fields
from .report_job import ReportJob, set_properties

# What each placeholder of the whole report holds.
PLACEHOLDERS = {
    "檢索指令": "the command as typed",
    "檢索策略": "the command read back in words",
    "檢索時間": "YYYY-MM-DD HH:MM:SS",
    "資料庫": "the collection's name",
    "資料筆數": "the collection's record count (a number)",
    "資料期間": "the first and last publication date of the collection",
    "符合筆數": "how many records matched (a number)",
    "列出筆數": "how many are listed (a number)",
    "專利列表": "the listed hits, closest first",
}
# What each hit of 專利列表 holds.
HIT_PLACEHOLDERS = ("序號", "號碼", "名稱", "申請人", "日期", "摘要", "請求項", "發明人", "IPC",
                    "申請號", "申請日", "命中欄位")

Builder = Callable[[ReportJob, Document | None], Document]


class TemplateProblem(Exception):
    """A template that cannot be used, with the reason in the user's language."""


def report_document(job: ReportJob, template: str | None,
                    build: Builder) -> tuple[Document, list[str]]:
    """The report's document, and the display items about the template."""
    if not template:  # an entry left empty chooses no template
        return build(job, None), []
    try:
        filled = _filled(job, template, build)
    except TemplateProblem as problem:
        return build(job, None), [f"範本無法使用，報告以預設格式寫成：{Path(template).name}"
                                  f"（{problem}）"]
    return filled, []


def _filled(job: ReportJob, template: str, build: Builder) -> Document:
    document = _open(template)
    if not _has_placeholders(document):
        return build(job, document)
    filler = DocxTemplate(template)
    # The template is read again by docxtpl; the check above has made sure it can be.
    filler.docx = document
    filler.is_rendered = False
    try:
        # Escaped: a command or a record with "<" or "&" must stay text, not become markup.
        # Sandboxed: a template is a document from anywhere, and Jinja outside its sandbox
        # lets an expression reach any Python object (`{{ x.__class__.__mro__ }}` …).
        filler.render(context(job), jinja2.sandbox.SandboxedEnvironment(autoescape=True))
    except jinja2.TemplateError:
        raise TemplateProblem("預留位置的寫法有誤，請檢查 {{ }} 與 {% %} 是否成對、名稱是否正確"
                              ) from None
    except Exception as error:  # docxtpl's own rewriting of the document's XML
        raise TemplateProblem(f"範本無法套用：{type(error).__name__}") from None
    rendered: Document = filler.docx
    set_properties(rendered, job)
    return rendered


def _open(template: str) -> Document:
    if Path(template).is_dir():
        raise TemplateProblem("這是資料夾，不是檔案")
    if not Path(template).exists():
        raise TemplateProblem("找不到這個檔案")
    try:
        return docx.Document(template)
    except OSError as error:
        raise TemplateProblem(system_errors.reason(error)) from None
    except (PackageNotFoundError, zipfile.BadZipFile, KeyError, ValueError):
        raise TemplateProblem("不是可讀取的 .docx 檔案") from None
    except Exception as error:  # a broken part inside the archive: lxml, zlib …
        raise TemplateProblem(f"不是可讀取的 .docx 檔案：{type(error).__name__}") from None


def _has_placeholders(document: Document) -> bool:
    """Whether any text of the body, the headers or the footers holds a Jinja tag."""
    parts = [document.element.body]
    for section in document.sections:
        for part in (section.header, section.footer, section.first_page_header,
                     section.first_page_footer, section.even_page_header,
                     section.even_page_footer):
            if not part.is_linked_to_previous:
                parts.append(part._element)
    text = "".join("".join(part.itertext()) for part in parts)
    return any(tag in text for tag in ("{{", "{%"))


def context(job: ReportJob) -> dict[str, Any]:
    """The values of the placeholders."""
    reading, terms = command_terms(job.command)
    searched = job.searched
    hits = [{
        "序號": rank, "號碼": hit.number, "名稱": hit.title, "申請人": hit.applicant,
        "日期": hit.publication_date, "摘要": hit.abstract, "請求項": first_claim(hit.claims),
        "發明人": hit.inventors, "IPC": hit.ipc, "申請號": hit.application_number,
        "申請日": hit.filing_date, "命中欄位": "、".join(matched_fields(terms, hit)),
    } for rank, hit in enumerate(job.hits, start=1)]
    return {
        "檢索指令": job.command,
        "檢索策略": reading,
        "檢索時間": job.when.strftime("%Y-%m-%d %H:%M:%S"),
        "資料庫": "" if searched is None else searched.name,
        "資料筆數": "" if searched is None else searched.records,
        "資料期間": "" if searched is None else searched.period(),
        "符合筆數": job.found,
        "列出筆數": len(job.hits),
        "專利列表": hits,
    }
