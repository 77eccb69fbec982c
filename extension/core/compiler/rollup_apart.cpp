// Rollup apart (see plan_passes.hpp): a rollup whose keys read variables that nothing relates, beside totals of
// each. In one statement every total would range over the rows of each variable joined with every other's;
// each level of the rollup is the query grouped by the keys it keeps, its totals taken apart, and the levels'
// rows are the answer. So is a rollup whose totals range over rows one statement would repeat or drop (a
// variable only an aggregate names, a member of many targets beside totals that do not read it). Each level
// shows its own grouping(...) values, and the sort keys and the limit order and cut the levels' rows together.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "sort_key_ties.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>

namespace sovra {
namespace plan {

namespace {

const AstNode &Inner(const AstNode &item) {
	return item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 ? item.Child(0) : item;
}

// The place of `node` among the rollup's keys; their count where it is none of them.
size_t KeyAt(const AstNode &rollup, const AstNode &node) {
	for (size_t k = 0; k < rollup.ChildCount(); k++) {
		if (SameTree(node, rollup.Child(k))) {
			return k;
		}
	}
	return rollup.ChildCount();
}

// grouping(...) or grouping_id(...) of keys of the rollup.
bool IsGroupingOfKeys(const AstNode &node, const AstNode &rollup) {
	if (!node.Is(NodeCode::FUNCTION_CALL) || (node.name != "grouping" && node.name != "grouping_id") ||
	    node.children.empty()) {
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const auto &arg) { return KeyAt(rollup, *arg) < rollup.ChildCount(); });
}

// The value of grouping(...) on the rows of the level that keeps the first `kept` keys: a bit per argument,
// the first the most significant, set where the level rolls its key up.
int64_t GroupingAt(const AstNode &call, const AstNode &rollup, size_t kept) {
	int64_t bits = 0;
	for (auto &arg : call.children) {
		bits = bits * 2 + (KeyAt(rollup, *arg) >= kept ? 1 : 0);
	}
	return bits;
}

// Whether `node` is a value of the rollup's keys alone (`q.g + 1`, grouping(...) of keys, constants): no
// other value, no aggregate, window or embedded query.
bool OfKeys(const AstNode &node, const AstNode &rollup) {
	if (KeyAt(rollup, node) < rollup.ChildCount() || IsGroupingOfKeys(node, rollup)) {
		return true;
	}
	if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::QUERY) ||
	    node.Is(NodeCode::SET_OPERATION) || IsAggregateCall(node) ||
	    (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || IsWindowName(node.name)))) {
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &child) { return OfKeys(*child, rollup); });
}

// A value of keys of one variable alone (`q.g + 1`): the levels read it apart from every other variable's
// rows.
bool OfKeysAlone(const AstNode &node, const AstNode &rollup) {
	std::set<std::string> read;
	CollectAliases(node, read);
	return read.size() <= 1 && OfKeys(node, rollup);
}

// A value of keys of several variables (`q.g + r.w`) as a level reads it where it keeps keys of more than one
// of them: computed on the level's rows from its keys' columns, never where the variables' rows are joined.
// The value's slot among the level's columns, and the value there.
struct ValueOfKeys {
	size_t slot = 0;
	AstNodePtr value;
};

// A value of keys alone as the level that keeps the first `kept` keys reads it: each key it rolls up NULL (as
// over the rows a ROLLUP gives), each grouping(...) of keys its value there (unless `keep_grouping`, which
// `groupings` counts).
void AtLevel(AstNodePtr &node, const AstNode &rollup, size_t kept, bool keep_grouping, size_t &groupings) {
	size_t at = KeyAt(rollup, *node);
	if (at >= kept && at < rollup.ChildCount()) {
		node = NewNode(NodeCode::CONSTANT, "", "NULL");
	} else if (at < rollup.ChildCount()) {
		return;
	} else if (IsGroupingOfKeys(*node, rollup)) {
		groupings++;
		if (!keep_grouping) {
			node = NewNode(NodeCode::CONSTANT, "", std::to_string(GroupingAt(*node, rollup, kept)));
		}
	} else {
		for (auto &child : node->children) {
			AtLevel(child, rollup, kept, keep_grouping, groupings);
		}
	}
}

