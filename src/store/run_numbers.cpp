/*
 * Works out run numbers from the listed records alone: gaps are filled in the caller's in-memory
 * list, and the next number is read off such a filled list, with nothing saved here.
 */
#include "store/run_numbers.h"

#include <algorithm>
#include <map>

#include "base/paths.h"

namespace vrk::store {

std::string RunHistoryKey(const Build& b) { return BaseName(b.PipelineFilePath); }

void AssignRunNumbers(std::vector<Build>& builds) {
  std::vector<Build*> order;
  order.reserve(builds.size());
  for (Build& b : builds) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const Build* a, const Build* b) {
    if (a->StartedAt != b->StartedAt) return a->StartedAt < b->StartedAt;
    return a->BuildID < b->BuildID;
  });
  std::map<std::string, int64_t> last;
  for (Build* b : order) {
    int64_t& n = last[RunHistoryKey(*b)];
    // Oldest first, stored numbers 0, 5, 0 become 1, 5, 6; the maximum keeps the count from
    // falling when a later record holds a lower number.
    if (b->RunNumber > 0) {
      n = std::max(n, b->RunNumber);
    } else {
      b->RunNumber = ++n;
    }
  }
}

int64_t NextRunNumber(const Store& st, std::string_view pipelineFile) {
  auto builds = st.ListBuilds(false);
  if (!builds) return 0;
  AssignRunNumbers(*builds);
  const std::string key = BaseName(pipelineFile);
  int64_t highest = 0;
  for (const Build& b : *builds) {
    if (RunHistoryKey(b) == key) highest = std::max(highest, b.RunNumber);
  }
  return highest + 1;
}

}  // namespace vrk::store
