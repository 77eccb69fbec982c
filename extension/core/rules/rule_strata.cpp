// A stratum planned: its head relations, the catalog its queries compile against, the rewrite of each unit,
// and the entity rules.
#include "rule_eval.hpp"
#include "rule_roads.hpp"

#include "bound_primitives.hpp"
#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

namespace sovra {
namespace rule_internal {

namespace {

// The kinds of value the check of a head value tells apart; the others are not judged.
// (in this order: the kinds before TEXT are the ones a column of is judged)
enum class ValueKind { INTEGER, REAL, DECIMAL, BOOLEAN, TEXT, TEMPORAL, OTHER };

ValueKind KindOfType(const std::string &type, int &scale) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER",   "BIGINT", "HUGEINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
	static const std::set<std::string> temporal = {"DATE", "TIME", "TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS",
	                                               "TIMESTAMP_NS", "TIMESTAMP WITH TIME ZONE", "TIME WITH TIME ZONE",
	                                               "INTERVAL"};
	scale = 0;
	if (integers.count(type)) {
		return ValueKind::INTEGER;
	}
	if (type == "FLOAT" || type == "DOUBLE") {
		return ValueKind::REAL;
	}
	if (type.compare(0, 8, "DECIMAL(") == 0) {
		size_t comma = type.find(',');
		scale = comma == std::string::npos ? 0 : std::atoi(type.c_str() + comma + 1);
		return ValueKind::DECIMAL;
	}
	if (type == "BOOLEAN") {
		return ValueKind::BOOLEAN;
	}
	if (type == "VARCHAR") {
		return ValueKind::TEXT;
	}
	if (temporal.count(type)) {
		return ValueKind::TEMPORAL;
	}
	return ValueKind::OTHER; // lists, structs, the type of NULL, extension types: not judged
}

// Whether a column of type `column` holds every value of type `value` as it is, by their kinds: an
// integer of any width goes into an integer column (see HoldsEveryInteger).
bool HoldsAsItIs(const std::string &column, const std::string &value) {
	int column_scale = 0, value_scale = 0;
	ValueKind c = KindOfType(column, column_scale);
	ValueKind v = KindOfType(value, value_scale);
	if (v == ValueKind::OTHER || v == c) {
		return true;
	}
	switch (c) {
	case ValueKind::INTEGER:
		return v == ValueKind::DECIMAL && value_scale == 0;
	case ValueKind::REAL:
	case ValueKind::DECIMAL:
		return v == ValueKind::INTEGER || v == ValueKind::REAL || v == ValueKind::DECIMAL;
	case ValueKind::BOOLEAN:
		return false;
	default:
		return true; // a text, a time or another column: not judged here
	}
}

// The width in bits of an integer type and whether it is signed; 0 for any other type.
int IntegerWidth(const std::string &type, bool &is_signed) {
	static const std::map<std::string, int> widths = {{"TINYINT", 8},   {"SMALLINT", 16},  {"INTEGER", 32},
	                                                  {"BIGINT", 64},   {"HUGEINT", 128},  {"UTINYINT", -8},
	                                                  {"USMALLINT", -16}, {"UINTEGER", -32}, {"UBIGINT", -64},
	                                                  {"UHUGEINT", -128}};
	auto found = widths.find(type);
	if (found == widths.end()) {
		is_signed = false;
		return 0;
	}
	is_signed = found->second > 0;
	return std::abs(found->second);
}

// Whether an integer column of type `column` holds every value of the integer type `value` (false for a
// narrower column, or one without the sign the value may have: some values only fit).
bool HoldsEveryInteger(const std::string &column, const std::string &value) {
	bool column_signed = false, value_signed = false;
	int column_width = IntegerWidth(column, column_signed);
	int value_width = IntegerWidth(value, value_signed);
	if (!column_width || !value_width) {
		return true;
	}
	if (column_signed == value_signed) {
		return column_width >= value_width;
	}
	return column_signed && column_width > value_width;
}

} // namespace

namespace {

// The tables a unit reads and writes (lower case).
std::set<std::string> UnitTables(const Unit &unit) {
	std::set<std::string> tables {Lower(unit.relation.table)};
	for (auto &occurrence : unit.occurrences) {
		tables.insert(Lower(occurrence.table));
	}
	tables.erase(std::string());
	return tables;
}

} // namespace

bool Evaluator::KeptFit(const Unit &unit, const std::string &check) {
	HeadValueVerdicts *kept = options_.head_value_verdicts;
	if (!kept) {
		return false;
	}
	if (!definitions_) {
		// The definitions of the tables the rules read and write, as this transaction reads them: a table
		// altered or made again, by any connection, changes its text. One read for every rule, that never
		// fails (a name that is a view or a query's own relation is not found, and its checks are made).
		std::set<std::string> tables;
		for (auto &rule : analysed_) {
			for (auto &each : rule.units) {
				auto more = UnitTables(each);
				tables.insert(more.begin(), more.end());
			}
		}
		std::string names;
		for (auto &table : tables) {
			names += (names.empty() ? "" : ", ") + sql::Literal(table);
		}
		definitions_ = std::string();
		if (!names.empty()) {
			auto rows = sql_.Query("SELECT lower(table_name), sql FROM duckdb_tables() WHERE database_name <> 'temp' AND "
			                       "lower(table_name) IN (" + names + ") ORDER BY 1, 2");
			std::set<std::string> twice;
			for (auto &row : rows) {
				if (row.size() < 2 || !row[0] || !row[1]) {
					defined_tables_.clear();
					definitions_ = std::string();
					twice.clear();
					context_.definitions_read.clear();
					break;
				}
				if (!defined_tables_.insert(*row[0]).second) {
					twice.insert(*row[0]);
				}
				context_.definitions_read[*row[0]] = *row[1];
				*definitions_ += *row[0] + "\x01" + *row[1] + "\x02";
			}
			for (auto &name : twice) {
				context_.definitions_read.erase(name);
			}
		}
		if (kept->definitions != *definitions_) {
			kept->fit.clear();
			kept->definitions = *definitions_;
		}
	}
	return !definitions_->empty() && kept->fit.count(check) > 0;
}

void Evaluator::KeepFit(const Unit &unit, const std::string &check) {
	HeadValueVerdicts *kept = options_.head_value_verdicts;
	if (!kept || !definitions_ || definitions_->empty() || kept->definitions != *definitions_) {
		return;
	}
	for (auto &table : UnitTables(unit)) {
		if (!defined_tables_.count(table)) {
			return; // a view or a relation of the query itself: its definition is not followed here
		}
	}
	kept->fit.insert(check);
}

void Evaluator::CheckHeadValueType(const Unit &unit, const AstNode *value, const std::string &rows,
                                   const std::string &value_column, const std::string &table,
                                   const std::string &column, const std::string &path) {
	if (!value || value->Is(NodeCode::CONSTANT)) {
		return;
	}
	// Bound, not run: the type of the value as the unit's statement computes it, and (once per
	// evaluation) the column's, in one statement. A verdict of fit is kept until the statement or a
	// table's definition moves.
	std::string key = Lower(table) + "\x01" + Lower(column);
	std::string check = rows + "\x02" + value_column + "\x02" + key;
	if (KeptFit(unit, check)) {
		return;
	}
	auto known = column_types_.find(key);
	int scale = 0;
	if (known != column_types_.end() && KindOfType(known->second, scale) >= ValueKind::TEXT) {
		return; // a column of a kind not judged here
	}
	std::string select = "SELECT \"__v\"." + Ident(value_column);
	std::string from = " FROM (" + rows + ") AS \"__v\"";
	if (known == column_types_.end()) {
		select += ", \"__t\"." + Ident(column);
		from += ", " + Ident(table) + " AS \"__t\"";
	}
	// The statement of the rule's rows may not bind (a value of one type computed with one of another) or,
	// read, may fail on a row (a cast some value does not convert by): the rule's own error, named as one
	// the road meets is.
	auto query = [&](const std::string &statement) {
		try {
			return sql_.Query(statement);
		} catch (const RuleError &) {
			throw;
		} catch (const std::exception &error) {
			if (options_.interrupted && options_.interrupted()) {
				throw;
			}
			RefuseNaming(kEvaluate, RulesNamed().Text("evaluating the rules ").Rule(unit.rule->name).Text(
			                            " of " + path + " failed: " + error.what()));
		}
	};
	std::vector<SqlRunner::Row> described = query("SELECT column_type FROM (DESCRIBE " + select + from + ")");
	if (described.empty() || described.size() != (known == column_types_.end() ? 2u : 1u)) {
		return;
	}
	for (auto &row : described) {
		if (row.empty() || !row[0]) {
			return;
		}
	}
	if (known == column_types_.end()) {
		known = column_types_.emplace(key, *described[1][0]).first;
	}
	const std::string &column_type = known->second;
	const std::string &value_type = *described[0][0];
	RefusalSubject subject;
	subject.kind = "unfit value";
	subject.rule = unit.rule->name;
	subject.path = path;
	subject.column = column;
	subject.value_type = value_type;
	subject.column_type = column_type;
	if (!HoldsAsItIs(column_type, value_type)) {
		RefuseNaming(kEvaluate,
		             RulesNamed().Text("the rule ").Rule(unit.rule->name).Text(
		                 " gives " + path + " values of type " + value_type + ", which its column \"" + column +
		                 "\" of type " + column_type + " cannot hold as they are"),
		             std::move(subject));
	}
	if (HoldsEveryInteger(column_type, value_type)) {
		KeepFit(unit, check);
		return;
	}
	// An integer column narrower than the value (one adopted or altered so): its values are read, and
	// the first the column cannot hold is refused, naming the rule. (A recursive rule's values found in
	// later rounds are not read here: the database refuses them as it writes them.)
	if (!sql::IsValidTypeText(column_type)) {
		return;
	}
	std::string v = sql::Qualified("__v", value_column);
	auto unfit = query("SELECT CAST(" + v + " AS VARCHAR) FROM (" + rows + ") AS \"__v\" WHERE " + v +
	                   " IS NOT NULL AND TRY_CAST(" + v + " AS " + column_type + ") IS NULL LIMIT 1");
	if (!unfit.empty() && !unfit[0].empty() && unfit[0][0]) {
		RefuseNaming(kEvaluate,
		             RulesNamed().Text("the rule ").Rule(unit.rule->name).Text(
		                 " gives " + path + " the value " + *unfit[0][0] + " of type " + value_type +
		                 ", which its column \"" + column + "\" of type " + column_type + " cannot hold"),
		             std::move(subject));
	}
}

void Evaluator::CheckHeadValueTypes(const HeadRelation &head, const Unit &unit, const std::string &rows) {
	const Relation &r = head.relation;
	std::string value_column = "__c" + std::to_string(head.row_columns.size() - 1);
	switch (r.kind) {
	case StorageKind::PROPERTY_COLUMN:
		CheckHeadValueType(unit, unit.head->value, rows, value_column, r.table, r.column, r.path);
		break;
	case StorageKind::BRIDGE_JV:
		CheckHeadValueType(unit, unit.head->value, rows, value_column, r.table, head.row_columns.back(), r.path);
		break;
	case StorageKind::BRIDGE_JT:
		if (head.has_value && unit.kind == HeadKind::WEIGHTED_RELATIONSHIP) {
			CheckHeadValueType(unit, unit.head->value, rows, value_column, r.table, head.row_columns.back(), r.path);
		}
		break;
	default:
		break; // the value is an entity's key
	}
}

HeadRelation Evaluator::PlanRelation(const RelationKey &key) {
	HeadRelation head;
	for (auto &rule : analysed_) {
		for (auto &unit : rule.units) {
			if (unit.relation.key != key) {
				continue;
			}
			if (head.units.empty()) {
				head.relation = unit.relation;
			}
			head.units.push_back(&unit);
			if (!head.semiring && unit.rule->text->semiring) {
				head.semiring = unit.rule->text->semiring;
			}
		}
	}
	const Relation &r = head.relation;
	bool all_true = true;
	for (auto *unit : head.units) {
		all_true = all_true && unit->kind == HeadKind::PROPERTY && IsTrueConstant(unit->head->value);
		if (unit->kind == HeadKind::WEIGHTED_RELATIONSHIP) {
			head.has_value = true;
		}
	}
	switch (r.kind) {
	case StorageKind::PROPERTY_COLUMN:
	case StorageKind::FK_COLUMN:
	case StorageKind::FKT_COLUMN:
		head.row_columns = {"k", "v"};
		head.has_value = true;
		head.flag = r.kind == StorageKind::PROPERTY_COLUMN && all_true;
		break;
	case StorageKind::BRIDGE_JT: {
		const MappingText &m = r.relationship->mapping;
		head.row_columns = {m.source_column, m.target_column};
		head.row_columns.insert(head.row_columns.end(), m.index_columns.begin(), m.index_columns.end());
		if (head.has_value) {
			head.row_columns.push_back(m.value_column);
		}
		break;
	}
	case StorageKind::BRIDGE_JV: {
		const MappingText &m = r.relationship->mapping;
		head.row_columns = {m.source_column};
		head.row_columns.insert(head.row_columns.end(), m.index_columns.begin(), m.index_columns.end());
		head.row_columns.push_back(m.target_column);
		break;
	}
	case StorageKind::ENTITY:
		break;
	}
	if (head.semiring && !head.has_value) {
		head.semiring.reset(); // sets of rows: union
	}
	return head;
}

void Evaluator::CreateWorkingTables(HeadRelation &head, bool delta, bool defer) {
	head.delta_table = context_.TempName("delta");
	head.new_table = context_.TempName("new");
	head.all_table = head.new_table + "_all";
	head.delta_member = "__sovra_rule_delta_" + std::to_string(context_.table_counter++);
	if (!delta) {
		return;
	}
	const Relation &r = head.relation;
	std::string select;
	if (r.IsColumn()) {
		select = "SELECT " + Ident(r.key_column) + " AS \"k\", " + Ident(r.column) + " AS \"v\"";
	} else {
		for (auto &column : head.row_columns) {
			select += (select.empty() ? "SELECT " : ", ") + Ident(column);
		}
	}
	std::string make = "CREATE OR REPLACE TEMP TABLE " + Ident(head.delta_table) + " AS " + select + " FROM " +
	                   Ident(r.table) + " LIMIT 0";
	if (defer) {
		deferred_deltas_[head.delta_table] = std::move(make);
		return;
	}
	sql_.Query(make);
	context_.made.insert(head.delta_table);
}

void Evaluator::MakeDelta(const HeadRelation &head) {
	auto found = deferred_deltas_.find(head.delta_table);
	if (found == deferred_deltas_.end()) {
		return;
	}
	std::string make = std::move(found->second);
	deferred_deltas_.erase(found);
	sql_.Query(make);
	context_.made.insert(head.delta_table);
}

std::vector<std::string> Evaluator::RowColumnTypes(const HeadRelation &head) {
	std::vector<std::string> types;
	if (!head.relation.IsColumn()) {
		const HeadTableShape &shape = context_.ShapeOf(head.relation.table);
		for (auto &column : head.row_columns) {
			auto at = std::find_if(shape.columns.begin(), shape.columns.end(),
			                       [&](const std::pair<std::string, std::string> &c) { return c.first == Lower(column); });
			if (at == shape.columns.end()) {
				types.clear();
				break;
			}
			types.push_back(at->second);
		}
		if (!types.empty()) {
			return types;
		}
	}
	MakeDelta(head);
	for (auto &row : context_.TypesOf(head.delta_table)) {
		if (row.empty() || !row[0]) {
			return {};
		}
		types.push_back(*row[0]);
	}
	return types;
}

std::vector<Evaluator::BridgeCall> Evaluator::BridgeCalls(const Unit &unit) const {
	std::vector<BridgeCall> calls;
	const AstNode *filters = unit.rule->text->body->FindChild(NodeCode::FILTERS);
	if (!filters) {
		return calls;
	}
	const Scope &scope = ScopeOf(unit);
	std::vector<const AstNode *> pending;
	for (auto &child : filters->children) {
		pending.push_back(child.get());
	}
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::CONJUNCTION)) {
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
			continue;
		}
		if (!node->Is(NodeCode::RELATIONSHIP_CALL) && !node->Is(NodeCode::WEIGHTED_CALL)) {
			continue;
		}
		auto source = scope.find(node->value);
		if (source == scope.end() || node->ChildCount() == 0 || !node->Child(0).Is(NodeCode::CONSTANT) ||
		    !node->Child(0).name.empty() || !scope.count(node->Child(0).value)) {
			continue;
		}
		auto relation = ResolveMember(catalog_, source->second, node->name);
		if (!relation || relation->kind != StorageKind::BRIDGE_JT) {
			continue;
		}
		const MappingText &m = relation->relationship->mapping;
		if (m.source_qualified || m.target_qualified) {
			continue;
		}
		if (!catalog_.OtherBridges(source->second, node->name).empty()) {
			continue; // its rows live in several bridges, which the compile reads together
		}
		if (node->Is(NodeCode::RELATIONSHIP_CALL) && node->ChildCount() != 1) {
			continue; // optional or otherwise marked calls keep their own form
		}
		if (node->Is(NodeCode::WEIGHTED_CALL) &&
		    (m.value_column.empty() || node->ChildCount() != 2 + m.index_columns.size())) {
			continue;
		}
		calls.push_back(BridgeCall {node, *relation, DeltaAtom::Call(relation->key, node->offset)});
	}
	std::sort(calls.begin(), calls.end(),
	          [](const BridgeCall &a, const BridgeCall &b) { return a.node->offset < b.node->offset; });
	return calls;
}

