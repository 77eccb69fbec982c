// The pass lay_out_rows: the rows of the outermost query's FROM (its variables, walks' too with what their
// conditions bind and the step they are read at, the groups an eager aggregation writes, the bridges its paths,
// relationship and weighted calls and bridge columns join, its graph calls' result rows, and the joins of the
// members its rows read, with what the conditions written into their ON read), planned from the bound plan and the
// query's decisions before any source is registered (plan::RowsLayout). Items that rest on what the writing finds
// (graph calls outside the filters, two calls' pairs on one bridge, joins written by a part beside the query's own,
// the rows of scalar totals) are not planned here: a query holding one keeps its layout to its writers.
#pragma once

#include "bound_plan.hpp"
#include "compile_vars.hpp"
#include "rows_layout.hpp"
#include "sources_decision.hpp"

#include <optional>
#include <string>

namespace sovra {
namespace compile {

struct RowsInputs {
	const AstNode &root;
	const plan::BoundPlan &plan;
	const SourcesDecision &decided;  // registration planned
	const PlannedVars &vars;         // the variables as planned once the filters are
	const plan::KeyJoins &key_joins;
};

// The layout of the outermost query's rows, or nothing where it holds an item the pass leaves to the writers;
// `declined` (not null) then names the first such item.
std::optional<plan::RowsLayout> LayOutRows(const RowsInputs &in, std::string *declined = nullptr);

// Whether the FROM each outermost query lays out is checked against the pass's layout, a difference an
// internal error (for tests: CompileOptions::shadow_rows_layout, or SOVRA_SHADOW_ROWS_LAYOUT set in the
// environment).
bool ShadowsRowsLayout(const CompileOptions &options);

} // namespace compile

namespace plan {

// The layouts lay_out_rows plans for the outermost queries `root` compiles to (one per compile of it), each
// printed (PrintRowsLayout) or "declined: <why>".
std::string PrintRowsLayouts(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace plan
} // namespace sovra
