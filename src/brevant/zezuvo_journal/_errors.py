class JournalError(Exception):
    """The journal cannot be used or could not store a change: foreign, damaged or newer, in use, closed, failed,
    written from a forked child, or a storage error (chained as the cause).  A change that raised it did not take
    effect, except where the guide says otherwise."""
