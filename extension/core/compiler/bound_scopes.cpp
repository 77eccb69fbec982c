// The binder's local scopes: counts compared with zero, negations and disjunction arms that bind
// variables of their own (see bound_scopes.hpp).
#include "bound_scopes.hpp"
#include "bind_counts.hpp"

#include "bound_plan.hpp"

#include <algorithm>
#include <atomic>

namespace sovra {
namespace plan {

namespace {

// Every mention of an alias in a subtree (variables, column owners, call ends, a bridge's ends), outside the
// subtrees rooted at the nodes of `skip`.
template <class Fn>
void ForEachAlias(const AstNode &root, Fn &&fn, const std::set<const AstNode *> *skip = nullptr) {
	std::vector<const AstNode *> stack {&root};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (skip && skip->count(node)) {
			continue;
		}
		switch (node->code) {
		case NodeCode::VARIABLE:
			fn(node->name);
			break;
		case NodeCode::COLUMN:
			if (OwnedByBridge(*node)) {
				if (std::optional<Bridge> bridge = BridgeOfColumn(*node)) {
					fn(bridge->source);
					fn(bridge->target);
				}
			} else {
				fn(node->value);
			}
			break;
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL:
			fn(node->value);
			if (!node->children.empty() && node->Child(0).Is(NodeCode::CONSTANT)) {
				fn(node->Child(0).value);
			}
			break;
		default:
			break;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
}

void CountAliases(const AstNode &root, std::map<std::string, size_t> &out) {
	ForEachAlias(root, [&](const std::string &alias) { out[alias]++; });
}

// The aggregate calls in a subtree, outside the queries it embeds.
std::set<const AstNode *> AggregatesOutsideQueries(const AstNode &root) {
	std::set<const AstNode *> out;
	std::vector<const AstNode *> stack {&root};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (IsAggregateCall(*node)) {
			out.insert(node);
			continue;
		}
		if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return out;
}

// The aliases the paths of a source read ([0,c,C,[1,member,o]] reads o).
std::set<std::string> PathAliases(const AstNode &source) {
	std::set<std::string> out;
	for (auto &path : source.children) {
		if (!path->Is(NodeCode::CONSTANT)) {
			CollectAliases(*path, out);
		}
	}
	return out;
}

// The variables a walk's options bind to its ends: a path traversal's start and end nodes, a regular path
// query's end. The walk's rows read them, wherever else they are read.
std::vector<std::string> WalkEnds(const AstNode &source) {
	const AstNode *options = source.FindChild(NodeCode::OPTIONS);
	if (!options) {
		return {};
	}
	if (options->name == RPQ_MARKER) {
		return options->ChildCount() >= 6 && !options->Child(3).name.empty()
		           ? std::vector<std::string> {options->Child(3).name}
		           : std::vector<std::string> {};
	}
	return options->ChildCount() >= 5 ? std::vector<std::string> {options->Child(3).value, options->Child(4).value}
	                                  : std::vector<std::string> {};
}

struct Candidate {
	const AstNode *conjunct;
	const AstNode *count;
	bool negated;
	std::set<std::string> inner;
	bool compared;  // a count compared with zero without per() keys (ComparedCount)
};

// The aliases the query names outside its existence tests' counts.
void BindExistsElsewhere(const AstNode &root, const std::vector<const AstNode *> &conjuncts,
                         const std::set<const AstNode *> &exists_nodes, const std::vector<Candidate> &candidates,
                         std::set<std::string> &elsewhere) {
	std::set<std::string> inner_all;
	for (auto &candidate : candidates) {
		inner_all.insert(candidate.inner.begin(), candidate.inner.end());
	}
	for (auto &child : root.children) {
		if (child->Is(NodeCode::FILTERS)) {
			for (auto *conjunct : conjuncts) {
				if (!exists_nodes.count(conjunct)) {
					CollectAliases(*conjunct, elsewhere);
				}
			}
		} else if (child->Is(NodeCode::SOURCES)) {
			for (auto &var : child->children) {
				if (!inner_all.count(var->name)) {
					for (auto &path : var->children) {
						CollectAliases(*path, elsewhere);
					}
					for (auto &alias : WalkEnds(*var)) {
						elsewhere.insert(alias);
					}
				}
			}
		} else if (!child->Is(NodeCode::CTES)) {
			CollectAliases(*child, elsewhere);
		}
	}
}

// The aliases every mention of which in `root` lies in one negation or one arm of `|` among the filters of the
// count `count`: that negation or arm binds them itself (LocalBinder), so they are no rows of the test's own
// ("exists(z).where(knows(y, z), not_(credits(z, a)))" asks for a z credited to no account).
std::set<std::string> BoundInsideCountScopes(const AstNode &root, const AstNode &count) {
	std::set<std::string> out;
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return out;
	}
	std::vector<const AstNode *> scopes, stack;
	for (auto &child : filters->children) {
		stack.push_back(child.get());
	}
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::FUNCTION_CALL) && node->name == "NOT" && node->ChildCount() == 1) {
			scopes.push_back(node);
			stack.push_back(&node->Child(0));
		} else if (NonStrictNegationOperand(*node)) {
			scopes.push_back(node);
		} else if (node->Is(NodeCode::CONJUNCTION)) {
			for (auto &child : node->children) {
				stack.push_back(child.get());
			}
		} else if (node->Is(NodeCode::DISJUNCTION) && node->ChildCount() == 2) {
			for (auto &child : node->children) {
				scopes.push_back(child.get());
				stack.push_back(child.get());
			}
		}
	}
	if (scopes.empty()) {
		return out;
	}
	std::map<std::string, size_t> total;
	for (auto &child : root.children) {
		if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
			CountAliases(*child, total);
		}
	}
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto &var : sources->children) {
			for (auto &alias : WalkEnds(*var)) {
				total[alias]++;
			}
			for (auto &alias : PathAliases(*var)) {
				total[alias]++;  // read by the path of another source: not the scope's alone
			}
		}
	}
	for (auto *scope : scopes) {
		std::set<const AstNode *> aggregates = AggregatesOutsideQueries(*scope);
		std::map<std::string, size_t> inside;
		ForEachAlias(*scope, [&](const std::string &alias) { inside[alias]++; }, &aggregates);
		for (auto &entry : inside) {
			if (total[entry.first] == entry.second) {
				out.insert(entry.first);
			}
		}
	}
	return out;
}

