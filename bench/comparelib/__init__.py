"""The pieces of bench/compare.py: the targets it starts, the loads it drives and the report it writes."""
