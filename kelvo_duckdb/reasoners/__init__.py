"""The reasoners: graph, prescriptive and predictive."""
