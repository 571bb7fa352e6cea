"""Draw the images of the resource folder 格式範本: window icon, logos, button icons, notice PDF.

Everything is drawn from shapes in this file with Pillow alone, so the folder can be rebuilt on
any machine and the same Pillow gives the same bytes on every run. Only the copyright notice
needs a font, for its Chinese text: Noto Sans CJK from the system's font folder.

    python3 tools/make_resources.py            # writes into 格式範本/ beside this folder
    python3 tools/make_resources.py --out DIR  # writes into DIR instead
"""
import argparse
import math
import re
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

RESOURCE_FOLDER = Path(__file__).resolve().parent.parent / "格式範本"

# Pillow's shapes are not anti-aliased: every picture is drawn this many times larger and
# reduced by area averaging, which gives smooth edges and clean transparency.
SUPERSAMPLE = 4

# Button icons sit on the dark theme at 25x25: light strokes, thick enough to survive the
# reduction (5 px at 64 is 2 px on screen).
ICON_SIZE = 64
STROKE = (236, 240, 244, 255)
STROKE_WIDTH = 5

BLUE = (31, 106, 165, 255)        # customtkinter's dark-theme button blue
LIGHT_BLUE = (59, 142, 208, 255)
TEAL = (46, 196, 182, 255)
DEEP_TEAL = (22, 150, 140, 255)
PAPER_LINE = (214, 236, 248, 255)

CJK_FONT_FOLDER = Path("/usr/share/fonts/opentype/noto")


class Canvas:
    """A transparent picture drawn in logical units and reduced to its output size at the end."""

    def __init__(self, logical, size=None):
        self.logical = logical if isinstance(logical, tuple) else (logical, logical)
        self.size = size or self.logical
        self.factor = self.size[0] * SUPERSAMPLE / self.logical[0]
        scaled = (self.size[0] * SUPERSAMPLE, self.size[1] * SUPERSAMPLE)
        self.image = Image.new("RGBA", scaled, (0, 0, 0, 0))
        self.draw = ImageDraw.Draw(self.image)

    def _xy(self, points):
        return [(x * self.factor, y * self.factor) for x, y in points]

    def _box(self, box):
        return [v * self.factor for v in box]

    def _width(self, width):
        return max(1, round(width * self.factor))

    def dot(self, centre, radius, colour=STROKE):
        x, y = centre
        self.draw.ellipse(self._box((x - radius, y - radius, x + radius, y + radius)), fill=colour)

    def line(self, points, width=STROKE_WIDTH, colour=STROKE, closed=False):
        """A stroke through `points` with round joints and round ends, like a pen."""
        if closed:
            points = [*points, points[0], points[1]]
        self.draw.line(self._xy(points), fill=colour, width=self._width(width), joint="curve")
        if not closed:
            for end in (points[0], points[-1]):
                self.dot(end, width / 2, colour)

    def arc(self, centre, radius, start, end, width=STROKE_WIDTH, colour=STROKE):
        """A circular stroke from angle `start` clockwise to `end` (degrees, 0 at 3 o'clock)."""
        x, y = centre
        box = (x - radius - width / 2, y - radius - width / 2, x + radius + width / 2, y + radius + width / 2)
        self.draw.arc(self._box(box), start, end, fill=colour, width=self._width(width))
        for angle in (start, end):
            a = math.radians(angle)
            self.dot((x + radius * math.cos(a), y + radius * math.sin(a)), width / 2, colour)

    def ring(self, centre, radius, width=STROKE_WIDTH, colour=STROKE):
        x, y = centre
        box = (x - radius - width / 2, y - radius - width / 2, x + radius + width / 2, y + radius + width / 2)
        self.draw.ellipse(self._box(box), outline=colour, width=self._width(width))

    def disc(self, centre, radius, colour):
        x, y = centre
        self.draw.ellipse(self._box((x - radius, y - radius, x + radius, y + radius)), fill=colour)

    def rounded_rectangle(self, box, radius, fill=None, outline=None, width=STROKE_WIDTH):
        self.draw.rounded_rectangle(self._box(box), radius=radius * self.factor, fill=fill,
                                    outline=outline, width=self._width(width) if outline else 0)

    def polygon(self, points, colour):
        self.draw.polygon(self._xy(points), fill=colour)

    def clear(self, points):
        """Cut a hole through what is drawn so far, so a shape can stand apart from the rest."""
        self.draw.polygon(self._xy(points), fill=(0, 0, 0, 0))

    def clear_disc(self, centre, radius):
        self.disc(centre, radius, (0, 0, 0, 0))

    def overlay(self, other):
        """Blend a translucent layer of the same size over this one."""
        self.image.alpha_composite(other.image)

    def result(self):
        return self.image.resize(self.size, Image.Resampling.BOX)


