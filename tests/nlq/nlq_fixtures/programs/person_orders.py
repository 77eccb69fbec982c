p = Person.ref()
result = select(p.name).to_dict()
