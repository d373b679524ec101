"""What the host works out for a session before it is played: the strategy
module's estimates and the exact odds."""
