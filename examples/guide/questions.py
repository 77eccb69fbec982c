"""Natural-language questions: a language model writes the query, the sandbox runs it.

A real run passes a generator that calls a language model (``generate_fn=None`` with the
``anthropic`` package installed and ANTHROPIC_API_KEY set uses the built-in one). Here a
stand-in generator answers every prompt with the same program, so the example runs offline.
"""

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.nlq.pipeline import answer_question

m = Model()
Customer = m.Concept("Customer", identify_by={"id": Integer})
Order = m.Concept("Order", identify_by={"id": Integer})
m.Property(f"{Customer} has {String:name}")
m.Property(f"{Order} has {Float:total}")
m.Property(f"{Order} placed by {Customer:customer}")
m.define(
    Customer.new(id=1, name="Ann"), Customer.new(id=2, name="Bo"),
    *[Order.new(id=i, total=t, customer=Customer.lookup(id=c))
      for i, t, c in [(1, 10.0, 1), (2, 12.5, 1), (3, 7.0, 2)]],
)


def generate(prompt: str) -> str:
    """Stands in for a language model: the prompt holds the question and the model's schema."""
    assert "Order" in prompt and "total" in prompt
    return (
        "```python\n"
        "c, o = Customer.ref(), Order.ref()\n"
        "result = where(o.customer == c).select(c.name, sum(o.total).per(c).alias('spent')).to_dict()\n"
        "```"
    )


outcome = answer_question(m, "How much has each customer spent?", generate)
print(outcome.code)
print(sorted(outcome.result, key=lambda row: row["name"]))  # rows come in no set order

spent = {name: total for name, total in m.con.execute(
    'SELECT c.name, sum(o.total) FROM "order" o JOIN customer c ON o.customer_id = c.id GROUP BY c.name'
).fetchall()}
assert {row["name"]: row["spent"] for row in outcome.result} == spent
