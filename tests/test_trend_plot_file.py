"""The trend plot's image file: replaced whole, and a reader that holds it open
for a moment (a sharing violation on Windows) only delays the replacement;
its axes in plain amounts and whole rounds, its texts as written."""

import os

import pytest

import Trend_Plot


def sharing_violation(winerror=32):
    error = PermissionError(13, "The process cannot access the file")
    error.winerror = winerror
    return error


@pytest.fixture
def plot(tmp_path):
    Trend_Plot.configure(image_path=str(tmp_path / "trend_plot.png"), live=False, min_interval=0)
    yield Trend_Plot.TrendPlot("Live Stats", "Rudovo Zeri", "icon.ico", 100)
    Trend_Plot.reset()


def failing_replace(monkeypatch, errors):
    """os.replace that raises `errors` one by one, then replaces."""
    real, calls = os.replace, []

    def replace(source, target):
        calls.append(source)
        if len(calls) <= len(errors):
            raise errors[len(calls) - 1]
        real(source, target)

    monkeypatch.setattr(Trend_Plot.os, "replace", replace)
    return calls


@pytest.mark.parametrize("winerror", [5, 32])
def test_a_file_in_use_is_replaced_once_the_reader_lets_go(plot, monkeypatch, winerror):
    calls = failing_replace(monkeypatch, [sharing_violation(winerror)] * 2)
    assert plot.run() == plot.image_path
    assert len(calls) == 3
    with open(plot.image_path, "rb") as image:
        assert image.read(8) == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(os.path.dirname(plot.image_path)) == ["trend_plot.png"]


@pytest.mark.parametrize(
    "error, tries",
    [
        (sharing_violation(), len(Trend_Plot.REPLACE_PAUSES) + 1),
        (PermissionError(13, "Permission denied"), 1),  # not a sharing violation
    ],
)
def test_a_file_that_stays_in_use_fails_as_before_and_is_left_intact(
    plot, monkeypatch, error, tries
):
    plot.run()
    before = open(plot.image_path, "rb").read()
    monkeypatch.setattr(Trend_Plot.time, "sleep", lambda seconds: None)
    calls = failing_replace(monkeypatch, [error] * 100)
    with pytest.raises(PermissionError):
        plot.run()
    assert len(calls) == tries
    assert open(plot.image_path, "rb").read() == before
    assert os.listdir(os.path.dirname(plot.image_path)) == ["trend_plot.png"]


@pytest.mark.parametrize("balance", [100, 1000000, 1000000.5])
def test_the_axes_show_plain_amounts_with_no_factor_or_offset_above_them(tmp_path, balance):
    Trend_Plot.configure(
        image_path=str(tmp_path / "trend_plot.png"),
        live=False,
        min_interval=0,
        goal=balance,
        max_loss=balance,
        currency="EUR",
    )
    try:
        plot = Trend_Plot.TrendPlot("Live Stats", "Rudovo Zeri", "icon.ico", balance)
        plot.finish([balance, balance - 1, balance + 16], "ended after 2 rounds")
        plot._figure.canvas.draw()
        for axis in (plot._axes.xaxis, plot._axes.yaxis):
            assert axis.get_offset_text().get_text() == ""
            labels = [label.get_text() for label in axis.get_ticklabels()]
            assert labels and not any("e" in text for text in labels), labels
    finally:
        Trend_Plot.reset()


@pytest.mark.parametrize("currency", ["$\\frac$", "$x^2$ US$"])
def test_the_currency_is_drawn_as_written_never_as_math(tmp_path, currency):
    Trend_Plot.configure(
        image_path=str(tmp_path / "trend_plot.png"), live=False, min_interval=0, currency=currency
    )
    try:
        plot = Trend_Plot.TrendPlot("Live Stats", "Rudovo Zeri", "icon.ico", 100)
        plot.update_graph("Rudovo Zeri", [0, 1], [100, 99], 2)
        assert plot._axes.yaxis.label.get_text() == f"balance ({currency})"
        assert plot._axes.title.get_text().endswith(f"(stake 2.00 {currency})")
        assert open(plot.image_path, "rb").read(4) == b"\x89PNG"
    finally:
        Trend_Plot.reset()


def test_the_legend_is_outside_the_lines_and_the_title_single_spaced(tmp_path):
    Trend_Plot.configure(
        image_path=str(tmp_path / "trend_plot.png"),
        live=False,
        min_interval=0,
        goal=20,
        max_loss=50,
        currency="EUR",
    )
    try:
        plot = Trend_Plot.TrendPlot("Live Stats", "Rudovo Zeri", "icon.ico", 100)
        plot.update_graph("Rudovo Zeri", [0, 1], [100, 99], 1)
        plot.finish([100, 99, 116], "ended after 2 rounds")
        plot._figure.canvas.draw()
        title = plot._axes.title.get_text()
        assert title == "Rudovo Zeri: Live Stats (ended after 2 rounds)"
        (legend,) = plot._figure.legends  # one, however often it was drawn
        assert [text.get_text() for text in legend.get_texts()] == [
            "balance",
            "goal",
            "loss floor",
        ]
        renderer = plot._figure._get_renderer()
        lines = plot._axes.get_window_extent(renderer)
        box = legend.get_window_extent(renderer)
        assert box.y1 <= lines.y0, (box, lines)
        assert 0 <= box.y0 and box.x0 >= 0 and box.x1 <= plot._figure.bbox.x1
    finally:
        Trend_Plot.reset()