def rotated(points, centre, degrees):
    cx, cy = centre
    a = math.radians(degrees)
    return [(cx + (x - cx) * math.cos(a) - (y - cy) * math.sin(a),
             cy + (x - cx) * math.sin(a) + (y - cy) * math.cos(a)) for x, y in points]


# --- The product logo: a page of results under a magnifier ----------------------------------

def draw_logo(size):
    """The square mark at any output size, drawn on a 256 unit grid."""
    canvas = Canvas(256, (size, size))
    # The page, with its top right corner folded over.
    canvas.rounded_rectangle((40, 20, 186, 222), radius=16, fill=BLUE)
    canvas.clear([(146, 16), (192, 16), (192, 62)])
    canvas.polygon([(146, 20), (186, 60), (146, 60)], LIGHT_BLUE)
    for y, right in ((92, 150), (120, 160), (148, 112), (176, 100)):
        canvas.line([(64, y), (right, y)], width=12, colour=PAPER_LINE)

    # The magnifier stands off the page through a cut band, so it still reads at 16 px; the
    # page lines show through the tinted lens.
    centre, radius = (152, 150), 50
    canvas.ring(centre, radius + 8, width=18, colour=(0, 0, 0, 0))
    canvas.line([(196, 194), (226, 224)], width=44, colour=(0, 0, 0, 0))
    lens = Canvas(256, (size, size))
    lens.disc(centre, radius, (46, 196, 182, 90))
    canvas.overlay(lens)
    canvas.ring(centre, radius, width=18, colour=TEAL)
    canvas.line([(190, 188), (222, 220)], width=26, colour=DEEP_TEAL)
    return canvas.result()


def draw_wordmark():
    """ZELQ in geometric capitals with a teal to blue sweep: 240x60, shown at half size."""
    width, height = 240, 60
    scale = SUPERSAMPLE
    mask = Image.new("L", (width * scale, height * scale), 0)
    draw = ImageDraw.Draw(mask)

    def box(x0, y0, x1, y1):
        draw.rectangle([x0 * scale, y0 * scale, x1 * scale, y1 * scale], fill=255)

    def shape(points, fill=255):
        draw.polygon([(x * scale, y * scale) for x, y in points], fill=fill)

    top, bottom, t = 8, 52, 9   # cap line, base line, stroke
    x = 26
    # Z
    w = 38
    box(x, top, x + w, top + t)
    box(x, bottom - t, x + w, bottom)
    shape([(x + w - 13, top + t), (x + w, top + t), (x + 13, bottom - t), (x, bottom - t)])
    x += w + 12
    # E
    w = 31
    box(x, top, x + t, bottom)
    box(x, top, x + w, top + t)
    box(x, (top + bottom) / 2 - t / 2, x + w - 5, (top + bottom) / 2 + t / 2)
    box(x, bottom - t, x + w, bottom)
    x += w + 12
    # L
    w = 29
    box(x, top, x + t, bottom)
    box(x, bottom - t, x + w, bottom)
    x += w + 12
    # Q: a ring with its tail cutting out through the lower right.
    w = 46
    draw.ellipse([x * scale, top * scale, (x + w) * scale, bottom * scale], fill=255)
    draw.ellipse([(x + t) * scale, (top + t) * scale, (x + w - t) * scale, (bottom - t) * scale], fill=0)
    tail = rotated([(x + w - 15, 34), (x + w + 9, 34), (x + w + 9, 34 + t), (x + w - 15, 34 + t)],
                   (x + w - 3, 38.5), 40)
    shape(tail)

    sweep = Image.new("RGBA", mask.size)
    pixels = sweep.load()
    for column in range(mask.size[0]):
        share = column / (mask.size[0] - 1)
        colour = (*(round(a + (b - a) * share)
                    for a, b in zip(TEAL[:3], LIGHT_BLUE[:3], strict=True)), 255)
        for row in range(mask.size[1]):
            pixels[column, row] = colour
    letters = Image.new("RGBA", mask.size, (0, 0, 0, 0))
    letters.paste(sweep, (0, 0), mask)
    return letters.resize((width, height), Image.Resampling.BOX)


# --- Button icons -----------------------------------------------------------------------------

def draw_folder():
    c = Canvas(ICON_SIZE)
    c.line([(8, 50), (8, 14), (24, 14), (30, 20), (56, 20), (56, 50)], closed=True)
    c.line([(8, 28), (56, 28)])
    return c.result()


