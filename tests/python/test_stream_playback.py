"""Recordings of ``pytavik stream --out`` read back (streaming.playback):
the frames as the recorders wrote them, in both formats, and the lines
that are not those of a recording, each named by its line."""

import array
import io
import json

import pytest

from pytavik_tools.streaming import Frame, Playback, RecordingError
from pytavik_tools.streaming.recording import CsvRecorder, JsonLinesRecorder

FRAMES = [Frame(0.001288, 5, 1, array.array("H", [2000, 2016, 65535])),
          Frame(0.021, 5, 3, array.array("H", [0])),            # two lost before it
          Frame(0.021, 5, 3, array.array("H", [7, 8])),         # a repeated number, the same time
          Frame(0.5, 31, 0xFFFFFFFF, array.array("H", [])),     # no sample
          Frame(0.52, 0, 4, array.array("H", [1, 2, 3]))]


@pytest.mark.parametrize("recorder, name", [(CsvRecorder, "run.csv"), (JsonLinesRecorder, "run.jsonl")])
def test_the_frames_come_back_as_they_were_recorded(tmp_path, recorder, name):
    out = io.StringIO()
    r = recorder(out, owned=False)
    for f in FRAMES:
        r.write(f)
    r.close()
    (tmp_path / name).write_text(out.getvalue())
    playback = Playback(str(tmp_path / name))
    got = [(f.time_s, f.tag, f.frame, f.samples.tolist()) for f in playback]
    # A frame without samples leaves no row in CSV.
    assert got == [(f.time_s, f.tag, f.frame, f.samples.tolist()) for f in FRAMES
                   if f.samples or name == "run.jsonl"]
    assert playback.summary is None


def test_the_summary_of_json_closes_a_recording_on_stdout(tmp_path):
    """pytavik stream --out - --json > FILE: the frames, then the summary."""
    summary = {"frames": 1, "samples": 2, "lost": 0, "damaged": 3, "seconds": 0.1, "rate": 10.0}
    lines = [{"time_s": 0.01, "tag": 5, "frame": 1, "samples": [1, 2]}, summary]
    (tmp_path / "out.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
    playback = Playback(str(tmp_path / "out.jsonl"))
    assert [f.samples.tolist() for f in playback] == [[1, 2]] and playback.summary == summary


@pytest.mark.parametrize("content, problem", [
    ("time_s,tag,frame,index,value\n0.1,5,1,0,7\n0.1,5,1,2,8\n", "two.csv:3: sample index 2, where 1 comes next"),
    ("time_s,tag,frame,index,value\n0.1,5,1,0\n", "two.csv:2: 4 fields, not the 5 of time_s,tag,frame,index,value"),
    ("time_s,tag,frame,index,value\nnan,5,1,0,7\n", "two.csv:2: time_s 'nan' is not a number of seconds"),
    ("time_s,tag,frame,index,value\n0.1,32,1,0,7\n", "two.csv:2: tag 32 is out of range 0..31"),
    ("time_s,tag,frame,index,value\n0.1,5,1,0,70000\n", "two.csv:2: sample 70000 is out of range 0..65535"),
    ("time_s,tag,frame,index,value\n0.1,5,-1,0,7\n", "two.csv:2: frame '-1' is not a whole number"),
    ('{"time_s": 0.1, "tag": 5, "frame": 1, "samples": [1]}\n{"time_s": 0.2}\n',
     "two.csv:2: a frame without tag, frame, samples"),
    ('{"time_s": 0.1, "tag": 5, "frame": 1, "samples": [1, true]}\n',
     "two.csv:1: tag, frame and samples must be whole numbers"),
    ('{"time_s": 0.1, "tag": 5, "frame": 1, "samples": [1]}\n{"time_s": 0.2, "tag":\n', "two.csv:2: not JSON"),
    ('{"time_s": 0.1, "tag": 5, "frame": 1, "samples": [1]}\n' + "x" * 70000 + "\n",
     "two.csv:2: a line of more than 65536 characters"),
])
def test_a_line_that_is_not_one_of_a_recording_is_named(tmp_path, content, problem):
    (tmp_path / "two.csv").write_text(content)
    with pytest.raises(RecordingError) as e:
        list(Playback(str(tmp_path / "two.csv")))
    assert str(e.value).startswith(str(tmp_path / problem)), str(e.value)


