// The rows of a hierarchy's tables read as one concept: the branches of its union and the columns each
// selects, the tables of one identity merged into one row per entity, and the values read from the other
// tables of an identity.
#include "compile_context.hpp"
#include "sql_text.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace sovra {
namespace compile {

namespace {

// Which branch of a hierarchy's union a row came from, and which identity it belongs to.
const char *const BRANCH_COLUMN = "__sovra_branch";

// One table of a hierarchy whose rows share one identity: its key column and the items it selects after
// the key (each a column or "NULL AS <column>", named by `names`); `holds` says which of those columns the
// table has (empty: all).
struct SharedBranch {
	std::string table;
	std::string key_column;
	std::vector<std::string> items;
	std::vector<bool> holds;
};

// The condition that rows `a` and `b` of two tables of one identity are one entity: equal identity fields
// (`fields`, which every one of the tables keeps), else equal keys.
std::string SameEntity(const std::string &a, const SharedBranch &ta, const std::string &b, const SharedBranch &tb,
                       const std::vector<std::string> &fields) {
	if (fields.empty()) {
		return a + "." + sql::Ident(ta.key_column) + " = " + b + "." + sql::Ident(tb.key_column);
	}
	std::string out;
	for (auto &field : fields) {
		out += std::string(out.empty() ? "" : " AND ") + a + "." + sql::Ident(field) + " = " + b + "." + sql::Ident(field);
	}
	return out;
}

// The rows of tables that share one identity, one per key, as "<key>, <names...>". A key stored in
// several of the tables (an entity that is also in a subtype's table) takes each column from the last
// table in `branches` that holds a value. A row whose key no other of the tables holds, the bulk of a
// hierarchy, passes through as it is stored (so a filter reaches its table's scan); only the keys stored
// twice are merged: with two tables the second's rows are each read beside the first's row of their key
// (a LEFT JOIN), with more the rows of the other tables (a concept's subtypes: few rows) are grouped by the
// key first, and each group is read beside the first's row of its key. `fields` are the composite identity's fields when every one of
// the tables keeps them (the key is made of them): the tables are matched on them rather than on the
// computed key, and they are read as they are, so a filter on them reaches every scan.
std::string SharedIdentityRows(const std::vector<SharedBranch> &branches, const std::string &key,
                               const std::vector<std::string> &names, const std::vector<std::string> &fields) {
	auto items = [](const SharedBranch &b) {
		std::string out;
		for (auto &item : b.items) {
			out += ", " + item;
		}
		return out;
	};
	auto holds = [](const SharedBranch &b, size_t i) { return b.holds.empty() || b.holds[i]; };
	auto is_field = [&](const std::string &name) {
		return std::find(fields.begin(), fields.end(), name) != fields.end();
	};
	const std::string entity = sql::Ident("__sovra_entity");
	const std::string other = sql::Ident("__sovra_other");
	// The first table's rows whose key none of the others holds pass through as they are stored.
	const SharedBranch &first = branches[0];
	std::string absent;
	for (size_t j = 1; j < branches.size(); j++) {
		const SharedBranch &o = branches[j];
		absent += std::string(absent.empty() ? "" : " AND ") + "NOT EXISTS (SELECT 1 FROM " + sql::Ident(o.table) +
		          " AS " + other + " WHERE " + SameEntity(other, o, entity, first, fields) + ")";
	}
	std::string alone = "SELECT " + sql::Ident(first.key_column) + " AS " + sql::Ident(key) + items(first) + " FROM " +
	                    sql::Ident(first.table) + " AS " + entity + " WHERE " + absent;
	// Every row of the others, beside the first table's row of its key where there is one: its columns, each
	// where it holds a value, else the first table's. With two tables that is the second table's row; with
	// more, the rows of one key in the others are merged first (few rows: the subtypes' tables), each column
	// from the last of them that holds a value.
	SharedBranch rest = branches[1];
	std::string rest_from = sql::Ident(rest.table);
	if (branches.size() > 2) {
		// The identity's fields the rows are matched on, where the query does not read them.
		std::string unread_fields;
		for (auto &field : fields) {
			if (std::find(names.begin(), names.end(), field) == names.end()) {
				unread_fields += ", " + sql::Ident(field);
			}
		}
		std::string ranked;
		rest = {"", key, {}, {}};
		for (size_t i = 1; i < branches.size(); i++) {
			const SharedBranch &b = branches[i];
			ranked += std::string(i > 1 ? " UNION ALL " : "") + "SELECT " + sql::Ident(b.key_column) + " AS " +
			          sql::Ident(key) + unread_fields + ", " + std::to_string(i) + " AS " + sql::Ident(BRANCH_COLUMN) +
			          items(b) + " FROM " + sql::Ident(b.table);
		}
		std::string merged = "SELECT " + sql::Ident(key) + unread_fields;
		std::string group_by = sql::Ident(key) + unread_fields;
		for (size_t i = 0; i < names.size(); i++) {
			const std::string &name = names[i];
			bool held = false;
			for (size_t j = 1; j < branches.size(); j++) {
				held = held || holds(branches[j], i);
			}
			rest.holds.push_back(held);
			if (is_field(name)) {
				merged += ", " + sql::Ident(name);
				group_by += ", " + sql::Ident(name);
			} else {
				merged += ", arg_max(" + sql::Ident(name) + ", " + sql::Ident(BRANCH_COLUMN) + ") AS " + sql::Ident(name);
			}
		}
		rest_from = "(" + merged + " FROM (" + ranked + ") GROUP BY " + group_by + ")";
	}
	std::string both = "SELECT " + entity + "." + sql::Ident(rest.key_column) + " AS " + sql::Ident(key);
	for (size_t i = 0; i < names.size(); i++) {
		const std::string mine = entity + "." + sql::Ident(names[i]), theirs = other + "." + sql::Ident(names[i]);
		std::string value = "NULL";
		if (is_field(names[i]) || (holds(rest, i) && !holds(first, i))) {
			value = mine;
		} else if (holds(rest, i)) {
			value = "coalesce(" + mine + ", " + theirs + ")";
		} else if (holds(first, i)) {
			value = theirs;
		}
		both += ", " + value + " AS " + sql::Ident(names[i]);
	}
	both += " FROM " + rest_from + " AS " + entity + " LEFT JOIN " + sql::Ident(first.table) + " AS " + other + " ON " +
	        SameEntity(other, first, entity, rest, fields);
	return alone + " UNION ALL " + both;
}

// Whether the tables of one identity hold no key twice right now (checked against the data, each
// verdict kept until the rows may have changed): their rows are then each entity once, and the
// union needs no merge by key. Either way the compile rests on the rows, as a join removed by its key
// does: a write may make the tables overlap, or part them again.
bool StoredOnce(Shared &shared, const std::vector<SharedBranch> &branches,
                const std::vector<std::vector<std::string>> &identities) {
	const CompileOptions &options = shared.options;
	if (!options.verify_disjoint_tables || !options.join_optimisation || options.no_asserted_key_elimination ||
	    branches.size() < 2) {
		return false;
	}
	std::vector<CompileOptions::KeyedTable> tables;
	for (size_t i = 0; i < branches.size(); i++) {
		tables.push_back({branches[i].table, branches[i].key_column, identities[i]});
	}
	shared.rests_on_asserted_key = true;
	return options.verify_disjoint_tables(tables);
}

// The identity columns a table of a hierarchy keeps its entity key by: the concept's own where its key
// column is the shared key, else the key column alone.
std::vector<std::string> IdentityOf(const ConceptInfo *info, const std::string &key) {
	if (info && !info->key_columns.empty() && EntityKeyColumn(info->key_columns) == key) {
		return info->key_columns;
	}
	return {key};
}

// The fields of a composite identity that every one of a hierarchy's tables keeps (the key is made of
// them), or none.
std::vector<std::string> CommonIdentityFields(const std::vector<std::vector<std::string>> &identities,
                                              const std::string &key) {
	if (identities.empty()) {
		return {};
	}
	const std::vector<std::string> &first = identities[0];
	bool same = first.size() > 1 && std::find(first.begin(), first.end(), key) == first.end();
	for (auto &identity : identities) {
		same = same && identity.size() == first.size() &&
		       std::is_permutation(first.begin(), first.end(), identity.begin());
	}
	return same ? first : std::vector<std::string>();
}

} // namespace

const ConceptInfo *ReadableTableOfIdentity(const CatalogSnapshot &catalog, const CompileOptions &options,
                                           const std::string &concept_name, const ConceptInfo *own,
                                           const std::string &key) {
	const ConceptInfo *info = catalog.FindConcept(concept_name);
	if (!info || info->synthetic || info->table.empty() || !SameIdentity(info, own, key) ||
	    catalog.FindView(concept_name) || (options.table_exists && !options.table_exists(info->table))) {
		return nullptr;
	}
	return info;
}

bool TableOfIdentityHolds(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &column) {
	for (auto *p : catalog.PropertiesOf(concept_name)) {
		if (p->column == column) {
			return true;
		}
	}
	for (auto *r : catalog.RelationshipsOf(concept_name)) {
		if (r->mapping.kind == MappingKind::FK && r->mapping.column == column) {
			return true;
		}
	}
	return false;
}

// Whether a key in `concept_name`'s hierarchy can name two entities: the concept or a subtype of it declares
// an identity of its own, so its row and a parent's row of the same key are apart, each read from its own
// table, not one entity stored twice.
bool KeysNameEntitiesApart(const CatalogSnapshot &catalog, const std::string &concept_name) {
	if (catalog.Data().own_identity_marks.empty()) {
		return false;
	}
	if (catalog.HasOwnIdentity(concept_name)) {
		return true;
	}
	for (auto &below : catalog.Descendants(concept_name)) {
		if (catalog.HasOwnIdentity(below)) {
			return true;
		}
	}
	return false;
}

std::string QueryCompiler::TargetRows(const ConceptInfo &target, const std::string &target_name,
                                      const std::string &column, const std::string &alias) {
	auto branches = ConceptBranches(target_name);
	std::string source = sql::Ident(target.table);
	if (!branches.empty()) {
		std::string key = EntityKeyColumn(target.key_columns);
		// An entity stored in the concept's table and a subtype's table (same key) is one target row.
		bool merge = branches[0].first == target_name && !KeysNameEntitiesApart(shared_.catalog, target_name);
		for (auto &branch : branches) {
			const ConceptInfo *info = shared_.catalog.FindConcept(branch.first);
			merge = merge && info && EntityKeyColumn(info->key_columns) == key;
		}
		std::vector<SharedBranch> shared;
		std::vector<std::vector<std::string>> identities;
		if (merge) {
			for (auto &branch : branches) {
				shared.push_back({branch.second, key, column == key ? std::vector<std::string>()
				                                                    : std::vector<std::string> {sql::Ident(column)},
				                  {}});
				identities.push_back(IdentityOf(shared_.catalog.FindConcept(branch.first), key));
			}
			merge = !StoredOnce(shared_, shared, identities);
		}
		if (merge) {
			std::vector<std::string> names;
			if (column != key) {
				names.push_back(column);
			}
			source = "(" + SharedIdentityRows(shared, key, names, CommonIdentityFields(identities, key)) + ")";
			WroteOuterJoin();
		} else {
			source = "(";
			for (size_t i = 0; i < branches.size(); i++) {
				const ConceptInfo *info = shared_.catalog.FindConcept(branches[i].first);
				source += std::string(i ? " UNION ALL " : "") + "SELECT " +
				          sql::Ident(EntityKeyColumn(info->key_columns)) + " AS " + sql::Ident(key) +
				          (column == key ? "" : ", " + sql::Ident(column)) + " FROM " + sql::Ident(branches[i].second);
			}
			source += ")";
		}
	} else if (alias == target.table) {
		return source;
	}
	return source + " AS " + sql::Ident(alias);
}

QueryCompiler::IdentityReads QueryCompiler::DecideIdentityReads(const Var &var, const std::set<std::string> &columns) {
	return DecideIdentityReads(var, [&columns]() -> const std::set<std::string> & { return columns; });
}

QueryCompiler::IdentityReads
QueryCompiler::DecideIdentityReads(const Var &var, const std::function<const std::set<std::string> &()> &columns_of) {
	// Decided by the plan's binding of the variable: only a concept's stored rows take values from other
	// tables of its identity (the binding names the concept and its key; the plan's rows, its branches).
	if (!plan::ReadsStoredRows(var.source)) {
		return IdentityReads();
	}
	return DecideIdentityReads(ConceptRows {var.concept_name, var.info, var.key, var.branches, var.identity}, columns_of);
}

QueryCompiler::IdentityReads
QueryCompiler::DecideIdentityReads(const ConceptRows &var, const std::function<const std::set<std::string> &()> &columns_of) {
	return compile::DecideIdentityReads(shared_.catalog, shared_.options, cte_names_, var, columns_of);
}

std::string QueryCompiler::RenderVarSource(Var &var, const ScalarTotal *total) {
	// What the query reads of the variable's rows, as the binder records it: the same wherever its rows are
	// written, but for the rows a scalar aggregate ranges over (taken before the late parts), which read
	// what it and the query's conditions read (LateRowsPlaces).
	// Worked out only where it decides something: a union's columns, or the columns taken from the identity's
	// other tables.
	std::optional<RowsRead> bound;
	auto read_of = [&]() -> RowsRead & {
		if (!bound) {
			bound = BoundRowsRead(var, total);
		}
		return *bound;
	};
	std::set<std::string> columns;
	IdentityReads reads = DecideIdentityReads(var, [&]() -> const std::set<std::string> & {
		columns = read_of().All(var.key);
		return columns;
	});
	if (reads.values.empty()) {
		return RenderVarRows(var, var.branches.empty() ? RowsRead() : read_of(), total) + " AS " +
		       sql::Ident(var.sql_alias);
	}
	RowsRead &read = read_of();
	const std::string rows = sql::Ident("__sovra_rows");
	auto joined = [](size_t place) {
		return "__sovra_above_" + std::to_string(place);
	};
	std::string replaced;
	for (auto &value : reads.values) {
		std::string items;
		for (int from : value.from) {
			std::string item = from == IdentityReads::OWN_ROWS ? rows + "." + sql::Ident(value.column)
			                                                   : sql::Qualified(joined(from), value.column);
			items += (items.empty() ? "" : ", ") + item;
		}
		replaced += std::string(replaced.empty() ? "" : ", ") + "coalesce(" + items + ") AS " + sql::Ident(value.column);
	}
	// Its rows are joined to the other tables by its key.
	read.key = true;
	std::string out = "(SELECT " + rows + ".* REPLACE (" + replaced + ") FROM " + RenderVarRows(var, read, total) + " AS " +
	                  rows;
	for (size_t i = 0; i < reads.joined.size(); i++) {
		out += " LEFT JOIN " + sql::Ident(reads.joined[i]) + " AS " + sql::Ident(joined(i)) + " ON " +
		       sql::Qualified(joined(i), var.key) + " = " + rows + "." + sql::Ident(var.key);
		WroteOuterJoin();
	}
	return out + ") AS " + sql::Ident(var.sql_alias);
}

BranchColumns QueryCompiler::DecideBranchColumns(const Var &var, const RowsRead &reads) {
	const CatalogSnapshot &catalog = shared_.catalog;
	BranchColumns decided;
	// The key (for a composite identity a text built on every row) and the concept tag are selected
	// only where the query reads them; with nothing read at all the key stands for the rows.
	const std::set<std::string> read = reads.All(var.key);
	decided.read_key = read.count(var.key) > 0;
	decided.read_tag = read.count(CONCEPT_TAG_COLUMN) > 0;
	for (auto &column : read) {
		if (column != var.key && column != CONCEPT_TAG_COLUMN) {
			decided.names.push_back(column);
		}
	}
	if (decided.names.empty() && !decided.read_tag) {
		decided.read_key = true;
	}
	for (auto &branch : var.branches) {
		const ConceptInfo *info = catalog.FindConcept(branch.first);
		// A descendant that keeps the root's identity column beside an identity of its own is read
		// through the root's: the variable ranges over the root's entities.
		bool keeps = branch.first == var.concept_name || EntityKeyColumn(info->key_columns) == var.key;
		for (auto &k : info->key_columns) {
			keeps = keeps || k == var.key;
		}
		for (auto *p : catalog.PropertiesOf(branch.first)) {
			keeps = keeps || p->column == var.key;
		}
		BranchColumns::Branch read_branch {branch.first, branch.second,
		                                   keeps ? var.key : EntityKeyColumn(info->key_columns), keeps, {}};
		// A column the root declares is NULL in a descendant's table that does not hold it.
		for (auto &column : decided.names) {
			bool present = branch.first == var.concept_name;
			bool declared_on_root = false;
			for (auto *p : catalog.PropertiesOf(var.concept_name)) {
				declared_on_root = declared_on_root || p->column == column;
			}
			if (!present) {
				for (auto *p : catalog.PropertiesOf(branch.first)) {
					present = present || p->column == column;
				}
				for (auto &k : info->key_columns) {
					present = present || k == column;
				}
			}
			read_branch.holds.push_back(present || !declared_on_root);
		}
		decided.branches.push_back(std::move(read_branch));
	}
	// One entity may be stored in its concept's table and in a subtype's table as well (an entity
	// classified into a subtype later keeps its row in the concept's table). Where the concept keeps
	// rows of its own, the branches that read its key share one identity: such a key is one entity,
	// read once, each column from the most specific table that holds a value. Descendants with keys
	// of their own are entities of their own. Rows read with their concept tag stay one per table.
	bool root_rows = var.branches[0].first == var.concept_name;
	size_t shared_branches = 0;
	for (auto &branch : decided.branches) {
		shared_branches += root_rows && branch.keeps_root_key ? 1 : 0;
	}
	if (shared_branches > 1 && !decided.read_tag && !KeysNameEntitiesApart(catalog, var.concept_name)) {
		// Proven stored once, the branches are read as they are: a filter then reaches each table.
		std::vector<SharedBranch> tables;
		std::vector<std::vector<std::string>> identities;
		for (auto &branch : decided.branches) {
			if (branch.keeps_root_key) {
				tables.push_back({branch.table, var.key, {}, {}});
				identities.push_back(IdentityOf(catalog.FindConcept(branch.concept_name), var.key));
			}
		}
		decided.merge = !StoredOnce(shared_, tables, identities);
		if (decided.merge) {
			decided.identity_fields = CommonIdentityFields(identities, var.key);
			decided.read_key = true;
		}
	}
	return decided;
}

std::map<const AstNode *, QueryCompiler::HeldApart> QueryCompiler::AggregatesHeldApart() const {
	std::map<const AstNode *, HeldApart> at;
	const QueryCompiler *planned = this;
	while (planned && !planned->decided_.writings) {
		planned = planned->outer_;
	}
	if (!root_ || !planned) {
		return at;
	}
	const std::map<const AstNode *, WritingDecision> &writings = *planned->decided_.writings;
	std::function<void(const AstNode &, bool, std::optional<HeldApart>)> visit =
	    [&](const AstNode &node, bool item, std::optional<HeldApart> within) {
		auto writing = writings.find(&node);
		if (!within && writing != writings.end() && &node != own_rows_of_) {
			HeldApart held {&node, planned, item ? writing->second.item : writing->second.condition, false};
			if (planned->decided_.apart_aggregates) {
				const std::optional<ApartAggregate> *apart = planned->decided_.apart_aggregates->Find(node);
				held.member_rows = apart && *apart && (*apart)->road == ApartAggregate::Road::MEMBER_ROWS;
			}
			if (held.member_rows || held.writing == AggregateWriting::PER_GROUP) {
				within = held;
			}
		}
		if (within) {
			at[&node] = *within;
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				bool in_item = item || (&node == root_ && (child->Is(NodeCode::PROJECTIONS) || child->Is(NodeCode::OPTIONS)));
				visit(*child, in_item, within);
			}
		}
	};
	visit(*root_, false, std::nullopt);
	return at;
}