def draw_question_mark():
    c = Canvas(ICON_SIZE)
    c.ring((32, 32), 26)
    c.arc((32, 25), 9, 180, 405)
    c.line([(32 + 9 * math.cos(math.radians(45)), 25 + 9 * math.sin(math.radians(45))), (32, 35), (32, 38)])
    c.dot((32, 46.5), 3.4)
    return c.result()


def draw_copyright():
    c = Canvas(ICON_SIZE)
    c.ring((32, 32), 26)
    c.arc((32, 32), 12, 45, 315)
    return c.result()


def draw_gear():
    c = Canvas(ICON_SIZE)
    teeth, outer, inner = 8, 27, 20
    outline = []
    for tooth in range(teeth):
        middle = 360 / teeth * tooth - 90
        for angle, radius in ((middle - 25, inner), (middle - 12, outer), (middle + 12, outer), (middle + 25, inner)):
            a = math.radians(angle)
            outline.append((32 + radius * math.cos(a), 32 + radius * math.sin(a)))
    c.line(outline, width=4.5, closed=True)
    c.ring((32, 32), 8, width=4.5)
    return c.result()


def draw_count():
    c = Canvas(ICON_SIZE)
    c.line([(27, 9), (22, 55)])
    c.line([(43, 9), (38, 55)])
    c.line([(12, 23), (54, 23)])
    c.line([(10, 41), (52, 41)])
    return c.result()


def _page(c):
    c.line([(14, 6), (38, 6), (50, 18), (50, 58), (14, 58)], closed=True)
    c.line([(38, 6), (38, 18), (50, 18)])


def draw_template_file():
    """A page that is only a layout: a heading bar, a picture block and lines of text beside it."""
    c = Canvas(ICON_SIZE)
    _page(c)
    c.rounded_rectangle((20, 24, 44, 31), radius=1.5, fill=STROKE)
    c.rounded_rectangle((20, 36, 30, 51), radius=1.5, fill=STROKE)
    for y, right in ((38, 43), (44, 43), (50, 40)):
        c.line([(35, y), (right, y)], width=3.5)
    return c.result()


def draw_patent_file():
    """A page of text carrying a seal with ribbons, as a granted patent does."""
    c = Canvas(ICON_SIZE)
    _page(c)
    c.line([(21, 24), (36, 24)], width=3.5)
    c.line([(21, 31), (43, 31)], width=3.5)
    c.line([(21, 38), (30, 38)], width=3.5)
    c.clear_disc((42, 47), 14)
    c.clear([(34, 50), (50, 50), (52, 64), (32, 64)])
    c.line([(37, 53), (34, 61)], width=4)
    c.line([(47, 53), (50, 61)], width=4)
    c.clear_disc((42, 47), 10)
    c.ring((42, 47), 7, width=4)
    return c.result()


def draw_eraser():
    c = Canvas(ICON_SIZE)
    centre = (34, 30)
    body = rotated([(14, 21), (54, 21), (54, 39), (14, 39)], centre, -40)
    c.line(body, width=4.5, closed=True)
    # The worn rubber end, a third of the way along, filled so the tool reads at a glance.
    tip = rotated([(14, 21), (28, 21), (28, 39), (14, 39)], centre, -40)
    c.polygon(tip, STROKE)
    c.line(tip, width=4.5, closed=True)
    c.line([(10, 56), (54, 56)], width=4.5)
    return c.result()


# --- Copyright notice -------------------------------------------------------------------------

NOTICE_TITLE = "版權宣告"
NOTICE_PARAGRAPHS = [
    "「ZELQ專利檢索軟體」（以下稱「本軟體」）之程式、使用者介面、圖示、範本檔案及說明文件，"
    "其著作權及其他智慧財產權均屬本軟體之權利人所有，受著作權法及相關國際條約之保護。",
    "使用者應依授權條款安裝及使用本軟體。除法律明文允許者外，未經權利人事前書面同意，"
    "不得以任何方式重製、改作、散布、出租或公開傳輸本軟體之全部或一部，"
    "亦不得對本軟體進行還原工程、解編或反組譯。",
    "本軟體產出之檢索結果與分析報告僅供參考，不構成法律意見；專利之有效性、權利範圍及"
    "是否構成侵權，仍應由專業人員判斷。",
    "本軟體所使用之第三方元件，依其各自之授權條款使用，其權利仍屬原權利人所有。",
]
NOTICE_FOOTER = "Copyright © ZELQ專利檢索軟體　版權所有，保留一切權利。"

