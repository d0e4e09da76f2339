"""The ``pytavik`` command: ``main()``, its entry point.

This module is all that starts before a run is guarded: it imports nothing
at all, and the parser and the subcommands (:mod:`.commandline`) are
imported inside :func:`main`, so that Ctrl-C at any moment of a run, from
the first line of this package on, ends it with status 130.
"""

EXIT_INTERRUPTED = 130


def main(argv: "list[str] | None" = None) -> int:
    """Run the command line on ``argv`` (default: the program's arguments); the exit status."""
    try:
        try:
            from . import commandline

            return commandline.run(argv)
        except KeyboardInterrupt:
            return EXIT_INTERRUPTED
        finally:
            if argv is None:
                _ending()
    except KeyboardInterrupt:   # a second Ctrl-C while the first was handled
        return EXIT_INTERRUPTED


def _ending() -> None:
    """The program is ending: a Ctrl-C from now on must not turn its status
    into a traceback."""
    import signal

    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def build_parser():  # type: ignore[no-untyped-def]
    """The command line's parser (see :mod:`.commandline`)."""
    from . import commandline

    return commandline.build_parser()


if __name__ == "__main__":
    import sys

    sys.exit(main())
