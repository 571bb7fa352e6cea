"""Takes the README's pictures of the first two pages of a report written by the demo worker.

    python tools/report_picture.py [docs/report] [--ratio 1] [--command "..."] [--pages 2]

One job runs through the reference host's worker in a thread, with the window's default
settings (標楷體, Calibri, five closest patents) and the given text-size ratio, in a throw-away
HOME.  LibreOffice converts the report to PDF and pdftoppm renders its first pages at 80 dpi,
into docs/report-1.png, docs/report-2.png …
Needs Debian's libreoffice-writer-nogui and poppler-utils, and look-alikes of the two fonts:
fonts-crosextra-carlito (metric-compatible with Calibri, which fontconfig already maps) and
fonts-arphic-ukai (a Kai face like 標楷體; a private fontconfig file maps the name, since no
free font carries it).  The fonts the PDF embeds are printed, so the picture can be trusted to
show the chosen faces.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MARKER = "$$$檢索報告完成$$$"
FONTCONFIG = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="same">
    <family>標楷體</family>
    <prefer><family>AR PL UKai TW</family></prefer>
  </alias>
</fontconfig>
"""


def run_job(command: str, ratio: float) -> list:
    """One job through the worker's channels; the items it sent."""
    from zelq_host.host import run_host

    seen = []

    def window(queues, events):
        queues["起始數據"].put({"文字大小比例": ratio, "中文文字字體": "標楷體",
                               "英文文字字體": "Calibri", "分析最接近專利數量": 5,
                               "檢索指令": command})
        deadline = time.monotonic() + 60
        while MARKER not in seen and time.monotonic() < deadline:
            if not queues["get_receipt"].empty():
                seen.append(queues["get_receipt"].get())
            else:
                time.sleep(0.02)
        queues["end"].put(None)
        events["end"].set()
        queues["起始數據"].put(None)

    run_host(window, "thread")
    return seen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="docs/report")
    parser.add_argument("--pages", type=int, default=2)
    parser.add_argument("--ratio", type=float, default=1.0)
    parser.add_argument("--command", default="TI=電池 OR battery")
    args = parser.parse_args()
    for tool in ("soffice", "pdftoppm", "pdffonts"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: apt-get install libreoffice-writer-nogui poppler-utils")
            return 1
    out = Path(args.out).resolve()
    with tempfile.TemporaryDirectory(prefix="zelq-report-") as scratch:
        scratch_path = Path(scratch)
        os.environ["HOME"] = str(scratch_path / "home")
        (scratch_path / "home").mkdir()
        items = run_job(args.command, args.ratio)
        print("\n".join(items))
        report, = (scratch_path / "home").glob("korvath/*/*.docx")
        (scratch_path / "fonts.conf").write_text(FONTCONFIG, encoding="utf-8")
        env = dict(os.environ, FONTCONFIG_FILE=str(scratch_path / "fonts.conf"),
                   HOME=str(scratch_path / "office"))
        subprocess.run(["soffice", "--headless", "--convert-to", "pdf", "--outdir",
                        str(scratch_path), str(report)], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=180)
        pdf = scratch_path / report.with_suffix(".pdf").name
        subprocess.run(["pdffonts", str(pdf)], check=True)
        subprocess.run(["pdftoppm", "-png", "-r", "80", "-f", "1", "-l", str(args.pages),
                        str(pdf), str(scratch_path / "page")], check=True)
        out.parent.mkdir(parents=True, exist_ok=True)
        for page in sorted(scratch_path.glob("page*.png")):
            number = int(page.stem.rpartition("-")[2])
            target = out.with_name(f"{out.name}-{number}.png")
            shutil.copyfile(page, target)
            print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
