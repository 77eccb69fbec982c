// Semantic catalog of one database instance, and the read-only snapshot the
// compiler binds against.
//
// DuckDB-free. Registrations are upserts and may name things that are not
// registered yet (parents, targets, views before their concept): names are
// resolved when a query is compiled, never when they are registered.
#pragma once

#include "mapping.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {

struct ConceptInfo {
	std::string name;
	std::string table;                     // as registered, case kept
	std::vector<std::string> key_columns;  // never empty ("id" when the concept has no identity)
	std::vector<std::string> parents;      // direct parents, in declared order
	bool synthetic = false;                // rows come from a CTE / view named like the concept
};

struct PropertyInfo {
	std::string concept_name;
	std::string member;
	std::string column;
};

struct RelationshipInfo {
	std::string source;         // source concept
	std::string member;         // relationship name
	std::string target;         // target concept; empty for relationships to values (JV)
	std::string mapping_text;   // as registered
	MappingText mapping;        // parsed form
};

enum class RelationshipPropertyKind { SYMMETRIC, TRANSITIVE, REFLEXIVE, IRREFLEXIVE, ANTISYMMETRIC };

// Parses "symmetric", ...; throws CatalogError naming the function otherwise.
RelationshipPropertyKind ReadRelationshipPropertyKind(const std::string &kind);
const char *RelationshipPropertyKindName(RelationshipPropertyKind kind);

// One foreign key of the store (kept across sovra_clear_catalog()).
struct ForeignKeyEntry {
	std::string child_table;
	std::string child_column;
	std::string parent_table;
	std::string parent_column;
	bool total = false;  // the child column was NOT NULL at registration
};

// The generated composite text column of an identity of several fields one of
// which is named "id" (that field keeps its own column).
constexpr const char *kKeyColumnBesideId = "__sovra_key";

// Entity key column K(C) from a registered key-column list:
// [id] -> id; one column -> it; two or more without "id" -> id (the generated
// composite text column); two or more with "id" -> kKeyColumnBesideId.
std::string EntityKeyColumn(const std::vector<std::string> &key_columns);

// The catalog content; shared, immutable, between snapshots of one version.
struct CatalogData {
	std::map<std::string, ConceptInfo> concepts;
	std::set<std::string> synthetic_marks;  // may name concepts registered later
	// Subtypes that declare an identity of their own: their key names an entity apart from a parent's row
	// of the same key. May name concepts registered later.
	std::set<std::string> own_identity_marks;
	std::map<std::pair<std::string, std::string>, PropertyInfo> properties;          // (concept, member)
	std::map<std::pair<std::string, std::string>, RelationshipInfo> relationships;  // (source, member)
	std::map<std::string, std::set<RelationshipPropertyKind>> relationship_properties;
	std::map<std::string, std::string> views;
	std::vector<std::pair<std::string, std::string>> constraints;  // registration order, upserted in place
	std::vector<ForeignKeyEntry> foreign_keys;                      // registration order, upserted in place
};

// Whether two catalogs hold the same content, entry by entry (a catalog cleared and registered again with
// what it held is new data with the same content).
bool SameContent(const CatalogData &a, const CatalogData &b);

// Read-only view of the catalog at one version. Cheap to copy.
class CatalogSnapshot {
public:
	CatalogSnapshot();
	CatalogSnapshot(std::shared_ptr<const CatalogData> data, uint64_t version);

	uint64_t Version() const {
		return version_;
	}
	const CatalogData &Data() const {
		return *data_;
	}

	// Concept by exact name; nullptr when not registered. `synthetic` already
	// reflects marks registered before the concept.
	const ConceptInfo *FindConcept(const std::string &name) const;
	bool IsSynthetic(const std::string &concept_name) const;
	bool HasOwnIdentity(const std::string &concept_name) const;

	// Property by (concept, member), looking at the concept first and then
	// through its parents (breadth first, parents in declared order).
	const PropertyInfo *FindProperty(const std::string &concept_name, const std::string &member) const;
	// Only the concept's own registration.
	const PropertyInfo *FindOwnProperty(const std::string &concept_name, const std::string &member) const;
	// Own properties of a concept, ordered by member name.
	std::vector<const PropertyInfo *> PropertiesOf(const std::string &concept_name) const;