std::string Evaluator::BridgeConceptName(const RelationKey &relation_key, bool delta) const {
	auto &names = delta ? delta_bridge_concepts_ : bridge_concepts_;
	auto it = names.find(relation_key);
	return it == names.end() ? std::string() : it->second;
}

void Evaluator::AddBridgeConcept(CatalogData &data, const Relation &relation, const std::string &table, bool with_value,
                      bool delta) {
	auto &names = delta ? delta_bridge_concepts_ : bridge_concepts_;
	if (names.count(relation.key)) {
		return;
	}
	const MappingText &m = relation.relationship->mapping;
	std::string name = "__sovra_rule_bridge_" + std::to_string(context_.table_counter++);
	names[relation.key] = name;
	const RelationshipInfo &over = *relation.relationship;
	stratum_additions_ += "b\x01" + name + "\x01" + table + "\x01" + (with_value ? "v" : "") + "\x01" +
	                      (delta ? "d" : "") + "\x01" + WriteMappingText(m) + "\x01" + over.source + "\x01" +
	                      over.target + "\x02";
	ConceptInfo info;
	info.name = name;
	info.table = table;
	info.key_columns = {m.source_column};
	data.concepts[name] = info;
	std::vector<std::string> columns = m.index_columns;
	if (with_value && !m.value_column.empty()) {
		columns.push_back(m.value_column);
	}
	for (auto &column : columns) {
		data.properties[{name, "__c_" + column}] = PropertyInfo {name, "__c_" + column, column};
	}
	const RelationshipInfo &rel = *relation.relationship;
	for (int end = 0; end < 2; end++) {
		RelationshipInfo link;
		link.source = name;
		link.member = end == 0 ? "__src" : "__tgt";
		link.target = end == 0 ? rel.source : rel.target;
		link.mapping_text = "FK:" + (end == 0 ? m.source_column : m.target_column);
		link.mapping = ReadMappingText(link.mapping_text, link.target, kEvaluate);
		data.relationships[{name, link.member}] = link;
	}
	if (delta) {
		// Rows of a delta come from rows whose ends were keys: the bridge's keys hold for them too.
		std::vector<ForeignKeyEntry> copies;
		for (auto &fk : data.foreign_keys) {
			if (Lower(fk.child_table) == Lower(m.table) &&
			    (Lower(fk.child_column) == Lower(m.source_column) || Lower(fk.child_column) == Lower(m.target_column))) {
				ForeignKeyEntry copy = fk;
				copy.child_table = table;
				copies.push_back(copy);
			}
		}
		data.foreign_keys.insert(data.foreign_keys.end(), copies.begin(), copies.end());
	}
}

