// How a concept variable's rows read the values other tables of its identity hold (DecideIdentityReads), decided
// over the catalog, the options and the query's common table expressions alone.
#include "identity_reads.hpp"

#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {
namespace {

bool BranchesShareKey(const CatalogSnapshot &catalog, const ConceptRows &var) {
	// Every table the variable reads keeps the concept's identity column (none has a key of its own).
	for (auto &branch : var.branches) {
		if (branch.first == var.concept_name) {
			continue;
		}
		const ConceptInfo *info = catalog.FindConcept(branch.first);
		if (!info || !SameIdentity(info, var.info, var.key)) {
			return false;
		}
	}
	return true;
}

} // namespace

IdentityReads DecideIdentityReads(const CatalogSnapshot &catalog, const CompileOptions &options,
                                  const std::set<std::string> &cte_names, const ConceptRows &var,
                                  const std::function<const std::set<std::string> &()> &columns_of) {
	IdentityReads reads;
	// One key of one identity is one entity, whichever tables of its hierarchy hold it: an entity
	// classified into this concept after it was stored keeps its values in the tables of the concepts
	// above it (its row here holds NULL for them), and one classified into a sibling as well may hold
	// them there. A column that another table of the identity holds is read as a read over the topmost
	// concept of the identity reads it: from the most specific table with a value (the last of that
	// concept's branches), so every variable over the entity reads one value.
	auto readable = [&](const std::string &concept_name) {
		return ReadableTableOfIdentity(catalog, options, concept_name, var.info, var.key);
	};
	std::string top;
	for (auto &concept_name : catalog.Ancestors(var.concept_name)) {
		if (readable(concept_name)) {
			top = concept_name;
		}
	}
	if (top.empty() || !BranchesShareKey(catalog, var) || KeysNameEntitiesApart(catalog, var.concept_name)) {
		return reads;
	}
	std::set<std::string> own;
	if (var.branches.empty()) {
		own.insert(var.concept_name);
	}
	for (auto &branch : var.branches) {
		own.insert(branch.first);
	}
	// The tables of the identity, most specific first; `own` marks the ones the variable's rows read.
	struct Table {
		std::string concept_name;
		std::string table;
		bool own;
	};
	std::vector<Table> tables;
	for (auto &branch : plan::ConceptBranches(catalog, options, cte_names, top)) {
		if (readable(branch.first) || own.count(branch.first)) {
			tables.push_back({branch.first, branch.second, own.count(branch.first) > 0});
		}
	}
	std::reverse(tables.begin(), tables.end());
	// The variable's own rows stand for its tables where these follow one another in that order; else
	// each of them is read beside the others too.
	size_t first_own = tables.size(), last_own = 0, owned = 0;
	for (size_t i = 0; i < tables.size(); i++) {
		if (tables[i].own) {
			first_own = std::min(first_own, i);
			last_own = i;
			owned++;
		}
	}
	if (owned == 0) {
		return reads;
	}
	bool own_rows_in_place = last_own - first_own + 1 == owned;
	auto holds = [&](const std::string &concept_name, const std::string &column) {
		return TableOfIdentityHolds(catalog, concept_name, column);
	};
	if (owned == tables.size()) {
		return reads;  // no table of the identity but its own rows: nothing is read from elsewhere
	}
	const std::set<std::string> &columns = columns_of();
	// The columns read from elsewhere (the identity's fields are the same in every row of the entity),
	// each from the tables that hold it, in order: the variable's own rows once, or a table joined on the key.
	std::vector<bool> joins(tables.size(), false);
	for (auto &column : columns) {
		if (column == var.key || column == CONCEPT_TAG_COLUMN || IdentityField(var.identity, column)) {
			continue;
		}
		bool elsewhere = false;
		for (auto &t : tables) {
			elsewhere = elsewhere || (!t.own && holds(t.concept_name, column));
		}
		if (!elsewhere) {
			continue;
		}
		IdentityReads::Value value {column, {}};
		bool rows_read = false;
		for (size_t i = 0; i < tables.size(); i++) {
			const Table &t = tables[i];
			if (t.own && own_rows_in_place) {
				if (!rows_read) {
					value.from.push_back(IdentityReads::OWN_ROWS);
				}
				rows_read = true;
			} else if (holds(t.concept_name, column)) {
				joins[i] = true;
				value.from.push_back(static_cast<int>(i));
			}
		}
		reads.values.push_back(std::move(value));
	}
	// The joined tables in the identity's order; each value then names its table by that place.
	std::vector<int> place(tables.size(), -1);
	for (size_t i = 0; i < tables.size(); i++) {
		if (joins[i]) {
			place[i] = static_cast<int>(reads.joined.size());
			reads.joined.push_back(tables[i].table);
		}
	}
	for (auto &value : reads.values) {
		for (auto &from : value.from) {
			from = from == IdentityReads::OWN_ROWS ? from : place[from];
		}
	}
	return reads;
}

} // namespace compile
} // namespace sovra
