// Mutated tree texts through the whole compiler: a result or a CompileError, nothing else.
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace sovra;

// Feeds randomly damaged query trees to CompileQuery and accepts two outcomes, a normal return or
// a CompileError. The hand-written seeds must first compile unchanged against one catalog
// snapshot. Each round then copies a seed, applies one to three small edits and compiles the
// result with the same snapshot and options. The generator starts from a fixed state, so a failing
// text comes up again on the next run. A closing count checks that enough mutants got through the
// whole compile.
TEST(CompilerFuzz, MutatedTextsCompileOrRaiseCompileError) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Employee", "Company", "Person.name", "Person.age", "Person.employer",
	                               "Company.staff"});
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt!day#since@qq");
	catalog.RegisterRelationship("Person", "nickname", "", "JV:nick:person_id:nick!year");
	catalog.RegisterRelationship("Employee", "knows", "Person", "JT:eknows:src:tgt!day#since@qq");
	catalog.RegisterRelationship("Employee", "nickname", "", "JV:enick:person_id:nick!year");
	auto snapshot = catalog.Snapshot();
	const std::vector<std::string> seeds = {
	    "[9,,,[10,,,[7,n,,[1,name,p]][6,count,,[0,q,Person][11,,,[2,%3E,,[1,age,q][5,,3]]]]][11,,,[14,knows,p,[5,,q]]"
	    "[4,%7C,,[2,%21%3D,,[1,age,p][5,,30]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]][12,,,[1,name,p]][13,,,[0,p,Person]"
	    "[0,q,Person[5,optional,true]]][15,,,]]",
	    "[9,,,[10,,,[1,since,q,[16,bridge,knows,[5,,p]]][1,nickname,p[5,,2020]]][11,,,[27,knows,p,[5,,q][5,,1][5,,%27mon%27]]"
	    "[2,in,,[1,age,p][26,,,[5,,1][5,,2]]]][12,rollup,,][13,,,[0,p,Person][0,c,Company[1,employer,p]][0,q,Person]]"
	    "[15,,,[5,x,SELECT%201]][16,,,[5,limit,3][5,limit_kind,bottom][6,sort_key_ASC,,[1,age,p]]]]",
	    "[17,,UNION,[10,,,[1,n,u]][9,,,[10,,,[7,n,,[6,rank,,[12,,,[1,age,p]][6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]]]]"
	    "[11,,,[6,top,2,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]][12,,,][13,,,[0,p,Person]][15,,,]]]",
	    "[9,,,[10,,,[6,distinct,,[6,coalesce,,[1,name,p][5,,%27x%27]][6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]]"
	    "[11,,,[2,%3D,,[0,p,Person][25,Person,,[7,name,,[5,,%27a%27]]]][2,%3D,,[0,v,Primitive][1,age,p]]][12,,,]"
	    "[13,,,[0,p,Person][0,v,Primitive]][15,,,]]",
	    "[9,,,[10,,,[6,raw_source,,[5,,%27SELECT%201%27]][6,cast,,[1,age,p][5,,%27DECIMAL(10%2C%202)%27]]"
	    "[6,struct_pack,,[5,,%27a%27][1,age,p]][1,age,p][6,lag,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]"
	    "[6,lag_offset,,[5,,2]]][6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%2C%27]]]]"
	    "[11,,,[6,NOT,,[14,staff,c,[5,,p]]]][12,,,][13,,,[0,p,Person][0,c,Company]][15,,,]]",
	    "[9,,,[10,,,[1,name,p][6,avg,,[1,age,p][5,sovra_scalar_agg,true]]][11,,,[2,%3E,,[1,age,p][6,avg,,[1,age,p]"
	    "[5,sovra_scalar_agg,true]]][2,%3D%3D,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[0,p,Person]]]"
	    "[5,,0]]][12,,,][13,,,[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]][15,,,]]",
	    "[9,,,[10,,,[1,name,p][0,s,Primitive][7,h,,[8,IS NOT NULL,,[1,knows,p]]]][11,,,[6,NOT,,[8,IS NOT NULL,,"
	    "[1,staff,c]]][4,%7C,,[2,%3C,,[1,nickname,p[5,,1]][5,,%27b%27]][6,NOT,,[2,%3D,,[1,knows,p][0,q,Person]]]]"
	    "[27,knows,p,[5,,q][0,s,Primitive][5,,%27mon%27]]][12,,,[0,s,Primitive]][13,,,[0,p,Person][0,q,Person]"
	    "[0,c,Company]][15,,,]]"};
	// Brackets and commas change the tree's structure, while % and the hex digits make or break
	// escapes such as %3E, which reads as >.
	const std::string alphabet = "[],%0123456789ABCDEF_ abcpqvxyz";
	// The xorshift steps below map zero to zero forever, so the starting state must not be zero.
	uint64_t state = 0x243F6A8885A308D3ull;
	auto next = [&]() {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	};
	CompileOptions options;
	// Accepts whatever it is asked, so no foreign key check can turn a text away.
	options.verify_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                                const std::string &) { return true; };
	for (auto &seed : seeds) {
		// A seed that was itself refused would leave its mutants exercising little beyond that
		// refusal, so the test stops here.
		ASSERT_NO_THROW(CompileQuery(seed, snapshot, options)) << seed;
	}
	size_t compiled = 0;
	for (int round = 0; round < 30000; round++) {
		std::string text = seeds[next() % seeds.size()];
		int edits = 1 + static_cast<int>(next() % 3);
		// The emptiness check keeps the two modulos below from dividing by zero after an erase.
		for (int edit = 0; edit < edits && !text.empty(); edit++) {
			size_t at = next() % text.size();
			size_t other = next() % text.size();
			switch (next() % 5) {
			case 0:
				// A length running past the end is cut to what remains.
				text.erase(at, 1 + next() % 4);
				break;
			case 1:
				text.insert(at, 1, alphabet[next() % alphabet.size()]);
				break;
			case 2:
				text[at] = alphabet[next() % alphabet.size()];
				break;
			case 3:
				// Move a slice elsewhere: re-nests nodes.
				if (at < other) {
					// The slice is copied and the original stays: with at 10 and other 30, 12
					// characters are inserted at 30. When at is not below other, the edit changes
					// nothing.
					std::string slice = text.substr(at, std::min<size_t>(other - at, 12));
					text.insert(other, slice);
				}
				break;
			default:
				// Any byte value can land here, including NUL and bytes outside ASCII.
				text[at] = static_cast<char>(next() % 256);
				break;
			}
		}
		try {
			CompileQuery(text, snapshot, options);
			compiled++;
		} catch (const CompileError &) {
		} catch (const std::exception &e) {
			// FAIL returns from the test, so the first unexpected exception ends the run and
			// prints its text.
			FAIL() << "unexpected " << typeid(e).name() << ": " << e.what() << " for " << text;
		}
	}
	// Without this floor the test would pass even if every mutant were refused.
	EXPECT_GT(compiled, 100u);
}
