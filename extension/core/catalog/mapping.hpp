// Relationship mapping texts: the fourth argument of sovra_register_relationship.
//
//   FK:<column>        column on the source concept's table holding the target's key
//   FKT:<column>       column on the target concept's table holding the source's key
//   JT:<table>:<src>:<tgt>[!idx,...][#value][@ff]   bridge between two concepts
//   JV:<table>:<src>:<value>[!idx,...][@ff]         bridge from a concept to values
//
// Reading order is fixed: the flags after the first '@', then the value column
// after '#', then the index columns after '!', then the ':'-separated head.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sovra {

// Refusal of a registration (catalog function arguments, mapping texts).
class CatalogError : public std::runtime_error {
public:
	explicit CatalogError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class MappingKind { FK, FKT, JT, JV };

struct MappingText {
	MappingKind kind = MappingKind::FK;
	// FK / FKT: the key column.
	std::string column;
	// JT / JV: the bridge table and its endpoint columns. For JV, target_column
	// is the value column of the bridge.
	std::string table;
	std::string source_column;
	std::string target_column;
	// Extra key columns of the bridge, in order (after '!').
	std::vector<std::string> index_columns;
	// Value column (after '#'); empty when absent. Never set for JV.
	std::string value_column;
	// Flags after '@': "q" marks an end whose keys are written "<Concept>:<key>".
	bool source_qualified = false;
	bool target_qualified = false;
	// Flag 'k' after those two: the package made the table itself with a primary key over the source,
	// target and index columns, so it holds no row twice (JT only).
	bool keyed = false;

	bool IsBridge() const {
		return kind == MappingKind::JT || kind == MappingKind::JV;
	}
};

// Reads a mapping text. `target_concept` is the third argument of the
// registration ('' for a relationship to values): JT needs one, JV refuses one.
// Throws CatalogError with a whole sentence naming `function_name` and the value.
MappingText ReadMappingText(const std::string &text, const std::string &target_concept,
                            const std::string &function_name = "sovra_register_relationship");

// Writes the canonical text of a mapping (the inverse of ReadMappingText).
std::string WriteMappingText(const MappingText &mapping);

} // namespace sovra