// Counts compared with zero among the top-level filters and the aliases only each count mentions.
void BindExists(const AstNode &root, const CatalogSnapshot *catalog, LocalScopes &out) {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	if (!filters) {
		return;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	std::vector<Candidate> candidates;
	std::set<const AstNode *> exists_nodes;
	for (auto *conjunct : conjuncts) {
		bool negated = false;
		const AstNode *count = ExistsCount(*conjunct, &negated);
		bool compared = !count && (count = ComparedCount(*conjunct, &negated)) != nullptr;
		if (!count) {
			continue;
		}
		std::set<std::string> mentioned;
		std::set<std::string> outer_keys;
		for (auto &child : count->children) {
			if (child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, outer_keys);
			} else {
				CollectAliases(*child, mentioned);
			}
		}
		Candidate candidate {conjunct, count, negated, {}, compared};
		std::set<std::string> scoped = BoundInsideCountScopes(root, *count);
		for (auto &alias : mentioned) {
			if (!outer_keys.count(alias) && !scoped.count(alias)) {
				candidate.inner.insert(alias);
			}
		}
		// Per keys, the count is one value per group of rows: it tests each row's own rows alone only when
		// every variable it correlates with (read by it, or by the paths of the variables only it reads) is
		// a key as a whole. count(c.friend.level).per(c.tier) == 0 is false for each customer of a tier
		// where any customer's friend has a level.
		if (!outer_keys.empty()) {
			if (!CountsPerWholeVariables(*count)) {
				continue;
			}
			std::set<std::string> correlated;
			for (auto &alias : mentioned) {
				if (!candidate.inner.count(alias)) {
					correlated.insert(alias);
				}
			}
			if (sources) {
				for (auto &var : sources->children) {
					if (candidate.inner.count(var->name)) {
						for (auto &alias : PathAliases(*var)) {
							if (!candidate.inner.count(alias)) {
								correlated.insert(alias);
							}
						}
					}
				}
			}
			if (!std::includes(outer_keys.begin(), outer_keys.end(), correlated.begin(), correlated.end())) {
				continue;
			}
		}
		if (!candidate.inner.empty()) {
			candidates.push_back(candidate);
			exists_nodes.insert(conjunct);
		}
	}
	if (candidates.empty()) {
		return;
	}
	// Aliases used anywhere else stay in the outer query.
	std::set<std::string> elsewhere;
	auto inner_of = [&elsewhere](const Candidate &candidate) {
		std::vector<std::string> inner;
		for (auto &alias : candidate.inner) {
			if (!elsewhere.count(alias)) {
				inner.push_back(alias);
			}
		}
		return inner;
	};
	// A count compared with zero without per() keys tests each row only where each row is a group of its own;
	// it is otherwise a condition on the groups, whose variables are the query's too.
	for (bool again = true; again;) {
		again = false;
		elsewhere.clear();
		BindExistsElsewhere(root, conjuncts, exists_nodes, candidates, elsewhere);
		for (auto at = candidates.begin(); at != candidates.end();) {
			if (at->compared && !ComparedCountTestsRows(root, inner_of(*at), catalog)) {
				exists_nodes.erase(at->conjunct);
				at = candidates.erase(at);
				again = true;
			} else {
				++at;
			}
		}
	}
	for (auto &candidate : candidates) {
		std::vector<std::string> inner = inner_of(candidate);
		if (inner.empty()) {
			continue;
		}
		for (auto &alias : inner) {
			out.deferred[alias] = nullptr;
		}
		ExistenceTest test;
		test.count = candidate.count;
		test.negated = candidate.negated;
		test.aliases = std::move(inner);
		out.exists[candidate.conjunct] = std::move(test);
	}
	if (sources) {
		for (auto &var : sources->children) {
			auto found = out.deferred.find(var->name);
			if (found != out.deferred.end()) {
				found->second = var.get();
			}
		}
	}
	for (auto &entry : out.exists) {
		for (auto &alias : entry.second.aliases) {
			if (const AstNode *source = out.deferred.at(alias)) {
				entry.second.sources.push_back(source);
			}
		}
		// The test's rows start from a source it requires: its first source is its FROM, where the
		// conditions that link an optional one would become conditions of every row and drop the rows
		// it reaches nothing from. What the count counts is required (a missing value is not counted).
		std::set<std::string> counted;
		for (auto &child : entry.second.count->children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, counted);
			}
		}
		auto required = [&counted](const AstNode *source) {
			if (counted.count(source->name)) {
				return true;
			}
			for (auto &child : source->children) {
				if (IsOptionalMark(*child)) {
					return false;
				}
			}
			return true;
		};
		std::stable_partition(entry.second.sources.begin(), entry.second.sources.end(), required);
	}
}

