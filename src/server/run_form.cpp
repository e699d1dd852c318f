/*
 * Turns a pipeline text into the JSON list of parameters a run form asks for, and corrects the
 * line numbers of validation issues when one line was cut before validating. The two functions
 * share no state. The first parses the text itself, while the second edits the issue lists in
 * place.
 */
#include "server/run_form.h"

#include <charconv>
#include <set>
#include <string>

#include "base/text.h"
#include "pipeline/load.h"
#include "pipeline/params.h"

namespace vrk::server {

Json RunParametersJson(std::string_view yaml, const pipeline::ParseOptions& opts) {
  Json list = Json::array();
  auto parsed = pipeline::ParseWithOptions(yaml, opts);
  if (!parsed) return list;
  const auto& params = parsed->Spec.Parameters;
  std::set<std::string> later;
  std::vector<const pipeline::Parameter*> chosen;
  // Walking backwards makes the last declaration of a name win, and inserting at the front
  // restores the order. Declarations A, B, A give B and then the second A. The pointers refer into
  // `parsed`, which must outlive `chosen`.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->Name.empty() || !later.insert(it->Name).second) continue;
    chosen.insert(chosen.begin(), &*it);
  }
  for (const pipeline::Parameter* p : chosen) {
    const bool secret = pipeline::IsSecretParameter(*p);
    Json o = Json::object();
    o["allowed"] = p->Allowed;
    if (p->DefaultDefined && !secret) o["default"] = p->Default;
    o["description"] = p->Description;
    o["hasDefault"] = p->DefaultDefined;
    o["name"] = p->Name;
    o["required"] = p->Required;
    o["secret"] = secret;
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

// "line N:" at the start of a message with N moved by one when it is at or past `removedLine`.
std::string shiftMessage(const std::string& message, int64_t removedLine) {
  constexpr std::string_view kPrefix = "line ";
  if (!StartsWith(message, kPrefix)) return message;
  const char* begin = message.data() + kPrefix.size();
  const char* end = message.data() + message.size();
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr == begin || ptr == end || *ptr != ':') return message;
  if (n < removedLine) return message;
  return std::string(kPrefix) + std::to_string(n + 1) + std::string(ptr, end);
}

}  // namespace

void ShiftIssueLines(pipeline::validationOutput& out, int64_t removedLine) {
  if (removedLine <= 0) return;
  for (auto* list : {&out.Errors, &out.Warnings}) {
    for (pipeline::validationOutputIssue& issue : *list) {
      if (issue.Line >= removedLine) issue.Line += 1;
      std::string moved = shiftMessage(issue.Message, removedLine);
      if (moved == issue.Message) continue;
      issue.Message = std::move(moved);
      // The code is derived from the message text, so it is computed again after the text changes.
      issue.Code = pipeline::validationCode(issue.Message);
    }
  }
}

}  // namespace vrk::server