void QueryCompiler::ReadKeyValue(const Var &var, const AstNode &key, RowsRead &read) const {
	const AstNode &value = key.Is(NodeCode::ALIAS) && key.ChildCount() == 1 ? key.Child(0) : key;
	auto read_key = [&]() {
		if (var.computed_key) {
			read.key_fields.insert(var.identity.begin(), var.identity.end());
		} else {
			read.key = true;
		}
	};
	if (value.Is(NodeCode::VARIABLE) && value.name == var.alias && value.children.empty()) {
		read_key();
	} else if (value.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(value) && value.value == var.alias &&
	           value.children.empty()) {
		const PropertyInfo *property = shared_.catalog.FindProperty(var.concept_name, value.name);
		const RelationshipInfo *rel = property ? nullptr : shared_.catalog.FindRelationship(var.concept_name, value.name);
		if (property) {
			read.columns.insert(property->column);
		} else if (rel && rel->mapping.kind == MappingKind::FK) {
			read.columns.insert(rel->mapping.column);
		} else if (!rel && value.name == var.key) {
			read_key();
		} else if (!rel) {
			read.columns.insert(value.name);
		}
	}
}

namespace {

// The variable's key read: its fields where the key is computed, else the key.
void ReadKeyOf(const Var &var, RowsRead &read) {
	if (var.computed_key) {
		read.key_fields.insert(var.identity.begin(), var.identity.end());
	} else {
		read.key = true;
	}
}

}  // namespace

