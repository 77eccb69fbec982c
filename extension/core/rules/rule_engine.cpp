// The evaluator: its run over the strata and the head-row queries; the evaluation
// of the rules in one transaction.
#include "rule_eval.hpp"
#include "rule_roads.hpp"

#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

namespace sovra {
namespace rule_internal {

std::string Count(SqlRunner &sql, const std::string &query) {
	auto rows = sql.Query(query);
	if (rows.empty() || rows[0].empty() || !rows[0][0]) {
		return "0";
	}
	return *rows[0][0];
}

int64_t CountOf(SqlRunner &sql, const std::string &query) {
	return std::stoll(Count(sql, query));
}

std::vector<SqlRunner::Row> WorkingTableTypes(SqlRunner &sql, const std::string &table, bool made) {
	if (!made) {
		return {};
	}
	// DESCRIBE reads that one table; duckdb_columns() would bind every column of the database first.
	return sql.Query("SELECT column_type FROM (DESCRIBE temp.main." + Ident(table) + ")");
}

int64_t Evaluator::Run() {
	std::vector<const RegisteredRule *> program;
	for (auto &rule : rules_) {
		program.push_back(&rule);
	}
	analysed_ = AnalyseAll(program, catalog_, kEvaluate);
	auto strata = StratifyUnits(analysed_, kEvaluate);
	KeyCompiledBodies();
	for (auto &rule : analysed_) {
		for (auto &unit : rule.units) {
			const Relation &r = unit.relation;
			if (std::find_if(head_tables_.begin(), head_tables_.end(), [&](const std::string &known) {
				    return Lower(known) == Lower(r.table);
			    }) == head_tables_.end()) {
				head_tables_.push_back(r.table);
			}
			// A property column holds no key another table's rows point at; every other
			// head may change rows that key checks read.
			if (options_.written_tables && r.kind != StorageKind::PROPERTY_COLUMN) {
				options_.written_tables->push_back(r.table);
			}
			if (r.kind == StorageKind::BRIDGE_JT) {
				const MappingText &m = r.relationship->mapping;
				derived_keys_.AddColumn(m.table, m.source_column);
				derived_keys_.AddColumn(m.table, m.target_column);
			} else if (r.kind == StorageKind::FK_COLUMN || r.kind == StorageKind::FKT_COLUMN) {
				derived_keys_.AddColumn(r.table, r.column);
			}
		}
	}
	// A parent column's keys read by one key check serve the next on the same column, for the tables no
	// rule writes (the evaluation's transaction sees no other writer's rows). Rules that make entities
	// may write tables beside their heads': then nothing is kept.
	bool makes_entities = false;
	for (auto &rule : analysed_) {
		for (auto &unit : rule.units) {
			makes_entities = makes_entities || unit.relation.kind == StorageKind::ENTITY;
		}
	}
	derived_keys_.lookups.keep_keys = !makes_entities;
	derived_keys_.lookups.definitions = options_.column_lookups;
	derived_keys_.lookups.written_prefix = "__sovra_rule_";
	for (auto &table : head_tables_) {
		derived_keys_.lookups.written.insert(DataVersion::TableKey(table));
	}
	// Run again after a write met a constraint: the columns of the head tables that strata still to come
	// write, which a CHECK of a column written before them reads as those strata's emptying leaves them.
	if (options_.least_conflict_first) {
		for (auto &stratum : strata) {
			for (auto &key : stratum.relations) {
				if (!key.IsEntity()) {
					HeadRelation head = PlanRelation(key);
					if (head.relation.IsColumn()) {
						context_.pending_columns[Lower(head.relation.table)][Lower(head.relation.column)] =
						    head.flag ? "FALSE" : "NULL";
					}
				}
			}
		}
	}
	int64_t written = 0;
	for (auto &stratum : strata) {
		for (auto &key : stratum.relations) {
			if (!key.IsEntity() && context_.pending_columns.size()) {
				const Relation &r = PlanRelation(key).relation;
				if (r.IsColumn()) {
					context_.pending_columns[Lower(r.table)].erase(Lower(r.column));
				}
			}
		}
		written += EvaluateStratum(stratum);
	}
	if (CompiledBodies *kept = options_.compiled_bodies) {
		for (auto it = kept->bodies.begin(); it != kept->bodies.end();) {
			it = it->second.used == kept->evaluations ? std::next(it) : kept->bodies.erase(it);
		}
	}
	if (options_.derived_foreign_keys) {
		options_.derived_foreign_keys->insert(options_.derived_foreign_keys->end(), derived_keys_.noted.begin(),
		                                      derived_keys_.noted.end());
	}
	return written;
}

std::string Evaluator::VariableText(const Unit &unit, const std::string &alias) const {
	const Scope &scope = ScopeOf(unit);
	return WriteNode(NodeCode::VARIABLE, alias, scope.at(alias));
}

const Scope &Evaluator::ScopeOf(const Unit &unit) const {
	for (auto &rule : analysed_) {
		if (rule.rule == unit.rule) {
			return rule.scope;
		}
	}
	throw RuleError(std::string(kEvaluate) + ": internal error: a rule lost its variables.");
}

std::vector<Evaluator::HeadValue> Evaluator::Projections(const HeadRelation &head, const Unit &unit,
                                                        const NodeRewrite &rewrite, bool flat) const {
	const Consequence &c = *unit.head;
	std::vector<HeadValue> out;
	auto variable = [&](const std::string &alias) { return HeadValue {VariableText(unit, alias)}; };
	auto value = [&](const AstNode *node) { return HeadValue {WriteTree(*node, rewrite), node}; };
	switch (head.relation.kind) {
	case StorageKind::PROPERTY_COLUMN:
		out = {variable(c.head_alias), value(flat ? FlatHeadValue(head, unit) : c.value)};
		break;
	case StorageKind::FK_COLUMN:
		out = {variable(c.head_alias),
		       c.kind == HeadKind::RELATIONSHIP ? variable(c.target_alias) : value(c.value)};
		break;
	case StorageKind::FKT_COLUMN:
		out = {variable(c.target_alias), variable(c.head_alias)};
		break;
	case StorageKind::BRIDGE_JT:
		out = {variable(c.head_alias), variable(c.target_alias)};
		for (auto *index : c.indexes) {
			out.push_back(value(index));
		}
		if (head.has_value) {
			out.push_back(c.value ? value(c.value) : HeadValue {WriteNode(NodeCode::CONSTANT, "", "null"), nullptr, true});
		}
		break;
	case StorageKind::BRIDGE_JV:
		out = {variable(c.head_alias)};
		for (auto *index : c.indexes) {
			out.push_back(value(index));
		}
		out.push_back(value(c.value));
		break;
	case StorageKind::ENTITY:
		for (auto &field : c.fields) {
			out.push_back(value(field.second));
		}
		break;
	}
	return out;
}

namespace {

// Whether `node` holds a total or a window call anywhere, the queries it embeds included.
bool HoldsTotalOrWindow(const AstNode &node) {
	if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsTotalOrWindowName(Lower(node.name))) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const AstNodePtr &child) { return HoldsTotalOrWindow(*child); });
}

} // namespace