CatalogSnapshot Evaluator::StratumCatalog(const std::vector<HeadRelation> &heads, bool recursive) {
	auto data = std::make_shared<CatalogData>(catalog_.Data());
	stratum_additions_.clear();
	bridge_concepts_.clear();
	delta_bridge_concepts_.clear();
	for (auto &head : heads) {
		for (auto *unit : head.units) {
			for (auto &call : BridgeCalls(*unit)) {
				AddBridgeConcept(*data, call.relation, call.relation.table, true, false);
			}
		}
	}
	for (auto &head : heads) {
		if (!recursive) {
			break;
		}
		const Relation &r = head.relation;
		if (r.kind == StorageKind::BRIDGE_JT) {
			AddBridgeConcept(*data, r, head.delta_table, head.has_value, true);
		}
		RelationshipInfo info;
		info.member = head.delta_member;
		switch (r.kind) {
		case StorageKind::PROPERTY_COLUMN:
			info.source = r.owner_concept;
			info.mapping_text = "JV:" + head.delta_table + ":k:v";
			break;
		case StorageKind::FK_COLUMN:
			info.source = r.owner_concept;
			info.target = r.relationship->target;
			info.mapping_text = "JT:" + head.delta_table + ":k:v";
			break;
		case StorageKind::FKT_COLUMN:
			info.source = r.owner_concept;
			info.target = r.relationship->target;
			info.mapping_text = "JT:" + head.delta_table + ":v:k";
			break;
		case StorageKind::BRIDGE_JT:
		case StorageKind::BRIDGE_JV: {
			MappingText m = r.relationship->mapping;
			m.table = head.delta_table;
			m.keyed = false;  // a working table of its own
			if (!head.has_value) {
				m.value_column.clear();
			}
			info.source = r.owner_concept;
			info.target = r.relationship->target;
			info.mapping_text = WriteMappingText(m);
			break;
		}
		case StorageKind::ENTITY:
			continue;
		}
		info.mapping = ReadMappingText(info.mapping_text, info.target, kEvaluate);
		stratum_additions_ += "r\x01" + info.source + "\x01" + info.member + "\x01" + info.target + "\x01" +
		                      info.mapping_text + "\x02";
		data->relationships[{info.source, info.member}] = info;
		if (r.kind == StorageKind::BRIDGE_JT || r.kind == StorageKind::BRIDGE_JV) {
			// A subtype's bridge is read, beside its ancestors' own, through variables of those ancestors
			// too: its delta is found through them as well.
			for (auto &ancestor : catalog_.Ancestors(r.owner_concept)) {
				RelationshipInfo above = info;
				above.source = ancestor;
				data->relationships.emplace(std::make_pair(ancestor, info.member), std::move(above));
			}
		}
	}
	// What was added names the stratum's catalog for the kept bodies (the rest is catalog_'s content).
	catalog_additions_[data.get()] = stratum_additions_;
	return CatalogSnapshot(data, catalog_.Version());
}