// What one place of the binder's record reads of `var`, past its key reads: a count's argument as its writer
// counts it, the columns it names (by name where `bound` is false: a source the plan does not bind).
void QueryCompiler::ReadPlaceRecord(const Var &var, const AstNode *at, const plan::Variable::PlaceRead &place,
                                    const plan::BoundPlan &owner, bool bound, RowsRead &read) const {
	read.tag = read.tag || (place.qualified && !var.branches.empty());
	// A count compared with zero is written as an existence test: its argument is counted by nothing (the
	// test asks only whether a row is there), so it reads nothing of the counted variable.
	bool existence = false;
	for (auto &scopes : owner.local_scopes) {
		for (auto &exists : scopes.second.exists) {
			existence = existence || exists.second.count == at;
		}
	}
	if (place.counted && !existence) {
		// As the count's writer decides (SourcesDecision::counted_arguments): its rows, one field, or its key.
		const SourcesDecision::CountedArgument *counted = nullptr;
		for (const QueryCompiler *c = this; c && !counted; c = c->outer_) {
			auto found = c->decided_.counted_arguments.find(at);
			counted = found != c->decided_.counted_arguments.end() ? &found->second : nullptr;
		}
		if (counted && !counted->field.empty()) {
			read.columns.insert(counted->field);
		} else if (!counted || !counted->rows) {
			ReadKeyOf(var, read);
		}
	}
	for (auto &column : place.columns) {
		const PropertyInfo *property = bound ? nullptr : shared_.catalog.FindProperty(var.concept_name, column);
		const RelationshipInfo *rel =
		    bound || property ? nullptr : shared_.catalog.FindRelationship(var.concept_name, column);
		if (property) {
			read.columns.insert(property->column);
		} else if (rel && rel->mapping.kind == MappingKind::FK) {
			read.columns.insert(rel->mapping.column);
		} else if (rel || (!bound && column == var.key)) {
			ReadKeyOf(var, read);
			read.tag = read.tag || (rel && rel->mapping.source_qualified && !var.branches.empty());
		} else if (column != "*") {
			read.columns.insert(column);
		}
	}
}

