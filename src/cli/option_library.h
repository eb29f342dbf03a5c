// The option library as every file of the front end includes it (the same
// settings in each): a repeated option's values are kept whole (file names
// may hold commas), and the library reads option names, numbers and flag
// values with its plain parsers instead of std::regex, whose patterns cost
// millions of instructions to build at every start. The plain flag parser
// takes only true/True/1 and false/False/0: checkArguments spells the
// one-letter forms (t, T, f, F) out before the library sees them.
#pragma once

#define CXXOPTS_VECTOR_DELIMITER '\0'
#define CXXOPTS_NO_REGEX
#include <cxxopts.hpp>
