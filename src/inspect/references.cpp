/*
 * Turns what a user types for a build into a loaded record, and record fields into the text they
 * see. Keywords go through the store's listing and rely on its newest-first order, while other
 * text is checked as an id and loaded directly. The formatting helpers put "-" where a value is
 * absent, and the masking helpers decide by the key's name alone.
 */
#include "inspect/references.h"

#include <fmt/format.h>

#include "pipeline/params.h"

namespace vrk::inspect {

namespace {

Result<store::Build> firstWithStatus(const std::vector<store::Build>& builds,
                                     std::string_view status, const char* none) {
  // The first match is the newest one, because the listing's order is kept.
  for (const store::Build& b : builds) {
    if (b.Status == status) return b;
  }
  return Fail(none);
}

}  // namespace

Result<store::Build> resolveBuildReference(const store::Store& st, std::string_view ref) {
  const bool keyword = ref == "latest" || ref == "latest-success" || ref == "latest-failed";
  if (!keyword) {
    if (auto ok = store::CheckBuildID(ref); !ok) return Fail(ok.error());
    return st.LoadBuild(ref);
  }
  Result<std::vector<store::Build>> builds = st.ListBuilds();
  if (!builds) return Fail(builds.error());
  if (builds->empty()) return Fail("no builds found");
  // The list is local, so its first entry can be moved out instead of copied.
  if (ref == "latest") return std::move(builds->front());
  if (ref == "latest-failed") {
    return firstWithStatus(*builds, store::StatusFailed, "no failed builds found");
  }
  return firstWithStatus(*builds, store::StatusSuccess, "no successful builds found");
}

std::string formatTime(Time t) { return IsZero(t) ? "-" : FormatRFC3339(t); }

std::string formatTimePtr(const std::optional<Time>& t) {
  return t ? formatTime(*t) : std::string("-");
}

std::string valueOrDash(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

std::string formatElapsed(Duration d) {
  // Once rounded to whole milliseconds, the shared duration text already has this shape: whole
  // milliseconds below one second and a millisecond fraction on the seconds above it.
  return FormatDuration(RoundToMillisecond(d));
}

std::string displayDuration(const store::Build& b) { return displayDuration(b, Now()); }

std::string displayDuration(const store::Build& b, Time now) {
  // The order matters: a recorded text wins over computed times, and the current time is used only
  // for a build that has started and has no finish.
  if (!b.Duration.empty()) return b.Duration;
  if (b.FinishedAt) return formatElapsed(*b.FinishedAt - b.StartedAt);
  if (IsZero(b.StartedAt)) return "-";
  return formatElapsed(now - b.StartedAt);
}

std::string maskOutputValue(std::string_view key, std::string_view value) {
  return pipeline::IsSensitiveName(key) ? std::string(pipeline::kMaskedValue) : std::string(value);
}

std::string maskMatrixValue(std::string_view key, std::string_view value) {
  return maskOutputValue(key, value);
}

}  // namespace vrk::inspect