std::set<const AstNode *> QueryCompiler::OwnRowsPlaces() const {
	std::set<const AstNode *> held;
	// Its sources' joins, the query's filters outside any aggregate (unless they are its keys' own rows alone)
	// and the aggregate itself.
	std::function<void(const AstNode &, bool)> hold = [&](const AstNode &node, bool aggregates) {
		if (aggregates || !node.Is(NodeCode::FUNCTION_CALL)) {
			held.insert(&node);
			for (auto &child : node.children) {
				hold(*child, aggregates);
			}
		}
	};
	if (own_rows_of_ && root_) {
		hold(*own_rows_of_, true);
		if (const AstNode *filters = root_->FindChild(NodeCode::FILTERS); filters && keys_own_.empty()) {
			hold(*filters, false);
		}
		// Without per() keys of its own, its rows are correlated on the query's grouping keys (or on the items
		// its groups are, without any), unless they are a total over all the query's rows.
		const AstNode *per = own_rows_of_->FindChild(NodeCode::GROUPING);
		const AstNode *grouping = root_->FindChild(NodeCode::GROUPING);
		std::optional<plan::AggregateRows::MemberRows> taken;
		if (outer_) {
			const plan::AggregateRows &rows = outer_->AggregateRowsOf(*own_rows_of_);
			auto kind = rows.member_rows.find(own_rows_of_);
			taken = kind == rows.member_rows.end() ? std::nullopt : std::optional(kind->second);
		}
		if ((!per || per->children.empty()) && taken != plan::AggregateRows::MemberRows::TOTAL) {
			if (grouping && !grouping->children.empty()) {
				hold(*grouping, false);
			} else if (const AstNode *items = root_->FindChild(NodeCode::PROJECTIONS);
			           items && taken == plan::AggregateRows::MemberRows::PER_GROUP) {
				hold(*items, false);
			}
		}
	}
	return held;
}

