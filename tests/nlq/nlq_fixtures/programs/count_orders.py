from kelvo_duckdb import select, count

o = Order.ref()
result = select(count(o).alias("orders")).to_dict()