const AstNode *Evaluator::FlatHeadValue(const HeadRelation &head, const Unit &unit) const {
	const AstNode *value = unit.head->value;
	if (!head.semiring || unit.kind != HeadKind::PROPERTY || !value || !value->Is(NodeCode::FUNCTION_CALL) ||
	    value->ChildCount() != 1 || Lower(value->name) != head.semiring->AggregateFunction() ||
	    (head.semiring->addition != SemiringAddition::MIN && head.semiring->addition != SemiringAddition::MAX)) {
		return nullptr;
	}
	// The head's aggregate is the rule's one total: its argument holds none, and the body's plan records no
	// total and no window (a body the binder refused is compiled as it stands, and refused there).
	if (unit.body_refused || !unit.body->aggregate_calls.empty() || !unit.body->window_calls.empty() ||
	    HoldsTotalOrWindow(value->Child(0))) {
		return nullptr;
	}
	return &value->Child(0);
}

bool Evaluator::EdgeShape(const HeadRelation &head, const Unit &unit, std::string &source, const AstNode *&weight,
               char &op) const {
	const AstNode *value = FlatHeadValue(head, unit);
	if (!value || !value->Is(NodeCode::BINARY) || value->ChildCount() != 2 ||
	    (value->name != "+" && value->name != "*")) {
		return false;
	}
	const AstNode *own = nullptr;
	size_t reads = 0;
	for (auto &occurrence : unit.occurrences) {
		if (occurrence.key == head.relation.key) {
			reads++;
			own = occurrence.node;
		}
	}
	if (reads != 1 || !own->Is(NodeCode::COLUMN)) {
		return false;
	}
	if (&value->Child(0) == own) {
		weight = &value->Child(1);
	} else if (&value->Child(1) == own) {
		weight = &value->Child(0);
	} else {
		return false;
	}
	const Scope &scope = ScopeOf(unit);
	auto from = scope.find(own->value);
	auto to = scope.find(unit.head->head_alias);
	if (from == scope.end() || to == scope.end() || from->second != to->second) {
		return false;
	}
	source = own->value;
	op = value->name[0];
	return true;
}