std::set<const AstNode *> QueryCompiler::LateRowsPlaces(const ScalarTotal *total) const {
	std::set<const AstNode *> places;
	std::function<void(const AstNode &)> under = [&](const AstNode &node) {
		places.insert(&node);
		for (auto &child : node.children) {
			under(*child);
		}
	};
	if (!total || !root_) {
		return places;
	}
	// The aggregate's argument and filters, the query's conditions (the aggregates of rows of their own among
	// them correlated on these rows) and its options.
	under(*total->aggregate);
	for (auto &part : root_->children) {
		if (part->Is(NodeCode::FILTERS) || part->Is(NodeCode::OPTIONS)) {
			under(*part);
		}
	}
	return places;
}

RowsRead QueryCompiler::BoundRowsRead(const Var &var, const ScalarTotal *total) const {
	RowsRead read;
	// A source the plan does not bind: the reads its query's scope keeps for its alias, members by name.
	// (An existence test's compile writes no query of its own: the query around it names it.)
	// Rows of its own of an enclosing query's variable: that variable's reads made within this query.
	const Var *bound = &var;
	while (!bound->binding && bound->rows_of_enclosing) {
		bound = bound->rows_of_enclosing;
	}
	const plan::Variable *binding = bound->binding;
	const std::map<const AstNode *, plan::Variable::PlaceRead> *places = binding ? &binding->reads_at : nullptr;
	const AstNode *query = root_;
	for (const QueryCompiler *c = outer_; !query && c; c = c->outer_) {
		query = c->root_;
	}
	// The plan that binds the query: the statement's, or that of a query of rows of its own the compile built
	// (Shared::own_rows_plans), whose variables the statement's plan does not hold.
	const plan::BoundPlan *owner = &shared_.plan;
	auto in_plan = [&](const plan::BoundPlan &plan) {
		for (size_t s = 0; !places && query && s < plan.scopes.size(); s++) {
			if (plan.scopes[s].node != query) {
				continue;
			}
			if (&plan != &shared_.plan && (binding = plan.Find(static_cast<int>(s), var.alias))) {
				places = &binding->reads_at;
			}
			auto found = plan.unbound_reads.find(std::make_pair(static_cast<int>(s), var.alias));
			places = places ? places : found != plan.unbound_reads.end() ? &found->second : nullptr;
		}
		owner = places ? &plan : owner;
	};
	if (!places) {
		in_plan(shared_.plan);
	}
	for (auto &built : shared_.own_rows_plans) {
		if (!places && !bound->binding) {
			in_plan(*built);
		}
	}
	if (!places) {
		return read;
	}
	// The places within the sub-queries that read this variable through rows of their own are theirs; those
	// rows are keyed on this variable's key. Rows of its own hold the places within their query alone.
	std::set<const AstNode *> apart, within;
	std::function<void(const AstNode &, std::set<const AstNode *> &)> under = [&](const AstNode &node,
	                                                                              std::set<const AstNode *> &out) {
		out.insert(&node);
		for (auto &child : node.children) {
			under(*child, out);
		}
	};
	auto own_rows = shared_.read_through_own_rows.find(&var);
	for (const AstNode *sub : own_rows == shared_.read_through_own_rows.end() ? std::vector<const AstNode *>()
	                                                                         : own_rows->second) {
		under(*sub, apart);
		ReadKeyOf(var, read);
	}
	if (var.rows_of_enclosing && root_) {
		under(*root_, within);
		ReadKeyOf(var, read);
	}

	// The operands of the comparisons this compile writes field by field (ComparisonForm::KEY_FIELDS and
	// KEY_FIELDS_PAIRED): a key compared so reads the fields, and the key itself where the lookup needs it.
	std::map<const AstNode *, const AstNode *> by_fields;  // operand -> the constant it is looked up by (or null)
	for (auto &compared : decided_.comparisons) {
		const AstNode &node = *compared.first;
		if (compared.second.kind == ComparisonForm::Kind::KEY_FIELDS) {
			bool swapped = compared.second.swapped;
			by_fields[&node.Child(swapped ? 1 : 0)] = &node.Child(swapped ? 0 : 1);
		} else if (compared.second.kind == ComparisonForm::Kind::KEY_FIELDS_PAIRED) {
			by_fields[&node.Child(0)] = nullptr;
			by_fields[&node.Child(1)] = nullptr;
		}
	}
	// The rows of one aggregate (Body::AGGREGATE_ROWS) hold the places OwnRowsPlaces gives; any other query
	// holds every place.
	const std::set<const AstNode *> held = OwnRowsPlaces();
	std::map<const AstNode *, HeldApart> held_apart = AggregatesHeldApart();
	const std::set<const AstNode *> late = LateRowsPlaces(total);
	std::set<const AstNode *> member_rows_read;
	// The keys of the query's grouping and of its aggregates' per(): where keys name entities apart, a
	// variable grouped by is its key and its concept tag (EntityTagsOf).
	std::set<const AstNode *> grouped;
	bool tagged = !var.branches.empty() && KeysNameEntitiesApart(shared_.catalog, var.concept_name);
	std::function<void(const AstNode &)> group_keys = [&](const AstNode &node) {
		for (auto &child : node.children) {
			if (node.Is(NodeCode::GROUPING)) {
				grouped.insert(child->Is(NodeCode::ALIAS) && child->ChildCount() == 1 ? &child->Child(0) : child.get());
			}
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				group_keys(*child);
			}
		}
	};
	if (tagged && root_) {
		group_keys(*root_);
	}
	for (auto &place : *places) {
		if (place.first && owner->OfSource(*place.first)) {
			// A path's joins: read of this variable where a compile registering the path resolves its owner so.
			// (Its own path's join reads its key.)
			auto readers = shared_.path_join_readers.find(place.first);
			bool own_path = binding && binding->node == place.first;
			if (!own_path && (readers == shared_.path_join_readers.end() || !readers->second.count(&var))) {
				continue;
			}
		} else if (own_rows_of_ && root_ && place.first && !held.count(place.first)) {
			continue;
		} else if (!late.empty() && place.first && !late.count(place.first)) {
			// Read by the items alone: a scalar total's rows take only the key a join of theirs may read, never
			// what an aggregate of rows of its own reads.
			if (!held_apart.count(place.first) && (place.second.key || place.second.qualified)) {
				ReadKeyOf(var, read);
				read.tag = read.tag || (place.second.qualified && !var.branches.empty());
			}
			continue;
		} else if (auto apart = held_apart.find(place.first); !own_rows_of_ && apart != held_apart.end()) {
			// An aggregate of rows of its own: this query gives those rows what the plan has them read of its
			// own (AggregateRows::own_rows_reads); the rest is theirs.
			// A total over all the query's rows takes them anew: it reads none of their columns here.
			const AstNode *aggregate = apart->second.aggregate;
			const plan::AggregateRows &rows = apart->second.compile->AggregateRowsOf(*aggregate);
			auto reads = rows.own_rows_reads.find(aggregate);
			auto taken = rows.member_rows.find(aggregate);
			bool total = taken != rows.member_rows.end() && taken->second == plan::AggregateRows::MemberRows::TOTAL;
			if (apart->second.member_rows && reads != rows.own_rows_reads.end() &&
			    member_rows_read.insert(aggregate).second) {
				auto columns = reads->second.columns.find(var.alias);
				if (columns != reads->second.columns.end() && !total) {
					read.columns.insert(columns->second.begin(), columns->second.end());
				}
				// Its rows are correlated on its keys, which this query reads too.
				const std::optional<ApartAggregate> *decided =
				    apart->second.compile->decided_.apart_aggregates->Find(*aggregate);
				for (const AstNode *key : (*decided)->keys) {
					ReadKeyValue(var, *key, read);
				}
			}
			continue;
		}
		if (apart.count(place.first) || (var.rows_of_enclosing && !within.count(place.first))) {
			continue;
		}
		for (auto *node : place.second.key_at) {
			auto compared = by_fields.find(node);
			read.tag = read.tag || grouped.count(node);
			if (compared == by_fields.end() || !var.info) {
				ReadKeyOf(var, read);
				continue;
			}
			KeyLookup lookup = compared->second ? DecideKeyLookup(var, compared->second->value) : KeyLookup();
			for (size_t i = 0; i < var.identity.size(); i++) {
				if (!compared->second || (i < lookup.compared.size() && lookup.compared[i])) {
					read.key_fields.insert(var.identity[i]);
				}
			}
			if (lookup.key) {
				ReadKeyOf(var, read);
			}
		}
		ReadPlaceRecord(var, place.first, place.second, *owner, binding != nullptr, read);
	}
	// The end of a walk this compile binds (SourcesDecision::traversal_binds): its key, and its concept tag
	// where the walk names its nodes "<concept>:<key>".
	for (auto &bind : decided_.traversal_binds) {
		auto walk = vars_.find(bind.traversal);
		if (bind.other == var.alias && vars_.count(var.alias) && &vars_.at(var.alias) == &var && walk != vars_.end()) {
			ReadKeyOf(var, read);
			read.tag = read.tag || (walk->second.qualified_walk && !var.branches.empty());
		}
	}
	return read;
}

