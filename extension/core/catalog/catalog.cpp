/*
 * Keeps the registered concepts, properties, relationships, views, constraints and foreign keys,
 * and answers lookups on them. Catalog is the writable side: each registration checks its input,
 * takes the mutex and writes through Mutable, which raises the version. Snapshot hands out the
 * current data without copying it, and Mutable copies before the next write if a snapshot still
 * shares it, so a snapshot's content does not change under its reader. CatalogSnapshot resolves
 * members through the concept hierarchy, nearest concept first. SameContent compares two states by
 * value, without regard to versions.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <tuple>

namespace sovra {

namespace {

std::string Lower(const std::string &text) {
	std::string out = text;
	// The lambda takes unsigned char because std::tolower is undefined for negative values, which
	// a plain char above 0x7F can have.
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
	return out;
}

// Splits a ','-joined list; '' gives an empty list. Empty elements are refused.
std::vector<std::string> SplitList(const std::string &function_name, const char *what, const std::string &text) {
	// "a,b" gives two items, while "a,", ",a" and "a,,b" are refused because one piece is empty.
	// Blanks are not trimmed: they stay part of the name.
	std::vector<std::string> items;
	if (text.empty()) {
		return items;
	}
	size_t start = 0;
	while (true) {
		size_t pos = text.find(',', start);
		std::string item = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
		if (item.empty()) {
			throw CatalogError(function_name + ": the " + what + " list '" + text +
			                   "' has an empty entry; join the names with ',' and no blanks, e.g. 'a,b'.");
		}
		items.push_back(item);
		// The last piece has no comma after it. Testing this after the push means that a text
		// without commas still gives one item.
		if (pos == std::string::npos) {
			return items;
		}
		start = pos + 1;
	}
}

void RequireName(const std::string &function_name, const char *what, const std::string &value) {
	if (value.empty()) {
		throw CatalogError(function_name + ": the " + what + " is empty; pass a non-empty " + what + ".");
	}
}

} // namespace

// ---------------------------------------------------------------------------
// Free helpers

RelationshipPropertyKind ReadRelationshipPropertyKind(const std::string &kind) {
	// The spelling must match exactly, in lower case. RelationshipPropertyKindName is the reverse
	// mapping, so a new kind has to be added in both places and in the message below.
	static const std::pair<const char *, RelationshipPropertyKind> kinds[] = {
	    {"symmetric", RelationshipPropertyKind::SYMMETRIC},
	    {"transitive", RelationshipPropertyKind::TRANSITIVE},
	    {"reflexive", RelationshipPropertyKind::REFLEXIVE},
	    {"irreflexive", RelationshipPropertyKind::IRREFLEXIVE},
	    {"antisymmetric", RelationshipPropertyKind::ANTISYMMETRIC}};
	for (auto &entry : kinds) {
		if (kind == entry.first) {
			return entry.second;
		}
	}
	throw CatalogError("sovra_register_relationship_property: unknown property kind '" + kind +
	                   "'; write one of 'symmetric', 'transitive', 'reflexive', 'irreflexive', 'antisymmetric'.");
}

const char *RelationshipPropertyKindName(RelationshipPropertyKind kind) {
	switch (kind) {
	case RelationshipPropertyKind::SYMMETRIC:
		return "symmetric";
	case RelationshipPropertyKind::TRANSITIVE:
		return "transitive";
	case RelationshipPropertyKind::REFLEXIVE:
		return "reflexive";
	case RelationshipPropertyKind::IRREFLEXIVE:
		return "irreflexive";
	case RelationshipPropertyKind::ANTISYMMETRIC:
		return "antisymmetric";
	}
	return "";
}

// A single key column is used under its own name. Several columns are represented by one name,
// "id", unless a key column is already called that: {"a", "b"} gives "id", while {"id", "b"} gives
// kKeyColumnBesideId, so the name does not clash with a real key column.
std::string EntityKeyColumn(const std::vector<std::string> &key_columns) {
	if (key_columns.empty()) {
		return "id";
	}
	if (key_columns.size() == 1) {
		return key_columns[0];
	}
	if (std::find(key_columns.begin(), key_columns.end(), "id") == key_columns.end()) {
		return "id";
	}
	return kKeyColumnBesideId;
}

std::string JsonQuote(const std::string &text) {
	std::string out = "\"";
	// Read as unsigned char so that bytes from 0x80 up do not pass the test for control characters
	// below. They are copied unchanged, which keeps UTF-8 text intact.
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		default:
			if (c < 0x20) {
				char buffer[8];
				std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
				out += buffer;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	out += "\"";
	return out;
}

// ---------------------------------------------------------------------------
// CatalogSnapshot

CatalogSnapshot::CatalogSnapshot() : data_(std::make_shared<CatalogData>()) {
}

CatalogSnapshot::CatalogSnapshot(std::shared_ptr<const CatalogData> data, uint64_t version)
    : data_(std::move(data)), version_(version) {
	// A null pointer becomes an empty catalog, so the lookups can dereference data_ without a
	// test.
	if (!data_) {
		data_ = std::make_shared<CatalogData>();
	}
}

// Returns a snapshot in which the tables of concepts and of bridge mappings are replaced. The keys
// of renamed must be in lower case, since the table name is lowered before the lookup; the new
// names are used as given. Foreign keys, views and constraints keep their text.
CatalogSnapshot CatalogSnapshot::WithTablesRenamed(const std::map<std::string, std::string> &renamed) const {
	if (renamed.empty()) {
		return *this;
	}
	// Works on a full copy, because the current data may be shared with the catalog and with other
	// snapshots.
	auto data = std::make_shared<CatalogData>(*data_);
	for (auto &entry : data->concepts) {
		auto found = renamed.find(Lower(entry.second.table));
		if (found != renamed.end()) {
			entry.second.table = found->second;
		}
	}
	for (auto &entry : data->relationships) {
		MappingText &mapping = entry.second.mapping;
		if (!mapping.IsBridge()) {
			continue;
		}
		auto found = renamed.find(Lower(mapping.table));
		if (found != renamed.end()) {
			mapping.table = found->second;
			// The text form is written again so that it names the same table as the parsed
			// mapping. DebugJson prints the text, and SameContent compares both.
			entry.second.mapping_text = WriteMappingText(mapping);
		}
	}
	// The version is carried over, so the number alone does not tell a renamed snapshot from the
	// one it was made from.
	return CatalogSnapshot(data, version_);
}

// The pointer leads into the shared data, so the snapshot, or another holder of the same data,
// must outlive its use. The other Find methods work the same way.
const ConceptInfo *CatalogSnapshot::FindConcept(const std::string &name) const {
	auto it = data_->concepts.find(name);
	return it == data_->concepts.end() ? nullptr : &it->second;
}

// Reads the mark and not the concept's entry, so it also answers for a name that was marked but
// not registered.
bool CatalogSnapshot::IsSynthetic(const std::string &concept_name) const {
	return data_->synthetic_marks.count(concept_name) > 0;
}

bool CatalogSnapshot::HasOwnIdentity(const std::string &concept_name) const {
	return data_->own_identity_marks.count(concept_name) > 0;
}

// Walks breadth first, so nearer ancestors come first and the concept itself is left out. If A has
// parents B and C, and both have parent D, the result is B, C, D.
std::vector<std::string> CatalogSnapshot::Ancestors(const std::string &concept_name) const {
	std::vector<std::string> result;
	std::set<std::string> seen {concept_name};
	std::deque<std::string> queue {concept_name};
	while (!queue.empty()) {
		auto current = queue.front();
		queue.pop_front();
		auto concept_info = FindConcept(current);
		// A parent that was named but not registered is still listed in the result, but nothing
		// above it can be found.
		if (!concept_info) {
			continue;
		}
		for (auto &parent : concept_info->parents) {
			// The seen set lists a shared ancestor once and ends the walk when parents form a
			// cycle.
			if (seen.insert(parent).second) {
				result.push_back(parent);
				queue.push_back(parent);
			}
		}
	}
	return result;
}

std::vector<std::string> CatalogSnapshot::Descendants(const std::string &concept_name) const {
	// children by parent name, in name order (std::map iteration)
	std::map<std::string, std::vector<std::string>> children;
	// Concepts store only their parents, so the reverse index is built afresh on each call, at the
	// cost of a pass over all concepts.
	for (auto &entry : data_->concepts) {
		for (auto &parent : entry.second.parents) {
			children[parent].push_back(entry.first);
		}
	}
	std::vector<std::string> result;
	std::set<std::string> seen {concept_name};
	std::deque<std::string> queue {concept_name};
	while (!queue.empty()) {
		auto current = queue.front();
		queue.pop_front();
		auto it = children.find(current);
		if (it == children.end()) {
			continue;
		}
		for (auto &child : it->second) {
			// Starting with the concept itself in seen keeps it out of its own descendants, even
			// when parents form a cycle.
			if (seen.insert(child).second) {
				result.push_back(child);
				queue.push_back(child);
			}
		}
	}
	return result;
}

// Equal names count as the same concept even when the name is not registered.
bool CatalogSnapshot::IsSameOrDescendant(const std::string &concept_name, const std::string &ancestor) const {
	if (concept_name == ancestor) {
		return true;
	}
	auto ancestors = Ancestors(concept_name);
	return std::find(ancestors.begin(), ancestors.end(), ancestor) != ancestors.end();
}

const PropertyInfo *CatalogSnapshot::FindOwnProperty(const std::string &concept_name,
                                                     const std::string &member) const {
	auto it = data_->properties.find({concept_name, member});
	return it == data_->properties.end() ? nullptr : &it->second;
}

// The concept's own entry hides an inherited one. Among ancestors the order of Ancestors decides:
// the nearest level wins, and parents of one concept are tried in the order they were listed.
const PropertyInfo *CatalogSnapshot::FindProperty(const std::string &concept_name, const std::string &member) const {
	if (auto own = FindOwnProperty(concept_name, member)) {
		return own;
	}
	for (auto &ancestor : Ancestors(concept_name)) {
		if (auto found = FindOwnProperty(ancestor, member)) {
			return found;
		}
	}
	return nullptr;
}

std::vector<const PropertyInfo *> CatalogSnapshot::PropertiesOf(const std::string &concept_name) const {
	std::vector<const PropertyInfo *> result;
	// The map is sorted by concept and then by member, and an empty member sorts before any other,
	// so this lands on the concept's first entry. The loop stops at the next concept. Inherited
	// properties are not included.
	auto it = data_->properties.lower_bound({concept_name, std::string()});
	for (; it != data_->properties.end() && it->first.first == concept_name; ++it) {
		result.push_back(&it->second);
	}
	return result;
}

const RelationshipInfo *CatalogSnapshot::FindOwnRelationship(const std::string &source,
                                                             const std::string &member) const {
	auto it = data_->relationships.find({source, member});
	return it == data_->relationships.end() ? nullptr : &it->second;
}

// Collects the relationships of the same name and mapping kind, elsewhere in the concept's
// hierarchy, that use a different table from the one this concept resolves to. The result is empty
// when the relationship is not found or is mapped in neither of the two kinds tested.
std::vector<const RelationshipInfo *> CatalogSnapshot::OtherBridges(const std::string &concept_name,
                                                                   const std::string &member) const {
	std::vector<const RelationshipInfo *> others;
	const RelationshipInfo *rel = FindRelationship(concept_name, member);
	if (!rel || (rel->mapping.kind != MappingKind::JT && rel->mapping.kind != MappingKind::JV)) {
		return others;
	}
	std::vector<std::string> hierarchy = Ancestors(concept_name);
	hierarchy.push_back(concept_name);
	// The bound is fixed before the loop, so only the ancestors and the concept itself are
	// expanded, not the descendants being appended. Descendants returns its own vector before the
	// first push_back, so growth of hierarchy does not disturb the call.
	for (size_t i = 0, above = hierarchy.size(); i < above; i++) {
		for (auto &name : Descendants(hierarchy[i])) {
			hierarchy.push_back(name);
		}
	}
	// Seeded with the resolved relationship's table, so that one is not reported. Names compare
	// without regard to case: with "t1" resolved, an entry on "T1" is skipped and one on "t2" is
	// returned.
	std::set<std::string> tables {Lower(rel->mapping.table)};
	for (auto &name : hierarchy) {
		const RelationshipInfo *own = FindOwnRelationship(name, member);
		// The insert must stay last in the condition. If it ran for an entry of another kind, it
		// would hide a later match on the same table. It also drops the repeats that overlapping
		// descendant lists put in hierarchy.
		if (own && own->mapping.kind == rel->mapping.kind && tables.insert(Lower(own->mapping.table)).second) {
			others.push_back(own);
		}
	}
	return others;
}

// Uses the same search order as FindProperty, so a relationship redefined on a nearer concept
// hides the ones above it.
const RelationshipInfo *CatalogSnapshot::FindRelationship(const std::string &source,
                                                          const std::string &member) const {
	if (auto own = FindOwnRelationship(source, member)) {
		return own;
	}
	for (auto &ancestor : Ancestors(source)) {
		if (auto found = FindOwnRelationship(ancestor, member)) {
			return found;
		}
	}
	return nullptr;
}

std::vector<const RelationshipInfo *> CatalogSnapshot::RelationshipsOf(const std::string &concept_name) const {
	std::vector<const RelationshipInfo *> result;
	auto it = data_->relationships.lower_bound({concept_name, std::string()});
	for (; it != data_->relationships.end() && it->first.first == concept_name; ++it) {
		result.push_back(&it->second);
	}
	return result;
}

std::vector<const RelationshipInfo *> CatalogSnapshot::RelationshipsNamed(const std::string &member) const {
	std::vector<const RelationshipInfo *> result;
	// The member is the second part of the key, so the sorted order does not help and the whole
	// map is scanned. Results come out ordered by source concept.
	for (auto &entry : data_->relationships) {
		if (entry.first.second == member) {
			result.push_back(&entry.second);
		}
	}
	return result;
}

std::string CatalogSnapshot::EntityKey(const std::string &concept_name) const {
	auto concept_info = FindConcept(concept_name);
	// Throws instead of falling back to "id", which EntityKeyColumn would return for an empty key
	// list and which would pass for a real answer.
	if (!concept_info) {
		throw CatalogError("The concept '" + concept_name + "' is not registered in the catalog; register it with "
		                   "sovra_register_concept before compiling a query that uses it.");
	}
	return EntityKeyColumn(concept_info->key_columns);
}

const std::string *CatalogSnapshot::FindView(const std::string &name) const {
	auto it = data_->views.find(name);
	return it == data_->views.end() ? nullptr : &it->second;
}

// Properties are stored by relationship name alone, so they hold for that name on whatever concept
// declares it.
bool CatalogSnapshot::HasRelationshipProperty(const std::string &relationship, RelationshipPropertyKind kind) const {
	auto it = data_->relationship_properties.find(relationship);
	return it != data_->relationship_properties.end() && it->second.count(kind) > 0;
}

// Table and column match without regard to case. RegisterForeignKey replaces on the same
// comparison, so at most one entry can match.
const ForeignKeyEntry *CatalogSnapshot::FindForeignKey(const std::string &child_table,
                                                       const std::string &child_column) const {
	auto table = Lower(child_table);
	auto column = Lower(child_column);
	for (auto &entry : data_->foreign_keys) {
		if (Lower(entry.child_table) == table && Lower(entry.child_column) == column) {
			return &entry;
		}
	}
	return nullptr;
}

// ---------------------------------------------------------------------------
// Catalog

Catalog::Catalog() : data_(std::make_shared<CatalogData>()) {
}

// The caller must hold mutex_ and have finished its checks, because the version rises on each call
// even if the write then changes nothing. The reference is good only under that lock: a later call
// may put a copy in place of data_.
CatalogData &Catalog::Mutable() {
	// A snapshot may still share the current data: copy before writing.
	if (data_.use_count() > 1) {
		data_ = std::make_shared<CatalogData>(*data_);
	}
	version_++;
	return *data_;
}

// Everything is checked before the lock is taken, so a refused registration changes neither the
// data nor the version. Registering a name again replaces its whole entry.
void Catalog::RegisterConcept(const std::string &name, const std::string &table, const std::string &key_columns,
                              const std::string &parents) {
	static const std::string fn = "sovra_register_concept";
	RequireName(fn, "concept name", name);
	RequireName(fn, "table name", table);
	ConceptInfo info;
	info.name = name;
	info.table = table;
	info.key_columns = SplitList(fn, "key column", key_columns);
	if (info.key_columns.empty()) {
		throw CatalogError(fn + ": the key column list of concept '" + name +
		                   "' is empty; pass the key columns joined by ',' ('id' when the concept has no identity).");
	}
	info.parents = SplitList(fn, "parent concept", parents);
	// Only a concept that names itself directly is refused. Parents need not be registered yet,
	// and the walks up and down the hierarchy end on longer cycles by themselves.
	if (std::find(info.parents.begin(), info.parents.end(), name) != info.parents.end()) {
		throw CatalogError(fn + ": the concept '" + name + "' names itself as a parent; pass its supertypes only.");
	}
	std::lock_guard<std::mutex> guard(mutex_);
	auto &data = Mutable();
	// The mark may have been set before the concept was registered, or before it was registered
	// again, so it is carried into the new entry.
	info.synthetic = data.synthetic_marks.count(name) > 0;
	data.concepts[name] = std::move(info);
}

void Catalog::MarkConceptSynthetic(const std::string &name) {
	RequireName("sovra_mark_concept_synthetic", "concept name", name);
	std::lock_guard<std::mutex> guard(mutex_);
	auto &data = Mutable();
	// The mark is kept apart from the entry so that the two calls may come in either order. When
	// the entry already exists, both are updated to stay in step.
	data.synthetic_marks.insert(name);
	auto it = data.concepts.find(name);
	if (it != data.concepts.end()) {
		it->second.synthetic = true;
	}
}

void Catalog::MarkConceptOwnIdentity(const std::string &name) {
	RequireName("sovra_mark_concept_own_identity", "concept name", name);
	std::lock_guard<std::mutex> guard(mutex_);
	Mutable().own_identity_marks.insert(name);
}

void Catalog::RegisterProperty(const std::string &concept_name, const std::string &member,
                               const std::string &column) {
	static const std::string fn = "sovra_register_property";
	RequireName(fn, "concept name", concept_name);
	RequireName(fn, "property name", member);
	RequireName(fn, "column name", column);
	std::lock_guard<std::mutex> guard(mutex_);
	// A second registration of the same member replaces the column. The concept itself is not
	// looked up, so properties may be registered before it.
	Mutable().properties[{concept_name, member}] = PropertyInfo {concept_name, member, column};
}

void Catalog::RegisterRelationship(const std::string &source, const std::string &member, const std::string &target,
                                   const std::string &mapping_text) {
	static const std::string fn = "sovra_register_relationship";
	RequireName(fn, "source concept name", source);
	RequireName(fn, "relationship name", member);
	RelationshipInfo info;
	info.source = source;
	info.member = member;
	info.target = target;
	info.mapping_text = mapping_text;
	// Parsed before the lock is taken, so a mapping text that makes this throw leaves the catalog
	// as it was. The parsed form is kept beside the original text, which DebugJson prints.
	info.mapping = ReadMappingText(mapping_text, target, fn);
	std::lock_guard<std::mutex> guard(mutex_);
	Mutable().relationships[{source, member}] = std::move(info);
}

void Catalog::RegisterRelationshipProperty(const std::string &relationship, const std::string &kind) {
	RequireName("sovra_register_relationship_property", "relationship name", relationship);
	auto parsed = ReadRelationshipPropertyKind(kind);
	std::lock_guard<std::mutex> guard(mutex_);
	// Kinds collect in a set, so a relationship can hold several and repeating one adds nothing.
	Mutable().relationship_properties[relationship].insert(parsed);
}

void Catalog::RegisterView(const std::string &name, const std::string &sql) {
	RequireName("sovra_register_view", "view name", name);
	RequireName("sovra_register_view", "view SQL", sql);
	std::lock_guard<std::mutex> guard(mutex_);
	Mutable().views[name] = sql;
}

void Catalog::RegisterConstraint(const std::string &name, const std::string &sql) {
	RequireName("sovra_register_constraint", "constraint name", name);
	RequireName("sovra_register_constraint", "violation SQL", sql);
	std::lock_guard<std::mutex> guard(mutex_);
	auto &constraints = Mutable().constraints;
	// Constraints are kept in order of registration. Replacing the SQL of a known name keeps its
	// place, so ConstraintsJson lists it where it stood before.
	for (auto &entry : constraints) {
		if (entry.first == name) {
			entry.second = sql;
			return;
		}
	}
	constraints.emplace_back(name, sql);
}

void Catalog::RegisterForeignKey(const ForeignKeyEntry &entry) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto &keys = Mutable().foreign_keys;
	auto table = Lower(entry.child_table);
	auto column = Lower(entry.child_column);
	for (auto &existing : keys) {
		if (Lower(existing.child_table) == table && Lower(existing.child_column) == column) {
			// The child table and column identify the entry. A new registration replaces the
			// parent side and the total flag too, and stores the names in the case given.
			existing = entry;
			return;
		}
	}
	keys.push_back(entry);
}

void Catalog::UnregisterForeignKey(const std::string &child_table, const std::string &child_column) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto table = Lower(child_table);
	auto column = Lower(child_column);
	const auto &keys = data_->foreign_keys;
	auto held = std::find_if(keys.begin(), keys.end(), [&](const ForeignKeyEntry &existing) {
		return Lower(existing.child_table) == table && Lower(existing.child_column) == column;
	});
	// Looked up in the current data first, so that removing something absent neither copies the
	// data nor raises the version. The other Unregister methods follow the same pattern.
	if (held == keys.end()) {
		return;
	}
	// Mutable may have put a copy in place of data_, in which case keys and held still refer to
	// the old data. The entry is therefore searched for again in the vector that will be changed.
	auto &mutable_keys = Mutable().foreign_keys;
	mutable_keys.erase(std::remove_if(mutable_keys.begin(), mutable_keys.end(), [&](const ForeignKeyEntry &existing) {
		                   return Lower(existing.child_table) == table && Lower(existing.child_column) == column;
	                   }),
	                   mutable_keys.end());
}

void Catalog::UnregisterConcept(const std::string &name) {
	RequireName("sovra_unregister_concept", "concept name", name);
	std::lock_guard<std::mutex> guard(mutex_);
	// A mark can exist without a registered concept, so any one of the three is reason enough to
	// go on. Properties and relationships stored under the name are left in place.
	if (!data_->concepts.count(name) && !data_->synthetic_marks.count(name) &&
	    !data_->own_identity_marks.count(name)) {
		return;
	}
	auto &data = Mutable();
	data.concepts.erase(name);
	data.synthetic_marks.erase(name);
	data.own_identity_marks.erase(name);
}

void Catalog::UnregisterProperty(const std::string &concept_name, const std::string &member) {
	static const std::string fn = "sovra_unregister_property";
	RequireName(fn, "concept name", concept_name);
	RequireName(fn, "property name", member);
	std::lock_guard<std::mutex> guard(mutex_);
	if (data_->properties.count({concept_name, member})) {
		Mutable().properties.erase({concept_name, member});
	}
}

void Catalog::UnregisterRelationship(const std::string &source, const std::string &member) {
	static const std::string fn = "sovra_unregister_relationship";
	RequireName(fn, "source concept name", source);
	RequireName(fn, "relationship name", member);
	std::lock_guard<std::mutex> guard(mutex_);
	if (data_->relationships.count({source, member})) {
		Mutable().relationships.erase({source, member});
	}
}

void Catalog::UnregisterRelationshipProperty(const std::string &relationship, const std::string &kind) {
	RequireName("sovra_unregister_relationship_property", "relationship name", relationship);
	auto parsed = ReadRelationshipPropertyKind(kind);
	std::lock_guard<std::mutex> guard(mutex_);
	auto held = data_->relationship_properties.find(relationship);
	if (held == data_->relationship_properties.end() || !held->second.count(parsed)) {
		return;
	}
	auto &kinds = Mutable().relationship_properties;
	// Searched again because held may point into the data from before Mutable made its copy. The
	// entry must exist, since the check above ran under the same lock.
	auto found = kinds.find(relationship);
	found->second.erase(parsed);
	// An emptied set is removed with its key. Otherwise SameContent would see a difference between
	// this catalog and one where the property was never registered.
	if (found->second.empty()) {
		kinds.erase(found);
	}
}

// Puts new data in place instead of emptying the old, so existing snapshots keep what they hold.
// Foreign keys are carried over, and the version goes on rising instead of starting again.
void Catalog::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	auto fresh = std::make_shared<CatalogData>();
	fresh->foreign_keys = data_->foreign_keys;
	data_ = std::move(fresh);
	version_++;
}

std::string Catalog::ConstraintsJson() const {
	// Held until the text is built, because data_ is read directly here and not through a
	// snapshot.
	std::lock_guard<std::mutex> guard(mutex_);
	std::string out = "{";
	bool first = true;
	for (auto &entry : data_->constraints) {
		out += (first ? "" : ", ") + JsonQuote(entry.first) + ": " + JsonQuote(entry.second);
		first = false;
	}
	return out + "}";
}

std::string Catalog::DebugJson() const {
	// Snapshot takes the mutex itself, so this method must not hold it already: std::mutex cannot
	// be locked twice by one thread. The text is then built without the lock, and its version and
	// content belong together.
	auto snapshot = Snapshot();
	auto &data = snapshot.Data();
	auto list = [](const std::vector<std::string> &items) {
		std::string out = "[";
		for (size_t idx = 0; idx < items.size(); idx++) {
			out += (idx ? ", " : "") + JsonQuote(items[idx]);
		}
		return out + "]";
	};
	std::string out = "{\"version\": " + std::to_string(snapshot.Version()) + ", \"concepts\": {";
	bool first = true;
	for (auto &entry : data.concepts) {
		auto &info = entry.second;
		out += std::string(first ? "" : ", ") + JsonQuote(info.name) + ": {\"table\": " + JsonQuote(info.table) +
		       ", \"key_columns\": " + list(info.key_columns) + ", \"parents\": " + list(info.parents) +
		       ", \"synthetic\": " + (info.synthetic ? "true" : "false") + "}";
		first = false;
	}
	out += "}, \"synthetic_marks\": " + list(std::vector<std::string>(data.synthetic_marks.begin(),
	                                                                   data.synthetic_marks.end()));
	out += ", \"own_identity_marks\": " + list(std::vector<std::string>(data.own_identity_marks.begin(),
	                                                                       data.own_identity_marks.end()));
	out += ", \"properties\": [";
	first = true;
	for (auto &entry : data.properties) {
		auto &info = entry.second;
		// The std::string is needed because a literal follows, and two character pointers cannot
		// be added.
		out += std::string(first ? "" : ", ") + "{\"concept\": " + JsonQuote(info.concept_name) +
		       ", \"member\": " + JsonQuote(info.member) + ", \"column\": " + JsonQuote(info.column) + "}";
		first = false;
	}
	out += "], \"relationships\": [";
	first = true;
	for (auto &entry : data.relationships) {
		auto &info = entry.second;
		out += std::string(first ? "" : ", ") + "{\"source\": " + JsonQuote(info.source) +
		       ", \"member\": " + JsonQuote(info.member) + ", \"target\": " + JsonQuote(info.target) +
		       ", \"mapping\": " + JsonQuote(info.mapping_text) + "}";
		first = false;
	}
	out += "], \"relationship_properties\": {";
	first = true;
	for (auto &entry : data.relationship_properties) {
		std::vector<std::string> kinds;
		for (auto kind : entry.second) {
			kinds.push_back(RelationshipPropertyKindName(kind));
		}
		out += std::string(first ? "" : ", ") + JsonQuote(entry.first) + ": " + list(kinds);
		first = false;
	}
	out += "}, \"views\": {";
	first = true;
	for (auto &entry : data.views) {
		out += std::string(first ? "" : ", ") + JsonQuote(entry.first) + ": " + JsonQuote(entry.second);
		first = false;
	}
	out += "}, \"constraints\": {";
	first = true;
	for (auto &entry : data.constraints) {
		out += std::string(first ? "" : ", ") + JsonQuote(entry.first) + ": " + JsonQuote(entry.second);
		first = false;
	}
	out += "}, \"foreign_keys\": [";
	first = true;
	for (auto &entry : data.foreign_keys) {
		out += std::string(first ? "" : ", ") + "{\"child_table\": " + JsonQuote(entry.child_table) +
		       ", \"child_column\": " + JsonQuote(entry.child_column) +
		       ", \"parent_table\": " + JsonQuote(entry.parent_table) +
		       ", \"parent_column\": " + JsonQuote(entry.parent_column) +
		       ", \"total\": " + (entry.total ? "true" : "false") + "}";
		first = false;
	}
	return out + "]}";
}

namespace {

// Only the fields named in both ties count, here and in the overloads below. A field added to one
// of these types goes unnoticed by SameContent until it is listed on both sides.
bool SameEntry(const ConceptInfo &a, const ConceptInfo &b) {
	return std::tie(a.name, a.table, a.key_columns, a.parents, a.synthetic) ==
	       std::tie(b.name, b.table, b.key_columns, b.parents, b.synthetic);
}

bool SameEntry(const PropertyInfo &a, const PropertyInfo &b) {
	return std::tie(a.concept_name, a.member, a.column) == std::tie(b.concept_name, b.member, b.column);
}

bool SameEntry(const MappingText &a, const MappingText &b) {
	return std::tie(a.kind, a.column, a.table, a.source_column, a.target_column, a.index_columns, a.value_column,
	                a.source_qualified, a.target_qualified) ==
	       std::tie(b.kind, b.column, b.table, b.source_column, b.target_column, b.index_columns, b.value_column,
	                b.source_qualified, b.target_qualified);
}

// Compares the parsed mapping as well as its text, so entries count as equal only when both forms
// agree.
bool SameEntry(const RelationshipInfo &a, const RelationshipInfo &b) {
	return std::tie(a.source, a.member, a.target, a.mapping_text) ==
	           std::tie(b.source, b.member, b.target, b.mapping_text) &&
	       SameEntry(a.mapping, b.mapping);
}

bool SameEntry(const ForeignKeyEntry &a, const ForeignKeyEntry &b) {
	return std::tie(a.child_table, a.child_column, a.parent_table, a.parent_column, a.total) ==
	       std::tie(b.child_table, b.child_column, b.parent_table, b.parent_column, b.total);
}

// With both end iterators given, std::equal also compares the lengths. Maps iterate in key order,
// so equal maps line up entry by entry.
template <class K, class V>
bool SameEntries(const std::map<K, V> &a, const std::map<K, V> &b) {
	return std::equal(a.begin(), a.end(), b.begin(), b.end(),
	                  [](const auto &x, const auto &y) { return x.first == y.first && SameEntry(x.second, y.second); });
}

} // namespace

// Names are compared exactly, unlike the case-blind lookups of tables and columns. Constraints and
// foreign keys are sequences, so the same entries registered in another order count as different.
bool SameContent(const CatalogData &a, const CatalogData &b) {
	// Holds for two snapshots taken with no write between them, since they share one data object,
	// and saves the full comparison.
	if (&a == &b) {
		return true;
	}
	return SameEntries(a.concepts, b.concepts) && a.synthetic_marks == b.synthetic_marks &&
	       a.own_identity_marks == b.own_identity_marks &&
	       SameEntries(a.properties, b.properties) && SameEntries(a.relationships, b.relationships) &&
	       a.relationship_properties == b.relationship_properties && a.views == b.views &&
	       a.constraints == b.constraints &&
	       std::equal(a.foreign_keys.begin(), a.foreign_keys.end(), b.foreign_keys.begin(), b.foreign_keys.end(),
	                  [](const ForeignKeyEntry &x, const ForeignKeyEntry &y) { return SameEntry(x, y); });
}

// Copies only the pointer and the version, both under one lock so that they match. The extra
// reference is what makes Mutable copy the data before the next write.
CatalogSnapshot Catalog::Snapshot() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return CatalogSnapshot(data_, version_);
}

// Another thread may write as soon as this returns. A caller that needs the version together with
// the data it describes should take both from one Snapshot.
uint64_t Catalog::Version() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return version_;
}

} // namespace sovra
