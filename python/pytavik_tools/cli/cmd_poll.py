"""``pytavik poll``: named points on a schedule into SQLite, CSV, Prometheus, MQTT.

The subcommand lives in the package :mod:`..poll` (its command line in
:mod:`..poll.command`), imported only when it runs.
"""

from __future__ import annotations

import argparse

DESCRIPTION = """\
Read named points from the devices of a bus on their schedules, into
SQLite, CSV, JSON lines, InfluxDB line protocol, Prometheus or MQTT."""


def arguments(p: argparse.ArgumentParser) -> None:
    from ..poll import command

    p.description = command.DESCRIPTION
    command.arguments(p)


def run(args: argparse.Namespace) -> int:
    from ..poll import command

    return command.run(args)