std::string QueryCompiler::RenderVarRows(const Var &var, const RowsRead &read, const ScalarTotal *total) {
	if (var.branches.empty()) {
		return var.source_sql;
	}
	BranchColumns decided = DecideBranchColumns(var, read);
	if (shared_.keep_branch_columns) {
		// The rows of a scalar total are printed apart, by its number among the query's.
		std::string name = var.sql_alias + (total ? " under total " + std::to_string(total->index) : "");
		shared_.branch_columns[name] = PrintBranchColumns(name, read, decided);
	}
	std::vector<SharedBranch> shared;
	std::string out;
	for (auto &branch : decided.branches) {
		std::vector<std::string> items;
		for (size_t i = 0; i < decided.names.size(); i++) {
			items.push_back(branch.holds[i] ? sql::Ident(decided.names[i]) : "NULL AS " + sql::Ident(decided.names[i]));
		}
		if (decided.merge && branch.keeps_root_key) {
			shared.push_back({branch.table, branch.key, items, branch.holds});
			continue;
		}
		std::vector<std::string> select;
		if (decided.read_key) {
			select.push_back(sql::Ident(branch.key) + " AS " + sql::Ident(var.key));
		}
		select.insert(select.end(), items.begin(), items.end());
		if (decided.read_tag) {
			select.push_back(sql::Literal(branch.concept_name) + " AS " + sql::Ident(CONCEPT_TAG_COLUMN));
		}
		out += out.empty() ? "SELECT " : " UNION ALL SELECT ";
		for (size_t i = 0; i < select.size(); i++) {
			out += (i ? ", " : "") + select[i];
		}
		out += " FROM " + sql::Ident(branch.table);
	}
	if (decided.merge) {
		// Descendants with keys of their own are entities of their own and follow as they are.
		out = SharedIdentityRows(shared, var.key, decided.names, decided.identity_fields) +
		      (out.empty() ? "" : " UNION ALL " + out);
		WroteOuterJoin();
	}
	return "(" + out + ")";
}

