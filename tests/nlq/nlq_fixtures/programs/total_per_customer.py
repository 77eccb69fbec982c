from kelvo_duckdb import select, sum, per

o = Order.ref()
c = Customer.ref()
result = select(c.name, sum(o.total).per(c).alias("spent")).where(o.customer == c).to_dict()