// A source reached by a path and marked optional: its join to the query's rows keeps a row it reaches
// nothing from (a traversal read only inside the arms of a value's default), so a negation or an arm that
// reads it reads the value that row has, missing or not; it is no existence test of their own.
bool IsOptionalTraversal(const AstNode &var) {
	bool traversal = !var.children.empty() && var.Child(0).Is(NodeCode::COLUMN);
	bool optional = false;
	for (auto &child : var.children) {
		optional = optional || IsOptionalMark(*child);
	}
	return traversal && optional;
}

// Negations and the arms of disjunctions among the filters: a variable is bound inside the innermost one
// that holds all its mentions, so "not (employer in Oslo, or older than 45)" negates the disjunction of an
// existence test and a comparison. One instance binds one query.
class LocalBinder {
public:
	LocalBinder(const AstNode &root, const AstNode &filters, const AstNode &sources, LocalScopes &out)
	    : root_(root), sources_(sources), out_(out) {
		FindCandidates(filters);
		FindAggregateCandidates();
	}

	void Bind() {
		if (candidates_.empty()) {
			return;
		}
		CountReads();
		FindReadOnlyInside();
		FindSharedTargets();
		auto saved_deferred = out_.deferred;
		for (int attempt = 0; attempt < 2; attempt++) {
			if (attempt == 1) {
				if (shared_in_.empty()) {
					break;
				}
				// The shared bindings left a path that reads a variable bound elsewhere: plan without them.
				shared_in_.clear();
				out_.deferred = saved_deferred;
				out_.locals.clear();
				out_.local_order.clear();
			}
			std::map<std::string, std::vector<size_t>> taken = TakeLocals(saved_deferred);
			if (shared_in_.empty() || SharedSound(taken, saved_deferred)) {
				break;
			}
		}
	}

private:
	const AstNode &root_;
	const AstNode &sources_;
	LocalScopes &out_;
	std::vector<std::pair<const AstNode *, LocalKind>> candidates_;  // in pre-order
	std::map<std::string, size_t> total_;                            // mentions in the whole query
	std::map<std::string, const AstNode *> source_of_;
	std::vector<std::set<const AstNode *>> within_;        // the nodes of each candidate's subtree
	std::vector<std::map<std::string, size_t>> inside_;    // mentions inside each candidate
	std::vector<std::map<std::string, size_t>> reads_;     // the same, counting reads through paths
	std::vector<bool> outermost_;
	std::map<std::string, std::set<std::string>> path_of_;  // alias -> the aliases its path reads
	std::map<std::string, std::vector<std::string>> dependents_;
	std::set<std::string> read_only_inside_;
	std::map<std::string, std::set<size_t>> shared_in_;    // shared traversal targets -> their homes

