"""The Kelvo standard library."""
