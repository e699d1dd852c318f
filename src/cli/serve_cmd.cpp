// `vrk serve`: the local server for the browser UI and the JSON API, in the foreground until
// Ctrl-C or SIGTERM, which cancel the active runs, let them settle and end the server cleanly.
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/run_signals.h"
#include "cli/version.h"
#include "server/serve.h"

namespace vrk::cli {

namespace {

constexpr const char* kServeUsage =
    "usage: vrk serve [--host 127.0.0.1] [--port 37687] [--open] [--debug] [--log-file path] "
    "[--no-file-log]";

}  // namespace

Status serveCommand(const Args& args, std::ostream& out) {
  server::ServeOptions opts;
  int64_t port = 37687;
  FlagSet fs("serve");
  fs.String("host", &opts.Host, "host to bind");
  fs.Int("port", &port, "port to bind");
  fs.Bool("open", &opts.Open, "print browser URL");
  fs.Bool("debug", &opts.Debug, "enable detailed request-level logs");
  fs.String("log-file", &opts.LogFile, "server log file");
  fs.Bool("no-file-log", &opts.NoFileLog, "disable server file logging");
  if (Status parsed = fs.Parse(args); !parsed) {
    if (parsed.error().kind() == ErrorKind::Help) return Ok();
    return Fail(kServeUsage, ErrorKind::Usage);
  }
  if (!fs.Args().empty()) return Fail(kServeUsage, ErrorKind::Usage);
  if (port < 0 || port > 65535) return Fail(kServeUsage, ErrorKind::Usage);
  opts.Port = static_cast<int>(port);
  opts.Version = nlohmann::ordered_json::parse(versionJson(currentVersion()));
  // POST /api/run: the run command's own run, its text into the request's stream. Parse warnings
  // have no reader there and are dropped; the server's standard streams stay its own.
  opts.ForegroundRun = [](const std::vector<std::string>& paramArgs, std::ostream& runOut,
                          std::stop_token stop) {
    std::ostringstream warnings;
    RunSelection sel;
    sel.Params = paramArgs;
    return runPipeline(sel, runOut, warnings, std::move(stop));
  };
  opts.ForegroundRunWith = [](const std::vector<std::string>& paramArgs,
                              const server::ForegroundRunOptions& options, std::ostream& runOut,
                              std::stop_token stop) {
    std::ostringstream warnings;
    RunSelection sel;
    sel.Params = paramArgs;
    sel.Jobs = options.Jobs;
    sel.RerunOf = options.RerunOf;
    sel.FailedOnly = options.FailedOnly;
    return runPipeline(sel, runOut, warnings, std::move(stop));
  };

  // The signals are blocked before the server starts any thread; the first one stops the
  // server (and through it every active run), a second one ends the process at once.
  std::stop_source stop;
  RunSignals signals(stop);
  server::Server srv;
  if (Status started = srv.Start(std::move(opts), out, std::cerr); !started) return started;
  std::stop_callback onSignal(stop.get_token(), [&srv] { srv.Stop(); });
  return srv.Run();
}

}  // namespace vrk::cli