NodeRewrite Evaluator::UnitRewrite(const Unit &unit, const std::vector<BridgeCall> &calls, const DeltaAtom *delta_atom,
                        const std::map<RelationKey, const HeadRelation *> &by_key,
                        std::shared_ptr<NodeRewrite> &self) const {
	std::map<const AstNode *, std::string> renamed;
	if (delta_atom) {
		for (auto &occurrence : unit.occurrences) {
			if (occurrence.atom == *delta_atom) {
				renamed[occurrence.node] = by_key.at(occurrence.key)->delta_member;
			}
		}
	}
	struct Bridged {
		std::string alias;
		std::vector<std::string> columns; // value column, then index columns
		bool value_read = false;          // the value is a value variable read from the row itself
	};
	std::map<const AstNode *, Bridged> bridged;
	// A value variable a weighted call stands for is the bridge row's value column wherever the rule reads
	// it, as the call binds it in a query: a row whose value is missing is still a row of the relationship.
	// (Bound by an equality instead, "x = row.value" would keep only the rows with a value.) A semiring's rule
	// leaves a missing weight out, as its zero does.
	std::map<std::string, std::string> value_columns;
	std::string extra_sources;
	std::string delta_source;
	for (size_t idx = 0; idx < calls.size(); idx++) {
		bool delta = delta_atom && calls[idx].atom == *delta_atom;
		std::string concept_name = BridgeConceptName(calls[idx].relation.key, delta);
		if (concept_name.empty()) {
			continue;
		}
		std::string alias = "__sovra_b" + std::to_string(idx);
		const MappingText &m = calls[idx].relation.relationship->mapping;
		Bridged entry {alias, {}};
		if (calls[idx].node->Is(NodeCode::WEIGHTED_CALL)) {
			entry.columns.push_back(m.value_column);
			entry.columns.insert(entry.columns.end(), m.index_columns.begin(), m.index_columns.end());
			const AstNode *value = plan::WeightedValue(*calls[idx].node);
			if (value && !unit.rule->text->semiring && !value_columns.count(value->name)) {
				value_columns[value->name] = WriteNode(NodeCode::COLUMN, "__c_" + m.value_column, alias);
				entry.value_read = true;
			}
		}
		bridged[calls[idx].node] = entry;
		renamed.erase(calls[idx].node);
		if (delta) {
			// The delta's rows come first: a recursive statement joins in the order written.
			delta_source = WriteNode(NodeCode::VARIABLE, alias, concept_name);
		} else {
			extra_sources += WriteNode(NodeCode::VARIABLE, alias, concept_name);
		}
	}
	const AstNode *sources = unit.rule->text->body->FindChild(NodeCode::SOURCES);
	self = std::make_shared<NodeRewrite>();
	NodeRewrite *rewrite = self.get();
	*self = [renamed, bridged, value_columns, extra_sources, delta_source, sources,
	         rewrite](const AstNode &node) -> std::optional<std::string> {
		if (node.Is(NodeCode::VARIABLE) && node.value == "Primitive") {
			auto column = value_columns.find(node.name);
			if (column != value_columns.end()) {
				return column->second;
			}
		}
		if (&node == sources) {
			std::vector<std::string> children;
			if (!delta_source.empty()) {
				children.push_back(delta_source);
			}
			for (auto &child : node.children) {
				// A value variable read as a row's column is no source of its own.
				if (!(child->Is(NodeCode::VARIABLE) && child->value == "Primitive" && value_columns.count(child->name))) {
					children.push_back(WriteTree(*child, *rewrite));
				}
			}
			children.push_back(extra_sources);
			return WriteNode(node.code, node.name, node.value, children);
		}
		auto b = bridged.find(&node);
		if (b != bridged.end()) {
			const std::string &alias = b->second.alias;
			std::vector<std::string> conjuncts = {
			    WriteNode(NodeCode::RELATIONSHIP_CALL, "__src", alias, {WriteNode(NodeCode::CONSTANT, "", node.value)}),
			    WriteNode(NodeCode::RELATIONSHIP_CALL, "__tgt", alias,
			              {WriteNode(NodeCode::CONSTANT, "", node.Child(0).value)})};
			// A weighted call's value and index values equal the bridge row's columns (a
			// primitive variable standing there is bound to the column).
			for (size_t idx = b->second.value_read ? 1 : 0; idx < b->second.columns.size(); idx++) {
				conjuncts.push_back(WriteNode(NodeCode::BINARY, "=", "",
				                              {WriteTree(node.Child(idx + 1), *rewrite),
				                               WriteNode(NodeCode::COLUMN, "__c_" + b->second.columns[idx], alias)}));
			}
			std::string out = conjuncts[0];
			for (size_t idx = 1; idx < conjuncts.size(); idx++) {
				out = WriteNode(NodeCode::CONJUNCTION, "&", "", {out, conjuncts[idx]});
			}
			return out;
		}
		auto it = renamed.find(&node);
		if (it == renamed.end()) {
			return std::nullopt;
		}
		std::vector<std::string> children;
		for (auto &child : node.children) {
			children.push_back(WriteTree(*child, *rewrite));
		}
		return WriteNode(node.code, it->second, node.value, children);
	};
	return *self;
}