// Drops from `level` the variables of rows of their own that it names nowhere any more (their keys rolled up,
// no total of theirs among its items): kept, they would cross its rows with every row of theirs.
void DropUnnamedVariables(AstNode &level) {
	std::set<std::string> named;
	AstNode *sources = nullptr;
	for (auto &child : level.children) {
		if (child->Is(NodeCode::SOURCES)) {
			sources = child.get();
		} else {
			CollectAliases(*child, named);
		}
	}
	if (!sources) {
		return;
	}
	for (auto &source : sources->children) {
		for (auto &part : source->children) {
			CollectAliases(*part, named);  // the variable a path steps from, a walk's
		}
	}
	auto &vars = sources->children;
	vars.erase(std::remove_if(vars.begin(), vars.end(),
	                          [&](const AstNodePtr &s) {
		                          return s->Is(NodeCode::VARIABLE) && s->children.empty() && !named.count(s->name);
	                          }),
	           vars.end());
}

// `root` grouped by the first `kept` keys of its rollup (a grouping of its own), less the items that are keys
// it rolls up and the grouping(...) items (kept at the finest level where `keep_grouping`); in `columns`, each
// item as the level's rows show it: #<its position among the items left>, NULL for a key rolled up, the value
// of a grouping(...). A value of keys alone is read as the level reads it (AtLevel): a value of the keys it
// keeps groups its rows too (one value per group), and one of none is the value of a statement of its own.
// `groupings`, where given, counts the grouping(...) calls met; `of_no_key`, where given, says whether a value of
// no key (a constant: a statement of its own) was met.
// With `of_keys`, a value of keys of several variables that the level still reads so is left out of its items
// (ValueOfKeys), the keys it reads shown after every other item.
AstNodePtr Level(const AstNode &root, const AstNode &rollup, size_t kept, std::vector<std::string> &columns,
                 const CatalogSnapshot &catalog, const CompileOptions &options, bool keep_grouping = false,
                 size_t *groupings = nullptr, std::vector<ValueOfKeys> *of_keys = nullptr,
                 bool *of_no_key = nullptr) {
	AstNodePtr level = CopyTree(root);
	columns.clear();
	bool no_key = false;
	keep_grouping = keep_grouping && kept == rollup.ChildCount();
	size_t met = 0;
	AstNode *grouping = nullptr;
	std::vector<AstNodePtr> values;
	for (auto &child : level->children) {
		if (child->Is(NodeCode::GROUPING)) {
			child->name.clear();
			child->children.resize(kept);
			grouping = child.get();
		} else if (child->Is(NodeCode::PROJECTIONS)) {
			std::vector<AstNodePtr> left;
			for (auto &item : child->children) {
				const AstNode &inner = Inner(*item);
				size_t at = KeyAt(rollup, inner);
				if (!keep_grouping && IsGroupingOfKeys(inner, rollup)) {
					met++;
					columns.push_back("CAST(" + std::to_string(GroupingAt(inner, rollup, kept)) + " AS BIGINT)");
				} else if (at >= kept && at < rollup.ChildCount()) {
					columns.push_back("NULL");
				} else if (at == rollup.ChildCount() && !IsAggregateCall(inner) && OfKeys(inner, rollup)) {
					size_t before = met;
					std::set<std::string> read;
					if (of_keys) {
						AstNodePtr value = CopyTree(*item);
						AtLevel(value, rollup, kept, false, met);
						CollectAliases(*value, read);
						if (read.size() > 1) {
							columns.emplace_back();
							of_keys->push_back(ValueOfKeys {columns.size() - 1, std::move(value)});
							continue;
						}
						met = before;
						read.clear();
					} else if (!OfKeysAlone(inner, rollup)) {
						left.push_back(std::move(item));  // the one statement's, as it would be written
						columns.push_back("#" + std::to_string(left.size()));
						continue;
					}
					AtLevel(item, rollup, kept, keep_grouping, met);
					CollectAliases(*item, read);
					if (read.empty()) {
						AstNodePtr alone = NewNode(NodeCode::QUERY);
						alone->children.push_back(NewNode(NodeCode::PROJECTIONS));
						alone->children.back()->children.push_back(std::move(item));
						columns.push_back("(" + CompileRewritten(std::move(alone), catalog, options).sql + ")");
						no_key = true;
					} else {
						if (!keep_grouping || met == before) {
							values.push_back(CopyTree(Inner(*item)));  // grouping(...) groups no rows
						}
						left.push_back(std::move(item));
						columns.push_back("#" + std::to_string(left.size()));
					}
				} else {
					left.push_back(std::move(item));
					columns.push_back("#" + std::to_string(left.size()));
				}
			}
			if (of_keys && !of_keys->empty()) {
				for (size_t k = 0; k < kept; k++) {
					AstNodePtr key = NewNode(NodeCode::ALIAS, "__sovra_key_" + std::to_string(k));
					key->children.push_back(CopyTree(rollup.Child(k)));
					left.push_back(std::move(key));
				}
			}
			child->children = std::move(left);
		}
	}
	for (auto &value : values) {
		if (grouping) {
			grouping->children.push_back(std::move(value));
		}
	}
	DropUnnamedVariables(*level);
	if (groupings) {
		*groupings = met;
	}
	if (of_no_key) {
		*of_no_key = no_key;
	}
	return level;
}