# A4 at 150 dpi.
PAGE_SIZE, PAGE_DPI, MARGIN = (1240, 1754), 150, 150
# Characters that may not begin a line, and those that may not end one.
NO_LINE_START = "，。、；：！？」』）》"
NO_LINE_END = "「『（《"


def cjk_font(weight, size):
    """Noto Sans CJK in its Traditional Chinese face; the collection's face order varies."""
    path = CJK_FONT_FOLDER / f"NotoSansCJK-{weight}.ttc"
    if not path.exists():
        path = CJK_FONT_FOLDER / "NotoSansCJK-Regular.ttc"
    if not path.exists():
        raise SystemExit(f"{path} is missing: the notice needs Noto Sans CJK (Debian: fonts-noto-cjk)")
    for index in range(10):
        try:
            font = ImageFont.truetype(str(path), size, index=index)
        except OSError:
            break
        if font.getname()[0].endswith(" TC"):
            return font
    return ImageFont.truetype(str(path), size, index=0)


def wrap(text, font, width):
    """Break CJK text into lines no wider than `width`, keeping Latin words and punctuation whole."""
    tokens = re.findall(r"[A-Za-z0-9]+|.", text)
    units = []
    for token in tokens:
        if units and (token in NO_LINE_START or units[-1][-1] in NO_LINE_END):
            units[-1] += token
        else:
            units.append(token)
    lines, line = [], ""
    for unit in units:
        if line and font.getlength(line + unit) > width:
            lines.append(line)
            line = unit
        else:
            line += unit
    return [*lines, line] if line else lines


def draw_notice_page():
    page = Image.new("RGB", PAGE_SIZE, "white")
    draw = ImageDraw.Draw(page)
    ink, muted = (33, 37, 41), (110, 117, 125)

    mark = draw_logo(150)
    page.paste(mark, ((PAGE_SIZE[0] - mark.width) // 2, 130), mark)

    title_font = cjk_font("Bold", 68)
    draw.text((PAGE_SIZE[0] / 2, 330), NOTICE_TITLE, font=title_font, fill=ink, anchor="mt")
    draw.line([(MARGIN, 450), (PAGE_SIZE[0] - MARGIN, 450)], fill=TEAL[:3], width=4)

    body_font = cjk_font("Regular", 32)
    line_height, y = 58, 510
    for paragraph in NOTICE_PARAGRAPHS:
        # Paragraphs open with a two-character indent, as Chinese documents do.
        for line in wrap("　　" + paragraph, body_font, PAGE_SIZE[0] - 2 * MARGIN):
            draw.text((MARGIN, y), line, font=body_font, fill=ink)
            y += line_height
        y += line_height // 2

    footer_font = cjk_font("Regular", 26)
    draw.line([(MARGIN, 1560), (PAGE_SIZE[0] - MARGIN, 1560)], fill=(206, 212, 218), width=2)
    draw.text((PAGE_SIZE[0] / 2, 1600), NOTICE_FOOTER, font=footer_font, fill=muted, anchor="mt")
    return page


# --- Writing the folder -----------------------------------------------------------------------

ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)

BUTTON_ICONS = {
    "資料夾.png": draw_folder,
    "問號001.png": draw_question_mark,
    "版權宣告圖示.png": draw_copyright,
    "設定.png": draw_gear,
    "數量.png": draw_count,
    "範本檔案.png": draw_template_file,
    "專利檔案.png": draw_patent_file,
    "清除.png": draw_eraser,
}


def write_resources(folder):
    folder.mkdir(parents=True, exist_ok=True)
    draw_logo(256).save(folder / "logo.png")
    # Each icon size is drawn on its own rather than shrunk from the largest, so small sizes
    # keep crisp edges.
    frames = [draw_logo(size) for size in ICO_SIZES]
    frames[-1].save(folder / "logo.ico", sizes=[(s, s) for s in ICO_SIZES], append_images=frames[:-1])
    draw_wordmark().save(folder / "logo(僅文字).png")
    for name, draw in BUTTON_ICONS.items():
        draw().save(folder / name)
    # No dates in the document information, so the file does not change from run to run; the
    # page is stored as a JPEG, kept at full colour resolution so the small text stays sharp.
    draw_notice_page().save(folder / "版權宣告.pdf", resolution=PAGE_DPI, title=NOTICE_TITLE,
                            creationDate=None, modDate=None, quality=92, subsampling=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=RESOURCE_FOLDER, help="folder to write into")
    write_resources(parser.parse_args().out)


if __name__ == "__main__":
    main()