	void FindCandidates(const AstNode &filters) {
		struct Item {
			const AstNode *node;
			bool arm;
		};
		std::vector<Item> stack;
		for (auto it = filters.children.rbegin(); it != filters.children.rend(); ++it) {
			stack.push_back(Item {it->get(), false});
		}
		while (!stack.empty()) {
			Item item = stack.back();
			stack.pop_back();
			const AstNode *node = item.node;
			if (item.arm) {
				candidates_.emplace_back(node, LocalKind::ARM);
			}
			if (NonStrictNegationOperand(*node)) {
				candidates_.emplace_back(node, LocalKind::NON_STRICT_NOT);
			} else if (node->Is(NodeCode::FUNCTION_CALL) && node->name == "NOT" && node->ChildCount() == 1) {
				candidates_.emplace_back(node, LocalKind::NOT);
				stack.push_back(Item {&node->Child(0), false});
			} else if (node->Is(NodeCode::CONJUNCTION)) {
				for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
					stack.push_back(Item {it->get(), false});
				}
			} else if (node->Is(NodeCode::DISJUNCTION) && node->ChildCount() == 2) {
				stack.push_back(Item {&node->Child(1), true});
				stack.push_back(Item {&node->Child(0), true});
			}
		}
	}

	// An aggregate's own filters are a query of their own over the rows around it: a negation or an arm among
	// them binds the variables whose every mention it holds, as one among the query's filters does
	// ("count(z).where(not_(credits(z, a)))" counts the z credited to no account, not the pairs of z and an
	// account z is not credited to).
	void FindAggregateCandidates() {
		std::vector<const AstNode *> stack;
		for (auto &child : root_.children) {
			if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
				stack.push_back(child.get());
			}
		}
		std::vector<const AstNode *> found;
		while (!stack.empty()) {
			const AstNode *node = stack.back();
			stack.pop_back();
			if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION)) {
				continue;
			}
			if (IsAggregateCall(*node)) {
				if (const AstNode *filters = node->FindChild(NodeCode::FILTERS)) {
					found.push_back(filters);
				}
			}
			for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
				stack.push_back(it->get());
			}
		}
		for (const AstNode *filters : found) {
			FindCandidates(*filters);
		}
	}

	// A node that is both an arm and a negation ("not (...) | x") is two candidates: the arm (listed first)
	// encloses the negation, so the negation is the innermost of the two.
	bool Encloses(size_t outer, size_t inner) const {
		if (candidates_[outer].first == candidates_[inner].first) {
			return outer < inner;
		}
		return outer != inner && within_[outer].count(candidates_[inner].first) > 0;
	}

	void CountReads() {
		for (auto &child : root_.children) {
			if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
				CountAliases(*child, total_);
			}
		}
		for (auto &var : sources_.children) {
			source_of_[var->name] = var.get();
			// A walk binds its ends by its own rows: a negation or an arm reading one reads the query's.
			for (auto &alias : WalkEnds(*var)) {
				total_[alias]++;
			}
		}
		within_.resize(candidates_.size());
		inside_.resize(candidates_.size());
		for (size_t i = 0; i < candidates_.size(); i++) {
			// An aggregate's argument, filters and keys read rows of its own, the enclosing query's rows taken
			// again: what they mention is no variable of the negation or arm, which tests the aggregate's one
			// value per enclosing row.
			std::set<const AstNode *> aggregates = AggregatesOutsideQueries(*candidates_[i].first);
			ForEachAlias(*candidates_[i].first, [&](const std::string &alias) { inside_[i][alias]++; }, &aggregates);
			std::vector<const AstNode *> walk {candidates_[i].first};
			while (!walk.empty()) {
				const AstNode *node = walk.back();
				walk.pop_back();
				within_[i].insert(node);
				for (auto &child : node->children) {
					walk.push_back(child.get());
				}
			}
		}
		outermost_.assign(candidates_.size(), true);
		for (size_t i = 0; i < candidates_.size(); i++) {
			for (size_t j = 0; j < candidates_.size(); j++) {
				outermost_[i] = outermost_[i] && !Encloses(j, i);
			}
		}
		for (auto &var : sources_.children) {
			for (auto &path : var->children) {
				if (!path->Is(NodeCode::CONSTANT)) {
					CollectAliases(*path, path_of_[var->name]);
				}
			}
			for (auto &alias : path_of_[var->name]) {
				dependents_[alias].push_back(var->name);
			}
		}
		// Reads of each candidate, counting a variable read through the path of one it reads once per
		// mention of that one: in "(not (b.a.x != 1) & b.a.x is not null) | y" b is read twice by the arm
		// and once by the negation, so the arm is the innermost scope that holds all its reads.
		reads_ = inside_;
		for (size_t i = 0; i < reads_.size(); i++) {
			for (auto &mentioned : inside_[i]) {
				std::vector<std::string> walk {mentioned.first};
				std::set<std::string> seen {mentioned.first};
				while (!walk.empty()) {
					std::string alias = walk.back();
					walk.pop_back();
					for (auto &reached : path_of_[alias]) {
						if (seen.insert(reached).second) {
							reads_[i][reached] += mentioned.second;
							walk.push_back(reached);
						}
					}
				}
			}
		}
	}

	// Variables the enclosing query never reads, itself or through the path of one it reads.
	void FindReadOnlyInside() {
		for (auto &var : sources_.children) {
			size_t mentions = 0;
			for (size_t i = 0; i < candidates_.size(); i++) {
				auto count = inside_[i].find(var->name);
				mentions += outermost_[i] && count != inside_[i].end() ? count->second : 0;
			}
			if (mentions == total_[var->name] && (mentions > 0 || !dependents_[var->name].empty()) &&
			    !IsOptionalTraversal(*var)) {
				read_only_inside_.insert(var->name);
			}
		}
		for (bool changed = true; changed;) {
			changed = false;
			for (auto it = read_only_inside_.begin(); it != read_only_inside_.end();) {
				bool keep = true;
				for (auto &dependent : dependents_[*it]) {
					keep = keep && read_only_inside_.count(dependent) > 0;
				}
				if (keep) {
					++it;
				} else {
					it = read_only_inside_.erase(it);
					changed = true;
				}
			}
		}
	}

	// A traversal's target read only inside negations and arms, in more than one of them ("not
	// (p.dept.floor == 1), not (p.dept.floor == 2)") or only through the path of another target ("not
	// (p.dept.division.name == 'east')"): each of them reads it as an existence test of its own, so it is
	// bound in each (in the innermost candidate holding all the reads of each outermost one).
	void FindSharedTargets() {
		for (auto &var : sources_.children) {
			const std::string &alias = var->name;
			bool traversal = !var->children.empty() && var->Child(0).Is(NodeCode::COLUMN) && !IsOptionalTraversal(*var);
			if (!traversal || out_.deferred.count(alias) || !read_only_inside_.count(alias) || !source_of_.count(alias)) {
				continue;
			}
			std::set<size_t> homes;
			for (size_t i = 0; i < candidates_.size(); i++) {
				auto count = reads_[i].find(alias);
				if (!outermost_[i] || count == reads_[i].end()) {
					continue;
				}
				size_t home = i;
				for (size_t j = i + 1; j < candidates_.size(); j++) {
					auto inner_count = reads_[j].find(alias);
					if (Encloses(i, j) && inner_count != reads_[j].end() && inner_count->second == count->second) {
						home = j;
					}
				}
				homes.insert(home);
			}
			// One home that holds every mention is the plain rule's choice already.
			size_t direct_in_home = 0;
			if (homes.size() == 1) {
				auto count = inside_[*homes.begin()].find(alias);
				direct_in_home = count == inside_[*homes.begin()].end() ? 0 : count->second;
			}
			if (homes.size() > 1 || (homes.size() == 1 && (direct_in_home == 0 || direct_in_home != total_[alias]))) {
				shared_in_[alias] = homes;
			}
		}
	}

	// The variables candidate `pos` binds, as its reads alone decide.
	std::set<std::string> LocalsOf(size_t pos, const std::map<std::string, std::vector<size_t>> &taken,
	                               const std::map<std::string, const AstNode *> &saved_deferred) {
		std::set<std::string> local;
		for (auto &entry : reads_[pos]) {
			auto shared = shared_in_.find(entry.first);
			if (!source_of_.count(entry.first) || saved_deferred.count(entry.first) ||
			    IsOptionalTraversal(*source_of_.at(entry.first)) ||
			    (taken.count(entry.first) && shared == shared_in_.end())) {
				continue;
			}
			auto direct = inside_[pos].find(entry.first);
			if (shared != shared_in_.end() ? shared->second.count(pos) > 0
			                               : direct != inside_[pos].end() && total_[entry.first] == direct->second) {
				local.insert(entry.first);
			}
		}
		// A variable reached from a local one by a path of its own stays outside unless it is local too
		// (or bound in a negation or arm inside this one, or, beside a shared target, never read here and
		// bound elsewhere).
		bool changed = true;
		while (changed && !local.empty()) {
			changed = false;
			for (auto &var : sources_.children) {
				if (local.count(var->name)) {
					continue;
				}
				bool bound_within = false;
				auto bound = taken.find(var->name);
				if (bound != taken.end()) {
					for (size_t home : bound->second) {
						bound_within = bound_within || Encloses(pos, home);
					}
				}
				if (bound_within ||
				    (!shared_in_.empty() && read_only_inside_.count(var->name) && !reads_[pos].count(var->name))) {
					continue;
				}
				for (auto &alias : PathAliases(*var)) {
					changed = local.erase(alias) > 0 || changed;
				}
			}
		}
		return local;
	}

	// Binds each candidate's variables, innermost first; alias -> the negations or arms it is bound in.
	std::map<std::string, std::vector<size_t>> TakeLocals(const std::map<std::string, const AstNode *> &saved_deferred) {
		std::map<std::string, std::vector<size_t>> taken;
		std::set<std::string> values_taken;
		// Candidates come in pre-order: reversed, every inner one comes before those that enclose it.
		for (size_t pos = candidates_.size(); pos-- > 0;) {
			std::set<std::string> local = LocalsOf(pos, taken, saved_deferred);
			bool binds_values = BindsValues(pos, values_taken);
			if (local.empty() && !binds_values) {
				continue;
			}
			LocalVariables scope;
			scope.kind = candidates_[pos].second;
			for (auto &var : sources_.children) {
				if (local.count(var->name)) {
					scope.sources.push_back(var.get());
					out_.deferred[var->name] = var.get();
					taken[var->name].push_back(pos);
				}
			}
			if (!out_.locals.count(candidates_[pos].first)) {
				out_.local_order.push_back(candidates_[pos].first);
			}
			out_.locals[candidates_[pos].first] = scope;
		}
		return taken;
	}

	// Whether a weighted call or an indexed member's equality among the conditions of candidate `pos`
	// introduces a value or index variable that only the candidate mentions: the candidate binds it
	// ("not_(sells(a, b, day, 4.0), day > 2)" with a and b the enclosing query's, "not_(price(a, day, x), day
	// > 2)"), whichever variables its ends are; the innermost one holding every mention takes it.
	bool BindsValues(size_t pos, std::set<std::string> &values_taken) const {
		const AstNode &node = *candidates_[pos].first;
		LocalKind kind = candidates_[pos].second;
		if (kind == LocalKind::NON_STRICT_NOT) {
			return false;
		}
		std::vector<const AstNode *> conjuncts;
		CollectConjuncts(kind == LocalKind::NOT ? node.Child(0) : node, conjuncts);
		bool binds = false;
		for (auto *conjunct : conjuncts) {
			std::vector<const AstNode *> variables = IndexedMemberVariables(*conjunct);
			const AstNode *value = nullptr;
			if (conjunct->Is(NodeCode::WEIGHTED_CALL) && conjunct->ChildCount() >= 2 &&
			    conjunct->Child(0).Is(NodeCode::CONSTANT)) {
				variables = WeightedVariables(*conjunct);
				value = WeightedValue(*conjunct);
			}
			for (auto *variable : variables) {
				auto inside = inside_[pos].find(variable->name);
				auto total = total_.find(variable->name);
				// A value the call alone names asks for the pair whatever its value, wherever the call stands.
				bool asks_for_the_pair = variable == value && total != total_.end() && total->second == 1;
				if (!asks_for_the_pair && inside != inside_[pos].end() && total != total_.end() &&
				    inside->second == total->second &&
				    !source_of_.count(variable->name) && values_taken.insert(variable->name).second) {
					binds = true;
				}
			}
		}
		return binds;
	}

	// Every shared variable is bound where it was meant to be, and every path reads a variable in scope.
	bool SharedSound(const std::map<std::string, std::vector<size_t>> &taken,
	                 const std::map<std::string, const AstNode *> &saved_deferred) const {
		bool sound = true;
		for (auto &entry : shared_in_) {
			auto bound = taken.find(entry.first);
			sound = sound && bound != taken.end() &&
			        std::set<size_t>(bound->second.begin(), bound->second.end()) == entry.second;
		}
		for (auto &var : sources_.children) {
			if (!sound || saved_deferred.count(var->name)) {
				continue;
			}
			auto homes = taken.find(var->name);
			for (auto &alias : PathAliases(*var)) {
				auto alias_homes = taken.find(alias);
				if (alias_homes == taken.end()) {
					continue;  // in the enclosing query
				}
				if (homes == taken.end()) {
					sound = false;  // an outer variable whose path reads a bound one
					continue;
				}
				for (size_t home : homes->second) {
					bool reachable = false;
					for (size_t alias_home : alias_homes->second) {
						reachable = reachable || alias_home == home || Encloses(alias_home, home);
					}
					sound = sound && reachable;
				}
			}
		}
		return sound;
	}
};