std::string Evaluator::EdgeTree(const Unit &unit, const NodeRewrite &rewrite, const std::string &source,
                     const AstNode &weight) const {
	return BodyProjecting(unit, rewrite,
	                      {HeadValue {VariableText(unit, unit.head->head_alias)}, HeadValue {VariableText(unit, source)},
	                       HeadValue {WriteTree(weight, rewrite), &weight}});
}

std::string Evaluator::UnitTree(const HeadRelation &head, const Unit &unit, const NodeRewrite &rewrite,
                     bool flat) const {
	return BodyProjecting(unit, rewrite, Projections(head, unit, rewrite, flat));
}

namespace {

// Whether a filter of the body that holds a total binds a value to it (n == count(q), which the body holds
// with the total in the value's place: count(q) = count(q)), or is any other equality of totals, or names a
// value the body binds, or holds an embedded query beside its totals: the statement as it stands places
// those. A comparison of totals alone (count(q) > 2) holds on the groups as the query's does. Read from the
// body's plan: the filters its aggregate calls stand in, and the queries and value reads those hold.
bool FiltersBindOrEmbedTotals(const plan::BoundPlan &plan, const AstNode &body) {
	// The filter (a child of the body's FILTERS) a node of the body's own query stands in, or null.
	auto filter_of = [&](const AstNode *node, const AstNode *query, const std::vector<const AstNode *> &path) {
		if (query != &body || path.size() < 2 || !path[1]->Is(NodeCode::FILTERS)) {
			return static_cast<const AstNode *>(nullptr);
		}
		return path.size() > 2 ? path[2] : node;
	};
	std::set<const AstNode *> with_totals;
	for (auto &call : plan.aggregate_calls) {
		if (const AstNode *filter = filter_of(call.call, call.query, call.path)) {
			with_totals.insert(filter);
		}
	}
	for (const AstNode *filter : with_totals) {
		if (filter->Is(NodeCode::BINARY) && (filter->name == "=" || filter->name == "==")) {
			return true;
		}
	}
	for (auto *records : {&plan.embedded_queries, &plan.value_reads}) {
		for (auto &record : *records) {
			if (with_totals.count(filter_of(record.node, record.query, record.path))) {
				return true;
			}
		}
	}
	return false;
}

} // namespace

// A head of totals beside values of the rows groups its rows by those values, as the query selecting the
// same values and totals groups them: the grouping is written out, so that the compiler takes the totals of
// variables that nothing relates each over its own rows. Empty where the head holds no total, or a total per
// keys of its own (its rows are not grouped), or an embedded query, or no value of the rows to group by, or
// where the body binds a value to a total (or the binder refused the body, which its compile refuses).
std::string Evaluator::HeadGrouping(const Unit &unit, const std::vector<HeadValue> &values) {
	if (unit.body_refused || FiltersBindOrEmbedTotals(*unit.body, *unit.rule->text->body)) {
		return std::string();
	}
	std::vector<std::string> keys;
	bool totals = false;
	for (auto &value : values) {
		if (!value.node) {
			if (!value.constant) {
				keys.push_back(value.text);  // a variable of the body
			}
			continue;
		}
		if (plan::per_key::HoldsQuery(*value.node) || plan::per_key::HoldsPerAggregate(*value.node)) {
			return std::string();
		}
		if (plan::HoldsAggregateCall(*value.node)) {
			totals = true;
		} else if (!value.node->Is(NodeCode::CONSTANT)) {
			keys.push_back(value.text);
		}
	}
	return totals && !keys.empty() ? WriteNode(NodeCode::GROUPING, "", "", keys) : std::string();
}

std::string Evaluator::BodyProjecting(const Unit &unit, const NodeRewrite &rewrite,
                                      const std::vector<HeadValue> &values) const {
	std::vector<std::string> projections;
	for (size_t idx = 0; idx < values.size(); idx++) {
		projections.push_back(WriteNode(NodeCode::ALIAS, "__c" + std::to_string(idx), "", {values[idx].text}));
	}
	std::string projection_text = WriteNode(NodeCode::PROJECTIONS, "", "", projections);
	const AstNode &body = *unit.rule->text->body;
	std::string grouping_text = HeadGrouping(unit, values);
	std::vector<std::string> children;
	bool placed = false;
	for (auto &child : body.children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			if (!placed) {
				children.push_back(projection_text);
				placed = true;
			}
			continue;
		}
		if (!grouping_text.empty() && child->Is(NodeCode::GROUPING) && child->children.empty() &&
		    child->name.empty() && child->value.empty()) {
			children.push_back(grouping_text);
			continue;
		}
		children.push_back(WriteTree(*child, rewrite));
	}
	if (!placed) {
		children.insert(children.begin(), projection_text);
	}
	return WriteNode(NodeCode::QUERY, body.name, body.value, children);
}

