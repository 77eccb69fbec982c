/*
 * Fills a Catalog for tests by looking up short names in a fixed table and running the
 * registration stored under each. Small factory functions build those registrations as closures,
 * and nothing touches a catalog until Add calls one with the caller's. The shape functions hand
 * Add a fixed list and then the caller's extras, so both go through the same lookup. Names are not
 * resolved to their dependencies: listing "Person.name" does not bring in "Person", so a list has
 * to hold the concept too, and puts it first.
 */
#include "catalog_fixture.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace catalog_fixture {

namespace {

using sovra::Catalog;
using sovra::ForeignKeyEntry;
using Piece = std::function<void(Catalog &)>;

// The closure copies the pointers, not the characters, so the arguments must outlive it. The
// string literals in the vocabulary do, as they last for the whole program; text from a temporary
// std::string would not.
Piece Concept(const char *name, const char *table, const char *key_columns, const char *parents = "") {
	return [=](Catalog &catalog) { catalog.RegisterConcept(name, table, key_columns, parents); };
}

// The mark finds its concept by name, so the registration has to run first. "Pair", for example,
// is registered over pair_rows with the key "left_id,right_id" and then marked.
Piece Synthetic(const char *name, const char *table, const char *key_columns) {
	return [=](Catalog &catalog) {
		catalog.RegisterConcept(name, table, key_columns, "");
		catalog.MarkConceptSynthetic(name);
	};
}

// The member name is passed twice, as the property and as its column: "Person.age" becomes
// RegisterProperty("Person", "age", "age"). A property whose column is named differently needs a
// direct call on the catalog.
Piece Property(const char *concept_name, const char *member) {
	return [=](Catalog &catalog) { catalog.RegisterProperty(concept_name, member, member); };
}

// The mapping text is handed on as written, with no check here. An empty target is used by the
// "JV:" entries, such as "Person.rating", which lead to no concept.
Piece Relationship(const char *source, const char *member, const char *target, const char *mapping) {
	return [=](Catalog &catalog) { catalog.RegisterRelationship(source, member, target, mapping); };
}

Piece ForeignKey(const char *child_table, const char *child_column, const char *parent_table) {
	return [=](Catalog &catalog) {
		// The braces fill the entry by position, so the order of its members matters.
		// "fk:knows.src" gives {"knows", "src", "person", "id", true}: table names, not concept
		// names.
		catalog.RegisterForeignKey(ForeignKeyEntry {child_table, child_column, parent_table, "id", true});
	};
}

// Built on the first call and shared by later ones, which is harmless because the closures hold no
// catalog. The map keeps the first of two equal keys silently, so a new piece needs a name of its
// own. A bracketed key differs only in the lookup: "Customer" and "Customer[cid]" both register
// the concept Customer, keyed by id and by cid, so a catalog should list one of them.
const std::map<std::string, Piece> &Vocabulary() {
	static const std::map<std::string, Piece> pieces = {
	    // persons, their companies and their subtype
	    {"Person", Concept("Person", "person", "id")},
	    {"Person.name", Property("Person", "name")},
	    {"Person.age", Property("Person", "age")},
	    {"Person.nick", Property("Person", "nick")},
	    {"Person.tier", Property("Person", "tier")},
	    {"Person.employer", Relationship("Person", "employer", "Company", "FK:employer_id")},
	    {"Person.head", Relationship("Person", "head", "Person", "FK:head_id")},
	    {"Person.knows", Relationship("Person", "knows", "Person", "JT:knows:src:tgt")},
	    {"Person.friend", Relationship("Person", "friend", "Person", "JT:friend:src:tgt")},
	    {"Person.sells", Relationship("Person", "sells", "Person", "JT:sale:src:tgt!day#price")},
	    {"Person.works", Relationship("Person", "works", "Company", "JT:shift:src:tgt!day")},
	    {"Person.rating", Relationship("Person", "rating", "", "JV:rating:person_id:score!year")},
	    {"Person.tag", Relationship("Person", "tag", "", "JV:person_tag:person_id:tag")},
	    {"Person.price", Relationship("Person", "price", "", "JV:person_price:person_id:price!day")},
	    {"Company", Concept("Company", "company", "id")},
	    {"Company.title", Property("Company", "title")},
	    {"Company.staff", Relationship("Company", "staff", "Person", "FKT:employer_id")},
	    {"Employee", Concept("Employee", "employee", "id", "Person")},
	    // orders of persons, slots, pairs and walks
	    {"Order", Concept("Order", "orders", "order_no")},
	    {"Order.amount", Property("Order", "amount")},
	    {"Order.customer", Relationship("Order", "customer", "Person", "FK:customer_id")},
	    {"Slot", Concept("Slot", "slot", "site,number")},
	    {"Slot.label", Property("Slot", "label")},
	    {"Pair", Synthetic("Pair", "pair_rows", "left_id,right_id")},
	    {"Walk", Concept("Walk", "walk_rows", "path_id")},
	    // a graph's nodes and the edges between them
	    {"Node", Concept("Node", "node", "id")},
	    {"Node.label", Property("Node", "label")},
	    {"Edge", Concept("Edge", "edge", "id")},
	    {"Edge.src", Relationship("Edge", "src", "Node", "FK:src")},
	    {"Edge.dst", Relationship("Edge", "dst", "Node", "FK:dst")},
	    // lines of orders of customers
	    {"Customer", Concept("Customer", "customer", "id")},
	    {"Customer.name", Property("Customer", "name")},
	    {"Ord", Concept("Ord", "ord", "id")},
	    {"Ord.prio", Property("Ord", "prio")},
	    {"Ord.customer", Relationship("Ord", "customer", "Customer", "FK:customer_id")},
	    {"Line", Concept("Line", "line", "no")},
	    {"Line.qty", Property("Line", "qty")},
	    {"Line.order", Relationship("Line", "order", "Ord", "FK:order_id")},
	    // customers, their orders and players, each keyed by a column of its own (named in brackets)
	    {"Customer[cid]", Concept("Customer", "customer", "cid")},
	    {"Customer[cid].name", Property("Customer", "name")},
	    {"Customer[cid].score", Property("Customer", "score")},
	    {"Customer[cid].friend", Relationship("Customer", "friend", "Customer", "JT:friend:src:tgt")},
	    {"Order[oid]", Concept("Order", "order", "oid")},
	    {"Order[oid].amount", Property("Order", "amount")},
	    {"Order[oid].prio", Property("Order", "prio")},
	    {"Order[oid].customer", Relationship("Order", "customer", "Customer", "FK:customer_id")},
	    {"Player[pid]", Concept("Player", "player", "pid")},
	    {"Player[pid].name", Property("Player", "name")},
	    {"Player[pid].score", Property("Player", "score")},
	    {"Player[pid].team", Property("Player", "team")},
	    // animals, dogs and cats among them
	    {"Animal", Concept("Animal", "animal", "id")},
	    {"Animal.name", Property("Animal", "name")},
	    {"Animal.age", Property("Animal", "age")},
	    {"Dog", Concept("Dog", "dog", "id", "Animal")},
	    {"Dog.name", Property("Dog", "name")},
	    {"Dog.age", Property("Dog", "age")},
	    {"Cat", Concept("Cat", "cat", "id", "Animal")},
	    {"Cat.name", Property("Cat", "name")},
	    {"Cat.age", Property("Cat", "age")},
	    // foreign keys of the store, each total and to the parent's id
	    {"fk:orders.customer_id", ForeignKey("orders", "customer_id", "person")},
	    {"fk:knows.src", ForeignKey("knows", "src", "person")},
	    {"fk:knows.tgt", ForeignKey("knows", "tgt", "person")},
	};
	return pieces;
}

// The shape goes first so that `more` can name members of the concepts it registers.
void AddShape(Catalog &catalog, const std::vector<std::string> &shape, const std::vector<std::string> &more) {
	Add(catalog, shape);
	Add(catalog, more);
}

} // namespace