const char *LocalKindName(LocalKind kind) {
	switch (kind) {
	case LocalKind::NOT:
		return "not";
	case LocalKind::NON_STRICT_NOT:
		return "non_strict_not";
	case LocalKind::ARM:
		return "arm";
	}
	return "?";
}

} // namespace

void CollectAliases(const AstNode &root, std::set<std::string> &out) {
	ForEachAlias(root, [&](const std::string &alias) { out.insert(alias); });
}

void CollectAliasesOutside(const AstNode &root, const std::set<const AstNode *> &skip, std::set<std::string> &out) {
	ForEachAlias(root, [&](const std::string &alias) { out.insert(alias); }, &skip);
}

const AstNode *ExistsCount(const AstNode &node, bool *negated) {
	// A count the user compared with zero without per() keys is over the groups of the query (ComparedCount).
	if (!node.Is(NodeCode::BINARY) || node.ChildCount() != 2 || ComparedCount(node, negated)) {
		return nullptr;
	}
	bool is_not_equal = node.name == "!=" || node.name == "<>";
	bool is_equal = node.name == "==" || node.name == "=";
	if (!is_not_equal && !is_equal) {
		return nullptr;
	}
	const AstNode &count = node.Child(0);
	const AstNode &zero = node.Child(1);
	if (!count.Is(NodeCode::FUNCTION_CALL) || count.name != "count" || !zero.Is(NodeCode::CONSTANT) ||
	    !zero.name.empty() || zero.value != "0" || count.HasMarker("sovra_scalar_agg")) {
		return nullptr;
	}
	*negated = is_equal;
	return &count;
}

