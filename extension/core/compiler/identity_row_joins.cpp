// The outer joins of the rows of one identity stored in several tables of a hierarchy, told on the plan as the
// writers decide them (hierarchy_rows.cpp): the tables merged by key unless the probe of the data finds each
// entity stored once, and the values taken from the identity's other tables that exist. The probes are the ones
// the writers ask, with the same tables, so the compile's kept answers hold for both.
#include "outer_joins.hpp"

#include "compile_vars.hpp"
#include "plan_passes.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

// The identity columns a table of a hierarchy keeps its entity key by (as the writers ask the probe).
std::vector<std::string> IdentityColumnsOf(const ConceptInfo *info, const std::string &key) {
	if (info && !info->key_columns.empty() && EntityKeyColumn(info->key_columns) == key) {
		return info->key_columns;
	}
	return {key};
}

// The names read as common table expressions in scope `scope` (and the scopes enclosing it).
std::set<std::string> CtesOf(const BoundPlan &plan, int scope) {
	std::set<std::string> out;
	for (int at = scope; at >= 0 && static_cast<size_t>(at) < plan.scopes.size();
	     at = plan.scopes[static_cast<size_t>(at)].parent) {
		out.insert(plan.scopes[static_cast<size_t>(at)].ctes.begin(), plan.scopes[static_cast<size_t>(at)].ctes.end());
	}
	return out;
}

// Whether the probe finds the tables `tables` (table, key) of one identity each entity's once: asked only where
// the writers ask it (join elimination on, keys asserted, two tables or more).
bool ProvenStoredOnce(const CompileOptions &options, const std::vector<CompileOptions::KeyedTable> &tables) {
	if (!options.verify_disjoint_tables || !options.join_optimisation || options.no_asserted_key_elimination ||
	    tables.size() < 2) {
		return false;
	}
	return options.verify_disjoint_tables(tables);
}

// Whether a walk of the plan may name its nodes "<Concept>:<key>" (QueryCompiler::QualifiedEdges): a bridge
// it walks keeps an end so. Its bridges are those of the relationship it walks over the concepts of the walked
// concept's hierarchy (the concept's own, those above and below it, and those of its identity), read from its
// options: a path traversal's one relationship, each label's of a regular path query. A walk whose options are
// not there, or name a concept the catalog does not hold, may.
bool WalkMayNameNodesByConcept(const Variable &walk, const CatalogSnapshot &catalog) {
	const AstNode *options = walk.node ? walk.node->FindChild(NodeCode::OPTIONS) : nullptr;
	if (!options) {
		return true;
	}
	std::vector<std::pair<std::string, std::string>> walked;  // (concept, relationship)
	if (options->name == RPQ_MARKER) {
		for (size_t i = 6; i < options->ChildCount(); i++) {
			const AstNode &label = options->Child(i);
			if (label.Is(NodeCode::OPTIONS) && label.ChildCount() == 1) {
				walked.emplace_back(label.value, label.Child(0).value);
			}
		}
	} else if (options->ChildCount() == 5 || options->ChildCount() == 6) {
		const std::string &start = options->Child(1).value;
		bool own = options->ChildCount() == 6 && !options->Child(5).value.empty();
		walked.emplace_back(own ? options->Child(5).value : start, options->name);
	} else {
		return true;
	}
	for (auto &edge : walked) {
		if (!catalog.FindConcept(edge.first)) {
			return true;
		}
		std::set<std::string> hierarchy {edge.first};
		for (auto &above : catalog.Ancestors(edge.first)) {
			hierarchy.insert(above);
		}
		for (auto top : std::vector<std::string>(hierarchy.begin(), hierarchy.end())) {
			for (auto &below : catalog.Descendants(top)) {
				hierarchy.insert(below);
			}
		}
		for (auto &entry : catalog.Data().relationships) {
			const MappingText &mapping = entry.second.mapping;
			if (entry.second.member == edge.second && hierarchy.count(entry.first.first) &&
			    (mapping.source_qualified || mapping.target_qualified)) {
				return true;
			}
		}
	}
	return false;
}

// Whether the union of `var`'s tables is merged by key (QueryCompiler::DecideBranchColumns): the concept keeps
// rows of its own and shares its key with another table of the union, the keys name no entities apart, and the
// probe does not find each entity stored once. Nothing where the concept tag may be read (rows kept one per
// table).
std::optional<bool> MergesBranches(const BoundPlan &plan, const Variable &var, const CatalogSnapshot &catalog,
                                   const CompileOptions &options,
                                   const std::vector<std::pair<std::string, std::string>> &branches) {
	if (branches.empty() || branches[0].first != var.concept_name ||
	    compile::KeysNameEntitiesApart(catalog, var.concept_name)) {
		return false;
	}
	std::vector<CompileOptions::KeyedTable> tables;
	for (auto &branch : branches) {
		const ConceptInfo *info = catalog.FindConcept(branch.first);
		if (!info) {
			return std::nullopt;
		}
		bool keeps = branch.first == var.concept_name || EntityKeyColumn(info->key_columns) == var.key ||
		             std::find(info->key_columns.begin(), info->key_columns.end(), var.key) != info->key_columns.end();
		for (auto *p : catalog.PropertiesOf(branch.first)) {
			keeps = keeps || p->column == var.key;
		}
		if (keeps) {
			tables.push_back({branch.second, var.key, IdentityColumnsOf(info, var.key)});
		}
	}
	if (tables.size() < 2) {
		return false;
	}
	// The tag is read where a key is read qualified by its concept, or a walk names its nodes so (a walk naming
	// them by their keys alone reads no tag of the variables it binds).
	bool tag = var.source == SourceKind::TRAVERSAL || !var.walk.empty() ||
	           std::any_of(var.reads_at.begin(), var.reads_at.end(),
	                       [](const std::pair<const AstNode *const, Variable::PlaceRead> &place) { return place.second.qualified; }) ||
	           std::any_of(plan.variables.begin(), plan.variables.end(), [&catalog](const Variable &other) {
		           return other.source == SourceKind::TRAVERSAL && WalkMayNameNodesByConcept(other, catalog);
	           });
	if (tag) {
		return std::nullopt;
	}
	return !ProvenStoredOnce(options, tables);
}

