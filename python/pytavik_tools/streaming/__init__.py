"""Reading a device's stream of sample frames, with running figures
(:mod:`.reader`), recording them to a file (:mod:`.recording`), reading a
recording back (:mod:`.playback`) and showing them live on a terminal
(:mod:`.liveview`)::

    reader = StreamReader(link, frames=100)
    for f in reader:                 # f: Frame(time_s, tag, frame, samples)
        print(f.time_s, f.tag, f.frame, f.samples.tolist())
    print(reader.figures.line())     # "100 frames, 800 samples, 0 lost, ..."

    for f in Playback("run.csv"):    # the same frames, from pytavik stream --out run.csv
        print(f.time_s, f.tag, f.frame, f.samples.tolist())
"""

from .playback import Playback, RecordingError
from .reader import Figures, Frame, StreamReader

__all__ = ["Figures", "Frame", "StreamReader", "Playback", "RecordingError"]
