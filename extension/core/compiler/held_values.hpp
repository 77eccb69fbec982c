// What the groups of a query's per() keys hold of the variables the keys read (row_aggregates).
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"

#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// The keys' own values, and every value of a variable a key stands for as a whole, the variable itself or its
// one identity column (per(c), per(o.oid)). A key of another shape (an expression) holds its variables.
// per(o.prio) holds o.prio and nothing else of o: o.oid is a value of each row, and so does a read at one step
// (per(p.nodes(1)): p.path_id is not). `plan` (which may be null: no column is then an identity) and `scope`
// name the variables and their identity fields.
class HeldValues {
public:
	HeldValues(const BoundPlan *plan, int scope);

	void HoldKey(const AstNode &key);
	bool Holds(const AstNode &value) const;

private:
	const BoundPlan *plan_;
	int scope_;
	std::vector<const AstNode *> values_;
	std::set<std::string> aliases_;  // variables held as a whole

	static bool Plain(const AstNode &node);
	const Variable *Find(const std::string &alias) const;
	void Hold(const AstNode &value);
};

} // namespace plan
} // namespace sovra
