// The catalogs the C++ tests compile against, built from one vocabulary of named pieces: "Person" is the
// concept over table person keyed by id, "Person.name" its name column, "Person.employer" its employer (a
// foreign key column employer_id of person), "Order[oid]" a concept keyed by a column of its own (oid, of
// table order) and "Order[oid].amount" its amount, "fk:orders.customer_id" a foreign key of the store. A test
// lists the pieces its catalog holds (or names a shape that lists them and adds its own) and registers
// anything particular to it beside them, with the catalog's own calls.
#pragma once

#include "catalog.hpp"

#include <string>
#include <vector>

namespace catalog_fixture {

// Registers each named piece, in the order given; a name the vocabulary does not hold throws
// std::invalid_argument naming it.
void Add(sovra::Catalog &catalog, const std::vector<std::string> &pieces);

// Person (name, age) employed by a Company (title), knowing other persons; then the pieces of `more`.
void AddPeopleAndCompanies(sovra::Catalog &catalog, const std::vector<std::string> &more = {});

// One entity of every kind of identity: Person keyed by id, its subtype Employee, Slot keyed by two
// fields (site, number), Order keyed by a column of another name (order_no) and the synthetic Pair keyed
// by two fields with no id among them; Person's name and Slot's label. Then the pieces of `more`.
void AddIdentities(sovra::Catalog &catalog, const std::vector<std::string> &more = {});

// A Line of an Ord of a Customer (each with a value of its own: name, prio, qty) beside persons (name) who
// know and sell to each other; then the pieces of `more`.
void AddOrderLines(sovra::Catalog &catalog, const std::vector<std::string> &more = {});

// Orders (amount, prio) of customers (score), each keyed by a column of its own (oid, cid); then the pieces
// of `more`.
void AddKeyedOrders(sovra::Catalog &catalog, const std::vector<std::string> &more = {});

// Animals (a table of their own keyed by id) with two subtypes, Dog and Cat, each with a name; then the
// pieces of `more`.
void AddPets(sovra::Catalog &catalog, const std::vector<std::string> &more = {});

} // namespace catalog_fixture