int64_t Evaluator::Written(const HeadRelation &head) {
	const Relation &r = head.relation;
	if (r.IsColumn()) {
		return CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table) + " WHERE " + Ident(r.column) +
		                         (head.flag ? " IS TRUE" : " IS NOT NULL"));
	}
	return CountOf(sql_, "SELECT count(*) FROM " + Ident(r.table));
}

std::vector<std::pair<std::string, std::string>> Evaluator::IdentityFields(const Relation &r,
                                                                         const std::vector<std::string> &columns) const {
	auto written = [&](const std::string &name) -> const std::string * {
		auto it = std::find_if(columns.begin(), columns.end(),
		                       [&](const std::string &column) { return Lower(column) == Lower(name); });
		return it == columns.end() ? nullptr : &*it;
	};
	const auto key = EntityKeyOf(r);
	if (key.size() == 1) {
		if (const std::string *field = written(key[0])) {
			return {{key[0], *field}};
		}
	}
	const ConceptInfo *info = catalog_.FindConcept(r.concept_name);
	if (!info || info->key_columns.size() < 2) {
		return {};
	}
	std::vector<std::pair<std::string, std::string>> fields;
	for (auto &column : info->key_columns) {
		const std::string *field = written(column);
		if (!field) {
			return {};
		}
		fields.emplace_back(column, *field);
	}
	return fields;
}

