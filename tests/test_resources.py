"""The resource folder 格式範本: what the window loads from it, and that the generator rebuilds it."""
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

PROJECT_ROOT = Path(__file__).resolve().parent.parent
RESOURCES = PROJECT_ROOT / "格式範本"
GENERATOR = PROJECT_ROOT / "tools" / "make_resources.py"

BUTTON_ICONS = ["資料夾.png", "問號001.png", "版權宣告圖示.png", "設定.png", "數量.png",
                "範本檔案.png", "專利檔案.png", "清除.png"]
ALL_FILES = sorted([*BUTTON_ICONS, "logo.png", "logo.ico", "logo(僅文字).png", "版權宣告.pdf"])


def generate(folder):
    subprocess.run([sys.executable, str(GENERATOR), "--out", str(folder)], check=True, timeout=120)
    return {path.name: path.read_bytes() for path in folder.iterdir()}


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    """The folder as the generator writes it now."""
    return generate(tmp_path_factory.mktemp("resources"))


def test_generator_writes_every_file_and_the_same_bytes_every_run(fresh, tmp_path):
    assert sorted(fresh) == ALL_FILES
    assert generate(tmp_path) == fresh


@pytest.mark.parametrize("name", [n for n in ALL_FILES if not n.endswith(".pdf")])
def test_committed_pictures_are_what_the_generator_draws(fresh, tmp_path, name):
    # Pixels, not bytes: another zlib packs the same picture differently.
    (tmp_path / name).write_bytes(fresh[name])
    with Image.open(RESOURCES / name) as committed, Image.open(tmp_path / name) as drawn:
        assert committed.size == drawn.size
        assert committed.convert("RGBA").tobytes() == drawn.convert("RGBA").tobytes()


@pytest.mark.parametrize("name", BUTTON_ICONS)
def test_button_icons_are_light_strokes_on_transparency(name):
    with Image.open(RESOURCES / name) as icon:
        assert (icon.size, icon.mode) == ((64, 64), "RGBA")
        data = icon.tobytes()
        corners = [icon.getpixel(xy) for xy in [(0, 0), (63, 0), (0, 63), (63, 63)]]
    assert all(alpha == 0 for *_, alpha in corners)
    pixels = [data[i:i + 4] for i in range(0, len(data), 4)]
    solid = [rgb for *rgb, alpha in pixels if alpha == 255]
    # Enough ink to be seen at 25x25, none of it dark enough to vanish on the dark theme.
    assert len(solid) > 300
    assert min(min(rgb) for rgb in solid) >= 200


def test_logos_have_their_shapes_and_a_transparent_ground():
    with Image.open(RESOURCES / "logo.png") as logo, Image.open(RESOURCES / "logo(僅文字).png") as words:
        assert (logo.size, logo.mode) == ((256, 256), "RGBA")
        assert (words.size, words.mode) == ((240, 60), "RGBA")
        for picture in (logo, words):
            assert picture.getpixel((0, 0))[3] == 0
            assert picture.getchannel("A").getextrema() == (0, 255)


def test_window_icon_holds_every_size_down_to_16():
    with Image.open(RESOURCES / "logo.ico") as icon:
        assert {(16, 16), (32, 32), (48, 48), (256, 256)} <= icon.info["sizes"]


def test_notice_is_one_a4_page():
    pdf = (RESOURCES / "版權宣告.pdf").read_bytes()
    assert pdf.startswith(b"%PDF-")
    assert b"/Count 1" in pdf
    assert b"/MediaBox [ 0 0 595.2 841.92 ]" in pdf
    assert b"CreationDate" not in pdf