const AstNode *ComparedCount(const AstNode &node, bool *negated) {
	if (!node.Is(NodeCode::BINARY) || node.value != "count" || node.ChildCount() != 2) {
		return nullptr;
	}
	bool is_not_equal = node.name == "!=" || node.name == "<>";
	bool is_equal = node.name == "==" || node.name == "=";
	const AstNode &count = node.Child(0);
	const AstNode &zero = node.Child(1);
	const AstNode *per = count.FindChild(NodeCode::GROUPING);
	if ((!is_not_equal && !is_equal) || !count.Is(NodeCode::FUNCTION_CALL) || count.name != "count" ||
	    !zero.Is(NodeCode::CONSTANT) || !zero.name.empty() || zero.value != "0" ||
	    count.HasMarker("sovra_scalar_agg") || (per && !per->children.empty())) {
		return nullptr;
	}
	// Filters reading groups or ranked rows stand only in an existence test, which refuses them.
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	if (filters && ReadsGroupedRows(*filters)) {
		return nullptr;
	}
	*negated = is_equal;
	return &count;
}

bool CountsPerWholeVariables(const AstNode &count) {
	const AstNode *per = count.FindChild(NodeCode::GROUPING);
	return !per || std::all_of(per->children.begin(), per->children.end(), [](const AstNodePtr &key) {
		return key->Is(NodeCode::VARIABLE) && key->children.empty();
	});
}

const AstNode *NonStrictNegationOperand(const AstNode &node) {
	if (!node.Is(NodeCode::DISJUNCTION) || node.ChildCount() != 2) {
		return nullptr;
	}
	const AstNode &differs = node.Child(0);
	const AstNode &negated = node.Child(1);
	if (!differs.Is(NodeCode::BINARY) || (differs.name != "!=" && differs.name != "<>") ||
	    differs.ChildCount() != 2 || !negated.Is(NodeCode::FUNCTION_CALL) || negated.name != "NOT" ||
	    negated.ChildCount() != 1 || !negated.Child(0).Is(NodeCode::PRESENCE) || negated.Child(0).ChildCount() != 1 ||
	    !SameTree(negated.Child(0).Child(0), differs.Child(0))) {
		return nullptr;
	}
	return &differs;
}

const std::set<std::string> &AggregateNames() {
	static const std::set<std::string> names = {
	    "count",      "sum",     "min",        "max",        "avg",         "median",
	    "mode",       "entropy", "stddev_samp", "stddev_pop", "var_pop",     "var_samp",
	    "approx_count_distinct", "product",    "string_join", "all_different", "any_value"};
	return names;
}

