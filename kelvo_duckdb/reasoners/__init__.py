"""The reasoners: graph algorithms, optimisation problems and learned predictions."""