	// Relationship by (source, member), through parents like FindProperty.
	const RelationshipInfo *FindRelationship(const std::string &source, const std::string &member) const;
	const RelationshipInfo *FindOwnRelationship(const std::string &source, const std::string &member) const;
	// Own relationships of a concept (its own registrations only), ordered by member name.
	std::vector<const RelationshipInfo *> RelationshipsOf(const std::string &concept_name) const;
	// The bridges other than the one FindRelationship(concept_name, member) gives that the concepts of
	// its hierarchy (its ancestors, their descendants, its own descendants) keep for the relationship, one
	// per table, of the same kind (JT or JV): a subtype's entities may keep their facts there, so a read
	// over the concept reads them as well. Empty when the relationship is not kept in a bridge.
	std::vector<const RelationshipInfo *> OtherBridges(const std::string &concept_name, const std::string &member) const;
	// Every relationship registered under a member name (any source).
	std::vector<const RelationshipInfo *> RelationshipsNamed(const std::string &member) const;

	// Registered descendants (transitively, the concept itself excluded), breadth
	// first, children ordered by name. Parents named but not registered are
	// walked through only when a registered concept lists them.
	std::vector<std::string> Descendants(const std::string &concept_name) const;
	// Ancestors (transitively, itself excluded), breadth first in declared order.
	std::vector<std::string> Ancestors(const std::string &concept_name) const;
	bool IsSameOrDescendant(const std::string &concept_name, const std::string &ancestor) const;

	// K(C) of a registered concept; throws CatalogError when it is not registered.
	std::string EntityKey(const std::string &concept_name) const;

	// View SQL registered under the name; nullptr when none.
	const std::string *FindView(const std::string &name) const;

	bool HasRelationshipProperty(const std::string &relationship, RelationshipPropertyKind kind) const;

	// Foreign key of the store by child (table, column), compared without case
	// as DuckDB compares identifiers; nullptr when none.
	const ForeignKeyEntry *FindForeignKey(const std::string &child_table, const std::string &child_column) const;
	const std::vector<ForeignKeyEntry> &ForeignKeys() const {
		return data_->foreign_keys;
	}

	// The same catalog with the tables named in `renamed` (lower-case name -> table in its place) read
	// and written in their place: concepts' tables and relationships' bridge tables. The foreign keys,
	// views and constraints stay as registered. With nothing renamed, this snapshot itself.
	CatalogSnapshot WithTablesRenamed(const std::map<std::string, std::string> &renamed) const;

private:
	std::shared_ptr<const CatalogData> data_;
	uint64_t version_ = 0;
};

// The mutable catalog of one database instance. Thread-safe: every method takes
// the catalog's mutex. Argument checks throw CatalogError with a sentence that
// names the SQL function and the offending value.
class Catalog {
public:
	Catalog();

	// key_columns: joined by ',' without blanks; parents: joined by ',' ('' for a root).
	void RegisterConcept(const std::string &name, const std::string &table, const std::string &key_columns,
	                     const std::string &parents);
	void MarkConceptSynthetic(const std::string &name);
	void MarkConceptOwnIdentity(const std::string &name);
	void RegisterProperty(const std::string &concept_name, const std::string &member, const std::string &column);
	void RegisterRelationship(const std::string &source, const std::string &member, const std::string &target,
	                          const std::string &mapping_text);
	void RegisterRelationshipProperty(const std::string &relationship, const std::string &kind);
	void RegisterView(const std::string &name, const std::string &sql);
	void RegisterConstraint(const std::string &name, const std::string &sql);
	// Foreign-key store upsert, keyed by (child table, child column) without case.
	// The caller has already judged the key against the data.
	void RegisterForeignKey(const ForeignKeyEntry &entry);
	// Forgets the foreign key of child (table, column), compared without case; none is no error.
	void UnregisterForeignKey(const std::string &child_table, const std::string &child_column);
	// Forget one registration, keyed as its registration function keys it; one that is not held is no
	// error. A concept goes with its synthetic mark; its members stay until they are forgotten themselves.
	void UnregisterConcept(const std::string &name);
	void UnregisterProperty(const std::string &concept_name, const std::string &member);
	void UnregisterRelationship(const std::string &source, const std::string &member);
	void UnregisterRelationshipProperty(const std::string &relationship, const std::string &kind);

	// Empties the semantic catalog; keeps the foreign-key store.
	void Clear();

	// {"<name>": "<violation SQL>", ...} in registration order; "{}" when empty.
	std::string ConstraintsJson() const;
	// Whole catalog as JSON text (diagnostics).
	std::string DebugJson() const;

	CatalogSnapshot Snapshot() const;
	uint64_t Version() const;

private:
	CatalogData &Mutable();  // copy-on-write under mutex_

	mutable std::mutex mutex_;
	std::shared_ptr<CatalogData> data_;
	uint64_t version_ = 0;
};

// JSON string literal (with quotes) of a UTF-8 text.
std::string JsonQuote(const std::string &text);

} // namespace sovra