bool Evaluator::TableExists(const std::string &table) {
	auto it = table_exists_.find(Lower(table));
	if (it != table_exists_.end()) {
		return it->second;
	}
	if (deferred_deltas_.count(table)) {
		return true;
	}
	std::string literal = sql::Literal(Lower(table));
	bool exists = CountOf(sql_, "SELECT count(*) FROM (SELECT table_name FROM duckdb_tables() WHERE lower(table_name) = " +
	                                literal + " UNION ALL SELECT view_name FROM duckdb_views() WHERE lower(view_name) = " +
	                                literal + ")") > 0;
	table_exists_.emplace(Lower(table), exists);
	return exists;
}

namespace {

// The bodies Evaluator::Compile compiled (RuleBodyCompiles).
std::atomic<uint64_t> body_compiles {0};

} // namespace

void Evaluator::KeyCompiledBodies() {
	CompiledBodies *kept = options_.compiled_bodies;
	if (!kept) {
		return;
	}
	catalog_additions_[&catalog_.Data()] = std::string();
	bool same = kept->keyed && kept->join_optimisation == options_.join_optimisation &&
	            kept->windows_over_one_partition == options_.windows_over_one_partition &&
	            kept->sums_lose_range_over_outer_joins == options_.sums_lose_range_over_outer_joins &&
	            kept->rules.size() == rules_.size() && SameContent(kept->catalog.Data(), catalog_.Data());
	for (size_t at = 0; same && at < rules_.size(); at++) {
		same = kept->rules[at].first == rules_[at].name && kept->rules[at].second == rules_[at].text->text;
	}
	if (!same) {
		kept->Clear();
		kept->keyed = true;
		kept->join_optimisation = options_.join_optimisation;
		kept->windows_over_one_partition = options_.windows_over_one_partition;
		kept->sums_lose_range_over_outer_joins = options_.sums_lose_range_over_outer_joins;
		for (auto &rule : rules_) {
			kept->rules.emplace_back(rule.name, rule.text->text);
		}
	}
	// The catalog's data as this evaluation has it: found the same by its address from now on.
	kept->catalog = catalog_;
	kept->evaluations++;
}

bool Evaluator::AnswersHold(const std::vector<CompiledBodyQuestion> &questions, const CompileOptions &options) {
	for (auto &question : questions) {
		bool answer = false;
		switch (question.kind) {
		case CompiledBodyQuestion::Kind::TABLE_EXISTS:
			answer = options.table_exists(question.args[0]);
			break;
		case CompiledBodyQuestion::Kind::ROWS_MAY_REPEAT:
			answer = options.rows_may_repeat(question.args[0],
			                                 std::vector<std::string>(question.args.begin() + 1, question.args.end()));
			break;
		case CompiledBodyQuestion::Kind::FOREIGN_KEY:
			answer = options.verify_foreign_key(question.args[0], question.args[1], question.args[2], question.args[3]);
			break;
		case CompiledBodyQuestion::Kind::NAMES_VIEW:
			answer = options.names_view && options.names_view(question.args[0]);
			break;
		}
		if (answer != question.answer) {
			return false;
		}
	}
	return true;
}