// The rows of a level (`sql`, its `width` columns, the keys it keeps the last) with each value of keys of
// several variables computed on them from its keys' columns: the statement `columns` read, each such value's
// slot there set to its column.
std::string WithValuesOfKeys(const std::string &sql, size_t width, const AstNode &rollup, size_t kept,
                             std::vector<ValueOfKeys> &of_keys, std::vector<std::string> &columns,
                             const CatalogSnapshot &catalog, const CompileOptions &options) {
	const std::string rows = "__sovra_level_rows";
	auto column = [&](size_t i) { return "__sovra_c" + std::to_string(i); };
	std::string renamed;
	auto projections = NewNode(NodeCode::PROJECTIONS);
	for (size_t i = 0; i < width; i++) {
		renamed += (i ? ", #" : "#") + std::to_string(i + 1) + " AS " + sql::Ident(column(i));
		projections->children.push_back(NewNode(NodeCode::COLUMN, column(i), rows));
	}
	std::function<void(AstNodePtr &)> read_columns = [&](AstNodePtr &node) {
		size_t at = KeyAt(rollup, *node);
		if (at < kept) {
			node = NewNode(NodeCode::COLUMN, column(width - kept + at), rows);
			return;
		}
		for (auto &child : node->children) {
			read_columns(child);
		}
	};
	for (size_t i = 0; i < of_keys.size(); i++) {
		read_columns(of_keys[i].value);
		AstNodePtr named = NewNode(NodeCode::ALIAS, "__sovra_v" + std::to_string(i));
		named->children.push_back(std::move(of_keys[i].value));
		projections->children.push_back(std::move(named));
		columns[of_keys[i].slot] = "#" + std::to_string(width + i + 1);
	}
	AstNodePtr tree = NewNode(NodeCode::QUERY);
	tree->children.push_back(std::move(projections));
	tree->children.push_back(NewNode(NodeCode::FILTERS));
	tree->children.push_back(NewNode(NodeCode::SOURCES));
	tree->children.back()->children.push_back(NewNode(NodeCode::VARIABLE, rows, rows));
	tree->children.push_back(NewNode(NodeCode::CTES));
	tree->children.back()->children.push_back(NewNode(NodeCode::CONSTANT, rows, "SELECT " + renamed + " FROM (" + sql + ")"));
	return CompileRewritten(std::move(tree), catalog, options).sql;
}

std::string SelectOf(const std::vector<std::string> &columns) {
	std::string select;
	for (auto &column : columns) {
		select += (select.empty() ? "" : ", ") + column;
	}
	return select;
}

} // namespace

