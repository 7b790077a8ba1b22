// TFF( mode "X": records of a format to and from flat XML.
#pragma once
#include <string>
#include <vector>

// args from the first to the last (the mode); is_string tells the kind of
// each. The result text; raises 17, 20, 46, 162 and 169.
std::string tff_xml(const std::vector<std::string>& args, const std::vector<bool>& is_string);