EntityKey Evaluator::EntityKeyOf(const Relation &r) const {
	const ConceptInfo *info = catalog_.FindConcept(r.concept_name);
	if (!info || info->key_columns.size() < 2) {
		return {r.key_column};
	}
	// An identity of several fields, one of them named as the key column: that field names no entity alone.
	auto named = [&](const std::string &column) { return Lower(column) == Lower(r.key_column); };
	if (std::none_of(info->key_columns.begin(), info->key_columns.end(), named)) {
		return {r.key_column};
	}
	return info->key_columns;
}

void Evaluator::RefuseRepeatedEntities(const Unit &unit, const std::string &rows,
                                       const std::vector<std::pair<std::string, std::string>> &identity,
                                       const std::vector<std::string> &columns) {
	std::vector<std::string> others;
	for (auto &column : columns) {
		auto names = [&](const std::pair<std::string, std::string> &field) { return field.second == column; };
		if (std::none_of(identity.begin(), identity.end(), names)) {
			others.push_back(column);
		}
	}
	if (identity.empty() || others.empty()) {
		return;
	}
	// One key is one entity: the rule's rows (distinct) holding a key twice give a field of it two values,
	// which its row cannot hold (the insert would stop at the key, an update would keep either).
	std::string keys, known, text;
	for (auto &field : identity) {
		std::string column = Ident(field.second);
		keys += (keys.empty() ? "" : ", ") + column;
		known += (known.empty() ? "" : " AND ") + column + " IS NOT NULL";
		text += (text.empty() ? "" : " || ', ' || ") + std::string("CAST(") + column + " AS VARCHAR)";
	}
	if (identity.size() > 1) {
		text = "('(' || " + text + " || ')')";
	}
	auto clash = sql_.Query("SELECT " + text + " FROM " + Ident(rows) + " WHERE " + known + " GROUP BY " + keys +
	                        " HAVING count(*) > 1 ORDER BY " + keys + " LIMIT 1");
	if (clash.empty() || clash[0].empty() || !clash[0][0]) {
		return;
	}
	std::string fields;
	for (auto &column : others) {
		fields += (fields.empty() ? "" : ", ") + column;
	}
	RefusalSubject subject;
	subject.kind = "entity conflict";
	subject.path = unit.relation.path;
	subject.key = *clash[0][0];
	RefuseNaming(kEvaluate,
	             RulesNamed()
	                 .Text("the rule ")
	                 .Rule(unit.rule->name)
	                 .Text(" makes the " + unit.relation.path + " of key " + *clash[0][0] +
	                       " more than once with different values of " + fields + ", which hold one value for each " +
	                       unit.relation.path + ". Make the rule give one value for each key (an aggregate of the "
	                       "values, e.g. aggregates.max(<value>).per(<the key's values>)), or put the field into the "
	                       "entity's identity"),
	             std::move(subject));
}

