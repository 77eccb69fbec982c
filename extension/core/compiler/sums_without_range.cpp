// sums_without_range: whether a statement's sums are written without a range of their values
// (CompileOptions::sums_without_range), decided on its bound plan before any of it is written.
#include "compiler.hpp"
#include "outer_joins.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace sovra {

void NoteOuterJoin(const CompileOptions &options) {
	if (options.written) {
		options.written->outer_join = true;
	}
}

void NoteSumWithRange(const CompileOptions &options) {
	if (options.written) {
		options.written->sum_with_range = true;
	}
}

namespace plan {

// A common table expression given as SQL text ([5,<name>,<SQL>]), whose joins no plan shows: unless it is a
// text the database's own compiles wrote and vouch for (CompileOptions::vouched_text) and none of the names it
// reads is a view now. The names of the texts vouched for go into `tables`.
bool ReadsRowsOfText(const AstNode &root, const CompileOptions &options, std::set<std::string> &tables) {
	if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
		for (auto &cte : ctes->children) {
			if (!cte->Is(NodeCode::CONSTANT) || cte->value.empty()) {
				continue;
			}
			std::vector<std::string> names;
			if (!options.vouched_text || !options.vouched_text(cte->value, names)) {
				return true;
			}
			for (auto &name : names) {
				if (options.names_view && options.names_view(name)) {
					return true;
				}
				tables.insert(name);
			}
		}
	}
	for (auto &child : root.children) {
		if ((child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION)) &&
		    ReadsRowsOfText(*child, options, tables)) {
			return true;
		}
	}
	return false;
}

namespace {

// The tables a read of `member` of a `concept_name` variable reaches beyond the variable's own rows: a
// relationship's target rows (FKT: the target concept's table and its subtypes') or its bridge (JT, JV; the
// bridges its hierarchy keeps for it too), as the concept and each of its subtypes register it.
void MemberTables(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &member,
                  std::set<std::string> &tables) {
	std::vector<std::string> concepts = catalog.Descendants(concept_name);
	concepts.insert(concepts.begin(), concept_name);
	for (auto &name : concepts) {
		const RelationshipInfo *rel = catalog.FindRelationship(name, member);
		if (!rel) {
			continue;
		}
		if (rel->mapping.kind == MappingKind::FKT) {
			std::vector<std::string> targets = catalog.Descendants(rel->target);
			targets.insert(targets.begin(), rel->target);
			for (auto &target : targets) {
				if (const ConceptInfo *info = catalog.FindConcept(target)) {
					tables.insert(info->table);
				}
			}
		} else if (rel->mapping.kind != MappingKind::FK) {
			tables.insert(rel->mapping.table);
			for (const RelationshipInfo *other : catalog.OtherBridges(name, member)) {
				tables.insert(other->mapping.table);
			}
		}
	}
}

// The tables a statement reads as its plan shows them: the variables' tables, the joins' bridges, and the
// tables its member reads reach (a relationship's target rows, a bridge of a member or a call).
void PlanTables(const BoundPlan &plan, const CatalogSnapshot &catalog, std::set<std::string> &tables) {
	for (auto &var : plan.variables) {
		tables.insert(var.tables.begin(), var.tables.end());
	}
	for (auto &join : plan.joins) {
		tables.insert(join.bridge);
	}
	for (auto &mention : plan.mentions) {
		if (mention.kind != MentionKind::ROWS && !mention.concept_name.empty()) {
			MemberTables(catalog, mention.concept_name, mention.member, tables);
		}
	}
	for (auto &read : plan.member_reads) {
		const std::string *concept_name = read.variable >= 0 ? &plan.variables[read.variable].concept_name
		                                  : read.named       ? &read.named->value
		                                                     : nullptr;
		if (concept_name && read.column) {
			MemberTables(catalog, *concept_name, read.column->name, tables);
		}
	}
	tables.erase(std::string());
}

} // namespace

// A source whose rows are a query's: a concept defined as one (its SQL text), or a table, bridge included, that
// the database holds as a view, whether a variable reads it or a member read does. What that query joins is not
// in the plan. The tables asked go into `tables`.
bool ReadsRowsOfAQuery(const BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options,
                       std::set<std::string> &tables) {
	if (std::any_of(plan.variables.begin(), plan.variables.end(),
	                [](const Variable &var) { return var.source == SourceKind::VIEW; })) {
		return true;
	}
	std::set<std::string> read;
	PlanTables(plan, catalog, read);
	if (options.names_view &&
	    std::any_of(read.begin(), read.end(), [&options](const std::string &table) { return options.names_view(table); })) {
		return true;
	}
	tables.insert(read.begin(), read.end());
	return false;
}

namespace {

// DuckDB's functions whose value may differ at each call, as the tree names them (urand is random).
bool VolatileCall(const AstNode &node) {
	static const std::set<std::string> names = {"urand", "random", "uuid", "gen_random_uuid", "uuidv4", "uuidv7",
	                                            "nextval"};
	return node.Is(NodeCode::FUNCTION_CALL) && names.count(node.name) > 0;
}

bool HoldsOnceEvaluated(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || VolatileCall(node) ||
	    (node.Is(NodeCode::FUNCTION_CALL) && IsTotalOrWindowName(node.name))) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const std::unique_ptr<AstNode> &child) { return HoldsOnceEvaluated(*child); });
}

} // namespace

bool WritesOuterJoin(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                     const CompileOptions &options) {
	std::set<std::string> tables;
	return WritesOuterJoin(root, plan, catalog, options, tables);
}

bool WritesOuterJoin(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                     const CompileOptions &options, std::set<std::string> &tables) {
	OuterJoins joins = PlanOuterJoins(root, plan, catalog, options);
	tables.insert(joins.tables.begin(), joins.tables.end());
	return joins.of_the_plan;
}

bool DecideSumsWithoutRange(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                            const CompileOptions &options) {
	if (!options.sums_lose_range_over_outer_joins || !PassEnabled(options, SUMS_WITHOUT_RANGE)) {
		return false;
	}
	if (options.sums_without_range) {
		return true;
	}
	bool sums = std::any_of(plan.aggregate_calls.begin(), plan.aggregate_calls.end(),
	                        [](const AggregateCallRecord &record) { return record.call->name == "sum"; });
	return sums && WritesOuterJoin(root, plan, catalog, options);
}

bool SumEvaluatesOnce(const AstNode &aggregate) {
	const AstNode *value = AggregatedValue(aggregate);
	return value && HoldsOnceEvaluated(*value);
}

} // namespace plan
} // namespace sovra