std::vector<const AstNode *> ProjectedItems(const AstNode &query) {
	std::vector<const AstNode *> items;
	if (const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				for (auto &inner : child->children) {
					items.push_back(inner.get());
				}
			} else {
				items.push_back(child.get());
			}
		}
	}
	return items;
}

const AstNode *DistinctProjection(const AstNode &query) {
	if (const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				return child.get();
			}
		}
	}
	return nullptr;
}

const AstNode *DistinctArgument(const AstNode &arg) {
	return arg.Is(NodeCode::FUNCTION_CALL) && arg.name == "distinct" && arg.ChildCount() == 1 ? &arg.Child(0) : nullptr;
}

std::vector<const AstNode *> AggregatePartsAsWritten(const AstNode &aggregate) {
	std::vector<const AstNode *> parts;
	for (auto &child : aggregate.children) {
		if (child->Is(NodeCode::FILTERS)) {
			parts.push_back(child.get());
		}
	}
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS)) {
			parts.push_back(child.get());
		}
	}
	return parts;
}

bool IsAggregateCall(const AstNode &node) {
	const AstNode *call = node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	return call->Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(call->name) > 0;
}

bool HoldsAggregateCall(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (HoldsAggregateCall(*child)) {
			return true;
		}
	}
	return false;
}

bool IsValueVariable(const AstNode &node) {
	return node.Is(NodeCode::VARIABLE) && node.value == "Primitive" && node.children.empty();
}

bool IsWindowName(const std::string &name) {
	static const std::set<std::string> names = {"rank",      "dense_rank", "percent_rank", "cume_dist",
	                                            "row_number", "first_value", "last_value",  "nth_value",
	                                            "lag",        "lead",        "top",         "bottom",
	                                            "top_distinct", "bottom_distinct"};
	auto ends_with = [&](const char *suffix, size_t n) {
		return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
	};
	return names.count(name) > 0 || name.compare(0, 7, "cumsum_") == 0 || name.compare(0, 7, "cummax_") == 0 ||
	       name.compare(0, 7, "cummin_") == 0 || ends_with("_over", 5);
}

bool IsTotalOrWindowName(const std::string &name) {
	return AggregateNames().count(name) > 0 || IsWindowName(name);
}

bool ReadsGroupedRows(const AstNode &node) {
	if (node.Is(NodeCode::FUNCTION_CALL) &&
	    (node.name.empty() || AggregateNames().count(node.name) || IsWindowName(node.name) ||
	     node.name == "grouping" || node.name == "grouping_id")) {
		return true;
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && ReadsGroupedRows(*child)) {
			return true;
		}
	}
	return false;
}

namespace {

// Whether a node holds an aggregate, a window or a grouping test outside its embedded queries.
bool HoldsAggregateOrWindow(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return false;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (AggregateNames().count(node.name) || IsWindowName(node.name) ||
	                                         node.name == "grouping" || node.name == "grouping_id")) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const AstNodePtr &child) { return HoldsAggregateOrWindow(*child); });
}

} // namespace

std::vector<const AstNode *> ImplicitGroupKeys(const AstNode &query, GroupingKind grouping) {
	std::vector<const AstNode *> out;
	if (grouping == GroupingKind::ROLLUP) {
		return out;
	}
	if (const AstNode *keys = query.FindChild(NodeCode::GROUPING)) {
		if (std::any_of(keys->children.begin(), keys->children.end(),
		                [](const AstNodePtr &key) { return !key->Is(NodeCode::CONSTANT); })) {
			return out;
		}
	}
	if (TotalsBesideTotals(query, grouping)) {
		return out;
	}
	for (auto *item : ProjectedItems(query)) {
		const AstNode &value = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->Child(0) : *item;
		if (!value.Is(NodeCode::CONSTANT) && !HoldsAggregateOrWindow(value)) {
			out.push_back(item);
		}
	}
	return out;
}

size_t TotalsOnly(const AstNode &query, GroupingKind grouping) {
	const AstNode *keys = query.FindChild(NodeCode::GROUPING);
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	if (grouping == GroupingKind::ROLLUP || (options && !options->children.empty())) {
		return 0;
	}
	if (keys) {
		for (auto &key : keys->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				return 0;  // a grouping key (a bare literal groups nothing)
			}
		}
	}
	if (DistinctProjection(query)) {
		return 0;
	}
	size_t totals = 0;
	for (auto *item : ProjectedItems(query)) {
		if (!IsAggregateCall(*item) && !item->Is(NodeCode::CONSTANT)) {
			return 0;
		}
		totals += IsAggregateCall(*item) ? 1 : 0;
	}
	return totals;
}

bool TotalsBesideTotals(const AstNode &query, GroupingKind grouping) {
	return TotalsOnly(query, grouping) >= 2;
}

namespace {

void CollectAggregateCalls(const AstNode &node, std::set<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || AggregateNames().count(node.name))) {
		out.insert(&node);
	}
	for (auto &child : node.children) {
		CollectAggregateCalls(*child, out);
	}
}

} // namespace

std::set<const AstNode *> ProjectedAggregates(const AstNode &query) {
	std::set<const AstNode *> out;
	if (const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &item : projections->children) {
			CollectAggregateCalls(*item, out);
		}
	}
	return out;
}