std::string Evaluator::Compile(const std::string &tree, const CatalogSnapshot &catalog, const Unit &unit) {
	CompileOptions options;
	options.join_optimisation = options_.join_optimisation;
	options.windows_over_one_partition = options_.windows_over_one_partition;
	options.sums_lose_range_over_outer_joins = options_.sums_lose_range_over_outer_joins;
	options.table_exists = [this](const std::string &table) { return TableExists(table); };
	options.names_view = [this](const std::string &table) {
		// The evaluation's own working tables are tables it made.
		return options_.names_view && Lower(table).compare(0, 13, "__sovra_rule_") != 0 && !deferred_deltas_.count(table) &&
		       options_.names_view(table);
	};
	options.rows_may_repeat = [this](const std::string &table, const std::vector<std::string> &columns) {
		// The evaluation's own working tables (a round's new rows) are read as the evaluation wrote them.
		if (Lower(table).compare(0, 13, "__sovra_rule_") == 0) {
			return false;
		}
		std::string query = RowsMayRepeatQuery(table, columns);
		auto it = rows_may_repeat_.find(query);
		if (it == rows_may_repeat_.end()) {
			auto check = [&]() { return CountOf(sql_, query) > 0; };
			bool verdict = options_.rows_may_repeat ? options_.rows_may_repeat(table, columns, check) : check();
			it = rows_may_repeat_.emplace(query, verdict).first;
		}
		return it->second;
	};
	options.verify_foreign_key = [this](const std::string &child_table, const std::string &child_column,
	                                    const std::string &parent_table, const std::string &parent_column) {
		// Working tables, and the columns rules write (rebuilt before anything reads
		// them), only ever hold values taken from keys.
		if (Lower(child_table).compare(0, 13, "__sovra_rule_") == 0 ||
		    derived_keys_.IsDerived(child_table, child_column)) {
			return true;
		}
		std::string key = Lower(child_table + "\x01" + child_column + "\x01" + parent_table + "\x01" + parent_column);
		auto it = foreign_key_holds_.find(key);
		if (it == foreign_key_holds_.end()) {
			auto check = [&]() {
				return ForeignKeyHolds(sql_, child_table, child_column, parent_table, parent_column, &derived_keys_.lookups);
			};
			// After writes that only added child rows while the parent table stood, a verdict that
			// held before holds when the values those rows hold are parent keys: only they are read.
			auto extends = [&](uint64_t found_at) {
				return options_.rows_added_since && AddedValuesAreKeys(child_table, child_column, parent_table,
				                                                       parent_column, found_at);
			};
			// Kept between evaluations unless a table it read is written meanwhile; the tables the
			// rules write are never checked (above), so a verdict holds for the whole evaluation.
			bool holds = false;
			try {
				holds = options_.key_verdict
				            ? options_.key_verdict("rule fk " + KeyCheckKey(child_table, child_column,
				                                                            {{parent_table, parent_column, {}}}),
				                                   {child_table, parent_table}, check, extends)
				            : check();
			} catch (const std::exception &) {
				// A check stopped by an interrupt found nothing: the evaluation stops. A check that
				// fails otherwise keeps the join, for this evaluation only (nothing is kept for the next).
				context_.CheckInterrupt();
				holds = false;
			}
			it = foreign_key_holds_.emplace(key, holds).first;
		}
		return it->second;
	};
	try {
		CompiledBodies *kept = options_.compiled_bodies;
		auto additions = catalog_additions_.find(&catalog.Data());
		if (!kept || additions == catalog_additions_.end()) {
			body_compiles.fetch_add(1, std::memory_order_relaxed);
			return CompileQuery(tree, catalog, options).sql;
		}
		// A body is kept under its tree and what the evaluation added to the catalog (the rest is catalog_'s,
		// which keys the whole store), and taken once what its compile asked is answered as it was.
		std::string key = additions->second + "\x03" + tree;
		auto found = kept->bodies.find(key);
		if (found != kept->bodies.end() && AnswersHold(found->second.questions, options)) {
			found->second.used = kept->evaluations;
			return found->second.sql;
		}
		using Kind = CompiledBodyQuestion::Kind;
		std::vector<CompiledBodyQuestion> asked;
		CompileOptions noting = options;
		noting.table_exists = [&](const std::string &table) {
			bool answer = options.table_exists(table);
			asked.push_back({Kind::TABLE_EXISTS, {table}, answer});
			return answer;
		};
		noting.rows_may_repeat = [&](const std::string &table, const std::vector<std::string> &columns) {
			bool answer = options.rows_may_repeat(table, columns);
			std::vector<std::string> args {table};
			args.insert(args.end(), columns.begin(), columns.end());
			asked.push_back({Kind::ROWS_MAY_REPEAT, std::move(args), answer});
			return answer;
		};
		noting.verify_foreign_key = [&](const std::string &child_table, const std::string &child_column,
		                                const std::string &parent_table, const std::string &parent_column) {
			bool answer = options.verify_foreign_key(child_table, child_column, parent_table, parent_column);
			asked.push_back({Kind::FOREIGN_KEY, {child_table, child_column, parent_table, parent_column}, answer});
			return answer;
		};
		noting.names_view = [&](const std::string &table) {
			bool answer = options.names_view(table);
			asked.push_back({Kind::NAMES_VIEW, {table}, answer});
			return answer;
		};
		body_compiles.fetch_add(1, std::memory_order_relaxed);
		std::string sql = CompileQuery(tree, catalog, noting).sql;
		kept->bodies[key] = CompiledBody {sql, std::move(asked), kept->evaluations};
		return sql;
	} catch (const RuleError &) {
		throw;  // the evaluation's own refusal (an interrupt in a key check), as it stands
	} catch (const std::exception &error) {
		RefuseNaming(kEvaluate, RulesNamed().Text("cannot compile the body of the rule ").Rule(unit.rule->name).Text(
		                            std::string(": ") + error.what()));
	}
}

