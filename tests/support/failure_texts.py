"""The failure texts of a direct-stream recording, which its error document holds and its log lines
repeat: two phrases, then the repr of what failed in braces ("<Error while recording.>\n<Server
response>:\n\n{...}" under the marked translation).

The repr of an exception of the HTTP package (requests, with urllib3 beneath it) differs between
their versions, and the suite runs on the package index's and on Debian's. Where the module's own
text is not what a test is about, the test compares the parts that matter: the phrases, the
exception classes nested as the repr shows them, and the message that says what happened.
"""
import re


def request_failure(classes, message, marked=True):
    """A pattern that matches the whole failure text of a request that raised the exception
    `classes[0]`, which holds `classes[1]`, and so on, with `message` in the innermost one's text.
    `marked`: the phrases are shown as the marked translation shows them."""
    first, second = ("<Error while recording.>", "<Server response>") if marked else (
        "Error while recording.", "Server response")
    nested = "".join(re.escape(name) + r"\(" for name in classes)
    return re.compile(re.escape(f"{first}\n{second}:\n\n{{") + nested + ".*" + re.escape(message) + ".*"
                      + r"\)" * len(classes) + r"\}", re.DOTALL)