void Evaluator::RefuseEntityClash(const DerivedEntities &earlier, const DerivedEntities &later) {
	if (earlier.identity.empty() || later.identity.empty() || earlier.identity.size() != later.identity.size()) {
		return;
	}
	auto in_identity = [](const DerivedEntities &rows, const std::string &column) {
		return std::any_of(rows.identity.begin(), rows.identity.end(),
		                   [&](const std::pair<std::string, std::string> &field) { return field.second == column; });
	};
	// The entities both give: their identities' fields, matched by the identity column they write.
	std::string same, keys, known, text;
	for (auto &field : earlier.identity) {
		auto other = std::find_if(later.identity.begin(), later.identity.end(),
		                          [&](const std::pair<std::string, std::string> &f) { return Lower(f.first) == Lower(field.first); });
		if (other == later.identity.end()) {
			return;
		}
		std::string column = sql::Qualified("__a", field.second);
		same += (same.empty() ? "" : " AND ") + column + " = " + sql::Qualified("__b", other->second);
		keys += (keys.empty() ? "" : ", ") + column;
		known += " AND " + column + " IS NOT NULL";
		text += (text.empty() ? "" : " || ', ' || ") + std::string("CAST(") + column + " AS VARCHAR)";
	}
	if (earlier.identity.size() > 1) {
		text = "('(' || " + text + " || ')')";
	}
	auto shown = [](const std::string &value) {
		return "CASE WHEN " + value + " IS NULL THEN 'NULL' WHEN typeof(" + value + ") = 'VARCHAR' THEN '''' || " +
		       "CAST(" + value + " AS VARCHAR) || '''' ELSE CAST(" + value + " AS VARCHAR) END";
	};
	for (auto &column : earlier.columns) {
		if (in_identity(earlier, column)) {
			continue;
		}
		auto other = std::find_if(later.columns.begin(), later.columns.end(),
		                          [&](const std::string &c) { return Lower(c) == Lower(column); });
		if (other == later.columns.end() || in_identity(later, *other)) {
			continue;
		}
		// Each rule's rows hold one row for each key (RefuseRepeatedEntities): a key both give with two
		// values of the field is an entity the two rules cannot both write.
		std::string a = sql::Qualified("__a", column), b = sql::Qualified("__b", *other);
		auto clash = sql_.Query("SELECT " + text + ", " + shown(a) + ", " + shown(b) + " FROM " + Ident(earlier.rows) +
		                        " AS \"__a\" JOIN " + Ident(later.rows) + " AS \"__b\" ON " + same + " WHERE " + a +
		                        " IS DISTINCT FROM " + b + known + " ORDER BY " + keys + " LIMIT 1");
		if (clash.empty() || clash[0].size() < 3 || !clash[0][0] || !clash[0][1] || !clash[0][2]) {
			continue;
		}
		const std::string &path = later.unit->relation.path;
		const std::string &key = *clash[0][0];
		RefusalSubject subject;
		subject.kind = "entity conflict";
		subject.path = path;
		subject.key = key;
		RulesNamed named;
		const std::string &first = earlier.unit->rule->name, &second = later.unit->rule->name;
		if (first == second) {
			named.Text("the rule ").Rule(first).Text(" gives " + path + "." + column + " more than one value for the key " +
			                                         key + ": " + *clash[0][1] + " and " + *clash[0][2]);
		} else {
			named.Text("the rules give " + path + "." + column + " more than one value for the key " + key + ": " +
			           *clash[0][1] + " by ")
			    .Rule(first)
			    .Text(" and " + *clash[0][2] + " by ")
			    .Rule(second);
		}
		RefuseNaming(kEvaluate,
		             named.Text("; a " + path + " holds one value of " + column + ". Make the rules agree (give " +
		                        column + " in one of them, or the same value in each), or put " + column +
		                        " into the entity's identity"),
		             std::move(subject));
	}
}

int64_t Evaluator::EvaluateEntities(const RelationKey &key) {
	int64_t written = 0;
	const Relation *relation = nullptr;
	// The keys of the entities the rules derive now, and of those this pass inserted.
	std::string derived = context_.TempName("derived_entities");
	std::string created = context_.TempName("created_entities");
	bool keyed = false;
	std::vector<DerivedEntities> kept;
	for (auto &rule : analysed_) {
		for (auto &unit : rule.units) {
			if (unit.relation.key != key) {
				continue;
			}
			HeadRelation head;
			head.relation = unit.relation;
			std::string tree = UnitTree(head, unit, NodeRewrite());
			std::string body = Compile(tree, catalog_, unit);
			const Relation &r = unit.relation;
			std::vector<std::string> columns;
			for (size_t idx = 0; idx < unit.head->fields.size(); idx++) {
				columns.push_back(unit.head->fields[idx].first);
				CheckHeadValueType(unit, unit.head->fields[idx].second, body, "__c" + std::to_string(idx), r.table,
				                   columns.back(), r.path + "." + columns.back());
			}
			std::string rows = context_.TempName("entities");
			sql_.Query(entity_statements::Derive(rows, columns, body));
			std::string fresh = context_.TempName("fresh_entities");
			auto identity = IdentityFields(r, columns);
			RefuseRepeatedEntities(unit, rows, identity, columns);
			DerivedEntities derived_rows {&unit, rows, identity, columns};
			for (auto &earlier : kept) {
				RefuseEntityClash(earlier, derived_rows);
			}
			std::string update = entity_statements::Update(r.table, rows, identity, columns);
			if (!update.empty()) {
				sql_.Query(update);
			}
			sql_.Query(entity_statements::Fresh(r.table, rows, fresh, identity, columns));
			sql_.Query(entity_statements::Insert(r.table, fresh, columns));
			if (!r.key_column.empty()) {
				sql_.Query(entity_statements::Keys(derived, !keyed, r.table, EntityKeyOf(r), rows, columns));
				sql_.Query(entity_statements::Keys(created, !keyed, r.table, EntityKeyOf(r), fresh, columns));
				keyed = true;
				relation = &unit.relation;
			}
			written += CountOf(sql_, "SELECT count(*) FROM " + Ident(rows));
			sql_.Query("DROP TABLE " + Ident(fresh));
			if (!identity.empty() && identity.size() < columns.size()) {
				// The next rules of these entities are checked against its rows.
				kept.push_back(std::move(derived_rows));
			} else {
				sql_.Query("DROP TABLE " + Ident(rows));
			}
		}
	}
	for (auto &earlier : kept) {
		sql_.Query("DROP TABLE " + Ident(earlier.rows));
	}
	if (keyed) {
		written += EntityRetirement(sql_, retire_).Run(relation->table, EntityKeyOf(*relation), derived, created);
		sql_.Query("DROP TABLE " + Ident(derived));
		sql_.Query("DROP TABLE " + Ident(created));
	}
	return written;
}

