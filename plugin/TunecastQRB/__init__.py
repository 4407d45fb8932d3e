"""Sample plugin package that carries the recorder module beside its sibling modules.

The package gives the recorder its translation function `_` and defines the configuration entry
`config.plugins.tunecastqrb.SmallTimeout` (request time-out in seconds). The language comes from
TUNECASTQRB_LANGUAGE; English texts pass through unchanged.
"""
import os

from Components.config import ConfigInteger, ConfigSubsection, config

TRANSLATIONS = {
    "hr": {
        "In progress": "U tijeku",
        "Starting": "Pokretanje",
        "Stopped": "Zaustavljeno",
        "No active recording to stop or ID mismatch.": "Nema aktivnog snimanja ili se ID ne podudara.",
        "Error": "Greška",
        "Success": "Uspjeh",
        "Saved": "Spremljeno",
        "Status": "Status",
        "Server response": "Odgovor poslužitelja",
        "Connection to server lost.": "Veza s poslužiteljem je prekinuta.",
        "Error writing chunk.": "Greška pri zapisivanju.",
        "Error status code.": "Pogrešan statusni kod.",
        "Error while recording.": "Greška tijekom snimanja.",
        "An unexpected error occurred.": "Došlo je do neočekivane greške.",
        "hlsdl not found": "hlsdl nije pronađen",
    },
}


def _(text):
    return TRANSLATIONS.get(os.environ.get("TUNECASTQRB_LANGUAGE", ""), {}).get(text, text)


# The recorder imports this file a second time as the module `<package>.__init__`; the entry is
# made once so that a configured value survives.
if not hasattr(config.plugins, "tunecastqrb"):
    config.plugins.tunecastqrb = ConfigSubsection()
    config.plugins.tunecastqrb.SmallTimeout = ConfigInteger(default=10, limits=(1, 300))
