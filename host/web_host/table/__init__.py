"""The simulated casino table the host's services operate, and the seat a
session plays at."""