// Whether `var`'s rows take values from other tables of its identity (QueryCompiler::DecideIdentityReads): a
// column it reads that a table of a concept above it holds, where that table exists (a read of its whole rows,
// "*", reads no column of theirs).
std::optional<bool> ReadsOtherTables(const Variable &var, const CatalogSnapshot &catalog, const CompileOptions &options,
                                     const std::set<std::string> &ctes,
                                     const std::vector<std::pair<std::string, std::string>> &branches) {
	const ConceptInfo *own_info = catalog.FindConcept(var.concept_name);
	auto readable = [&](const std::string &concept_name) {
		return compile::ReadableTableOfIdentity(catalog, options, concept_name, own_info, var.key);
	};
	std::string top;
	for (auto &concept_name : catalog.Ancestors(var.concept_name)) {
		if (readable(concept_name)) {
			top = concept_name;
		}
	}
	if (top.empty() || compile::KeysNameEntitiesApart(catalog, var.concept_name)) {
		return false;
	}
	std::set<std::string> own;
	if (branches.empty()) {
		own.insert(var.concept_name);
	}
	for (auto &branch : branches) {
		const ConceptInfo *info = catalog.FindConcept(branch.first);
		if (branch.first != var.concept_name && (!info || !compile::SameIdentity(info, own_info, var.key))) {
			return false;
		}
		own.insert(branch.first);
	}
	std::vector<std::string> others;
	size_t owned = 0;
	for (auto &branch : ConceptBranches(catalog, options, ctes, top)) {
		if (own.count(branch.first)) {
			owned++;
		} else if (readable(branch.first)) {
			others.push_back(branch.first);
		}
	}
	if (owned == 0 || others.empty()) {
		return false;
	}
	for (auto &column : var.columns_read) {
		if (column == "*" || column == var.key || column == compile::CONCEPT_TAG_COLUMN || compile::IdentityField(var.identity, column)) {
			continue;
		}
		for (auto &other : others) {
			if (compile::TableOfIdentityHolds(catalog, other, column)) {
				return true;
			}
		}
	}
	return false;
}

} // namespace

std::optional<bool> VariableJoinsIdentityRows(const BoundPlan &plan, const Variable &var,
                                              const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!ReadsStoredRows(var.source) || !catalog.FindConcept(var.concept_name)) {
		return false;
	}
	std::set<std::string> ctes = CtesOf(plan, var.scope);
	std::vector<std::pair<std::string, std::string>> branches =
	    ConceptBranches(catalog, options, ctes, var.concept_name);
	std::optional<bool> reads = ReadsOtherTables(var, catalog, options, ctes, branches);
	if (reads && *reads) {
		return true;
	}
	std::optional<bool> merges = MergesBranches(plan, var, catalog, options, branches);
	if (merges && *merges) {
		return true;
	}
	return reads && merges ? std::optional<bool>(false) : std::nullopt;
}

std::optional<bool> TargetJoinsIdentityRows(const BoundPlan &plan, int scope, const std::string &target,
                                            const CatalogSnapshot &catalog, const CompileOptions &options) {
	const ConceptInfo *info = catalog.FindConcept(target);
	if (!info) {
		return false;
	}
	// QueryCompiler::TargetRows: the target's union merged by key where the concept keeps rows of its own, every
	// table shares its key, keys name no entities apart, and the probe does not find each entity stored once.
	std::vector<std::pair<std::string, std::string>> branches =
	    ConceptBranches(catalog, options, CtesOf(plan, scope), target);
	if (branches.empty() || branches[0].first != target || compile::KeysNameEntitiesApart(catalog, target)) {
		return false;
	}
	std::string key = EntityKeyColumn(info->key_columns);
	std::vector<CompileOptions::KeyedTable> tables;
	for (auto &branch : branches) {
		const ConceptInfo *at = catalog.FindConcept(branch.first);
		if (!at || EntityKeyColumn(at->key_columns) != key) {
			return false;
		}
		tables.push_back({branch.second, key, IdentityColumnsOf(at, key)});
	}
	if (ProvenStoredOnce(options, tables)) {
		return false;
	}
	// Merged where its rows are read as a target's rows: whether they are, the writers decide.
	return std::nullopt;
}

} // namespace plan
} // namespace sovra
