"""The model the language's objects are made on, without its database: its concepts, its state (no schema
change pending), a connection where a test gives one and the counter of generated variable names."""

from kelvo_duckdb.model_state import ModelState


class ModelDouble:
    def __init__(self, con=None):
        self._concepts = {}
        self.state = ModelState()
        self.state.schema_dirty = False
        self.con = con
        self.ref_counter = 0
