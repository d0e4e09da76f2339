"""The text plot of the live view and the demo: edge cases of its scale and
its width."""

import pytest

from pytavik_tools import textplot


def marks(rows):
    """The plotted part of each row, without the label."""
    return [row.split("|", 1)[1] for row in rows]


@pytest.mark.parametrize("samples", [[], [7], [7] * 100, [0, 65535]])
def test_any_samples_give_a_full_plot(samples):
    rows = textplot.plot(samples, width=10, height=4, per_column=1)
    assert len(rows) == 4 and all("|" in row for row in rows)


def test_constant_samples_sit_in_the_middle():
    rows = textplot.plot([500] * 16, width=8, height=5, per_column=2)
    assert marks(rows) == ["", "", "********", "", ""]
    assert rows[0].startswith("500 |") and rows[-1].startswith("500 |")


def test_a_spike_inside_a_column_shows():
    samples = [100] * 32
    samples[13] = 900
    rows = textplot.plot(samples, width=4, height=4, per_column=8)
    assert marks(rows)[0] == " *"              # column 1 holds sample 13
    assert marks(rows)[-1] == "****"
    assert rows[0].startswith("900 |") and rows[-1].startswith("100 |")


def test_only_the_latest_samples_are_drawn():
    history = textplot.History(span=8)
    history.add(3, range(100))
    assert list(history.tags[3]) == list(range(92, 100))
    rows = textplot.plot(history.tags[3], width=8, height=2, per_column=1)
    assert rows[0].startswith("99 |") and rows[1].startswith("92 |")


@pytest.mark.parametrize("columns", [80, 40, 12])
def test_render_fits_the_width_and_names_the_tags_it_leaves_out(columns):
    history = textplot.History()
    for tag in (9, 1, 30, 4, 17, 2):
        history.add(tag, range(tag, tag + 1000, 3))
    lines = textplot.render(history, columns=columns)
    assert all(len(line) <= columns for line in lines)
    titled = [line.split()[1] for line in lines if line.startswith("tag ")]
    assert titled == ["9", "1", "30", "4"]      # in the order they came
    assert lines[-1] == "(and tags 17, 2)"[:columns]
