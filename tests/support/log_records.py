"""Keeps what the module logs in a child process, for the tests that judge a run by its messages."""

import logging


def kept_messages(logger="norvane", level=logging.INFO):
    """A list that fills with the message of every record `logger` handles from now on; the
    module's root logger is opened down to `level` so that the records are made at all."""
    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logging.getLogger(logger).addHandler(Keep())
    logging.getLogger("norvane").setLevel(level)
    return messages
