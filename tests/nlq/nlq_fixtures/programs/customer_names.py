c = Customer.ref()
result = select(c.name).to_dict()