// The ORDER BY and LIMIT of `tree`'s options, over the columns of its items, which the levels' rows show in
// that order; its options cleared, and a sort key that no item shows appended as a hidden item (named
// __rollup_sort_<i>: the host drops the columns so named). Nothing where an option is not a sort key, a top or
// bottom kind or a whole limit.
std::optional<std::string> OrderOfLevels(AstNode &tree) {
	AstNode *options = nullptr, *projections = nullptr;
	for (auto &child : tree.children) {
		options = child->Is(NodeCode::OPTIONS) ? child.get() : options;
		projections = child->Is(NodeCode::PROJECTIONS) ? child.get() : projections;
	}
	if (!options || !projections) {
		return std::string();
	}
	std::optional<OptionsCut> cut = ReadOptionsCut(*options);
	if (!cut) {
		return std::nullopt;
	}
	const bool bottom = cut->bottom;
	const std::string &limit = cut->limit;
	std::string order;
	for (auto &child : options->children) {
		if (!child->Is(NodeCode::FUNCTION_CALL)) {
			continue;
		}
		size_t at = 0;
		while (at < projections->ChildCount() && !SameTree(Inner(projections->Child(at)), child->Child(0))) {
			at++;
		}
		if (at == projections->ChildCount()) {
			AstNodePtr hidden = NewNode(NodeCode::ALIAS, "__rollup_sort_" + std::to_string(at));
			hidden->children.push_back(CopyTree(child->Child(0)));
			projections->children.push_back(std::move(hidden));
		}
		bool desc = (child->name == "sort_key_DESC") != bottom;
		order += (order.empty() ? " ORDER BY " : ", ") + std::to_string(at + 1) + (desc ? " DESC" : " ASC") +
		         " NULLS LAST";
	}
	options->children.clear();
	return order + (limit.empty() ? std::string() : " LIMIT " + limit);
}