std::set<std::string> RowsRead::All(const std::string &key_column) const {
	std::set<std::string> all = columns;
	all.insert(key_fields.begin(), key_fields.end());
	if (key) {
		all.insert(key_column);
	}
	if (tag) {
		all.insert(CONCEPT_TAG_COLUMN);
	}
	return all;
}

std::string PrintRowsRead(const RowsRead &read) {
	std::string out = std::string("query reads") + (read.key ? " key" : "") + (read.tag ? " tag" : "");
	auto list = [&out](const char *what, const std::set<std::string> &names) {
		if (!names.empty()) {
			out += std::string(" ") + what;
			for (auto &name : names) {
				out += " " + (name == CONCEPT_TAG_COLUMN ? std::string("tag") : name);
			}
		}
	};
	list("fields", read.key_fields);
	list("columns", read.columns);
	return out;
}

std::string PrintBranchColumns(const std::string &alias, const RowsRead &read, const BranchColumns &decided) {
	std::string out = alias + " reads" + (decided.read_key ? " key" : "") + (decided.read_tag ? " tag" : "");
	for (auto &name : decided.names) {
		out += " " + name;
	}
	if (decided.merge) {
		out += ", one row per entity";
		for (size_t i = 0; i < decided.identity_fields.size(); i++) {
			out += (i ? " " : " matched on ") + decided.identity_fields[i];
		}
	}
	out += "\n" + PrintRowsRead(read) + "\n";
	for (auto &branch : decided.branches) {
		out += "branch " + branch.concept_name + " " + branch.table + (decided.read_key ? " key " + branch.key : "");
		for (size_t i = 0; i < decided.names.size(); i++) {
			out += (branch.holds[i] ? " " : " no ") + decided.names[i];
		}
		out += decided.merge && branch.keeps_root_key ? " merged\n" : "\n";
	}
	return out;
}

} // namespace compile

namespace plan {

std::string PrintBranchColumns(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string out;
	CompileWatch watch;
	watch.keep = [](compile::Shared &shared) { shared.keep_branch_columns = true; };
	watch.written = [&out](const compile::Shared &shared, const AstNode &) {
		for (auto &entry : shared.branch_columns) {
			out += entry.second;
		}
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

} // namespace plan
} // namespace sovra