bool Evaluator::AddedValuesAreKeys(const std::string &child_table, const std::string &child_column,
                                   const std::string &parent_table, const std::string &parent_column,
                                   uint64_t found_at) {
	auto values = options_.rows_added_since(child_table, child_column, found_at, {parent_table});
	if (!values) {
		return false;
	}
	std::set<std::string> distinct(values->begin(), values->end());
	if (distinct.empty()) {
		return true;
	}
	if (auto kept = KeyNotes().KeptParentKeys(parent_table, parent_column)) {
		// Integer keys at hand: each text read as the number it spells (any other text: the statement).
		std::vector<int64_t> numbers;
		for (auto &value : distinct) {
			int64_t number = 0;
			auto read = std::from_chars(value.data(), value.data() + value.size(), number);
			if (read.ec != std::errc() || read.ptr != value.data() + value.size()) {
				numbers.clear();
				break;
			}
			numbers.push_back(number);
		}
		if (sql::FitsBigint(kept->type) && numbers.size() == distinct.size()) {
			return kept->keys->HasAll(numbers);
		}
	}
	// The texts as literals, each cast to the parent column's type by the comparison; a text that is no
	// value of that type fails the statement, and the whole check runs.
	std::string listed;
	for (auto &value : distinct) {
		listed += (listed.empty() ? "" : ", ") + sql::Literal(value);
	}
	try {
		return CountOf(sql_, "SELECT count(DISTINCT " + Ident(parent_column) + ") FROM " + Ident(parent_table) +
		                         " WHERE " + Ident(parent_column) + " IN (" + listed + ")") ==
		       static_cast<int64_t>(distinct.size());
	} catch (const std::exception &) {
		context_.CheckInterrupt();
		return false;
	}
}

// The hash of a row of `table` as the package's data version sums it: of its stored columns, a generated
// column being made from them; of the whole row where none is generated, or where the database does not
// say which are (DuckDB 1.x).
std::string RowHash(SqlRunner &sql, const std::string &table, bool generated_listed) {
	const std::string whole = "hash(\"__kelvo_row\")";
	if (!generated_listed) {
		return whole;
	}
	auto rows = sql.Query("SELECT column_name, CAST(is_generated AS INTEGER) FROM duckdb_columns() WHERE "
	                      "database_name = current_database() AND schema_name = current_schema() AND "
	                      "lower(table_name) = lower(" + sql::Literal(table) + ") ORDER BY column_index");
	std::string stored;
	bool generated = false;
	for (auto &row : rows) {
		if (row.size() < 2 || !row[0] || !row[1]) {
			return whole;
		}
		if (*row[1] == "1") {
			generated = true;
			continue;
		}
		stored += (stored.empty() ? "" : ", ") + sql::Ident(*row[0]) + " := " + sql::Qualified("__kelvo_row", *row[0]);
	}
	return generated && !stored.empty() ? "hash(struct_pack(" + stored + "))" : whole;
}

// Whether the database says which columns are generated (duckdb_columns().is_generated, DuckDB 2 on).
bool GeneratedColumnsListed(SqlRunner &sql) {
	auto rows = sql.Query("SELECT version()");
	if (rows.empty() || rows[0].empty() || !rows[0][0]) {
		return false;
	}
	std::string version = *rows[0][0];
	size_t at = version.find_first_of("0123456789");
	return at != std::string::npos && std::atoi(version.c_str() + at) >= 2;
}

// The definitions (CREATE statements) of `tables` as the current transaction sees them, in one statement.
// `alone`: read outside any transaction, in one of its own (SqlRunner::QueryAlone).
std::vector<SqlRunner::Row> TableDefinitions(SqlRunner &sql, const std::vector<std::string> &tables,
                                             bool alone = false) {
	std::string names;
	for (auto &table : tables) {
		names += (names.empty() ? "" : ", ") + sql::Literal(Lower(table));
	}
	std::string read = "SELECT lower(table_name), sql FROM duckdb_tables() WHERE database_name = current_database() "
	                   "AND schema_name = 'main' AND NOT temporary AND lower(table_name) IN (" + names + ") ORDER BY 1";
	return alone ? sql.QueryAlone(read) : sql.Query(read);
}

