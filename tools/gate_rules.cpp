#include "tools/gate_rules.h"

#include <stdexcept>

#include "tools/json_text.h"

namespace tools {
namespace {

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
  std::string error;
  const auto root = ParseJson(text, &error);
  if (!root) throw std::runtime_error("not JSON: " + error);
  if (root->kind != JsonValue::Kind::kObject) throw std::runtime_error("the rules must be a JSON object");
  GateRules rules;
  for (const auto& [key, value] : root->members) {
    if (key == "default") {
      rules.default_ = std::string(value.source);
    } else if (key == "accounts") {
      if (value.kind != JsonValue::Kind::kObject) throw std::runtime_error("\"accounts\" must be an object");
      for (const auto& [account, response] : value.members) {
        rules.accounts_.emplace_back(account, std::string(response.source));
      }
    } else {
      throw std::runtime_error("unknown key \"" + key + "\" (expected \"default\" and \"accounts\")");
    }
  }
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
