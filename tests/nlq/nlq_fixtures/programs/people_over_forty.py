p = Person.ref()
result = select(count(p).alias("n")).where(p.age > 40).to_dict()
