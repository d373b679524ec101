"""Sessions of the strategy on the simulated table: one played from its
settings, and the live ones the page starts."""
