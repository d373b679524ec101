"""The records of the sessions, in SQLite in the user data folder."""
