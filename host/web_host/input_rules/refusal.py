"""A refusal of the host's input: one line in a player's words, and the field it is about."""


class BadInput(ValueError):
    """Input the host refuses; its text is the one line the user sees, and
    `field` the name of the form's field it is about (None: the whole form)."""

    def __init__(self, message, field=None):
        super().__init__(message)
        self.field = field
