"""The ``pytavik`` command: ``main()``, its entry point.

This module is all that starts before a run is guarded: it imports nothing
at all, and the parser and the subcommands (:mod:`.program`) are
imported inside :func:`main`, so that Ctrl-C at any moment of a run, from
the first line of this package on, ends it with status 130.
"""

EXIT_INTERRUPTED = 130


def main(argv: "list[str] | None" = None) -> int:
    """Run the command line on ``argv`` (default: the program's arguments); the exit status."""
    try:
        try:
            from . import program

            return program.run(argv)
        except KeyboardInterrupt:
            return EXIT_INTERRUPTED
        except ImportError as e:
            # A Ctrl-C while an extension initialises fails its import with
            # the KeyboardInterrupt as the cause.
            if _interrupted(e):
                return EXIT_INTERRUPTED
            raise
        finally:
            if argv is None:
                _ending()
    except KeyboardInterrupt:   # a second Ctrl-C while the first was handled
        return EXIT_INTERRUPTED


def _interrupted(error: BaseException) -> bool:
    """Whether a KeyboardInterrupt lies behind ``error``."""
    seen = set()
    cause = error.__cause__ or error.__context__
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, KeyboardInterrupt):
            return True
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return False


def _ending() -> None:
    """The program is ending: a Ctrl-C from now on must not turn its status
    into a traceback."""
    import signal

    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def build_parser():  # type: ignore[no-untyped-def]
    """The command line's parser (see :mod:`.program`)."""
    from . import program

    return program.build_parser()


if __name__ == "__main__":
    import sys

    sys.exit(main())