std::string TableContents(SqlRunner &sql, const std::string &table, bool generated_listed) {
	auto sum = [&](const std::string &hash) {
		return "SELECT CAST(count(*) AS VARCHAR) || ':' || coalesce(CAST(sum(" + hash + ") AS VARCHAR), '')";
	};
	const std::string from = " FROM " + Ident(table) + " AS \"__kelvo_row\"";
	std::vector<SqlRunner::Row> rows;
	if (!generated_listed) {
		rows = sql.Query(sum(RowHash(sql, table, false)) + from);
	} else {
		// The whole row's sum, and in the same statement whether the table has a generated column (rarely):
		// only then are its columns read and its stored columns summed.
		rows = sql.Query(sum(RowHash(sql, table, false)) +
		                 ", (SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() AND "
		                 "schema_name = current_schema() AND lower(table_name) = lower(" + sql::Literal(table) +
		                 ") AND is_generated)" + from);
		if (!rows.empty() && rows[0].size() >= 2 && (!rows[0][1] || *rows[0][1] != "0")) {
			rows = sql.Query(sum(RowHash(sql, table, true)) + from);
		}
	}
	return !rows.empty() && !rows[0].empty() && rows[0][0] ? *rows[0][0] : std::string();
}

} // namespace rule_internal

using namespace rule_internal;

namespace {

// `begun`, when given, receives the number of the transaction begun (SqlRunner::BeginTransaction).
int64_t EvaluateInOneTransaction(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                 SqlRunner &sql, const EvaluationOptions &options, int64_t *begun = nullptr) {
	KeptPairRoundsStore kept;
	if (options.kept_pair_rounds) {
		// Taken whole: only the rounds this evaluation runs are kept, and only once it commits.
		kept = std::move(*options.kept_pair_rounds);
		options.kept_pair_rounds->clear();
	}
	if (options.transaction_number) {
		*options.transaction_number = -1;
	}
	if (rules.empty()) {
		return 0;
	}
	int64_t number = sql.BeginTransaction();
	if (begun) {
		*begun = number;
	}
	try {
		Evaluator evaluator(rules, catalog, sql, options);
		evaluator.PairRounds().kept_in = std::move(kept);
		int64_t written = evaluator.Run();
		// A Ctrl-C during the writes is honoured before they are committed: the commit of a large
		// relation into its keyed table is the one step nothing can stop.
		if (options.interrupted && options.interrupted()) {
			Refuse(kEvaluate, "the evaluation of the rules was interrupted");
		}
		if (options.written_contents) {
			for (auto &table : evaluator.HeadTables()) {
				auto known = evaluator.PairRounds().known_contents.find(Lower(table));
				std::string contents = known != evaluator.PairRounds().known_contents.end()
				                           ? known->second
				                           : TableContents(sql, table, evaluator.Context().GeneratedListed());
				if (!contents.empty()) {
					options.written_contents->emplace_back(table, contents);
				}
			}
		}
		if (options.rows_added && options.written_contents) {
			// Handed back only where the table's contents as the evaluation leaves them are the rows added's
			// own, and no other head writes the table.
			for (auto &entry : evaluator.PairRounds().rows_added) {
				if (evaluator.PairRounds().rows_not_added.count(entry.first) ||
				    std::count_if(evaluator.HeadTables().begin(), evaluator.HeadTables().end(),
				                  [&](const std::string &table) { return Lower(table) == entry.first; }) != 1) {
					continue;
				}
				for (auto &written_table : *options.written_contents) {
					if (Lower(written_table.first) == entry.first && written_table.second == entry.second.after) {
						options.rows_added->push_back(entry.second);
					}
				}
			}
		}
		KeptPairRoundsStore &ran = evaluator.PairRounds().kept_out;
		if (options.kept_pair_rounds) {
			for (auto it = ran.begin(); it != ran.end();) {
				if (options.written_contents) {
					for (auto &written_table : *options.written_contents) {
						if (Lower(written_table.first) == Lower(it->second.table)) {
							it->second.contents = written_table.second;
						}
					}
				}
				if (it->second.contents.empty()) {
					it->second.contents = TableContents(sql, it->second.table, evaluator.Context().GeneratedListed());
				}
				auto definition = evaluator.Context().DefinitionOf(it->second.table);
				it->second.definition = definition.value_or(std::string());
				it = it->second.contents.empty() || !definition ? ran.erase(it) : std::next(it);
			}
		}
		// DuckDB 2 refuses the commit when another writer committed a change of a written table's definition
		// meanwhile. A release before it (the first to list generated columns is DuckDB 2) commits the rows
		// by their columns' places, under names another writer may have swapped: there the definitions the
		// evaluation wrote under are read before the commit and again after it. A change is the same
		// conflict, and the evaluation that runs once more rewrites the rows under the names they now have.
		std::vector<std::string> written_tables;
		std::vector<SqlRunner::Row> definitions;
		if (!evaluator.Context().GeneratedListed()) {
			written_tables = options.written_tables ? *options.written_tables : evaluator.HeadTables();
			if (!written_tables.empty()) {
				definitions = TableDefinitions(sql, written_tables);
			}
		}
		try {
			sql.EndTransaction(true);
			// The read after the commit takes a number the runner notes as its own: the package's chain of
			// transaction numbers then accounts for every one the evaluation took.
			if (!written_tables.empty() && TableDefinitions(sql, written_tables, true) != definitions) {
				throw CommitFailed(std::string(kEvaluate) +
				                   ": the evaluation of the rules could not commit its writes: another transaction "
				                   "changed the definition of a table they went to while they ran");
			}
		} catch (const CommitFailed &) {
			throw;
		} catch (const std::exception &error) {
			// Only a conflict with another writer's commit (DuckDB names the other transaction, or the
			// conflict): any other failure (another constraint, the disk) would fail the same way again.
			std::string message = error.what();
			// Every write of the evaluation was checked against the keys it could see; a duplicate key at the
			// commit is a row another writer committed meanwhile under a key the evaluation wrote.
			if (KeyCommittedMeanwhile(message)) {
				throw CommitFailed(std::string(kEvaluate) +
				                   ": the evaluation of the rules could not commit its writes: another transaction "
				                   "committed a row under a key they write while they ran (" +
				                   message + ")");
			}
			if (message.find("another transaction") == std::string::npos &&
			    message.find("onflict") == std::string::npos) {
				throw;
			}
			throw CommitFailed(std::string(kEvaluate) + ": the evaluation of the rules could not commit its writes: " +
			                   message);
		}
		if (options.kept_pair_rounds) {
			*options.kept_pair_rounds = std::move(ran);
		}
		if (options.transaction_number) {
			// Only where what it wrote is known whole: the heads' tables, each with its contents.
			bool whole = !evaluator.WroteBesideHeads() &&
			             (!options.written_contents || options.written_contents->size() == evaluator.HeadTables().size());
			*options.transaction_number = whole ? number : -1;
		}
		return written;
	} catch (...) {
		// An interrupt that lands while the evaluation unwinds stops the ROLLBACK too; the connection would
		// then keep an aborted transaction and refuse every later evaluation. A stopped ROLLBACK clears the
		// interrupt, so it is tried again.
		for (int attempt = 0; attempt < 5; attempt++) {
			try {
				sql.EndTransaction(false);
				break;
			} catch (const std::exception &error) {
				if (std::string(error.what()).find("no transaction") != std::string::npos) {
					break;
				}
			} catch (...) {
			}
		}
		throw;
	}
}

} // namespace

