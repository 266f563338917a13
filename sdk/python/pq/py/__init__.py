"""Pure-Python parts of the "pq" stand-in."""