std::optional<CompileResult> WriteRollupApart(const AstNode &query, TreePlan &plan, const CatalogSnapshot &catalog,
                                              const CompileOptions &options) {
	const AstNode *rollup = query.FindChild(NodeCode::GROUPING);
	if (!PassEnabled(options, PER_KEY_GROUPS) || !query.Is(NodeCode::QUERY) || !rollup || rollup->name.empty() ||
	    rollup->children.empty() || !query.FindChild(NodeCode::PROJECTIONS) || DistinctProjection(query) ||
	    (query.FindChild(NodeCode::CTES) && query.FindChild(NodeCode::CTES)->ChildCount())) {
		return std::nullopt;
	}
	AstNodePtr tree = CopyTree(query);
	std::optional<std::string> order = OrderOfLevels(*tree);
	if (!order) {
		return std::nullopt;
	}
	const AstNode &root = *tree;
	std::set<std::string> keyed;
	CollectAliases(*rollup, keyed);
	for (auto &item : root.FindChild(NodeCode::PROJECTIONS)->children) {
		const AstNode &inner = Inner(*item);
		if (!inner.Is(NodeCode::COLUMN) && !inner.Is(NodeCode::VARIABLE) && !IsAggregateCall(inner) &&
		    !IsGroupingOfKeys(inner, *rollup) && !(keyed.size() > 1 && OfKeys(inner, *rollup))) {
			return std::nullopt;  // values of totals: not written here
		}
	}
	// Where one statement would repeat or drop the rows some totals range over (a variable only they name, a
	// member reaching many targets beside totals that do not read it), every level is written as the query
	// grouped by the keys it keeps, which takes those totals over rows of their own.
	// The query's own plan decides: the copy differs from it only by its sort keys shown as items.
	bool levels = RollupLevelsApart(plan.Bound(), query);
	if (keyed.size() < 2 && !levels) {
		return std::nullopt;  // the keys of one variable: the totals of others are values beside every level
	}
	// The finest level first: its statement names the columns (its grouping(...) items are 0, grouped by every
	// key). Only where its totals are taken apart (keys over variables that nothing relates, or the levels
	// apart); otherwise one statement rolls the rows up as they are. Where its grouping(...) items keep its
	// totals from being taken apart, they are shown beside them as every other level's are, and the one
	// statement grouped by every key, of no rows, goes first to name the columns as they would stand.
	// A value of keys of several variables is computed on each level's rows (WithValuesOfKeys); the one
	// statement names the columns then.
	std::vector<std::string> columns;
	std::vector<ValueOfKeys> of_keys;
	size_t all = rollup->ChildCount();
	auto width = [](const AstNode &level) { return level.FindChild(NodeCode::PROJECTIONS)->ChildCount(); };
	bool of_no_key = false;  // the finest level's `columns` hold a value of no key
	AstNodePtr finest = Level(root, *rollup, all, columns, catalog, options, true, nullptr, &of_keys, &of_no_key);
	size_t finest_width = width(*finest);
	std::optional<CompileResult> apart = WriteTotalsApart(*finest, catalog, options);
	std::string head;
	if (!apart) {
		std::vector<std::string> shown;
		std::vector<ValueOfKeys> shown_of_keys;
		size_t groupings = 0;
		bool shown_of_no_key = false;
		AstNodePtr bare = Level(root, *rollup, all, shown, catalog, options, false, &groupings, &shown_of_keys,
		                        &shown_of_no_key);
		if (groupings) {
			apart = WriteTotalsApart(*bare, catalog, options);
		}
		if (apart) {
			columns = std::move(shown);
			of_keys = std::move(shown_of_keys);
			of_no_key = shown_of_no_key;
			finest_width = width(*bare);
			head = CompileRewritten(CopyTree(*finest), catalog, options).sql;
		}
	}
	if (!apart && levels) {
		apart = CompileRewritten(CopyTree(*finest), catalog, options);
	}
	if (!apart) {
		return std::nullopt;
	}
	CompileResult out = std::move(*apart);
	if (!of_keys.empty()) {
		std::vector<std::string> named;
		head = CompileRewritten(Level(root, *rollup, all, named, catalog, options, true), catalog, options).sql;
		out.sql = WithValuesOfKeys(out.sql, finest_width, *rollup, all, of_keys, columns, catalog, options);
	}
	if (of_no_key) {
		// A value of no key (a constant) is a statement of its own beside the finest level's rows too: the one
		// statement grouped by every key, of no rows, names the columns.
		AstNodePtr whole = CopyTree(root);
		for (auto &child : whole->children) {
			if (child->Is(NodeCode::GROUPING)) {
				child->name.clear();
			}
		}
		head = CompileRewritten(std::move(whole), catalog, options).sql;
	}
	out.sql = head.empty() ? "SELECT * FROM (" + out.sql + ")"
	                       : "SELECT * FROM (" + head + ") WHERE false UNION ALL SELECT " + SelectOf(columns) +
	                             " FROM (" + out.sql + ")";
	out.graph_answer_call_at = out.graph_answer_tail = out.group_by_at = 0;
	for (size_t kept = rollup->ChildCount(); kept-- > 0;) {
		of_keys.clear();
		AstNodePtr level = Level(root, *rollup, kept, columns, catalog, options, false, nullptr, &of_keys);
		if (std::none_of(columns.begin(), columns.end(), [](const std::string &c) { return c[0] == '#'; })) {
			return std::nullopt;  // a level of keys alone: nothing of it is a total
		}
		size_t level_width = width(*level);
		CompileResult written = CompileRewritten(std::move(level), catalog, options);
		if (!of_keys.empty()) {
			written.sql = WithValuesOfKeys(written.sql, level_width, *rollup, kept, of_keys, columns, catalog, options);
		}
		out.sql += " UNION ALL SELECT " + SelectOf(columns) + " FROM (" + written.sql + ")";
		out.contradiction = out.contradiction && written.contradiction;
		out.compile_passes += written.compile_passes;
		out.rests_on_asserted_key = out.rests_on_asserted_key || written.rests_on_asserted_key;
	}
	if (!order->empty()) {
		out.sql = "SELECT * FROM (" + out.sql + ")" + *order;
	}
	return out;
}

} // namespace plan
} // namespace sovra