// Pieces run as they are found, so those before an unknown name stay registered when it throws. A
// name listed twice is registered twice, and an empty list leaves the catalog as it was.
void Add(Catalog &catalog, const std::vector<std::string> &pieces) {
	auto &vocabulary = Vocabulary();
	for (auto &name : pieces) {
		auto found = vocabulary.find(name);
		if (found == vocabulary.end()) {
			throw std::invalid_argument("catalog_fixture::Add: no piece named '" + name + "'");
		}
		found->second(catalog);
	}
}

void AddPeopleAndCompanies(Catalog &catalog, const std::vector<std::string> &more) {
	AddShape(catalog,
	         {"Person", "Company", "Person.name", "Person.age", "Company.title", "Person.employer", "Person.knows"},
	         more);
}

void AddIdentities(Catalog &catalog, const std::vector<std::string> &more) {
	// Person stands before Employee, which names it as its parent.
	AddShape(catalog, {"Person", "Employee", "Slot", "Order", "Pair", "Person.name", "Slot.label"}, more);
}

void AddOrderLines(Catalog &catalog, const std::vector<std::string> &more) {
	AddShape(catalog,
	         {"Customer", "Ord", "Line", "Person", "Customer.name", "Ord.prio", "Line.qty", "Person.name",
	          "Ord.customer", "Line.order", "Person.knows", "Person.sells"},
	         more);
}

void AddKeyedOrders(Catalog &catalog, const std::vector<std::string> &more) {
	// Extras for these concepts should be the bracketed pieces, such as "Customer[cid].name",
	// since plain "Order" is another table (orders) with another key.
	AddShape(catalog,
	         {"Customer[cid]", "Order[oid]", "Customer[cid].score", "Order[oid].amount", "Order[oid].prio",
	          "Order[oid].customer"},
	         more);
}

void AddPets(Catalog &catalog, const std::vector<std::string> &more) {
	// Each subtype registers a name of its own beside Animal's; the ages are left to `more`.
	AddShape(catalog, {"Animal", "Dog", "Cat", "Animal.name", "Dog.name", "Cat.name"}, more);
}

} // namespace catalog_fixture