std::set<const AstNode *> SortKeyAggregates(const AstNode &query) {
	std::set<const AstNode *> out;
	if (const AstNode *options = query.FindChild(NodeCode::OPTIONS)) {
		for (auto &key : options->children) {
			if (key->Is(NodeCode::FUNCTION_CALL) && (key->name == "sort_key_ASC" || key->name == "sort_key_DESC")) {
				CollectAggregateCalls(*key, out);
			}
		}
	}
	return out;
}

namespace {

bool IsNegation(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && node.name == "NOT" && node.ChildCount() == 1;
}

// The memberships in a query that `negation` holds through conjunctions, disjunctions and negations.
void MarkNegatedMemberships(const AstNode &negation, std::set<const AstNode *> &out) {
	std::vector<const AstNode *> stack {&negation.Child(0)};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::CONJUNCTION) || node->Is(NodeCode::DISJUNCTION) || IsNegation(*node)) {
			for (auto &child : node->children) {
				stack.push_back(child.get());
			}
		} else if (node->Is(NodeCode::BINARY) && node->name == "in" && node->ChildCount() == 2 &&
		           (node->Child(1).Is(NodeCode::QUERY) || node->Child(1).Is(NodeCode::SET_OPERATION))) {
			out.insert(node);
		}
	}
}

// The negated memberships of the parts of `query` its own compile writes: every part but its common table
// expressions, outside the queries it embeds (each of those has its own).
void BindNegatedMemberships(const AstNode &query, LocalScopes &out) {
	std::vector<const AstNode *> stack;
	for (auto &child : query.children) {
		if (!child->Is(NodeCode::CTES)) {
			stack.push_back(child.get());
		}
	}
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		if (IsNegation(*node)) {
			MarkNegatedMemberships(*node, out.negated_memberships);
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
}

std::atomic<uint64_t> local_scope_bindings {0};

} // namespace

uint64_t LocalScopeBindings() {
	return local_scope_bindings.load(std::memory_order_relaxed);
}

LocalScopes BindLocalScopes(const AstNode &query, const CatalogSnapshot *catalog) {
	local_scope_bindings.fetch_add(1, std::memory_order_relaxed);
	LocalScopes out;
	BindExists(query, catalog, out);
	const AstNode *filters = query.FindChild(NodeCode::FILTERS);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (filters && sources) {
		LocalBinder(query, *filters, *sources, out).Bind();
	}
	BindNegatedMemberships(query, out);
	return out;
}

std::string PrintLocalScopes(const LocalScopes &scopes) {
	std::vector<std::string> lines;
	for (auto &entry : scopes.exists) {
		std::string line = "exists " + DumpTree(*entry.first) + ":";
		for (auto &alias : entry.second.aliases) {
			line += " " + alias;
		}
		lines.push_back(line);
	}
	for (auto &entry : scopes.locals) {
		std::string line = std::string(LocalKindName(entry.second.kind)) + " " + DumpTree(*entry.first) + ":";
		for (auto *source : entry.second.sources) {
			line += " " + source->name;
		}
		lines.push_back(line);
	}
	std::sort(lines.begin(), lines.end());
	std::string out;
	for (auto &line : lines) {
		out += line + "\n";
	}
	return out;
}

std::string PrintLocalWrite(const AstNode &node, const LocalVariables &scope, const LocalWrite &write) {
	std::string out = std::string(LocalKindName(scope.kind)) + " " + DumpTree(node) + "\n";
	auto aliases = [](const std::set<std::string> &set) {
		std::string text;
		for (auto &alias : set) {
			text += " " + alias;
		}
		return text.empty() ? std::string(" -") : text;
	};
	if (scope.kind == LocalKind::NON_STRICT_NOT) {
		out += "  left-joined" + aliases(write.left_joined) + "\n";
		return out + (write.right_null ? "  r null\n" : write.right_present ? "  r present\n" : "  r may be missing\n");
	}
	if (!write.binds.empty()) {
		out += "  binds" + aliases(write.binds) + "\n";
	}
	for (auto *conjunct : write.inside) {
		bool binding = std::find(write.binding_calls.begin(), write.binding_calls.end(), conjunct) !=
		               write.binding_calls.end();
		out += std::string(binding ? "  binding " : "  inside ") + DumpTree(*conjunct) + "\n";
	}
	for (auto *conjunct : write.beside) {
		out += "  beside " + DumpTree(*conjunct) + "\n";
	}
	return out;
}

std::string PrintNegationDecisions(const AstNode &query, const LocalScopes &scopes) {
	std::string out;
	std::vector<const AstNode *> stack {&query};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		auto test = scopes.exists.find(node);
		if (test != scopes.exists.end()) {
			out += std::string(test->second.negated ? "not exists " : "exists ") + DumpTree(*test->second.count) + ":";
			for (auto &alias : test->second.aliases) {
				out += " " + alias;
			}
			out += ", sources";
			for (auto *source : test->second.sources) {
				out += " " + source->name;
			}
			out += test->second.sources.empty() ? " -\n" : "\n";
		}
		if (scopes.negated_memberships.count(node)) {
			out += "negated membership " + DumpTree(*node) + "\n";
		}
		for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
			stack.push_back(it->get());
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra
