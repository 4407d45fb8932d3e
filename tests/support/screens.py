"""What a recording screen showed, as the stand-in host's timeline keeps it."""
import re

PROGRESS = re.compile(r" \d{2,}:\d{2}:\d{2}")  # the elapsed time that a running recording shows


def timeline(screen):
    """What the user saw, progress texts aside: "show", "hide" and the label's texts, in order."""
    return [event[0] if event[0] != "text" else event[2] for event in screen.events
            if event[0] != "text" or not PROGRESS.fullmatch(event[2])]