int64_t Evaluator::EvaluateStratum(const Stratum &stratum) {
	std::vector<HeadRelation> heads;
	std::set<std::string> paths;
	for (auto &key : stratum.relations) {
		if (!key.IsEntity()) {
			heads.push_back(PlanRelation(key));
			paths.insert(heads.back().relation.path);
		}
	}
	const StratumPlan plan = PlanStratum(stratum, heads);
	// A column noted in an earlier stratum no longer counts once its table, or the table of its
	// keys, is written again (a property updated in place, or new entities, remove no key).
	for (auto &head : heads) {
		if (head.relation.kind != StorageKind::PROPERTY_COLUMN) {
			derived_keys_.ForgetTable(head.relation.table);
		}
	}
	int64_t written = 0;
	for (auto &key : stratum.relations) {
		if (key.IsEntity()) {
			written += EvaluateEntities(key);
		}
	}
	// Entities the rules created may have left: a column noted to hold only their keys no longer counts.
	for (auto &rule : analysed_) {
		for (auto &unit : rule.units) {
			if (unit.relation.kind != StorageKind::ENTITY ||
			    std::find(stratum.relations.begin(), stratum.relations.end(), unit.relation.key) ==
			        stratum.relations.end()) {
				continue;
			}
			derived_keys_.ForgetParent(unit.relation.table);
		}
	}
	if (heads.empty()) {
		return written;
	}
	// A stratum evaluated once writes its heads straight from their rules: it has no working table.
	bool once = plan.road == StratumRoad::ONCE;
	// A single set of pairs whose rounds run in memory reads its delta table only where they cannot.
	bool pairs = plan.road == StratumRoad::PAIR_ROUNDS && heads.size() == 1 && !heads[0].has_value;
	for (auto &head : heads) {
		CreateWorkingTables(head, !once, pairs);
	}
	std::map<RelationKey, const HeadRelation *> by_key;
	for (auto &head : heads) {
		by_key[head.relation.key] = &head;
	}
	CatalogSnapshot stratum_catalog = StratumCatalog(heads, stratum.recursive);
	// Head-row queries: full reads, and one variant per recursive atom reading its delta.
	for (size_t h = 0; h < heads.size(); h++) {
		HeadRelation &head = heads[h];
		for (size_t u = 0; u < head.units.size(); u++) {
			const Unit *unit = head.units[u];
			const PlannedUnit &planned = plan.heads[h].units[u];
			auto calls = BridgeCalls(*unit);
			std::shared_ptr<NodeRewrite> holder;
			head.unit_sql.push_back(
			    Compile(UnitTree(head, *unit, UnitRewrite(*unit, calls, nullptr, by_key, holder)),
			            stratum_catalog, *unit));
			CheckHeadValueTypes(head, *unit, head.unit_sql.back());
			std::vector<std::string> variants;
			for (auto &atom : planned.delta_atoms) {
				variants.push_back(Compile(UnitTree(head, *unit, UnitRewrite(*unit, calls, &atom, by_key, holder)),
				                           stratum_catalog, *unit));
			}
			// A keyed minimum or maximum filters a round's rows by the best value found so far
			// before it combines them: compiled without the head's aggregate where that is sound.
			std::vector<std::string> flat;
			if (planned.flat) {
				flat.push_back(Compile(
				    UnitTree(head, *unit, UnitRewrite(*unit, calls, &planned.delta_atoms[0], by_key, holder), true),
				    stratum_catalog, *unit));
			}
			std::string edges;
			std::string source;
			const AstNode *weight = nullptr;
			char op = 0;
			if (planned.edges && EdgeShape(head, *unit, source, weight, op)) {
				edges = Compile(EdgeTree(*unit, UnitRewrite(*unit, calls, nullptr, by_key, holder), source, *weight),
				                stratum_catalog, *unit);
			}
			head.edge_sql.push_back(edges);
			head.edge_op.push_back(op);
			head.flat_variant_sql.push_back(std::move(flat));
			head.variant_sql.push_back(std::move(variants));
		}
	}
	RunRoad(plan, heads, stratum_catalog, paths);
	catalog_additions_.erase(&stratum_catalog.Data());
	for (auto &head : heads) {
		written += head.written ? *head.written : Written(head);
		if (!head.work_table.empty()) {
			sql_.Query("DROP VIEW IF EXISTS " + Ident(head.new_table));
		}
		// Only the working tables the road made: a road makes some of them, or none.
		deferred_deltas_.erase(head.delta_table);
		for (auto *table : {&head.delta_table, &head.new_table, &head.all_table, &head.work_table}) {
			if (context_.made.count(*table) && (table != &head.new_table || head.work_table.empty())) {
				sql_.Query("DROP TABLE IF EXISTS " + Ident(*table));
				context_.filled.erase(*table);
				context_.made.erase(*table);
			}
		}
	}
	return written;
}

} // namespace rule_internal
} // namespace sovra
