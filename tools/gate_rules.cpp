/*
 * Builds GateRules in one pass of VisitJsonSources. Its shape callback throws on a non-object
 * document, an unknown top-level key or a non-object "accounts". Its found callback stores the raw
 * source text of "default" and of each account's value. ResponseFor later chooses among those
 * stored texts.
 */
#include "tools/gate_rules.h"

#include <stdexcept>

#include "tools/json_source.h"

namespace tools {
namespace {

// Only ASCII a-z are folded, so "a001" equals "A001". Every other byte, including each byte of a
// UTF-8 sequence, must match exactly.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

GateRules GateRules::Parse(std::string_view text) {
  GateRules rules;
  JsonSourceVisitor visitor;
  visitor.shape = [](const std::vector<std::string>& path, std::string_view kind) {
    if (path.empty() && kind != "object") throw std::runtime_error("the rules must be a JSON object");
    if (path.size() == 1 && path[0] != "default" && path[0] != "accounts") {
      throw std::runtime_error("unknown key \"" + path[0] + "\" (expected \"default\" and \"accounts\")");
    }
    if (path.size() == 1 && path[0] == "accounts" && kind != "object") {
      throw std::runtime_error("\"accounts\" must be an object");
    }
  };
  visitor.wanted = [](const std::vector<std::string>& path) {
    return (path.size() == 1 && path[0] == "default") || (path.size() == 2 && path[0] == "accounts");
  };
  // A repeated "default" keeps the last value written. A repeated account key adds a second entry,
  // and ResponseFor's exact pass returns the first.
  visitor.found = [&rules](const std::vector<std::string>& path, std::string_view source) {
    if (path.size() == 1) {
      rules.default_ = std::string(source);
    } else {
      rules.accounts_.emplace_back(path[1], std::string(source));
    }
  };
  VisitJsonSources(text, visitor);
  return rules;
}

std::string GateRules::ResponseFor(std::string_view account) const {
  for (const auto& [name, response] : accounts_) {
    if (name == account) return response;
  }
  for (const auto& [name, response] : accounts_) {
    if (EqualIgnoringAsciiCase(name, account)) return response;
  }
  return default_;
}

}  // namespace tools
