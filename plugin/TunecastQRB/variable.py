"""Values that the plugin's modules share."""
import os

_PLUGIN_NAME = "Tunecast-QRB"
_PLUGIN_PATH = os.path.dirname(os.path.abspath(__file__)) + "/"
RECORDING_STATE_FILE = os.environ.get("TUNECASTQRB_STATE_FILE", "/tmp/tunecastqrb_recording_state.json")
