// Reads the grammar's text description and writes the packed parse tables:
// the nonterminal records, one lookahead word per alternative, the
// alternative records and the right-hand sides packed as 12-bit symbols.
//
// Grammar text: rules "Name = alternative | alternative ;". A symbol is a
// terminal (upper-case name from terminals.def), an action ("@name" from
// actions.def) or a nonterminal (any other name). "~" is the empty default
// alternative; a leading "!" makes an alternative the default one. An
// alternative led by a terminal or nonterminal is predicted by it; one led
// by the expression-start action is predicted by its first operand; a
// nonterminal whose only alternative is led by that action is inlined
// where it leads an alternative.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kTerminals[] = {
    "NONE",
#define X(name) #name,
#include "engine/grammar/terminals.def"
#undef X
};
const char* const kActions[] = {
    "NONE",
#define X(name, test) #name,
#include "engine/grammar/actions.def"
#undef X
};

constexpr uint16_t kNt = 0x400, kAct = 0x800, kDefault = 0xC00;

struct Alt {
  std::vector<std::string> syms;
  bool is_default = false;
  int line = 0;
};
struct Rule {
  std::string name;
  std::vector<Alt> alts;
};

std::map<std::string, int> g_terminal, g_action, g_nonterminal;
std::vector<Rule> g_rules;
int g_errors = 0;

void error(int line, const std::string& msg) {
  std::cerr << "grammar:" << line << ": " << msg << "\n";
  ++g_errors;
}

uint16_t symbol(const std::string& s, int line) {
  if (s[0] == '@') {
    auto it = g_action.find(s.substr(1));
    if (it == g_action.end()) { error(line, "unknown action " + s); return 0; }
    return static_cast<uint16_t>(kAct | it->second);
  }
  auto t = g_terminal.find(s);
  if (t != g_terminal.end()) return static_cast<uint16_t>(t->second);
  auto n = g_nonterminal.find(s);
  if (n == g_nonterminal.end()) { error(line, "undefined symbol " + s); return 0; }
  return static_cast<uint16_t>(kNt | n->second);
}