uint64_t RuleBodyCompiles() {
	return body_compiles.load(std::memory_order_relaxed);
}

namespace {

int64_t EvaluateCheckedOnRefusal(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                 SqlRunner &sql, const EvaluationOptions &options, int64_t &begun) {
	try {
		return EvaluateInOneTransaction(rules, catalog, sql, options, &begun);
	} catch (const SubjectRefusal &refusal) {
		if (options.least_conflict_first ||
		    (refusal.Subject().kind != "conflict" && refusal.Subject().kind != "keyed conflict" &&
		     !refusal.Subject().check_rows_first)) {
			throw;
		}
	}
	// Nothing was written. Run again, each head checked before its write, so that the refusal names the
	// least key given two values (and the same one every time) and, for a value keyed by the places before
	// it, the values (the write that met the key stopped at the storage's primary key, or at the first key
	// in the database's row order), and a row breaking a CHECK of a head's table is named.
	EvaluationOptions again = options;
	again.least_conflict_first = true;
	return EvaluateInOneTransaction(rules, catalog, sql, again, &begun);
}

} // namespace

int64_t EvaluateRules(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog, SqlRunner &sql,
                      const EvaluationOptions &options) {
	int64_t begun = -1;
	try {
		return EvaluateCheckedOnRefusal(rules, catalog, sql, options, begun);
	} catch (const CommitFailed &) {
		throw;
	} catch (const std::exception &error) {
		// A write refused for a key a row already holds: the user's rows, or a row another writer committed
		// after the evaluation's transaction began, which it cannot see (DuckDB checks a write against every
		// committed key). Only another connection's transaction since then can have committed such a row;
		// where none ran, the refusal is the data's, and stands.
		std::string message = error.what();
		if (DuplicateKeyError(message) && sql.OthersTransactedSince(begun)) {
			throw CommitFailed(std::string(kEvaluate) +
			                   ": the evaluation of the rules could not commit its writes: another transaction "
			                   "committed a row under a key they write while they ran (" +
			                   DuplicateKeyWords(message) + ")");
		}
		throw;
	}
}

} // namespace sovra
