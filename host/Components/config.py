"""Stand-in for the host's configuration tree: sections hold entries, an entry holds a `value`."""


class ConfigSubsection:
    """A node of the tree; its attributes are entries and further sections."""


class ConfigElement:
    def __init__(self, default):
        self.default = default
        self.value = default


class ConfigInteger(ConfigElement):
    def __init__(self, default=0, limits=(0, 9999)):
        super().__init__(default)
        self.limits = limits


class ConfigText(ConfigElement):
    def __init__(self, default=""):
        super().__init__(default)


config = ConfigSubsection()
config.plugins = ConfigSubsection()