bool inlinable(const std::string& name) {
  auto n = g_nonterminal.find(name);
  if (n == g_nonterminal.end()) return false;
  const Rule& r = g_rules[n->second - 1];
  return r.alts.size() == 1 && !r.alts[0].is_default && !r.alts[0].syms.empty() &&
         r.alts[0].syms[0] == "@expr";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: grammar_gen GRAMMAR OUTPUT\n";
    return 2;
  }
  for (int i = 1; i < static_cast<int>(sizeof kTerminals / sizeof kTerminals[0]); ++i) g_terminal[kTerminals[i]] = i;
  for (int i = 1; i < static_cast<int>(sizeof kActions / sizeof kActions[0]); ++i) g_action[kActions[i]] = i;
  if (g_action["expr"] != 1) { std::cerr << "action 1 must be expr\n"; return 1; }

  std::ifstream in(argv[1]);
  if (!in) { std::cerr << "cannot read " << argv[1] << "\n"; return 1; }
  // Tokenise: words with line numbers; '#' starts a comment.
  std::vector<std::pair<std::string, int>> words;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::string cur;
    auto flush = [&] { if (!cur.empty()) { words.push_back({cur, lineno}); cur.clear(); } };
    for (char c : line) {
      if (c == ' ' || c == '\t') { flush(); continue; }
      if (c == '=' || c == '|' || c == ';' || c == '!' || c == '~') { flush(); words.push_back({std::string(1, c), lineno}); continue; }
      cur += c;
    }
    flush();
  }
  // Parse rules.
  for (size_t i = 0; i < words.size();) {
    Rule r;
    r.name = words[i].first;
    int rline = words[i].second;
    if (i + 1 >= words.size() || words[i + 1].first != "=") { error(rline, "expected '=' after " + r.name); return 1; }
    i += 2;
    Alt alt;
    alt.line = rline;
    for (;; ++i) {
      if (i >= words.size()) { error(rline, "rule " + r.name + " not ended by ';'"); return 1; }
      const std::string& w = words[i].first;
      if (w == "|" || w == ";") {
        r.alts.push_back(alt);
        alt = Alt{};
        alt.line = words[i].second;
        if (w == ";") { ++i; break; }
        continue;
      }
      if (w == "!") { alt.is_default = true; continue; }
      if (w == "~") { alt.is_default = true; continue; }
      alt.syms.push_back(w);
    }
    if (g_nonterminal.count(r.name)) error(rline, "rule defined twice: " + r.name);
    g_rules.push_back(r);
    g_nonterminal[r.name] = static_cast<int>(g_rules.size());
  }
  if (g_rules.size() < 2 || g_rules[1].name != "Line") { std::cerr << "the second rule must be Line\n"; return 1; }

  std::vector<uint8_t> nts(3, 0), alts_bytes;
  std::vector<uint16_t> lookaheads, rhs;
  for (size_t ri = 0; ri < g_rules.size(); ++ri) {
    const Rule& r = g_rules[ri];
    uint16_t first_alt = static_cast<uint16_t>(lookaheads.size());
    int defaults = 0, nt_leads = 0, act_leads = 0;
    std::map<uint16_t, int> seen;
    for (const Alt& a0 : r.alts) {
      Alt a = a0;
      if (!a.is_default && !a.syms.empty() && inlinable(a.syms[0])) {
        const Alt& inner = g_rules[g_nonterminal[a.syms[0]] - 1].alts[0];
        std::vector<std::string> merged = inner.syms;
        merged.insert(merged.end(), a.syms.begin() + 1, a.syms.end());
        a.syms = merged;
      }
      uint16_t la;
      size_t from = 0;
      if (a.is_default || a.syms.empty()) {
        la = kDefault;
        ++defaults;
      } else {
        uint16_t s = symbol(a.syms[0], a.line);
        if ((s & 0xC00) == kAct) {
          if ((s & 0x3FF) == 1) { la = s; from = 1; ++act_leads; }
          else { la = kDefault; ++defaults; }
        } else {
          la = s;
          from = 1;
          if ((s & 0xC00) == kNt) ++nt_leads;
          else if (seen[s]++) error(a.line, r.name + ": terminal " + a.syms[0] + " leads two alternatives");
        }
      }
      lookaheads.push_back(la);
      uint16_t start = static_cast<uint16_t>(rhs.size() + 1);
      for (size_t k = from; k < a.syms.size(); ++k) rhs.push_back(symbol(a.syms[k], a.line));
      size_t len = a.syms.size() - from;
      if (len > 255) error(a.line, "alternative too long");
      alts_bytes.push_back(static_cast<uint8_t>(start >> 8));
      alts_bytes.push_back(static_cast<uint8_t>(start));
      alts_bytes.push_back(static_cast<uint8_t>(len));
    }
    if (defaults > 1) error(r.alts[0].line, r.name + ": more than one default alternative");
    if (nt_leads > 1) error(r.alts[0].line, r.name + ": more than one alternative led by a nonterminal");
    if (act_leads > 1) error(r.alts[0].line, r.name + ": more than one alternative led by an expression");
    if (r.alts.size() > 255) error(r.alts[0].line, r.name + ": too many alternatives");
    nts.push_back(static_cast<uint8_t>(first_alt >> 8));
    nts.push_back(static_cast<uint8_t>(first_alt));
    nts.push_back(static_cast<uint8_t>(r.alts.size()));
  }
  if (g_rules.size() > 1023 || rhs.size() > 65535) { std::cerr << "grammar too large\n"; return 1; }
  // A nonterminal that leads an alternative is consulted by its direct
  // (terminal) predictions only.
  for (const Rule& r : g_rules) {
    for (const Alt& a : r.alts) {
      if (a.is_default || a.syms.empty()) continue;
      auto n = g_nonterminal.find(a.syms[0]);
      if (n == g_nonterminal.end() || inlinable(a.syms[0])) continue;
      for (const Alt& b : g_rules[n->second - 1].alts) {
        if (b.is_default || b.syms.empty()) continue;
        bool terminal = g_terminal.count(b.syms[0]) != 0;
        if (!terminal) error(a.line, r.name + ": leading " + a.syms[0] + " has an alternative not led by a terminal");
      }
    }
  }
  if (g_errors) return 1;

  // Pack the right-hand sides: two 12-bit symbols per three bytes.
  std::vector<uint8_t> packed((rhs.size() * 3 + 1) / 2 + 2, 0);
  for (size_t i = 1; i <= rhs.size(); ++i) {
    size_t off = (3 * (i - 1)) / 2;
    uint16_t s = rhs[i - 1] & 0x0FFF;
    if (i & 1) {
      packed[off] = static_cast<uint8_t>(s >> 4);
      packed[off + 1] = static_cast<uint8_t>((packed[off + 1] & 0x0F) | ((s & 0x0F) << 4));
    } else {
      packed[off] = static_cast<uint8_t>((packed[off] & 0xF0) | (s >> 8));
      packed[off + 1] = static_cast<uint8_t>(s);
    }
  }

  std::ostringstream out;
  out << "// Generated from engine/grammar/basic.grammar by tools/grammar_gen. Do not edit.\n";
  out << "#pragma once\n#include <cstdint>\n\n";
  out << "constexpr uint16_t kGrammarNonterminalCount = " << g_rules.size() << ";\n";
  out << "constexpr uint16_t kGrammarStartNonterminal = 2;\n";
  out << "constexpr uint16_t kGrammarAlternativeCount = " << lookaheads.size() << ";\n";
  auto dump = [&](const char* name, const std::vector<uint8_t>& v) {
    out << "static const uint8_t " << name << "[" << v.size() << "] = {";
    for (size_t i = 0; i < v.size(); ++i) out << (i % 16 ? " " : "\n    ") << static_cast<int>(v[i]) << ",";
    out << "\n};\n";
  };
  dump("kGrammarNonterminals", nts);
  dump("kGrammarAlternatives", alts_bytes);
  dump("kGrammarRhs", packed);
  out << "static const uint16_t kGrammarLookaheads[" << lookaheads.size() << "] = {";
  for (size_t i = 0; i < lookaheads.size(); ++i) out << (i % 12 ? " " : "\n    ") << lookaheads[i] << ",";
  out << "\n};\n";
  out << "[[maybe_unused]] static const char* const kGrammarNonterminalNames[] = {\"\",";
  for (const Rule& r : g_rules) out << " \"" << r.name << "\",";
  out << "};\n";
  for (size_t i = 0; i < g_rules.size(); ++i) out << "constexpr uint16_t NT_" << g_rules[i].name << " = " << i + 1 << ";\n";

  std::ofstream o(argv[2]);
  o << out.str();
  if (!o) { std::cerr << "cannot write " << argv[2] << "\n"; return 1; }
  return 0;
}
